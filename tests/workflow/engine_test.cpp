/*
 * Exercises creating, storing, executing and cancelling workflows, along with handing heavy
 * computations to a thread pool. Coroutines are driven to their end with run, and expected
 * failures are turned into text by error_of, so refusals are compared by message. Each engine here
 * gets a WorkflowStorage of its own, while the task manager is shared by the whole process.
 * Background tasks advance as the loop is driven, which is why the cancellation tests poll with
 * run_until between their steps.
 */
#include <gtest/gtest.h>

#include <thread>

#include "graph_fixtures.h"
#include "zalvek_tarnova/platform/errors.h"
#include "zalvek_tarnova/storage/workflows.h"
#include "zalvek_tarnova/tasks/compute.h"
#include "zalvek_tarnova/tasks/manager.h"
#include "zalvek_tarnova/workflow/engine.h"

using namespace tarnova;
using namespace tarnova::graph_test;
using http::TestClient;

namespace {

WorkflowMetadata named(std::string name) {
  WorkflowMetadata md;
  md.name = std::move(name);
  return md;
}

// Tells whether a task has reached one of its end states. A cancel request doesn't put the task
// there at once, so tests poll this after asking.
bool finished(const TaskPtr& t) {
  return t->status == TaskStatus::COMPLETED || t->status == TaskStatus::FAILED || t->status == TaskStatus::CANCELLED;
}

}  // namespace

TEST(ExecutionEngine, WorkflowNamesStayUnique) {
  ExecutionEngine engine(std::make_shared<WorkflowStorage>());
  auto a = run(engine.create_workflow("w1", named("Study")));
  auto b = run(engine.create_workflow("w2", named("Study")));
  auto c = run(engine.create_workflow("w3", named("Study")));
  EXPECT_EQ(a->metadata.name, "Study");
  EXPECT_EQ(b->metadata.name, "Study1");
  EXPECT_EQ(c->metadata.name, "Study2");
  // A taken id is an error, whereas a taken name is quietly replaced by a numbered one.
  EXPECT_EQ(error_of(engine.create_workflow("w1", named("Other"))), "Workflow 'w1' already exists");

  // Its own current name stays; another workflow's name is made unique.
  EXPECT_EQ(run(engine.update_workflow("w2", std::string("Study1"), std::nullopt))->metadata.name, "Study1");
  // "Study" belongs to w1 and "Study1" to w2, so the search ends at "Study2". That is w3's own
  // current name, which doesn't count as taken.
  EXPECT_EQ(run(engine.update_workflow("w3", std::string("Study"), std::string("d")))->metadata.name, "Study2");
  // c was returned by the creation above and still sees the new description, because the update
  // changes the shared graph in place.
  EXPECT_EQ(c->metadata.description.value_or(""), "d");
  // No name leaves it alone.
  EXPECT_EQ(run(engine.update_workflow("w1", std::nullopt, std::nullopt))->metadata.name, "Study");
  // An unknown id is an error when updating, but gives null from get_workflow and false from
  // delete_workflow further down.
  EXPECT_EQ(error_of(engine.update_workflow("nope", std::nullopt, std::nullopt)), "Workflow 'nope' not found");

  EXPECT_EQ(run(engine.list_workflows()), (std::vector<std::string>{"w1", "w2", "w3"}));
  // The store hands out the same object every time.
  EXPECT_EQ(run(engine.get_workflow("w2")).get(), b.get());
  EXPECT_EQ(run(engine.get_workflow("nope")), nullptr);
  EXPECT_TRUE(run(engine.delete_workflow("w2")));
  EXPECT_FALSE(run(engine.delete_workflow("w2")));
  EXPECT_EQ(run(engine.list_workflows()), (std::vector<std::string>{"w1", "w3"}));
}

TEST(ExecutionEngine, ExecuteWorkflow) {
  ExecutionEngine engine(std::make_shared<WorkflowStorage>());
  EXPECT_EQ(error_of(engine.execute_workflow("nope")), "Workflow 'nope' not found");
  auto g = run(engine.create_workflow("w1", named("S")));
  g->add_node(step("A"));
  g->add_node(step("B"));
  run(g->add_connection(conn("A", "B")));
  auto summary = run(engine.execute_workflow("w1", false));
  EXPECT_EQ(summary.status, WorkflowStatus::COMPLETED);
  // Nothing changed since the first run, so B answers from its cache and ends as CACHED instead of
  // COMPLETED.
  EXPECT_EQ(run(engine.execute_workflow("w1")).nodes.find("B")->status, NodeStatus::CACHED);
}

TEST(WorkflowStorage, StoreStatsAndDelete) {
  auto storage = std::make_shared<WorkflowStorage>();
  auto g = make_graph("other-id");
  g->add_node(step("A"));
  g->add_node(step("B"));
  run(g->add_connection(conn("A", "B")));
  run(storage->store_workflow("w1", g));
  // Storing writes the key into the graph: it was made as "other-id" and now carries the id it is
  // stored under.
  EXPECT_EQ(g->workflow_id, "w1");
  run(storage->store_workflow("w2", make_graph()));
  // Storing again keeps the place in the order.
  run(storage->store_workflow("w1", g));
  EXPECT_EQ(run(storage->list_workflows()), (std::vector<std::string>{"w1", "w2"}));
  // The counts are sums over the stored graphs. The empty w2 adds a workflow but no nodes, and
  // storing w1 twice doesn't count it twice.
  EXPECT_EQ(json::serialize(run(storage->get_storage_stats())),
            R"({"total_workflows":2,"total_nodes":2,"total_connections":1})");
  EXPECT_FALSE(run(storage->delete_workflow("nope")));
  EXPECT_TRUE(run(storage->delete_workflow("w1")));
  run(storage->clear_all());
  EXPECT_TRUE(run(storage->list_workflows()).empty());

  // The process-wide store is one object until it is replaced.
  auto s1 = get_workflow_storage();
  EXPECT_EQ(s1, get_workflow_storage());
  set_workflow_storage(storage);
  EXPECT_EQ(get_workflow_storage(), storage);
  // The reset drops the store set above, so later tests don't inherit it. The local pointer keeps
  // the old store alive, so a different address below really means a different object.
  reset_workflow_storage();
  EXPECT_NE(get_workflow_storage(), storage);
}

// Cancelling a background execution whose node waits on a timer ends the task
// cancelled, the node cancelled and the workflow failed, in both modes.
TEST(ExecutionEngine, CancelledBackgroundExecution) {
  for (bool parallel : {false, true}) {
    SCOPED_TRACE(parallel);
    ExecutionEngine engine(std::make_shared<WorkflowStorage>());
    auto g = run(engine.create_workflow("wc", named("C")));
    auto slow = step("slow");
    // Longer than both 5 s waits below, so the node can't finish by itself and only the
    // cancellation can end the task in time.
    slow->delay = 10s;
    g->add_node(step("A"));
    g->add_node(slow);
    run(g->add_connection(conn("A", "slow")));

    auto& tm = get_task_manager();
    auto task = run(engine.start_workflow_task(g, parallel));
    // A workflow has at most one running task. The refusal names the one in progress, which lets a
    // caller find it.
    EXPECT_EQ(error_of(engine.start_workflow_task(g, parallel)),
              "Workflow 'wc' already has a running task: " + task->task_id);
    // Cancelling before the node has started would leave nothing waiting on the timer, and the
    // checks for a cancelled node with one run would not hold.
    ASSERT_TRUE(TestClient::run_until([&] { return slow->status == NodeStatus::RUNNING; }, 5s));
    EXPECT_TRUE(tm.cancel_task(task->task_id));
    ASSERT_TRUE(TestClient::run_until([&] { return finished(task); }, 5s));
    EXPECT_EQ(task->status, TaskStatus::CANCELLED);
    EXPECT_EQ(slow->status, NodeStatus::CANCELLED);
    EXPECT_EQ(g->status, WorkflowStatus::FAILED);
    // The graph records the cancellation as a failure with this message, although the task and the
    // node both end as cancelled.
    EXPECT_EQ(g->error_message.value_or(""), "Task was cancelled");
    EXPECT_EQ(slow->runs, 1);
  }
}

TEST(RunOffLoop, ResultsErrorsAndCancellation) {
  // Taken on the thread that calls run, to be compared with the thread the computation finds
  // itself on.
  const auto loop_thread = std::this_thread::get_id();
  auto on_pool = run([&]() -> awaitable<bool> {
    auto probe = [&] { return std::this_thread::get_id() != loop_thread; };
    co_return co_await run_off_loop(probe);
  }());
  EXPECT_TRUE(on_pool);
  // An exception thrown on the pool comes back through the awaiting coroutine with its message
  // intact.
  EXPECT_EQ(error_of(run_off_loop([] { throw ValueError("bad matrix"); })), "bad matrix");

  // A cancelled task stops waiting and the computation sees the flag.
  auto& tm = get_task_manager();
  auto task = tm.create_task("node_execution", "wf-off", "n1");
  // Atomic because the pool thread writes these flags while the test thread reads them.
  std::atomic<bool> saw_flag{false};
  std::atomic<bool> started{false};
  tm.start_background_task(task, [&]() -> async::awaitable<std::shared_ptr<const void>> {
    // The callable's parameter decides what it receives: nothing, the cancellation flag as here,
    // or a ComputeContext as in the next test.
    auto spin = [&](const std::atomic<bool>& cancelled) {
      started = true;
      while (!cancelled) std::this_thread::sleep_for(1ms);
      saw_flag = true;
    };
    co_await run_off_loop(spin);
    co_return nullptr;
  });
  ASSERT_TRUE(TestClient::run_until([&] { return started.load(); }, 5s));
  tm.cancel_task(task->task_id);
  // The task may be finished while spin is still running on the pool. Waiting for saw_flag too
  // keeps the locals that spin writes to alive until its last write.
  ASSERT_TRUE(TestClient::run_until([&] { return finished(task) && saw_flag; }, 5s));
  EXPECT_EQ(task->status, TaskStatus::CANCELLED);
}

TEST(RunOffLoop, ThreadLeasesShareThePoolsThreads) {
  // Inside one computation: the first lease takes what the pool has left, a
  // second one at the same time only its caller's thread, and a lease given
  // back is there for the next.
  const int pool = static_cast<int>(compute_pool_size());
  auto counts = run([]() -> awaitable<std::vector<int>> {
    auto lend = [](const ComputeContext& context) {
      std::vector<int> out;
      {
        // Asking for 100 is an upper wish, not a demand. The count includes the caller's own
        // thread, so with a pool of 8 the first lease reports 8 and the second, with nothing left
        // to borrow, 1.
        const ThreadLease first = context.borrow_threads(100);
        const ThreadLease second = context.borrow_threads(100);
        out = {first.threads(), second.threads()};
      }
      // Both earlier leases ended with the block above. Were they still held, this one would get 1
      // thread and not the 2 it asks for.
      const ThreadLease again = context.borrow_threads(2);
      out.push_back(again.threads());
      return out;
    };
    co_return co_await run_off_loop(lend);
  }());
  EXPECT_EQ(counts, (std::vector<int>{pool, 1, 2}));
}
