/*
 * Describes what the task routes read and write as JSON; each struct names its fields to the
 * records layer through its own record_def(). TaskResponse::from() turns a manager's TaskInfo into
 * text and numbers for one task, and TaskListResponse wraps several of these.
 * BackgroundExecutionRequest is the one record that is parsed from a request.
 */
#pragma once
// Records of the background-task endpoints.
#include <optional>
#include <string>
#include <vector>

#include "zalvek_tarnova/platform/records.h"
#include "zalvek_tarnova/tasks/manager.h"

namespace tarnova::api {

struct TaskResponse {
  std::string task_id;
  std::string task_type;
  std::string workflow_id;
  std::optional<std::string> node_id;
  TaskStatus status = TaskStatus::PENDING;
  std::optional<std::string> created_at;
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  std::optional<std::string> error_message;
  double progress = 0.0;
  std::string progress_message;
  static const records::RecordDef<TaskResponse>& record_def();
  static TaskResponse from(const TaskInfo& t);
};

struct TaskListResponse {
  std::vector<TaskResponse> tasks;
  std::int64_t total = 0;
  static const records::RecordDef<TaskListResponse>& record_def();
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
