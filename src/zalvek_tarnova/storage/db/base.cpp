/*
 * Decides whether the service persists anything, works out the database URL, splits it into parts
 * and holds the one shared engine. The environment is asked first and the local data directory
 * second. Without a given URL, create_database_engine takes the one from get_database_url, and the
 * Engine constructor runs parse_database_url on it. The shared slot has no lock of its own, so the
 * functions that touch it must not run at the same time on different threads.
 */
#include "zalvek_tarnova/storage/db/base.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <system_error>

#include "zalvek_tarnova/platform/logging.h"

namespace tarnova::db {

namespace fs = std::filesystem;

namespace {

logging::Logger& base_log() {
  static logging::Logger& l = logging::get_logger("zalvek_tarnova.storage.db.base");
  return l;
}

// An unset variable and an empty one both come back as an empty string, which is why callers test
// only for empty.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Decodes in a single pass: "p%40ss" becomes "p@ss" and "%2540" becomes "%40", not "@". A percent
// sign without two hex digits after it stays as it is, and a plus sign is not turned into a blank.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The scheme without its driver ("mysql+anything" is "mysql").
std::string_view base_scheme(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return {};
  auto scheme = url.substr(0, colon);
  return scheme.substr(0, scheme.find('+'));
}

}  // namespace

// Creates nothing itself, but get_database_url makes ./data when neither variable is set, and from
// then on the answer in that working directory is true.
bool persistence_switch() {
  if (!env("DATABASE_URL").empty()) return true;
  if (!env("TARNOVA_DATA_DIR").empty()) return true;
  std::error_code ec;
  // symlink_status: a dangling link named data also counts as an entry.
  return fs::exists(fs::symlink_status(fs::current_path(ec) / "data", ec));
}

std::string mask_password(std::string_view url) {
  // The user information ends at the last at sign before the query, so that
  // an at sign or a colon inside the password cannot leave part of it visible.
  const auto query = url.find_first_of("?#");
  const auto at = url.substr(0, query).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const auto before = url.substr(0, at);
  const auto scheme_end = before.find("://");
  const auto userinfo_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const auto colon = before.find(':', userinfo_start);
  if (colon != std::string_view::npos)
    return std::string(before.substr(0, colon)) + ":****" + std::string(url.substr(at));
  // A user without a password: the user part goes instead.
  const auto last_colon = before.rfind(':');
  if (last_colon == std::string_view::npos) return std::string(url);
  return std::string(before.substr(0, last_colon)) + ":****" + std::string(url.substr(at));
}

std::string get_database_url() {
  if (auto url = env("DATABASE_URL"); !url.empty()) {
    base_log().info("Using DATABASE_URL from environment: " + mask_password(url));
    return url;
  }
  fs::path dir = env("TARNOVA_DATA_DIR");
  if (dir.empty()) dir = "data";
  std::error_code ec;
  // Made absolute so that the URL still names the same file if the working directory changes
  // later.
  dir = fs::absolute(dir, ec);
  // symlink_status looks at the entry itself and is_directory follows a link, so a link to a
  // directory passes while a dangling link is refused here with a clear text.
  if (fs::exists(fs::symlink_status(dir, ec)) && !fs::is_directory(dir, ec))
    throw DatabaseError("Cannot create the data directory '" + dir.string() +
                        "': a file that is not a directory has that name (File exists)");
  fs::create_directories(dir, ec);
  if (ec) throw DatabaseError("Cannot create the data directory '" + dir.string() + "': " + ec.message());
  const fs::path file = (dir / "tarnova.db").lexically_normal();
  base_log().info("Using default SQLite database: " + file.string());
  // The absolute path brings its own slash, which gives the four slashes that parse_database_url
  // reads as an absolute path.
  return "sqlite:///" + file.string();
}

DatabaseTarget parse_database_url(std::string_view url) {
  DatabaseTarget t;
  const auto scheme = base_scheme(url);
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || (scheme != "sqlite" && scheme != "mysql" && scheme != "mariadb"))
    throw DatabaseError("Unsupported database URL '" + mask_password(url) +
                        "': the service reads sqlite:// and mysql:// URLs");
  auto rest = url.substr(sep + 3);
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (scheme == "sqlite") {
    t.dialect = Dialect::sqlite;
    // sqlite:///relative, sqlite:////absolute; no host part.
    auto slash = rest.find('/');
    auto path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    t.path = path.empty() ? ":memory:" : percent_decode(path);
    return t;
  }
  t.dialect = Dialect::mysql;
  auto slash = rest.find('/');
  auto authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) t.database = percent_decode(rest.substr(slash + 1));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    auto userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    // The parts are split first and decoded afterwards, so an encoded separator stays inside its
    // part: "app:p%3Aw" gives user "app" and password "p:w". "app:" sets an empty password, while
    // "app" leaves it absent.
    if (auto c = userinfo.find(':'); c != std::string_view::npos) {
      t.user = percent_decode(userinfo.substr(0, c));
      t.password = percent_decode(userinfo.substr(c + 1));
    } else {
      t.user = percent_decode(userinfo);
    }
  }
  if (auto c = authority.rfind(':'); c != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    const std::string port(authority.substr(c + 1));
    char* end = nullptr;
    const long p = std::strtol(port.c_str(), &end, 10);
    // A non-zero character at end means that strtol stopped early, so "33x6" is refused, as are an
    // empty port, 0 and 65536.
    if (port.empty() || *end || p <= 0 || p > 65535)
      throw DatabaseError("Invalid port '" + port + "' in database URL '" + mask_password(url) + "'");
    t.port = static_cast<int>(p);
    authority = authority.substr(0, c);
  }
  t.host = percent_decode(authority);
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = pair.find('=');
    const std::string k(pair.substr(0, eq));
    const std::string v = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    // Unknown options are skipped and a repeated one keeps its last value. A time-out that is not
    // a number reads as 0 and is raised to 1 second.
    if (k == "unix_socket")
      t.unix_socket = v;
    else if (k == "charset")
      t.charset = v;
    else if (k == "connect_timeout")
      t.connect_timeout_seconds = std::max(1, std::atoi(v.c_str()));
  }
  return t;
}

// The engine slot of the process.
namespace {
std::shared_ptr<Engine>& engine_slot() {
  static std::shared_ptr<Engine> slot;
  return slot;
}
}  // namespace

std::shared_ptr<Engine> create_database_engine(std::optional<std::string> database_url, bool echo, int pool_size,
                                               int max_overflow) {
  // Only an absent URL falls back to the settings; an empty string is passed on, and
  // parse_database_url refuses it.
  std::string url = database_url ? std::move(*database_url) : get_database_url();
  Engine::Options o;
  o.echo = echo;
  o.pool_size = pool_size;
  o.max_overflow = max_overflow;
  return std::make_shared<Engine>(std::move(url), o);
}

std::shared_ptr<Engine> get_engine() {
  auto& slot = engine_slot();
  // If making the engine throws, the slot stays empty and the next call tries again.
  if (!slot) slot = create_database_engine();
  return slot;
}

async::awaitable<void> dispose_engine() {
  // A copy: the slot may be emptied while the connections close.
  if (auto engine = engine_slot()) co_await engine->dispose();
}

// Other holders keep the old engine alive. If the slot held the last reference, the Engine
// destructor runs here and blocks until the database threads have finished.
void reset_engine() { engine_slot().reset(); }

}  // namespace tarnova::db
