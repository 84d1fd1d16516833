/*
 * Checks background tasks and workflow events inside the test process, without a server. Starting
 * a task only schedules it; its work advances while TestClient::run_until or run_for turns the
 * event loop, so the tests start work, run the loop and then look at the task. Works that look up
 * their own task go through the shared manager from get_task_manager(), which outlives a single
 * test, so those tests use their own workflow ids and stop what they started. The event test
 * covers the text sent to clients and the bounded queue each subscriber gets.
 */
#include <gtest/gtest.h>

#include <regex>

#include "zalvek_tarnova/events/manager.h"
#include "zalvek_tarnova/platform/async/async.h"
#include "zalvek_tarnova/platform/http/test_client.h"
#include "zalvek_tarnova/tasks/manager.h"

using namespace tarnova;
using http::TestClient;
using namespace std::chrono_literals;

namespace {

// PENDING and RUNNING are the states left out, so this serves both as the wait condition and as
// the check on what cleanup may leave behind.
bool finished(const TaskPtr& t) {
  return t->status == TaskStatus::COMPLETED || t->status == TaskStatus::FAILED || t->status == TaskStatus::CANCELLED;
}

// The manager answers with either a new task or the id of the task in the way. std::get throws in
// the second case, so call this only where nothing blocks the request.
TaskPtr new_task(TaskManager& tm, const std::string& wf, std::optional<std::string> node = std::nullopt) {
  auto r = tm.create_task_if_not_running(node ? "node_execution" : "workflow_execution", wf, node);
  return std::get<TaskPtr>(r);
}

// Work that waits in steps, reporting progress and checking for cancellation.
TaskWork stepping_work(int steps, std::vector<double>* seen = nullptr) {
  // The captures live in the closure, not in the coroutine frame, so the TaskWork must be kept
  // until the flow ends. The vector behind seen must outlive the task too.
  return [steps, seen]() -> async::awaitable<std::shared_ptr<const void>> {
    for (int i = 1; i <= steps; ++i) {
      co_await async::sleep_for(5ms);
      check_cancellation();
      update_progress(i * 10.0, "step " + std::to_string(i));
      // Reads the value back through the current task, which shows that update_progress reached
      // the task this work belongs to.
      if (seen) seen->push_back(get_task_manager().get_current_task()->progress);
    }
    co_return std::make_shared<const int>(steps);
  };
}

}  // namespace

// No task is started here, so all of them stay pending; a pending task already blocks a duplicate.
TEST(TaskManager, DuplicateRefusal) {
  TaskManager tm;
  auto node_task = new_task(tm, "wf1", "n1");
  // A whole-workflow request is blocked by the node task.
  auto r = tm.create_task_if_not_running("workflow_execution", "wf1");
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(std::get<std::string>(r), node_task->task_id);
  // Another node of the same workflow, or the same node id elsewhere, is not blocked.
  EXPECT_TRUE(std::holds_alternative<TaskPtr>(tm.create_task_if_not_running("node_execution", "wf1", "n2")));
  EXPECT_TRUE(std::holds_alternative<TaskPtr>(tm.create_task_if_not_running("node_execution", "wf2", "n1")));
  EXPECT_EQ(std::get<std::string>(tm.create_task_if_not_running("node_execution", "wf1", "n1")), node_task->task_id);
  // A node request is not blocked by a whole-workflow task.
  auto wf_task = new_task(tm, "wf3");
  EXPECT_TRUE(std::holds_alternative<TaskPtr>(tm.create_task_if_not_running("node_execution", "wf3", "n1")));
  // wf3 now has two pending tasks, and the whole-workflow one is reported.
  EXPECT_EQ(tm.has_running_task("wf3").value_or(""), wf_task->task_id);
  EXPECT_EQ(tm.list_tasks("wf1").size(), 2u);
  // The five are n1 and n2 of wf1, n1 of wf2, and the workflow and node tasks of wf3. Refused
  // requests left nothing behind.
  EXPECT_EQ(tm.list_tasks(std::string(""), TaskStatus::PENDING).size(), 5u);
  // A UUID in text form has 36 characters, and the one at index 14 is its version digit, 4 for a
  // random UUID.
  EXPECT_EQ(node_task->task_id.size(), 36u);
  EXPECT_EQ(node_task->task_id[14], '4');
}

TEST(TaskManager, LifecycleCancellationAndCleanup) {
  TaskManager& tm = get_task_manager();
  // Runs to its end: progress reported inside, 100 at the end.
  std::vector<double> seen;
  auto done = new_task(tm, "wf-life");
  tm.start_background_task(done, stepping_work(3, &seen));
  EXPECT_EQ(done->status, TaskStatus::PENDING);
  ASSERT_TRUE(TestClient::run_until([&] { return finished(done); }, 5s));
  EXPECT_EQ(done->status, TaskStatus::COMPLETED);
  EXPECT_EQ(seen, (std::vector<double>{10.0, 20.0, 30.0}));
  // The work last reported 30, so completion itself sets 100, while the message of the last step
  // stays.
  EXPECT_EQ(done->progress, 100.0);
  EXPECT_EQ(done->progress_message, "step 3");
  EXPECT_TRUE(done->started_at && done->completed_at);
  EXPECT_EQ(*std::static_pointer_cast<const int>(done->result), 3);
  EXPECT_FALSE(tm.cancel_task(done->task_id));

  // Cancelled while it waits: interrupted at the wait.
  auto waiting = new_task(tm, "wf-life");
  // 1000 steps of 5 ms take at least 5 s, so the task is surely unfinished after the 20 ms below.
  tm.start_background_task(waiting, stepping_work(1000));
  TestClient::run_for(20ms);
  EXPECT_EQ(waiting->status, TaskStatus::RUNNING);
  EXPECT_TRUE(tm.cancel_task(waiting->task_id));
  ASSERT_TRUE(TestClient::run_until([&] { return finished(waiting); }, 5s));
  EXPECT_EQ(waiting->status, TaskStatus::CANCELLED);
  EXPECT_EQ(waiting->error_message.value_or(""), "Task was cancelled");
  EXPECT_TRUE(waiting->completed_at.has_value());
  // A cancelled task no longer blocks its workflow. This probe creates a real pending task, which
  // the next line cancels.
  EXPECT_TRUE(std::holds_alternative<TaskPtr>(tm.create_task_if_not_running("workflow_execution", "wf-life")));
  for (auto& t : tm.list_tasks("wf-life", TaskStatus::PENDING)) tm.cancel_task(t->task_id);

  // Cancelled before its flow ran: the work never starts.
  bool ran = false;
  auto early = new_task(tm, "wf-early");
  tm.start_background_task(early, [&ran]() -> async::awaitable<std::shared_ptr<const void>> {
    ran = true;
    co_return nullptr;
  });
  EXPECT_TRUE(tm.cancel_task(early->task_id));
  ASSERT_TRUE(TestClient::run_until([&] { return finished(early); }, 5s));
  EXPECT_FALSE(ran);
  EXPECT_EQ(early->status, TaskStatus::CANCELLED);

  // Returns normally after its flag was set: cancelled, no message.
  auto late = new_task(tm, "wf-late");
  // The work sets its own flag but never checks it, so nothing is thrown. The outcome is decided
  // after the return, which is why there is no message, unlike the interrupted task above.
  tm.start_background_task(late, []() -> async::awaitable<std::shared_ptr<const void>> {
    get_task_manager().get_current_task()->request_cancel();
    co_return nullptr;
  });
  ASSERT_TRUE(TestClient::run_until([&] { return finished(late); }, 5s));
  EXPECT_EQ(late->status, TaskStatus::CANCELLED);
  EXPECT_FALSE(late->error_message.has_value());

  // A failing work.
  auto failing = new_task(tm, "wf-fail");
  // The sleep makes the exception arrive after a suspension, not during the first step; its text
  // becomes the error message.
  tm.start_background_task(failing, []() -> async::awaitable<std::shared_ptr<const void>> {
    co_await async::sleep_for(1ms);
    throw ValueError("boom");
  });
  ASSERT_TRUE(TestClient::run_until([&] { return finished(failing); }, 5s));
  EXPECT_EQ(failing->status, TaskStatus::FAILED);
  EXPECT_EQ(failing->error_message.value_or(""), "boom");

  // Outside any task the helpers do nothing.
  EXPECT_EQ(tm.get_current_task(), nullptr);
  EXPECT_NO_THROW(check_cancellation());
  update_progress(50, "ignored");

  auto running = new_task(tm, "wf-keep");
  tm.start_background_task(running, stepping_work(1000));
  TestClient::run_for(5ms);
  TestClient::run_for(2ms);
  int removed = tm.cleanup_old_tasks(0);
  // At least the five finished above: done, waiting, early, late and failing. The manager is
  // shared, so it may hold more.
  EXPECT_GE(removed, 5);
  for (const auto& t : tm.list_tasks()) EXPECT_FALSE(finished(t));
  tm.cancel_task(running->task_id);
  TestClient::run_until([&] { return finished(running); }, 5s);
}

TEST(TaskManager, FinishedTasksAreBoundedByCountOldestFirst) {
  TaskManager tm;
  tm.set_max_finished_tasks(3);
  auto quick = []() -> async::awaitable<std::shared_ptr<const void>> { co_return nullptr; };
  std::vector<TaskPtr> done;
  // Each task finishes before the next is created, which fixes the order of age: wf-0 is the
  // oldest.
  for (int i = 0; i < 5; ++i) {
    done.push_back(new_task(tm, "wf-" + std::to_string(i)));
    tm.start_background_task(done.back(), quick);
    ASSERT_TRUE(TestClient::run_until([&] { return finished(done.back()); }, 5s));
  }
  // Pending and running tasks never count and never go.
  auto running = new_task(tm, "wf-running");
  tm.start_background_task(running, stepping_work(1000));
  TestClient::run_for(2ms);
  auto pending = new_task(tm, "wf-pending");
  std::vector<std::string> kept;
  for (const auto& t : tm.list_tasks()) kept.push_back(t->workflow_id);
  // Five finished with a limit of 3, so wf-0 and wf-1 are gone. The running and pending tasks come
  // on top of the three.
  EXPECT_EQ(kept, (std::vector<std::string>{"wf-2", "wf-3", "wf-4", "wf-running", "wf-pending"}));
  EXPECT_EQ(tm.get_task(done[0]->task_id), nullptr);
  tm.cancel_task(running->task_id);
  tm.cancel_task(pending->task_id);
  TestClient::run_until([&] { return finished(running); }, 5s);
}

TEST(TaskManager, ConcurrentTasksAndSubFlowsAreIsolated) {
  TaskManager& tm = get_task_manager();
  std::vector<std::string> seen_in_subflows;
  auto a = new_task(tm, "wf-a");
  auto b = new_task(tm, "wf-b");
  // Task a runs two sub-flows that each report which task they belong to.
  tm.start_background_task(a, [&seen_in_subflows]() -> async::awaitable<std::shared_ptr<const void>> {
    std::vector<std::function<async::awaitable<void>()>> works;
    for (int i = 0; i < 2; ++i)
      works.push_back([&seen_in_subflows]() -> async::awaitable<void> {
        for (int k = 0; k < 1000; ++k) {
          co_await async::sleep_for(2ms);
          auto t = get_task_manager().get_current_task();
          // Recorded once per sub-flow and only after its first sleep, so the link to the task
          // must survive a suspension.
          if (k == 0) seen_in_subflows.push_back(t ? t->workflow_id : "none");
          check_cancellation();
        }
      });
    // run_all hands back the exceptions of the sub-flows instead of throwing, so the first is
    // rethrown to end the work with the cancellation.
    auto errors = co_await async::run_all(std::move(works));
    for (auto& e : errors)
      if (e) std::rethrow_exception(e);
    co_return nullptr;
  });
  std::vector<double> b_progress;
  tm.start_background_task(b, stepping_work(6, &b_progress));
  // Long enough for both sub-flows to pass their first 2 ms sleep, but short of the 30 ms that b
  // needs, so b is still under way when a is cancelled.
  TestClient::run_for(15ms);
  EXPECT_TRUE(tm.cancel_task(a->task_id));
  ASSERT_TRUE(TestClient::run_until([&] { return finished(a) && finished(b); }, 10s));
  EXPECT_EQ(a->status, TaskStatus::CANCELLED);
  EXPECT_EQ(b->status, TaskStatus::COMPLETED) << b->error_message.value_or("");
  EXPECT_EQ(seen_in_subflows, (std::vector<std::string>{"wf-a", "wf-a"}));
  EXPECT_EQ(b_progress.size(), 6u);
  // Task a never reports progress; any other value would mean that an update from b had landed on
  // it.
  EXPECT_EQ(a->progress, 0.0);
  EXPECT_EQ(tm.get_current_task(), nullptr);
}

TEST(EventHub, WireFormQueuesAndCounts) {
  WorkflowEvent e{EventType::NODE_STATUS_CHANGED, "workflow_abc", "2026-01-02T03:04:05.250000",
                  json::object{{"node_id", "node_1"}, {"status", "running"}, {"error_message", nullptr},
                               {"execution_time", nullptr}}};
  EXPECT_EQ(e.to_sse_message(),
            "event: node_status_changed\n"
            "data: {\"event_type\": \"node_status_changed\", \"workflow_id\": \"workflow_abc\", \"timestamp\": "
            "\"2026-01-02T03:04:05.250000\", \"data\": {\"node_id\": \"node_1\", \"status\": \"running\", "
            "\"error_message\": null, \"execution_time\": null}}\n\n");
  WorkflowEvent f{EventType::WORKFLOW_FAILED, "w\xc3\xa9", "t", json::object{{"error_message", "caf\xc3\xa9"}}};
  EXPECT_NE(f.to_sse_message().find(R"("error_message": "caf\u00e9")"), std::string::npos);

  EventManager hub;
  hub.publish_workflow_started("nobody");  // no subscriber: dropped
  auto q1 = hub.subscribe("wf");
  auto q2 = hub.subscribe("wf");
  EXPECT_EQ(hub.get_subscriber_count("wf"), 2u);
  // A queue holds 100 messages. Of these 150, n0 to n99 stay and n100 to n149 are dropped, so a
  // full queue loses the newest, not the oldest. The started event after the loop is dropped as
  // well.
  for (int i = 0; i < 150; ++i) hub.publish_node_status_change("wf", "n" + std::to_string(i), "completed");
  EXPECT_EQ(q1->size(), 100u);
  hub.publish_workflow_started("wf");
  std::vector<std::string> got;
  bool done = false;
  async::spawn([&]() -> async::awaitable<void> {
    while (auto m = co_await q1->pop(20ms)) got.push_back(*m);
    done = true;
  });
  ASSERT_TRUE(TestClient::run_until([&] { return done; }, 5s));
  ASSERT_EQ(got.size(), 100u);
  EXPECT_NE(got.front().find("\"node_id\": \"n0\""), std::string::npos);
  EXPECT_NE(got.back().find("\"node_id\": \"n99\""), std::string::npos);
  // Room again: the next event arrives; the started event carries an empty object.
  hub.publish_workflow_started("wf");
  // q2 was never read and is still full, which does not keep the event from q1.
  EXPECT_EQ(q1->size(), 1u);
  hub.unsubscribe("wf", q1);
  hub.unsubscribe("wf", q2);
  // Repeating an unsubscribe must do no harm.
  hub.unsubscribe("wf", q2);
  EXPECT_EQ(hub.get_subscriber_count("wf"), 0u);
  std::regex started(R"(^event: workflow_started\ndata: \{"event_type": "workflow_started", "workflow_id": "wf", "timestamp": "[0-9T:.-]+", "data": \{\}\}\n\n$)");
  // Empty data must be written as {} and not as null.
  WorkflowEvent s{EventType::WORKFLOW_STARTED, "wf", "2026-01-02T03:04:05", {}};
  EXPECT_TRUE(std::regex_match(s.to_sse_message(), started));
}
