// Extra endpoints of node types, in process: the three handler kinds, request
// validation, the failure answers in their order, the fixed route winning,
// and the published description.
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/tasks.h"

#include "extension_nodes.h"
#include "zalvek_tarnova/api/main.h"
#include "zalvek_tarnova/api/openapi_document.h"
#include "zalvek_tarnova/api/workflow_dependencies.h"
#include "zalvek_tarnova/platform/http/test_client.h"
#include "zalvek_tarnova/storage/workflows.h"

using namespace tarnova;
using namespace tarnova::extension_nodes;
using http::TestClient;
using http::TestResponse;

namespace {

// Returns the detail text of an error answer. A detail that is missing or not a string, such as
// the list a 422 carries, gives the whole body instead, so a failed comparison prints what the
// server really sent.
std::string detail(const TestResponse& r) {
  auto v = r.json();
  return v.is_object() && v.as_object().contains("detail") && v.at("detail").is_string()
             ? std::string(v.at("detail").as_string())
             : r.body;
}

// The node registry and the published document are shared by the whole process, so both are reset
// at each end of a test. In between, a test has one application, one workflow named Study and one
// probe node in it.
class NodeExtensions : public ::testing::Test {
 protected:
  // The steps build on one another: the types are registered before the application is made, the
  // client needs the application, and add() and route() both read wf, so the workflow has to exist
  // before the first node is posted.
  void SetUp() override {
    auto& reg = get_node_registry();
    reg.clear();
    register_all(reg);
    register_faulty(reg);
    api::reset_openapi_schema();
    app = build_app_with_stale_declaration();
    client = std::make_unique<TestClient>(*app);
    auto r = client->post("/workflows/", R"({"name": "Study"})");
    ASSERT_EQ(r.status, 201) << r.body;
    wf = std::string(r.json().at("workflow_id").as_string());
    probe = add("probe");
  }
  void TearDown() override {
    ::test_support::drain_tasks();
    // Emptied only after the pending tasks are drained, so that leftover work does not run against
    // a registry without its types.
    get_node_registry().clear();
    api::reset_openapi_schema();
  }

  // Creates a node through the API and returns the id the server chose. It checks with EXPECT
  // because the ASSERT macros only compile in functions that return void. If no node was created,
  // reading node_id throws and ends the test.
  std::string add(const std::string& type) {
    auto r = client->post("/workflows/" + wf + "/nodes", R"({"node_type": ")" + type + R"(", "config": {}})");
    EXPECT_EQ(r.status, 201) << r.body;
    return std::string(r.json().at("node_id").as_string());
  }
  // The type segment is given apart from the node id and is not checked here, so a test can
  // address a node under a type it does not have, as in /workflows/{wf}/probe/{plain node}/gone.
  std::string route(const std::string& type, const std::string& node, const std::string& path) const {
    return "/workflows/" + wf + "/" + type + "/" + node + "/" + path;
  }

  std::unique_ptr<http::Application> app;
  // Made from *app, so it is declared after it: members are destroyed in reverse order and the
  // client goes first.
  std::unique_ptr<TestClient> client;
  std::string wf;
  std::string probe;
};

TEST_F(NodeExtensions, EachHandlerKindGetsItsInput) {
  // Query record: parameters converted to the fields' types, defaults applied.
  auto r = client->get(route("probe", probe, "repeat") + "?word=ab&times=3");
  // times arrives as the text 3 and comes back as 3.0 with the word repeated three times, which
  // shows it was converted to a number. The call after it leaves times out and is accepted too.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"text":"ababab","value":3.0})");
  r = client->get(route("probe", probe, "repeat") + "?word=ab&shout=true");
  EXPECT_EQ(r.body, R"({"text":"HEY","value":1.0})");

  // Body record, an operation that waits and takes the live workflow.
  r = client->post(route("probe", probe, "total"), R"({"values": [1.5, 2, 3]})");
  // 1.5 + 2 + 3 gives 6.5. The text starts with Study, the name given in SetUp, so the operation
  // had the stored workflow at hand and not only its id.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"text":"Study/)" + probe + R"(","value":6.5})");

  // No input: the operation is called on the addressed node object itself.
  EXPECT_EQ(client->get(route("probe", probe, "state")).body, R"({"node_id":")" + probe + R"(","calls":1})");
  // The same request answers 2 the second time: the count lives in the stored node. An operation
  // run on a fresh copy would answer 1 again.
  EXPECT_EQ(client->get(route("probe", probe, "state")).body, R"({"node_id":")" + probe + R"(","calls":2})");

  // A plain answer is read through the declared record: its surplus member goes.
  EXPECT_EQ(client->get(route("probe", probe, "loose")).body, R"({"text":"loose","value":2.0})");

  // A node of a derived class passes the type check.
  const std::string child = add("probe_child");
  // The path says probe although the node was created as probe_child, so the check has to accept
  // derived classes and not compare type keys.
  EXPECT_EQ(client->get(route("probe", child, "state")).status, 200);
}

// Runs five bad requests against a real and an unknown workflow, ten in all. Were the workflow
// looked up first, the unknown one would answer 404 and not 422.
TEST_F(NodeExtensions, InvalidInputIsRefusedBeforeTheWorkflowIsLookedUp) {
  struct Case {
    std::string method, target, body, loc;
  };
  // Even for a workflow that does not exist, validation answers first.
  for (const std::string& workflow : {wf, std::string("workflow_nope")}) {
    const std::string base = "/workflows/" + workflow + "/probe/" + probe + "/";
    // loc is the expected location as compact JSON text. A missing or unconvertible parameter is
    // located by its name, a missing body by body alone, and a body that is not JSON by a number:
    // for the single character { it is 1.
    const std::vector<Case> cases = {
        {"GET", base + "repeat", "", R"(["query","word"])"},
        {"GET", base + "repeat?word=a&times=many", "", R"(["query","times"])"},
        {"POST", base + "total", "", R"(["body"])"},
        {"POST", base + "total", R"({"values": "x"})", R"(["body","values"])"},
        {"POST", base + "total", "{", R"(["body",1])"},
    };
    for (const auto& c : cases) {
      auto r = client->request(c.method, c.target, c.body);
      // Stops the test here, because an answer of another status may carry no detail list and the
      // lookup of its first entry would throw.
      ASSERT_EQ(r.status, 422) << c.target << " " << r.body;
      EXPECT_EQ(json::serialize(r.json().at("detail").at(0).at("loc")), c.loc) << c.target << " " << r.body;
    }
  }
}

// Requests with more than one thing wrong show which check answers first. In the third case the
// node has the wrong type and gone has no operation behind it; the answer is the 400 about the
// type, not the 500 about the operation.
TEST_F(NodeExtensions, FailureAnswersComeInTheirOrder) {
  const std::string plain = add("plain");
  const std::string faulty = add("faulty");
  struct Case {
    std::string method, target;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      // 1. the workflow, before the node or its type
      {"GET", "/workflows/workflow_nope/probe/" + plain + "/gone", 404, "Workflow 'workflow_nope' not found"},
      // 2. the node, before its type
      {"GET", route("probe", "node_nope", "gone"), 404, "Node 'node_nope' not found in workflow"},
      // 3. the type, before the operation
      {"GET", route("probe", plain, "gone"), 400, "Node '" + plain + "' is not of type 'probe'"},
      {"GET", route("faulty", probe, "misfit"), 400, "Node '" + probe + "' is not of type 'faulty'"},
      // 4. a declaration whose operation the class lacks
      {"GET", route("probe", probe, "gone"), 500, "Node does not have handler method 'gone'"},
      // 6. whatever the operation raises, a not-found error included
      {"POST", route("faulty", faulty, "fail"), 500, "Failed to execute fail: boom"},
      // A type without declarations has no routes.
      {"GET", route("plain", plain, "gone"), 404, "Not Found"},
  };
  for (const auto& c : cases) {
    auto r = client->request(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    EXPECT_EQ(detail(r), c.detail) << c.target;
  }
}

TEST_F(NodeExtensions, AFailingOperationIsLoggedOnceWithItsContext) {
  const std::string faulty = add("faulty");
  // Starts capturing after the node has been added, so only the failing request and what follows
  // it are recorded.
  tarnova::test_support::LogCapture logs;
  auto r = client->post(route("faulty", faulty, "fail"));
  ASSERT_EQ(r.status, 500);
  // Filters by message, so other records written during the request do not disturb the count.
  // Exactly one match means the error was not logged again further up.
  const auto lines = logs.with_message_prefix("Node endpoint error");
  ASSERT_EQ(lines.size(), 1u);
  const auto& line = *lines.front();
  EXPECT_EQ(line.level, logging::Level::Error);
  EXPECT_EQ(line.message, "Node endpoint error: faulty/fail - boom");
  // Only asks that some exception text was recorded, since its wording is not part of what is
  // promised.
  EXPECT_FALSE(line.exception.empty());
  const logging::Context expected = {{"workflow_id", json::value(wf)},
                                     {"node_id", json::value(faulty)},
                                     {"node_type", json::value("faulty")},
                                     {"handler", json::value("fail")}};
  // Compares the whole context, so a surplus key fails the test just as a missing one does.
  EXPECT_EQ(line.context, expected);
}

// The operation itself succeeds here and its answer is what fails. The client gets the general
// text, without the "Failed to execute" form used when an operation throws.
TEST_F(NodeExtensions, AnAnswerThatDoesNotFitItsRecordIsAServerError) {
  const std::string faulty = add("faulty");
  auto r = client->get(route("faulty", faulty, "misfit"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(detail(r), "Internal Server Error");
}

TEST_F(NodeExtensions, AFixedRouteWinsOverAnExtensionOfTheSameShape) {
  // The type key is itself nodes, so route() builds a path that has the same shape as the fixed
  // node endpoints.
  const std::string shadow = add("nodes");
  // GET /workflows/{id}/nodes/{node_id}/outputs belongs to the node endpoints.
  auto r = client->get(route("nodes", shadow, "outputs"));
  // Only rules out the extension's answer; what the fixed route returns for such a node is left
  // open.
  EXPECT_FALSE(r.body.find("shadow") != std::string::npos) << r.body;
  // The type's other declaration, which collides with nothing, is its own.
  r = client->get(route("nodes", shadow, "shadow"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"shadow":true})");
}

TEST_F(NodeExtensions, RoutesArePublishedWithTheirRecords) {
  const auto doc = client->get("/openapi.json").json();
  const auto& paths = doc.at("paths").as_object();
  const auto& components = doc.at("components").at("schemas").as_object();

  const auto& repeat = paths.at("/workflows/{workflow_id}/probe/{node_id}/repeat").at("get").as_object();
  // The tag and summary of repeat are put together from the type key and the endpoint, while those
  // of total further down are texts of its own.
  EXPECT_EQ(json::serialize(repeat.at("tags")), R"(["Node: probe"])");
  EXPECT_EQ(json::serialize(repeat.at("summary")), R"("probe - repeat")");
  EXPECT_FALSE(repeat.contains("description"));
  std::vector<std::string> params;
  for (const auto& p : repeat.at("parameters").as_array())
    params.push_back(std::string(p.at("in").as_string()) + " " + std::string(p.at("name").as_string()) +
                     (p.at("required").as_bool() ? " required" : ""));
  // The query fields come first and the two path parameters last. Of the query fields only word is
  // required; times and shout can be left out.
  EXPECT_EQ(params, (std::vector<std::string>{"query word required", "query times", "query shout",
                                              "path workflow_id required", "path node_id required"}));
  EXPECT_EQ(json::serialize(repeat.at("responses").at("200").at("content").at("application/json").at("schema")),
            R"({"$ref":"#/components/schemas/ProbeAnswer"})");

  const auto& total = paths.at("/workflows/{workflow_id}/probe/{node_id}/total").at("post").as_object();
  EXPECT_EQ(json::serialize(total.at("tags")), R"(["Probe","Sums"])");
  EXPECT_EQ(json::serialize(total.at("summary")), R"("Sum the values")");
  EXPECT_EQ(json::serialize(total.at("description")), R"("Adds the values up.")");
  EXPECT_EQ(json::serialize(total.at("requestBody").at("content").at("application/json").at("schema")),
            R"({"$ref":"#/components/schemas/TotalRequest"})");
  for (const char* status : {"400", "404", "422", "500"})
    EXPECT_TRUE(total.at("responses").as_object().contains(status)) << status;

  EXPECT_TRUE(components.contains("ProbeAnswer"));
  EXPECT_TRUE(components.contains("TotalRequest"));
  // A type without declarations, and the fixed route that shadows one, add nothing.
  for (const auto& [path, item] : paths) {
    EXPECT_EQ(std::string(path).find("/plain/"), std::string::npos) << path;
    // The fixed route may well publish this path itself, so the test looks for the extension's tag
    // in the entry and not for the path being absent.
    EXPECT_FALSE(path == "/workflows/{workflow_id}/nodes/{node_id}/outputs" &&
                 json::serialize(item).find("Node: nodes") != std::string::npos);
  }
}

// Declarations are checked against the class's operations when the type is registered.
class StaleProbeNode : public ProbeNode {
 public:
  using ProbeNode::ProbeNode;
  // Hides the declarations inherited from ProbeNode and names an operation that the class does not
  // offer.
  static std::vector<NodeEndpointDefinition> get_custom_endpoints() {
    return {{.path = "evaluate", .method = "POST", .handler_name = "evaluate"}};
  }
};
// Here the handler does exist and only the input record disagrees, so this reaches a later check
// than the stale declaration does.
class MismatchedProbeNode : public ProbeNode {
 public:
  using ProbeNode::ProbeNode;
  static std::vector<NodeEndpointDefinition> get_custom_endpoints() {
    // repeat takes a query record, not a body record.
    return {{.path = "repeat", .method = "POST", .handler_name = "repeat", .request_model = &TotalRequest::record_def()}};
  }
};

TEST(NodeOperationDeclarations, RegistrationRefusesADeclarationWithoutItsOperation) {
  // A registry of its own, so the refused types do not touch the shared one.
  NodeRegistry reg;
  try {
    reg.register_node("stale", node_class<StaleProbeNode>("StaleProbeNode"), config_class<NodeConfig>(),
                      metadata("stale"));
    // Reached only when registration did not throw. An exception of another type is not caught
    // here and fails the test as well.
    FAIL() << "registered";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(),
                 "Node type 'stale' declares the endpoint 'evaluate' with handler 'evaluate', which its class does "
                 "not offer");
  }
  try {
    reg.register_node("mismatched", node_class<MismatchedProbeNode>("MismatchedProbeNode"),
                      config_class<NodeConfig>(), metadata("mismatched"));
    FAIL() << "registered";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(),
                 "Node type 'mismatched' declares the endpoint 'repeat' with input TotalRequest, but its handler "
                 "'repeat' takes RepeatQuery");
  }
  // The check comes before anything is stored or is undone: neither refused type leaves an entry
  // behind.
  EXPECT_EQ(reg.size(), 0u);
}

}  // namespace
