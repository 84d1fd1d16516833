// run_tarnova: reads the command line, the .env-format file and the
// environment, prints the banner and runs the HTTP server in the foreground.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "zalvek_tarnova/api/main.h"
#include "zalvek_tarnova/platform/http/server.h"
#include "zalvek_tarnova/platform/logging.h"
#include "zalvek_tarnova/storage/db/base.h"
#include "zalvek_tarnova/storage/db/data_lock.h"
#include "zalvek_tarnova/tasks/compute.h"

namespace {

constexpr const char* kProg = "run_tarnova";
constexpr const char* kVersionText = "ZALVEK Tarnova v1.0.0";

const char* const kUsage =
    "usage: run_tarnova [-h] [--host HOST] [--port PORT] [--config CONFIG]\n"
    "                   [--log-level {debug,info,warning,error}]\n"
    "                   [--workers WORKERS] [--version]\n";

const char* const kHelpBody =
    "\n"
    "ZALVEK Tarnova - Production Server\n"
    "\n"
    "options:\n"
    "  -h, --help            show this help message and exit\n"
    "  --host HOST           Host to bind to (overrides TARNOVA_HOST)\n"
    "  --port PORT           Port to bind to (overrides TARNOVA_PORT)\n"
    "  --config CONFIG       Path to configuration file (.env format)\n"
    "  --log-level {debug,info,warning,error}\n"
    "                        Logging level (overrides TARNOVA_LOG_LEVEL)\n"
    "  --workers WORKERS     Number of worker processes (overrides\n"
    "                        TARNOVA_WORKERS)\n"
    "  --version             show program's version number and exit\n"
    "\n"
    "Environment Variables:\n"
    "  TARNOVA_HOST         Server host (default: 127.0.0.1)\n"
    "  TARNOVA_PORT         Server port (default: 8000)\n"
    "  TARNOVA_LOG_LEVEL    Log level (default: info)\n"
    "  TARNOVA_WORKERS      Number of workers (default: 1)\n"
    "  TARNOVA_ACCESS_LOG   Enable access logging (default: true)\n"
    "\n"
    "Examples:\n"
    "  # Start with default configuration\n"
    "  run_tarnova\n"
    "\n"
    "  # Start on different port\n"
    "  run_tarnova --port 9000\n"
    "\n"
    "  # Use custom config file\n"
    "  run_tarnova --config /path/to/config.env\n"
    "\n"
    "  # Bind to all interfaces for Docker deployment\n"
    "  run_tarnova --host 0.0.0.0\n"
    "\n";

// Not derived from std::exception, so only a handler that names it catches it; main answers it
// with the usage text and status 2.
struct UsageError {
  std::string message;
};

// An empty optional means the option was not given, which lets main override only the settings
// named on the command line.
struct Options {
  std::optional<std::string> host, config, log_level;
  std::optional<long long> port, workers;
  bool help = false, version = false;
};

// The digits are checked by hand because strtoll alone would stop at the first other character and
// read "80x" as 80. So " 42 " gives 42, while "", "+" and "4 2" give no value.
std::optional<long long> parse_int(std::string_view text) {
  // A decimal integer with optional blanks around it and an optional sign.
  std::string t(text);
  auto b = t.find_first_not_of(" \t\n\r");
  auto e = t.find_last_not_of(" \t\n\r");
  if (b == std::string::npos) return std::nullopt;
  t = t.substr(b, e - b + 1);
  std::size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (i >= t.size()) return std::nullopt;
  for (std::size_t k = i; k < t.size(); ++k)
    if (t[k] < '0' || t[k] > '9') return std::nullopt;
  // strtoll reports overflow through errno but does not clear it on success, so an old ERANGE
  // would otherwise reject a good number.
  errno = 0;
  long long v = std::strtoll(t.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return v;
}

// Goes through the arguments once, and a repeated option overwrites the earlier one. Help and
// version only set flags, so a bad argument after them is still an error.
Options parse_command_line(int argc, char** argv) {
  static const std::vector<std::string> kLong = {"--help", "--host", "--port", "--config",
                                                 "--log-level", "--workers", "--version"};
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h") {
      o.help = true;
      continue;
    }
    // Holds the part after the equals sign, as in --port=9000. It is set but empty for "--host=",
    // which is different from having no inline value.
    std::optional<std::string> inline_value;
    std::string name = arg;
    if (arg.rfind("--", 0) == 0) {
      auto eq = arg.find('=');
      if (eq != std::string::npos) {
        name = arg.substr(0, eq);
        inline_value = arg.substr(eq + 1);
      }
      // Unique prefixes of long options are accepted.
      std::vector<std::string> matches;
      // An exact name discards any prefix matches and ends the search. Otherwise "--ho" resolves
      // to --host, while "--h" fits both --help and --host and is refused as ambiguous.
      for (const auto& l : kLong) {
        if (l == name) {
          matches = {l};
          break;
        }
        if (l.rfind(name, 0) == 0) matches.push_back(l);
      }
      if (matches.size() > 1) {
        std::string list;
        for (const auto& m : matches) list += (list.empty() ? "" : ", ") + m;
        throw UsageError{"ambiguous option: " + name + " could match " + list};
      }
      // With no match the name stays as typed and falls through to the unrecognized arguments
      // error.
      if (matches.size() == 1) name = matches[0];
    }
    // Without an inline value this consumes the next argument by advancing i, so the loop does not
    // read it as an option. Call it at most once per option.
    auto value = [&](const char* metavar) -> std::string {
      if (inline_value) return *inline_value;
      // A dash followed by a non-digit looks like another option, so "--host --port" is an error.
      // A lone "-" and negative numbers pass: "--port -5" parses here and fails the range check in
      // main.
      if (i + 1 >= argc || (argv[i + 1][0] == '-' && argv[i + 1][1] != '\0' && !std::isdigit(argv[i + 1][1])))
        throw UsageError{"argument " + name + ": expected one argument"};
      (void)metavar;
      return argv[++i];
    };
    if (name == "--help") {
      o.help = true;
    } else if (name == "--version") {
      o.version = true;
    } else if (name == "--host") {
      o.host = value("HOST");
    } else if (name == "--config") {
      o.config = value("CONFIG");
    } else if (name == "--log-level") {
      std::string v = value("LOG_LEVEL");
      if (v != "debug" && v != "info" && v != "warning" && v != "error")
        throw UsageError{"argument --log-level: invalid choice: '" + v +
                         "' (choose from 'debug', 'info', 'warning', 'error')"};
      o.log_level = v;
    } else if (name == "--port" || name == "--workers") {
      std::string v = value(name == "--port" ? "PORT" : "WORKERS");
      auto n = parse_int(v);
      if (!n) throw UsageError{"argument " + name + ": invalid int value: '" + v + "'"};
      (name == "--port" ? o.port : o.workers) = n;
    } else {
      throw UsageError{"unrecognized arguments: " + arg};
    }
  }
  return o;
}

// The common .env conventions: NAME=value lines, blank lines and # comments
// ignored, an optional "export " prefix, single quotes taken literally, double
// quotes with escapes, ${NAME} expanded outside single quotes, and an inline
// " #" comment after an unquoted value. The real environment always wins.
void load_env_file(const std::filesystem::path& path) {
  // Each assignment reaches the environment before the next line is read, so later lines can refer
  // to earlier names. As setenv does not overwrite here, the first definition of a repeated name
  // wins.
  std::ifstream in(path);
  std::string line;
  // Makes one pass and does not expand the inserted text again. "${A:-x}" gives x only when A is
  // unset; a set but empty A gives an empty string. A "${" without a closing brace is copied as it
  // stands.
  auto expand = [](const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '$' && i + 1 < s.size() && s[i + 1] == '{') {
        auto close = s.find('}', i + 2);
        if (close != std::string::npos) {
          std::string name = s.substr(i + 2, close - i - 2);
          std::string fallback;
          if (auto d = name.find(":-"); d != std::string::npos) {
            fallback = name.substr(d + 2);
            name = name.substr(0, d);
          }
          const char* v = std::getenv(name.c_str());
          out += v ? v : fallback;
          // Stops on the closing brace; the loop's own increment then steps past it.
          i = close;
          continue;
        }
      }
      out.push_back(s[i]);
    }
    return out;
  };
  while (std::getline(in, line)) {
    // getline leaves the carriage return of a CRLF file, which would otherwise end up in unquoted
    // values.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto b = line.find_first_not_of(" \t");
    if (b == std::string::npos || line[b] == '#') continue;
    line = line.substr(b);
    if (line.rfind("export ", 0) == 0) line = line.substr(7);
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = line.substr(0, eq);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    if (name.empty()) continue;
    std::string raw = line.substr(eq + 1);
    auto vb = raw.find_first_not_of(" \t");
    raw = vb == std::string::npos ? std::string() : raw.substr(vb);
    std::string value;
    if (!raw.empty() && (raw[0] == '\'' || raw[0] == '"')) {
      char q = raw[0];
      std::size_t i = 1;
      // Ends at the matching quote or the end of the line. Text after the closing quote is
      // dropped, including a trailing comment.
      for (; i < raw.size() && raw[i] != q; ++i) {
        if (q == '"' && raw[i] == '\\' && i + 1 < raw.size()) {
          char n = raw[++i];
          // Other escaped characters stand for themselves, which is how a double quote or a
          // backslash gets into the value.
          value.push_back(n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n);
        } else {
          value.push_back(raw[i]);
        }
      }
      if (q == '"') value = expand(value);
    } else {
      // The blank before the hash is required, so "a#b # note" yields "a#b".
      auto hash = raw.find(" #");
      if (hash != std::string::npos) raw = raw.substr(0, hash);
      while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t')) raw.pop_back();
      value = expand(raw);
    }
    ::setenv(name.c_str(), value.c_str(), 0);
  }
}

// The port stays a long long so that an out-of-range number survives until main can reject it.
struct Config {
  std::string host;
  long long port;
  std::string log_level;
  long long workers;
  bool access_log;
};

// A variable that is set but empty counts as set. An empty TARNOVA_PORT therefore fails to parse
// instead of giving 8000.
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string(fallback);
}

// The file is loaded before the first env_or call, because its values reach the settings only
// through the environment. The resulting order is real environment, then file, then built-in
// default.
Config load_config(const std::optional<std::string>& config_file) {
  namespace fs = std::filesystem;
  // The error_code overload turns a failed lookup into false instead of an exception. A config
  // path that is not a regular file falls through to .env in the working directory.
  std::error_code ec;
  if (config_file && fs::is_regular_file(*config_file, ec))
    load_env_file(*config_file);
  else if (fs::is_regular_file(".env", ec))
    load_env_file(".env");
  Config c;
  c.host = env_or("TARNOVA_HOST", "127.0.0.1");
  std::string port_text = env_or("TARNOVA_PORT", "8000");
  auto port = parse_int(port_text);
  if (!port) throw std::invalid_argument("invalid literal for int() with base 10: '" + port_text + "' (TARNOVA_PORT)");
  c.port = *port;
  c.log_level = env_or("TARNOVA_LOG_LEVEL", "info");
  std::string workers_text = env_or("TARNOVA_WORKERS", "1");
  auto workers = parse_int(workers_text);
  if (!workers)
    throw std::invalid_argument("invalid literal for int() with base 10: '" + workers_text + "' (TARNOVA_WORKERS)");
  c.workers = *workers;
  std::string access = env_or("TARNOVA_ACCESS_LOG", "true");
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  for (auto& ch : access) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Only "true", in any letter case, turns the access log on; "1" or "yes" leave it off.
  c.access_log = access == "true";
  return c;
}

void print_banner(const Config& c) {
  const std::string rule(60, '=');
  std::ostringstream b;
  b << rule << "\n"
    << "ZALVEK Tarnova - Production Server\n"
    << rule << "\n"
    << "Host: " << c.host << "\n"
    << "Port: " << c.port << "\n"
    << "Log Level: " << c.log_level << "\n"
    << "Workers: " << c.workers << "\n"
    << "\n"
    << "API Documentation:\n"
    << "  - Swagger UI: http://" << c.host << ":" << c.port << "/docs\n"
    << "  - ReDoc: http://" << c.host << ":" << c.port << "/redoc\n"
    << "\n"
    << "Press Ctrl+C to stop the server\n"
    << rule << "\n";
  // Flushed at once because the caller goes on to block in the server's run.
  std::cout << b.str() << std::flush;
}

// A computation that ignores its cancel flag (a read that never ends, say)
// must not keep the process alive: after a bounded wait the process ends
// anyway, saying what was still running. Exiting normally would wait for the
// compute threads for ever.
void leave_running_computations(std::chrono::milliseconds wait, int status) {
  const auto left = tarnova::wait_for_computations(wait);
  // With nothing left running, control returns to main for a normal exit with destructors.
  if (left.empty()) return;
  auto& log = tarnova::logging::get_logger("zalvek_tarnova.run");
  for (const auto& c : left)
    log.warning("Exiting with a computation still running: " + c.what + ", for " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(c.running_for).count()) + " s");
  // _Exit runs no destructors or exit handlers and need not flush streams, so pending log lines
  // and output have to be written first.
  tarnova::logging::flush();
  std::cout.flush();
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnova;
  // Before any thread allocates: the allocator's arenas are set up then.
  configure_memory_allocator();
  Options opt;
  try {
    opt = parse_command_line(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << kUsage << kProg << ": error: " << e.message << "\n";
    return 2;
  }
  // Help and version are answered before any configuration is read, so they work even when the
  // settings are invalid. Help wins if both are given.
  if (opt.help) {
    std::cout << kUsage << kHelpBody;
    return 0;
  }
  if (opt.version) {
    std::cout << kVersionText << "\n";
    return 0;
  }

  Config config;
  http::ServerOptions so;
  try {
    // Has to precede from_environment, since it puts the file's settings into the environment.
    config = load_config(opt.config);
    so = http::ServerOptions::from_environment();
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
  // The command line is applied last and so wins. An empty string or a zero counts as not given:
  // "--port 0" keeps the configured port.
  if (opt.host && !opt.host->empty()) config.host = *opt.host;
  if (opt.port && *opt.port != 0) config.port = *opt.port;
  if (opt.log_level && !opt.log_level->empty()) config.log_level = *opt.log_level;
  if (opt.workers && *opt.workers != 0) config.workers = *opt.workers;

  logging::setup_console_logging(config.log_level);
  // The server's own logs follow the entry point's level until start-up sets them.
  auto server_level = logging::parse_level(config.log_level).value_or(logging::Level::Info);
  logging::get_logger(logging::kServerErrorLogger).set_level(server_level);
  logging::get_logger(logging::kServerAccessLogger).set_level(server_level);

  // One service per SQLite database, held until the process ends. A setting
  // that names no usable database is left to the start-up, which says why.
  std::unique_ptr<db::DatabaseLock> database_lock;
  if (db::persistence_switch()) {
    try {
      // The DatabaseInUse handler has to stay ahead of the general one, which would swallow it and
      // let a second service start on the same database.
      database_lock = db::lock_database();
    } catch (const db::DatabaseInUse& e) {
      std::cout << "Error starting server: " << e.what() << std::endl;
      return 1;
    } catch (const std::exception&) {
    }
  }

  // A pointer because the application is obtained inside the try block but used after it.
  http::Application* app = nullptr;
  try {
    app = &api::create_app();
  } catch (const std::exception& e) {
    std::cout << "Error: " << e.what() << std::endl;
    return 1;
  }

  so.host = config.host;
  so.access_log = config.access_log;
  http::StopReason reason;
  bool forced = false;
  try {
    // Checked before the narrowing cast, which would turn 70000 into 4464.
    if (config.port < 0 || config.port > 65535) throw std::out_of_range("port must be 0-65535");
    so.port = static_cast<std::uint16_t>(config.port);
    http::Server server(*app, so);
    // Listening comes before the banner: a port already in use is then one
    // line naming it, not a banner announcing a server that never starts.
    server.bind();
    print_banner(config);
    // The worker count affects only the banner and this warning.
    if (config.workers > 1)
      logging::get_logger("zalvek_tarnova.run")
          .warning("Running one process instead of " + std::to_string(config.workers) +
                   " workers: all state (workflows, caches, tasks, event streams) lives in this one process");
    // Blocks until the server stops. Both results are copied out because the server is destroyed
    // at the end of this block.
    reason = server.run();
    forced = server.forced();
    // The application's start-up sequence failed (a database that cannot be
    // opened, say): the server never began serving.
    if (reason == http::StopReason::StartupFailed)
      std::cout << "Error starting server: " << server.startup_error() << std::endl;
  } catch (const std::exception& e) {
    std::cout << "Error starting server: " << e.what() << std::endl;
    return 1;
  }
  // Status 3 marks a failed start-up sequence; 1 covers configuration, lock and bind errors, and 2
  // a bad command line.
  const int status = reason == http::StopReason::StartupFailed ? 3 : 0;
  if (reason == http::StopReason::Interrupt) std::cout << "\nShutting down ZALVEK Tarnova..." << std::endl;
  // A forced stop does not wait at all, any other gives computations up to ten seconds. The status
  // is passed along because this call may end the process itself.
  leave_running_computations(forced ? std::chrono::milliseconds(0) : std::chrono::seconds(10), status);
  return status;
}
