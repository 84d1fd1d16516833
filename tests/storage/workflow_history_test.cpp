// A workflow's history and its current state after a restore survive a
// restart of the real service, on an SQLite file and on a MariaDB server.
#include <gtest/gtest.h>

#include "storage/db_support.h"
#include "support/service.h"

namespace tarnova::db::test {
namespace {

using test_support::Answer;
using test_support::HttpWorkflow;
using test_support::Service;
using test_support::text;

class WorkflowHistoryRestart : public EngineTest {
 protected:
  void SetUp() override {
    if (!open_database()) GTEST_SKIP() << kNoServer;
  }
  std::unique_ptr<Service> start() {
    auto s = std::make_unique<Service>(dir_.path(), dir_.path() / "data", std::vector<std::string>{"DATABASE_URL=" + url_});
    EXPECT_TRUE(s->ready()) << s->process().err();
    return s;
  }
  static void stop(std::unique_ptr<Service>& s) {
    s->process().signal(SIGTERM);
    EXPECT_EQ(s->process().wait(), 0) << s->process().err();
    s.reset();
  }
};

TEST_P(WorkflowHistoryRestart, RestoreThenRestartKeepsHistoryAndCurrentState) {
  auto s = start();
  ASSERT_TRUE(s->ready());
  HttpWorkflow w = HttpWorkflow::create(*s, "Kept");
  const std::string doe = w.add(R"({"node_type": "doe_sampler", "config": {"name": "DOE", "n_samples": 20,
      "variables": [{"name": "x", "lower_bound": 0, "upper_bound": 1}]}})");
  const std::string calc = w.add(R"({"node_type": "calculator", "config": {"name": "g", "column_name": "g", "expression": "x"}})");
  w.connect(doe, calc);
  ASSERT_EQ((*s)("PATCH", "/workflows/" + w.id + "/nodes/" + doe, R"({"config": {"n_samples": 40}})").status, 200);
  ASSERT_EQ((*s)("POST", "/workflows/" + w.id + "/versions/3/restore").status, 200);  // back before the connection
  const std::string versions = (*s)("GET", "/workflows/" + w.id + "/versions").body;
  const std::string current = (*s)("GET", "/workflows/" + w.id + "/export").body;
  const std::string restored = (*s)("GET", "/workflows/" + w.id + "/versions/6").body;
  // A second workflow, deleted: its versions go with it.
  HttpWorkflow gone = HttpWorkflow::create(*s, "Gone");
  ASSERT_EQ((*s)("DELETE", "/workflows/" + gone.id).status, 204);
  stop(s);

  s = start();
  ASSERT_TRUE(s->ready());
  EXPECT_EQ((*s)("GET", "/workflows/" + w.id + "/versions").body, versions);
  EXPECT_EQ((*s)("GET", "/workflows/" + w.id + "/export").body, current);
  EXPECT_EQ((*s)("GET", "/workflows/" + w.id + "/versions/6").body, restored);
  EXPECT_EQ(restored, (*s)("GET", "/workflows/" + w.id + "/versions/3").body);
  // The history goes on from where it was.
  ASSERT_EQ((*s)("PATCH", "/workflows/" + w.id, R"({"name": "Kept on"})").status, 200);
  const json::value list = (*s)("GET", "/workflows/" + w.id + "/versions?limit=1").json();
  EXPECT_EQ(list.at("versions").at(0).at("version").as_int64(), 7);
  EXPECT_EQ(text(list.at("versions").at(0), "summary"), "renamed workflow 'Kept' \u2192 'Kept on'");
  stop(s);

  // In the table: the rows of the kept workflow, none of the deleted one.
  env_.emplace(ScopedEnv::Vars{{"DATABASE_URL", url_}});
  reset_session_factory();
  reset_engine();
  auto rows = run_on_loop([] {
    return get_async_session([](Session& s) {
      const auto d = s.dialect();
      return s.query("SELECT " + quote_name("workflow_id", d) + ", COUNT(*) FROM " + quote_name("workflow_versions", d) +
                     " GROUP BY " + quote_name("workflow_id", d));
    });
  });
  close_database();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::get<std::string>(rows[0][0]), w.id);
  EXPECT_EQ(as_integer(rows[0][1]), 7);
}

INSTANTIATE_TEST_SUITE_P(Engines, WorkflowHistoryRestart, ::testing::Values(Dialect::sqlite, Dialect::mysql),
                         [](const auto& info) { return info.param == Dialect::sqlite ? "SQLite" : "MariaDB"; });

}  // namespace
}  // namespace tarnova::db::test
