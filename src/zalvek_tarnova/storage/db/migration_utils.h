#pragma once
// Schema migrations, for maintenance (the tarnova-db command): the changes
// of sqitch.plan at the project root, with deploy, revert and verify scripts
// per engine under migrations/<engine>/, applied by the sqitch tool to the
// database of get_database_url(). The service's start-up never calls them.
#include <filesystem>
#include <optional>
#include <string>

#include "zalvek_tarnova/platform/async/async.h"

namespace tarnova::db {

// The directory holding sqitch.conf: TARNOVA_PROJECT_ROOT when set, else the
// copy an installation carries beside its executables (share/zalvek_tarnova/
// schema), else, for an executable of the build tree, the source tree.
std::filesystem::path migration_project_root();

// The change last deployed to the database; absent when never migrated.
async::awaitable<std::optional<std::string>> get_current_revision();
// The newest change of the plan.
async::awaitable<std::string> get_head_revision();
// True when the database is not at the head change (or the check failed).
async::awaitable<bool> check_migration_needed();
// Deploys every change up to the head. Blocking: never call it on the loop.
void run_migrations();
async::awaitable<void> run_migrations_async();
async::awaitable<bool> auto_migrate(bool check_first = true, bool fail_on_error = false);
// Adds a change named after `message` to the plan with scripts for every
// engine; with `autogenerate` the scripts create what the schema declaration
// has and the database lacks (tables, columns, indexes) and revert drops it.
// The change's name.
std::string create_revision(const std::string& message, bool autogenerate = true);
// Print to standard output.
void show_current_revision();
void show_migration_history();
// "-1" is one change back; "base" reverts every change; else a change name.
void downgrade_migration(const std::string& revision = "-1");

}  // namespace tarnova::db
