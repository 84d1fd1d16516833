#pragma once
// Cancelling an evaluation before it starts or while it runs.
#include <atomic>
#include <chrono>
#include <thread>

namespace tarnova::test_support {

// Calls `evaluate(&flag)` with the flag already set, or, when
// `while_running`, set by another thread 20 ms into the call.
template <class F>
auto run_cancelled(bool while_running, F evaluate) {
  std::atomic<bool> cancel{!while_running};
  std::thread setter;
  if (while_running) setter = std::thread([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel = true;
  });
  auto result = evaluate(&cancel);
  if (setter.joinable()) setter.join();
  return result;
}

}  // namespace tarnova::test_support
