// The endpoints every surrogate node type offers, over the in-process client:
// choices before training, the guards, evaluation (single, batch, validation),
// the predicted-versus-actual arithmetic on normalised data, and the listing.
#include <gtest/gtest.h>

#include "support/tasks.h"
#include "surrogate_fixtures.h"
#include "zalvek_tarnova/api/main.h"
#include "zalvek_tarnova/api/openapi_document.h"
#include "zalvek_tarnova/api/workflow_dependencies.h"
#include "zalvek_tarnova/platform/http/test_client.h"
#include "zalvek_tarnova/storage/workflows.h"

using namespace tarnova;
using namespace tarnova::surrogate_test;
using http::TestClient;
using http::TestResponse;

namespace {

// Errors carry either a text detail or, as validation errors do, a list. Only text is unwrapped;
// for the rest the whole body comes back, so that a failed comparison shows what was answered.
std::string detail_of(const TestResponse& r) {
  auto v = r.json();
  return v.is_object() && v.as_object().contains("detail") && v.at("detail").is_string()
             ? std::string(v.at("detail").as_string())
             : r.body;
}

// z-scored training data: a has mean 1 and deviation 2, b mean 0 and
// deviation 1, y mean 10 and deviation 5 (the stored values are already scaled).
std::shared_ptr<const DatasetNormalizationInfo> zscore() {
  auto info = std::make_shared<DatasetNormalizationInfo>();
  info->method = "zscore";
  info->variable_stats.insert_or_assign(1, ParameterNormalizationStats{1, "zscore", 1.0, 2.0, {}, {}});
  info->variable_stats.insert_or_assign(2, ParameterNormalizationStats{2, "zscore", 0.0, 1.0, {}, {}});
  // Evaluation 4 (g) gets no entry, which lets one training set cover a scaled and an unscaled
  // evaluation side by side.
  info->evaluation_stats.insert_or_assign(3, ParameterNormalizationStats{3, "zscore", 10.0, 5.0, {}, {}});
  return info;
}

// Every test gets a fresh application with one workflow. Requests go through client, while graph
// is that same workflow held directly, so that tests can insert source nodes and run them without
// an endpoint. The helpers build on each other: study adds the sources and the probe and wires
// them, execute trains, route and evaluate address the trained node.
class SurrogateApi : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& reg = get_node_registry();
    // The registry is shared by the whole process, so whatever an earlier test registered is
    // dropped before the probe goes in.
    reg.clear();
    register_probe(reg);
    api::reset_openapi_schema();
    // Built after the probe is registered and the schema is reset, so that the application starts
    // from this test's node types.
    app = api::build_app(false);
    client = std::make_unique<TestClient>(*app);
    auto r = client->post("/workflows/", R"({"name": "Study"})");
    // A fatal failure here also keeps the test body from running, which would otherwise work with
    // an empty workflow id and a null graph.
    ASSERT_EQ(r.status, 201) << r.body;
    wf = std::string(r.json().at("workflow_id").as_string());
    graph = run(api::get_execution_engine()->require_workflow(wf));
  }
  void TearDown() override {
    ::test_support::drain_tasks();
    // Comes after the tasks are drained: background work must not still be running when the node
    // types disappear.
    get_node_registry().clear();
    api::reset_openapi_schema();
  }

  // Added straight to the graph, because the data set is an object in memory that a JSON
  // configuration could not carry.
  void source(const std::string& id, std::shared_ptr<const DataSet> ds) {
    graph->add_node(std::make_shared<builtin_test::FixedNode>(id, std::move(ds)));
  }
  // The configuration is pasted into the request as it stands, so it has to be the text of a JSON
  // object; {} takes the defaults, weight 1 among them.
  std::string add_surrogate(const std::string& config) {
    auto r = client->post("/workflows/" + wf + "/nodes",
                          R"({"node_type": "probe_surrogate", "config": )" + config + "}");
    // EXPECT rather than ASSERT: the fatal form returns without a value and so compiles only in
    // functions returning void.
    EXPECT_EQ(r.status, 201) << r.body;
    return std::string(r.json().at("node_id").as_string());
  }
  void connect(const std::string& from, const std::string& to, const std::string& input) {
    auto r = client->post("/workflows/" + wf + "/connections",
                          R"({"source_node_id": ")" + from + R"(", "target_node_id": ")" + to +
                              R"(", "source_output_key": "output", "target_input_key": ")" + input + R"("})");
    EXPECT_EQ(r.status, 201) << r.body;
  }
  // Sources train/val (and test when given) wired to a new probe node.
  std::string study(const std::string& config, std::shared_ptr<const DataSet> train,
                    std::shared_ptr<const DataSet> val, std::shared_ptr<const DataSet> test = nullptr) {
    // The ids are fixed and connect refers to them, so a test calls study at most once per
    // workflow. Nothing is executed here: the sources have no output until they are run, directly
    // or as part of executing the surrogate.
    source("train", std::move(train));
    source("val", std::move(val));
    const std::string s = add_surrogate(config);
    connect("train", s, "train_dataset");
    connect("val", s, "val_dataset");
    if (test) {
      source("test", std::move(test));
      connect("test", s, "test_dataset");
    }
    return s;
  }
  TestResponse execute(const std::string& node) {
    // The output is captured only to keep the test log quiet, and is thrown away. Google Test
    // allows one capture at a time, so execute must not be called while another is open.
    testing::internal::CaptureStdout();
    auto r = client->post("/workflows/" + wf + "/nodes/" + node + "/execute");
    testing::internal::GetCapturedStdout();
    return r;
  }
  std::string route(const std::string& node, const std::string& path) const {
    return "/workflows/" + wf + "/probe_surrogate/" + node + "/" + path;
  }
  TestResponse evaluate(const std::string& node, const std::string& body) {
    return client->post(route(node, "evaluate"), body);
  }

  // Declared before the client built on it: members are destroyed in reverse order, so the client
  // goes first.
  std::unique_ptr<http::Application> app;
  std::unique_ptr<TestClient> client;
  std::string wf;
  WorkflowPtr graph;
};

}  // namespace

TEST_F(SurrogateApi, ChoicesNeedOnlyTheTrainingSource) {
  const std::string lone = add_surrogate("{}");
  auto r = client->get(route(lone, "input-choices"));
  // A node's own error comes back as status 500, with the name of the called method in front of
  // its message.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(detail_of(r),
            "Failed to execute get_input_choices: Node is not connected to a training dataset. Connect a data source "
            "node to this node's 'train_dataset' input to see available input variables.");

  const std::string s = study("{}", standard_set(10), standard_set(5));
  r = client->get(route(s, "evaluation-choices"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(detail_of(r),
            "Failed to execute get_evaluation_choices: Source node 'train' has not been executed yet. Execute the "
            "source node first to make its dataset available.");

  testing::internal::CaptureStdout();
  // Only the training source is run. The validation source is connected but still has no output,
  // and both lists must be answered all the same.
  run(graph->execute_node("train"));
  testing::internal::GetCapturedStdout();
  r = client->get(route(s, "evaluation-choices"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body), json::parse(R"({"evaluations": [
      {"param_id": 3, "name": "y", "is_objective": true, "is_constraint": false},
      {"param_id": 4, "name": "g", "is_objective": false, "is_constraint": true}], "n_evaluations": 2})"));
  r = client->get(route(s, "input-choices"));
  ASSERT_EQ(r.status, 200) << r.body;
  // The dbid is null at this stage; after training, input-variables reports 101 and 102 for the
  // same two inputs.
  EXPECT_EQ(json::parse(r.body), json::parse(R"({"variables": [
      {"param_id": 1, "name": "a", "lower_bound": 0.0, "upper_bound": 4.0, "dbid": null},
      {"param_id": 2, "name": "b", "lower_bound": 0.0, "upper_bound": 4.0, "dbid": null}], "n_variables": 2})"));
}

TEST_F(SurrogateApi, TrainedNodeEndpointsAreGuardedUntilTheNodeRan) {
  const std::string s = study(R"({"evaluation_param_ids": [3, 4]})", standard_set(10), standard_set(5));
  const std::vector<std::pair<std::string, std::string>> guarded = {
      {"input-variables",
       "get_input_variables: Surrogate model has not been executed. Execute the node first to access input "
       "variables."},
      {"output-variables",
       "get_output_variables: Surrogate model has not been executed. Execute the node first to access output "
       "variables."},
      {"predicted-vs-actual", "get_predicted_vs_actual: Surrogate model has not been executed. Execute the node first."},
  };
  for (const auto& [path, message] : guarded) {
    auto r = client->get(route(s, path));
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(detail_of(r), "Failed to execute " + message) << path;
  }
  // Evaluation is a POST with a body, so its guard is checked apart from the GET routes above. The
  // design itself is valid, which leaves the missing training as the only reason to refuse.
  auto r = evaluate(s, R"({"variables": {"1": 0.5, "2": 1}})");
  EXPECT_EQ(detail_of(r), "Failed to execute evaluate: Surrogate model has not been executed. Execute the node first to "
                       "evaluate.");

  ASSERT_EQ(execute(s).status, 200);
  // Executed again: a cache hit, answered like a completed node.
  ASSERT_EQ(execute(s).status, 200);
  // The second run leaves the status at CACHED instead of COMPLETED; a guard that accepted only
  // COMPLETED would refuse every request below.
  EXPECT_EQ(graph->get_node(s)->status, NodeStatus::CACHED);
  r = client->get(route(s, "input-variables"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body), json::parse(R"({"variables": [
      {"param_id": 1, "name": "a", "lower_bound": 0.0, "upper_bound": 4.0, "dbid": 101},
      {"param_id": 2, "name": "b", "lower_bound": 0.0, "upper_bound": 4.0, "dbid": 102}], "n_variables": 2})"));
  r = client->get(route(s, "output-variables"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body), json::parse(R"({"variables": [
      {"param_id": 3, "name": "y", "dbid": 42}, {"param_id": 4, "name": "g", "dbid": 43}], "n_variables": 2})"));
}

TEST_F(SurrogateApi, EvaluateSingleAndBatchDesigns) {
  // Both evaluations share the weight 2, so their predictions are equal: (0.5 + 1.0) * 2 = 3, and
  // for the design outside the bounds (-50 + 100) * 2 = 100.
  const std::string s = study(R"({"evaluation_param_ids": [3, 4], "weight": 2})", standard_set(10), standard_set(5));
  ASSERT_EQ(execute(s).status, 200);
  struct Case {
    std::string what, body;
    int status;
    std::string answer;  // JSON, or the detail text
  };
  // Refusals come in two kinds. A body of the wrong shape or value type gets 422; a well-formed
  // request that does not suit the trained inputs gets 500 with the node's message. The overflow
  // case is not an error: 1e308 + 1e308 is infinite, which JSON cannot express, hence null.
  const std::vector<Case> cases = {
      {"one design", R"({"variables": {"1": 0.5, "2": 1.0}})", 200,
       R"({"predictions": {"3": 3.0, "4": 3.0}, "is_batch": false})"},
      {"the same in an array", R"({"variables": [{"1": 0.5, "2": 1.0}]})", 200,
       R"({"predictions": [{"3": 3.0, "4": 3.0}], "is_batch": true})"},
      {"surplus ignored, bounds not checked", R"({"variables": [{"2": 100, "1": -50, "77": 1}, {"1": 1, "2": 1}]})",
       200, R"({"predictions": [{"3": 100.0, "4": 100.0}, {"3": 4.0, "4": 4.0}], "is_batch": true})"},
      {"empty batch", R"({"variables": []})", 200, R"({"predictions": [], "is_batch": true})"},
      {"overflowing values are null", R"({"variables": {"1": 1e308, "2": 1e308}})", 200,
       R"({"predictions": {"3": null, "4": null}, "is_batch": false})"},
      {"missing input", R"({"variables": [{"1": 1, "2": 1}, {"1": 0.5}]})", 500,
       "Failed to execute evaluate: Missing required variable with param_id '2' in prediction request"},
      {"key not an integer", R"({"variables": {"x": 0.5}})", 422, ""},
      {"value neither number nor text", R"({"variables": {"1": true, "2": 1}})", 422, ""},
      {"text for a continuous input", R"({"variables": {"1": "high", "2": 1}})", 500,
       "Failed to execute evaluate: Variable 'a' (param_id '1') is continuous: give it a number, not 'high'"},
      {"neither object nor array", R"({"variables": 3})", 422, ""},
      {"no variables", R"({})", 422, ""},
  };
  for (const auto& c : cases) {
    auto r = evaluate(s, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    // Answers are compared as parsed JSON, so key order and spacing do not matter. For a 422 only
    // the status is checked, which is why those cases leave the answer empty.
    if (c.status == 200) {
      EXPECT_EQ(json::parse(r.body), json::parse(c.answer)) << c.what << ": " << r.body;
    } else if (c.status == 500) {
      EXPECT_EQ(detail_of(r), c.answer) << c.what;
    }
  }
  auto r = evaluate(s, R"({"variables": {"x": 0.5}})");
  // The location names the offending key itself, so a client can tell which entry of the design
  // was wrong.
  EXPECT_EQ(json::serialize(r.json().at("detail").at(0).at("loc")), R"(["body","variables","x"])");

  // A deeply nested body is refused by the reader, not by the stack.
  const std::string deep = R"({"variables": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
  r = evaluate(s, deep);
  EXPECT_TRUE(r.status == 400 || r.status == 422) << r.status << " " << r.body.substr(0, 200);

  // 100,000 designs in one batch: every one answered, in order.
  std::string big = R"({"variables": [)";
  for (int i = 0; i < 100000; ++i) big += (i ? "," : "") + std::string(R"({"1": )") + std::to_string(i) + R"(, "2": 1})";
  big += "]}";
  r = evaluate(s, big);
  ASSERT_EQ(r.status, 200);
  const json::value answer = r.json();
  ASSERT_EQ(answer.at("predictions").as_array().size(), 100000u);
  // The last design is a = 99999, b = 1, so its sum is 100000 and the weight doubles it. A result
  // put in the wrong place would show here.
  EXPECT_EQ(answer.at("predictions").at(99999).at("3").to_number<double>(), 2.0 * 100000);

  // A batch that large is read and predicted on the compute pool: its
  // refusals are those of a small one, the missing input in the last block.
  std::string gap = big.substr(0, big.size() - 2) + R"(, {"1": 3}]})";
  r = evaluate(s, gap);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(detail_of(r), "Failed to execute evaluate: Missing required variable with param_id '2' in prediction request");
  // Cutting two characters takes off the closing bracket and brace, so the added design follows
  // the 100,000 good ones at index 100000. The reported location must give that index in the whole
  // batch, not one counted within a block.
  std::string wrong = big.substr(0, big.size() - 2) + R"(, {"1": null, "2": 1}]})";
  r = evaluate(s, wrong);
  ASSERT_EQ(r.status, 422) << r.body.substr(0, 300);
  EXPECT_EQ(json::serialize(r.json().at("detail").at(0).at("loc")), R"(["body","variables",100000,"1"])");
  // Only the final brace is missing here: the array is complete, but the object around it never
  // ends.
  r = evaluate(s, big.substr(0, big.size() - 1));
  EXPECT_EQ(r.status, 422) << r.body.substr(0, 300);

  // One prediction per design and evaluation, as the model family asks.
  ProbeSurrogateNode::predict_calls = 0;
  ASSERT_EQ(evaluate(s, R"({"variables": [{"1": 0, "2": 0}, {"1": 1, "2": 1}, {"1": 2, "2": 2}]})").status, 200);
  // Three designs times two evaluations make six calls; handing each model the whole batch at once
  // would make two. The counter is shared by the process and the batches above have raised it,
  // hence the reset just before the request.
  EXPECT_EQ(ProbeSurrogateNode::predict_calls, 6);
}

TEST_F(SurrogateApi, EvaluateTakesACategoricalInputByLevelNameOrIndex) {
  // b is categorical (levels low, mid, high): the probe predicts a + code of b.
  json::object domain;
  // The domain travels as JSON on the column. The order of the levels fixes their codes: low is 0,
  // mid 1, high 2.
  VariableDomain{DomainKind::categorical, {"low", "mid", "high"}}.write_to(domain);
  const std::vector<Column> columns = {{"a", 'x', 101}, {"b", 'x', 102, domain}, {"y", 'o', 42}, {"g", 'c', 43}};
  std::vector<std::vector<double>> rows;
  // b runs through the codes 0, 1, 2 in turn and y is a plus the code, which is what the probe
  // predicts at weight 1. The first six rows, used for validation, hold each level twice.
  for (int i = 0; i < 12; ++i) rows.push_back({0.3 * i, static_cast<double>(i % 3), 0.3 * i + i % 3, 0.0});
  const std::string s = study(R"({"evaluation_param_ids": [3]})", make_set(columns, rows),
                              make_set(columns, std::vector<std::vector<double>>(rows.begin(), rows.begin() + 6)));
  ASSERT_EQ(execute(s).status, 200);
  // Clients learn the levels (and their order) from the trained inputs.
  auto r = client->get(route(s, "input-variables"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body).at("variables").at(1),
            json::parse(R"({"param_id": 2, "name": "b", "lower_bound": 0.0, "upper_bound": 4.0, "dbid": 102,
                            "domain": "categorical", "levels": ["low", "mid", "high"]})"));
  // The name "high" and the index 2 mean the same level, so both give 0.5 + 2 = 2.5; "low" has
  // code 0 and adds nothing.
  r = evaluate(s, R"({"variables": [{"1": 0.5, "2": "high"}, {"1": 0.5, "2": 2}, {"1": 0.5, "2": "low"}]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body), json::parse(R"({"predictions": [{"3": 2.5}, {"3": 2.5}, {"3": 0.5}], "is_batch": true})"));
  r = evaluate(s, R"({"variables": {"1": 0.5, "2": "wood"}})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(detail_of(r), "Failed to execute evaluate: Unknown level 'wood' of categorical variable 'b' (param_id "
                          "'2'): its levels are 'low', 'mid', 'high' (or their indices 0 to 2)");
  // With three levels the last index is 2, so 3 is the first one out of range.
  r = evaluate(s, R"({"variables": {"1": 0.5, "2": 3}})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(detail_of(r), "Failed to execute evaluate: Variable 'b' (param_id '2') is categorical: 3 is not the index "
                          "of one of its levels (0 to 2: 'low', 'mid', 'high')");
  // The published request admits a level's name beside a number.
  r = client->get("/openapi.json");
  ASSERT_EQ(r.status, 200);
  const auto schemas = r.json().at("components").at("schemas");
  EXPECT_NE(json::serialize(schemas.at("EvaluationRequest")).find(R"({"type":"string"})"), std::string::npos)
      << json::serialize(schemas.at("EvaluationRequest"));
}

TEST_F(SurrogateApi, NormalisedTrainingEvaluatesInUserUnitsAndComparesStoredValues) {
  // Stored (scaled) rows: a, b, y, g. Row 3 has a missing input, row 5 a
  // missing target; both are counted but not compared.
  std::vector<std::vector<double>> rows = {{0.5, 1.0, 1.5, 0.0}, {1.0, 0.0, 0.5, 0.0}, {NaN, 1.0, 1.0, 0.0},
                                           {0.0, 0.0, 0.25, 0.0}, {1.0, 1.0, NaN, 0.0}};
  // Six complete rows whose y is exactly a + b. With the five above that makes 11 training rows,
  // of which 9 can be compared for y.
  for (int i = 0; i < 6; ++i) rows.push_back({0.1 * i, 0.2, 0.1 * i + 0.2, 0.0});
  const auto train = make_set(standard_columns(), rows, zscore());
  const std::string s = study(R"({"evaluation_param_ids": [3, 4]})", train, standard_set(5));
  ASSERT_EQ(execute(s).status, 200);

  // a = 3 -> (3 - 1) / 2 = 1, b = 1 -> 1; the sum 2 becomes 2 * 5 + 10.
  auto r = evaluate(s, R"({"variables": {"1": 3, "2": 1}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("predictions").at("3").to_number<double>(), 20.0);
  // No statistics for g: its model sees the raw values.
  EXPECT_EQ(r.json().at("predictions").at("4").to_number<double>(), 4.0);

  r = client->get(route(s, "predicted-vs-actual"));
  ASSERT_EQ(r.status, 200) << r.body;
  // Kept in a variable of its own, because y and entries below are references into it.
  const json::value pva = r.json();
  EXPECT_EQ(pva.at("n_train").as_int64(), 11);
  EXPECT_EQ(pva.at("n_val").as_int64(), 5);
  EXPECT_EQ(pva.at("n_test").as_int64(), 0);
  const auto& y = pva.at("params").at(0);
  EXPECT_EQ(y.at("eval_param_name").as_string(), "y");
  const auto& entries = y.at("entries").as_array();
  ASSERT_EQ(entries.size(), 9u + 5u);
  // First train row: actual 1.5 * 5 + 10, predicted (0.5 + 1) * 5 + 10, std 0.25 * 5.
  EXPECT_EQ(json::serialize(entries[0]), R"({"actual":17.5,"predicted":17.5,"std":1.25,"split":"train"})");
  // The second row is one the probe gets wrong: actual 0.5 * 5 + 10 = 12.5, predicted (1 + 0) * 5
  // + 10 = 15. It keeps the residuals, and so the rmse, from being zero.
  EXPECT_EQ(json::serialize(entries[1]), R"({"actual":12.5,"predicted":15.0,"std":1.25,"split":"train"})");
  // The third entry is the fourth stored row, since the row with the missing input is skipped and
  // leaves no gap.
  EXPECT_EQ(entries[2].at("actual").to_number<double>(), 0.25 * 5 + 10);
  EXPECT_EQ(entries[9].at("split").as_string(), "val");
  // r2 and rmse over every entry of every split.
  double ss_res = 0, sum = 0, ss_tot = 0;
  for (const auto& e : entries) {
    const double d = e.at("actual").to_number<double>() - e.at("predicted").to_number<double>();
    ss_res += d * d;
    sum += e.at("actual").to_number<double>();
  }
  // A second pass, because the mean of the actual values is known only once all of them are
  // summed. That mean spans training and validation together, not each split by itself.
  for (const auto& e : entries) {
    const double d = e.at("actual").to_number<double>() - sum / entries.size();
    ss_tot += d * d;
  }
  EXPECT_NEAR(y.at("rmse").to_number<double>(), std::sqrt(ss_res / entries.size()), 1e-12);
  EXPECT_NEAR(y.at("r2").to_number<double>(), 1 - ss_res / ss_tot, 1e-12);
  // g is constant 0 in training and a - b in validation; the probe has no deviation for it either way.
  EXPECT_EQ(pva.at("params").as_array().size(), 2u);
}

TEST_F(SurrogateApi, DiagnosticEdgeCases) {
  // Every actual value equal: no r2. A test set that lost g since the
  // training is passed over for g.
  std::vector<std::vector<double>> flat(10, {1.0, 1.0, 2.0, 0.0});
  // Evaluation 4 is listed before 3, and the answer keeps that order: params 0 is g and params 1
  // is y. Each row has y = 1 + 1, so the probe is exact for y, while for g it predicts 2 against
  // an actual 0.
  const std::string s = study(R"({"evaluation_param_ids": [4, 3]})", make_set(standard_columns(), flat),
                              make_set(standard_columns(), std::vector<std::vector<double>>(5, {1, 1, 2, 0})),
                              make_set(standard_columns(), {{1.0, 1.0, 2.0, 0.0}}));
  // This name is a reference to the family's own static value, so the change reaches a node that
  // already exists. With NaN, predict_with_std leaves the deviation unset and the entries show
  // null.
  ProbeSurrogateNode::comparison_std = NaN;
  ASSERT_EQ(execute(s).status, 200);
  auto test_source = std::dynamic_pointer_cast<builtin_test::FixedNode>(graph->get_node("test"));
  test_source->dataset = make_set({{"a", 'x'}, {"b", 'x'}, {"y", 'o'}}, {{1.0, 1.0, 2.0}, {2.0, 2.0, 4.0}});
  // The source is run again so that its output becomes the new data; the surrogate is not
  // retrained. The comparison therefore has to read what the source holds now: two test designs,
  // where the training saw one.
  run(graph->execute_node("test"));
  auto r = client->get(route(s, "predicted-vs-actual"));
  // Put back before the assertions that follow, since a fatal one would leave the test and the
  // value is shared with the other tests.
  ProbeSurrogateNode::comparison_std = 0.25;
  ASSERT_EQ(r.status, 200) << r.body;
  const json::value pva = r.json();
  EXPECT_EQ(pva.at("n_test").as_int64(), 2);
  const auto& g = pva.at("params").at(0);
  EXPECT_EQ(g.at("eval_param_id").as_int64(), 4);
  // All actual values of g are 0, so their spread, the divisor in r2, is zero as well.
  EXPECT_TRUE(g.at("r2").is_null());
  EXPECT_EQ(g.at("entries").as_array().size(), 15u);
  EXPECT_TRUE(g.at("entries").at(0).at("std").is_null());
  const auto& y = pva.at("params").at(1);
  // Ten training, five validation and two test entries. g stops at 15, because the new test set
  // has no column for it.
  ASSERT_EQ(y.at("entries").as_array().size(), 17u);
  EXPECT_EQ(y.at("entries").at(16).at("split").as_string(), "test");
  // Exactly zero, as the sums involve no rounding: 1 + 1 = 2 in the old rows and 2 + 2 = 4 in the
  // last test design.
  EXPECT_EQ(y.at("rmse").to_number<double>(), 0.0);
}

TEST_F(SurrogateApi, ListingFiltersByTheRecordedDbid) {
  EXPECT_EQ(client->get("/surrogates/list").body, "[]");
  const std::string s = study(R"({"name": "Trained", "evaluation_param_ids": [3]})", standard_set(10), standard_set(5));
  // Neither connected nor run, so it has no data to take a name from: the listing falls back to
  // param_4 with a null dbid.
  const std::string untrained = add_surrogate(R"({"name": "Untrained", "evaluation_param_ids": [4]})");
  ASSERT_EQ(execute(s).status, 200);

  auto r = client->get("/surrogates/list");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body), json::parse(R"([
      {"workflow_id": ")" + wf + R"(", "workflow_name": "Study", "node_id": ")" + s + R"(", "node_name": "Trained",
       "surrogate_type": "probe_surrogate", "status": "completed",
       "evaluation_parameters": [{"param_id": 3, "name": "y", "dbid": 42}]},
      {"workflow_id": ")" + wf + R"(", "workflow_name": "Study", "node_id": ")" + untrained + R"(",
       "node_name": "Untrained", "surrogate_type": "probe_surrogate", "status": "pending",
       "evaluation_parameters": [{"param_id": 4, "name": "param_4", "dbid": null}]}])"));
  r = client->get("/surrogates/list?evaluation_dbid=42");
  ASSERT_EQ(r.json().as_array().size(), 1u);
  EXPECT_EQ(r.json().at(0).at("node_id").as_string(), s);
  // The untrained node is configured for evaluation 4 but has recorded no dbid, so the filter
  // finds nothing to match and the answer is an empty list rather than an error.
  EXPECT_EQ(client->get("/surrogates/list?evaluation_dbid=43").body, "[]");
  EXPECT_EQ(client->get("/surrogates/list?evaluation_dbid=x").status, 422);
}
