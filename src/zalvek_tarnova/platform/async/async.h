#pragma once
// The process-wide event loop and the few waiting primitives that code outside
// the platform layers needs, without pulling the whole of Asio into every unit.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>

namespace boost::asio {
class io_context;
}

namespace tarnova::async {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// The one event loop of the process (server, background tasks, tests).
boost::asio::io_context& loop();

// Waits on the loop; a cancellation of the awaiting flow ends the wait early
// with an operation_aborted system_error.
awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// Lets whatever else is ready on the loop run before the awaiting flow goes
// on: for long work done on the loop in steps.
awaitable<void> yield();

// Starts `work` as an independent flow on the loop. An error that escapes it
// is logged under `what` and never reaches anyone else.
void spawn(std::function<awaitable<void>()> work, std::string what = "background work");

// Runs `fn` on the loop after the current handler, once.
void post(std::function<void()> fn);

// Hands `work` to another thread through `hand_over` (which must run what it
// is given exactly once, on a thread of its own choosing) and waits on the loop
// until it has run; an error it raised is raised here. The wait outlasts a
// cancellation of the awaiting flow: work that was handed over (a database
// transaction, say) always ends before its caller goes on.
awaitable<void> run_on_thread(const std::function<void(std::function<void()>)>& hand_over,
                              std::function<void()> work);

}  // namespace tarnova::async
