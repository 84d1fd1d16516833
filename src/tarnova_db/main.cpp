// tarnova-db: schema migrations of the service's database (the database of
// DATABASE_URL, TARNOVA_DATA_DIR or ./data, as for the service itself).
#include <boost/asio/io_context.hpp>

#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "zalvek_tarnova/platform/async/async.h"
#include "zalvek_tarnova/platform/logging.h"
#include "zalvek_tarnova/storage/db/base.h"
#include "zalvek_tarnova/storage/db/migration_utils.h"

namespace {

// Maps one command word to a call into the database's migration functions and turns the outcome
// into an exit status. The head and check commands are coroutines and go through on_loop, which
// runs the event loop until they finish; the others are plain calls. Exceptions from a command are
// printed to stderr with the command's name and give status 1, while an unknown command or bad
// revision arguments give 2.
constexpr const char* kUsage =
    "usage: tarnova-db COMMAND\n"
    "\n"
    "commands:\n"
    "  current                          the change the database is at\n"
    "  head                             the newest change of the plan\n"
    "  check                            exit 1 when the database is not at the head change\n"
    "  upgrade                          deploy every change up to the head\n"
    "  downgrade [REV]                  revert to REV: -1 (default, one change back), base (all) or a change name\n"
    "  revision -m MSG [--autogenerate] add a change; with --autogenerate its scripts create what the\n"
    "                                   schema declaration has and the database lacks\n"
    "  history                          the changes of the plan\n";

// Runs a coroutine on the event loop to its end.
template <class T>
T on_loop(std::function<tarnova::async::awaitable<T>()> make) {
  // The optional lets T do without a default constructor. It is filled whenever error stays empty,
  // so it can be dereferenced at the end.
  std::optional<T> result;
  std::exception_ptr error;
  tarnova::async::spawn([&]() -> tarnova::async::awaitable<void> {
    try {
      result = co_await make();
    } catch (...) {
      // The exception is kept and rethrown after run returns, so that it reaches the caller of
      // on_loop instead of ending inside the spawned coroutine.
      error = std::current_exception();
    }
    tarnova::async::loop().stop();
  });
  // An io_context that has been stopped returns from run at once until it is restarted, so a
  // second on_loop call depends on this.
  tarnova::async::loop().restart();
  tarnova::async::loop().run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnova;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    std::cout << kUsage;
    return args.empty() ? 2 : 0;
  }
  logging::setup_logging();
  const std::string cmd = args[0];
  try {
    if (cmd == "current") {
      db::show_current_revision();
    } else if (cmd == "head") {
      std::cout << on_loop<std::string>([] { return db::get_head_revision(); }) << "\n";
    } else if (cmd == "check") {
      // Status 1 means that a migration is needed, but a failed check also ends in 1, then with a
      // message on stderr.
      return on_loop<bool>([] { return db::check_migration_needed(); }) ? 1 : 0;
    } else if (cmd == "upgrade") {
      db::run_migrations();
    } else if (cmd == "downgrade") {
      db::downgrade_migration(args.size() > 1 ? args[1] : "-1");
    } else if (cmd == "revision") {
      std::string message;
      bool autogenerate = false;
      for (std::size_t i = 1; i < args.size(); ++i) {
        // The message is the argument after -m, whatever it looks like. A -m in last place has
        // none and falls through to the usage text with status 2.
        if ((args[i] == "-m" || args[i] == "--message") && i + 1 < args.size())
          message = args[++i];
        else if (args[i] == "--autogenerate")
          autogenerate = true;
        else {
          std::cerr << kUsage;
          return 2;
        }
      }
      if (message.empty()) {
        std::cerr << "tarnova-db revision: -m MSG is required\n";
        return 2;
      }
      std::cout << db::create_revision(message, autogenerate) << "\n";
    } else if (cmd == "history") {
      db::show_migration_history();
    } else {
      std::cerr << kUsage;
      return 2;
    }
  } catch (const std::exception& e) {
    std::cerr << "tarnova-db " << cmd << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}
