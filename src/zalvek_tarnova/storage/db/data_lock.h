#pragma once
// One service per SQLite database: an exclusive lock on a file beside it,
// held for the life of the process. Two services on one data directory would
// otherwise both serve, each from its own memory, and overwrite each other's
// saves.
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace tarnova::db {

// Another process holds the lock; the text names it by its process id.
class DatabaseInUse : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The lock, released when destroyed or when the process ends in any way
// (flock: the kernel drops it with the last descriptor, so a killed service
// leaves no stale lock behind; the file itself stays).
class DatabaseLock {
 public:
  DatabaseLock(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~DatabaseLock();
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  int fd_;
  std::filesystem::path path_;
};

// The lock file of an SQLite database file: <its directory>/<its stem>.lock,
// so the default data/tarnova.db is guarded by data/tarnova.lock.
std::filesystem::path lock_file_for(const std::filesystem::path& database_file);

// Locks the SQLite database that the current settings name (DATABASE_URL,
// TARNOVA_DATA_DIR or ./data; the data directory is made as for the engine)
// and writes this process's id into the lock file. Nothing for a MySQL URL
// or a memory database (the server guards its own data). DatabaseInUse when
// another process holds it; DatabaseError when the settings name no usable
// database (start-up reports that itself).
std::unique_ptr<DatabaseLock> lock_database();

}  // namespace tarnova::db
