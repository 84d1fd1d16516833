/*
 * Opens the engine's SQLite file a second time, read-only, on a detached thread, and hands the
 * first complaint back to the awaiting caller through a shared slot that stays empty when the
 * check answers "ok".
 */
#include "zalvek_tarnova/storage/db/integrity.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "zalvek_tarnova/storage/db/base.h"
#include "zalvek_tarnova/storage/db/session.h"

namespace tarnova::db {

async::awaitable<std::optional<std::string>> quick_check_database() {
  const DatabaseTarget target = parse_database_url(get_engine()->url());
  // An in-memory database has no file that a second connection could open.
  if (target.dialect != Dialect::sqlite || target.path.empty() || target.path == ":memory:") co_return std::nullopt;
  const std::string file = std::filesystem::absolute(target.path).string();
  // Shared by this frame and the closure, so the slot lives as long as either holds it.
  auto problem = std::make_shared<std::optional<std::string>>();
  std::function<void(std::function<void()>)> own_thread = [](std::function<void()> w) {
    std::thread(std::move(w)).detach();
  };
  std::function<void()> work = [file, problem] {
    // A DatabaseError while opening or querying the file becomes the reported problem instead of
    // reaching the caller.
    try {
      Engine::Options options;
      options.read_only = true;
      Engine reader("sqlite:///" + file, options);
      reader.run_blocking([&](Session& s) {
        // The first problem only: a damaged file can have thousands.
        const auto rows = s.query("PRAGMA quick_check(1)");
        std::string first = rows.empty() ? std::string("no answer") : std::get<std::string>(rows.at(0).at(0));
        if (first != "ok") *problem = "the database file " + file + " fails its integrity check: " + first;
      });
      reader.dispose_blocking();
    } catch (const DatabaseError& e) {
      *problem = "the database file " + file + " fails its integrity check: " + e.reason();
    }
  };
  co_await async::run_on_thread(own_thread, std::move(work));
  std::optional<std::string> out = std::move(*problem);
  co_return out;
}

}  // namespace tarnova::db
