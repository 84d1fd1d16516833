#pragma once
// Heavy computation off the event loop. Node types whose work would hold the
// loop for long hand it to a small pool of compute threads and wait for it:
//
//   auto work = [data](const std::atomic<bool>& cancelled) {
//     ... if (cancelled) throw CancelledException(); ...
//   };
//   DataMatrix m = co_await run_off_loop(std::move(work));
//
// Name the function object before the co_await, as above: GCC 12 may destroy
// a closure temporary of a co_await expression twice.
//
// The flag is the current task's cancel flag (never set outside a task). A
// cancelled task stops waiting at once; the computation sees the flag and is
// expected to give up soon, its result is then discarded. Whatever the
// function captures must stay valid until it returns: capture by value.
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "zalvek_tarnova/platform/async/async.h"

namespace tarnova {

namespace detail {
async::awaitable<void> run_off_loop_erased(std::function<void(const std::atomic<bool>&)> fn);

template <class R, class Call>
async::awaitable<R> run_off_loop_value(Call call) {
  auto result = std::make_shared<std::optional<R>>();
  // A named object: GCC 12 may destroy a closure temporary of a co_await
  // expression twice.
  std::function<void(const std::atomic<bool>&)> work = [call = std::move(call),
                                                         result](const std::atomic<bool>& cancelled) mutable {
    result->emplace(call(cancelled));
  };
  co_await run_off_loop_erased(std::move(work));
  co_return std::move(**result);
}
}  // namespace detail

// Number of threads in the compute pool.
std::size_t compute_pool_size();

// A computation running on the pool now: whose it is and for how long.
struct RunningComputation {
  std::string what;  // "task {id} ({type} of workflow {id}, node {id})"
  std::chrono::steady_clock::duration running_for;
};
std::vector<RunningComputation> running_computations();
// Waits, blocking the caller (the process on its way out, after the loop has
// stopped), until no computation runs or `timeout` passes; those still running.
std::vector<RunningComputation> wait_for_computations(std::chrono::milliseconds timeout);

template <class F>
auto run_off_loop(F fn) {
  using R = std::conditional_t<std::is_invocable_v<F&, const std::atomic<bool>&>,
                               std::invoke_result<F&, const std::atomic<bool>&>, std::invoke_result<F&>>::type;
  auto call = [fn = std::move(fn)](const std::atomic<bool>& cancelled) mutable -> R {
    if constexpr (std::is_invocable_v<F&, const std::atomic<bool>&>)
      return fn(cancelled);
    else
      return fn();
  };
  if constexpr (std::is_void_v<R>)
    return detail::run_off_loop_erased(std::move(call));
  else
    return detail::run_off_loop_value<R>(std::move(call));
}

}  // namespace tarnova
