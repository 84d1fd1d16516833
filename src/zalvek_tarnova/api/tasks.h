#pragma once
// Records of the background-task endpoints.
#include <optional>
#include <string>
#include <vector>

#include "zalvek_tarnova/platform/records.h"
#include "zalvek_tarnova/tasks/manager.h"

namespace tarnova::api {

// A task is answered in the form its own record gives it (TaskInfo,
// published as TaskResponse).
struct TaskListResponse {
  std::vector<TaskInfo> tasks;
  std::int64_t total = 0;
  static const records::RecordDef<TaskListResponse>& record_def();
};

// What a request about tasks did (a cancellation asked for, old tasks removed).
struct TaskActionResponse {
  std::string message;
  static const records::RecordDef<TaskActionResponse>& record_def();
};

struct BackgroundExecutionRequest {
  // Stays true when the request comes without a body.
  bool parallel = true;
  static const records::RecordDef<BackgroundExecutionRequest>& record_def();
};

struct BackgroundExecutionResponse {
  std::string task_id;
  std::string message;
  static const records::RecordDef<BackgroundExecutionResponse>& record_def();
};

}  // namespace tarnova::api
