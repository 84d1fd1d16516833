// The workflow API in process: workflows, execution, nodes, connections, tasks.
#include <gtest/gtest.h>

#include "support/tasks.h"

#include "api_nodes.h"
#include "zalvek_tarnova/api/main.h"
#include "zalvek_tarnova/api/workflow_dependencies.h"
#include "zalvek_tarnova/platform/http/test_client.h"
#include "zalvek_tarnova/storage/workflows.h"
#include "zalvek_tarnova/tasks/manager.h"

using namespace tarnova;
using http::TestClient;
using http::TestResponse;
using namespace std::chrono_literals;

namespace {

// Gives the "detail" text of an error answer. When the body is no object, or its detail is not a
// string but for example a list of problems, the whole body comes back instead, so a failed
// comparison prints what the service sent.
std::string workflow_api_detail(const TestResponse& r) {
  auto v = r.json();
  return v.is_object() && v.as_object().contains("detail") && v.at("detail").is_string()
             ? std::string(v.at("detail").as_string())
             : r.body;
}

// Returns a copy, not a view: callers pass temporaries such as r.json(), and the string has to
// outlive them.
std::string str(const json::value& v, std::string_view key) { return std::string(v.at(key).as_string()); }

// The live graph of a stored workflow.
WorkflowPtr graph_of(const std::string& id) {
  WorkflowPtr g;
  // Kept apart from g, because a null g could mean either that the call has not finished or that
  // it found no workflow.
  bool done = false;
  // The engine call is a coroutine while the tests are plain functions, so it is spawned and
  // run_until below drives it. The lambda writes to this function's locals by reference, which is
  // why the wait comes before the return.
  async::spawn([&]() -> awaitable<void> {
    g = co_await api::get_execution_engine()->get_workflow(id);
    done = true;
  });
  TestClient::run_until([&] { return done; }, 5s);
  return g;
}

// A node type nobody registered (a class derived from a registered one would match it).
class StrayNode : public WorkflowNode {
 public:
  using WorkflowNode::WorkflowNode;
  // No ports at all: the tests need only the node's presence in a graph, not its data.
  PortSchema get_input_schema() const override { return {}; }
  PortSchema get_output_schema() const override { return {}; }

 protected:
  awaitable<NodeOutputs> _execute_impl(const NodeInputs&) override { co_return NodeOutputs{}; }
};

// A registered type derived from another registered type, with a field of its own.
struct LongWaitConfig : ConfigRecord<LongWaitConfig, api_nodes::WaitConfig> {
  std::string label = "long";
  static const records::RecordDef<LongWaitConfig>& record_def() {
    // Built once, on the first call. The base record's fields come in through base(), so a
    // long_wait configuration takes delay_ms and the others as well as label.
    static const auto def = records::RecordDef<LongWaitConfig>("LongWaitConfig")
                                .base<api_nodes::WaitConfig>()
                                .field("label", &LongWaitConfig::label);
    return def;
  }
};

// Adds nothing to WaitNode, so its class is the one thing that tells the two apart. A type lookup
// that accepted base classes would report it as "wait".
class LongWaitNode : public api_nodes::WaitNode {
 public:
  using WaitNode::WaitNode;
};

// Every test gets a fresh application and client, but the node registry is shared by the whole
// process. SetUp and TearDown therefore both empty it, and a type that one test registers does not
// reach the next.
class WorkflowApi : public ::testing::Test {
 protected:
  // The registry is filled before the application is built, and the client comes last because it
  // is constructed on the finished application.
  void SetUp() override {
    get_node_registry().clear();
    api_nodes::register_all(get_node_registry());
    app = api::build_app(false);
    client = std::make_unique<TestClient>(*app);
  }
  // Tasks are drained before the registry is emptied, while the application and client still
  // exist: the fixture's members are destroyed only after TearDown. Tests such as
  // DeletingAWorkflowCancelsItsTasks start background work that could otherwise reach into the
  // next test.
  void TearDown() override {
    ::test_support::drain_tasks();
    get_node_registry().clear();
  }

  // Returns the identifier, not the name, since the service may have numbered the name. The name
  // is pasted into the JSON unescaped, so it must hold no quotes or backslashes.
  std::string create(const std::string& name) {
    auto r = client->post("/workflows/", R"({"name": ")" + name + R"("})");
    EXPECT_EQ(r.status, 201) << r.body;
    return str(r.json(), "workflow_id");
  }
  // config is the text of a JSON object and is inserted as it stands, without quotes around it.
  // The default "{}" leaves every field to the service's defaults.
  std::string add(const std::string& wf, const std::string& type, const std::string& config = "{}") {
    auto r = client->post("/workflows/" + wf + "/nodes", R"({"node_type": ")" + type + R"(", "config": )" + config + "}");
    EXPECT_EQ(r.status, 201) << r.body;
    return str(r.json(), "node_id");
  }
  // Hands back the whole response instead of checking it, because many callers expect a refusal.
  // The default ports fit a source or wait node feeding a wait node; others, such as collect's
  // "datasets" or "count", must be named.
  TestResponse connect(const std::string& wf, const std::string& s, const std::string& t,
                       const std::string& out = "output", const std::string& in = "dataset") {
    return client->post("/workflows/" + wf + "/connections",
                        R"({"source_node_id": ")" + s + R"(", "target_node_id": ")" + t +
                            R"(", "source_output_key": ")" + out + R"(", "target_input_key": ")" + in + R"("})");
  }

  // Declared before client so that it is destroyed after it: the client is constructed from *app.
  std::unique_ptr<http::Application> app;
  std::unique_ptr<TestClient> client;
};

}  // namespace

TEST_F(WorkflowApi, WorkflowsLifecycle) {
  auto r = client->post("/workflows/", R"({"name": "Study"})");
  ASSERT_EQ(r.status, 201);
  auto w = r.json().as_object();
  std::vector<std::string> keys;
  for (const auto& kv : w) keys.emplace_back(kv.key());
  // Compared as a vector, so the order of the fields is fixed as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"workflow_id", "name", "description", "tags", "status", "created_at",
                                            "updated_at", "node_count", "connection_count"}));
  const std::string id = str(w, "workflow_id");
  // 21 characters: the nine of "workflow_" and twelve more.
  EXPECT_EQ(id.size(), 21u);
  EXPECT_EQ(id.rfind("workflow_", 0), 0u);
  EXPECT_TRUE(w.at("description").is_null());
  EXPECT_EQ(json::serialize(w.at("tags")), "[]");
  EXPECT_EQ(str(w, "status"), "pending");

  // Unique names.
  const std::string second = str(client->post("/workflows/", R"({"name": "Study"})").json(), "workflow_id");
  EXPECT_EQ(str(client->get("/workflows/" + second).json(), "name"), "Study1");
  // The name asked for is itself a numbered one. Its number is counted up from the stem, giving
  // "Study2" and not "Study11".
  EXPECT_EQ(str(client->post("/workflows/", R"({"name": "Study1"})").json(), "name"), "Study2");
  auto slash = client->post("/workflows/", R"({"name": "a/b"})");
  EXPECT_EQ(slash.status, 422);
  EXPECT_NE(slash.body.find("Name must not contain '/'"), std::string::npos);
  // A name as long as its column holds, counted in characters on every engine.
  std::string longest;
  // Each of these characters takes two bytes in UTF-8, so the name is 255 characters but 510 bytes
  // long. A limit counted in bytes would refuse it.
  for (int i = 0; i < 255; ++i) longest += "\u00e9";
  auto at_bound = client->post("/workflows/", R"({"name": ")" + longest + R"("})");
  ASSERT_EQ(at_bound.status, 201) << at_bound.body;
  // Removed again so that it does not count in the list checked further down.
  EXPECT_EQ(client->del("/workflows/" + str(at_bound.json(), "workflow_id")).status, 204);
  for (const std::string& path : {std::string("/workflows/"), "/workflows/" + id}) {
    // The extra "e" makes 255 + 1 = 256 characters, one over the bound. Creating and renaming must
    // refuse it with the same message.
    auto long_name = path == "/workflows/" ? client->post(path, R"({"name": ")" + longest + R"(e"})")
                                           : client->patch(path, R"({"name": ")" + longest + R"(e"})");
    EXPECT_EQ(long_name.status, 422) << path;
    EXPECT_NE(long_name.body.find("Value error, Text must have at most 255 characters, got 256"), std::string::npos)
        << long_name.body;
  }

  // PATCH: own name stays, another's name gets the next number, {} only touches the time.
  auto same = client->patch("/workflows/" + id, R"({"name": "Study"})");
  EXPECT_EQ(str(same.json(), "name"), "Study");
  const std::string other = create("Other");
  auto taken = client->patch("/workflows/" + other, R"({"name": "Study", "description": "d"})");
  // "Study", "Study1" and "Study2" are all held by now, so the first free number is 3.
  EXPECT_EQ(str(taken.json(), "name"), "Study3");
  EXPECT_EQ(str(taken.json(), "description"), "d");
  auto empty = client->patch("/workflows/" + other, "{}");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(str(empty.json(), "name"), "Study3");
  EXPECT_EQ(client->patch("/workflows/" + other, R"({"name": null})").status, 200);

  auto list = client->get("/workflows/").json().as_array();
  // The four are "Study", "Study1", "Study2" and the one created as "Other". The refused names
  // made no workflow, and the 255-character one was deleted.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(str(list[0], "workflow_id"), id);

  EXPECT_EQ(client->del("/workflows/" + id).status, 204);
  // Deleting twice is reported as 404 and not quietly accepted.
  auto again = client->del("/workflows/" + id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(workflow_api_detail(again), "Workflow '" + id + "' not found");
  EXPECT_EQ(workflow_api_detail(client->patch("/workflows/nope", "{}")), "Workflow 'nope' not found");
  EXPECT_EQ(client->get("/workflows/nope").status, 404);
}

// Two services in one process: a node reaches the stores of the service that
// made it, not those of whichever service was assembled last.
TEST_F(WorkflowApi, NodesReachTheServicesOfTheirOwnApplication) {
  const std::string wf = create("Own");
  const std::string node_id = add(wf, "source");
  // Read before the second application is built, since building one replaces what installed()
  // returns.
  const auto own = NodeServices::installed();
  // Also taken before the second build, so that both lookups below go to the engine of the first
  // application.
  auto engine = api::get_execution_engine();
  // Fetches the graph anew on each call, so the check after the second build does not rest on a
  // node pointer obtained earlier. The workflow is known to exist, so a non-null g is enough to
  // end the wait.
  auto node = [&] {
    WorkflowPtr g;
    async::spawn([&]() -> awaitable<void> { g = co_await engine->get_workflow(wf); });
    TestClient::run_until([&] { return g != nullptr; }, 5s);
    return g->get_node(node_id);
  };
  EXPECT_EQ(node()->services(), own);

  auto other = api::build_app(false);
  // Guards the test itself: if the second build had left the installed services as they were, the
  // comparison after it would hold without proving anything.
  ASSERT_NE(NodeServices::installed(), own);
  EXPECT_EQ(node()->services(), own);
  EXPECT_NE(node()->services()->cache_storage, nullptr);
}

TEST_F(WorkflowApi, ExecutionStatusOrderAndDataFlow) {
  const std::string wf = create("Exec");
  auto empty = client->post("/workflows/" + wf + "/execute");
  ASSERT_EQ(empty.status, 200) << empty.body;
  // A workflow without nodes can be executed and completes at once; it is not an error.
  EXPECT_EQ(str(empty.json(), "status"), "completed");
  EXPECT_EQ(empty.json().at("node_count").as_int64(), 0);
  EXPECT_EQ(json::serialize(empty.json().at("nodes")), "{}");
  auto order = client->get("/workflows/" + wf + "/execution-order").json();
  EXPECT_EQ(json::serialize(order), R"({"workflow_id":")" + wf +
                                        R"(","execution_order":[],"is_valid_dag":true,"node_count":0,"connection_count":0})");

  const std::string a = add(wf, "source", R"({"name": "A"})");
  const std::string b = add(wf, "wait", R"({"name": "B"})");
  ASSERT_EQ(connect(wf, a, b).status, 201);
  auto flow = client->get("/workflows/" + wf + "/data-flow").json();
  // Null at this point, before the nodes have run; after the execution below the same field lists
  // A and then B.
  EXPECT_TRUE(flow.at("execution_order").is_null());
  EXPECT_EQ(str(flow.at("nodes").at(b), "type"), "wait");
  // The sources of an input are given as a list even when there is one, the same shape an input
  // with several sources needs.
  EXPECT_EQ(json::serialize(flow.at("nodes").at(b).at("inputs")),
            R"({"dataset":[{"source_node_id":")" + a + R"(","output_key":"output"}]})");
  EXPECT_EQ(json::serialize(flow.at("connections")),
            R"([{"source":")" + a + R"(","target":")" + b + R"(","source_output":"output","target_input":"dataset"}])");

  auto run = client->post("/workflows/" + wf + "/execute?parallel=false");
  ASSERT_EQ(run.status, 200) << run.body;
  EXPECT_EQ(str(run.json().at("nodes").at(b), "status"), "completed");
  EXPECT_FALSE(run.json().as_object().contains("connection_count"));
  flow = client->get("/workflows/" + wf + "/data-flow").json();
  EXPECT_EQ(json::serialize(flow.at("execution_order")), R"([")" + a + R"(",")" + b + R"("])");
  EXPECT_EQ(json::serialize(flow.at("nodes").at(a).at("output_keys")), R"(["output"])");
  EXPECT_EQ(client->post("/workflows/" + wf + "/execute?parallel=maybe").status, 422);

  // A failing node fails the execution; the status keeps the message.
  ASSERT_EQ(client->patch("/workflows/" + wf + "/nodes/" + b, R"({"config": {"fail": true}})").status, 200);
  auto failed = client->post("/workflows/" + wf + "/execute");
  EXPECT_EQ(failed.status, 500);
  // The answer puts a prefix before the node's message, while the stored status checked below
  // holds the bare "boom".
  EXPECT_EQ(workflow_api_detail(failed), "Workflow execution failed: boom");
  auto status = client->get("/workflows/" + wf + "/status").json();
  EXPECT_EQ(str(status, "status"), "failed");
  EXPECT_EQ(str(status, "error_message"), "boom");

  // A node of no registered class shows as "unknown", also to the type filter.
  auto cfg = std::make_shared<api_nodes::WaitConfig>();
  cfg->name = "stray";
  // Put straight into the live graph, because the API refuses to add a node whose type is not
  // registered.
  graph_of(wf)->add_node(std::make_shared<StrayNode>("node_stray", cfg));
  EXPECT_EQ(str(client->get("/workflows/" + wf + "/data-flow").json().at("nodes").at("node_stray"), "type"),
            "unknown");
  auto unknown = client->get("/workflows/" + wf + "/nodes?node_type=unknown").json().as_array();
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(str(unknown[0], "node_id"), "node_stray");
  // Finds B alone: A is a source, and the stray node must not pass for a wait node.
  EXPECT_EQ(client->get("/workflows/" + wf + "/nodes?node_type=wait").json().as_array().size(), 1u);
  // Even an empty change is refused, as updating a configuration needs the node's type.
  EXPECT_EQ(workflow_api_detail(client->patch("/workflows/" + wf + "/nodes/node_stray", R"({"config": {}})")),
            "Failed to update node config: Unable to determine node type");
}

// A node keeps the type it was made from: a node of a type derived from an
// earlier registered one is neither shown nor re-validated as the base type,
// so a configuration change keeps its own fields.
TEST_F(WorkflowApi, NodeOfADerivedTypeKeepsItsType) {
  NodeMetadata md;
  md.node_type = "long_wait";
  md.name = "Long wait";
  md.description = "A wait with a label";
  md.group = NodeGroup::PROCESSING;
  // Registered after "wait", which SetUp already added, so a lookup that stopped at the first
  // matching class would find the base type.
  get_node_registry().register_node("long_wait", node_class<LongWaitNode>("LongWaitNode"),
                                    config_class<LongWaitConfig>(), md);
  const std::string wf = create("Derived");
  const std::string node = add(wf, "long_wait", R"({"name": "L", "label": "mine"})");
  EXPECT_EQ(str(client->get("/workflows/" + wf + "/nodes/" + node).json(), "node_type"), "long_wait");
  // Sends one field of the base configuration and leaves label out. The update has to merge it
  // into the existing values and validate the result as LongWaitConfig, or "mine" would be lost.
  auto patched = client->patch("/workflows/" + wf + "/nodes/" + node, R"({"config": {"delay_ms": 5}})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(str(patched.json(), "node_type"), "long_wait");
  EXPECT_EQ(str(patched.json().at("config"), "label"), "mine");
  EXPECT_EQ(patched.json().at("config").at("delay_ms"), 5);
  EXPECT_EQ(client->post("/workflows/" + wf + "/nodes/" + node + "/execute").status, 200);
}

TEST_F(WorkflowApi, NodesAddUpdateRemove) {
  const std::string wf = create("Nodes");
  auto unknown = client->post("/workflows/" + wf + "/nodes", R"({"node_type": "nope", "config": {}})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(workflow_api_detail(unknown), "Failed to add node: Unknown node type: nope");
  // The configuration and type are valid here, so the unknown workflow is what the answer reports.
  EXPECT_EQ(workflow_api_detail(client->post("/workflows/nope/nodes", R"({"node_type": "source", "config": {}})")),
            "Workflow 'nope' not found");

  // Default names: display name, a blank and the node's own identifier.
  const std::string n1 = add(wf, "source");
  const std::string n2 = add(wf, "source");
  auto r1 = client->get("/workflows/" + wf + "/nodes/" + n1).json();
  // With the identifier in the name, two unnamed nodes of one type get different names without any
  // numbering.
  EXPECT_EQ(str(r1, "name"), "Source " + n1);
  EXPECT_EQ(str(client->get("/workflows/" + wf + "/nodes/" + n2).json(), "name"), "Source " + n2);
  EXPECT_EQ(n1.size(), 17u);
  std::vector<std::string> keys;
  for (const auto& kv : r1.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"node_id", "node_type", "name", "status", "error_message", "execution_time",
                                            "has_outputs", "cache_enabled", "config"}));
  // The node was added with "{}", so this is the full set of defaults. Other tests build on rows
  // being 3.
  EXPECT_EQ(json::serialize(r1.at("config")),
            R"({"name":"Source )" + n1 + R"(","description":null,"cache_enabled":true,"auto_execute":false,"rows":3,"factor":1.0})");

  // Taken names get a number; giving a node its own name again does not.
  const std::string f = add(wf, "wait", R"({"name": "Filter"})");
  const std::string f1 = add(wf, "wait", R"({"name": "Filter"})");
  EXPECT_EQ(str(client->get("/workflows/" + wf + "/nodes/" + f1).json(), "name"), "Filter1");
  EXPECT_EQ(str(client->patch("/workflows/" + wf + "/nodes/" + f, R"({"config": {"name": "Filter"}})").json(), "name"),
            "Filter");
  // "Filter1" belongs to the other node, so this one moves on to "Filter2".
  EXPECT_EQ(str(client->patch("/workflows/" + wf + "/nodes/" + f, R"({"config": {"name": "Filter1"}})").json(), "name"),
            "Filter2");
  auto same = client->patch("/workflows/" + wf + "/nodes/" + f, R"({"config": {}})");
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(str(same.json(), "name"), "Filter2");
  auto bad = client->patch("/workflows/" + wf + "/nodes/" + f, R"({"config": {"name": "a/b"}})");
  // A bad name in a node's configuration answers 400, whereas the same fault in a workflow's name
  // answers 422.
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(workflow_api_detail(bad).find("Name must not contain '/'"), std::string::npos);
  // rfind with position 0 gives 0 exactly when the text starts with the prefix. What follows it is
  // the validator's own wording and is not fixed here.
  EXPECT_EQ(workflow_api_detail(
                client->post("/workflows/" + wf + "/nodes", R"({"node_type": "wait", "config": {"delay_ms": "x"}})"))
                .rfind("Failed to add node: ", 0),
            0u);

  // Changing an invalidating field resets the node and everything downstream.
  ASSERT_EQ(connect(wf, n1, f).status, 201);
  // Executing f runs its source n1 first, so both nodes are completed before the changes below.
  ASSERT_EQ(client->post("/workflows/" + wf + "/nodes/" + f + "/execute").status, 200);
  // rows is not an invalidating field, so neither n1 nor f is reset. factor, changed next, is one
  // and sends both back to pending.
  EXPECT_EQ(str(client->patch("/workflows/" + wf + "/nodes/" + n1, R"({"config": {"rows": 5}})").json(), "status"),
            "completed");
  EXPECT_EQ(str(client->get("/workflows/" + wf + "/nodes/" + f).json(), "status"), "completed");
  EXPECT_EQ(str(client->patch("/workflows/" + wf + "/nodes/" + n1, R"({"config": {"factor": 2}})").json(), "status"),
            "pending");
  EXPECT_EQ(str(client->get("/workflows/" + wf + "/nodes/" + f).json(), "status"), "pending");

  EXPECT_EQ(client->get("/workflows/" + wf + "/nodes").json().as_array().size(), 4u);
  EXPECT_EQ(client->del("/workflows/" + wf + "/nodes/" + n1).status, 204);
  auto gone = client->del("/workflows/" + wf + "/nodes/" + n1);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(workflow_api_detail(gone), "Node '" + n1 + "' not found in workflow");
  // Removing n1 also removed its connection to f, the only one in the workflow.
  EXPECT_EQ(client->get("/workflows/" + wf + "/connections").json().as_array().size(), 0u);
}

TEST_F(WorkflowApi, NodeExecutionOutputsAndCache) {
  const std::string wf = create("Run");
  const std::string src = add(wf, "source", R"({"name": "S", "rows": 2})");
  const std::string mid = add(wf, "wait", R"({"name": "M", "cache_enabled": false})");
  ASSERT_EQ(connect(wf, src, mid).status, 201);

  // Before any run the outputs are a 404 and not an empty answer; mid has no auto_execute that
  // would run it on reading.
  auto none = client->get("/workflows/" + wf + "/nodes/" + mid + "/outputs");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(workflow_api_detail(none),
            "Node '" + mid + "' has no outputs. Execute the node first or enable auto_execute.");

  // Executing the target executes its source first.
  auto run = client->post("/workflows/" + wf + "/nodes/" + mid + "/execute");
  ASSERT_EQ(run.status, 200) << run.body;
  EXPECT_EQ(str(run.json(), "message"), "Node executed successfully");
  EXPECT_EQ(str(run.json(), "status"), "completed");
  EXPECT_TRUE(run.json().at("outputs").at("output").at("has_data").as_bool());
  EXPECT_EQ(str(client->get("/workflows/" + wf + "/nodes/" + src).json(), "status"), "completed");

  // With output_key the answer describes that one output; without it, below, the outputs come as
  // an object keyed by name.
  auto one = client->get("/workflows/" + wf + "/nodes/" + mid + "/outputs?output_key=output").json();
  EXPECT_EQ(str(one, "output_key"), "output");
  // A reference into one, which therefore has to be a named variable: taken from a temporary, it
  // would dangle.
  const auto& data = one.at("data").as_object();
  EXPECT_EQ(str(data, "type"), "DataSet");
  // The source was given rows 2, and the wait node passes the data set on unchanged in size.
  EXPECT_EQ(data.at("n_designs").as_int64(), 2);
  EXPECT_EQ(json::serialize(one.at("metadata")), "{}");
  auto all = client->get("/workflows/" + wf + "/nodes/" + mid + "/outputs").json();
  EXPECT_EQ(json::serialize(all.at("outputs").at("output").at("data")), json::serialize(data));
  auto missing = client->get("/workflows/" + wf + "/nodes/" + mid + "/outputs?output_key=nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(workflow_api_detail(missing), "Output key 'nope' not found in node outputs");

  // Cache information: a disabled cache shows its entries but no keys.
  auto cache = client->get("/workflows/" + wf + "/nodes/" + src + "/cache").json();
  EXPECT_EQ(cache.at("cache_size").as_int64(), 1);
  EXPECT_EQ(cache.at("cache_keys").as_array().size(), 1u);
  auto off = client->get("/workflows/" + wf + "/nodes/" + mid + "/cache").json();
  EXPECT_FALSE(off.at("cache_enabled").as_bool());
  EXPECT_EQ(json::serialize(off.at("cache_keys")), "[]");
  EXPECT_EQ(client->del("/workflows/" + wf + "/nodes/" + src + "/cache").status, 204);
  EXPECT_EQ(client->get("/workflows/" + wf + "/nodes/" + src + "/cache").json().at("cache_size").as_int64(), 0);
  // Emptying the cache does not reset the node: it stays completed.
  EXPECT_EQ(str(client->get("/workflows/" + wf + "/nodes/" + src).json(), "status"), "completed");

  // Auto-execution on reading, and its failure.
  const std::string lazy = add(wf, "source", R"({"name": "L", "auto_execute": true})");
  EXPECT_EQ(client->get("/workflows/" + wf + "/nodes/" + lazy + "/outputs").status, 200);
  const std::string broken = add(wf, "wait", R"({"name": "B", "auto_execute": true, "fail": true})");
  // The same "boom" carries a different prefix depending on how the run began: "Auto-execution
  // failed" when reading set it off, "Node execution failed" when it was asked for.
  auto failed = client->get("/workflows/" + wf + "/nodes/" + broken + "/outputs");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(workflow_api_detail(failed), "Auto-execution failed: boom");
  auto exec_failed = client->post("/workflows/" + wf + "/nodes/" + broken + "/execute");
  EXPECT_EQ(exec_failed.status, 500);
  EXPECT_EQ(workflow_api_detail(exec_failed), "Node execution failed: boom");
  EXPECT_EQ(str(client->get("/workflows/" + wf + "/nodes/" + broken).json(), "error_message"), "boom");

  // Compatible connections: the source may feed the two free data-set inputs.
  auto compat = client->get("/workflows/" + wf + "/nodes/" + lazy + "/compatible-connections").json().as_array();
  std::vector<std::string> targets;
  for (const auto& c : compat) targets.push_back(str(c, "target_node_id"));
  // One target is left: mid's input is already fed by src, while broken's is still free.
  EXPECT_EQ(targets, (std::vector<std::string>{broken}));
  EXPECT_EQ(str(compat[0], "source_type"), "DataSet");
  EXPECT_EQ(str(compat[0], "target_type"), "Optional");
  EXPECT_EQ(json::serialize(compat[0].at("warnings")), "[]");
}

TEST_F(WorkflowApi, Connections) {
  const std::string wf = create("Conn");
  const std::string a = add(wf, "source", R"({"name": "A"})");
  const std::string b = add(wf, "wait", R"({"name": "B"})");
  const std::string c = add(wf, "collect", R"({"name": "C"})");
  const std::string h = add(wf, "halve", R"({"name": "H"})");

  auto self = connect(wf, a, a);
  EXPECT_EQ(self.status, 422);
  EXPECT_EQ(workflow_api_detail(self), "Connection validation failed: Cannot connect a node to itself");

  // C's count does not have the type of H's value but can be converted. That is noted as an issue
  // of severity "info", so the connection is made and both errors and warnings stay empty.
  auto conv = connect(wf, c, h, "count", "value");
  ASSERT_EQ(conv.status, 201) << conv.body;
  EXPECT_TRUE(conv.json().at("is_valid").as_bool());
  ASSERT_EQ(conv.json().at("issues").as_array().size(), 1u);
  EXPECT_EQ(str(conv.json().at("issues").at(0), "code"), "TYPE_CONVERSION");
  EXPECT_EQ(str(conv.json().at("issues").at(0), "severity"), "info");
  EXPECT_EQ(json::serialize(conv.json().at("errors")), "[]");
  EXPECT_EQ(json::serialize(conv.json().at("warnings")), "[]");

  ASSERT_EQ(connect(wf, a, b).status, 201);
  auto twice = connect(wf, a, b);
  // A duplicate is refused when the connection is added, with 400, unlike the self-connection
  // above, which validation refuses with 422.
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(workflow_api_detail(twice), "Failed to add connection: Connection already exists");
  // The preview reports a duplicate as a finding inside a 200 answer. An unknown node, tried next,
  // cannot be validated at all and gives 400.
  auto preview = client->post("/workflows/" + wf + "/connections/validate",
                              R"({"source_node_id": ")" + a + R"(", "target_node_id": ")" + b + R"("})");
  EXPECT_EQ(preview.status, 200);
  EXPECT_FALSE(preview.json().at("is_valid").as_bool());
  EXPECT_EQ(str(preview.json().at("errors").at(0), "code"), "DUPLICATE_CONNECTION");
  auto unknown = client->post("/workflows/" + wf + "/connections/validate",
                              R"({"source_node_id": ")" + a + R"(", "target_node_id": "zz"})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(workflow_api_detail(unknown), "Failed to validate connection: Target node 'zz' not found");

  // A list input takes several sources and receives their values in connection order.
  ASSERT_EQ(connect(wf, a, c, "output", "datasets").status, 201);
  ASSERT_EQ(connect(wf, b, c, "output", "datasets").status, 201);
  auto count = client->post("/workflows/" + wf + "/nodes/" + c + "/execute");
  ASSERT_EQ(count.status, 200) << count.body;
  // A has the default three rows and B passes A's data set on, so C counts 3 + 3 = 6.
  EXPECT_EQ(client->get("/workflows/" + wf + "/nodes/" + c + "/outputs?output_key=count").json().at("data").as_int64(),
            6);
  const std::string d = add(wf, "wait", R"({"name": "D"})");
  ASSERT_EQ(connect(wf, b, d).status, 201);
  auto cycle = connect(wf, d, b);
  EXPECT_EQ(cycle.status, 422);  // B's one input is taken: validation refuses first
  const std::string e = add(wf, "wait", R"({"name": "E"})");
  ASSERT_EQ(connect(wf, d, e).status, 201);
  const std::string x = add(wf, "wait", R"({"name": "X"})");
  ASSERT_EQ(connect(wf, e, x).status, 201);
  // Frees B's input. Without this, validation would refuse the next connection for the taken
  // input, as it did for D to B, and the cycle check would not be reached.
  ASSERT_EQ(client->del("/workflows/" + wf + "/connections?source_node_id=" + a + "&target_node_id=" + b).status, 204);
  // Would close the ring B, D, E, X and back to B.
  auto closing = connect(wf, x, b);
  EXPECT_EQ(closing.status, 400);
  EXPECT_EQ(workflow_api_detail(closing), "Failed to add connection: Connection would create a cycle in the workflow");

  auto list = client->get("/workflows/" + wf + "/connections").json().as_array();
  // C to H, A to C, B to C, B to D, D to E and E to X. The refused connections left nothing
  // behind, and A to B was deleted.
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(json::serialize(list[0]), R"({"source_node_id":")" + c + R"(","target_node_id":")" + h +
                                          R"(","source_output_key":"count","target_input_key":"value"})");
  // C and H are connected, but by the ports "count" and "value", which this request does not name.
  // Leaving the ports out does not match any connection between the two nodes.
  auto not_found = client->del("/workflows/" + wf + "/connections?source_node_id=" + c + "&target_node_id=" + h);
  EXPECT_EQ(not_found.status, 404);
  EXPECT_EQ(workflow_api_detail(not_found), "Connection not found");
  EXPECT_EQ(client->del("/workflows/" + wf + "/connections?target_node_id=" + h).status, 422);
}

TEST_F(WorkflowApi, BackgroundTasks) {
  const std::string wf = create("Tasks");
  // The delay keeps the node running while the requests below collide with it.
  const std::string slow = add(wf, "wait", R"({"name": "slow", "delay_ms": 300})");

  auto first = client->post("/workflows/" + wf + "/nodes/" + slow + "/execute-async");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string task = str(first.json(), "task_id");
  EXPECT_EQ(str(first.json(), "status"), "running");
  EXPECT_EQ(str(first.json(), "message"),
            "Node execution started. Subscribe to SSE at /workflows/" + wf + "/events for updates.");
  // Both background routes share one record of running tasks, so a run started through the first
  // blocks the second. A running node also blocks a run of the whole workflow.
  auto second = client->post("/tasks/workflows/" + wf + "/nodes/" + slow + "/execute-background");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(workflow_api_detail(second), "Node '" + slow + "' already has a running task: " + task);
  auto whole = client->post("/tasks/workflows/" + wf + "/execute-background");
  EXPECT_EQ(whole.status, 409);
  EXPECT_EQ(workflow_api_detail(whole), "Workflow '" + wf + "' already has a running task: " + task);

  // An empty filter means no filter. The total of 1 also shows that the two refused requests
  // created no task.
  auto listed = client->get("/tasks/list?status_filter=").json();
  EXPECT_EQ(listed.at("total").as_int64(), 1);
  auto bad = client->get("/tasks/list?status_filter=RUNNING");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(workflow_api_detail(bad),
            "Invalid status filter: RUNNING. Valid values: ['pending', 'running', 'completed', 'failed', 'cancelled']");

  // run_until drives the event loop on which the node's delay passes; checking the status without
  // it would not move the task on.
  ASSERT_TRUE(TestClient::run_until([&] { return get_task_manager().get_task(task)->status == TaskStatus::COMPLETED; }, 5s));
  auto done = client->get("/tasks/" + task).json();
  EXPECT_EQ(str(done, "status"), "completed");
  EXPECT_DOUBLE_EQ(done.at("progress").as_double(), 100.0);
  EXPECT_EQ(workflow_api_detail(client->post("/tasks/" + task + "/cancel")),
            "Task '" + task + "' is not running (status: completed)");
  EXPECT_EQ(workflow_api_detail(client->get("/tasks/nope")), "Task 'nope' not found");

  // A whole-workflow run started without a body; cancelling it ends it cancelled.
  ASSERT_EQ(client->patch("/workflows/" + wf + "/nodes/" + slow, R"({"config": {"cache_enabled": false}})").status, 200);
  // The cache was switched off just above because the node has already completed once: a cached
  // result would finish the run at once and leave nothing to cancel.
  auto bg = client->post("/tasks/workflows/" + wf + "/execute-background");
  ASSERT_EQ(bg.status, 200);
  const std::string bg_task = str(bg.json(), "task_id");
  EXPECT_EQ(str(bg.json(), "message"), "Workflow execution started in background");
  // Waits for the node itself to be running, so that the cancellation strikes in the middle of its
  // delay.
  ASSERT_TRUE(TestClient::run_until([&] { return str(client->get("/workflows/" + wf + "/nodes/" + slow).json(), "status") == "running"; }, 5s));
  auto cancel = client->post("/tasks/" + bg_task + "/cancel");
  EXPECT_EQ(str(cancel.json(), "message"), "Cancellation requested for task '" + bg_task + "'");
  // The cancel answer confirms the request and not its effect, so the task is polled until it has
  // ended. Node and workflow then have to show the cancellation too.
  ASSERT_TRUE(TestClient::run_until([&] { return str(client->get("/tasks/" + bg_task).json(), "status") == "cancelled"; }, 5s));
  EXPECT_EQ(str(client->get("/workflows/" + wf + "/nodes/" + slow).json(), "status"), "cancelled");
  EXPECT_EQ(str(client->get("/workflows/" + wf + "/status").json(), "error_message"), "Task was cancelled");

  // parallel must be a JSON boolean; the string "no" is not converted.
  auto body = client->post("/tasks/workflows/" + wf + "/execute-background", R"({"parallel": "no"})");
  EXPECT_EQ(body.status, 422);
  EXPECT_EQ(workflow_api_detail(client->post("/tasks/workflows/" + wf + "/nodes/zz/execute-background")),
            "Node 'zz' not found in workflow '" + wf + "'");
  // With an age of 0 the finished tasks count as old: the completed node run and the cancelled
  // workflow run.
  EXPECT_EQ(str(client->del("/tasks/cleanup?max_age_hours=0").json(), "message"), "Removed 2 old tasks");
  EXPECT_EQ(client->del("/tasks/cleanup?max_age_hours=x").status, 422);
}

// Deleting a workflow stops its background work first: the task ends
// cancelled instead of computing on for a workflow that is gone.
TEST_F(WorkflowApi, DeletingAWorkflowCancelsItsTasks) {
  const std::string wf = create("Doomed");
  // Ten seconds is longer than the five allowed for the wait below, so the task cannot complete on
  // its own and "cancelled" has to come from the deletion.
  const std::string slow = add(wf, "wait", R"({"name": "Slow", "delay_ms": 10000})");
  auto started = client->post("/workflows/" + wf + "/nodes/" + slow + "/execute-async");
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string task = str(started.json(), "task_id");
  ASSERT_TRUE(TestClient::run_until([&] { return str(client->get("/tasks/" + task).json(), "status") == "running"; },
                                    5s));
  EXPECT_EQ(client->del("/workflows/" + wf).status, 204);
  // Read without polling: the task must already have ended when the deletion answers. Its record
  // stays readable although the workflow is gone.
  auto record = client->get("/tasks/" + task).json();
  EXPECT_EQ(str(record, "status"), "cancelled");
  EXPECT_EQ(client->get("/workflows/" + wf).status, 404);
}
