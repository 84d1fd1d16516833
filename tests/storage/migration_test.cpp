// Migrations through sqitch on both engines, with a copy of the project's
// configuration, plan and scripts so that new changes stay in the test.
#include <gtest/gtest.h>

#include "storage/db_support.h"
#include "support/log_capture.h"
#include "zalvek_tarnova/storage/db/migration_utils.h"
#include "zalvek_tarnova/storage/db/models.h"

namespace tarnova::db::test {
namespace {

using tarnova::test_support::LogCapture;

class Migrations : public EngineTest {
 protected:
  void SetUp() override {
    const fs::path source = TARNOVA_SOURCE_DIR;
    root_ = dir_.path() / "project";
    fs::create_directories(root_);
    fs::copy_file(source / "sqitch.conf", root_ / "sqitch.conf");
    fs::copy_file(source / "sqitch.plan", root_ / "sqitch.plan");
    fs::copy(source / "migrations", root_ / "migrations", fs::copy_options::recursive);
    if (!use_database({{"TARNOVA_PROJECT_ROOT", root_.string()}})) GTEST_SKIP() << kNoServer;
  }
  void TearDown() override {
    // Both calls return at once on a skipped run, which googletest still tears down. The registry
    // has to go here, while the test's own database exists, because the drop connects to that
    // database. On MariaDB the registry lies outside it, and the database name depends on the
    // process id alone, so a registry left behind would meet the next test of this process.
    close_database();
    drop_sqitch_registry();
  }
  std::vector<std::string> tables() {
    return run_on_loop([] { return get_async_session([](Session& s) { return s.table_names(); }); });
  }
  // Looks in the engine's own catalogue. MariaDB's statistics view covers the whole server and has
  // a row per index column, so the query is limited to the current database and the result is only
  // tested for being empty.
  bool has_index(const std::string& name) {
    return run_on_loop([name] {
      return get_async_session([name](Session& s) {
        const auto rows = s.dialect() == Dialect::mysql
                              ? s.query("SELECT index_name FROM information_schema.statistics WHERE table_schema = "
                                        "DATABASE() AND index_name = ?",
                                        {name})
                              : s.query("SELECT name FROM sqlite_master WHERE type = 'index' AND name = ?", {name});
        return !rows.empty();
      });
    });
  }

  fs::path root_;
};

TEST_P(Migrations, UpgradeCheckAutogenerateAndDowngrade) {
  // The head comes from the copied plan and is known before anything is deployed; the database
  // itself has no revision yet, which is nullopt rather than an error.
  const std::string first = run_on_loop([] { return get_head_revision(); });
  EXPECT_EQ(run_on_loop([] { return get_current_revision(); }), std::nullopt);
  {
    LogCapture logs;
    EXPECT_TRUE(run_on_loop([] { return check_migration_needed(); }));
    EXPECT_EQ(logs.with_message_prefix("Database not initialized - migration needed").size(), 1u);
  }
  {
    LogCapture logs;
    run_on_loop([] { return run_migrations_async(); });
    EXPECT_EQ(logs.with_message_prefix("Running database migrations...").size(), 1u);
    EXPECT_EQ(logs.with_message_prefix("Database migrations completed successfully").size(), 1u);
  }
  const auto live = tables();
  for (const auto& t : schema_tables()) EXPECT_NE(std::find(live.begin(), live.end(), t.name), live.end()) << t.name;
  EXPECT_EQ(run_on_loop([] { return get_current_revision(); }), first);
  {
    LogCapture logs;
    EXPECT_TRUE(run_on_loop([] { return auto_migrate(); }));
    EXPECT_EQ(logs.with_message_prefix("Database is up to date, no migration needed").size(), 1u);
  }
  // The start-up's table creation on a migrated database changes nothing.
  run_on_loop([] { return init_database(); });

  // An index the declaration has and the database lacks becomes a new change.
  run_on_loop([] {
    // MySQL ties an index name to its table, so the statement needs ON; SQLite index names stand
    // alone in the schema.
    return get_async_session([](Session& s) {
      s.execute(s.dialect() == Dialect::mysql ? "DROP INDEX idx_workflow_name ON workflows"
                                              : "DROP INDEX idx_workflow_name");
      s.commit();
    });
  });
  run_on_loop([] { return dispose_engine(); });
  const std::string added = create_revision("Restore the workflow name index", true);
  EXPECT_EQ(run_on_loop([] { return get_head_revision(); }), added);
  {
    LogCapture logs;
    EXPECT_TRUE(run_on_loop([] { return check_migration_needed(); }));
    EXPECT_EQ(logs.with_message_prefix("Database migration needed: " + first + " -> " + added).size(), 1u);
  }
  EXPECT_TRUE(run_on_loop([] { return auto_migrate(); }));
  EXPECT_TRUE(has_index("idx_workflow_name"));
  EXPECT_EQ(run_on_loop([] { return get_current_revision(); }), added);

  {
    LogCapture logs;
    // "-1" goes back one change, from added to first. The index must vanish with it, so this also
    // runs the revert side of the generated change.
    downgrade_migration("-1");
    EXPECT_EQ(logs.with_message_prefix("Downgrading database to revision -1").size(), 1u);
    EXPECT_EQ(logs.with_message_prefix("Database downgrade completed").size(), 1u);
  }
  EXPECT_FALSE(has_index("idx_workflow_name"));
  EXPECT_EQ(run_on_loop([] { return get_current_revision(); }), first);
}

// A database the service's start-up created (tables, no registry) is at the
// head change for the tool too, and its first upgrade records that.
TEST_P(Migrations, ADatabaseTheServiceCreatedIsAtTheHead) {
  const std::string head = run_on_loop([] { return get_head_revision(); });
  run_on_loop([] { return init_database(); });
  run_on_loop([] { return dispose_engine(); });
  {
    LogCapture logs;
    EXPECT_FALSE(run_on_loop([] { return check_migration_needed(); }));
    EXPECT_EQ(logs.with_message_prefix("Database created by the service: at revision " + head).size(), 1u);
  }
  testing::internal::CaptureStdout();
  show_current_revision();
  // rfind with position 0 can match only at the start, so this checks that the output begins with
  // the name line.
  EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("# Name: " + head + "\n", 0), 0u);
  run_migrations();
  EXPECT_EQ(run_on_loop([] { return get_current_revision(); }), head);
}

INSTANTIATE_TEST_SUITE_P(Engines, Migrations, ::testing::Values(Dialect::sqlite, Dialect::mysql),
                         [](const auto& info) { return info.param == Dialect::sqlite ? "SQLite" : "MariaDB"; });

TEST(MigrationsFaults, AMissingConfigurationNamesTheExpectedPath) {
  TempDir dir;
  ScopedEnv env{{"TARNOVA_PROJECT_ROOT", dir.path().string()},
                {"DATABASE_URL", "sqlite:///" + (dir.path() / "x.db").string()}};
  try {
    run_on_loop([] { return get_head_revision(); });
    FAIL() << "no error";
  } catch (const FileNotFoundError& e) {
    EXPECT_NE(std::string(e.what()).find((dir.path() / "sqitch.conf").string()), std::string::npos) << e.what();
  }
  LogCapture logs;
  // A check that fails answers true, as if a migration were needed, and logs the cause.
  EXPECT_TRUE(run_on_loop([] { return check_migration_needed(); }));
  EXPECT_EQ(logs.with_message_prefix("Error checking migration status: ").size(), 1u);
  // The last argument decides how the same failure arrives: false gives a false result, true lets
  // the exception through.
  EXPECT_FALSE(run_on_loop([] { return auto_migrate(false, false); }));
  EXPECT_THROW(run_on_loop([] { return auto_migrate(false, true); }), FileNotFoundError);
}

}  // namespace
}  // namespace tarnova::db::test
