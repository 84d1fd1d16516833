/*
 * Finds the SQLite file that the settings name and takes a non-blocking flock on a lock file
 * beside it. The winner writes its process id into that file, and a loser reads the id to say who
 * holds the database. The lock lasts as long as the returned DatabaseLock, so the caller has to
 * keep that object.
 */
#include "zalvek_tarnova/storage/db/data_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "zalvek_tarnova/storage/db/base.h"

namespace tarnova::db {

namespace fs = std::filesystem;

namespace {

// The SQLite file of the current settings, without the log line that the
// engine writes when it resolves the same URL.
std::optional<fs::path> sqlite_file() {
  // The choice of file must follow the same order as get_database_url, or the lock would guard a
  // different database than the engine opens.
  const char* url = std::getenv("DATABASE_URL");
  if (url && *url) {
    const DatabaseTarget t = parse_database_url(url);
    if (t.dialect != Dialect::sqlite || t.path.empty() || t.path == ":memory:") return std::nullopt;
    return fs::absolute(t.path);
  }
  const char* dir = std::getenv("TARNOVA_DATA_DIR");
  const fs::path data = dir && *dir ? fs::path(dir) : fs::path("data");
  std::error_code ec;
  fs::create_directories(data, ec);
  if (ec || !fs::is_directory(data))
    throw DatabaseError("Cannot create the data directory '" + data.string() + "'");
  return fs::absolute(data / "tarnova.db");
}

// Tries 50 times with 10 ms between, so it can block the calling thread for about half a second.
std::string read_holder(int fd) {
  // The holder writes its id right after taking the lock: a moment to do so.
  for (int i = 0; i < 50; ++i) {
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    std::string id(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    if (!id.empty()) return id;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "unknown";
}

}  // namespace

DatabaseLock::~DatabaseLock() {
  if (fd_ >= 0) ::close(fd_);
}

// Only the last extension goes: "app.v2.db" gives "app.v2.lock".
fs::path lock_file_for(const fs::path& database_file) {
  return database_file.parent_path() / (database_file.stem().string() + ".lock");
}

std::unique_ptr<DatabaseLock> lock_database() {
  const auto file = sqlite_file();
  if (!file) return nullptr;
  const fs::path path = lock_file_for(*file);
  // Close-on-exec: a child (sqitch, say) must not keep the lock alive after us.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    throw DatabaseError("Cannot open the lock file '" + path.string() + "': " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved at once, because the later calls may overwrite errno.
    const int err = errno;
    if (err == EWOULDBLOCK) {
      const std::string holder = read_holder(fd);
      ::close(fd);
      throw DatabaseInUse("the database " + file->string() + " is in use by another service (process " + holder +
                          ", lock file " + path.string() + ")");
    }
    ::close(fd);
    throw DatabaseError("Cannot lock '" + path.string() + "': " + std::strerror(err));
  }
  const std::string id = std::to_string(::getpid()) + "\n";
  // Emptied only once the lock is held, so a loser never erases the holder's id. Without the
  // truncation, writing "678" over an older "12345" would leave a stray "5" on a second line.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, id.data(), id.size(), 0) != static_cast<ssize_t>(id.size())) {
    const int err = errno;
    ::close(fd);
    throw DatabaseError("Cannot write the lock file '" + path.string() + "': " + std::strerror(err));
  }
  return std::make_unique<DatabaseLock>(fd, path);
}

}  // namespace tarnova::db
