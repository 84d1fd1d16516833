// The real executable while its database refuses writes (a table it writes to
// is gone): a change is answered 503 and the service shows what is stored;
// a background execution's save is retried until the database takes it, with
// /health degraded meanwhile, and its results survive a kill afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/killed_life.h"
#include "support/service.h"
#include "zalvek_tarnova/platform/json.h"
#include "zalvek_tarnova/storage/db/base.h"
#include "zalvek_tarnova/storage/db/session.h"

using namespace tarnova;
using namespace tarnova::test_support;
namespace fs = std::filesystem;

namespace {

// Drops a table of the service's database from beside it, and puts it back as it was.
class BrokenTable {
 public:
  BrokenTable(const fs::path& file, std::string table)
      : engine_(db::create_database_engine("sqlite:///" + file.string())), table_(std::move(table)) {
    engine_->run_blocking([this](db::Session& s) {
      ddl_ = std::get<std::string>(s.query("SELECT sql FROM sqlite_master WHERE name = ?", {db::SqlValue(table_)}).at(0).at(0));
      s.execute("DROP TABLE " + table_);
      s.commit();
    });
  }
  void repair() {
    engine_->run_blocking([this](db::Session& s) {
      s.execute(ddl_);
      s.commit();
    });
  }
  ~BrokenTable() { engine_->dispose_blocking(); }

 private:
  std::shared_ptr<db::Engine> engine_;
  std::string table_, ddl_;
};

std::string health_degraded(const Service& s) {
  const json::value h = s("GET", "/health").json();
  const auto* d = h.as_object().if_contains("degraded");
  return d ? std::string(d->as_string()) : "";
}

}  // namespace

TEST_F(ProcessTest, ChangesTheDatabaseRefusesAreAnswered503AndBackgroundSavesAreRetried) {
  const fs::path data = dir / "data";
  std::string calc;
  std::string wf;
  std::string outputs;
  {
    Service s(dir, data);
    ASSERT_TRUE(s.ready()) << s.process().err();
    const HttpWorkflow w = HttpWorkflow::create(s, "Stored name");
    wf = w.id;
    const std::string doe = w.add(R"({"node_type": "doe_sampler", "config": {"name": "DOE", "n_samples": 20, "seed": 1,
        "variables": [{"name": "x", "lower_bound": 0, "upper_bound": 1}]}})");
    calc = w.add(R"({"node_type": "calculator", "config": {"name": "f", "column_name": "f", "expression": "x * 2"}})");
    w.connect(doe, calc);

    BrokenTable broken(data / "tarnova.db", "workflow_connections");
    // A change is refused as not stored, and the service shows the stored state.
    const Answer renamed = s("PATCH", "/workflows/" + wf, R"({"name": "Never stored"})");
    EXPECT_EQ(renamed.status, 503);
    EXPECT_EQ(renamed.body, R"({"detail":"Could not save workflow ')" + wf +
                                R"(': no such table: workflow_connections"})");
    EXPECT_EQ(text(s("GET", "/workflows/" + wf).json(), "name"), "Stored name");
    const Answer created = s("POST", "/workflows/", R"({"name": "Never created"})");
    EXPECT_EQ(created.status, 503) << created.body;
    EXPECT_EQ(s("GET", "/workflows/").json().as_array().size(), 1u);
    EXPECT_EQ(health_degraded(s), "");  // a refused change is the client's to retry

    // A background execution has no client waiting: its save is retried.
    const Answer started = s("POST", "/tasks/workflows/" + wf + "/execute-background");
    ASSERT_EQ(started.status, 200) << started.body;
    ASSERT_EQ(wait_for_task(s, text(started.json(), "task_id")), "completed");
    EXPECT_NE(health_degraded(s).find("1 workflow with results not saved yet, saving is retried: no such table"),
              std::string::npos)
        << health_degraded(s);
    outputs = s("GET", "/workflows/" + wf + "/nodes/" + calc + "/outputs").body;

    broken.repair();
    std::string degraded = "not cleared";
    for (int i = 0; i < 400 && !degraded.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      degraded = health_degraded(s);
    }
    EXPECT_EQ(degraded, "");
    s.process().signal(SIGKILL);
    s.process().wait();
  }
  Service again(dir, data);
  ASSERT_TRUE(again.ready()) << again.process().err();
  EXPECT_EQ(text(again("GET", "/workflows/" + wf).json(), "name"), "Stored name");
  const json::value nodes = again("GET", "/workflows/" + wf + "/nodes").json();
  EXPECT_EQ(text(nodes.as_array().at(1), "status"), "completed");
  EXPECT_EQ(again("GET", "/workflows/" + wf + "/nodes/" + calc + "/outputs").body, outputs);
}
