#pragma once
// Runs a coroutine on the process loop until the loop has no more work, for
// benchmarks that drive the engine without a server.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>

#include "zalvek_tarnova/platform/async/async.h"

namespace bench_loop {

template <class T>
T run(tarnova::async::awaitable<T> work) {
  std::optional<T> result;
  std::exception_ptr error;
  boost::asio::co_spawn(tarnova::async::loop(), std::move(work), [&](std::exception_ptr e, T v) {
    if (e)
      error = e;
    else
      result = std::move(v);
  });
  tarnova::async::loop().restart();
  tarnova::async::loop().run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

}  // namespace bench_loop
