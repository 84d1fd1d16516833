// The design-pool proxy over HTTP against a scripted stand-in application.
#include <gmock/gmock.h>

#include <boost/asio/co_spawn.hpp>

#include "builtin_fixtures.h"
#include "support/fake_design_app.h"
#include "support/tasks.h"
#include "zalvek_tarnova/api/main.h"
#include "zalvek_tarnova/api/workflow_dependencies.h"
#include "zalvek_tarnova/integrations/zalvek_client.h"
#include "zalvek_tarnova/platform/http/test_client.h"
#include "zalvek_tarnova/storage/workflows.h"

using namespace tarnova;
using http::TestClient;
using ::test_support::FakeDesignApp;
using ::test_support::FakeReply;
using ::test_support::ScopedEnv;
using ::test_support::SeenRequest;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

namespace {

constexpr const char* kRuns = R"({"runs": [{"name": "Wing study", "runid": 3.0}, {"name": "Other", "runid": 5}]})";

// Variables a and b, evaluations f (objective), g and c, constraint c.
constexpr const char* kPool = R"({
  "design_variables": [
    {"active": true, "dbid": 11, "lower_bound": 0, "name": "a", "upper_bound": 2},
    {"active": true, "dbid": 12, "lower_bound": -1, "name": "b", "upper_bound": 1}],
  "evaluations": [{"dbid": 21, "name": "f", "objective": 1}, {"dbid": 22, "name": "g", "objective": 0},
                  {"dbid": 23, "name": "c", "objective": 0}],
  "constraints": [{"comperator": "<=", "considered": true, "dbid": 31, "name": "c"}],
  "designs": [
    {"dbid": 101, "name": "d1", "runid": 3, "state": "done", "design_variables": [0.5, -0.5],
     "evaluations": [10, 20, 999], "constraints": [{"limit": 1, "monitor": 0.25, "state": "satisfied"}]},
    {"dbid": 102, "name": "d2", "runid": 3, "state": "done", "design_variables": [1.5, 0.5],
     "evaluations": [11, 21, 998], "constraints": [{"limit": 1, "monitor": 3, "state": "violated"}]}]})";

// Answers the listing with kRuns and every pool with `pool` (or the given reply).
FakeDesignApp::Script pools(FakeReply pool, FakeReply listing = {.body = kRuns}) {
  // Captures both replies by value because the script runs long after this function has returned.
  // Only the exact listing target, trailing slash included, gets the listing; any other target
  // gets the pool whatever its run id, so run 4 yields the same designs as run 3.
  return [=](const SeenRequest& r) { return r.target == "/experimental/designpool/" ? listing : pool; };
}

class DesignPoolApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client towards the application outlives a single test, so it is closed before and after
    // each one. Otherwise a test could inherit a connection set up for the address, timeout or
    // retry count of an earlier one.
    integrations::close_zalvek_client();
    app = api::build_app(false);
    client = std::make_unique<TestClient>(*app);
  }
  void TearDown() override { integrations::close_zalvek_client(); }

  FakeDesignApp fake;
  ScopedEnv base{"ZALVEK_BASE_URL", fake.base_url().c_str()};
  // Half a second keeps tests of an unresponsive application short; the cancellation test
  // overrides it, since it needs a longer wait.
  ScopedEnv timeout{"ZALVEK_TIMEOUT", "0.5"};
  // Counts attempts in total, not repeats after the first: with 2, a dead application sees exactly
  // two requests.
  ScopedEnv retries{"ZALVEK_MAX_RETRIES", "2"};
  ScopedEnv key{"ZALVEK_API_KEY", nullptr};
  std::unique_ptr<http::Application> app;
  std::unique_ptr<TestClient> client;
};

// Copies the text out, since the parsed document is a temporary that ends with this statement. A
// body without a string "detail" throws here instead of comparing as empty.
std::string detail(const http::TestResponse& r) { return std::string(r.json().at("detail").as_string()); }

TEST_F(DesignPoolApi, ListsThePoolsInTheApplicationsOrder) {
  fake.answer({.body = kRuns});
  auto r = client->get("/zalvekproxy/designpool");
  ASSERT_EQ(r.status, 200) << r.body;
  // Run id 3.0 in the listing comes out as the integer 3. Description and design count are null
  // because the listing carries neither.
  EXPECT_EQ(r.json(), json::parse(R"([
    {"runid": 3, "name": "Wing study", "description": null, "design_count": null},
    {"runid": 5, "name": "Other", "description": null, "design_count": null}])"));
}

TEST_F(DesignPoolApi, AnswersAPoolAsADataSet) {
  fake.script(pools({.body = kPool}));
  auto r = client->get("/zalvekproxy/designpool/3");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::object body = r.json().as_object();  // a copy: the answer's document is a temporary
  EXPECT_EQ(body.at("name"), "Wing study");
  EXPECT_EQ(body.at("description"), "Design pool data from ZALVEK run ID 3");
  // Six columns: the design's dbid as column 0, then a, b, f, g and c. The evaluation c shares its
  // name with the constraint and gets no column of its own.
  EXPECT_EQ(body.at("column_ids"), json::parse("[0, 1, 2, 3, 4, 5]"));
  // First row traced: dbid 101, variables 0.5 and -0.5, evaluations 10 and 20, then the
  // constraint's monitor value 0.25. The 999 of evaluation c is dropped and the limit is not used.
  // The numbers are written as doubles because Boost.JSON does not treat 101 and 101.0 as equal.
  EXPECT_EQ(body.at("data"), json::parse("[[101.0, 0.5, -0.5, 10.0, 20.0, 0.25], [102.0, 1.5, 0.5, 11.0, 21.0, 3.0]]"));
  const json::array& params = body.at("parameters").as_array();
  // One fewer than the columns: column 0, the design's dbid, is no parameter, so parameter ids
  // start at 1.
  ASSERT_EQ(params.size(), 5u);
  EXPECT_EQ(params[0], json::parse(R"({"id": 1, "zalvek_dbid": 11, "name": "a", "type": "design_variable",
    "lower_bound": 0.0, "upper_bound": 2.0, "unit": null, "description": "Design variable from ZALVEK: a",
    "is_objective": false, "is_constraint": false, "metadata": {}})"));
  // The last parameter is c, described as the constraint and not as the evaluation of the same
  // name.
  EXPECT_EQ(params[4].at("is_constraint"), true);
  const json::object& summary = body.at("summary").as_object();
  EXPECT_EQ(summary.at("n_variables").to_number<int>(), 2);
  // The summary counts what the application sent, so evaluation c is included here although it has
  // no column.
  EXPECT_EQ(summary.at("n_evaluations").to_number<int>(), 3);
  EXPECT_EQ(summary.at("n_constraints").to_number<int>(), 1);
  EXPECT_TRUE(body.at("created_date").is_string());

  // Nothing is kept: a second request calls the application twice more.
  ASSERT_EQ(client->get("/zalvekproxy/designpool/3").status, 200);
  // Two requests of two calls each; the listing is fetched again as well, not only the pool.
  ASSERT_EQ(fake.requests().size(), 4u);
  EXPECT_EQ(fake.requests()[0].target, "/experimental/designpool/");
  EXPECT_EQ(fake.requests()[1].target, "/experimental/designpool/3");
}

TEST_F(DesignPoolApi, NamesAnUnlistedPoolByItsRunId) {
  fake.script(pools({.body = kPool}));
  auto pool = client->get("/zalvekproxy/designpool/4");
  ASSERT_EQ(pool.status, 200) << pool.body;
  // Run 4 is missing from the listing but its pool can be fetched, so the name is made up from the
  // run id. The data set and the info answer use different prefixes.
  EXPECT_EQ(pool.json().at("name"), "ZALVEK_DesignPool_4");
  auto info = client->get("/zalvekproxy/designpool/4/info");
  ASSERT_EQ(info.status, 200) << info.body;
  // One objective, because only f carries objective 1; g and c are evaluations with 0 and are not
  // counted.
  EXPECT_EQ(info.json(), json::parse(R"({"runid": 4, "name": "DesignPool_4", "design_count": 2,
    "variable_count": 2, "objective_count": 1, "constraint_count": 1})"));
  EXPECT_EQ(client->get("/zalvekproxy/designpool/3/info").json().at("name"), "Wing study");
}

// The application's name for a pool becomes the data set's name, cut to what
// the stores keep; a name that fits is kept whole.
TEST_F(DesignPoolApi, APoolNameLongerThanTheStoresKeepIsCut) {
  // 255 characters is the longest name that fits, so 300 has to be cut and 255 must pass
  // unchanged.
  const std::string long_name(300, 'w'), fitting(255, 'f');
  fake.script(pools({.body = kPool}, {.body = R"({"runs": [{"name": ")" + long_name + R"(", "runid": 3},
    {"name": ")" + fitting + R"(", "runid": 4}]})"}));
  auto cut = client->get("/zalvekproxy/designpool/3");
  ASSERT_EQ(cut.status, 200) << cut.body.substr(0, 200);
  // 254 characters plus the ellipsis make 255. The limit counts characters, not bytes: the
  // ellipsis alone takes three bytes in UTF-8.
  EXPECT_EQ(cut.json().at("name").as_string(), std::string(254, 'w') + "\u2026");
  EXPECT_EQ(client->get("/zalvekproxy/designpool/4").json().at("name").as_string(), fitting);
}

TEST_F(DesignPoolApi, EmptyPoolGivesNoRows) {
  // The four lists are present but empty, which is a valid pool. Leaving them out, as the "pool
  // without members" case below does, is a 502 instead.
  fake.script(pools({.body = R"({"constraints": [], "design_variables": [], "evaluations": [], "designs": []})"}));
  auto r = client->get("/zalvekproxy/designpool/3");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("data"), json::array());
  EXPECT_EQ(r.json().at("summary").at("n_designs").to_number<int>(), 0);
}

TEST_F(DesignPoolApi, MapsFailuresInOrder) {
  std::string duplicate = kPool;
  // Renames evaluation g to a, which collides with the design variable a. The replaced text is 11
  // characters long, so a change to the spelling in kPool must be matched here.
  duplicate.replace(duplicate.find(R"("name": "g")"), 11, R"("name": "a")");
  std::string with_null = kPool;
  // Puts a null into the first design's variables, again replacing 11 characters.
  with_null.replace(with_null.find("[0.5, -0.5]"), 11, "[null, -0.5]");
  struct Case {
    const char* what;
    std::string target;
    FakeDesignApp::Script script;
    int status;
    std::string detail_start;
  };
  // An upstream error status is passed on, with a 404 reworded for a single pool but not for the
  // listing. An answer that cannot be read is 502, and a readable pool that makes no valid data
  // set is 500. The doubled prefix arises because the client's message already starts with it and
  // the route adds its own. The error text is the "detail" of a JSON body, or else the raw body.
  // The 8 MiB bodies check that it is shortened.
  const std::vector<Case> cases = {
      {"pool missing", "/zalvekproxy/designpool/4", pools({.status = 404, .body = R"({"detail": "no run"})"}), 404,
       "Design pool with run ID 4 not found"},
      {"listing 404 on info", "/zalvekproxy/designpool/4/info", pools({}, {.status = 404, .body = "gone"}), 404,
       "Design pool with run ID 4 not found"},
      {"listing 404 on the listing", "/zalvekproxy/designpool", pools({}, {.status = 404, .body = "gone"}), 404,
       "ZALVEK API error: ZALVEK API error: 404 - gone"},
      {"application busy", "/zalvekproxy/designpool/4", pools({.status = 503, .body = R"({"detail": "busy"})"}), 503,
       "ZALVEK API error: ZALVEK API error: 503 - busy"},
      {"key refused", "/zalvekproxy/designpool/4/info", pools({}, {.status = 401, .body = R"({"detail": "denied"})"}),
       401, "ZALVEK API error: ZALVEK API error: 401 - denied"},
      {"null value", "/zalvekproxy/designpool/4", pools({.body = with_null}), 502,
       "ZALVEK API error: Failed to parse design pool response: "},
      {"listing unreadable", "/zalvekproxy/designpool", pools({}, {.body = "[]"}), 502,
       "ZALVEK API error: Failed to parse design pools response: "},
      {"repeated name", "/zalvekproxy/designpool/4", pools({.body = duplicate}), 500,
       "Failed to process design pool data: Column IDs must be unique"},
      {"pool without members", "/zalvekproxy/designpool/4/info", pools({.body = "{}"}), 502,
       "ZALVEK API error: Failed to parse design pool response: "},
      {"redirected", "/zalvekproxy/designpool/4", pools({.status = 302, .headers = {{"Location", "/login"}}}), 502,
       "ZALVEK API error: Failed to parse design pool response: the application answered 302, a redirect to "
       "/login, which is not followed"},
      {"huge error body", "/zalvekproxy/designpool/4", pools({.status = 500, .body = std::string(8u << 20, 'x')}),
       500, "ZALVEK API error: ZALVEK API error: 500 - xxxx"},
      {"huge error body on the listing", "/zalvekproxy/designpool",
       pools({}, {.status = 503, .body = R"({"detail": ")" + std::string(8u << 20, 'y') + "\"}"}), 503,
       "ZALVEK API error: ZALVEK API error: 503 - yyyy"},
  };
  // The cases run against one application and one client, so a failure must leave nothing behind
  // that changes the next answer.
  for (const auto& c : cases) {
    fake.script(c.script);
    auto r = client->get(c.target);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body.substr(0, 200);
    EXPECT_THAT(detail(r), StartsWith(c.detail_start)) << c.what;
    // The application's texts are quoted, not passed on whole.
    EXPECT_LE(detail(r).size(), 4096u) << c.what;
  }
  // A run id that is not an integer is refused as invalid input, not reported as a missing pool.
  EXPECT_EQ(client->get("/zalvekproxy/designpool/four").status, 422);
}

TEST_F(DesignPoolApi, ServesOtherRequestsWhileTheApplicationIsDead) {
  fake.answer({.drop = true});
  // The request is built by hand and started as a coroutine, so that the test can go on while it
  // is pending.
  http::Request req;
  req.method = "GET";
  req.path = req.raw_path = "/zalvekproxy/designpool/7";
  req.headers.add("host", "testserver");
  req.client_host = "testclient";
  http::Response proxied;
  bool done = false;
  // The coroutine refers to the test's locals, so proxied may be read only once done is set. An
  // exception is not kept, but it would leave proxied unfilled and fail the status check below.
  boost::asio::co_spawn(
      async::loop(), [&]() -> http::awaitable<void> { proxied = co_await app->handle(req); },
      [&](std::exception_ptr) { done = true; });
  TestClient::run_until([&] { return fake.requests().size() == 1; }, 5s);
  auto root = client->get("/");  // during the back-off wait
  EXPECT_EQ(root.status, 200);
  // Still pending, which shows that the root request was answered in the middle of the proxied one
  // and not after it.
  EXPECT_FALSE(done);
  ASSERT_TRUE(TestClient::run_until([&] { return done; }, 10s));
  EXPECT_EQ(proxied.status, 502);
  EXPECT_THAT(proxied.body, HasSubstr("ZALVEK API error: Request error: "));
  // Both permitted attempts were made, and the 502 came only after the second.
  EXPECT_EQ(fake.requests().size(), 2u);
}

TEST_F(DesignPoolApi, ABrokenConfigurationIsTriedAgainOnTheNextRequest) {
  fake.answer({.body = kRuns});
  {
    // Overrides the fixture's 2 until the block ends. The client was closed in SetUp, so this
    // request has to read the setting, and a fractional count is rejected.
    ScopedEnv bad("ZALVEK_MAX_RETRIES", "3.5");
    EXPECT_EQ(client->get("/zalvekproxy/designpool").status, 500);
  }
  // With the valid value restored, the same application recovers without a restart: the failed
  // setup was not remembered.
  EXPECT_EQ(client->get("/zalvekproxy/designpool").status, 200);
}

TEST_F(DesignPoolApi, IsTheFirstPublishedGroup) {
  auto r = client->get("/openapi.json");
  ASSERT_EQ(r.status, 200);
  // Kept in a variable because paths refers into it.
  const json::value doc = r.json();
  const json::object& paths = doc.at("paths").as_object();
  ASSERT_FALSE(paths.empty());
  // Boost.JSON objects keep insertion order, so the first key is the first path in the published
  // document.
  EXPECT_EQ(paths.begin()->key(), "/zalvekproxy/designpool");
  ASSERT_TRUE(paths.contains("/zalvekproxy/designpool/{runid}/info"));
  EXPECT_EQ(paths.at("/zalvekproxy/designpool/{runid}").at("get").at("tags"), json::parse(R"(["zalvek-proxy"])"));
  EXPECT_TRUE(doc.at("components").at("schemas").as_object().contains("DataSetResponse"));
}

}  // namespace

namespace {

// Workflows of the built-in node types, edited over HTTP.
class DesignPoolWorkflow : public DesignPoolApi {
 protected:
  void SetUp() override {
    // Must come first, since it creates the client used to make the workflow.
    DesignPoolApi::SetUp();
    builtin_test::builtin_registry();
    auto made = client->post("/workflows/", R"({"name": "Pool study"})");
    ASSERT_EQ(made.status, 201) << made.body;
    wf = std::string(made.json().at("workflow_id").as_string());
  }
  // Config is pasted into the request as it stands, so it must be a valid JSON object. A failed
  // add is recorded and yields an empty id; ASSERT_EQ is not possible in a function that returns a
  // value.
  std::string add(const std::string& type, const std::string& config) {
    auto r = client->post("/workflows/" + wf + "/nodes", R"({"node_type": ")" + type + R"(", "config": )" + config + "}");
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? std::string(r.json().at("node_id").as_string()) : std::string();
  }
  // Serves both tasks and nodes, whose answers each have a top-level "status".
  std::string status_of(const std::string& path) {
    return std::string(client->get(path).json().at("status").as_string());
  }
  std::string wf;
};

// A design pool imported into a workflow and computed on by a calculator, over HTTP.
TEST_F(DesignPoolWorkflow, ImportNodeFeedsAWorkflow) {
  fake.script(pools({.body = kPool}));
  const std::string pool = add("designpool_import", R"({"name": "Pool", "runid": 3})");
  const std::string calc = add("calculator", R"({"name": "Sum", "column_name": "s", "expression": "a + b"})");
  auto link = client->post("/workflows/" + wf + "/connections",
                           R"({"source_node_id": ")" + pool + R"(", "target_node_id": ")" + calc +
                               R"(", "source_output_key": "output", "target_input_key": "dataset"})");
  ASSERT_EQ(link.status, 201) << link.body;

  auto run = client->post("/workflows/" + wf + "/execute");
  ASSERT_EQ(run.status, 200) << run.body;
  EXPECT_EQ(run.json().at("status"), "completed") << run.body;

  auto out = client->get("/workflows/" + wf + "/nodes/" + pool + "/outputs?output_key=output");
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(out.json().at("data").at("name"), "Wing study");
  auto summed = client->get("/workflows/" + wf + "/nodes/" + calc + "/outputs?output_key=output");
  ASSERT_EQ(summed.status, 200) << summed.body;
  const json::value summed_doc = summed.json();
  const json::array& rows = summed_doc.at("data").at("data").as_array();
  ASSERT_EQ(rows.size(), 2u);
  // The computed column is appended last: 0.5 + -0.5 gives 0 and 1.5 + 0.5 gives 2. These values
  // are exact in binary, so plain equality is enough.
  EXPECT_EQ(rows[0].as_array().back().to_number<double>(), 0.0);
  EXPECT_EQ(rows[1].as_array().back().to_number<double>(), 2.0);

  // A failure of the application is the node's message; the run id is required.
  fake.script(pools({.status = 503, .body = R"({"detail": "busy"})"}));
  // Only the run id is sent. The next execution asks the application again instead of reusing the
  // earlier import, so the 503 shows up.
  auto patched = client->patch("/workflows/" + wf + "/nodes/" + pool, R"({"config": {"runid": 4}})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  auto failed = client->post("/workflows/" + wf + "/execute");
  EXPECT_THAT(failed.body, HasSubstr("ZALVEK API error: 503 - busy"));
  // The missing run id is refused when the node is added, before anything is executed.
  auto refused = client->post("/workflows/" + wf + "/nodes", R"({"node_type": "designpool_import", "config": {}})");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_THAT(refused.body, HasSubstr("runid"));
  test_support::drain_tasks();
}

// A huge error body of the application becomes a bounded message on the
// node, in its listing and in the execution's answer.
TEST_F(DesignPoolWorkflow, AHugeErrorOfTheApplicationIsBoundedOnTheNode) {
  fake.script(pools({.status = 500, .body = std::string(8u << 20, 'x')}));
  const std::string pool = add("designpool_import", R"({"name": "Pool", "runid": 3})");
  auto failed = client->post("/workflows/" + wf + "/execute");
  EXPECT_THAT(failed.body, HasSubstr("ZALVEK API error: 500 - xxxx"));
  // A looser bound than the one on the message, leaving room for the rest of the answer while
  // still far below the 8 MiB sent.
  EXPECT_LT(failed.body.size(), 64u * 1024);
  auto node = client->get("/workflows/" + wf + "/nodes/" + pool);
  ASSERT_EQ(node.status, 200) << node.body.substr(0, 200);
  EXPECT_EQ(node.json().at("status"), "failed");
  const std::string message(node.json().at("error_message").as_string());
  // The prefix appears once here, unlike in the proxy's answers, because no route adds a second
  // one.
  EXPECT_THAT(message, StartsWith("ZALVEK API error: 500 - xxxx"));
  EXPECT_LE(message.size(), 4096u);
  for (const std::string& listing : {"/workflows/" + wf, "/workflows/" + wf + "/nodes"}) {
    auto listed = client->get(listing);
    EXPECT_EQ(listed.status, 200) << listing;
    EXPECT_LT(listed.body.size(), 64u * 1024) << listing;
  }
  test_support::drain_tasks();
}

// Cancelling the import's task while the application is slow to send the pool
// interrupts the wait: the task ends cancelled long before the application
// would have answered or the client timed out, and the service works on.
TEST_F(DesignPoolWorkflow, CancellingAnImportEndsItWhileTheApplicationIsSlow) {
  // Replaces the fixture's half second, which would end the wait as a timeout before the cancel
  // could. With a 30 s delay and a 60 s timeout, only the cancellation can finish the task within
  // the 10 s allowed below.
  ScopedEnv patient("ZALVEK_TIMEOUT", "60");
  fake.script(pools({.body = kPool, .delay = 30s}));
  const std::string pool = add("designpool_import", R"({"name": "Pool", "runid": 3})");
  auto started = client->post("/tasks/workflows/" + wf + "/nodes/" + pool + "/execute-background");
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string task(started.json().at("task_id").as_string());
  // The listing has answered; the pool is being waited for.
  ASSERT_TRUE(TestClient::run_until([&] { return fake.requests().size() == 2; }, 5s));
  EXPECT_EQ(status_of("/tasks/" + task), "running");

  ASSERT_EQ(client->post("/tasks/" + task + "/cancel").status, 200);
  // Polls, because the accepted cancel request does not by itself show that the task has ended.
  ASSERT_TRUE(TestClient::run_until([&] { return status_of("/tasks/" + task) != "running"; }, 10s));
  EXPECT_EQ(status_of("/tasks/" + task), "cancelled");
  // The node is marked cancelled as well, not failed.
  EXPECT_EQ(status_of("/workflows/" + wf + "/nodes/" + pool), "cancelled");
  EXPECT_EQ(client->get("/tasks/" + task).json().at("error_message"), "Task was cancelled");

  // Healthy afterwards: other requests are answered and the same import runs to the end.
  EXPECT_EQ(client->get("/health").status, 200);
  // Removes the delay, so the node that was cancelled can run again in the same workflow.
  fake.script(pools({.body = kPool}));
  auto again = client->post("/workflows/" + wf + "/execute");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json().at("status"), "completed") << again.body;
  auto out = client->get("/workflows/" + wf + "/nodes/" + pool + "/outputs?output_key=output");
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(out.json().at("data").at("name"), "Wing study");
  test_support::drain_tasks();
}

}  // namespace
