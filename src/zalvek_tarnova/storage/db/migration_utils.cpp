/*
 * Drives schema changes by running the sqitch program as a child process and reading its text
 * output, and writes new change scripts from the difference between the declared tables and the
 * live database. Every sqitch call goes through run_sqitch, which finds the project root, builds
 * the target from the database URL and captures the output; checked turns a failing exit into an
 * exception. The deployed change comes from sqitch's status and the head from the last line of the
 * plan file. The awaitable functions wrap the blocking ones in off_loop, so the event loop never
 * waits on the child process.
 */
#include "zalvek_tarnova/storage/db/migration_utils.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "zalvek_tarnova/platform/logging.h"
#include "zalvek_tarnova/storage/db/base.h"
#include "zalvek_tarnova/storage/db/models.h"
#include "zalvek_tarnova/storage/db/schema_revision.h"
#include "zalvek_tarnova/storage/db/session.h"

extern char** environ;

// The build tree this library was built in, and where an installation keeps
// the migration files, relative to its bin/ directory.
#ifndef TARNOVA_BUILD_TREE_DIR
#define TARNOVA_BUILD_TREE_DIR ""
#endif
#ifndef TARNOVA_MIGRATIONS_FROM_BIN
#define TARNOVA_MIGRATIONS_FROM_BIN "../share/zalvek_tarnova/schema"
#endif

namespace tarnova::db {

namespace fs = std::filesystem;

namespace {

logging::Logger& migration_log() {
  static logging::Logger& l = logging::get_logger("zalvek_tarnova.storage.db.migration_utils");
  return l;
}

// The result is both the directory name under migrations/ and the label in script headers, so
// changing it would separate new scripts from the existing ones.
const char* engine_name(Dialect d) { return d == Dialect::mysql ? "mysql" : "sqlite"; }

// Both run_sqitch and plan_changes start here, so a wrong project root fails with the path that
// was tried, before a process is started or a plan is read.
fs::path config_file() {
  const fs::path conf = migration_project_root() / "sqitch.conf";
  if (!fs::exists(conf))
    throw FileNotFoundError("Migration configuration not found: " + conf.string());
  return conf;
}

// What sqitch is told about the database of get_database_url(): its target
// (without the password, which goes through the environment) and registry.
struct SqitchTarget {
  std::string uri, password, registry;
  Dialect dialect;
};

SqitchTarget sqitch_target() {
  const std::string url = get_database_url();
  const DatabaseTarget t = parse_database_url(url);
  SqitchTarget out;
  out.dialect = t.dialect;
  if (t.dialect == Dialect::sqlite) {
    // Made absolute because sqitch runs with the project root as its working directory, where a
    // relative path would name another file.
    out.uri = "db:sqlite:" + fs::absolute(t.path).string();
    return out;
  }
  out.uri = "db:mysql://" + t.user + "@" + (t.host.empty() ? "localhost" : t.host) +
            (t.port ? ":" + std::to_string(*t.port) : "") + "/" + t.database;
  out.password = t.password.value_or("");
  // One registry per database, so that databases sharing a server keep
  // their migration records apart.
  out.registry = t.database + "_sqitch";
  return out;
}

// The output holds standard output and standard error together, in the order they were written.
// The status is the exit code, or 128 when the process did not exit normally.
struct Outcome {
  int status;
  std::string output;
};

// Runs sqitch at the project root with its output captured.
Outcome run_sqitch(std::vector<std::string> args) {
  const fs::path conf = config_file();
  const SqitchTarget target = sqitch_target();
  std::vector<std::string> env;
  // Inherited SQITCH_ variables are dropped, so that a setting in the caller's shell cannot
  // compete with the configuration, target and identity set below.
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    if (v.rfind("SQITCH_", 0) != 0) env.push_back(v);
  }
  env.push_back("SQITCH_CONFIG=" + conf.string());
  env.push_back("SQITCH_TARGET=" + target.uri);
  env.push_back("SQITCH_FULLNAME=tarnova-db");
  env.push_back("SQITCH_EMAIL=tarnova-db@localhost");
  // The password travels in the environment because command-line arguments show up in process
  // listings.
  if (!target.password.empty()) env.push_back("SQITCH_PASSWORD=" + target.password);
  // The registry option goes right after the subcommand: {"deploy"} becomes {"deploy",
  // "--registry=flows_sqitch"}. This must come before the program name is put in front, since
  // args.at(0) has to be the subcommand here.
  if (!target.registry.empty() && args.at(0) != "plan") args.insert(args.begin() + 1, "--registry=" + target.registry);
  args.insert(args.begin(), "sqitch");

  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw DatabaseError("Cannot run sqitch: no pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both output streams go into the one pipe, so error messages end up in the captured text that
  // checked puts into its exception.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addchdir_np(&actions, conf.parent_path().c_str());
  // These pointers refer to the characters inside args and env, so neither vector nor its strings
  // may change until the spawn call has returned.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // The error number is the return value, not errno, which is why rc is what strerror gets below.
  const int rc = posix_spawnp(&pid, "sqitch", &actions, nullptr, argv.data(), envp.data());
  // The parent's write end has to be closed before reading: read reports the end of the output
  // only once no write end is open, and the loop below would otherwise wait forever.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    throw DatabaseError("Cannot run sqitch (scripts/setup installs it): " + std::string(std::strerror(rc)));
  }
  std::string out;
  char buf[4096];
  // The pipe is drained before waitpid. In the opposite order, a child with more output than the
  // pipe holds would block on writing while the parent waited for it to exit.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Masks the password in the captured text, which may reach the log or an exception message. The
  // search resumes 4 characters on, just past the mask, so a password made of asterisks cannot
  // match its own replacement forever.
  if (!target.password.empty())
    for (auto p = out.find(target.password); p != std::string::npos; p = out.find(target.password, p + 4))
      out.replace(p, target.password.size(), "****");
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128, out};
}

// For calls where a non-zero exit is an error. The exception carries sqitch's own output with
// trailing white space removed; callers that must interpret a failing exit use run_sqitch
// directly.
std::string checked(const std::vector<std::string>& args) {
  Outcome o = run_sqitch(args);
  if (o.status != 0) {
    while (!o.output.empty() && std::isspace(static_cast<unsigned char>(o.output.back()))) o.output.pop_back();
    throw DatabaseError("sqitch " + args.at(0) + " failed: " + o.output);
  }
  return o.output;
}

// The change names of the plan, oldest first.
std::vector<std::string> plan_changes() {
  std::ifstream in(config_file().parent_path() / "sqitch.plan");
  std::vector<std::string> names;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '%' || line[0] == '#' || line[0] == '@' || std::isspace(static_cast<unsigned char>(line[0])))
      continue;
    // The name ends at the first space or tab: "0002_add_owner [0001_init] ..." gives
    // "0002_add_owner". A line with neither is taken whole.
    names.push_back(line.substr(0, line.find_first_of(" \t")));
  }
  return names;
}

// Runs blocking work on a thread of its own, awaited from the loop.
template <class R, class F>
async::awaitable<R> off_loop(F f) {
  auto result = std::make_shared<std::optional<R>>();
  // Named objects: GCC 12 may destroy a closure temporary of a co_await
  // expression twice.
  std::function<void(std::function<void()>)> own_thread = [](std::function<void()> w) {
    std::thread(std::move(w)).detach();
  };
  std::function<void()> work = [f = std::move(f), result]() mutable { result->emplace(f()); };
  co_await async::run_on_thread(own_thread, std::move(work));
  // Named first: GCC 12 may end the frame's locals before a co_return
  // expression that refers to them has been read.
  R value = std::move(**result);
  co_return value;
}

// A database the service created itself: its tables, but no migration
// registry. Start-up takes such a database to be at the head change, and so
// does this tool, rather than calling it uninitialised. Blocking.
bool created_by_service() {
  try {
    const std::string url = get_database_url();
    const DatabaseTarget target = parse_database_url(url);
    // A missing SQLite file cannot have been created by the service, so the answer is no without
    // opening a connection.
    if (target.dialect == Dialect::sqlite && (target.path.empty() || !fs::exists(target.path))) return false;
    Engine::Options options;
    options.read_only = target.dialect == Dialect::sqlite;
    options.pool_size = 1;
    Engine engine(url, options);
    bool ours = false;
    // A tracked database belongs to sqitch, whatever tables it has. Only an untracked one is
    // searched for the workflows table, which serves as the mark of the service's schema.
    if (!read_schema_revision(engine).tracked) {
      engine.run_blocking([&](Session& s) {
        const auto names = s.table_names();
        ours = std::find(names.begin(), names.end(), "workflows") != names.end();
      });
    }
    engine.dispose_blocking();
    return ours;
  } catch (const std::exception&) {
    // Any failure counts as "not created by the service"; check_migration_needed then reports that
    // a migration is needed instead of skipping it.
    return false;
  }
}

// Absent means that nothing is deployed or that the status text had no name line. The phrase is
// looked for before the exit status, because a database without changes is an ordinary answer here
// and not an error.
std::optional<std::string> current_revision_blocking() {
  const Outcome o = run_sqitch({"status"});
  // A database never migrated: sqitch says so and exits non-zero.
  if (o.output.find("No changes deployed") != std::string::npos) return std::nullopt;
  // After any other failure the command is run again through checked, which throws with sqitch's
  // message. Should the second run succeed, its output is used.
  const std::string out = o.status == 0 ? o.output : checked({"status"});
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind("# Name:", 0) == 0) {
      // The prefix is 7 characters long, so "# Name:     0003_add_owner" leaves "
      // 0003_add_owner", and the erase strips the padding.
      auto v = line.substr(7);
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  return std::nullopt;
}

// Each run of other characters becomes one underscore, with none at the start: "Add owner, to
// runs!" gives "add_owner_to_runs". A message without letters or digits gives "change", and the
// result is cut to 60 characters to keep file names short.
std::string slug(const std::string& message) {
  std::string s;
  for (char c : message) {
    if (std::isalnum(static_cast<unsigned char>(c)))
      s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    else if (!s.empty() && s.back() != '_')
      s += '_';
  }
  while (!s.empty() && s.back() == '_') s.pop_back();
  return s.empty() ? "change" : s.substr(0, 60);
}

std::string quoted_name(const std::string& name, Dialect d) {
  const char q = d == Dialect::mysql ? '`' : '"';
  return q + name + q;
}

// What the declaration has and the live database lacks.
struct Difference {
  std::vector<const Table*> tables;
  std::vector<std::pair<const Table*, const Column*>> columns;
  std::vector<std::pair<const Table*, const Index*>> indexes;
  bool empty() const { return tables.empty() && columns.empty() && indexes.empty(); }
};

// Compares by name only. A column whose type, default or nullability differs is not noticed, and
// neither are tables, columns or indexes that exist in the database but not in the declaration.
Difference compare_with_database() {
  Difference diff;
  auto engine = create_database_engine();
  engine->run_blocking([&](Session& s) {
    const auto tables = s.table_names();
    for (const auto& t : schema_tables()) {
      if (std::find(tables.begin(), tables.end(), t.name) == tables.end()) {
        diff.tables.push_back(&t);
        // The script for a missing table is made from its whole declaration, so looking at its
        // columns and indexes would add them twice.
        continue;
      }
      std::set<std::string> cols, idx;
      if (s.dialect() == Dialect::mysql) {
        for (const auto& r : s.query("SELECT column_name FROM information_schema.columns WHERE table_schema = DATABASE() "
                                     "AND table_name = ?",
                                     {t.name}))
          cols.insert(std::get<std::string>(r.at(0)));
        for (const auto& r : s.query("SELECT DISTINCT index_name FROM information_schema.statistics WHERE "
                                     "table_schema = DATABASE() AND table_name = ?",
                                     {t.name}))
          idx.insert(std::get<std::string>(r.at(0)));
      } else {
        for (const auto& r : s.query("SELECT name FROM pragma_table_info(?)", {t.name}))
          cols.insert(std::get<std::string>(r.at(0)));
        for (const auto& r : s.query("SELECT name FROM pragma_index_list(?)", {t.name}))
          idx.insert(std::get<std::string>(r.at(0)));
        // SQLite names unique constraints only in the table's own text.
        const auto sql = s.query("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", {t.name});
        if (!sql.empty())
          for (const auto& ix : t.indexes)
            if (ix.unique && std::get<std::string>(sql.at(0).at(0)).find(ix.name) != std::string::npos)
              idx.insert(ix.name);
      }
      for (const auto& c : t.columns)
        if (!cols.count(c.name)) diff.columns.emplace_back(&t, &c);
      for (const auto& ix : t.indexes)
        if (!idx.count(ix.name)) diff.indexes.emplace_back(&t, &ix);
    }
  });
  engine->dispose_blocking();
  return diff;
}

std::string column_list(const std::vector<std::string>& cols, Dialect d) {
  std::string s;
  for (const auto& c : cols) s += (s.empty() ? "" : ", ") + quoted_name(c, d);
  return s;
}

// Verify script of a difference: fails when a table or column it adds is missing.
std::string verify_for(const Difference& diff, Dialect d) {
  std::string verify;
  for (const Table* t : diff.tables) {
    std::vector<std::string> cols;
    for (const auto& c : t->columns) cols.push_back(c.name);
    verify += "SELECT " + column_list(cols, d) + " FROM " + quoted_name(t->name, d) + " WHERE 1 = 0;\n";
  }
  for (const auto& [t, c] : diff.columns)
    verify += "SELECT " + quoted_name(c->name, d) + " FROM " + quoted_name(t->name, d) + " WHERE 1 = 0;\n";
  return verify.empty() ? "SELECT 1;\n" : verify;
}

// Deploy and revert scripts of a difference, in one dialect.
std::pair<std::string, std::string> scripts_for(const Difference& diff, Dialect d) {
  std::string deploy, revert;
  for (const Table* t : diff.tables) {
    for (auto sql : create_table_sql(*t, d)) {
      // Idempotent: a database made by the service's start-up already has them.
      if (sql.rfind("CREATE TABLE ", 0) == 0)
        sql.replace(0, 13, "CREATE TABLE IF NOT EXISTS ");
      else if (sql.rfind("CREATE INDEX ", 0) == 0)
        sql.replace(0, 13, "CREATE INDEX IF NOT EXISTS ");
      deploy += sql + ";\n\n";
    }
  }
  // Tables are dropped in the reverse of their creation order, so that a table referring to an
  // earlier one goes first.
  for (auto it = diff.tables.rbegin(); it != diff.tables.rend(); ++it) revert += drop_table_sql(**it, d) + ";\n";
  for (const auto& [t, c] : diff.columns) {
    // A new NOT NULL column of an existing table needs a value for the rows
    // already there: the declared default when there is one, else it is
    // added nullable.
    std::string def;
    if (auto* s = std::get_if<std::string>(&c->default_value)) def = " DEFAULT '" + *s + "'";
    if (auto* i = std::get_if<std::int64_t>(&c->default_value)) def = " DEFAULT " + std::to_string(*i);
    // NOT NULL is kept only together with a default. A required integer column with default 0 ends
    // in "NOT NULL DEFAULT 0", while a required column without a default gets neither clause.
    const bool not_null = !c->nullable && !def.empty();
    deploy += "ALTER TABLE " + quoted_name(t->name, d) + " ADD COLUMN " + quoted_name(c->name, d) + " " +
              column_sql_type(*c, d) + (not_null ? " NOT NULL" : "") + def + ";\n";
    revert += "ALTER TABLE " + quoted_name(t->name, d) + " DROP COLUMN " + quoted_name(c->name, d) + ";\n";
  }
  // Indexes follow the columns in the deploy script because an index may cover a column that was
  // added just above.
  for (const auto& [t, ix] : diff.indexes) {
    deploy += std::string("CREATE ") + (ix->unique ? "UNIQUE " : "") + "INDEX " + quoted_name(ix->name, d) + " ON " +
              quoted_name(t->name, d) + " (" + column_list(ix->columns, d) + ");\n";
    // MySQL index names belong to a table, so the statement must name it; SQLite index names are
    // unique in the whole database and the statement takes no table.
    revert += "DROP INDEX " + quoted_name(ix->name, d) + (d == Dialect::mysql ? " ON " + quoted_name(t->name, d) : "") +
              ";\n";
  }
  return {deploy, revert};
}

// The trailing Z marks UTC, so the time must come from gmtime_r and not from local time. The
// result goes into the plan line of a new change.
std::string utc_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

// The environment variable wins, and an empty value counts as unset. Next come the installed files
// beside the executable, then the source tree for an executable inside the build tree.
fs::path migration_project_root() {
  if (const char* r = std::getenv("TARNOVA_PROJECT_ROOT"); r && *r) return fs::path(r);
  // An installation carries sqitch.conf, the plan and the scripts at a fixed
  // place beside its bin/ directory; the source tree serves only an
  // executable of the build tree, so that an installed tarnova-db never
  // depends on the checkout it was built from.
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::path(TARNOVA_PROJECT_SOURCE_DIR);
  // The path is resolved from the executable and not from the working directory:
  // /opt/app/bin/tarnova-db with the default setting gives /opt/app/share/zalvek_tarnova/schema.
  const fs::path installed = (exe.parent_path() / TARNOVA_MIGRATIONS_FROM_BIN).lexically_normal();
  if (fs::exists(installed / "sqitch.conf", ec)) return installed;
  const fs::path tree = fs::weakly_canonical(fs::path(TARNOVA_BUILD_TREE_DIR), ec);
  // Path arithmetic only: for the tree /b, an executable in /b/bin gives "bin" and is inside,
  // while one in /opt/app/bin gives a path that starts with ".." and is outside.
  const fs::path inside = exe.parent_path().lexically_relative(tree);
  const bool in_build_tree = !ec && !tree.empty() && !inside.empty() && *inside.begin() != "..";
  // Outside the build tree the installed path is returned even though it has no sqitch.conf, so
  // that the error from config_file names the place where the files belong.
  return in_build_tree ? fs::path(TARNOVA_PROJECT_SOURCE_DIR) : installed;
}

async::awaitable<std::optional<std::string>> get_current_revision() {
  auto current = co_await off_loop<std::optional<std::string>>([] { return current_revision_blocking(); });
  co_return current;
}

// The head is the last change in the plan, whatever the database holds. An unreadable plan file
// yields no names and so ends in the same exception as an empty plan.
async::awaitable<std::string> get_head_revision() {
  auto head = co_await off_loop<std::string>([] {
    const auto changes = plan_changes();
    if (changes.empty()) throw DatabaseError("The migration plan has no change");
    return changes.back();
  });
  co_return head;
}

// An error while checking is logged and answered with true, so a caller goes on to the deploy,
// where a lasting problem shows up as a real failure.
async::awaitable<bool> check_migration_needed() {
  try {
    const auto current = co_await get_current_revision();
    const auto head = co_await get_head_revision();
    // The second test opens the database, so it runs only when sqitch knows of no deployed change.
    if (!current && co_await off_loop<bool>([] { return created_by_service(); })) {
      migration_log().info("Database created by the service: at revision " + head);
      co_return false;
    }
    if (!current) {
      migration_log().info("Database not initialized - migration needed");
      co_return true;
    }
    // Names are compared for equality, not order: a deployed change that is not the last one in
    // the plan counts as needing migration, even if the plan does not contain it.
    if (*current != head) {
      migration_log().info("Database migration needed: " + *current + " -> " + head);
      co_return true;
    }
    migration_log().debug("Database is up to date at revision " + *current);
    co_return false;
  } catch (const std::exception& e) {
    migration_log().error(std::string("Error checking migration status: ") + e.what());
    co_return true;
  }
}

// Blocks until sqitch has ended, so code on the event loop uses run_migrations_async. Without a
// change name, deploy goes on to the end of the plan.
void run_migrations() {
  migration_log().info("Running database migrations...");
  try {
    checked({"deploy"});
    migration_log().info("Database migrations completed successfully");
  } catch (const std::exception& e) {
    migration_log().error(std::string("Database migration failed: ") + e.what());
    throw;
  }
}

async::awaitable<void> run_migrations_async() {
  // The true is a dummy result, because off_loop has to store a value.
  co_await off_loop<bool>([] {
    run_migrations();
    return true;
  });
}

// True means that the database was already current or that the deploy succeeded. Without
// check_first the deploy is run straight away. On failure, fail_on_error chooses between passing
// the exception on and returning false.
async::awaitable<bool> auto_migrate(bool check_first, bool fail_on_error) {
  try {
    if (check_first && !co_await check_migration_needed()) {
      migration_log().info("Database is up to date, no migration needed");
      co_return true;
    }
    co_await run_migrations_async();
    co_return true;
  } catch (const std::exception& e) {
    migration_log().error(std::string("Auto-migration failed: ") + e.what());
    if (fail_on_error) throw;
    co_return false;
  }
}

// Writes deploy, revert and verify scripts for both engines and then adds the change to the plan.
// Nothing is run against the database, which is only read, and only when autogenerate is set.
std::string create_revision(const std::string& message, bool autogenerate) {
  try {
    const fs::path root = config_file().parent_path();
    const auto existing = plan_changes();
    char number[8];
    // The number is the plan's length plus one, padded to four digits: with 7 changes in the plan,
    // "Add owner" becomes 0008_add_owner.
    std::snprintf(number, sizeof number, "%04zu", existing.size() + 1);
    const std::string name = std::string(number) + "_" + slug(message);
    Difference diff;
    // Compared once, before the loop, so both engines' scripts describe the same difference
    // whichever engine the live database uses.
    if (autogenerate) diff = compare_with_database();
    for (Dialect d : {Dialect::sqlite, Dialect::mysql}) {
      const fs::path dir = root / "migrations" / engine_name(d);
      // Without autogenerate both texts are empty and get the placeholders below, leaving valid
      // scripts to be filled in by hand.
      auto [deploy, revert] = autogenerate ? scripts_for(diff, d) : std::pair<std::string, std::string>{};
      if (deploy.empty()) deploy = "-- Nothing to change.\n";
      if (revert.empty()) revert = "-- Nothing to revert.\n";
      // sqitch runs SQLite scripts as they are: all of a change or none of it.
      if (d == Dialect::sqlite) {
        deploy = "BEGIN;\n\n" + deploy + "\nCOMMIT;\n";
        revert = "BEGIN;\n\n" + revert + "\nCOMMIT;\n";
      }
      for (const char* kind : {"deploy", "revert", "verify"}) fs::create_directories(dir / kind);
      const std::string header = "-- " + std::string(engine_name(d)) + ": " + message + "\n\n";
      std::ofstream(dir / "deploy" / (name + ".sql")) << header << deploy;
      std::ofstream(dir / "revert" / (name + ".sql")) << header << revert;
      std::ofstream(dir / "verify" / (name + ".sql")) << header << (autogenerate ? verify_for(diff, d) : "SELECT 1;\n");
    }
    std::string note = message;
    // The plan holds one change per line, so a line break in the message would start a bogus
    // entry.
    std::replace(note.begin(), note.end(), '\n', ' ');
    // The plan line comes last: an exception in an earlier step, such as the comparison, leaves
    // the plan without an entry for a half-made change.
    std::ofstream(root / "sqitch.plan", std::ios::app)
        << name << " " << utc_stamp() << " tarnova-db <tarnova-db@localhost> # " << note << "\n";
    migration_log().info("Created new migration: " + message);
    return name;
  } catch (const std::exception& e) {
    migration_log().error(std::string("Failed to create migration: ") + e.what());
    throw;
  }
}

void show_current_revision() {
  try {
    // This case is handled first because sqitch has no record of such a database and its status
    // would fail. The head of the plan is printed in sqitch's own "# Name:" form.
    if (!current_revision_blocking() && created_by_service()) {
      const auto changes = plan_changes();
      std::cout << "# Name: " << (changes.empty() ? std::string("(none)") : changes.back())
                << "\n# The service created this database; `tarnova-db upgrade` records its revision in the "
                   "migration registry.\n"
                << std::flush;
      return;
    }
    std::cout << checked({"status"}) << std::flush;
  } catch (const std::exception& e) {
    migration_log().error(std::string("Failed to show current revision: ") + e.what());
    throw;
  }
}

// Lists what the plan contains, which can include changes not yet deployed to this database.
void show_migration_history() {
  try {
    std::cout << checked({"plan"}) << std::flush;
  } catch (const std::exception& e) {
    migration_log().error(std::string("Failed to show migration history: ") + e.what());
    throw;
  }
}

// Takes "base" to revert everything, "-1" for one step back, or the change that is to stay as the
// last one deployed. The -y answers sqitch's confirmation prompt in advance, since its output is
// captured and nobody would see the question.
void downgrade_migration(const std::string& revision) {
  migration_log().warning("Downgrading database to revision " + revision);
  try {
    if (revision == "base")
      checked({"revert", "-y"});
    else if (revision == "-1") {
      // One change back: to the change before the deployed one, or to
      // nothing when the first change is the one deployed.
      const auto current = current_revision_blocking();
      if (!current) throw DatabaseError("No change is deployed: nothing to downgrade");
      const auto changes = plan_changes();
      // With the plan 0001_init, 0002_add_owner, 0003_add_tags and 0003_add_tags deployed, the
      // target is 0002_add_owner: --to keeps the named change and reverts those after it.
      const auto at = std::find(changes.begin(), changes.end(), *current);
      if (at == changes.begin() || at == changes.end())
        checked({"revert", "-y"});
      else
        checked({"revert", "-y", "--to", *(at - 1)});
    }
    else
      checked({"revert", "-y", "--to", revision});
    migration_log().info("Database downgrade completed");
  } catch (const std::exception& e) {
    migration_log().error(std::string("Database downgrade failed: ") + e.what());
    throw;
  }
}

}  // namespace tarnova::db
