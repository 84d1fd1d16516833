/*
 * Checks the OpenAPI document that an in-process application serves at /openapi.json, and the
 * steps that make it. The fixture tests register small configuration records in the shared node
 * registry, fetch the document through a test client and inspect its components, paths and
 * references. The document is kept from the first fetch on, so types have to be registered before
 * it, or api::reset_openapi_schema() called after. Two tests do without the fixture: one generates
 * a document from a hand-made application, the other runs hoist_nested_defs on written JSON and
 * compares the text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "service/test_nodes.h"
#include "zalvek_tarnova/api/main.h"
#include "zalvek_tarnova/api/openapi_document.h"
#include "zalvek_tarnova/platform/http/openapi.h"
#include "zalvek_tarnova/platform/http/test_client.h"

namespace openapi_test {
// The values differ from those of the next enumeration, so a published component shows by its list
// which of the two it was made from.
enum class FooMode { fast, exact };
enum class BarMode { on, off };
}  // namespace openapi_test

// Two different enumerations that both publish themselves as "Mode".
template <>
struct tarnova::records::EnumTraits<openapi_test::FooMode> {
  // An explicit specialization has to be declared before anything instantiates the template for
  // that type, so these two stand ahead of the records that use the enumerations as fields.
  static constexpr std::string_view name = "Mode";
  // Pairs each value with its published text. The order here is also the order the tests expect in
  // the component's enum list.
  static constexpr std::array values = {std::pair{openapi_test::FooMode::fast, std::string_view("fast")},
                                        std::pair{openapi_test::FooMode::exact, std::string_view("exact")}};
};
template <>
struct tarnova::records::EnumTraits<openapi_test::BarMode> {
  static constexpr std::string_view name = "Mode";
  static constexpr std::array values = {std::pair{openapi_test::BarMode::on, std::string_view("on")},
                                        std::pair{openapi_test::BarMode::off, std::string_view("off")}};
};

using namespace tarnova;
using namespace tarnova::test_nodes;

namespace openapi_test {

struct FooConfig : ConfigRecord<FooConfig> {
  FooMode mode = FooMode::fast;
  // The definition is made on the first call and lives until the program ends, so a reference or
  // pointer to it stays valid after it has been handed out.
  static const records::RecordDef<FooConfig>& record_def() {
    static const auto def = records::RecordDef<FooConfig>("FooConfig")
                                .base<NodeConfig>()
                                .field("mode", &FooConfig::mode, {.description = "How to run"});
    return def;
  }
};

// Refers to its Mode twice: the definition must still be stored once.
struct BarConfig : ConfigRecord<BarConfig> {
  BarMode mode = BarMode::on;
  // A list puts the reference one level deeper, inside the item schema, so a rewrite that only
  // looked at the properties themselves would miss it.
  std::vector<BarMode> history;
  static const records::RecordDef<BarConfig>& record_def() {
    static const auto def = records::RecordDef<BarConfig>("BarConfig")
                                .base<NodeConfig>()
                                .field("mode", &BarConfig::mode)
                                .field("history", &BarConfig::history);
    return def;
  }
};

// A plug-in record whose schema cannot be generated.
class BrokenRecord : public records::RecordType {
 public:
  const std::string& name() const override { return name_; }
  // Throws while the document is being made. The expected result is that this type is left out and
  // the others are still published.
  json::object schema(records::SchemaContext&) const override { throw std::runtime_error("no schema today"); }
  std::shared_ptr<const void> read_value(json::value&&, json::array) const override {
    throw std::runtime_error("no values today");
  }
  std::string write_value(const void*) const override { return "{}"; }

 private:
  // Held as a member because name() returns a reference, which must not point to a string made
  // during the call.
  std::string name_ = "BrokenConfig";
};

// The configuration class holds only the address of its record, so the record is static as well.
// It is declared first and is therefore destroyed last, after the class that points to it.
const ConfigClass& broken_config_class() {
  static const BrokenRecord record;
  static const ConfigClass c = [] {
    ConfigClass cc;
    cc.name = "BrokenConfig";
    cc.record = &record;
    return cc;
  }();
  return c;
}

// Every object of the tree, depth first.
void each_object(const json::value& v, const std::function<void(const json::object&)>& fn) {
  // Arrays are only passed through. Text, numbers, booleans and null match neither branch and end
  // the descent.
  if (v.is_array()) {
    for (const auto& e : v.get_array()) each_object(e, fn);
  } else if (v.is_object()) {
    // The object is reported before its members, so callers collect results from the outside in,
    // in document order.
    fn(v.get_object());
    for (const auto& kv : v.get_object()) each_object(kv.value(), fn);
  }
}

// Collects the references in document order and keeps repeats, so a test can count how often a
// component is used. A $ref that is not text, such as a property that happens to have that name,
// is passed over.
std::vector<std::string> refs_in(const json::value& v) {
  std::vector<std::string> out;
  each_object(v, [&](const json::object& o) {
    if (auto* r = o.if_contains("$ref"); r && r->is_string()) out.emplace_back(r->get_string());
  });
  return out;
}

bool has_defs(const json::value& v) {
  bool found = false;
  // The walk has no early exit, so the flag is combined with its earlier value; otherwise a later
  // object without $defs would clear it.
  each_object(v, [&](const json::object& o) { found = found || o.contains("$defs"); });
  return found;
}

// Keeps the order in which the object holds its members, so comparing the result with a list
// checks the order too. A value that is not an object throws.
std::vector<std::string> keys(const json::value& v) {
  std::vector<std::string> out;
  for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
  return out;
}

// The application is a member initializer and so exists before SetUp and before a test adds its
// types. This works because the document is made when it is first fetched, not when the
// application is built.
class OpenApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    get_node_registry().clear();
    api::reset_openapi_schema();
  }
  void TearDown() override {
    get_node_registry().clear();
    api::reset_openapi_schema();
  }

  // Registers the same node class under each key, so the types in a test differ only in key and
  // configuration record. The key serves as the display name too.
  template <class Config>
  void add(const std::string& key) {
    get_node_registry().register_node(key, node_class<BoundsNode>("BoundsNode"), config_class<Config>(),
                                      metadata(key, key, NodeGroup::PROCESSING));
  }

  // Sends a real request each time and returns a parsed copy, which the caller has to keep for as
  // long as it uses references into it.
  json::value fetch() {
    auto r = client.get("/openapi.json");
    EXPECT_EQ(r.status, 200);
    return r.json();
  }
  // Returns a reference into doc. Passing a temporary, as in schemas(fetch()).contains(...), works
  // only within that one expression.
  const json::object& schemas(const json::value& doc) { return doc.at("components").at("schemas").as_object(); }

  std::unique_ptr<http::Application> app = api::build_app(false);
  // Bound to *app, so it has to be declared after it.
  http::TestClient client{*app};
};

TEST_F(OpenApiTest, WithoutNodeTypesTheStandardDocumentIsServed) {
  auto doc = fetch();
  // With an empty registry the served document equals the plain generator's output: the step that
  // adds node configurations leaves no trace.
  EXPECT_EQ(doc, json::value(http::generate_openapi(*app)));
  const auto& node_response = schemas(doc).at("NodeResponse").as_object();
  EXPECT_FALSE(node_response.contains("x-node-config-mapping"));
  const auto& config = node_response.at("properties").at("config");
  // Without node types to choose from, a configuration is described as an object with any members.
  EXPECT_EQ(config.at("type"), "object");
  EXPECT_EQ(config.at("additionalProperties"), true);
  EXPECT_FALSE(config.as_object().contains("oneOf"));
}

TEST_F(OpenApiTest, OutputDataNamesTheDataSetAndSurrogateRecords) {
  auto doc = fetch();
  const auto& s = schemas(doc);
  // Every record of the API is published, also those no route names itself.
  for (const char* record :
       {"CreateWorkflowRequest", "UpdateWorkflowRequest", "WorkflowResponse", "NodeRequest", "UpdateNodeConfigRequest",
        "NodeResponse", "ConnectionRequest", "ConnectionValidationResponse", "ValidationIssueResponse",
        "CompatibleConnectionResponse", "ExecutionResponse", "NodeExecutionResponse", "NodeExecutionAsyncResponse",
        "NodeOutputDataResponse", "NodeOutputResponse", "NodeOutputsResponse", "NodeOutputInfo", "SurrogateNodeInfo",
        "EvaluationParameterInfo", "TaskResponse", "TaskListResponse", "BackgroundExecutionRequest",
        "BackgroundExecutionResponse", "DataSetSchema", "SurrogateSchema"})
    EXPECT_TRUE(s.contains(record)) << record;
  for (const char* record : {"NodeOutputDataResponse", "NodeOutputResponse"}) {
    SCOPED_TRACE(record);
    const auto& any_of = s.at(record).at("properties").at("data").at("anyOf").as_array();
    // Checked first because the entries are then read by index. Entry 2 is a list of lists of
    // numbers, and the last one allows null for a node without data.
    ASSERT_EQ(any_of.size(), 5u);
    EXPECT_EQ(any_of[0].at("$ref"), "#/components/schemas/DataSetSchema");
    EXPECT_EQ(any_of[1].at("$ref"), "#/components/schemas/SurrogateSchema");
    EXPECT_EQ(any_of[2].at("items").at("items").at("type"), "number");
    EXPECT_EQ(any_of[4].at("type"), "null");
  }
  // The published forms list their members without the parts clients never see.
  const auto& dataset = s.at("DataSetSchema").at("properties").as_object();
  EXPECT_EQ(keys(dataset), (std::vector<std::string>{"type", "name", "description", "created_date", "updated_date",
                                                     "n_designs", "n_columns", "column_ids", "data", "registry",
                                                     "normalization_info"}));
  const auto& surrogate = s.at("SurrogateSchema").at("properties").as_object();
  EXPECT_FALSE(surrogate.contains("serialized_models"));
  EXPECT_FALSE(surrogate.contains("normalization_params"));
  // A member that has to be there, so the two absences above cannot pass merely because the
  // property list is empty.
  EXPECT_TRUE(surrogate.contains("training_metrics"));
}

TEST_F(OpenApiTest, NestedDefinitionsBecomeComponentsOfTheirOwnRecord) {
  // Both records bring a nested definition called Mode. Each is lifted out under its record's name
  // plus an underscore, giving FooConfig_Mode and BarConfig_Mode; under the bare name one would
  // overwrite the other.
  add<FooConfig>("foo");
  add<BarConfig>("bar");
  auto doc = fetch();
  const auto& s = schemas(doc);

  EXPECT_FALSE(has_defs(doc));
  ASSERT_TRUE(s.contains("FooConfig_Mode"));
  ASSERT_TRUE(s.contains("BarConfig_Mode"));
  // The bare name must be gone, or a reference could still reach the wrong enumeration.
  EXPECT_FALSE(s.contains("Mode"));
  EXPECT_EQ(s.at("FooConfig_Mode").at("enum"), (json::array{"fast", "exact"}));
  EXPECT_EQ(s.at("BarConfig_Mode").at("enum"), (json::array{"on", "off"}));
  // The reference stands directly in the property, although mode also carries a description.
  EXPECT_EQ(s.at("FooConfig").at("properties").at("mode").at("$ref"), "#/components/schemas/FooConfig_Mode");

  // Each Mode is reached only from its own record, BarConfig's from both its fields.
  const std::vector<std::string> foo_refs = refs_in(s.at("FooConfig"));
  const std::vector<std::string> bar_refs = refs_in(s.at("BarConfig"));
  EXPECT_EQ(foo_refs, std::vector<std::string>{"#/components/schemas/FooConfig_Mode"});
  // One reference comes from mode and one from the items of history, and both lead to the same
  // stored definition.
  EXPECT_EQ(bar_refs, std::vector<std::string>(2, "#/components/schemas/BarConfig_Mode"));
  // The node configuration records come after the web layer's own components,
  // their hoisted definitions after them.
  auto names = keys(s);
  // A name that is not found gets the position behind the last one. The lookups above have already
  // shown that the four names compared here exist.
  auto pos = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  // The records follow the order of registration, foo before bar, and their lifted definitions
  // follow in that same order.
  EXPECT_LT(pos("FooConfig"), pos("BarConfig"));
  EXPECT_LT(pos("BarConfig"), pos("FooConfig_Mode"));
  EXPECT_LT(pos("FooConfig_Mode"), pos("BarConfig_Mode"));
}

TEST_F(OpenApiTest, NodeResponseConfigChoosesAmongConfigurationSchemas) {
  // The keys are registered out of alphabetical order, so the test can tell a sorted list from one
  // in registration order.
  add<FooConfig>("zeta");
  add<BarConfig>("alpha");
  // Placed before the last type, so mid also shows that the failure does not stop the types that
  // come after it.
  get_node_registry().register_node("broken", node_class<BoundsNode>("BoundsNode"), broken_config_class(),
                                    metadata("broken", "Broken", NodeGroup::OUTPUT));
  add<FooConfig>("mid");
  auto doc = fetch();
  const auto& nr = schemas(doc).at("NodeResponse").as_object();
  const auto& config = nr.at("properties").at("config").as_object();

  // The choice replaces the open object form: type and additionalProperties are gone, not merely
  // joined by oneOf.
  EXPECT_EQ(keys(config), (std::vector<std::string>{"title", "description", "oneOf"}));
  EXPECT_EQ(config.at("title"), "Config");
  // This text lists the types sorted by key, alpha, mid, zeta, unlike oneOf below. The broken type
  // is missing from it.
  EXPECT_EQ(config.at("description"),
            "Node configuration (type depends on node_type field)\n\n"
            "Node type to config schema mapping:\n"
            "  - 'alpha' \u2192 BarConfig\n"
            "  - 'mid' \u2192 FooConfig\n"
            "  - 'zeta' \u2192 FooConfig");
  const json::value foo_ref = json::object{{"$ref", "#/components/schemas/FooConfig"}};
  const json::value bar_ref = json::object{{"$ref", "#/components/schemas/BarConfig"}};
  // Follows registration: zeta gives FooConfig, alpha BarConfig and mid FooConfig again. There is
  // one entry per node type, so the repeated record is not merged.
  EXPECT_EQ(config.at("oneOf"), (json::array{foo_ref, bar_ref, foo_ref}));
  EXPECT_EQ(nr.at("x-node-config-mapping"), (json::object{{"zeta", "#/components/schemas/FooConfig"},
                                                          {"alpha", "#/components/schemas/BarConfig"},
                                                          {"mid", "#/components/schemas/FooConfig"}}));
  // No component is left behind for the failed record, so nothing in the document can refer to it.
  EXPECT_FALSE(schemas(doc).contains("BrokenConfig"));
}

TEST_F(OpenApiTest, DocumentIsBuiltOnceAndKept) {
  add<FooConfig>("foo");
  auto first = client.get("/openapi.json");
  // A node type that appears later does not change the published document.
  add<BarConfig>("bar");
  auto second = client.get("/openapi.json");
  EXPECT_EQ(first.body, second.body);
  EXPECT_FALSE(schemas(second.json()).contains("BarConfig"));

  // Dropping the kept document makes the next fetch build a new one from the registry as it is by
  // then, with both types.
  api::reset_openapi_schema();
  EXPECT_TRUE(schemas(fetch()).contains("BarConfig"));

  // Each application keeps its own document: one built later describes its own routes.
  auto other = api::build_app(false);
  // Added before the first fetch through the other client, since a route added after that would no
  // longer reach the kept document.
  other->router().add("GET", "/only-here", {}, {.summary = "Only Here"},
                      [](http::Request&) -> http::awaitable<http::Response> { co_return http::Response::json_text(200, "{}"); });
  http::TestClient other_client{*other};
  EXPECT_TRUE(other_client.get("/openapi.json").json().at("paths").as_object().contains("/only-here"));
  // The first application's document was built before the other application existed and must not
  // have been replaced by it.
  EXPECT_FALSE(fetch().at("paths").as_object().contains("/only-here"));
}

TEST_F(OpenApiTest, WholeDocumentIsSelfContained) {
  add<FooConfig>("foo");
  add<BarConfig>("bar");
  auto doc = fetch();
  const auto& s = schemas(doc);

  EXPECT_EQ(doc.at("openapi"), "3.1.0");
  EXPECT_EQ(doc.at("info"), (json::object{{"title", "ZALVEK Tarnova API"},
                                          {"description", "REST API for managing engineering design data"},
                                          {"version", "1.0.0"}}));
  EXPECT_FALSE(has_defs(doc));
  for (const auto& ref : refs_in(doc)) {
    // Searching backwards from position 0 can only match at the very start, so this tests for the
    // prefix. It stops the test on a mismatch because the next check cuts off exactly that many
    // characters: #/components/schemas/NodeResponse leaves NodeResponse.
    ASSERT_EQ(ref.rfind("#/components/schemas/", 0), 0u) << ref;
    EXPECT_TRUE(s.contains(ref.substr(std::string("#/components/schemas/").size()))) << ref;
  }

  std::set<std::string> operation_ids;
  for (const auto& path : doc.at("paths").as_object()) {
    // A colon would mean that a router pattern such as {rest:path} was published without being
    // reduced to {rest}.
    EXPECT_EQ(path.key().find(':'), std::string_view::npos) << path.key();
    for (const auto& op : path.value().as_object()) {
      std::string id(op.value().at("operationId").as_string());
      // Ids have to be unique across paths and methods together, not only within one path. The
      // insertion reports false for an id seen before.
      EXPECT_TRUE(operation_ids.insert(id).second) << id;
    }
  }
  // The route that serves the document does not describe itself.
  EXPECT_FALSE(doc.at("paths").as_object().contains("/openapi.json"));
}

TEST_F(OpenApiTest, OperationsDescribeParametersBodiesAndAnswers) {
  auto doc = fetch();
  const auto& paths = doc.at("paths");

  const auto& create = paths.at("/workflows/").at("post");
  // The create route stands for those with a body: its input refers to the request record and its
  // 422 to the shared validation error.
  EXPECT_EQ(create.at("tags"), json::array{"Workflows"});
  EXPECT_EQ(create.at("requestBody").at("content").at("application/json").at("schema").at("$ref"),
            "#/components/schemas/CreateWorkflowRequest");
  EXPECT_EQ(create.at("responses").at("422").at("content").at("application/json").at("schema").at("$ref"),
            "#/components/schemas/HTTPValidationError");

  // A handler's own 404 answers {"detail": text}; the path parameter is required text.
  const auto& get_node = paths.at("/workflows/{workflow_id}/nodes/{node_id}").at("get");
  EXPECT_EQ(get_node.at("responses").at("404").at("content").at("application/json").at("schema").at("$ref"),
            "#/components/schemas/HTTPError");
  EXPECT_EQ(get_node.at("responses").at("200").at("content").at("application/json").at("schema").at("$ref"),
            "#/components/schemas/NodeResponse");
  // The first parameter comes from the path, and a path parameter is required because the route
  // cannot match without it.
  const auto& param = get_node.at("parameters").at(0);
  EXPECT_EQ(param.at("in"), "path");
  EXPECT_EQ(param.at("required"), true);
  EXPECT_EQ(param.at("schema").at("type"), "string");

  // An enumeration parameter refers to its component.
  const auto& registry = paths.at("/noderegistry").at("get");
  EXPECT_EQ(registry.at("parameters").at(0).at("schema").at("$ref"), "#/components/schemas/NodeGroup");
  // The third parameter may be given several times, so it is described as an array and not as a
  // single value.
  EXPECT_EQ(registry.at("parameters").at(2).at("schema").at("type"), "array");

  // Parameterless routes can not be refused, so they document no 422.
  const auto& health = paths.at("/health").at("get");
  EXPECT_FALSE(health.at("responses").as_object().contains("422"));
  EXPECT_FALSE(health.as_object().contains("parameters"));

  // No-content and streamed answers.
  for (const auto& path : paths.as_object()) {
    for (const auto& op : path.value().as_object()) {
      // Gives null for operations that document no 204, so the check applies just to those that
      // do. Such an answer has no body and must not describe one.
      if (auto* ok = op.value().at("responses").as_object().if_contains("204")) {
        EXPECT_FALSE(ok->as_object().contains("content"));
      }
    }
  }
  // The event stream is published under its own media type; listed as JSON, it would lead clients
  // to wait for one complete document.
  EXPECT_TRUE(paths.at("/workflows/{workflow_id}/events")
                  .at("get")
                  .at("responses")
                  .at("200")
                  .at("content")
                  .as_object()
                  .contains("text/event-stream"));
}

TEST(OpenApiGenerator, PathTemplatesOperationIdsAndHiddenRoutes) {
  http::Application app;
  app.identity = {"T", "", "0.1"};
  // Serves only to fill the routes. No request is sent in this test, so it does not run.
  auto noop = [](http::Request&) -> http::awaitable<http::Response> { co_return http::Response::empty(204); };
  app.router().add("GET", "/files/{rest:path}", {}, {.summary = "Get File"}, noop);
  app.router().add("POST", "/files/{rest:path}", {}, {.summary = "Get File"}, noop);
  // States by hand the very id that the first route gets by derivation, which forces a clash.
  app.router().add("GET", "/again", {}, {.summary = "Get File", .operation_id = "get_file_files__rest__get"}, noop);
  app.router().add("GET", "/hidden", {}, {.include_in_schema = false}, noop);
  // A mounted handler is not a described route, so neither it nor the hidden route shows up among
  // the paths below.
  app.router().mount("/static", noop);

  auto doc = http::generate_openapi(app);
  EXPECT_EQ(doc.at("info"), (json::object{{"title", "T"}, {"version", "0.1"}}));
  // The converter is dropped from {rest:path}, and GET and POST share one entry because their path
  // is the same.
  EXPECT_EQ(keys(doc.at("paths")), (std::vector<std::string>{"/files/{rest}", "/again"}));
  const auto& files = doc.at("paths").at("/files/{rest}");
  // Made from summary, path and method: Get File becomes get_file, /files/{rest} becomes
  // _files__rest_ with an underscore for each other character, and _get is added. The method at
  // the end keeps GET and POST apart.
  EXPECT_EQ(files.at("get").at("operationId"), "get_file_files__rest__get");
  EXPECT_EQ(files.at("post").at("operationId"), "get_file_files__rest__post");
  // The first holder of an id keeps it and the later one gets _2, even though its id was stated
  // explicitly.
  EXPECT_EQ(doc.at("paths").at("/again").at("get").at("operationId"), "get_file_files__rest__get_2");
}

// hoist_nested_defs on hand-written documents: {input, expected}.
struct HoistCase {
  const char* name;
  const char* input;
  const char* expected;
};

// In the first case A refers to B before B has been moved, so the new names of a record's
// definitions must be known before references are rewritten. In the second, A with B_C and A_B
// with C both give A_B_C, so the later one becomes A_B_C_1. In the fourth, the replaced P_X keeps
// its place between P and Q, while new names are added at the end.
const HoistCase kHoistCases[] = {
    {"sibling referred to before its turn",
     R"({"components":{"schemas":{"P":{"$defs":{"A":{"properties":{"b":{"$ref":"#/$defs/B"}}},"B":{"type":"string"}},
         "properties":{"a":{"$ref":"#/$defs/A"}}}}}})",
     R"({"components":{"schemas":{"P":{"properties":{"a":{"$ref":"#/components/schemas/P_A"}}},
         "P_A":{"properties":{"b":{"$ref":"#/components/schemas/P_B"}}},"P_B":{"type":"string"}}}})"},
    {"a name already given gets the first free suffix",
     R"({"components":{"schemas":{"A":{"$defs":{"B_C":{"type":"string"}},"items":{"$ref":"#/$defs/B_C"}},
         "A_B":{"$defs":{"C":{"type":"integer"}},"items":{"$ref":"#/$defs/C"}}}}})",
     R"({"components":{"schemas":{"A":{"items":{"$ref":"#/components/schemas/A_B_C"}},
         "A_B":{"items":{"$ref":"#/components/schemas/A_B_C_1"}},"A_B_C":{"type":"string"},
         "A_B_C_1":{"type":"integer"}}}})"},
    {"unknown and foreign references stay; siblings of a foreign reference are visited",
     R"({"components":{"schemas":{"P":{"$defs":{"A":{"type":"string"}},"properties":{
         "u":{"$ref":"#/$defs/Missing"},"f":{"$ref":"other.json","items":{"$ref":"#/$defs/A"}}}}}}})",
     R"({"components":{"schemas":{"P":{"properties":{"u":{"$ref":"#/$defs/Missing"},
         "f":{"$ref":"other.json","items":{"$ref":"#/components/schemas/P_A"}}}},"P_A":{"type":"string"}}}})"},
    {"a hoisted name replaces an existing component of that name",
     R"({"components":{"schemas":{"P":{"$defs":{"X":{"type":"integer"}}},"P_X":{"type":"string"},"Q":{}}}})",
     R"({"components":{"schemas":{"P":{},"P_X":{"type":"integer"},"Q":{}}}})"},
    {"no components", R"({"openapi":"3.1.0","paths":{}})", R"({"openapi":"3.1.0","paths":{}})"},
    {"no schemas", R"({"components":{"responses":{}}})", R"({"components":{"responses":{}}})"},
};

TEST(OpenApiHoistNestedDefs, Cases) {
  for (const auto& c : kHoistCases) {
    SCOPED_TRACE(c.name);
    json::object doc = json::parse(c.input).as_object();
    // The document is changed in place and returned by reference; the address check that follows
    // would catch a returned copy.
    json::object& returned = api::hoist_nested_defs(doc);
    EXPECT_EQ(&returned, &doc);
    // Compared as text so that the order of members counts. Parsing the expected text first
    // removes its line breaks and indentation.
    EXPECT_EQ(json::serialize(doc), json::serialize(json::parse(c.expected)));
  }
}

}  // namespace openapi_test
