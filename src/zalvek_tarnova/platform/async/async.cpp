#include "zalvek_tarnova/platform/async/async.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

#include "zalvek_tarnova/platform/logging.h"

namespace tarnova::async {

namespace asio = boost::asio;

asio::io_context& loop() {
  static auto* ctx = new asio::io_context(1);  // outlives static destructors of its users
  return *ctx;
}

awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

awaitable<void> yield() {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
}

void spawn(std::function<awaitable<void>()> work, std::string what) {
  asio::co_spawn(
      loop(), [work = std::move(work)]() -> awaitable<void> { co_await work(); },
      [what = std::move(what)](std::exception_ptr e) {
        if (e)
          logging::get_logger("zalvek_tarnova.async")
              .log(logging::Level::Error, "Unhandled error in " + what, {}, logging::exception_trace(e));
      });
}

void post(std::function<void()> fn) { asio::post(loop(), std::move(fn)); }

namespace {
// Shared by the waiting flow and the other thread. The timer is touched only
// on the loop: the other thread posts its completion there.
struct ForeignJob {
  explicit ForeignJob(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  bool done = false;
  std::exception_ptr error;
};
}  // namespace

awaitable<void> run_on_thread(const std::function<void(std::function<void()>)>& hand_over,
                              std::function<void()> work) {
  auto ex = co_await asio::this_coro::executor;
  auto job = std::make_shared<ForeignJob>(ex);
  job->timer.expires_at(asio::steady_timer::time_point::max());
  hand_over([job, ex, work = std::move(work)]() mutable {
    std::exception_ptr error;
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    // What the work captured is released on its own thread; the error moves
    // to the loop, so that no reference to it is dropped here while the loop reads it.
    work = nullptr;
    asio::post(ex, [job = std::move(job), error = std::move(error)]() mutable {
      job->done = true;
      job->error = std::move(error);
      job->timer.cancel();
    });
  });
  // Woken by the completion, or early by a cancellation of this flow, which
  // does not stop the work: wait on (without the flow's raising on a wait
  // after its cancellation; its own setting is restored afterwards).
  const bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!job->done) co_await job->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
  if (job->error) std::rethrow_exception(job->error);
}

}  // namespace tarnova::async
