/*
 * Keeps the list of background tasks, runs their work as flows on the event loop and settles how
 * each one ends. A task is registered as pending, then started as a flow whose context is the task
 * itself, which is how code deep inside the work finds it to report progress or notice a cancel
 * request. When the flow ends, its completion handler writes the final status and completion time,
 * and the trimming of old tasks goes by these. The list is read and changed without a lock, so
 * calls belong on the loop that owns the tasks.
 */
#include "zalvek_tarnova/tasks/manager.h"
#include "zalvek_tarnova/platform/errors.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <set>
#include <mutex>

#include "zalvek_tarnova/platform/ids.h"
#include "zalvek_tarnova/platform/logging.h"

namespace tarnova {

// Cancellation arrives in two forms: the async layer's own interruption of a wait, or a
// CancelledException thrown by the work. `e` must not be null, since it is rethrown to learn its
// type.
bool is_cancelled_error(const std::exception_ptr& e) {
  // A cancelled task also interrupts the wait its work is in.
  if (async::is_cancellation(e)) return true;
  try {
    std::rethrow_exception(e);
  } catch (const CancelledException&) {
    return true;
  } catch (...) {
  }
  return false;
}

namespace {

bool is_finished(const TaskInfo& t) {
  return t.status == TaskStatus::COMPLETED || t.status == TaskStatus::FAILED || t.status == TaskStatus::CANCELLED;
}

// An unset or empty variable gives the default. Zero is accepted and means that the next task
// created drops every finished one.
std::size_t max_finished_from_env() {
  const char* raw = std::getenv("TARNOVA_MAX_FINISHED_TASKS");
  if (!raw || !*raw) return TaskManager::kDefaultMaxFinishedTasks;
  std::size_t n = 0;
  const std::string_view text(raw);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be digits that fit: "50" gives 50, while "50x" stops before the x, and
  // "-1" or " 50" does not parse at all.
  if (ec != std::errc() || end != text.data() + text.size()) {
    get_logger("zalvek_tarnova.tasks.manager")
        .warning("TARNOVA_MAX_FINISHED_TASKS must be a whole number, got '" + std::string(text) + "'; keeping " +
                 std::to_string(TaskManager::kDefaultMaxFinishedTasks));
    return TaskManager::kDefaultMaxFinishedTasks;
  }
  return n;
}

}  // namespace

TaskManager::TaskManager() : max_finished_(max_finished_from_env()) {}

void TaskManager::drop_oldest_finished() {
  std::vector<TaskInfo*> finished;
  for (const auto& t : tasks_)
    if (is_finished(*t)) finished.push_back(t.get());
  // Also keeps the subtraction below from wrapping around, as the sizes are unsigned.
  if (finished.size() <= max_finished_) return;
  // Finished first, dropped first; a task without a completion time counts as the oldest.
  std::stable_sort(finished.begin(), finished.end(), [](const TaskInfo* a, const TaskInfo* b) {
    return a->completed_at.value_or(TimePoint{}) < b->completed_at.value_or(TimePoint{});
  });
  // Keeps the surplus, oldest first: with 5 finished and a limit of 3, the first 2 stay in this
  // vector and are dropped from the list.
  finished.resize(finished.size() - max_finished_);
  const std::set<const TaskInfo*> gone(finished.begin(), finished.end());
  std::erase_if(tasks_, [&](const TaskPtr& t) { return gone.count(t.get()) > 0; });
}

TaskPtr TaskManager::get_current_task() const {
  // The cast holds because flows are spawned here with a TaskInfo as their context. The search
  // turns the bare pointer into an owning one, and gives null once the task has left the list.
  auto* ctx = static_cast<TaskInfo*>(async::current_flow_context());
  if (!ctx) return nullptr;
  for (const auto& t : tasks_)
    if (t.get() == ctx) return t;
  return nullptr;
}

void TaskManager::check_cancellation() const {
  if (auto* t = static_cast<TaskInfo*>(async::current_flow_context()); t && t->is_cancelled())
    throw CancelledException();
}

void TaskManager::update_progress(double progress, const std::string& message) const {
  if (auto* t = static_cast<TaskInfo*>(async::current_flow_context())) t->set_progress(progress, message);
}

TaskPtr TaskManager::create_task(const std::string& task_type, const std::string& workflow_id,
                                 std::optional<std::string> node_id) {
  auto t = std::make_shared<TaskInfo>();
  t->task_id = uuid4();
  t->task_type = task_type;
  t->workflow_id = workflow_id;
  t->node_id = std::move(node_id);
  // Trimming happens only here, so more finished tasks than the limit can pile up until the next
  // creation.
  drop_oldest_finished();
  tasks_.push_back(t);
  return t;
}

// Without a node, any unfinished task of the workflow blocks. With a node, only a task for that
// same node does: a task for the whole workflow does not block a request for node "a".
std::optional<std::string> TaskManager::blocking_task(const std::string& workflow_id,
                                                      const std::optional<std::string>& node_id) const {
  for (const auto& t : tasks_) {
    if (t->status != TaskStatus::PENDING && t->status != TaskStatus::RUNNING) continue;
    if (t->workflow_id != workflow_id) continue;
    if (!node_id || t->node_id == node_id) return t->task_id;
  }
  return std::nullopt;
}

std::variant<TaskPtr, std::string> TaskManager::create_task_if_not_running(const std::string& task_type,
                                                                            const std::string& workflow_id,
                                                                            std::optional<std::string> node_id) {
  // Nothing suspends between this check and the creation, so two requests on the loop cannot both
  // pass it.
  if (auto blocking = blocking_task(workflow_id, node_id)) return *blocking;
  return create_task(task_type, workflow_id, std::move(node_id));
}

std::optional<std::string> TaskManager::has_running_task(const std::string& workflow_id,
                                                         std::optional<std::string> node_id) const {
  return blocking_task(workflow_id, node_id);
}

void TaskManager::start_background_task(const TaskPtr& task, TaskWork work) {
  // The flow itself returns nothing; this shared slot carries the work's value to the completion
  // handler.
  auto result = std::make_shared<std::shared_ptr<const void>>();
  auto run = [task, work = std::move(work), result]() -> async::awaitable<void> {
    // A task cancelled before its flow started never starts its work.
    if (task->is_cancelled()) throw CancelledException();
    task->work_started = true;
    task->started_at = now();
    task->status = TaskStatus::RUNNING;
    *result = co_await work();
  };
  // The flow's context is the task itself; the shared pointer keeps it alive.
  // The completion handler lives with the flow's cancellation signal, which the
  // task holds: it refers to the task weakly so the two do not keep each other alive.
  std::weak_ptr<TaskInfo> weak = task;
  task->work_handle = async::spawn_flow(task, std::move(run), [weak, result](std::exception_ptr e) {
    auto task = weak.lock();
    if (!task) return;
    if (!e) {
      // Work that returned normally despite a cancel request still counts as cancelled, and its
      // result is not recorded.
      if (task->is_cancelled())
        task->status = TaskStatus::CANCELLED;
      else
        task->complete(*result);
    } else if (is_cancelled_error(e)) {
      task->status = TaskStatus::CANCELLED;
      task->error_message = "Task was cancelled";
    } else {
      task->fail(error_text(e));
    }
    task->completed_at = now();
  });
}

TaskPtr TaskManager::get_task(const std::string& task_id) const {
  for (const auto& t : tasks_)
    if (t->task_id == task_id) return t;
  return nullptr;
}

std::vector<TaskPtr> TaskManager::cancel_tasks(std::optional<std::string> workflow_id) {
  std::vector<TaskPtr> asked;
  // A copy: cancelling may finish a task that was never scheduled.
  const std::vector<TaskPtr> all = tasks_;
  for (const auto& t : all) {
    if (workflow_id && t->workflow_id != *workflow_id) continue;
    if (cancel_task(t->task_id)) asked.push_back(t);
  }
  return asked;
}

// Polls every 5 ms, letting the loop run the tasks in between, and returns those still unfinished
// at the deadline. A zero timeout just reports them at once.
async::awaitable<std::vector<TaskPtr>> TaskManager::wait_for(std::vector<TaskPtr> tasks,
                                                             std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto going = [&tasks] {
    std::vector<TaskPtr> out;
    for (const auto& t : tasks)
      if (t->status == TaskStatus::PENDING || t->status == TaskStatus::RUNNING) out.push_back(t);
    return out;
  };
  for (auto left = going(); !left.empty(); left = going()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return left;
    co_await async::sleep_for(std::chrono::milliseconds(5));
  }
  co_return std::vector<TaskPtr>{};
}

// True means the request was accepted, not that the task has ended: a started flow keeps its
// status until its completion handler runs.
bool TaskManager::cancel_task(const std::string& task_id) {
  auto t = get_task(task_id);
  if (!t || (t->status != TaskStatus::PENDING && t->status != TaskStatus::RUNNING)) return false;
  // Set before the flow is interrupted, so the completion handler sees the request even if the
  // work swallows the interruption.
  t->request_cancel();
  if (t->work_handle && !t->work_handle.finished()) {
    t->work_handle.cancel();
  } else if (!t->work_handle) {
    // Never scheduled: it ends here.
    t->status = TaskStatus::CANCELLED;
    t->error_message = "Task was cancelled";
    t->completed_at = now();
  }
  return true;
}

std::vector<TaskPtr> TaskManager::list_tasks(std::optional<std::string> workflow_id,
                                             std::optional<TaskStatus> status) const {
  std::vector<TaskPtr> out;
  for (const auto& t : tasks_) {
    // An empty workflow id means no filter here, whereas cancel_tasks would match it literally.
    if (workflow_id && !workflow_id->empty() && t->workflow_id != *workflow_id) continue;
    if (status && t->status != *status) continue;
    out.push_back(t);
  }
  return out;
}

int TaskManager::cleanup_old_tasks(double max_age_hours) {
  auto cutoff = now();
  int removed = 0;
  std::erase_if(tasks_, [&](const TaskPtr& t) {
    bool finished = t->status == TaskStatus::COMPLETED || t->status == TaskStatus::FAILED ||
                    t->status == TaskStatus::CANCELLED;
    // Tasks without a completion time are kept here, though drop_oldest_finished treats them as
    // the oldest.
    if (!finished || !t->completed_at) return false;
    double hours = std::chrono::duration<double, std::ratio<3600>>(cutoff - *t->completed_at).count();
    // With a limit of 24, a task that finished 24.5 hours ago goes and one at exactly 24 stays.
    if (hours > max_age_hours) {
      ++removed;
      return true;
    }
    return false;
  });
  return removed;
}

TaskManager& get_task_manager() {
  static std::mutex creation;
  static TaskManager* instance = nullptr;
  static std::atomic<bool> ready{false};
  // The acquire pairs with the release below: a thread that sees `ready` set also sees the
  // finished manager, and skips the lock. The manager is never deleted, so it stays usable during
  // exit.
  if (!ready.load(std::memory_order_acquire)) {
    std::lock_guard lock(creation);
    if (!instance) {
      instance = new TaskManager();
      ready.store(true, std::memory_order_release);
    }
  }
  return *instance;
}

void check_cancellation() { get_task_manager().check_cancellation(); }
void update_progress(double progress, const std::string& message) {
  get_task_manager().update_progress(progress, message);
}

}  // namespace tarnova
