// The node model: execution lifecycle, input validation, invalidation,
// configuration changes, custom state and the helpers for node types.
#include <gtest/gtest.h>

#include "nodes/node_fixtures.h"
#include "support/log_capture.h"
#include "zalvek_tarnova/models/surrogate.h"
#include "zalvek_tarnova/platform/async/async.h"
#include "zalvek_tarnova/platform/http/test_client.h"
#include "zalvek_tarnova/tasks/manager.h"

using namespace tarnova;
using namespace tarnova::node_test;

TEST(NodeExecution, FailureKeepsPreviousOutputsAndReachesTheCaller) {
  // Subscribing comes before the first execution, since the log only holds what is published while
  // it is subscribed.
  EventLog events("wf");
  ScriptedNode node("n1", scale_config(), "wf");
  run(node.execute({}));
  ASSERT_EQ(node.outputs.size(), 1u);
  // Throws away the events of the successful run, so that the list checked below holds those of
  // the failing run alone.
  events.take();

  node.work = [](const NodeInputs&) -> NodeOutputs { throw ValueError("boom"); };
  // Different inputs so that the cache does not answer.
  try {
    run(node.execute(inputs_of({{"x", 2}})));
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
  EXPECT_EQ(node.status, NodeStatus::FAILED);
  EXPECT_EQ(node.error_message, "boom");
  // The value 1 comes from the first run. A failed run records its error but leaves the earlier
  // outputs in place.
  EXPECT_EQ(node.outputs.begin()->second.data.get<std::int64_t>(), 1);
  // The time is recorded for a failed run too. ASSERT is needed because the next line dereferences
  // the optional.
  ASSERT_TRUE(node.execution_time);
  EXPECT_GE(*node.execution_time, 0.0);
  auto published = events.take();
  // The size check is fatal because the lines below index into the list.
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0].at("status"), "running");
  EXPECT_EQ(published[1].at("status"), "failed");
  EXPECT_EQ(published[1].at("error_message"), "boom");
  EXPECT_GE(published[1].at("execution_time").as_double(), 0.0);
  EXPECT_EQ(published[1].at("node_id"), "n1");
}

TEST(NodeExecution, SecondRunWithEqualInputsIsAnsweredFromTheCache) {
  EventLog events("wf");
  ScriptedNode node("n1", scale_config(), "wf");
  run(node.execute(inputs_of({{"dataset", make_dataset("d", {{1, 2}})}})));
  EXPECT_EQ(node.status, NodeStatus::COMPLETED);
  // Reading the statuses also empties the log, so the events taken after the second run are its
  // own.
  EXPECT_EQ(events.statuses(), (std::vector<std::string>{"running", "completed"}));

  // The two data sets are separate objects with equal content. The hit shows that the cache key is
  // made from the content and not from the object's address.
  auto out = run(node.execute(inputs_of({{"dataset", make_dataset("d", {{1, 2}})}})));
  EXPECT_EQ(node.runs, 1);
  EXPECT_EQ(node.status, NodeStatus::CACHED);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(node.outputs.size(), 1u);
  // A cached answer goes through "running" as well, so subscribers see the same two steps as for a
  // computed run. The first event carries no time although the node has one from its previous run.
  auto published = events.take();
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0].at("status"), "running");
  EXPECT_TRUE(published[0].at("execution_time").is_null());
  EXPECT_EQ(published[1].at("status"), "cached");
  EXPECT_TRUE(published[1].at("execution_time").is_double());
}

TEST(NodeExecution, WithCachingOffEveryRunComputes) {
  EventLog events("wf");
  auto cfg = std::make_shared<ScaleConfig>();
  cfg->name = "n";
  // The inputs and configuration of the two runs are equal, so with caching on the second would be
  // answered from the cache. Here both reach the work, and nothing is stored.
  cfg->cache_enabled = false;
  ScriptedNode node("n1", cfg, "wf");
  run(node.execute({}));
  run(node.execute({}));
  EXPECT_EQ(node.runs, 2);
  EXPECT_EQ(node.status, NodeStatus::COMPLETED);
  EXPECT_EQ(node.cache_size(), 0u);
  EXPECT_EQ(events.statuses(), (std::vector<std::string>{"running", "completed", "running", "completed"}));
}

TEST(NodeExecution, WithoutWorkflowNothingIsPublished) {
  // Listens on the empty workflow id, which is where events would turn up if a node without a
  // workflow published under an empty name.
  EventLog events("");
  ScriptedNode node("n1", scale_config());
  run(node.execute({}));
  run(node.invalidate());
  EXPECT_EQ(node.runs, 1);
  EXPECT_TRUE(events.take().empty());
}

namespace {

// True for the three states a task does not leave again; execute_in_task waits for one of them.
bool finished(const TaskPtr& t) {
  return t->status == TaskStatus::COMPLETED || t->status == TaskStatus::FAILED || t->status == TaskStatus::CANCELLED;
}

// Executes the node as the work of a background task. `first` runs inside the
// task before the execution; `while_waiting` runs once the node's work waits.
TaskPtr execute_in_task(ScriptedNode& node, std::function<void()> first = {},
                        std::function<void(const TaskPtr&)> while_waiting = {}) {
  auto& tm = get_task_manager();
  auto task = tm.create_task("node_execution", node.workflow_id.value_or(""), node.node_id);
  // The work holds the node by reference, which is sound because this function does not return
  // before the task has been waited for. The null result is enough, as the tests look at the node
  // and the task's status.
  tm.start_background_task(task, [&node, first]() -> async::awaitable<std::shared_ptr<const void>> {
    if (first) first();
    co_await node.execute({});
    co_return nullptr;
  });
  if (while_waiting) {
    // ScriptedNode counts a run just before it awaits its wait function, so a count of 1 means
    // that the execution has got past its start and into the work. Cancelling earlier would test a
    // different path.
    http::TestClient::run_until([&] { return node.runs == 1; }, std::chrono::seconds(30));
    while_waiting(task);
  }
  http::TestClient::run_until([&] { return finished(task); }, std::chrono::seconds(30));
  return task;
}

// Only asks for cancellation; the caller goes on running until something checks for it. It has to
// be called from inside a task, because the current task is dereferenced.
void cancel_current_task() { get_task_manager().get_current_task()->request_cancel(); }

}  // namespace

TEST(NodeExecution, CancellationEndsCancelled) {
  struct Case {
    const char* what;
    std::function<NodeOutputs(const NodeInputs&)> work;
    std::function<awaitable<void>()> wait;
    std::function<void(const TaskPtr&)> while_waiting;
  };
  // A complete, valid output, so that a case using it can end as cancelled only because of the
  // cancellation.
  auto output = [](const NodeInputs&) { return NodeOutputs{{"output", NodeOutput{.data = 1}}}; };
  const Case cases[] = {
      {"cancelled while the work ran",
       [&](const NodeInputs& in) {
         // The work ignores the request and returns normally. The node has to notice the request
         // afterwards and drop the output.
         cancel_current_task();
         return output(in);
       },
       {}, {}},
      {"the work checked itself",
       [](const NodeInputs&) -> NodeOutputs {
         // Here the check throws from within the work, so the return statement is not reached.
         cancel_current_task();
         check_cancellation();
         return {};
       },
       {}, {}},
      {"the work's wait was interrupted", output, [] { return async::sleep_for(std::chrono::hours(1)); },
       [](const TaskPtr& t) { get_task_manager().cancel_task(t->task_id); }},
  };
  // The three ways in which a cancellation can arrive must leave the node in the same state.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EventLog events("wf");
    ScriptedNode node("n1", scale_config(), "wf");
    node.work = c.work;
    node.wait = c.wait;
    // For the first two cases while_waiting is empty, so the helper goes straight to waiting for
    // the end. In the third the work sleeps for an hour against a limit of 30 seconds, so the task
    // ends in time only if cancel_task interrupts the sleep.
    auto task = execute_in_task(node, {}, c.while_waiting);
    EXPECT_EQ(task->status, TaskStatus::CANCELLED);
    EXPECT_EQ(node.status, NodeStatus::CANCELLED);
    EXPECT_EQ(node.error_message, "Execution cancelled");
    // In the first case the work did deliver an output. It must be neither kept on the node nor
    // cached, or a later execution could be answered with the result of a cancelled one.
    EXPECT_TRUE(node.outputs.empty());
    EXPECT_EQ(node.cache_size(), 0u);
    auto published = events.take();
    ASSERT_FALSE(published.empty());
    EXPECT_EQ(published.back().at("status"), "cancelled");
    EXPECT_EQ(published.back().at("error_message"), "Execution cancelled");
  }
}

TEST(NodeExecution, CancelledBeforeTheWorkStartsDoesNotRunIt) {
  ScriptedNode node("n1", scale_config(), "wf");
  // The request is made inside the task but ahead of execute, so the node meets it before its
  // work. The run count stays 0 because _execute_impl, which raises it, is not entered.
  execute_in_task(node, cancel_current_task);
  EXPECT_EQ(node.runs, 0);
  EXPECT_EQ(node.status, NodeStatus::CANCELLED);
}

TEST(NodeExecution, ProgressReachesTheTask) {
  ScriptedNode node("n1", scale_config(), "wf");
  node.work = [](const NodeInputs&) {
    // No task is passed: the call finds the one under which the work is running, which is why the
    // node is executed through a task here and not with run.
    update_progress(25, "quarter");
    return NodeOutputs{};
  };
  auto task = execute_in_task(node);
  EXPECT_EQ(task->status, TaskStatus::COMPLETED);
  EXPECT_EQ(task->progress_message, "quarter");
}

TEST(NodeHelpers, RequireCompletedExecution) {
  ScriptedNode node("n1", scale_config());
  // Having outputs from some earlier run is not what counts: the status alone decides, and a
  // cached result is as good as a computed one.
  const std::pair<NodeStatus, bool> cases[] = {
      {NodeStatus::PENDING, false},  {NodeStatus::RUNNING, false}, {NodeStatus::FAILED, false},
      {NodeStatus::CANCELLED, false}, {NodeStatus::COMPLETED, true}, {NodeStatus::CACHED, true},
  };
  for (auto [status, ok] : cases) {
    node.status = status;
    if (ok) {
      EXPECT_NO_THROW(require_completed_execution(node));
    } else {
      EXPECT_THROW(require_completed_execution(node), ValueError);
    }
  }
  node.status = NodeStatus::FAILED;
  try {
    require_completed_execution(node);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Node has not been executed yet. Current status: failed. Execute the node first to access this data.");
  }
  // A message given by the caller replaces the whole default text, including the part that names
  // the status.
  try {
    require_completed_execution(node, "Train first");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Train first");
  }
}

TEST(NodeInputs, AddInputRefusesTheSameConnectionTwice) {
  ScriptedNode node("n", scale_config());
  // The output name is left out and defaults to "output", as the error text below shows.
  node.add_input("dataset", "n1");
  try {
    node.add_input("dataset", "n1");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Connection from node 'n1' output 'output' to input 'dataset' already exists");
  }
  // A connection is identified by input, source node and source output together. Another output of
  // the same node, or the same output to another input, is therefore accepted.
  node.add_input("dataset", "n1", "other");
  node.add_input("other", "n1");
  // Two entries remain, for "output" and "other"; the refused attempt added nothing.
  EXPECT_EQ(node.inputs.find("dataset")->size(), 2u);
}

TEST(NodeInputs, ValidateInputs) {
  auto ds = make_dataset("d", {{1, 2}});
  auto surrogate = std::make_shared<const Surrogate>();
  const PortType DS = port::DataSet();
  struct Case {
    const char* what;
    PortSchema schema;
    NodeInputs input;
    std::string error;  // empty: accepted
  };
  // List errors name the first bad element by index, so {ds, 5} is reported at k[1]. For an
  // optional port the text names the inner type only, whereas a union lists every member, NoneType
  // included. Numbers are strict in one direction: a bool passes as int, but an int passes neither
  // as float nor as bool. Of a mapping only the container is checked, so text values pass in a
  // dict declared with int values.
  const std::vector<Case> cases = {
      {"optional absent", {{"train", DS}, {"test", PortType::optional(DS)}}, inputs_of({{"train", ds}}), ""},
      {"required absent", {{"train", DS}, {"test", PortType::optional(DS)}}, inputs_of({{"test", ds}}),
       "Missing required input: train"},
      {"wrong named type", {{"train", DS}}, inputs_of({{"train", 3}}), "Input 'train' expected type DataSet, got int"},
      {"optional given null", {{"test", PortType::optional(DS)}}, inputs_of({{"test", nullptr}}), ""},
      {"optional given wrong type", {{"test", PortType::optional(DS)}}, inputs_of({{"test", "x"}}),
       "Input 'test' expected type DataSet, got str"},
      {"list element", {{"k", PortType::list_of(DS)}}, inputs_of({{"k", NodeList{ds, 5}}}),
       "Input 'k[1]' expected element type DataSet, got int"},
      {"list of lists element", {{"k", PortType::list_of(PortType::list_of(DS))}}, inputs_of({{"k", NodeList{ds}}}),
       "Input 'k[0]' expected element type list, got DataSet"},
      {"not a list", {{"k", PortType::list_of(DS)}}, inputs_of({{"k", ds}}), "Input 'k' expected type list, got DataSet"},
      {"empty list", {{"k", PortType::list_of(DS)}}, inputs_of({{"k", NodeList{}}}), ""},
      {"mapping", {{"m", PortType::dict_of(port::Str(), port::Int())}}, inputs_of({{"m", NodeList{}}}),
       "Input 'm' expected type dict, got list"},
      {"mapping values unchecked", {{"m", PortType::dict_of(port::Str(), port::Int())}},
       inputs_of({{"m", NodeDict{{"a", "text"}}}}), ""},
      {"union", {{"u", PortType::union_of({DS, port::Surrogate()})}}, inputs_of({{"u", 1.5}}),
       "Input 'u' expected type Union[DataSet, Surrogate], got float"},
      {"union member", {{"u", PortType::union_of({DS, port::Surrogate()})}}, inputs_of({{"u", surrogate}}), ""},
      {"optional union keeps null in text",
       {{"u", PortType::union_of({DS, port::Surrogate(), PortType::null_type()})}}, inputs_of({{"u", 1}}),
       "Input 'u' expected type Union[DataSet, Surrogate, NoneType], got int"},
      {"whole number is not a float", {{"f", port::Float()}}, inputs_of({{"f", 3}}),
       "Input 'f' expected type float, got int"},
      {"float", {{"f", port::Float()}}, inputs_of({{"f", 3.0}}), ""},
      {"bool counts as int", {{"i", port::Int()}}, inputs_of({{"i", true}}), ""},
      {"int is not bool", {{"b", port::Bool()}}, inputs_of({{"b", 1}}), "Input 'b' expected type bool, got int"},
      {"any", {{"a", port::Any()}}, inputs_of({{"a", nullptr}}), ""},
      {"extra keys ignored", {}, inputs_of({{"zzz", 1}}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedNode node("n", scale_config());
    node.input_schema = c.schema;
    if (c.error.empty()) {
      EXPECT_TRUE(node.validate_inputs(c.input));
      continue;
    }
    try {
      node.validate_inputs(c.input);
      // Unlike FAIL, ADD_FAILURE does not leave the test, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.error);
      // Two kinds of error are told apart: an absent required input is a ValueError, a value of
      // the wrong type a TypeError. Testing both casts also makes sure that neither error passes
      // as the other.
      bool missing = c.error.starts_with("Missing");
      EXPECT_EQ(dynamic_cast<const ValueError*>(&e) != nullptr, missing);
      EXPECT_EQ(dynamic_cast<const TypeError*>(&e) != nullptr, !missing);
    }
  }
}

TEST(NodeLifecycle, InvalidateResetsButKeepsTheCache) {
  EventLog events("wf");
  ScriptedNode node("n", scale_config(), "wf");
  run(node.execute({}));
  run(node.invalidate());
  EXPECT_EQ(node.status, NodeStatus::PENDING);
  EXPECT_TRUE(node.outputs.empty());
  EXPECT_FALSE(node.execution_time);
  EXPECT_EQ(events.statuses().back(), "pending");
  EXPECT_EQ(node.cache_size(), 1u);
  // Inputs and configuration are the same as in the first run, so the entry that outlived the
  // invalidation answers this one.
  run(node.execute({}));
  EXPECT_EQ(node.status, NodeStatus::CACHED);
}

TEST(NodeLifecycle, ConfigChangeInvalidatesOnlyOnWatchedFields) {
  // Two fields of the same type, of which the test watches only a, so the outcome depends on the
  // field's name and not on what kind of value changed.
  struct WatchConfig : ConfigRecord<WatchConfig> {
    std::int64_t a = 0, b = 0;
    static const records::RecordDef<WatchConfig>& record_def() {
      static const auto def = records::RecordDef<WatchConfig>("WatchConfig")
                                  .base<NodeConfig>()
                                  .field("a", &WatchConfig::a)
                                  .field("b", &WatchConfig::b);
      return def;
    }
  };
  auto make = [](std::int64_t a, std::int64_t b) {
    WatchConfig c;
    c.name = "w";
    c.a = a;
    c.b = b;
    return c;
  };
  EventLog events("wf");
  // The node keeps its ScaleConfig throughout. The decision rests on the two configurations handed
  // to on_config_changed, not on the one the node holds.
  ScriptedNode node("n", scale_config(), "wf");
  node.invalidating = {"a"};
  // The status is set directly, which publishes nothing, so the log will hold only what the
  // configuration changes cause.
  node.status = NodeStatus::COMPLETED;
  // Only b differs, from 1 to 2, and b is not watched. The next call changes a from 1 to 2
  // instead.
  run(node.on_config_changed(make(1, 1), make(1, 2)));
  EXPECT_EQ(node.status, NodeStatus::COMPLETED);
  run(node.on_config_changed(make(1, 1), make(2, 1)));
  EXPECT_EQ(node.status, NodeStatus::PENDING);
  // A single event for two calls: the change of the unwatched field published nothing.
  EXPECT_EQ(events.statuses(), std::vector<std::string>{"pending"});

  // A watched field that neither configuration has counts as null on both sides.
  node.invalidating = {"missing", "a"};
  node.status = NodeStatus::COMPLETED;
  run(node.on_config_changed(make(1, 1), make(1, 1)));
  EXPECT_EQ(node.status, NodeStatus::COMPLETED);
}

TEST(NodeState, SetCustomStateWithoutCache) {
  // Only a status that stands for a result goes back to pending, since new state makes that result
  // out of date. A failed node stays failed.
  const std::pair<NodeStatus, NodeStatus> cases[] = {
      {NodeStatus::COMPLETED, NodeStatus::PENDING},
      {NodeStatus::CACHED, NodeStatus::PENDING},
      {NodeStatus::FAILED, NodeStatus::FAILED},
      {NodeStatus::PENDING, NodeStatus::PENDING},
  };
  for (auto [before, after] : cases) {
    EventLog events("wf");
    ScriptedNode node("n", scale_config(), "wf");
    node.status = before;
    run(node.set_custom_state({}));
    EXPECT_EQ(node.status, after);
    // The reset to pending is not published here, in contrast to invalidate, which sends a
    // "pending" event.
    EXPECT_TRUE(events.take().empty());
  }
}

TEST(NodeState, CustomStateMustBeJsonSerializable) {
  ScriptedNode node("n7", scale_config());
  // Nested containers with numbers, text and null are accepted at any of the levels used here.
  EXPECT_NO_THROW(node._validate_json_serializable(NodeValue(NodeDict{{"a", NodeList{1, 2.5, "x", nullptr}}})));
  try {
    // The data set sits inside a list inside a dict, so the check has to descend to find it. The
    // message names its type, not its place.
    node._validate_json_serializable(NodeValue(NodeDict{{"a", NodeList{make_dataset("d", {})}}}));
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "Custom state for node 'n7' must be JSON-serializable. Found non-serializable data: Object of type "
                 "DataSet is not JSON serializable");
  }
}

TEST(NodeState, StatusInfo) {
  ScriptedNode node("n1", scale_config("My node"));
  run(node.execute({}));
  auto info = records::to_json(node.get_status_info()).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : info) keys.emplace_back(kv.key());
  // The keys are collected in the order of the JSON object, so this fixes their order as well as
  // their names. It also covers a gap in the null check at the end, since indexing with an absent
  // key would read as null too.
  EXPECT_EQ(keys, (std::vector<std::string>{"node_id", "name", "status", "error_message", "execution_time",
                                            "has_outputs", "cache_enabled", "cache_size"}));
  EXPECT_EQ(info["name"], "My node");
  EXPECT_EQ(info["status"], "completed");
  EXPECT_EQ(info["has_outputs"], true);
  // One finished run with caching at its default leaves one entry.
  EXPECT_EQ(info["cache_size"], 1);
  EXPECT_TRUE(info["error_message"].is_null());
}

namespace {

// Runs `works` side by side on one loop until all have ended.
void run_together(std::vector<std::function<awaitable<void>()>> works) {
  boost::asio::io_context ctx;
  // The vector gets its full size before any work starts, so each completion handler writes to its
  // own slot and no slot moves.
  std::vector<std::exception_ptr> errors(works.size());
  // A coroutine made from a lambda reaches its captures through the closure object. The vector
  // works holds those closures until ctx.run has returned, so they outlive the coroutines.
  for (std::size_t i = 0; i < works.size(); ++i)
    boost::asio::co_spawn(ctx, works[i](), [&errors, i](std::exception_ptr e) { errors[i] = e; });
  ctx.run();
  // Errors are looked at only after all works have ended. The first in the order of works is
  // rethrown, and further ones are dropped.
  for (const auto& e : errors)
    if (e) std::rethrow_exception(e);
}

}  // namespace

// A node never runs twice at once: an execution that reaches a node already
// running waits for that run and takes its result, with no status changes of
// its own.
TEST(NodeConcurrency, ASecondExecutionWaitsForTheRunUnderWay) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    auto cfg = std::make_shared<ScaleConfig>();
    cfg->name = "n";
    // With caching off, the second and third execution cannot get their result from the cache, so
    // equal outcomes after one run can only come from sharing it.
    cfg->cache_enabled = false;
    ScriptedNode node("n", cfg, "wf_single");
    // The sleep suspends the first execution, which gives the other two the chance to arrive while
    // it is under way.
    node.wait = []() -> awaitable<void> { co_await async::sleep_for(std::chrono::milliseconds(30)); };
    if (fails) node.work = [](const NodeInputs&) -> NodeOutputs { throw ValueError("boom"); };
    EventLog events("wf_single");
    std::vector<std::string> outcomes;
    // Each execution adds its value or its error text. No lock is needed, because all three run on
    // one loop in one thread.
    auto one = [&]() -> awaitable<void> {
      try {
        auto out = co_await node.execute({});
        outcomes.push_back(std::to_string(out.find("output")->data.get<std::int64_t>()));
      } catch (const ValueError& e) {
        outcomes.push_back(e.what());
      }
    };
    run_together({one, one, one});
    EXPECT_EQ(node.runs, 1);
    // The waiting executions share a failure just as they share a result: three times "boom" or
    // three times "1".
    EXPECT_EQ(outcomes, std::vector<std::string>(3, fails ? "boom" : "1"));
    EXPECT_EQ(events.statuses(), (std::vector<std::string>{"running", fails ? "failed" : "completed"}));
    // Once it has ended, the next execution runs again.
    if (!fails) {
      run(node.execute({}));
      EXPECT_EQ(node.runs, 2);
    }
  }
}

// A node invalidated while it runs (its configuration or connections changed)
// ends pending: the run's result, made from what the node was before, is not
// its output. It stays cached under the old key, which it matches.
TEST(NodeConcurrency, AnInvalidationDuringTheRunMakesItsResultStale) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    ScriptedNode node("n", scale_config("n", 1.0), "wf_stale");
    // The change made during the run has to touch a watched field, or on_config_changed would
    // leave the node as it is.
    node.invalidating = {"factor"};
    if (fails) node.work = [](const NodeInputs&) -> NodeOutputs { throw ValueError("boom"); };
    node.wait = [&node]() -> awaitable<void> {
      // Keeps the old configuration alive after node.config is replaced, as on_config_changed
      // receives it by dereference. The change happens in the wait, so after the execution has
      // begun and before the work delivers its result.
      auto old_config = node.config;
      node.config = scale_config("n", 2.0);
      co_await node.on_config_changed(*old_config, *node.config);
    };
    EventLog events("wf_stale");
    // The failing case may throw here; the test is about the state the node is left in, so the
    // error is dropped.
    try {
      run(node.execute({}));
    } catch (const ValueError&) {
    }
    EXPECT_EQ(node.status, NodeStatus::PENDING);
    EXPECT_TRUE(node.outputs.empty());
    // Holds in the failing case too: the error of a stale run is not recorded, just as its output
    // is not.
    EXPECT_FALSE(node.error_message);
    EXPECT_EQ(events.statuses(), (std::vector<std::string>{"running", "pending"}));
    // The successful run leaves one entry, filed under factor 1.0, although the node now has 2.0.
    // A failed run stores nothing.
    EXPECT_EQ(node.cache_size(), fails ? 0u : 1u);
  }
}
