// The "first study" over HTTP, as a user would build it: DOE, the Branin
// function, a filter, a split and a summary of the training part; then a bad
// configuration and a failing node as the API reports them.
#include "builtin_fixtures.h"
#include "support/tasks.h"
#include "zalvek_tarnova/api/main.h"
#include "zalvek_tarnova/api/workflow_dependencies.h"
#include "zalvek_tarnova/platform/http/test_client.h"
#include "zalvek_tarnova/storage/workflows.h"
#include "zalvek_tarnova/tasks/manager.h"

using namespace tarnova;
using namespace tarnova::builtin_test;
using http::TestClient;
using namespace std::chrono_literals;

namespace {

// Returns an owned string, so the text outlives the response it was read from, as with the
// workflow id that SetUp keeps for the whole test.
std::string str(const json::value& v, std::string_view key) { return std::string(v.at(key).as_string()); }

class FirstStudyApi : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so each one starts with its own application and an
  // empty workflow. The ASSERT is fatal: if the workflow can't be created, gtest skips the test
  // body, and no request goes out with an empty id in its path.
  void SetUp() override {
    builtin_registry();
    app = api::build_app(false);
    client = std::make_unique<TestClient>(*app);
    auto r = client->post("/workflows/", R"({"name": "First study"})");
    ASSERT_EQ(r.status, 201) << r.body;
    wf = str(r.json(), "workflow_id");
  }
  // TearDown runs before the fixture's members are destroyed, so the application and the client
  // still exist while the remaining tasks finish.
  void TearDown() override {
    test_support::drain_tasks();
  }

  // Pastes config into the body as raw JSON, so it must be a complete object, while type goes
  // between quotes unescaped. The check is an EXPECT because gtest's fatal ASSERT macros can't be
  // used in a function that returns a value. After a refusal the caller gets an empty id and
  // carries on.
  std::string add(const std::string& type, const std::string& config) {
    auto r = client->post("/workflows/" + wf + "/nodes", R"({"node_type": ")" + type + R"(", "config": )" + config + "}");
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? str(r.json(), "node_id") : "";
  }
  // Feeds the target's input named "dataset". Nodes whose inputs have other names need a request
  // of their own, as the link lambda further down makes. The out argument picks one output of a
  // node with several, such as "train" of a split.
  void connect(const std::string& s, const std::string& t, const std::string& out = "output") {
    auto r = client->post("/workflows/" + wf + "/connections",
                          R"({"source_node_id": ")" + s + R"(", "target_node_id": ")" + t +
                              R"(", "source_output_key": ")" + out + R"(", "target_input_key": "dataset"})");
    EXPECT_EQ(r.status, 201) << r.body;
  }
  // Unwraps the "data" member, so callers see the value itself and not the envelope around it.
  json::value output(const std::string& node, const std::string& key = "output") {
    auto r = client->get("/workflows/" + wf + "/nodes/" + node + "/outputs?output_key=" + key);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().at("data");
  }

  // Members are destroyed in reverse order, so the client goes before the application it was
  // constructed on. Keep app declared above client.
  std::unique_ptr<http::Application> app;
  std::unique_ptr<TestClient> client;
  std::string wf;
};

}  // namespace

TEST_F(FirstStudyApi, DoeBraninFilterSplitSummary) {
  const std::string doe = add("doe_sampler", R"({"name": "DOE", "n_samples": 200, "seed": 1, "variables": [
      {"name": "x1", "lower_bound": -5, "upper_bound": 10}, {"name": "x2", "lower_bound": 0, "upper_bound": 15}]})");
  const std::string calc = add("calculator", R"({"name": "Branin", "column_name": "branin", "role": "objective",
      "expression": "(x2 - 5.1/(4*pi^2)*x1^2 + 5/pi*x1 - 6)^2 + 10*(1 - 1/(8*pi))*cos(x1) + 10"})");
  const std::string filter = add("expression_filter", R"({"name": "Good designs", "expression": "branin < 50"})");
  const std::string split = add("dataset_split", R"({"name": "Split", "seed": 2})");
  const std::string summary = add("dataset_summary", R"({"name": "Summary"})");
  connect(doe, calc);
  connect(calc, filter);
  connect(filter, split);
  // Only the training part is connected, so the summary's counts below have to match n_train and
  // not the number of designs the filter kept.
  connect(split, summary, "train");

  // Without a node id in the path the whole workflow runs. The response already carries the final
  // status, so the outputs can be read straight afterwards without polling.
  auto run = client->post("/workflows/" + wf + "/execute");
  ASSERT_EQ(run.status, 200) << run.body;
  EXPECT_EQ(str(run.json(), "status"), "completed") << run.body;

  const json::value filtered = output(filter);
  const std::int64_t kept = filtered.at("n_designs").as_int64();
  // Strict bounds on both sides show that the filter dropped some designs and kept some, without
  // tying the test to the exact number that seed 1 gives.
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, 200);
  const json::value train = output(split, "train");
  const std::int64_t n_train = train.at("n_designs").as_int64();
  // The three parts together must hold as many designs as the filter let through, so none is lost
  // between the nodes.
  EXPECT_EQ(n_train + output(split, "val").at("n_designs").as_int64() + output(split, "test").at("n_designs").as_int64(),
            kept);

  const json::value s = output(summary);
  EXPECT_EQ(s.at("n_designs").as_int64(), n_train);
  const auto& branin = s.at("columns").at("branin").as_object();
  // The count covers values that are not NaN, so equality with n_train also says that the
  // calculator produced a number for each training design.
  EXPECT_EQ(branin.at("count").as_int64(), n_train);
  // The summary sees filtered designs only, so its maximum must stay below the filter's limit of
  // 50. The lower bound is just under the function's global minimum of about 0.397887, which no
  // sampled point can undercut.
  EXPECT_LT(branin.at("max").to_number<double>(), 50.0);
  EXPECT_GE(branin.at("min").to_number<double>(), 0.397);
  for (const char* col : {"x1", "x2"}) EXPECT_TRUE(s.at("columns").as_object().contains(col)) << col;

  // The summary's configuration as the catalogue describes it: caching on, its dict is kept across restarts.
  auto node = client->get("/workflows/" + wf + "/nodes/" + summary).json();
  // The summary was added with nothing but a name, so the value seen here is the default filled in
  // by the server.
  EXPECT_TRUE(node.at("config").at("cache_enabled").as_bool()) << json::serialize(node);
}

TEST_F(FirstStudyApi, BadConfigurationIsRefusedAndAFailingNodeReportsItsMessage) {
  // The fractions add up to 0.9 + 0.2 + 0 = 1.1. The request is posted directly because add
  // expects a 201.
  auto refused = client->post("/workflows/" + wf + "/nodes",
                              R"({"node_type": "dataset_split", "config": {"fractions": {"train": 0.9, "val": 0.2, "test": 0}}})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("Fractions must add up to 1"), std::string::npos) << refused.body;

  // An expression that cannot parse is refused when it is set, with where it fails.
  struct Bad {
    const char* type;
    const char* config;
    // Compared in full, so the wording and the position are both fixed. Positions count from 0 and
    // include leading blanks: in ' x = 1' the '=' is at 3. For '2 * (x', six characters long,
    // position 6 is one past the last character, where the bracket should have been.
    const char* detail;
  } bad[] = {
      {"expression_filter", R"({"expression": " x = 1"})",
       "Failed to add node: Filter expression ' x = 1': Unexpected token: = at position 3"},
      {"calculator", R"({"column_name": "y", "expression": "2 * (x"})",
       "Failed to add node: Expression '2 * (x': A closing ')' is missing at the end (at position 6)"},
  };
  for (const auto& b : bad) {
    auto r = client->post("/workflows/" + wf + "/nodes",
                          std::string(R"({"node_type": ")") + b.type + R"(", "config": )" + b.config + "}");
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(std::string(r.json().at("detail").as_string()), b.detail);
  }
  const std::string doe = add("doe_sampler", R"({"n_samples": 5, "variables": [{"name": "x", "lower_bound": 0, "upper_bound": 1}]})");
  // Accepted although no column is called nope: the syntax is valid, and at this point the node
  // has no input to compare names with.
  const std::string calc = add("calculator", R"({"column_name": "y", "expression": "2 * nope"})");
  auto patched = client->patch("/workflows/" + wf + "/nodes/" + calc, R"({"config": {"expression": "x *"}})");
  EXPECT_EQ(patched.status, 400) << patched.body;
  // A refused patch must leave the stored configuration as it was, so the earlier expression is
  // still there and is the one that runs below.
  EXPECT_EQ(str(client->get("/workflows/" + wf + "/nodes/" + calc).json().at("config"), "expression"), "2 * nope");

  // One that parses but names no column fails at the run, and the node says why.
  connect(doe, calc);
  // Only the calculator is asked to run, and the sampler has not run before. The calculator needs
  // the sampler's columns to find that nope is missing, so executing a node also runs what it
  // depends on.
  auto r = client->post("/workflows/" + wf + "/nodes/" + calc + "/execute");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("nope"), std::string::npos) << r.body;
  // The failure stays on the node after the failed request, so a client that reads the node later
  // still finds the cause.
  auto node = client->get("/workflows/" + wf + "/nodes/" + calc).json();
  EXPECT_EQ(str(node, "status"), "failed");
  EXPECT_NE(str(node, "error_message").find("nope"), std::string::npos);
}

// A change that alters what a node computes leaves no outputs of the old
// configuration on show, downstream included; renaming or describing it keeps them.
TEST_F(FirstStudyApi, ChangingWhatANodeComputesInvalidatesItAndWhatFollows) {
  const std::string doe = add("doe_sampler", R"({"name": "DOE", "n_samples": 20, "seed": 1, "variables": [
      {"name": "x1", "lower_bound": 0, "upper_bound": 1}]})");
  const std::string calc = add("calculator", R"({"name": "Twice", "column_name": "y", "expression": "2*x1"})");
  connect(doe, calc);
  auto status = [&](const std::string& node) {
    auto r = client->get("/workflows/" + wf + "/nodes/" + node);
    EXPECT_EQ(r.status, 200) << r.body;
    return str(r.json(), "status");
  };
  // The ASSERT leaves only this lambda, not the test. After a refused patch the checks that follow
  // still run and report the statuses they find.
  auto patch = [&](const std::string& node, const std::string& config) {
    auto r = client->patch("/workflows/" + wf + "/nodes/" + node, R"({"config": )" + config + "}");
    ASSERT_EQ(r.status, 200) << r.body;
  };
  // Both nodes have to be completed first, otherwise a "pending" seen later would prove nothing
  // about invalidation.
  ASSERT_EQ(client->post("/workflows/" + wf + "/execute").status, 200);

  // The patch carries just the two changed fields. Neither affects the sampled values, so the
  // sampler and the calculator behind it both stay completed.
  patch(doe, R"({"name": "Sampler", "description": "twenty designs"})");
  EXPECT_EQ(status(doe), "completed");
  EXPECT_EQ(status(calc), "completed");

  // Another seed gives other designs, so the calculator's result is out of date as well, although
  // its own configuration did not change.
  patch(doe, R"({"seed": 2})");
  EXPECT_EQ(status(doe), "pending");
  EXPECT_EQ(status(calc), "pending");

  // Runs everything again so that the sampler is completed before the calculator is changed.
  // Invalidation follows the connections downstream only, and the sampler must keep its status.
  ASSERT_EQ(client->post("/workflows/" + wf + "/execute").status, 200);
  patch(calc, R"({"expression": "3*x1"})");
  EXPECT_EQ(status(doe), "completed");
  EXPECT_EQ(status(calc), "pending");
}

// A node output too large to hold twice goes out in pieces as it is written;
// the pieces make the same document the whole text would.
TEST_F(FirstStudyApi, LargeOutputStreamsInPieces) {
  // Builds the list of six variables x1 to x6. The separator is put before each entry except the
  // first, since JSON allows no trailing comma.
  std::string variables;
  for (int i = 1; i <= 6; ++i)
    variables += std::string(i > 1 ? ", " : "") + R"({"name": "x)" + std::to_string(i) +
                 R"(", "lower_bound": -5, "upper_bound": 10})";
  const std::string doe = add("doe_sampler", R"({"name": "DOE", "n_samples": 30000, "seed": 4,
      "method": "uniform_random", "variables": [)" + variables + "]}");
  ASSERT_EQ(client->post("/workflows/" + wf + "/nodes/" + doe + "/execute").status, 200);
  // The two queries give documents of different shape. With an output key the data set is under
  // "data"; without one it sits a level deeper, under "outputs" and the output's name. Both have
  // to be streamed.
  for (const char* query : {"?output_key=output", ""}) {
    auto r = client->get("/workflows/" + wf + "/nodes/" + doe + "/outputs" + query);
    ASSERT_EQ(r.status, 200);
    // More than four chunks shows that the body was not sent as one piece. The exact number is
    // left open, as it depends on the piece size.
    EXPECT_GT(r.chunks.size(), 4u);
    const json::value doc = json::parse(r.body);
    // Parsing the joined pieces and serialising the result must give back the same bytes, which
    // catches a piece that is lost, repeated or formatted differently. EXPECT_TRUE keeps a
    // mismatch from printing both huge texts.
    EXPECT_TRUE(json::serialize(doc) == r.body);
    const json::value& data = *query ? doc.at("data") : doc.at("outputs").at("output").at("data");
    const auto& rows = data.at("data").as_array();
    ASSERT_EQ(rows.size(), 30000u);
    // A row holds the design id followed by the six variables, hence 7 cells. Ids start at 1, so
    // the last of 30000 rows begins with 30000, stored as a double like the other cells.
    EXPECT_EQ(rows.back().as_array().size(), 7u);
    EXPECT_EQ(rows.back().as_array()[0].as_double(), 30000.0);
    EXPECT_EQ(data.at("n_designs").as_int64(), 30000);
  }
}

// What a form's parameter pickers offer: each input's columns by name and
// role once its source ran, and the source named while it has not.
TEST_F(FirstStudyApi, InputColumnsNameTheParametersEachInputWillCarry) {
  const std::string doe = add("doe_sampler", R"({"name": "DOE", "n_samples": 30, "seed": 1, "variables": [
      {"name": "x1", "lower_bound": -5, "upper_bound": 10}, {"name": "x2", "lower_bound": 0, "upper_bound": 15}]})");
  const std::string calc = add("calculator", R"({"name": "Branin", "column_name": "branin", "role": "objective",
      "unit": "kg", "expression": "(x2 - 5.1/(4*pi^2)*x1^2 + 5/pi*x1 - 6)^2 + 10"})");
  const std::string split = add("dataset_split", R"({"name": "Split", "seed": 2})");
  // Parameter ids are given out in column order: x1 is 1, x2 is 2 and branin is 3, as the list
  // checked after the run shows. The 3 therefore selects branin as the evaluation to model.
  const std::string poly = add("polynomial_surrogate", R"({"name": "Poly", "evaluation_param_ids": [3]})");
  const std::string opt = add("surrogate_optimizer", R"({"name": "Search", "population_size": 8, "generations": 2})");
  connect(doe, calc);
  connect(calc, split);
  // Like connect, but with the target input named, because the surrogate nodes have several inputs
  // and none of those used here is called "dataset".
  auto link = [&](const std::string& s, const std::string& t, const std::string& input, const std::string& out = "output") {
    auto r = client->post("/workflows/" + wf + "/connections", R"({"source_node_id": ")" + s +
                                                                  R"(", "target_node_id": ")" + t +
                                                                  R"(", "source_output_key": ")" + out +
                                                                  R"(", "target_input_key": ")" + input + R"("})");
    ASSERT_EQ(r.status, 201) << r.body;
  };
  link(split, poly, "train_dataset", "train");
  link(split, poly, "val_dataset", "val");
  link(poly, opt, "surrogate");
  auto columns = [&](const std::string& node) {
    auto r = client->get("/workflows/" + wf + "/nodes/" + node + "/input-columns");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  };

  // Nothing ran yet: every input says which source it waits for, or that nothing is connected.
  json::value before = columns(poly);
  ASSERT_EQ(before.at("inputs").as_array().size(), 3u) << json::serialize(before);
  // A reference into before, as is test below, so before must stay alive and unchanged while they
  // are in use.
  const json::value& train = before.at("inputs").at(0);
  EXPECT_EQ(str(train, "input_key"), "train_dataset");
  EXPECT_EQ(str(train, "state"), "not_run");
  EXPECT_EQ(str(train, "source_node_name"), "Split");
  EXPECT_EQ(str(train, "source_output_key"), "train");
  EXPECT_EQ(str(train, "message"), "'Split' has not run yet: run it to list its columns");
  EXPECT_TRUE(train.at("columns").as_array().empty());
  // The third input was left unconnected on purpose. Its type admits none, so the node can still
  // run without it, as the execution below relies on.
  const json::value& test = before.at("inputs").at(2);
  EXPECT_EQ(str(test, "input_key"), "test_dataset");
  EXPECT_EQ(str(test, "state"), "not_connected");
  EXPECT_EQ(str(test, "message"), "Nothing is connected to 'test_dataset'");
  EXPECT_EQ(str(test, "port_type"), "Union[DataSet, NoneType]");
  // The key is present with a null value, so a client can read it without first testing whether it
  // exists.
  EXPECT_TRUE(test.at("source_node_id").is_null());

  // Running the surrogate also runs the sampler, the calculator and the split. The optimizer is
  // not run, yet its input can be listed afterwards because only the source has to have run.
  ASSERT_EQ(client->post("/workflows/" + wf + "/nodes/" + poly + "/execute").status, 200);
  // Held by value: columns returns a temporary document, and a reference to a part of it would
  // dangle after this statement.
  const json::value after = columns(poly).at("inputs").at(0);
  EXPECT_EQ(str(after, "state"), "available") << json::serialize(after);
  std::vector<std::string> seen;
  for (const auto& c : after.at("columns").as_array())
    seen.push_back(str(c, "name") + ":" + str(c, "role") + ":" + std::to_string(c.at("param_id").as_int64()));
  // Each entry reads name:role:id. Names, roles and ids must have passed through the calculator
  // and the split unchanged, and so must the unit and the bound checked next.
  EXPECT_EQ(seen, (std::vector<std::string>{"x1:design_variable:1", "x2:design_variable:2", "branin:objective:3"}));
  EXPECT_EQ(str(after.at("columns").at(2), "unit"), "kg");
  EXPECT_EQ(after.at("columns").at(0).at("lower_bound").to_number<double>(), -5.0);

  // A trained surrogate offers its inputs and the evaluations it has models for.
  const json::value surrogate = columns(opt).at("inputs").at(0);
  EXPECT_EQ(str(surrogate, "state"), "available") << json::serialize(surrogate);
  seen.clear();
  for (const auto& c : surrogate.at("columns").as_array()) seen.push_back(str(c, "name") + ":" + str(c, "role"));
  EXPECT_EQ(seen, (std::vector<std::string>{"x1:design_variable", "x2:design_variable", "branin:objective"}));

  EXPECT_EQ(client->get("/workflows/" + wf + "/nodes/nope/input-columns").status, 404);
}

// A port's preview: nothing before the node ran (and asking never runs it),
// then the number of designs, the columns with their roles and domains and
// the first rows; a size above the limit is cut to it.
TEST_F(FirstStudyApi, AnOutputPreviewShowsWhatAPortHolds) {
  // With 80 designs there are more rows than a preview may show, so the limit can be told apart
  // from the end of the data further down.
  const std::string doe = add("doe_sampler", R"({"name": "DOE", "n_samples": 80, "seed": 2, "variables": [
      {"name": "material", "domain": "categorical", "levels": ["steel", "alu"]},
      {"name": "x", "lower_bound": 0, "upper_bound": 1}]})");
  const auto preview = [&](const std::string& node, const std::string& key, const std::string& query = "") {
    return client->get("/workflows/" + wf + "/nodes/" + node + "/outputs/" + key + "/preview" + query);
  };
  auto before = preview(doe, "output");
  // A port without a value is a normal answer with a state and a message, not an error status.
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(str(before.json(), "state"), "not_run");
  EXPECT_EQ(str(before.json(), "message"), "Not run yet");
  EXPECT_TRUE(before.json().at("rows").as_array().empty());
  // Still pending after the preview, so asking for it did not start the node.
  EXPECT_EQ(str(client->get("/workflows/" + wf + "/nodes/" + doe).json(), "status"), "pending");

  ASSERT_EQ(client->post("/workflows/" + wf + "/nodes/" + doe + "/execute").status, 200);
  const json::value after = preview(doe, "output", "?rows=3").json();
  EXPECT_EQ(str(after, "state"), "available") << json::serialize(after);
  EXPECT_EQ(str(after, "value_type"), "DataSet");
  EXPECT_EQ(after.at("n_designs").as_int64(), 80);
  EXPECT_EQ(str(after, "message"), "80 designs, 2 columns");
  // The comparison of serialised text also fixes the order of the keys. A categorical column
  // stores level codes, so its two levels give the bounds 0.0 and 1.0.
  EXPECT_EQ(json::serialize(after.at("columns").at(0)),
            R"({"param_id":1,"name":"material","role":"design_variable","unit":null,"lower_bound":0.0,)"
            R"("upper_bound":1.0,"domain":"categorical","levels":["steel","alu"]})");
  // A continuous column leaves the key out instead of sending a default, so a client has to treat
  // a missing domain as continuous.
  EXPECT_FALSE(after.at("columns").at(1).as_object().contains("domain"));
  ASSERT_EQ(after.at("rows").as_array().size(), 3u);
  // Three cells for two columns: the design id comes first and is not counted in the "2 columns"
  // of the message. The third row therefore starts with 3.
  EXPECT_EQ(after.at("rows").at(0).as_array().size(), 3u);
  EXPECT_EQ(after.at("rows").at(2).at(0).to_number<double>(), 3.0);
  EXPECT_EQ(preview(doe, "output", "?rows=1000").json().at("rows").as_array().size(), 50u);

  // An unknown output of a known node and an unknown node are both answered with 404, unlike a
  // known port that has no value yet.
  EXPECT_EQ(preview(doe, "nope").status, 404);
  EXPECT_EQ(preview("nope", "output").status, 404);
}

// An expression checked while it is typed, against the columns of the node's
// input once the source has run.
TEST_F(FirstStudyApi, ExpressionsAreCheckedAgainstTheInputColumns) {
  const std::string doe = add("doe_sampler", R"({"name": "DOE", "n_samples": 5, "variables": [
      {"name": "x1", "lower_bound": 0, "upper_bound": 1}]})");
  const std::string calc = add("calculator", R"({"name": "Twice", "column_name": "y", "expression": "x1 * 2"})");
  const std::string filter = add("expression_filter", R"({"name": "Keep", "expression": ""})");
  connect(doe, calc);
  connect(calc, filter);
  // Checks a text without storing it, so the node's own expression stays in force. The type is
  // part of the route and must match the node. Serialising the body escapes quotes in the
  // expression, which pasting it into a string would not.
  auto check = [&](const std::string& type, const std::string& node, const std::string& expression) {
    auto r = client->post("/workflows/" + wf + "/" + type + "/" + node + "/check-expression",
                          json::serialize(json::object{{"expression", expression}}));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  };
  json::value before = check("calculator", calc, "nosuch + x1 +");
  EXPECT_FALSE(before.at("columns_known").as_bool());
  EXPECT_EQ(str(before, "columns_message"), "'DOE' has not run yet: names are checked once it has");
  // One finding and not two: the syntax error is reported, while nosuch goes unmentioned because
  // the columns are not known yet. The text is 13 characters long, so a start of 13 points just
  // past its end, where an operand is missing.
  ASSERT_EQ(before.at("findings").as_array().size(), 1u) << json::serialize(before);
  EXPECT_EQ(before.at("findings").at(0).at("start").as_int64(), 13);

  // Running the source is enough. The calculator itself has not run, but its input columns are now
  // known.
  ASSERT_EQ(client->post("/workflows/" + wf + "/nodes/" + doe + "/execute").status, 200);
  json::value after = check("calculator", calc, "nosuch + x1");
  EXPECT_TRUE(after.at("columns_known").as_bool());
  EXPECT_FALSE(after.at("valid").as_bool());
  // The end is exclusive: nosuch covers characters 0 to 5, so the range is 0 to 6.
  EXPECT_EQ(json::serialize(after.at("findings")),
            R"([{"start":0,"end":6,"message":"'nosuch' is not a column of the input"}])");
  EXPECT_EQ(json::serialize(after.at("columns")), R"(["x1"])");
  EXPECT_TRUE(check("calculator", calc, "x1 * 2").at("valid").as_bool());

  // The filter's input is the calculator's output, so y can only be checked once the calculator
  // has run.
  ASSERT_EQ(client->post("/workflows/" + wf + "/nodes/" + calc + "/execute").status, 200);
  EXPECT_TRUE(check("expression_filter", filter, "y < 1 AND x1 > 0").at("valid").as_bool());
  EXPECT_EQ(str(check("expression_filter", filter, "z < 1").at("findings").at(0), "message"),
            "'z' is not a column of the input");
  // The route of one node type refuses a node of another.
  EXPECT_EQ(client->post("/workflows/" + wf + "/calculator/" + filter + "/check-expression", R"({"expression": ""})").status,
            400);
}
