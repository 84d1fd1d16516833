// The persistence switch, the database URL and what may be logged of it.
#include <gtest/gtest.h>

#include "storage/db_support.h"
#include "support/log_capture.h"
#include "zalvek_tarnova/storage/db/base.h"

namespace tarnova::db::test {
namespace {

using tarnova::test_support::LogCapture;

TEST(PersistenceSwitch, OnByEitherVariableOrAnEntryNamedData) {
  struct Case {
    const char* what;
    std::optional<std::string> database_url, data_dir;
    const char* data_entry;  // nullptr, "dir" or "file"
    bool on;
  };
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, nullptr, false},
      {"empty variables count as unset", "", "", nullptr, false},
      {"DATABASE_URL", "sqlite:///x.db", std::nullopt, nullptr, true},
      {"TARNOVA_DATA_DIR", std::nullopt, "/nowhere/at/all", nullptr, true},
      {"./data directory", std::nullopt, std::nullopt, "dir", true},
      {"./data plain file", "", std::nullopt, "file", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir cwd;
    cwd.enter();
    if (c.data_entry && std::string(c.data_entry) == "dir") fs::create_directory("data");
    if (c.data_entry && std::string(c.data_entry) == "file") std::ofstream("data") << "x";
    ScopedEnv env{{"DATABASE_URL", c.database_url}, {"TARNOVA_DATA_DIR", c.data_dir}};
    EXPECT_EQ(persistence_switch(), c.on);
    // Asking never creates anything.
    EXPECT_FALSE(fs::exists("/nowhere"));
    EXPECT_EQ(fs::exists("data"), c.data_entry != nullptr);
  }
}

TEST(DatabaseUrl, DataDirectoryIsCreatedWithItsParentsAndHoldsTarnovaDb) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "a" / "b" / "c";
  ScopedEnv env{{"DATABASE_URL", ""}, {"TARNOVA_DATA_DIR", dir.string()}};
  LogCapture logs;
  EXPECT_EQ(get_database_url(), "sqlite:///" + (dir / "tarnova.db").string());
  EXPECT_TRUE(fs::is_directory(dir));
  ASSERT_EQ(logs.with_message_prefix("Using default SQLite database: ").size(), 1u);
  EXPECT_EQ(logs.with_message_prefix("Using default SQLite database: ")[0]->message,
            "Using default SQLite database: " + (dir / "tarnova.db").string());
  // An existing directory is fine.
  EXPECT_EQ(get_database_url(), "sqlite:///" + (dir / "tarnova.db").string());
}

TEST(DatabaseUrl, DefaultIsDataInTheWorkingDirectory) {
  TempDir cwd;
  cwd.enter();
  ScopedEnv env{{"DATABASE_URL", std::nullopt}, {"TARNOVA_DATA_DIR", ""}};
  const auto expected = fs::current_path() / "data" / "tarnova.db";
  EXPECT_EQ(get_database_url(), "sqlite:///" + expected.string());
  EXPECT_TRUE(fs::is_directory("data"));
}

TEST(DatabaseUrl, APlainFileNamedDataFailsNamingThePath) {
  TempDir cwd;
  cwd.enter();
  std::ofstream("data") << "not a directory";
  ScopedEnv env{{"DATABASE_URL", std::nullopt}, {"TARNOVA_DATA_DIR", std::nullopt}};
  EXPECT_TRUE(persistence_switch());
  try {
    get_database_url();
    FAIL() << "no error";
  } catch (const DatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find((fs::current_path() / "data").string()), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("File exists"), std::string::npos) << e.what();
  }
}

TEST(DatabaseUrl, AnUncreatableDirectoryFailsNamingThePath) {
  // Root may write anywhere on a normal file system; /proc refuses everyone.
  for (const std::string dir : {"/proc/tarnova-data/sub", "/dev/null/tarnova"}) {
    SCOPED_TRACE(dir);
    ScopedEnv env{{"DATABASE_URL", std::nullopt}, {"TARNOVA_DATA_DIR", dir}};
    try {
      get_database_url();
      FAIL() << "no error";
    } catch (const DatabaseError& e) {
      EXPECT_NE(std::string(e.what()).find(dir), std::string::npos) << e.what();
    }
  }
}

TEST(DatabaseUrl, DatabaseUrlWinsAndIsLoggedWithItsPasswordMasked) {
  TempDir cwd;
  cwd.enter();
  ScopedEnv env{{"DATABASE_URL", "mysql://app:s3cret@db.example:3306/tarnova"}, {"TARNOVA_DATA_DIR", "/x"}};
  LogCapture logs;
  EXPECT_EQ(get_database_url(), "mysql://app:s3cret@db.example:3306/tarnova");
  ASSERT_EQ(logs.records.size(), 1u);
  EXPECT_EQ(logs.records[0].message, "Using DATABASE_URL from environment: mysql://app:****@db.example:3306/tarnova");
  EXPECT_FALSE(fs::exists("data"));
  EXPECT_FALSE(fs::exists("/x"));
}

TEST(DatabaseUrl, PasswordMasking) {
  const std::pair<const char*, const char*> cases[] = {
      {"mysql://app:s3cret@host:3306/db", "mysql://app:****@host:3306/db"},
      {"mysql+driver://app:s3cret@host/db", "mysql+driver://app:****@host/db"},
      // A user without a password: the user part goes instead.
      {"mysql://app@host/db", "mysql:****@host/db"},
      {"sqlite:///relative/path.db", "sqlite:///relative/path.db"},
      {"sqlite:////abs/path.db", "sqlite:////abs/path.db"},
      // Colons and at signs inside the password leave none of it visible.
      {"mysql://app:pa:ss@host:3306/db", "mysql://app:****@host:3306/db"},
      {"mysql://app:p@ss@host/db", "mysql://app:****@host/db"},
      {"mysql://app:pw@host:3306/db?note=a@b", "mysql://app:****@host:3306/db?note=a@b"},
  };
  for (const auto& [url, masked] : cases) EXPECT_EQ(mask_password(url), masked) << url;
}

TEST(DatabaseUrl, SchemesAndDriversSelectTheEngine) {
  struct Case {
    const char* url;
    Dialect dialect;
    const char* path;
    const char* host;
    const char* user;
    std::optional<std::string> password;
    std::optional<int> port;
    const char* database;
  };
  const Case cases[] = {
      {"sqlite:///relative/path.db", Dialect::sqlite, "relative/path.db", "", "", std::nullopt, std::nullopt, ""},
      {"sqlite:////abs/path.db", Dialect::sqlite, "/abs/path.db", "", "", std::nullopt, std::nullopt, ""},
      {"sqlite+anydriver:///x.db", Dialect::sqlite, "x.db", "", "", std::nullopt, std::nullopt, ""},
      {"sqlite://", Dialect::sqlite, ":memory:", "", "", std::nullopt, std::nullopt, ""},
      {"mysql://u:p%40w@h:3307/db", Dialect::mysql, "", "h", "u", "p@w", 3307, "db"},
      {"mysql+otherdriver://u@h/db?charset=utf8mb4", Dialect::mysql, "", "h", "u", std::nullopt, std::nullopt, "db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto t = parse_database_url(c.url);
    EXPECT_EQ(t.dialect, c.dialect);
    EXPECT_EQ(t.path, c.path);
    EXPECT_EQ(t.host, c.host);
    EXPECT_EQ(t.user, c.user);
    EXPECT_EQ(t.password, c.password);
    EXPECT_EQ(t.port, c.port);
    EXPECT_EQ(t.database, c.database);
  }
  for (const char* bad : {"postgresql://u:topsecret@h/db", "not a url", "mysql://u:topsecret@h:99999/db"}) {
    SCOPED_TRACE(bad);
    try {
      parse_database_url(bad);
      FAIL() << "accepted";
    } catch (const DatabaseError& e) {
      EXPECT_EQ(std::string(e.what()).find("topsecret"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace tarnova::db::test
