// What a persistent service checks before it serves, through the real
// executable: one service per data directory, a database of a schema
// revision this build does not know is refused, and a damaged SQLite file is
// reported by /health.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/service.h"
#include "zalvek_tarnova/storage/db/base.h"
#include "zalvek_tarnova/storage/db/migration_utils.h"
#include "zalvek_tarnova/storage/db/session.h"

using namespace tarnova;
using namespace tarnova::test_support;
namespace fs = std::filesystem;

namespace {

// Lines of a text that hold `part`.
int lines_with(const std::string& text, const std::string& part) {
  int n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
  return n;
}

// Deploys the plan of `project_root` to the SQLite database of `data` with
// sqitch, as `tarnova-db upgrade` does.
void deploy(const fs::path& data, const fs::path& project_root) {
  ::setenv("TARNOVA_DATA_DIR", data.c_str(), 1);
  ::setenv("TARNOVA_PROJECT_ROOT", project_root.c_str(), 1);
  db::run_migrations();
  ::unsetenv("TARNOVA_DATA_DIR");
  ::unsetenv("TARNOVA_PROJECT_ROOT");
}

}  // namespace

// The first service keeps the directory; the second says who has it and
// ends; once the first is killed the directory is free again.
TEST_F(ProcessTest, ASecondServiceOnTheSameDataDirectoryRefusesToStart) {
  const fs::path data = dir / "data";
  for (const char* d : {"first", "second", "third"}) fs::create_directories(dir / d);
  auto first = std::make_unique<Service>(dir / "first", data);
  ASSERT_TRUE(first->ready()) << first->process().out();
  ASSERT_EQ((*first)("POST", "/ui-store/prefs", R"({"data": "1"})").status, 201);

  const int port = free_port();
  Process second({"--port", std::to_string(port)}, {"TARNOVA_DATA_DIR=" + data.string()}, dir / "second");
  EXPECT_EQ(second.wait(std::chrono::seconds(60)), 1);
  const std::string out = second.out() + second.err();
  EXPECT_EQ(lines_with(out, "process " + std::to_string(first->process().pid())), 1) << out;
  EXPECT_EQ(lines_with(out, "Error starting server: "), 1) << out;
  EXPECT_EQ(out.find("Restoring storage from database"), std::string::npos) << "the second opened the database";
  EXPECT_EQ((*first)("GET", "/ui-store/prefs").status, 200) << "the first goes on serving";

  first->process().signal(SIGKILL);
  first->process().wait();
  first.reset();
  Service third(dir / "third", data);
  ASSERT_TRUE(third.ready()) << third.process().out();
  EXPECT_EQ(third("GET", "/ui-store/prefs").status, 200);
}

// A database that a later release migrated further is left alone: the
// service would otherwise answer writes it cannot keep. One that sqitch
// brought to this build's head, and one the service made itself, serve.
TEST_F(ProcessTest, ADatabaseOfALaterSchemaRevisionEndsStartUp) {
  const fs::path source = TARNOVA_SOURCE_DIR;
  const fs::path later = dir / "later-release";
  fs::create_directories(later);
  fs::copy_file(source / "sqitch.conf", later / "sqitch.conf");
  fs::copy_file(source / "sqitch.plan", later / "sqitch.plan");
  fs::copy(source / "migrations", later / "migrations", fs::copy_options::recursive);
  const std::string change = "0900_from_a_later_release";
  std::ofstream(later / "sqitch.plan", std::ios::app)
      << change << " 2031-01-01T00:00:00Z tarnova-db <tarnova-db@localhost> # A later release\n";
  std::ofstream(later / "migrations/sqlite/deploy" / (change + ".sql"))
      << "BEGIN;\nCREATE TABLE later_things (id INTEGER);\nCOMMIT;\n";
  std::ofstream(later / "migrations/sqlite/revert" / (change + ".sql")) << "DROP TABLE later_things;\n";
  std::ofstream(later / "migrations/sqlite/verify" / (change + ".sql")) << "SELECT id FROM later_things WHERE 0;\n";

  const fs::path ahead = dir / "ahead", current = dir / "current", own = dir / "own";
  deploy(ahead, later);
  deploy(current, source);
  {
    const int port = free_port();
    Process p({"--port", std::to_string(port)}, {"TARNOVA_DATA_DIR=" + ahead.string()}, dir);
    const int status = p.wait(std::chrono::seconds(60));
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1) << "still running";
    const std::string out = p.out() + p.err();
    EXPECT_EQ(lines_with(out, "Error starting server: "), 1) << out;
    ASSERT_NE(out.find("Error starting server: "), std::string::npos) << out;
    const auto line = out.substr(out.find("Error starting server: "));
    const auto first_line = line.substr(0, line.find('\n'));
    EXPECT_NE(first_line.find(change), std::string::npos) << first_line;
    EXPECT_NE(first_line.find("0002_add_workflow_versions"), std::string::npos) << first_line;
    EXPECT_EQ(out.find("Node registry initialized"), std::string::npos) << "start-up went on";
  }
  for (const fs::path& data : {current, own}) {
    SCOPED_TRACE(data.string());
    for (int run = 0; run < 2; ++run) {
      Service s(dir, data);
      ASSERT_TRUE(s.ready()) << s.process().out();
      EXPECT_EQ(s("POST", "/ui-store/run" + std::to_string(run), R"({"data": "1"})").status, 201);
      s.process().signal(SIGTERM);
      EXPECT_EQ(s.process().wait(), 0);
    }
  }
}

// A page of the file overwritten with garbage: the service still serves what
// it can, and /health names the file and the problem until it is mended.
TEST_F(ProcessTest, ADamagedSqliteFileIsReportedByHealth) {
  const fs::path data = dir / "data";
  {
    Service s(dir, data);
    ASSERT_TRUE(s.ready()) << s.process().out();
    const std::string big(3000, 'x');
    for (int i = 0; i < 40; ++i)
      ASSERT_EQ(s("POST", "/ui-store/key" + std::to_string(i), "{\"data\": \"\\\"" + big + "\\\"\"}").status, 201);
    const std::string health = s("GET", "/health").body;
    EXPECT_EQ(health.find("\"degraded\""), std::string::npos) << health << ": a sound file is healthy";
    s.process().signal(SIGTERM);
    ASSERT_EQ(s.process().wait(), 0);
  }
  // A leaf page of the ui_store table: the last page of the file.
  const auto size = fs::file_size(data / "tarnova.db");
  ASSERT_GT(size, 8u * 4096u);
  {
    std::fstream f(data / "tarnova.db", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(size - 4096));
    const std::string garbage(4096, '\x5a');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  Service s(dir, data);
  ASSERT_TRUE(s.ready()) << s.process().out();
  std::string degraded;
  for (int i = 0; i < 400 && degraded.empty(); ++i) {
    const std::string health = s("GET", "/health").body;
    if (health.find("\"degraded\"") != std::string::npos)
      degraded = text(json::parse(health), "degraded");
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(degraded.find((data / "tarnova.db").string()), std::string::npos) << degraded;
  EXPECT_NE(degraded.find("integrity"), std::string::npos) << degraded;
}
