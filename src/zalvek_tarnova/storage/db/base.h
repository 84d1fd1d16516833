#pragma once
// Where the service keeps its data: the persistence switch, the database URL
// and the one engine of the process. No database library appears here; the
// engine runs every connection on database threads of its own (storage/db/engine.cpp).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "zalvek_tarnova/platform/async/async.h"

namespace tarnova::db {

// A database that cannot be reached, opened or used as asked. Its text never
// holds a password.
class DatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  DatabaseError(const std::string& what, std::string reason) : std::runtime_error(what), reason_(std::move(reason)) {}
  // What went wrong without the statement it happened in ("database is
  // locked"): for people, where what() is for the log.
  std::string reason() const { return reason_.empty() ? std::string(what()) : reason_; }

 private:
  std::string reason_;
};

// What went wrong, for people: a database error's reason, else the error's text.
inline std::string reason_of(const std::exception& e) {
  if (const auto* d = dynamic_cast<const DatabaseError*>(&e)) return d->reason();
  return e.what();
}

// A file that should exist does not (the migration tool's configuration).
class FileNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// On when DATABASE_URL or TARNOVA_DATA_DIR is set and not empty, or an entry
// named "data" (directory or plain file) exists in the working directory.
// Read afresh on every call: each user keeps its own answer.
bool persistence_switch();

// DATABASE_URL when set and not empty (logged with its password masked);
// else the SQLite file tarnova.db in TARNOVA_DATA_DIR or ./data, the directory
// created with its parents: "sqlite:///" followed by the file's absolute path.
// DatabaseError when the directory cannot be made (the text names the path).
std::string get_database_url();

// The URL as it may be logged: the password (or, for a user without a
// password, the user part) replaced by "****".
std::string mask_password(std::string_view url);

enum class Dialect { sqlite, mysql };

// What a URL names. sqlite[+driver]:///relative.db, sqlite:////absolute.db,
// sqlite:// or sqlite:///:memory: (memory); mysql[+driver]://user:password@host:port/database?options,
// options unix_socket, charset, connect_timeout (seconds; default 10). The
// driver after "+" names another program's driver: this service serves every
// such URL with its own. DatabaseError for any other scheme.
struct DatabaseTarget {
  Dialect dialect = Dialect::sqlite;
  std::string path;  // sqlite: the file (":memory:" for a memory database)
  std::string host, user, database, unix_socket, charset = "utf8mb4";
  std::optional<std::string> password;
  std::optional<int> port;
  int connect_timeout_seconds = 10;
};
DatabaseTarget parse_database_url(std::string_view url);

class Session;

// The engine: connections to one database, each used on a database thread.
// SQLite: one connection on one thread (WAL journal, foreign keys on). MySQL:
// `pool_size` connections kept, up to `max_overflow` more under load, each
// recycled after an hour and pinged before use.
class Engine {
 public:
  struct Options {
    bool echo = false;  // log every statement at info level
    int pool_size = 5;
    int max_overflow = 10;
    std::chrono::seconds recycle{3600};
    // SQLite: statements may only read, and the file's journal mode is left
    // as it is (another program's file: sqitch's registry).
    bool read_only = false;
  };
  Engine(std::string url, Options options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Dialect dialect() const;
  const std::string& url() const;
  // The URL with its password masked.
  std::string display_url() const;

  // Runs `body` on a database thread with a connection of its own; the caller
  // waits on the loop. An error of the body or of the connection is raised here.
  async::awaitable<void> run(std::function<void(Session&)> body);
  // The same, blocking the calling thread (maintenance commands, never the loop).
  void run_blocking(std::function<void(Session&)> body);
  // Closes every connection; the engine opens new ones if used again.
  async::awaitable<void> dispose();
  void dispose_blocking();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A new engine, not kept anywhere. An absent URL is get_database_url().
std::shared_ptr<Engine> create_database_engine(std::optional<std::string> database_url = std::nullopt,
                                               bool echo = false, int pool_size = 5, int max_overflow = 10);
// The engine of the process, made on first use.
std::shared_ptr<Engine> get_engine();
// Closes the connections of the process's engine, if one was made; it stays in its slot.
async::awaitable<void> dispose_engine();
// Empties the slot without closing anything (dispose first).
void reset_engine();

}  // namespace tarnova::db
