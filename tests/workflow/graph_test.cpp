/*
 * Checks naming, node order, connecting, invalidation and execution of a workflow graph through
 * the visible state of its nodes. Tests build graphs of StepNode, whose ports, delay, failure and
 * trace are set from here, then read back statuses, run counts, inputs and published events.
 * Connecting and executing are coroutines run to their end on the process loop, whereas adding or
 * removing a node and asking for the order are plain calls. A parallel execution can end while
 * other branches are still pending on that loop, so a test that cares about them has to keep
 * driving it.
 */
#include <gtest/gtest.h>

#include "graph_fixtures.h"
#include "zalvek_tarnova/platform/errors.h"
#include "zalvek_tarnova/workflow/graph.h"

using namespace tarnova;
using namespace tarnova::graph_test;

namespace {

std::vector<std::string> order_of(WorkflowGraph& g) { return g.get_execution_order(); }

// Nodes are added in the order of ids, which matters because the execution order depends on it.
// Each node's name equals its id, so traces and output values can be read as ids.
WorkflowPtr graph_with(const std::vector<std::string>& ids) {
  auto g = make_graph();
  for (const auto& id : ids) g->add_node(step(id));
  return g;
}

// Passing false for validate skips the check of port keys, which lets a test use ports a StepNode
// doesn't declare. Cycles are refused either way.
void connect(WorkflowGraph& g, const NodeConnection& c, bool validate = true) {
  run(g.add_connection(c, validate));
}

// The cast reaches the members that only StepNode has, such as runs, delay and trace. It gives
// null for a node of another class.
std::shared_ptr<StepNode> node(WorkflowGraph& g, const std::string& id) {
  return std::dynamic_pointer_cast<StepNode>(g.get_node(id));
}

}  // namespace

TEST(MakeNameUnique, Cases) {
  struct Case {
    std::string name;
    std::set<std::string> existing;
    std::string expected;
    // The default means no limit, so rows that don't care about length can leave it out.
    std::size_t max_chars = std::string::npos;
  } cases[] = {
      {"Filter", {"Filter"}, "Filter1"},
      {"Filter", {"Filter", "Filter1"}, "Filter2"},
      {"Filter 1", {"Filter 1"}, "Filter 2"},
      {"Node9", {"Node9"}, "Node10"},
      {"abc007", {"abc007"}, "abc8"},
      {"42", {"42", "43"}, "44"},
      {"Fresh", {"Filter"}, "Fresh"},
      {"x000", {"x000"}, "x1"},
      // A run of digits longer than any machine integer still increments.
      {"n99999999999999999999999", {"n99999999999999999999999"}, "n100000000000000000000000"},
      // A name of the longest length a column holds stays within it: the
      // number takes the place of the last characters (whole UTF-8 ones).
      {"aaa", {"aaa"}, "aa1", 3},
      {"aaa", {"aaa", "aa1"}, "aa2", 3},
      {"ab9", {"ab9"}, "a10", 3},
      {"x\u00e9\u00e9", {"x\u00e9\u00e9"}, "x\u00e91", 3},
  };
  // The trailing digits are read as a number and raised until the name is free: "abc007" becomes
  // "abc8" with its zeros dropped, and "42" skips the taken "43" to reach "44". Under a limit of
  // 3, "ab9" needs two digits for 10 and gives up its "b", ending as "a10". The limit counts
  // characters and not bytes, as the accented row shows.
  for (const auto& c : cases)
    EXPECT_EQ(make_name_unique(c.name, c.existing, c.max_chars), c.expected) << c.name;
}

TEST(WorkflowGraph, ExecutionOrderFollowsNodeAndConnectionOrder) {
  auto g = graph_with({"A", "B", "C"});
  connect(*g, conn("A", "C"), false);
  // Validation is off because a StepNode has "dataset" as its only input and "other" isn't
  // declared.
  connect(*g, conn("B", "C", "output", "other"), false);
  EXPECT_EQ(order_of(*g), (std::vector<std::string>{"A", "B", "C"}));

  auto h = graph_with({"C", "B", "A"});
  connect(*h, conn("A", "C"), false);
  connect(*h, conn("B", "C", "output", "other"), false);
  // A and B are both ready at the start, and B comes first because it was added first, even though
  // A's connection was made earlier.
  EXPECT_EQ(order_of(*h), (std::vector<std::string>{"B", "A", "C"}));

  // Targets enter the queue in connection order.
  auto k = graph_with({"A", "X", "Y"});
  connect(*k, conn("A", "Y"));
  connect(*k, conn("A", "X"));
  EXPECT_EQ(order_of(*k), (std::vector<std::string>{"A", "Y", "X"}));
  // Kept until the graph changes.
  EXPECT_TRUE(k->execution_order.has_value());
  k->add_node(step("Z"));
  EXPECT_FALSE(k->execution_order.has_value());
  // Z has no inputs, so it waits in the first queue right behind A. Y and X join only once A has
  // been taken out, which puts them after Z.
  EXPECT_EQ(order_of(*k), (std::vector<std::string>{"A", "Z", "Y", "X"}));
}

TEST(WorkflowGraph, RefusedChangesLeaveTheGraphAsItWas) {
  auto g = graph_with({"A", "B"});
  connect(*g, conn("A", "B"));
  auto a = node(*g, "A");
  // A copy, not a reference, so that a refused change which touched the inputs would show up in
  // the comparison.
  const auto inputs_before = a->inputs;
  // A refusal must not count as an edit either, so the time of the last update is held to the same
  // rule.
  const auto updated_before = g->metadata.updated_at;

  struct Case {
    NodeConnection c;
    bool validate;
    std::string message;
  } cases[] = {
      {conn("B", "A"), true, "Connection would create a cycle in the workflow"},
      {conn("B", "A", "output", "other"), false, "Connection would create a cycle in the workflow"},
      {conn("A", "B"), true, "Connection already exists"},
      {conn("Q", "B"), true, "Source node 'Q' not found"},
      {conn("A", "Q"), true, "Target node 'Q' not found"},
      {conn("A", "B", "nope", "other"), true,
       "Connection validation failed: Source node does not have output key 'nope'; "
       "Target node does not require input key 'other'"},
  };
  // All rows run against the same graph, so anything a refused connection left behind would also
  // disturb the rows after it. The second row shows that the cycle check holds without validation,
  // and the last that both port faults are reported in one message.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(g->add_connection(c.c, c.validate)), c.message);
    EXPECT_EQ(a->inputs, inputs_before);
    EXPECT_EQ(g->connections.size(), 1u);
    EXPECT_EQ(node(*g, "B")->inputs.size(), 1u);
    EXPECT_EQ(g->metadata.updated_at, updated_before);
  }
  EXPECT_TRUE(g->validate_dag());
  // add_node is a plain call and throws directly, so no coroutine has to be run to see the
  // refusal.
  EXPECT_THROW(g->add_node(step("A")), ValueError);
  EXPECT_EQ(g->nodes.size(), 2u);
}

TEST(WorkflowGraph, RemovingAConnectionInvalidatesDownstream) {
  // A -> B -> C -> D, B -> E; all completed, then D cancelled and E running.
  auto g = graph_with({"A", "B", "C", "D", "E"});
  for (auto [s, t] : {std::pair{"A", "B"}, {"B", "C"}, {"C", "D"}, {"B", "E"}}) connect(*g, conn(s, t));
  // A real run first gives every node outputs and a completed status. Without it there would be
  // nothing for the removal to invalidate.
  run(g->execute(false));
  node(*g, "D")->status = NodeStatus::CANCELLED;
  node(*g, "E")->status = NodeStatus::RUNNING;
  // A failed node goes back to pending like a completed one, unlike the cancelled D and the
  // running E, which keep their status.
  node(*g, "C")->status = NodeStatus::FAILED;

  // Subscribed after the run, so the queue holds only what the removal publishes.
  Events events("wf");
  // Ids alone don't select a connection: with another input key nothing matches, the answer is
  // false, and no status changes.
  EXPECT_FALSE(run(g->remove_connection("A", "B", "output", "other")));
  EXPECT_TRUE(run(g->remove_connection("A", "B")));
  EXPECT_EQ(node(*g, "B")->status, NodeStatus::PENDING);
  EXPECT_TRUE(node(*g, "B")->outputs.empty());
  EXPECT_FALSE(node(*g, "B")->inputs.contains("dataset"));
  EXPECT_EQ(node(*g, "C")->status, NodeStatus::PENDING);
  EXPECT_EQ(node(*g, "D")->status, NodeStatus::CANCELLED);
  EXPECT_EQ(node(*g, "E")->status, NodeStatus::RUNNING);
  // Invalidation goes downstream only, so the source of the removed connection keeps its result.
  EXPECT_EQ(node(*g, "A")->status, NodeStatus::COMPLETED);
  auto seen = events.take();
  // Sorted because the test is about which nodes are reported, not in what order.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"node_status_changed:B:pending", "node_status_changed:C:pending"}));

  // invalidate_downstream_nodes reports every dependent, changed or not.
  EXPECT_EQ(run(g->invalidate_downstream_nodes("B")), (std::set<std::string>{"C", "D", "E"}));
  // Dependencies are followed through to the start of the chain, so D lists B as well as C. A is
  // absent since its connection to B was removed.
  EXPECT_EQ(g->get_dependencies("D"), (std::set<std::string>{"B", "C"}));
}

TEST(WorkflowGraph, RemovingANodeDropsItsConnectionsAndInputs) {
  auto g = graph_with({"A", "B", "C"});
  connect(*g, conn("A", "B"));
  connect(*g, conn("B", "C"));
  // Executed beforehand so that C has a result to keep. Removing a node differs here from removing
  // a connection, which sends the target back to pending.
  run(g->execute(false));
  EXPECT_FALSE(g->remove_node("Q"));
  EXPECT_TRUE(g->remove_node("B"));
  EXPECT_TRUE(g->connections.empty());
  EXPECT_TRUE(node(*g, "C")->inputs.empty());
  // Former dependents keep their results.
  EXPECT_EQ(node(*g, "C")->status, NodeStatus::COMPLETED);
  EXPECT_EQ(order_of(*g), (std::vector<std::string>{"A", "C"}));
}

TEST(WorkflowGraph, ExecuteNodeRunsUpstreamAndGathersInputs) {
  auto g = graph_with({"A", "B", "L", "S"});
  // The schema has to change before the connections are made, because they are validated against
  // it. As a list input, "items" may take more than one connection.
  node(*g, "L")->inputs_schema = {{"items", PortType::list_of(port::Any())}};
  // B is connected before A although A was added first, so the expected "[B, A]" can only come
  // from connection order.
  connect(*g, conn("B", "L", "output", "items"));
  connect(*g, conn("A", "L", "output", "items"));
  connect(*g, conn("L", "S"));

  auto out = run(g->execute_node("S"));
  // A list input receives its values in connection order.
  EXPECT_EQ(text_of(node(*g, "L")->outputs.find("output")->data), "[B, A]");
  // S unpacks the list it receives and builds a new one from the elements, which is why the result
  // is not nested as "[[B, A]]".
  EXPECT_EQ(text_of(out.find("output")->data), "[B, A]");
  EXPECT_EQ(node(*g, "A")->runs, 1);

  // A completed source is not executed again.
  node(*g, "S")->status = NodeStatus::PENDING;
  run(g->execute_node("S"));
  EXPECT_EQ(node(*g, "L")->runs, 1);
  // Resetting the status alone doesn't drop the cache. With unchanged inputs S answers from it, so
  // its status becomes CACHED and not COMPLETED.
  EXPECT_EQ(node(*g, "S")->status, NodeStatus::CACHED);

  EXPECT_EQ(error_of(g->execute_node("Q")), "Node 'Q' not found");
}

TEST(WorkflowGraph, ExecuteNodeRefusalsLeaveTheStatusAlone) {
  auto g = graph_with({"A", "B", "T"});
  // Two connections into a single-value input can only be made without validation.
  connect(*g, conn("A", "T"), false);
  connect(*g, conn("B", "T"), false);
  EXPECT_EQ(error_of(g->execute_node("T")), "Input 'dataset' expects a single value but 2 connections exist");
  EXPECT_EQ(node(*g, "T")->status, NodeStatus::PENDING);
  // The run counter goes up as the first step of a StepNode's work, so zero means that the work
  // was never entered.
  EXPECT_EQ(node(*g, "T")->runs, 0);

  auto h = graph_with({"A", "T"});
  connect(*h, conn("A", "T", "missing"), false);
  // The connection could be made only because validation was off, so the missing key comes to
  // light when the inputs are gathered.
  EXPECT_EQ(error_of(h->execute_node("T")), "Source node 'A' has no output key 'missing'");

  // Inputs are checked against the declared types before the node starts.
  auto k = graph_with({"A", "T"});
  // A has no inputs and therefore outputs its own name, the string "A", which doesn't fit an
  // integer port.
  node(*k, "T")->inputs_schema = {{"dataset", port::Int()}};
  connect(*k, conn("A", "T"), false);
  EXPECT_NE(error_of(k->execute_node("T")), "");
  EXPECT_EQ(node(*k, "T")->status, NodeStatus::PENDING);
  EXPECT_EQ(node(*k, "T")->runs, 0);

  // A failing source fails, and its target is not started.
  auto f = graph_with({"A", "T"});
  node(*f, "A")->fail_with = "boom";
  connect(*f, conn("A", "T"));
  // The source's own message comes through unchanged to the caller who asked for T.
  EXPECT_EQ(error_of(f->execute_node("T")), "boom");
  EXPECT_EQ(node(*f, "A")->status, NodeStatus::FAILED);
  EXPECT_EQ(node(*f, "T")->status, NodeStatus::PENDING);
}

TEST(WorkflowGraph, SequentialAndParallelExecution) {
  for (bool parallel : {false, true}) {
    SCOPED_TRACE(parallel);
    auto trace = std::make_shared<std::vector<std::string>>();
    auto g = graph_with({"A", "B", "C", "D"});
    // All four nodes write to one list, so it shows how their starts and ends interleave.
    for (auto id : {"A", "B", "C", "D"}) node(*g, id)->trace = trace;
    // A's timer outlasts C's by 20 ms. That leaves room in the parallel case for C and then D to
    // finish before A does.
    node(*g, "A")->delay = 30ms;
    node(*g, "C")->delay = 10ms;
    connect(*g, conn("A", "B"));
    connect(*g, conn("C", "D"));
    Events events("wf");
    auto summary = records::to_json(run(g->execute(parallel))).as_object();
    EXPECT_EQ(g->status, WorkflowStatus::COMPLETED);
    EXPECT_EQ(summary.at("status").as_string(), "completed");
    EXPECT_EQ(summary.at("node_count").to_number<int>(), 4);
    EXPECT_EQ(summary.at("connection_count").to_number<int>(), 1 + 1);
    EXPECT_GT(summary.at("total_execution_time").as_double(), 0.0);
    EXPECT_EQ(summary.at("nodes").as_object().size(), 4u);
    std::vector<std::string> keys;
    for (const auto& kv : summary) keys.emplace_back(kv.key());
    // The summary's keys are compared as a list, so their order is part of what is fixed here.
    EXPECT_EQ(keys, (std::vector<std::string>{"workflow_id", "status", "error_message", "total_execution_time",
                                              "start_time", "end_time", "node_count", "connection_count", "nodes"}));
    // One at a time, the nodes follow the queue: A and C are ready first, then their targets B and
    // D. In parallel, a target starts as soon as its own source ends, so D doesn't wait for A.
    if (parallel)
      // C's branch runs while A waits on its timer.
      EXPECT_EQ(*trace, (std::vector<std::string>{"A+", "C+", "C-", "D+", "D-", "A-", "B+", "B-"}));
    else
      EXPECT_EQ(*trace, (std::vector<std::string>{"A+", "A-", "C+", "C-", "B+", "B-", "D+", "D-"}));
    auto seen = events.take();
    EXPECT_EQ(seen.front(), "workflow_started");
    EXPECT_EQ(seen.back(), "workflow_completed");
  }
}

TEST(WorkflowGraph, ParallelFailureLetsIndependentBranchesFinish) {
  auto trace = std::make_shared<std::vector<std::string>>();
  auto g = graph_with({"A", "B", "C", "D"});
  for (auto id : {"A", "B", "C", "D"}) node(*g, id)->trace = trace;
  // A fails after 5 ms while C needs 40 ms, so the execution reports its error with C still on its
  // timer and D not yet started.
  node(*g, "A")->delay = 5ms;
  node(*g, "A")->fail_with = "boom";
  node(*g, "C")->delay = 40ms;
  node(*g, "D")->delay = 10ms;
  connect(*g, conn("A", "B"));
  connect(*g, conn("C", "D"));
  Events events("wf");
  EXPECT_EQ(error_of(g->execute(true)), "boom");
  EXPECT_EQ(g->status, WorkflowStatus::FAILED);
  EXPECT_EQ(g->error_message.value_or(""), "boom");
  // The end time is set at the failure, not when the last branch is done.
  EXPECT_TRUE(g->end_time.has_value());
  // The failure was reported while C still ran.
  EXPECT_EQ(node(*g, "C")->status, NodeStatus::RUNNING);
  // The loop stopped being driven when the execution ended. It has to be driven again here for C
  // and D to go on.
  EXPECT_TRUE(http::TestClient::run_until([&] { return node(*g, "D")->status == NodeStatus::COMPLETED; }, 5s));
  EXPECT_EQ(node(*g, "B")->runs, 0);
  EXPECT_EQ(node(*g, "B")->status, NodeStatus::PENDING);
  auto seen = events.take();
  // Searching for D's event from this position on, and not from the beginning, is what proves the
  // order of the two.
  auto failed = std::find(seen.begin(), seen.end(), "workflow_failed");
  ASSERT_NE(failed, seen.end());
  // D's status changes were still published, after the workflow's failure.
  EXPECT_NE(std::find(failed, seen.end(), "node_status_changed:D:completed"), seen.end());

  // The next run without the error ends completed and clears the message;
  // while it runs, the summary shows no end.
  node(*g, "A")->fail_with.reset();
  std::optional<json::object> during;
  // The hook is called inside B's work, in the middle of the second execution. B suits this
  // because it hasn't run yet: a node that answers from its cache would never call it.
  node(*g, "B")->during = [&] { during = records::to_json(g->get_execution_summary()).as_object(); };
  auto summary = records::to_json(run(g->execute(true))).as_object();
  EXPECT_EQ(summary.at("status").as_string(), "completed");
  EXPECT_TRUE(summary.at("error_message").is_null());
  ASSERT_TRUE(during.has_value());
  EXPECT_EQ(during->at("status").as_string(), "running");
  EXPECT_TRUE(during->at("end_time").is_null());
  EXPECT_TRUE(during->at("total_execution_time").is_null());
  // Unchanged nodes answer from their cache the second time.
  EXPECT_EQ(node(*g, "D")->status, NodeStatus::CACHED);
}

TEST(WorkflowGraph, CycleInStoredConnectionsFailsTheExecution) {
  auto g = graph_with({"A", "B"});
  connect(*g, conn("A", "B"));
  // Only reachable by editing the list directly, as a broken restore might.
  g->connections.push_back(conn("B", "A"));
  // Writing to the list bypasses the calls that drop the kept order, so it's dropped by hand.
  // Otherwise an order from before the edit could be used.
  g->execution_order.reset();
  EXPECT_FALSE(g->validate_dag());
  EXPECT_EQ(error_of(g->execute(false)), "Workflow contains cycles and cannot be executed");
  // The cycle is found inside execute, so the refusal also marks the workflow as failed, unlike a
  // refused connection.
  EXPECT_EQ(g->status, WorkflowStatus::FAILED);
}

TEST(WorkflowGraph, LongChainsNeedNoDeepStack) {
  auto g = make_graph();
  // A walk that used one stack frame or more for each node would be 3,000 levels deep here.
  const int n = 3000;
  for (int i = 0; i < n; ++i) g->add_node(step("n" + std::to_string(i)));
  for (int i = 1; i < n; ++i)
    connect(*g, conn("n" + std::to_string(i - 1), "n" + std::to_string(i)), false);
  EXPECT_TRUE(g->validate_dag());
  EXPECT_EQ(g->get_execution_order().size(), static_cast<std::size_t>(n));
  // Each node depends on the one before it, so the last has all the others, 2,999, as
  // dependencies.
  EXPECT_EQ(g->get_dependencies("n" + std::to_string(n - 1)).size(), static_cast<std::size_t>(n - 1));
  // Executing the last node executes every one before it, one inside the other.
  run(g->execute_node("n" + std::to_string(n - 1)));
  // Reaching n0 shows that the request went up the whole chain. The run helper gives this 30 s
  // before it throws.
  EXPECT_EQ(node(*g, "n0")->status, NodeStatus::COMPLETED);
}
