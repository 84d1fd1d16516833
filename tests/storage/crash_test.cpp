// A process killed while it writes never leaves a corrupt SQLite file, and
// every commit it reported is there afterwards.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <random>
#include <thread>

#include "storage/db_support.h"
#include "zalvek_tarnova/storage/db/session.h"

namespace tarnova::db::test {
namespace {

// The last "committed N" the writer printed, or -1.
long long last_commit(const fs::path& out) {
  std::ifstream in(out);
  long long n = -1, last = -1;
  std::string word;
  while (in >> word >> n)
    if (word == "committed") last = n;
  return last;
}

TEST(Crash, KillNineDuringWritesLeavesAnIntactDatabase) {
  TempDir dir;
  const fs::path db = dir.path() / "tarnova.db";
  const std::string url = "sqlite:///" + db.string();
  std::mt19937 random(12345);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const fs::path out = dir.path() / ("writer" + std::to_string(round) + ".txt");
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("DATABASE_URL", url.c_str(), 1);
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::execl(TARNOVA_DB_WRITER, TARNOVA_DB_WRITER, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Let it commit a little, then kill it at a moment of chance.
    for (int i = 0; i < 500 && last_commit(out) < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    const long long reported = last_commit(out);
    ASSERT_GE(reported, 5) << "the writer did not get going";

    auto engine = create_database_engine(url);
    engine->run_blocking([&](Session& s) {
      const auto check = s.query("PRAGMA integrity_check");
      ASSERT_EQ(check.size(), 1u);
      EXPECT_EQ(std::get<std::string>(check.at(0).at(0)), "ok");
      EXPECT_TRUE(s.query("PRAGMA foreign_key_check").empty());
      // The reported commit is there; only the one workflow it kept is left.
      const auto kept = s.query("SELECT workflow_id FROM workflows");
      ASSERT_EQ(kept.size(), 1u);
      const long long n = std::stoll(std::get<std::string>(kept.at(0).at(0)).substr(1));
      EXPECT_GE(n, reported);
      EXPECT_EQ(as_integer(s.query("SELECT COUNT(*) FROM workflow_nodes").at(0).at(0)), 5);
      // Each round starts over.
      s.execute("DELETE FROM workflows");
      s.execute("DELETE FROM ui_store");
      s.commit();
    });
    engine->dispose_blocking();
  }
}

}  // namespace
}  // namespace tarnova::db::test
