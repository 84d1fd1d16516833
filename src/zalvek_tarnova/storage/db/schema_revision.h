#pragma once
// The schema revision of the database against the one this build was made
// for, read from sqitch's registry (the records `tarnova-db` keeps) at
// start-up: a database migrated by a later release, or not yet by this one,
// is refused before anything is read or written.
#include <optional>
#include <string>
#include <vector>

#include "zalvek_tarnova/platform/async/async.h"
#include "zalvek_tarnova/storage/db/base.h"

namespace tarnova::db {

// The changes of the plan this build was made with, oldest first.
const std::vector<std::string>& known_schema_changes();

struct SchemaRevision {
  // sqitch's registry exists for the database. A database the service made
  // itself has none and is taken to be at the head change.
  bool tracked = false;
  // The change last deployed; absent when tracked and every change was reverted.
  std::optional<std::string> current;
};

// Reads the registry beside the engine's database: for SQLite the file
// sqitch.db in the database's directory (opened read-only), for MySQL the
// database <name>_sqitch. Blocking: never on the loop.
SchemaRevision read_schema_revision(Engine& engine);

// DatabaseError naming both revisions when the database is at a change that
// `known` does not hold (a later release migrated it) or before its last one
// (the text gives the `tarnova-db upgrade` to run).
void check_schema_revision(const SchemaRevision& revision, const std::vector<std::string>& known);

// Both on the process's engine with this build's changes, off the loop.
async::awaitable<void> verify_schema_revision();

}  // namespace tarnova::db
