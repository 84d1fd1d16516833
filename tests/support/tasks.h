#pragma once
// Background work of one test ends before the next one starts.
#include <chrono>

#include "zalvek_tarnova/platform/http/test_client.h"
#include "zalvek_tarnova/tasks/manager.h"

namespace test_support {

// Runs the loop until no task is pending or running (at most `timeout`), then
// forgets every task.
inline void drain_tasks(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  using namespace tarnova;
  http::TestClient::run_until([] {
    for (const auto& t : get_task_manager().list_tasks())
      if (t->status == TaskStatus::PENDING || t->status == TaskStatus::RUNNING) return false;
    return true;
  }, timeout);
  get_task_manager().cleanup_old_tasks(0);
}

}  // namespace test_support
