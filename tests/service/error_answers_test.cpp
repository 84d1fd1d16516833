// One place turns a failed action into its answer: each kind of error gets
// its status, and an error the service did not expect (a bug) keeps the
// handler's answer but is logged with its trace.
#include <gtest/gtest.h>

#include <stdexcept>

#include "support/log_capture.h"
#include "zalvek_tarnova/api/errors.h"
#include "zalvek_tarnova/platform/errors.h"
#include "zalvek_tarnova/platform/http/app.h"
#include "zalvek_tarnova/platform/http/test_client.h"
#include "zalvek_tarnova/tasks/progress.h"

using namespace tarnova;

namespace {

TEST(ErrorAnswers, EachKindGetsItsStatusAndOnlyBugsAreLogged) {
  // The statuses differ so that the table can tell the two apart: expected kinds without a status
  // of their own take 400, the unexpected one takes 500. Both get the prefix, while not found,
  // conflict and rejected keep their bare message.
  const api::FailureAnswer how{.prefix = "Failed to add node: ", .status = 400, .internal_status = 500};
  struct Case {
    std::exception_ptr error;
    int status;
    // The whole text expected in the answer, with the prefix where one is added.
    std::string detail;
    bool logged;
  };
  const std::vector<Case> cases = {
      {std::make_exception_ptr(NotFoundError("Workflow 'w' not found")), 404, "Workflow 'w' not found", false},
      {std::make_exception_ptr(ConflictError("Node 'n' already has a running task: t")), 409,
       "Node 'n' already has a running task: t", false},
      {std::make_exception_ptr(RejectedError("Connection validation failed: x")), 422,
       "Connection validation failed: x", false},
      {std::make_exception_ptr(ValueError("Unknown node type: q")), 400, "Failed to add node: Unknown node type: q",
       false},
      {std::make_exception_ptr(TypeError("wrong")), 400, "Failed to add node: wrong", false},
      {std::make_exception_ptr(CancelledException()), 400, "Failed to add node: Task was cancelled", false},
      {std::make_exception_ptr(std::out_of_range("vector::at")), 500, "Failed to add node: vector::at", true},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so a line logged by an earlier one is not counted again.
    test_support::LogCapture logs;
    const http::Response r = api::failure_response(c.error, how);
    EXPECT_EQ(r.status, c.status) << c.detail;
    EXPECT_EQ(json::parse(r.body).at("detail"), json::value(c.detail));
    const auto lines = logs.with_message_prefix("Unexpected error: ");
    // Has to stop the test on a mismatch, because `lines[0]` is read below.
    ASSERT_EQ(lines.size(), c.logged ? 1u : 0u) << c.detail;
    if (c.logged) {
      EXPECT_EQ(lines[0]->level, logging::Level::Error);
      // The text belongs to the single logged case in the table; a second one with another message
      // would need its own.
      EXPECT_NE(lines[0]->exception.find("vector::at"), std::string::npos) << lines[0]->exception;
    }
  }
}

// Every route answers failures through the router's one mapping: a route
// that says nothing answers only the kinds with statuses of their own and
// leaves the rest to the web layer; a route that words its failures answers
// refused input with its prefix and status.
TEST(ErrorAnswers, EveryRouteAnswersThroughTheRoutersMapping) {
  http::Application app;
  auto& r = app.router();
  r.set_failure_mapping(api::answer_failure);
  std::exception_ptr next;
  auto fail = [&next](http::Request&) -> http::awaitable<http::Response> {
    std::rethrow_exception(next);
    co_return http::Response::empty(200);
  };
  r.add("GET", "/plain", {}, {}, fail);
  r.add("GET", "/worded", {}, {.failure = {.prefix = "Failed to add node: "}}, fail);
  struct Case {
    std::exception_ptr error;
    int plain;
    int worded;
  };
  const std::vector<Case> cases = {
      {std::make_exception_ptr(NotFoundError("Workflow 'w' not found")), 404, 404},
      {std::make_exception_ptr(ConflictError("busy")), 409, 409},
      {std::make_exception_ptr(UnavailableError("Could not save workflow 'w': gone")), 503, 503},
      {std::make_exception_ptr(ValueError("Unknown node type: q")), 500, 400},
      {std::make_exception_ptr(std::out_of_range("vector::at")), 500, 400},
  };
  http::TestClient c(app);
  for (const auto& k : cases) {
    next = k.error;
    const std::string what = api::failure_response(k.error, api::kNotFoundOnly).body;
    EXPECT_EQ(c.get("/plain").status, k.plain) << what;
    const auto worded = c.get("/worded");
    EXPECT_EQ(worded.status, k.worded) << what;
    if (k.worded == 400) {
      EXPECT_EQ(worded.json().at("detail").as_string().rfind("Failed to add node: ", 0), 0u);
    }
  }
}

// A body the route declares optional may be left out (its record's defaults)
// but, when given, is read and checked like any other.
TEST(ErrorAnswers, AnOptionalBodyMayBeLeftOutButNotMalformed) {
  struct Options {
    bool parallel = true;
    static const records::RecordDef<Options>& record_def() {
      static const auto def = records::RecordDef<Options>("Options").field("parallel", &Options::parallel);
      return def;
    }
  };
  http::Application app;
  app.router().add<Options>("POST", "/run", {}, {.body_optional = true},
                            [](http::Request&, Options& o) -> http::awaitable<http::Response> {
                              co_return http::Response::json_text(200, o.parallel ? "true" : "false");
                            });
  http::TestClient c(app);
  EXPECT_EQ(c.post("/run", "").body, "true");
  EXPECT_EQ(c.post("/run", " \n").body, "true");
  EXPECT_EQ(c.post("/run", R"({"parallel": false})").body, "false");
  EXPECT_EQ(c.post("/run", "{").status, 422);
  EXPECT_EQ(c.post("/run", R"({"parallel": "often"})").status, 422);
}

}  // namespace
