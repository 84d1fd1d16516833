#pragma once
// Background tasks: a table of tasks with status and progress, refusal of a
// second execution of the same workflow or node, cancellation, and the current
// task that code running inside a task's work finds without being handed it.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "zalvek_tarnova/platform/async/flow.h"
#include "zalvek_tarnova/platform/json.h"
#include "zalvek_tarnova/platform/records.h"
#include "zalvek_tarnova/platform/time.h"
#include "zalvek_tarnova/tasks/progress.h"

namespace tarnova {

enum class TaskStatus { PENDING, RUNNING, COMPLETED, FAILED, CANCELLED };

}  // namespace tarnova

template <>
struct tarnova::records::EnumTraits<tarnova::TaskStatus> {
  static constexpr std::string_view name = "TaskStatus";
  static constexpr std::array values = {
      std::pair{tarnova::TaskStatus::PENDING, std::string_view("pending")},
      std::pair{tarnova::TaskStatus::RUNNING, std::string_view("running")},
      std::pair{tarnova::TaskStatus::COMPLETED, std::string_view("completed")},
      std::pair{tarnova::TaskStatus::FAILED, std::string_view("failed")},
      std::pair{tarnova::TaskStatus::CANCELLED, std::string_view("cancelled")},
  };
};

namespace tarnova {

struct TaskInfo {
  std::string task_id;
  std::string task_type;  // "workflow_execution" or "node_execution"
  std::string workflow_id;
  std::optional<std::string> node_id;
  TaskStatus status = TaskStatus::PENDING;
  TimePoint created_at = now();
  std::optional<TimePoint> started_at;
  std::optional<TimePoint> completed_at;
  std::optional<std::string> error_message;
  // What the work returned, never sent over HTTP: a summary of statuses,
  // never node outputs (those live with their nodes).
  std::shared_ptr<const void> result;
  double progress = 0.0;
  std::string progress_message;

  bool is_cancelled() const { return cancel_flag_->load(); }
  void request_cancel() { cancel_flag_->store(true); }
  // The flag itself, for threads that node code starts.
  std::shared_ptr<const std::atomic<bool>> cancel_flag() const { return cancel_flag_; }
  void set_progress(double p, std::string message = "") {
    progress = p;
    progress_message = std::move(message);
  }
  void complete(std::shared_ptr<const void> r) {
    result = std::move(r);
    progress = 100.0;
    status = TaskStatus::COMPLETED;
  }
  void fail(const std::string& error) {
    error_message = error;
    status = TaskStatus::FAILED;
  }

  async::FlowHandle work_handle;
  bool work_started = false;

  // The task as clients see it (published as TaskResponse): its identity,
  // status, times and progress; the result and the work stay inside.
  static const records::RecordDef<TaskInfo>& record_def();

 private:
  std::shared_ptr<std::atomic<bool>> cancel_flag_ = std::make_shared<std::atomic<bool>>(false);
};

inline const records::RecordDef<TaskInfo>& TaskInfo::record_def() {
  using T = TaskInfo;
  static const auto def =
      records::RecordDef<T>("TaskResponse", "A background task with its progress.")
          .field("task_id", &T::task_id, {.required = true, .description = "Task ID"})
          .field("task_type", &T::task_type,
                 {.required = true, .description = "What the task runs: workflow_execution or node_execution"})
          .field("workflow_id", &T::workflow_id, {.required = true, .description = "Workflow the task works on"})
          .field("node_id", &T::node_id, {.description = "Node the task executes; null for a whole workflow"})
          .field("status", &T::status, {.required = true, .description = "Task status"})
          .field("created_at", &T::created_at, {.description = "When the task was created", .always_written = true})
          .field("started_at", &T::started_at, {.description = "When its work started; null before"})
          .field("completed_at", &T::completed_at, {.description = "When it ended; null before"})
          .field("error_message", &T::error_message, {.description = "Why it failed; null unless it did"})
          .field("progress", &T::progress, {.description = "Progress in percent"})
          .field("progress_message", &T::progress_message, {.description = "What the work is doing now"});
  return def;
}

using TaskPtr = std::shared_ptr<TaskInfo>;
using TaskWork = std::function<async::awaitable<std::shared_ptr<const void>>()>;

class TaskManager {
 public:
  // Finished tasks kept at the most: TARNOVA_MAX_FINISHED_TASKS, default 500.
  static constexpr std::size_t kDefaultMaxFinishedTasks = 500;
  TaskManager();
  // At most `limit` finished tasks are kept: when a task is created, the
  // finished ones beyond it go, those that finished first.
  void set_max_finished_tasks(std::size_t limit) { max_finished_ = limit; }

  // The task whose work is running the caller; null outside any task.
  TaskPtr get_current_task() const;
  // Raises CancelledException when the current task's cancel flag is set.
  void check_cancellation() const;
  void update_progress(double progress, const std::string& message = "") const;

  TaskPtr create_task(const std::string& task_type, const std::string& workflow_id,
                      std::optional<std::string> node_id = std::nullopt);
  // The new task, or the identifier of the first pending or running task that blocks it.
  std::variant<TaskPtr, std::string> create_task_if_not_running(const std::string& task_type,
                                                                 const std::string& workflow_id,
                                                                 std::optional<std::string> node_id = std::nullopt);
  void start_background_task(const TaskPtr& task, TaskWork work);
  TaskPtr get_task(const std::string& task_id) const;
  bool cancel_task(const std::string& task_id);
  // Cancels every pending or running task (of one workflow when given); the
  // tasks it asked to stop, whose records end cancelled once their work has.
  std::vector<TaskPtr> cancel_tasks(std::optional<std::string> workflow_id = std::nullopt);
  // Waits until none of `tasks` is pending or running, or `timeout` passes;
  // the ones still going.
  async::awaitable<std::vector<TaskPtr>> wait_for(std::vector<TaskPtr> tasks, std::chrono::milliseconds timeout);
  std::vector<TaskPtr> list_tasks(std::optional<std::string> workflow_id = std::nullopt,
                                  std::optional<TaskStatus> status = std::nullopt) const;
  int cleanup_old_tasks(double max_age_hours = 24);
  std::optional<std::string> has_running_task(const std::string& workflow_id,
                                              std::optional<std::string> node_id = std::nullopt) const;

 private:
  std::optional<std::string> blocking_task(const std::string& workflow_id,
                                           const std::optional<std::string>& node_id) const;
  // Drops the finished tasks beyond the limit, those that finished first.
  void drop_oldest_finished();
  // In creation order. Every operation on it is synchronous, so on the one
  // event loop it is never seen half-changed.
  std::vector<TaskPtr> tasks_;
  std::size_t max_finished_;
};

TaskManager& get_task_manager();

}  // namespace tarnova
