/*
 * Decides whether a database fits this build, by comparing the last change in sqitch's registry
 * with the list compiled into the program. verify_schema_revision() has read_schema_revision() do
 * the blocking read on another thread, then check_schema_revision() compares in memory and throws
 * DatabaseError on a mismatch. A database without a registry is accepted as it is. Nothing here
 * deploys or reverts a change.
 */
#include "zalvek_tarnova/storage/db/schema_revision.h"

#include <algorithm>
#include <thread>

#include "zalvek_tarnova/platform/logging.h"
#include "zalvek_tarnova/storage/db/models.h"
#include "zalvek_tarnova/storage/db/session.h"

namespace tarnova::db {

namespace fs = std::filesystem;

namespace {

logging::Logger& revision_log() {
  static logging::Logger& l = logging::get_logger("zalvek_tarnova.storage.db.schema_revision");
  return l;
}

constexpr const char* kProject = "tarnova";

// sqitch removes a change's row when it reverts it, so the newest row left is the deployed state.
// The table argument goes into the SQL as it stands and must arrive already quoted where it needs
// quoting.
std::optional<std::string> last_change(Session& s, const std::string& table) {
  const auto rows = s.query("SELECT " + quote_name("change", s.dialect()) + " FROM " + table +
                                " WHERE project = ? ORDER BY committed_at DESC LIMIT 1",
                            {std::string(kProject)});
  if (rows.empty()) return std::nullopt;
  return std::get<std::string>(rows.at(0).at(0));
}

}  // namespace

const std::vector<std::string>& known_schema_changes() {
  // From sqitch.plan when this build was configured.
  static const std::vector<std::string> changes{TARNOVA_SCHEMA_CHANGES};
  return changes;
}

SchemaRevision read_schema_revision(Engine& engine) {
  SchemaRevision out;
  const DatabaseTarget target = parse_database_url(engine.url());
  if (target.dialect == Dialect::sqlite) {
    if (target.path.empty() || target.path == ":memory:") return out;
    // The registry sits beside the database file: /data/app.db leads to /data/sqitch.db. Without
    // that file the result stays untracked.
    const fs::path registry = fs::absolute(target.path).parent_path() / "sqitch.db";
    if (!fs::exists(registry)) return out;
    Engine::Options options;
    options.read_only = true;
    Engine reader("sqlite:///" + registry.string(), options);
    reader.run_blocking([&](Session& s) {
      // sqitch may leave an empty file behind after looking for a registry.
      if (s.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'changes'").empty()) return;
      // Set before the lookup, so a registry with no row for this project reads as tracked with no
      // current change, a state of its own for check_schema_revision.
      out.tracked = true;
      out.current = last_change(s, "changes");
    });
    reader.dispose_blocking();
    return out;
  }
  // The registry that tarnova-db names for this database.
  const std::string registry = target.database + "_sqitch";
  // On MySQL the registry is a second database on the same server, tarnova_sqitch for tarnova, so
  // the same engine reaches it by a qualified name. Looking in information_schema first turns a
  // missing registry into untracked instead of a query error.
  engine.run_blocking([&](Session& s) {
    if (s.query("SELECT table_name FROM information_schema.tables WHERE table_schema = ? AND table_name = 'changes'",
                {registry})
            .empty())
      return;
    out.tracked = true;
    out.current = last_change(s, quote_name(registry, Dialect::mysql) + ".changes");
  });
  return out;
}

// With known as a, b, c: c passes, b is reported as older, and d, being absent from the list, as
// later. The membership test must precede the head test, or d would be called older.
void check_schema_revision(const SchemaRevision& revision, const std::vector<std::string>& known) {
  if (known.empty() || !revision.tracked) return;
  const std::string& head = known.back();
  if (!revision.current)
    throw DatabaseError("The database has no schema revision deployed (every change was reverted); this service "
                        "needs '" + head + "': run `tarnova-db upgrade` on the same database and start again");
  if (std::find(known.begin(), known.end(), *revision.current) == known.end())
    throw DatabaseError("The database is at schema revision '" + *revision.current +
                        "', later than this service's '" + head +
                        "': run the release that migrated it, or revert it to '" + head +
                        "' with that release's `tarnova-db downgrade " + head + "`");
  if (*revision.current != head)
    throw DatabaseError("The database is at schema revision '" + *revision.current + "', older than this service's '" +
                        head + "': run `tarnova-db upgrade` on the same database and start again");
}

async::awaitable<void> verify_schema_revision() {
  auto engine = get_engine();
  // The registry is read on a thread of its own, as every blocking database call.
  auto revision = std::make_shared<SchemaRevision>();
  // Shared ownership keeps the results alive for the detached thread even if the coroutine is
  // destroyed while waiting. An exception leaving the thread would end the process, so it is
  // carried back and rethrown in the coroutine.
  auto error = std::make_shared<std::exception_ptr>();
  std::function<void(std::function<void()>)> own_thread = [](std::function<void()> w) {
    std::thread(std::move(w)).detach();
  };
  std::function<void()> work = [engine, revision, error] {
    try {
      *revision = read_schema_revision(*engine);
    } catch (...) {
      *error = std::current_exception();
    }
  };
  co_await async::run_on_thread(own_thread, std::move(work));
  if (*error) std::rethrow_exception(*error);
  check_schema_revision(*revision, known_schema_changes());
  if (revision->tracked)
    revision_log().info("Database schema at revision " + *revision->current);
  else
    revision_log().info("Database schema not tracked by sqitch (made by the service): taken to be at revision " +
               known_schema_changes().back());
}

}  // namespace tarnova::db
