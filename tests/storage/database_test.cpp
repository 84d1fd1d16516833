// The engine, the session scope and the tables, on both engines: one suite,
// run against an SQLite file and against the MariaDB server of the fixture.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "storage/db_support.h"
#include "support/log_capture.h"
#include "zalvek_tarnova/platform/async/flow.h"
#include "zalvek_tarnova/storage/db/models.h"
#include "zalvek_tarnova/storage/db/session.h"

namespace tarnova::db::test {
namespace {

using tarnova::test_support::LogCapture;
using Values = std::vector<std::pair<std::string, SqlValue>>;

std::int64_t count(Session& s, const std::string& table) {
  return as_integer(s.query("SELECT COUNT(*) FROM " + table).at(0).at(0));
}

Values workflow_row(const std::string& id) { return {{"workflow_id", id}, {"name", std::string("W ") + id}}; }

class Database : public EngineTest {
 protected:
  void SetUp() override {
    if (!use_database()) GTEST_SKIP() << kNoServer;
  }
  void TearDown() override {
    close_database();
  }

  template <class F>
  auto session(F body) {
    return run_on_loop([&body] { return get_async_session(std::move(body)); });
  }
  void init() { run_on_loop([] { return init_database(); }); }

};

std::vector<std::string> table_names_in(Session& s) {
  auto names = s.table_names();
  std::sort(names.begin(), names.end());
  return names;
}

TEST_P(Database, InitCreatesTheTablesWithItsLogLines) {
  LogCapture logs;
  init();
  std::vector<std::string> expected{"datasets",  "node_cache",           "surrogates",     "ui_store",
                                    "workflows", "workflow_connections", "workflow_nodes", "workflow_versions"};
  std::vector<std::string> messages;
  for (const auto& r : logs.records)
    if (r.logger == "zalvek_tarnova.storage.db.session") messages.push_back(r.message);
  std::vector<std::string> want{"Creating database tables...", "Tables to create: " + [&] {
    std::string s;
    for (const auto& n : expected) s += (s.empty() ? "" : ", ") + n;
    return s;
  }(), "Database tables created successfully: 8 tables initialized"};
  for (const auto& n : expected) want.push_back("  - " + n);
  EXPECT_EQ(messages, want);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(session([](Session& s) { return table_names_in(s); }), expected);
  // Indexes and constraints carry their declared names.
  const auto live = session([](Session& s) {
    std::string names;
    const auto rows = s.dialect() == Dialect::mysql
                          ? s.query("SELECT DISTINCT index_name FROM information_schema.statistics "
                                    "WHERE table_schema = DATABASE()")
                          : s.query("SELECT name FROM sqlite_master WHERE type = 'index' UNION ALL "
                                    "SELECT sql FROM sqlite_master WHERE type = 'table'");
    for (const auto& r : rows)
      if (auto* t = std::get_if<std::string>(&r.at(0))) names += *t + "\n";
    return names;
  });
  for (const char* name : {"idx_workflow_status", "idx_workflow_name", "idx_workflow_updated", "unique_node_per_workflow",
                           "idx_node_type", "idx_workflow_nodes", "unique_connection", "idx_connection_source",
                           "idx_connection_target", "idx_cache_workflow", "idx_cache_last_accessed",
                           "idx_cache_node_type", "idx_dataset_name", "idx_dataset_updated", "idx_surrogate_name",
                           "idx_surrogate_model_type", "idx_surrogate_updated"})
    EXPECT_NE(live.find(name), std::string::npos) << name;
}

TEST_P(Database, InitLeavesExistingTablesExactlyAsTheyAre) {
  session([](Session& s) {
    s.execute("CREATE TABLE datasets (dataset_id INTEGER PRIMARY KEY, legacy INTEGER)");
    s.execute("INSERT INTO datasets (dataset_id, legacy) VALUES (1, 7)");
    s.commit();
  });
  init();
  LogCapture logs;
  init();  // a complete database: nothing to do, the same lines
  EXPECT_EQ(logs.with_message_prefix("Database tables created successfully: 8 tables initialized").size(), 1u);
  session([](Session& s) {
    EXPECT_EQ(as_integer(s.query("SELECT legacy FROM datasets WHERE dataset_id = ?", {std::int64_t{1}}).at(0).at(0)),
              7);
    EXPECT_THROW(s.query("SELECT name FROM datasets"), DatabaseError);
    EXPECT_EQ(s.table_names().size(), 8u);
  });
}

TEST_P(Database, AFailingBodyLeavesNothingWrittenAndItsErrorPassesUnchanged) {
  init();
  struct BodyFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  try {
    session([](Session& s) {
      s.insert(workflows_table(), workflow_row("w1"));
      s.insert(workflow_nodes_table(), {{"workflow_id", std::string("w1")},
                                        {"node_id", std::string("n1")},
                                        {"node_type", std::string("t")},
                                        {"node_config", std::string("{}")}});
      throw BodyFailed("after writing");
    });
    FAIL() << "no error";
  } catch (const BodyFailed& e) {
    EXPECT_STREQ(e.what(), "after writing");
  }
  // Written but never committed: discarded when the session closes.
  session([](Session& s) { s.insert(workflows_table(), workflow_row("w2")); });
  session([](Session& s) {
    EXPECT_EQ(count(s, "workflows"), 0);
    EXPECT_EQ(count(s, "workflow_nodes"), 0);
  });
  // Committed: kept.
  session([](Session& s) {
    s.insert(workflows_table(), workflow_row("w3"));
    s.commit();
  });
  EXPECT_EQ(session([](Session& s) { return count(s, "workflows"); }), 1);
}

TEST_P(Database, ConstraintsDefaultsAndCascades) {
  init();
  session([](Session& s) {
    s.insert(workflows_table(), workflow_row("w1"));
    s.insert(workflows_table(), workflow_row("w2"));
    for (const char* w : {"w1", "w2"}) {
      s.insert(workflow_nodes_table(), {{"workflow_id", std::string(w)},
                                        {"node_id", std::string("n1")},
                                        {"node_type", std::string("t")},
                                        {"node_config", std::string("{}")}});
      s.insert(workflow_connections_table(), {{"workflow_id", std::string(w)},
                                              {"source_node_id", std::string("n1")},
                                              {"target_node_id", std::string("n2")}});
    }
    s.commit();
  });
  session([](Session& s) {
    const auto row = s.query("SELECT source_output_key, target_input_key FROM workflow_connections").at(0);
    EXPECT_EQ(std::get<std::string>(row.at(0)), "output");
    EXPECT_EQ(std::get<std::string>(row.at(1)), "dataset");
    const auto node = s.query("SELECT status, custom_state FROM workflow_nodes").at(0);
    EXPECT_EQ(std::get<std::string>(node.at(0)), "pending");
    // A second row for the same node of the same workflow.
    EXPECT_THROW(s.insert(workflow_nodes_table(), {{"workflow_id", std::string("w1")},
                                                   {"node_id", std::string("n1")},
                                                   {"node_type", std::string("t")},
                                                   {"node_config", std::string("{}")}}),
                 DatabaseError);
    // A node of a workflow that does not exist.
    EXPECT_THROW(s.insert(workflow_nodes_table(), {{"workflow_id", std::string("nope")},
                                                   {"node_id", std::string("n9")},
                                                   {"node_type", std::string("t")},
                                                   {"node_config", std::string("{}")}}),
                 DatabaseError);
  });
  session([](Session& s) {
    s.execute("DELETE FROM workflows WHERE workflow_id = ?", {std::string("w1")});
    s.commit();
  });
  session([](Session& s) {
    EXPECT_EQ(count(s, "workflow_nodes"), 1);
    EXPECT_EQ(count(s, "workflow_connections"), 1);
    EXPECT_EQ(std::get<std::string>(s.query("SELECT workflow_id FROM workflow_nodes").at(0).at(0)), "w2");
  });
}

TEST_P(Database, StorageFormsOfTimesAndJson) {
  init();
  const Dialect d = GetParam();
  const std::string created = "2024-03-01 12:30:05.000250";
  session([&](Session& s) {
    s.insert(workflows_table(), {{"workflow_id", std::string("w1")},
                                 {"name", std::string("W")},
                                 {"created_at", created},
                                 {"updated_at", created},
                                 {"tags", to_db_json(json::parse(R"(["caf\u00e9", 1.5])"), d)}});
    for (const auto& [id, state] : std::vector<std::pair<std::string, SqlValue>>{
             {"sql-null", std::monostate{}}, {"json-null", to_db_json(std::nullopt, d)},
             {"nan", to_db_json(json::parse(R"({"x": NaN, "y": -Infinity})"), d)}})
      s.insert(workflow_nodes_table(), {{"workflow_id", std::string("w1")},
                                        {"node_id", id},
                                        {"node_type", std::string("t")},
                                        {"node_config", std::string("{}")},
                                        {"custom_state", state}});
    s.commit();
  });
  session([&](Session& s) {
    const auto row = s.query("SELECT " + select_datetime("created_at", d) + ", " + select_datetime("updated_at", d) +
                             ", tags FROM workflows")
                         .at(0);
    EXPECT_EQ(std::get<std::string>(row.at(0)), created);
    EXPECT_EQ(from_db_datetime(std::get<std::string>(row.at(0)), false),
              from_db_datetime("2024-03-01T12:30:05.000250", false));
    EXPECT_EQ(from_db_json(row.at(2)), json::parse(R"(["café", 1.5])"));
    if (d == Dialect::sqlite) { EXPECT_EQ(std::get<std::string>(row.at(2)), R"(["caf\u00e9", 1.5])"); }
    for (const char* absent : {"sql-null", "json-null"})
      EXPECT_EQ(from_db_json(s.query("SELECT custom_state FROM workflow_nodes WHERE node_id = ?", {std::string(absent)})
                                 .at(0)
                                 .at(0)),
                std::nullopt)
          << absent;
    const auto nan = from_db_json(
        s.query("SELECT custom_state FROM workflow_nodes WHERE node_id = ?", {std::string("nan")}).at(0).at(0));
    ASSERT_TRUE(nan);
    if (d == Dialect::sqlite) {
      EXPECT_TRUE(std::isnan(nan->at("x").as_double()));
      EXPECT_EQ(nan->at("y").as_double(), -INFINITY);
    } else {
      // MySQL's JSON type holds no non-finite numbers.
      EXPECT_TRUE(nan->at("x").is_null());
    }
    // A plain update refreshes updated_at (to UTC now), nothing else.
    s.update(workflows_table(), {{"name", std::string("W2")}}, {{"workflow_id", std::string("w1")}});
    const auto after = s.query("SELECT " + select_datetime("created_at", d) + ", " +
                               select_datetime("updated_at", d) + " FROM workflows")
                           .at(0);
    EXPECT_EQ(std::get<std::string>(after.at(0)), created);
    EXPECT_GT(from_db_datetime(std::get<std::string>(after.at(1)), true), from_db_datetime(created, true));
  });
}

TEST_P(Database, ManySessionsFromTheLoopAtOnceAllLand) {
  init();
  constexpr int kWrites = 40;
  int finished = 0;
  std::vector<std::string> errors;
  for (int i = 0; i < kWrites; ++i) {
    async::spawn([i, &finished, &errors]() -> async::awaitable<void> {
      try {
        auto write = [i](Session& s) {
          s.insert(ui_store_table(), {{"key", "k" + std::to_string(i)}, {"value", std::string("1")}});
          s.commit();
        };
        co_await get_async_session(std::move(write));
      } catch (const std::exception& e) {
        errors.push_back(e.what());
      }
      ++finished;
    });
  }
  http::TestClient::run_until([&] { return finished == kWrites; }, std::chrono::seconds(60));
  EXPECT_EQ(finished, kWrites);
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_EQ(session([](Session& s) { return count(s, "ui_store"); }), kWrites);
}

// A flow cancelled while its session runs waits for the session to end:
// the database work is never cut off half-way, and what it committed stays.
TEST_P(Database, ACancelledCallerWaitsForItsSessionToEnd) {
  init();
  std::atomic<bool> body_done{false};
  bool flow_saw_body_done = false;
  bool ended = false;
  auto flow = async::spawn_flow(
      nullptr,
      [&]() -> async::awaitable<void> {
        auto slow = [&body_done](Session& s) {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          s.insert(ui_store_table(), {{"key", std::string("k")}, {"value", std::string("v")}});
          s.commit();
          body_done = true;
        };
        try {
          co_await get_async_session(std::move(slow));
        } catch (...) {
        }
        flow_saw_body_done = body_done;
      },
      [&](std::exception_ptr) { ended = true; });
  http::TestClient::run_for(std::chrono::milliseconds(20));
  flow.cancel();
  http::TestClient::run_until([&] { return ended; }, std::chrono::seconds(30));
  EXPECT_TRUE(ended);
  EXPECT_TRUE(flow_saw_body_done);
  EXPECT_EQ(session([](Session& s) { return count(s, "ui_store"); }), 1);
}

TEST_P(Database, DropRemovesEveryTableAndDisposeReconnects) {
  init();
  run_on_loop([] { return dispose_engine(); });
  // The engine stays in its slot and opens new connections when used again.
  run_on_loop([] { return drop_database(); });
  EXPECT_TRUE(session([](Session& s) { return s.table_names(); }).empty());
}

INSTANTIATE_TEST_SUITE_P(Engines, Database, ::testing::Values(Dialect::sqlite, Dialect::mysql),
                         [](const auto& info) { return info.param == Dialect::sqlite ? "SQLite" : "MariaDB"; });

TEST(DatabaseFaults, AnUnreachableServerFailsQuicklyWithoutThePassword) {
  // Port 1 on the loopback: nothing listens, the connection is refused.
  auto engine = create_database_engine("mysql://app:hunter2-secret@127.0.0.1:1/db?connect_timeout=2");
  try {
    engine->run_blocking([](Session& s) { s.query("SELECT 1"); });
    FAIL() << "connected";
  } catch (const DatabaseError& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.find("hunter2-secret"), std::string::npos) << text;
    EXPECT_NE(text.find("mysql://app:****@127.0.0.1:1/db"), std::string::npos) << text;
  }
}

TEST(DatabaseFaults, AWrongPasswordIsRefusedWithoutBeingRepeated) {
  auto server = mariadb_server_url();
  if (!server) GTEST_SKIP() << "no MariaDB server";
  std::string url = *server;
  url.replace(url.find("tarnova-test-pw"), std::string("tarnova-test-pw").size(), "wrong-pw-123");
  auto engine = create_database_engine(url + "/mysql");
  try {
    engine->run_blocking([](Session& s) { s.query("SELECT 1"); });
    FAIL() << "connected";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(std::string(e.what()).find("wrong-pw-123"), std::string::npos) << e.what();
  }
}

// A pooled MySQL connection the server has dropped is noticed by the ping
// before use and replaced; an old one is replaced by age.
TEST(DatabaseFaults, PooledConnectionsArePingedAndRecycled) {
  auto server = mariadb_server_url();
  if (!server) GTEST_SKIP() << "no MariaDB server";
  MariaDbDatabase database(*server);
  auto connection_id = [](Engine& e) {
    std::int64_t id = 0;
    e.run_blocking([&id](Session& s) { id = as_integer(s.query("SELECT CONNECTION_ID()").at(0).at(0)); });
    return id;
  };
  Engine one(database.url(), {.pool_size = 1, .max_overflow = 0});
  const auto first = connection_id(one);
  EXPECT_EQ(connection_id(one), first) << "the pooled connection is reused";
  auto admin = create_database_engine(database.url(), false, 1, 0);
  admin->run_blocking([first](Session& s) { s.execute("KILL CONNECTION " + std::to_string(first)); });
  admin->dispose_blocking();
  const auto second = connection_id(one);
  EXPECT_NE(second, first);

  Engine aging(database.url(), {.pool_size = 1, .max_overflow = 0, .recycle = std::chrono::seconds(0)});
  const auto a = connection_id(aging);
  EXPECT_NE(connection_id(aging), a);
  one.dispose_blocking();
  aging.dispose_blocking();
}

TEST(DatabaseUrlOptions, AUnixSocketUrlReachesTheServer) {
  auto server = mariadb_server_url();
  if (!server) GTEST_SKIP() << "no MariaDB server";
  MariaDbDatabase database(*server);
  const std::string db_name = database.url().substr(database.url().rfind('/') + 1);
  // The fixture's root account authenticates by the socket's peer (this process runs as root).
  auto engine = create_database_engine("mysql://root@localhost/" + db_name + "?unix_socket=" +
                                       (fs::path(TARNOVA_TEST_MARIADB_STATE) / "mysqld.sock").string());
  std::string current;
  engine->run_blocking([&current](Session& s) { current = std::get<std::string>(s.query("SELECT DATABASE()").at(0).at(0)); });
  EXPECT_EQ(current, db_name);
  engine->dispose_blocking();
}

TEST(DatabaseFaults, AnSqliteFileThatCannotBeOpenedIsNamed) {
  auto engine = create_database_engine("sqlite:////proc/tarnova-nowhere/tarnova.db");
  try {
    engine->run_blocking([](Session& s) { s.query("SELECT 1"); });
    FAIL() << "opened";
  } catch (const DatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("/proc/tarnova-nowhere/tarnova.db"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace tarnova::db::test
