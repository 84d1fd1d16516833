// Every answer the API gives fits what /openapi.json says of it: a study is
// run through every documented route, and each JSON answer is checked against
// the schema documented for its route and status. Records written by one
// description cannot drift from their published form; this test keeps it so,
// also for records added later.
#include <gtest/gtest.h>

#include "support/tasks.h"

#include <set>

#include "service/api_nodes.h"
#include "service/extension_nodes.h"
#include "surrogates/probe_surrogate.h"
#include "support/fake_design_app.h"
#include "support/json_schema.h"
#include "zalvek_tarnova/integrations/zalvek_client.h"
#include "zalvek_tarnova/api/main.h"
#include "zalvek_tarnova/api/openapi_document.h"
#include "zalvek_tarnova/api/workflow_dependencies.h"
#include "zalvek_tarnova/models/surrogate.h"
#include "zalvek_tarnova/platform/http/test_client.h"
#include "zalvek_tarnova/storage/ui_stores.h"
#include "zalvek_tarnova/storage/workflows.h"
#include "zalvek_tarnova/tasks/manager.h"

using namespace tarnova;
using http::TestClient;
using http::TestResponse;
using namespace std::chrono_literals;

namespace {

// Metadata with a number and a list on top of NodeMetadataBase. ModelNode attaches it to its
// surrogate output, so the outputs routes have to publish members that the base record does not
// declare.
struct FitMetadata : MetadataRecord<FitMetadata> {
  double score = 0.0;
  std::vector<std::string> notes;
  static const records::RecordDef<FitMetadata>& record_def() {
    // The definition is built on the first call and kept for the life of the process, so the
    // returned reference stays valid.
    static const auto def = records::RecordDef<FitMetadata>("FitMetadata")
                                .base<NodeMetadataBase>()
                                .field("score", &FitMetadata::score)
                                .field("notes", &FitMetadata::notes)
                                .extra(records::Extra::Forbid);
    return def;
  }
};

// Every kind of output value: a surrogate with all its members set, an
// n-dimensional array, and a plain mapping.
class ModelNode : public WorkflowNode {
 public:
  using WorkflowNode::WorkflowNode;
  PortSchema get_input_schema() const override { return {{"dataset", PortType::optional(port::DataSet())}}; }
  // The three keys must stay the same as those filled in _execute_impl and those named in the
  // output and download calls of the test.
  PortSchema get_output_schema() const override {
    return {{"surrogate", port::Surrogate()}, {"grid", port::Any()}, {"facts", port::Dict()}};
  }

 protected:
  // Gives the same fixed outputs whatever the input holds. Nothing is awaited; the co_return alone
  // makes this a coroutine.
  awaitable<NodeOutputs> _execute_impl(const NodeInputs&) override {
    auto s = std::make_shared<Surrogate>();
    s->name = "model";
    s->model_type = "test";
    s->n_training_designs = 3;
    s->n_validation_designs = 1;
    s->n_test_designs = 1;
    // The parameters are registered first because the returned ids x and y link everything below:
    // variables, evaluations, normalization, model bytes and metrics all refer to them.
    const auto x = s->registry->add_parameter("x", ParameterType::DESIGN_VARIABLE,
                                              {.lower_bound = 0, .upper_bound = 1, .zalvek_dbid = 4});
    const auto y = s->registry->add_parameter("y", ParameterType::EVALUATION, {.is_objective = true});
    s->variables = {{.param_id = x, .name = "x", .lower_bound = 0, .upper_bound = 1, .dbid = 4}};
    s->variable_param_ids = {x};
    s->evaluations = {{.param_id = y, .name = "y", .is_objective = true}};
    s->evaluation_param_ids = {y};
    // emplace() creates an empty map in the member and returns it, so the entry for y can be added
    // in the same statement.
    s->normalization_params.emplace().insert_or_assign(y, {.x_mean = {0.5}, .x_std = {0.2}, .y_mean = 1, .y_std = 2});
    s->set_model_bytes(y, std::vector<std::uint8_t>{1, 2, 3});
    // The validation metric is NaN on purpose. JSON has no spelling for NaN, so the published
    // answer must express it in some other way that still parses and fits the schema.
    s->training_metrics.insert_or_assign(y, {.param_id = y, .n_training_samples = 3, .n_validation_samples = 1,
                                             .train_metric = 0.1, .val_metric = std::nan(""),
                                             .additional_metrics = json::object{{"r2", 0.9}}});
    s->hyperparameters = {{"degree", 2}};
    s->loss_history = std::vector<json::object>{{{"epoch", 1}, {"loss", 0.5}}};
    auto meta = std::make_shared<FitMetadata>();
    meta->score = 0.75;
    meta->notes = {"fitted"};
    // Shape first, then the values: 2 x 2 needs exactly the four numbers given.
    auto grid = std::make_shared<NdArray>(NdArray{{2, 2}, {1, 2, 3, 4}});
    NodeDict facts;
    facts["rows"] = NodeValue(std::int64_t{3});
    NodeOutputs out;
    // Output data is handed on as a pointer to const, so whoever reads the output cannot change
    // the surrogate through it.
    out["surrogate"] = NodeOutput{.data = std::shared_ptr<const Surrogate>(s), .metadata = meta};
    out["grid"] = NodeOutput{.data = std::shared_ptr<const NdArray>(grid)};
    out["facts"] = NodeOutput{.data = NodeValue(std::move(facts))};
    co_return out;
  }
};

// Splits a path at its slashes. A trailing slash leaves no trace: "/a/b/" and "/a/b" both give a
// and b, while "/" gives one empty segment. The parts are views into the argument, whose text must
// outlive them.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    if (path.front() == '/') path.remove_prefix(1);
    auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    // The last segment needs its own case: npos + 1 wraps to 0, so substr would return the same
    // path again and the loop would not end.
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return parts;
}

// Holds one application with its client and its document. call() sends a request, checks the
// answer against the document and notes it in `covered`, which the end of the test compares with
// everything the document promises.
class PublishedAnswers : public ::testing::Test {
 protected:
  // The node types are registered before the application and the document are built, since the
  // document has to contain the extra endpoints of these types for template_of to find them.
  void SetUp() override {
    auto& reg = get_node_registry();
    reg.clear();
    api_nodes::register_all(reg);
    surrogate_test::register_probe(reg);
    NodeMetadata md;
    md.node_type = "model";
    md.name = "Model";
    md.description = "Every kind of output";
    md.group = NodeGroup::SURROGATE;
    reg.register_node("model", node_class<ModelNode>("ModelNode"), config_class<NodeConfig>(), md);
    reg.register_node("probe", node_class<extension_nodes::ProbeNode>("ProbeNode"), config_class<NodeConfig>(),
                      extension_nodes::metadata("probe"));
    // This type is itself called "nodes", so the path of its endpoint starts like the service's
    // own /workflows/{workflow_id}/nodes/ routes.
    reg.register_node("nodes", node_class<extension_nodes::ShadowNode>("ShadowNode"), config_class<NodeConfig>(),
                      extension_nodes::metadata("nodes"));
    // Reset here and again in TearDown, so that a document made from the node types of one test
    // does not serve another.
    api::reset_openapi_schema();
    app = api::build_app(false);
    client = std::make_unique<TestClient>(*app);
    document = api::customize_openapi_schema(*app);
  }
  // Tasks that the calls left in the background are drained first, while the registry still holds
  // the node types they may need.
  void TearDown() override {
    ::test_support::drain_tasks();
    get_node_registry().clear();
    api::reset_openapi_schema();
  }

  // The documented path template that a request path falls under; of several,
  // the one with the most literal segments (/workflows/import, not /workflows/{workflow_id}).
  std::string template_of(const std::string& target) const {
    // Without a query find() gives npos, and substr then takes the whole target.
    const std::string path = target.substr(0, target.find('?'));
    const auto parts = segments(path);
    std::string best;
    std::size_t best_literals = 0;
    for (const auto& kv : document.at("paths").as_object()) {
      const auto pattern = segments(kv.key());
      // The trailing slash is compared separately because segments() drops it; otherwise
      // /workflows and /workflows/ would count as the same path.
      if (pattern.size() != parts.size() || (path.ends_with('/') != kv.key().ends_with('/'))) continue;
      bool match = true;
      std::size_t literals = 0;
      for (std::size_t i = 0; i < parts.size() && match; ++i) {
        // A literal segment must be equal, while a placeholder in braces takes any text but an
        // empty one. For /workflows/import the literal template scores 2 and
        // /workflows/{workflow_id} scores 1.
        match = pattern[i] == parts[i] || (pattern[i].starts_with('{') && !parts[i].empty());
        literals += pattern[i] == parts[i];
      }
      // The first match is taken even with no literal segment at all; after that only a higher
      // score replaces it, so a tie keeps the earlier template.
      if (match && (best.empty() || literals > best_literals)) {
        best = std::string(kv.key());
        best_literals = literals;
      }
    }
    return best;
  }

  // Sends one request and checks path, method, status, media type and body in that order. Failures
  // are reported with EXPECT, as ASSERT cannot be used in a function that returns a value. Each
  // early return avoids looking up what was just found missing, and the caller gets the response
  // in any case.
  TestResponse call(const std::string& method, const std::string& target, const std::string& body = {}) {
    TestResponse r = client->request(method, target, body);
    const std::string tmpl = template_of(target);
    EXPECT_FALSE(tmpl.empty()) << "undocumented path " << target;
    if (tmpl.empty()) return r;
    std::string lower = method;
    // The document spells methods in lower case. The cast to unsigned char matters because tolower
    // is undefined for negative values other than EOF.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto* op = document.at("paths").at(tmpl).as_object().if_contains(lower);
    EXPECT_NE(op, nullptr) << method << " " << tmpl << " is not documented";
    if (!op) return r;
    // The keys of "responses" are strings, so the status 200 is looked up as "200".
    const auto* answer = op->at("responses").as_object().if_contains(std::to_string(r.status));
    EXPECT_NE(answer, nullptr) << method << " " << target << " answered " << r.status << ", which is not documented: "
                               << r.body;
    if (!answer) return r;
    // Noted once the status is known to be documented, before the body is checked. The form, such
    // as "get /workflows/ 200", must match the key built at the end of the test.
    covered.insert(lower + " " + tmpl + " " + std::to_string(r.status));
    const auto* content = answer->as_object().if_contains("content");
    if (!content) {
      EXPECT_TRUE(r.body.empty()) << method << " " << target << " documents no body but sent " << r.body;
      return r;
    }
    // An answer that is not JSON (a CSV download) must be of a documented media type.
    const std::string type(r.headers.get("content-type").value_or("application/json"));
    const std::string media = type.substr(0, type.find(';'));
    EXPECT_NE(content->as_object().if_contains(media), nullptr)
        << method << " " << target << " (" << r.status << ") sent " << media << ", which is not documented";
    const auto* json_body = content->as_object().if_contains("application/json");
    // For anything but JSON the check ends with the media type.
    if (!json_body || media != "application/json") return r;
    // The checker gets the whole document, since a schema in OpenAPI may refer to another one by
    // its place in the document.
    const ::test_support::SchemaChecker checker(document);
    // An empty text means that the body fits. A body that is no valid JSON makes parse throw,
    // which fails the test.
    const std::string problem = checker.problem(json::parse(r.body), json_body->at("schema"));
    EXPECT_TRUE(problem.empty()) << method << " " << target << " (" << r.status << "): " << problem << "\n"
                                 << r.body.substr(0, 600);
    return r;
  }

  // Reads an id from an answer. A missing member throws and ends the test, since the later paths
  // could not be built without it. The copy is needed because the parsed value is gone after this
  // statement.
  std::string id_of(const TestResponse& r, const char* member) {
    return std::string(json::parse(r.body).at(member).as_string());
  }

  // Declared before the client, which was built on this application: members are destroyed in
  // reverse order, so the client goes first.
  std::unique_ptr<http::Application> app;
  std::unique_ptr<TestClient> client;
  json::object document;
  std::set<std::string> covered;
};

// One long test, because the calls build on each other: later paths use the ids, outputs and
// versions that earlier ones created. A call whose result is dropped is still checked inside
// call().
TEST_F(PublishedAnswers, EveryAnswerFitsItsDocumentedSchema) {
  call("GET", "/");
  call("GET", "/health");
  call("GET", "/ready");
  call("GET", "/noderegistry");
  call("GET", "/noderegistry/groups/list");
  call("GET", "/noderegistry/filter/by-input-type?input_type=DataSet");
  call("GET", "/noderegistry/source");
  call("GET", "/noderegistry/source/schema");
  // Here and below "nope" is a name that was never created. The test does not fix the status of
  // such an answer; it only has to be one that the route documents.
  call("GET", "/noderegistry/nope");
  {
    // The design-pool proxy against a stand-in application.
    ::test_support::FakeDesignApp fake;
    ::test_support::ScopedEnv base("ZALVEK_BASE_URL", fake.base_url().c_str());
    // Closed after the base URL was changed, so that a client opened earlier is not used for the
    // calls to the fake application.
    integrations::close_zalvek_client();
    fake.script([](const ::test_support::SeenRequest& r) {
      if (r.target == "/experimental/designpool/")
        return ::test_support::FakeReply{.body = R"({"runs": [{"name": "r", "runid": 1}]})"};
      // Only design pool 1 exists here. The request for pool 2 below gets a 404 from the
      // application, which shows what the proxy makes of a failure behind it.
      if (r.target != "/experimental/designpool/1") return ::test_support::FakeReply{.status = 404, .body = "{}"};
      return ::test_support::FakeReply{.body = R"({"constraints": [], "evaluations": [], "design_variables": [
        {"active": true, "dbid": 1, "lower_bound": 0, "name": "x", "upper_bound": 1}], "designs": [
        {"constraints": [], "dbid": 7, "design_variables": [0.5], "evaluations": [], "name": "d", "runid": 1,
         "state": "s"}]})"};
    });
    call("GET", "/zalvekproxy/designpool");
    call("GET", "/zalvekproxy/designpool/1");
    call("GET", "/zalvekproxy/designpool/1/info");
    call("GET", "/zalvekproxy/designpool/2");
    // Closed again before the block ends, while the fake application and the changed variable
    // still exist.
    integrations::close_zalvek_client();
  }

  const std::string wf = id_of(call("POST", "/workflows/", R"({"name": "Study", "tags": ["t"]})"), "workflow_id");
  call("POST", "/workflows/", R"({"name": "a/b"})");
  call("GET", "/workflows/");
  call("GET", "/workflows/" + wf);
  call("GET", "/workflows/nope");
  call("PATCH", "/workflows/" + wf, R"({"description": "d"})");
  const std::string base = "/workflows/" + wf;

  // Creates a node in the study and returns its id. `config` is pasted in as JSON text, so it must
  // be a complete object such as {"rows": 4}.
  auto node = [&](const std::string& type, const std::string& config) {
    return id_of(call("POST", base + "/nodes", R"({"node_type": ")" + type + R"(", "config": )" + config + "}"),
                 "node_id");
  };
  const std::string source = node("source", R"({"rows": 4})");
  const std::string wait = node("wait", "{}");
  const std::string model = node("model", "{}");
  // Sent without the helper above, which would throw on an answer that has no node_id.
  call("POST", base + "/nodes", R"({"node_type": "nope", "config": {}})");
  call("PATCH", base + "/nodes/" + source, R"({"config": {"factor": 2.0}})");
  call("GET", base + "/nodes");
  call("GET", base + "/nodes/" + source);
  call("GET", base + "/nodes/nope");

  // The same link is validated, then made, then sent once more, so its order with the calls below
  // matters. It names no output or input key.
  const std::string link = R"({"source_node_id": ")" + source + R"(", "target_node_id": ")" + wait + R"("})";
  call("POST", base + "/connections/validate", link);
  call("POST", base + "/connections", link);
  call("POST", base + "/connections", link);  // a second time: refused
  call("POST", base + "/connections",
       R"({"source_node_id": ")" + wait + R"(", "target_node_id": ")" + model + R"("})");
  call("POST", base + "/connections",
       R"({"source_node_id": ")" + model + R"(", "target_node_id": ")" + wait + R"("})");  // a cycle
  call("GET", base + "/connections");
  call("GET", base + "/nodes/" + source + "/compatible-connections");
  // Asked before anything has run and again after the execution, because the two answers can
  // differ in what they hold.
  call("GET", base + "/nodes/" + wait + "/input-columns");

  // Before any order was determined the data flow says so with null.
  EXPECT_TRUE(json::parse(call("GET", base + "/data-flow").body).at("execution_order").is_null());
  call("GET", base + "/execution-order");
  call("GET", base + "/data-flow");
  call("GET", base + "/status");
  // The status is read on both sides of this execution, so the schema is tried on a fresh study
  // and on one that has run.
  call("POST", base + "/execute?parallel=false");
  call("GET", base + "/status");
  call("POST", base + "/nodes/" + source + "/execute");
  call("GET", base + "/nodes/" + wait + "/input-columns");  // now with the columns
  call("GET", base + "/nodes/" + source + "/outputs/output/preview");
  call("GET", base + "/nodes/" + source + "/outputs");
  call("GET", base + "/nodes/" + source + "/outputs?output_key=output");
  // This answer carries the surrogate with its NaN metric, the array, the mapping and the
  // FitMetadata record in one body.
  call("GET", base + "/nodes/" + model + "/outputs");
  call("GET", base + "/nodes/" + model + "/outputs?output_key=surrogate");
  call("GET", base + "/nodes/" + model + "/outputs?output_key=nope");
  call("GET", base + "/nodes/" + source + "/outputs/output/download");
  call("GET", base + "/nodes/" + source + "/outputs/output/download?format=json");
  call("GET", base + "/nodes/" + model + "/outputs/surrogate/download?format=json");
  call("GET", base + "/nodes/" + model + "/outputs/facts/download");
  call("GET", base + "/nodes/" + model + "/outputs/nope/download");
  call("GET", base + "/nodes/" + model + "/outputs/facts/download?format=xml");
  // The cache is read and dropped only after the calls that need the outputs of this node.
  call("GET", base + "/nodes/" + source + "/cache");
  call("DELETE", base + "/nodes/" + source + "/cache");
  call("GET", base + "/events/subscribers");

  // The delay of 5000 ms keeps the task running while the next calls start the node a second time,
  // look the task up, list it and cancel it.
  const std::string slow = node("wait", R"({"delay_ms": 5000})");
  const std::string task = id_of(call("POST", base + "/nodes/" + slow + "/execute-async"), "task_id");
  call("POST", base + "/nodes/" + slow + "/execute-async");
  call("GET", "/tasks/" + task);
  call("GET", "/tasks/list");
  call("GET", "/tasks/list?status_filter=sideways");
  call("POST", "/tasks/" + task + "/cancel");
  // Waits until the cancelled task has left RUNNING, so that the second cancel meets a task that
  // is already over.
  ASSERT_TRUE(TestClient::run_until([&] { return get_task_manager().get_task(task)->status != TaskStatus::RUNNING; },
                                    5s));
  call("POST", "/tasks/" + task + "/cancel");
  const std::string run =
      id_of(call("POST", "/tasks/workflows/" + wf + "/execute-background", R"({"parallel": true})"), "task_id");
  // Sent without waiting, so the run may or may not have ended by now. Either answer has to be
  // documented.
  call("POST", "/tasks/" + run + "/cancel");
  call("POST", "/tasks/workflows/" + wf + "/nodes/" + source + "/execute-background");
  call("DELETE", "/tasks/cleanup?max_age_hours=1");

  // `data` is a string that itself holds JSON text. The next call sends a lone brace, which is
  // valid as a string but not as the text inside it.
  call("POST", "/ui-store/prefs", R"({"data": "{\"theme\": \"dark\"}"})");
  call("POST", "/ui-store/prefs", R"({"data": "{"})");
  call("PUT", "/ui-store/prefs", R"({"data": "[1]"})");
  call("PUT", "/ui-store/nope", R"({"data": "[1]"})");
  call("GET", "/ui-store/prefs");
  call("GET", "/ui-store/nope");
  call("GET", "/ui-store/");
  call("GET", "/ui-store/stats/info");
  call("DELETE", "/ui-store/prefs");
  call("DELETE", "/ui-store/");

  // Extra endpoints of node types: every handler kind, validation and the failure answers.
  const std::string probe = node("probe", "{}");
  const std::string shadow = node("nodes", "{}");
  // Endpoints of a node type lie under the workflow, then the type, then the id of the node.
  const std::string probe_base = base + "/probe/" + probe + "/";
  call("GET", probe_base + "repeat?word=a&times=2");
  call("GET", probe_base + "repeat");
  call("POST", probe_base + "total", R"({"values": [1, 2]})");
  call("POST", probe_base + "total", R"({"values": null})");
  call("GET", probe_base + "state");
  call("GET", probe_base + "loose");
  // Three ways to miss the node: an unknown workflow, an unknown node, and a node that exists but
  // is of another type.
  call("GET", "/workflows/nope/probe/" + probe + "/state");
  call("GET", base + "/probe/nope/state");
  call("GET", base + "/probe/" + source + "/state");
  call("GET", base + "/nodes/" + shadow + "/shadow");

  // The endpoints of a surrogate node type, before and after its training.
  const std::string training = node("source", R"({"rows": 12})");
  const std::string surrogate = node("probe_surrogate", R"({"evaluation_param_ids": [2], "weight": 10})");
  // The same source node feeds both inputs, so one execution of it can serve training and
  // validation.
  for (const char* input : {"train_dataset", "val_dataset"})
    call("POST", base + "/connections",
         R"({"source_node_id": ")" + training + R"(", "target_node_id": ")" + surrogate +
             R"(", "target_input_key": ")" + input + R"("})");
  const std::string surrogate_base = base + "/probe_surrogate/" + surrogate + "/";
  call("GET", "/surrogates/list");
  call("GET", surrogate_base + "evaluation-choices");
  call("GET", surrogate_base + "input-variables");
  call("POST", base + "/nodes/" + surrogate + "/execute");
  call("GET", surrogate_base + "evaluation-choices");
  call("GET", surrogate_base + "input-choices");
  call("GET", surrogate_base + "input-variables");
  call("GET", surrogate_base + "output-variables");
  call("POST", surrogate_base + "evaluate", R"({"variables": {"1": 0.5}})");
  // A list of points instead of a single one. 1e308 is close to the largest double, about 1.8e308,
  // so scaling it up overflows to infinity, for which JSON has no number.
  call("POST", surrogate_base + "evaluate", R"({"variables": [{"1": 0.5}, {"1": 1e308}, {"1": 1e308}]})");
  call("POST", surrogate_base + "evaluate", R"({"variables": {"x": 0.5}})");
  call("GET", surrogate_base + "predicted-vs-actual");
  call("GET", "/surrogates/list?evaluation_dbid=5");

  // Documents and history: the workflow as a file and back, its versions, a diff, a restore of the newest
  // (which changes nothing the calls below use).
  const std::string exported = call("GET", base + "/export?include_data=true").body;
  call("GET", base + "/export");
  // The text exported with its data goes back in unchanged, so the export has to be a body that
  // the import route can answer.
  call("POST", "/workflows/import?name=Imported", exported);
  call("POST", "/workflows/import",
       R"({"format": "tarnova-workflow", "format_version": 9, "workflow": {"name": "x"}, "nodes": []})");
  // With a limit of 1 the only entry is the newest version. Its number is turned into text for the
  // paths below.
  const json::value newest = json::parse(call("GET", base + "/versions?limit=1").body);
  const std::string latest = std::to_string(newest.at("versions").at(0).at("version").as_int64());
  call("GET", base + "/versions/1");
  call("GET", base + "/versions/" + latest + "/diff");
  call("GET", base + "/versions/" + latest + "/diff?against=1");
  call("GET", base + "/versions/1/diff");
  call("POST", base + "/versions/" + latest + "/restore");

  // Deletions come last and go from the part to the whole: a connection, a node, then the workflow
  // that all earlier paths lie under.
  call("DELETE", base + "/connections?source_node_id=" + source + "&target_node_id=" + wait);
  call("DELETE", base + "/nodes/" + model);
  call("DELETE", "/workflows/" + wf);

  // Every documented JSON answer of a success status was seen at least once,
  // and the service's own say what they hold: an empty schema lets any answer
  // pass. Endpoints of node types ("Node: ..." tags) are their plug-ins' own,
  // which may leave the answer undeclared.
  std::vector<std::string> missing;
  // Both lists are filled completely before they are checked, so one failing run names every gap.
  std::vector<std::string> undescribed;
  for (const auto& [path, item] : document.at("paths").as_object()) {
    for (const auto& [method, op] : item.as_object()) {
      for (const auto& [status, answer] : op.at("responses").as_object()) {
        // Built exactly as in call(); a difference in case or spacing would make every answer look
        // missing.
        const std::string key = std::string(method) + " " + std::string(path) + " " + std::string(status);
        const bool success = status.starts_with('2');
        const auto* content = answer.as_object().if_contains("content");
        const auto* json_body = content ? content->as_object().if_contains("application/json") : nullptr;
        if (!success || !json_body) continue;
        // /shutdown is not called by this test, so it is excused from being seen, but its schema
        // is still checked below.
        if (path != "/shutdown" && !covered.contains(key)) missing.push_back(key);
        bool node_type_endpoint = false;
        // One matching tag is enough to count the endpoint as a node type's own.
        if (const auto* tags = op.as_object().if_contains("tags"))
          for (const auto& tag : tags->as_array()) node_type_endpoint |= tag.as_string().starts_with("Node: ");
        const auto* schema = json_body->as_object().if_contains("schema");
        // Three cases count as undescribed: no schema, a schema that is not an object (such as a
        // plain true), and the empty object.
        if (!node_type_endpoint && (!schema || !schema->is_object() || schema->as_object().empty()))
          undescribed.push_back(key);
      }
    }
  }
  EXPECT_TRUE(missing.empty()) << ::testing::PrintToString(missing);
  EXPECT_TRUE(undescribed.empty()) << "answers published without a schema: " << ::testing::PrintToString(undescribed);
}

}  // namespace
