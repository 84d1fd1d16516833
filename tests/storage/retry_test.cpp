// Work that fails for the moment on a MySQL server (a deadlock, a lock wait
// time-out, a lost connection) is run again as a whole; any other failure,
// and work that had already committed a part, reaches the caller at once.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "storage/db_support.h"
#include "support/log_capture.h"

namespace tarnova::db::test {
namespace {

using tarnova::test_support::LogCapture;

class Retries : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = mariadb_server_url();
    if (!server) GTEST_SKIP() << "no MariaDB server: run through CTest, whose fixture starts one";
    database_.emplace(*server);
    env_.emplace(std::initializer_list<std::pair<const char*, std::optional<std::string>>>{
        {"DATABASE_URL", database_->url()}});
    reset_session_factory();
    reset_engine();
    run_on_loop([] {
      return get_async_session([](Session& s) {
        s.execute("CREATE TABLE probe (id INT PRIMARY KEY, v INT NOT NULL) ENGINE=InnoDB");
        for (int i = 1; i <= 60; ++i) s.execute("INSERT INTO probe VALUES (?, 0)", {SqlValue(std::int64_t{i})});
        s.commit();
      });
    });
  }
  void TearDown() override {
    if (!env_) return;
    run_on_loop([] { return dispose_engine(); });
    reset_session_factory();
    reset_engine();
  }
  std::int64_t value(int id) {
    return run_on_loop([id] {
      return get_async_session([id](Session& s) {
        return as_integer(s.query("SELECT v FROM probe WHERE id = ?", {SqlValue(std::int64_t{id})}).at(0).at(0));
      });
    });
  }

  std::optional<MariaDbDatabase> database_;
  std::optional<ScopedEnv> env_;
};

// One-shot signals between the two transactions.
struct Flag {
  std::mutex m;
  std::condition_variable cv;
  bool set = false;
  void raise() {
    std::lock_guard lock(m);
    set = true;
    cv.notify_all();
  }
  bool wait() {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return set; });
  }
};

// Two sessions take rows 1 and 2 in opposite orders. The server rolls back
// the one with fewer changes (the service's), which runs again once the
// other has committed, and its change is kept.
TEST_F(Retries, ADeadlockedSessionRunsAgainAndItsChangeIsKept) {
  Flag other_holds_1, ours_holds_2;
  auto other = create_database_engine(database_->url(), false, 1, 0);
  auto other_done = std::async(std::launch::async, [&] {
    other->run_blocking([&](Session& s) {
      s.execute("UPDATE probe SET v = 10 WHERE id >= 3");  // the heavier transaction
      s.execute("UPDATE probe SET v = 10 WHERE id = 1");
      other_holds_1.raise();
      ours_holds_2.wait();
      s.execute("UPDATE probe SET v = 10 WHERE id = 2");
      s.commit();
    });
  });
  auto attempts = std::make_shared<int>(0);
  LogCapture logs;
  run_on_loop([&] {
    return get_async_session([&, attempts](Session& s) {
      const bool first = ++*attempts == 1;
      if (first) other_holds_1.wait();
      s.execute("UPDATE probe SET v = 20 WHERE id = 2");
      if (first) ours_holds_2.raise();
      s.execute("UPDATE probe SET v = 20 WHERE id = 1");
      s.commit();
    });
  });
  EXPECT_NO_THROW(other_done.get());
  other->dispose_blocking();
  EXPECT_EQ(*attempts, 2);
  EXPECT_EQ(value(1), 20);
  EXPECT_EQ(value(2), 20);
  EXPECT_EQ(value(3), 10);
  EXPECT_EQ(logs.with_message_prefix("Database work failed for the moment (Deadlock").size(), 1u);
}

// The connection killed by the server's administrator in the middle of the
// work: it runs again on a fresh connection.
TEST_F(Retries, WorkWhoseConnectionWasKilledRunsAgainOnANewOne) {
  auto admin = create_database_engine(database_->url(), false, 1, 0);
  auto attempts = std::make_shared<int>(0);
  run_on_loop([&] {
    return get_async_session([&, attempts](Session& s) {
      s.execute("UPDATE probe SET v = v + 1 WHERE id = 7");
      if (++*attempts == 1) {
        const auto id = as_integer(s.query("SELECT CONNECTION_ID()").at(0).at(0));
        admin->run_blocking([id](Session& a) { a.execute("KILL CONNECTION " + std::to_string(id)); });
      }
      s.execute("UPDATE probe SET v = v + 1 WHERE id = 8");
      s.commit();
    });
  });
  admin->dispose_blocking();
  EXPECT_EQ(*attempts, 2);
  EXPECT_EQ(value(7), 1) << "the killed attempt's change was rolled back";
  EXPECT_EQ(value(8), 1);
}

// Failures raised by the server itself with a chosen error number.
TEST_F(Retries, OnlyMomentaryFailuresRunAgainAndAtMostThreeTimes) {
  struct Case {
    int error;
    bool commit_first;
    int attempts;
  };
  const Case cases[] = {
      {1213, false, 4},  // deadlock
      {1205, false, 4},  // lock wait time-out
      {1062, false, 1},  // a duplicate key is the work's own fault
      {1213, true, 1},   // a committed part would be done twice
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.error) + (c.commit_first ? " after a commit" : ""));
    auto attempts = std::make_shared<int>(0);
    try {
      run_on_loop([&] {
        return get_async_session([c, attempts](Session& s) {
          ++*attempts;
          s.execute("UPDATE probe SET v = v + 1 WHERE id = 5");
          if (c.commit_first) s.commit();
          s.execute("SIGNAL SQLSTATE 'HY000' SET MYSQL_ERRNO = " + std::to_string(c.error) +
                    ", MESSAGE_TEXT = 'raised by the test'");
          s.commit();
        });
      });
      ADD_FAILURE() << "no error";
    } catch (const DatabaseError& e) {
      EXPECT_NE(std::string(e.what()).find("raised by the test"), std::string::npos) << e.what();
    }
    EXPECT_EQ(*attempts, c.attempts);
  }
  // Each rolled-back attempt left nothing; only the committed part is kept.
  EXPECT_EQ(value(5), 1);
}

}  // namespace
}  // namespace tarnova::db::test
