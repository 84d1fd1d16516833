#pragma once
// SQLite's quick integrity check of the database file. A damaged page
// otherwise shows only as rows that fail to load, with a warning in the log.
#include <optional>
#include <string>

#include "zalvek_tarnova/platform/async/async.h"

namespace tarnova::db {

// Runs PRAGMA quick_check on the process engine's SQLite file over a
// read-only connection of its own, so that the stores' work does not wait
// behind it (it reads the whole file: a second or more for a large file that
// is not in the page cache). The first problem, naming the file; absent when
// the file is sound or the database is not an SQLite file.
async::awaitable<std::optional<std::string>> quick_check_database();

}  // namespace tarnova::db
