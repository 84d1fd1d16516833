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
//
// A computation that also reports progress takes a `const ComputeContext&`
// instead of the flag: check_cancellation() and update_progress() work there
// as they do on the loop.
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "zalvek_tarnova/platform/async/async.h"

namespace tarnova {

// Threads a computation may use besides its own, lent from the compute
// pool's budget (one thread per pool thread, the pool's own included) and
// given back when the lease ends. A computation that splits its work over
// threads asks for them here rather than starting as many as the machine has,
// so that two trainings at once share the pool's threads instead of each
// taking all of them.
class ThreadLease {
 public:
  ThreadLease() = default;
  explicit ThreadLease(int extra) : extra_(extra) {}
  ThreadLease(ThreadLease&& other) noexcept : extra_(std::exchange(other.extra_, 0)) {}
  ThreadLease& operator=(ThreadLease&& other) noexcept;
  ~ThreadLease();
  // Threads to use, the caller's own included: at least 1.
  int threads() const { return extra_ + 1; }

 private:
  int extra_ = 0;
};

// What a computation on the pool sees of the background task it runs for.
// Outside a task it is never cancelled and progress goes nowhere.
class ComputeContext {
 public:
  struct Shared;
  explicit ComputeContext(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}

  bool cancelled() const;
  const std::atomic<bool>& cancel_flag() const;
  // Raises CancelledException when the task has been cancelled.
  void check_cancellation() const;
  // Records progress (percent) and a message on the task; safe from any thread.
  void update_progress(double progress, std::string message = "") const;
  // Up to `wanted` threads (the caller's included) from what the pool's other
  // computations and leases leave free; at least the caller's own.
  ThreadLease borrow_threads(int wanted) const;

 private:
  std::shared_ptr<const Shared> shared_;
};

namespace detail {
async::awaitable<void> run_off_loop_erased(std::function<void(const ComputeContext&)> fn);

template <class R, class Call>
async::awaitable<R> run_off_loop_value(Call call) {
  auto result = std::make_shared<std::optional<R>>();
  // A named object: GCC 12 may destroy a closure temporary of a co_await
  // expression twice.
  std::function<void(const ComputeContext&)> work = [call = std::move(call),
                                                      result](const ComputeContext& context) mutable {
    result->emplace(call(context));
  };
  co_await run_off_loop_erased(std::move(work));
  co_return std::move(**result);
}
}  // namespace detail

// Number of threads in the compute pool.
std::size_t compute_pool_size();

// Limits the allocator to `malloc_arenas()` arenas unless MALLOC_ARENA_MAX
// is set (the allocator's own limit is eight per processor). Enough for one
// per thread that allocates (the pool's, the loop's, the database's and a
// few more), so that the event loop never shares an arena with a compute
// thread: the trim after a job holds each arena while it returns its free
// pages, and an arena the loop shared would stall every request for as long
// (50 to 120 ms after a 1.6 million design evaluate, measured; 8 to 13 ms
// with arenas of their own). Freed memory goes back to the system after the
// pool's jobs end (trimmed, at most once a second); five 1M x 10 imports keep
// the same 87 MB above the start as with two arenas. Called when the pool is
// first used; the executable calls it first thing, before other threads start.
std::size_t malloc_arenas();
void configure_memory_allocator();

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
  constexpr bool with_context = std::is_invocable_v<F&, const ComputeContext&>;
  constexpr bool with_flag = !with_context && std::is_invocable_v<F&, const std::atomic<bool>&>;
  using R = typename std::conditional_t<
      with_context, std::invoke_result<F&, const ComputeContext&>,
      std::conditional_t<with_flag, std::invoke_result<F&, const std::atomic<bool>&>, std::invoke_result<F&>>>::type;
  auto call = [fn = std::move(fn)](const ComputeContext& context) mutable -> R {
    if constexpr (with_context)
      return fn(context);
    else if constexpr (with_flag)
      return fn(context.cancel_flag());
    else
      return fn();
  };
  if constexpr (std::is_void_v<R>)
    return detail::run_off_loop_erased(std::move(call));
  else
    return detail::run_off_loop_value<R>(std::move(call));
}

}  // namespace tarnova
