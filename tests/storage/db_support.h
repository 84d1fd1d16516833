#pragma once
// What the database tests share: running a coroutine on the loop to its end,
// environment variables set for one test, temporary directories, and the
// engines under test (an SQLite file; the MariaDB server of the CTest fixture).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zalvek_tarnova/platform/async/async.h"
#include "zalvek_tarnova/platform/http/test_client.h"
#include "zalvek_tarnova/storage/db/base.h"
#include "zalvek_tarnova/storage/db/session.h"

namespace tarnova::db::test {

namespace fs = std::filesystem;

// Runs `make()` on the loop until it ends; its error is raised here.
template <class F>
auto run_on_loop(F make) {
  using A = decltype(make());
  using T = typename A::value_type;
  std::exception_ptr error;
  bool done = false;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  async::spawn([&]() -> async::awaitable<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await make();
        result = true;
      } else {
        result = co_await make();
      }
    } catch (...) {
      error = std::current_exception();
    }
    done = true;
  });
  http::TestClient::run_until([&] { return done; }, std::chrono::seconds(60));
  if (!done) throw std::runtime_error("the coroutine did not end within 60 s");
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Sets (or, with nullopt, removes) environment variables for one scope.
class ScopedEnv {
 public:
  using Vars = std::vector<std::pair<const char*, std::optional<std::string>>>;
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) : ScopedEnv(Vars(vars)) {}
  explicit ScopedEnv(const Vars& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      if (value)
        ::setenv(name, value->c_str(), 1);
      else
        ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh directory, removed at the end; optionally the working directory meanwhile.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tarnova-db-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    if (old_cwd_) fs::current_path(*old_cwd_);
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  void enter() {
    old_cwd_ = fs::current_path();
    fs::current_path(path_);
  }

 private:
  fs::path path_;
  std::optional<fs::path> old_cwd_;
};

// The MariaDB server that the CTest fixture started (tests/storage/mariadb_server.sh):
// its URL without a database name, or nullopt when it is not running.
inline std::optional<std::string> mariadb_server_url() {
  std::ifstream in(fs::path(TARNOVA_TEST_MARIADB_STATE) / "url");
  std::string url;
  if (!std::getline(in, url) || url.empty()) return std::nullopt;
  return url;
}

// A database of this test process's own on the fixture's server, dropped at the end.
class MariaDbDatabase {
 public:
  explicit MariaDbDatabase(const std::string& server_url) : server_(server_url) {
    name_ = "tarnova_test_" + std::to_string(::getpid());
    admin("CREATE DATABASE IF NOT EXISTS `" + name_ + "`");
  }
  ~MariaDbDatabase() {
    try {
      admin("DROP DATABASE IF EXISTS `" + name_ + "`");
    } catch (...) {
    }
  }
  std::string url() const { return server_ + "/" + name_; }

 private:
  void admin(const std::string& sql) {
    auto engine = create_database_engine(server_ + "/", false, 1, 0);
    engine->run_blocking([&sql](Session& s) {
      s.execute(sql);
      s.commit();
    });
    engine->dispose_blocking();
  }
  std::string server_, name_;
};

// A test run once per engine: a SQLite file in its own directory, or a fresh
// database on the fixture's MariaDB server (skipped when none is running).
class EngineTest : public ::testing::TestWithParam<Dialect> {
 protected:
  // Chooses the database for this run; false when the test was skipped.
  bool open_database() {
    if (GetParam() == Dialect::mysql) {
      auto server = mariadb_server_url();
      if (!server) return false;
      mariadb_.emplace(*server);
      url_ = mariadb_->url();
    } else {
      url_ = "sqlite:///" + (dir_.path() / "tarnova.db").string();
    }
    return true;
  }
  // Opens this run's database and makes it the service's (DATABASE_URL, with
  // `more` variables, and a fresh engine); false when the test was skipped.
  bool use_database(std::initializer_list<std::pair<const char*, std::optional<std::string>>> more = {}) {
    if (!open_database()) return false;
    std::vector<std::pair<const char*, std::optional<std::string>>> vars{{"DATABASE_URL", url_}};
    vars.insert(vars.end(), more.begin(), more.end());
    env_.emplace(vars);
    reset_session_factory();
    reset_engine();
    return true;
  }
  // Closes the engine of a run that used its database.
  void close_database() {
    if (!env_) return;
    run_on_loop([] { return dispose_engine(); });
    reset_session_factory();
    reset_engine();
  }
  // sqitch keeps its records on a MariaDB server in a database of its own beside ours.
  void drop_sqitch_registry() {
    if (!mariadb_) return;
    auto engine = create_database_engine(url_);
    engine->run_blocking([this](Session& s) {
      s.execute("DROP DATABASE IF EXISTS `" + url_.substr(url_.rfind('/') + 1) + "_sqitch`");
    });
    engine->dispose_blocking();
  }
  static constexpr const char* kNoServer = "no MariaDB server: run through CTest, whose fixture starts one";

  TempDir dir_;
  std::optional<MariaDbDatabase> mariadb_;
  std::optional<ScopedEnv> env_;
  std::string url_;
};

}  // namespace tarnova::db::test
