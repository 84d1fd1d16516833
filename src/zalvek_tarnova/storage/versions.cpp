/*
 * Keeps a numbered history of saved documents for each workflow, in memory and, with persistence
 * on, in a table. Reading and adding both go through loaded(), which fills a workflow's list from
 * the table the first time and returns a pointer into the map. Adding assigns the next number,
 * puts the record in memory, writes it while trimming old rows in the same transaction, and takes
 * it out again if the write fails. Since other callers can run during each database wait, the map
 * is looked up afresh afterwards.
 */
#include "zalvek_tarnova/storage/versions.h"

#include "zalvek_tarnova/platform/errors.h"
#include "zalvek_tarnova/platform/logging.h"
#include "zalvek_tarnova/storage/db/base.h"
#include "zalvek_tarnova/storage/db/models.h"
#include "zalvek_tarnova/storage/db/session.h"

namespace tarnova {

namespace {

using db::SqlValue;

logging::Logger& versions_log() { return get_logger("zalvek_tarnova.storage.versions"); }

// Begins with a space and leaves one placeholder, so callers append it straight to a statement and
// pass the workflow id as the first parameter.
std::string where_workflow(db::Dialect d) { return " WHERE " + db::quote_name("workflow_id", d) + " = ?"; }

}  // namespace

// The switch is read once here; a later change of it does not reach this object.
WorkflowVersionStorage::WorkflowVersionStorage() : persistence_enabled_(db::persistence_switch()) {}

// The pointer stays good while other workflows are added, as a std::map does not move its
// elements, but it dangles once delete_versions() erases this entry. Use it before the next wait.
awaitable<std::deque<VersionPtr>*> WorkflowVersionStorage::loaded(const std::string& workflow_id) {
  // An empty list counts as loaded too, so a workflow without versions is not read from the table
  // again.
  if (auto it = by_workflow_.find(workflow_id); it != by_workflow_.end()) co_return &it->second;
  std::deque<VersionPtr> read;
  if (persistence_enabled_) {
    try {
      // The ascending order matters: add_version() takes the last element as the newest and trims
      // from the front.
      auto select = [workflow_id](db::Session& s) {
        const auto d = s.dialect();
        return s.select_rows(db::workflow_versions_table(),
                             where_workflow(d) + " ORDER BY " + db::quote_name("version", d) + " ASC",
                             {SqlValue(workflow_id)});
      };
      for (const auto& row : co_await db::get_async_session(std::move(select))) {
        auto v = std::make_shared<WorkflowVersion>();
        v->version = db::as_integer(db::column(row, "version"));
        v->created_at = db::from_db_datetime(db::text_column(row, "created_at"), false);
        v->summary = db::text_column(row, "summary");
        v->document = db::text_column(row, "document");
        read.push_back(std::move(v));
      }
    } catch (const std::exception& e) {
      versions_log().error("Could not read the versions of workflow '" + workflow_id + "': " + e.what());
      // Thrown before the map gets an entry, so the next call reads the table again instead of
      // taking the failed read for an empty history.
      throw UnavailableError("Could not read the versions of workflow '" + workflow_id + "': " + db::reason_of(e));
    }
  }
  // Another caller may have loaded them while this one waited.
  auto [it, inserted] = by_workflow_.try_emplace(workflow_id, std::move(read));
  co_return &it->second;
}

awaitable<std::vector<VersionPtr>> WorkflowVersionStorage::versions(const std::string& workflow_id) {
  const std::deque<VersionPtr>* list = co_await loaded(workflow_id);
  // Copies the pointers, so the caller's list does not change when versions are added or trimmed
  // later.
  co_return std::vector<VersionPtr>(list->begin(), list->end());
}

awaitable<std::int64_t> WorkflowVersionStorage::add_version(const std::string& workflow_id, WorkflowVersion record,
                                                            std::size_t keep) {
  std::deque<VersionPtr>* list = co_await loaded(workflow_id);
  // Numbered and kept at once, with no wait in between: a change recorded
  // meanwhile takes the next number.
  record.version = list->empty() ? 1 : list->back()->version + 1;
  // The list and the write below share this one constant record, and its address later identifies
  // it if the write fails.
  auto version = std::make_shared<const WorkflowVersion>(std::move(record));
  list->push_back(version);
  if (persistence_enabled_) {
    try {
      // With keep 5 and new version 8 this is 8 - 5 + 1 = 4: rows below 4 are deleted and 4 to 8
      // remain. A result of zero or less, as for version 2 with keep 5, deletes nothing because
      // numbering starts at 1.
      const std::int64_t oldest_kept = version->version - static_cast<std::int64_t>(keep) + 1;
      auto write = [workflow_id, version, oldest_kept](db::Session& s) {
        const auto d = s.dialect();
        s.insert(db::workflow_versions_table(), {{"workflow_id", workflow_id},
                                                 {"version", version->version},
                                                 {"summary", version->summary},
                                                 {"document", version->document},
                                                 {"created_at", db::to_db_datetime(version->created_at, false)}});
        s.execute("DELETE FROM " + db::quote_name("workflow_versions", d) + where_workflow(d) + " AND " +
                      db::quote_name("version", d) + " < ?",
                  {SqlValue(workflow_id), SqlValue(oldest_kept)});
        // The new row and the trimming are committed together.
        s.commit();
      };
      co_await db::get_async_session(std::move(write));
      versions_log().debug("Persisted version " + std::to_string(version->version) + " of workflow '" + workflow_id +
                           "' to database");
    } catch (const std::exception& e) {
      // The erase below compares pointers, so it removes just this record; versions that others
      // added during the write stay.
      versions_log().error("Failed to persist version " + std::to_string(version->version) + " of workflow '" +
                           workflow_id + "' to database: " + e.what());
      // Not kept: looked up again, the map may have changed while the database was written.
      if (auto it = by_workflow_.find(workflow_id); it != by_workflow_.end())
        std::erase(it->second, version);
      throw UnavailableError("Could not save version " + std::to_string(version->version) + " of workflow '" +
                             workflow_id + "': " + db::reason_of(e));
    }
  }
  // Memory is trimmed only now, after the write, so a failed save has not cost an old version.
  // Without persistence this is the only trimming.
  if (auto it = by_workflow_.find(workflow_id); it != by_workflow_.end())
    while (it->second.size() > keep) it->second.pop_front();
  co_return version->version;
}

// Memory goes first and without a load. A failed row delete is logged and not thrown, so the
// caller cannot tell it from a success.
awaitable<void> WorkflowVersionStorage::delete_versions(const std::string& workflow_id) {
  by_workflow_.erase(workflow_id);
  if (!persistence_enabled_) co_return;
  // The workflow's row takes them with it (ON DELETE CASCADE); rows of a
  // workflow deleted while the cascade was off go here.
  try {
    auto remove = [workflow_id](db::Session& s) {
      const auto d = s.dialect();
      s.execute("DELETE FROM " + db::quote_name("workflow_versions", d) + where_workflow(d), {SqlValue(workflow_id)});
      s.commit();
    };
    co_await db::get_async_session(std::move(remove));
  } catch (const std::exception& e) {
    versions_log().error("Failed to delete the versions of workflow '" + workflow_id + "' from database: " + e.what());
  }
}

}  // namespace tarnova
