#include "zalvek_tarnova/platform/async/async.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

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

}  // namespace tarnova::async
