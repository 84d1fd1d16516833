// The revision start-up reads from sqitch's registry, on both engines, and
// what it makes of it against the changes a build knows.
#include <gtest/gtest.h>

#include "storage/db_support.h"
#include "zalvek_tarnova/storage/db/migration_utils.h"
#include "zalvek_tarnova/storage/db/schema_revision.h"

namespace tarnova::db::test {
namespace {

class SchemaRevisions : public EngineTest {
 protected:
  void SetUp() override {
    if (!use_database()) GTEST_SKIP() << kNoServer;
  }
  void TearDown() override {
    close_database();
    drop_sqitch_registry();
  }
};

TEST_P(SchemaRevisions, TheRegistryGivesTheRevisionAndAnUntrackedDatabaseIsAtTheHead) {
  const auto& known = known_schema_changes();
  ASSERT_FALSE(known.empty());
  run_on_loop([] { return init_database(); });
  const SchemaRevision made = read_schema_revision(*get_engine());
  EXPECT_FALSE(made.tracked) << "made by the service";
  EXPECT_NO_THROW(check_schema_revision(made, known));

  run_migrations();
  const SchemaRevision deployed = read_schema_revision(*get_engine());
  EXPECT_TRUE(deployed.tracked);
  EXPECT_EQ(deployed.current, known.back());
  EXPECT_NO_THROW(check_schema_revision(deployed, known));
  EXPECT_NO_THROW(run_on_loop([] { return verify_schema_revision(); }));

  // The same database seen by a later build (behind) and by an earlier one (ahead).
  struct Case {
    std::vector<std::string> build;
    std::vector<std::string> in_error;
  };
  const Case cases[] = {
      {{known.back(), "0999_next"}, {known.back(), "0999_next", "older", "tarnova-db upgrade"}},
      {{"0000_before"}, {known.back(), "0000_before", "later"}},
  };
  for (const auto& c : cases) {
    try {
      check_schema_revision(deployed, c.build);
      ADD_FAILURE() << "accepted by a build knowing " << c.build.back();
    } catch (const DatabaseError& e) {
      for (const auto& part : c.in_error) EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
    }
  }
  // Every change reverted: the registry stays and says so.
  downgrade_migration("base");
  const SchemaRevision reverted = read_schema_revision(*get_engine());
  EXPECT_TRUE(reverted.tracked);
  EXPECT_EQ(reverted.current, std::nullopt);
  EXPECT_THROW(check_schema_revision(reverted, known), DatabaseError);
}

INSTANTIATE_TEST_SUITE_P(Engines, SchemaRevisions, ::testing::Values(Dialect::sqlite, Dialect::mysql),
                         [](const auto& info) { return info.param == Dialect::sqlite ? "SQLite" : "MariaDB"; });

}  // namespace
}  // namespace tarnova::db::test
