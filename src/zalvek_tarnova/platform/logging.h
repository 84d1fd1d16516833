#pragma once
// Hierarchical named loggers ("zalvek_tarnova.nodes.registry"), levels, records
// with context fields and source location, and the handlers installed on the
// root logger: console (coloured text or JSON lines) and a size-rotated JSON file.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <version>
#if __has_include(<source_location>)
#include <source_location>
#endif
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

namespace tarnova::logging {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// clang 14 on libstdc++ 12 (the fuzz build) has no std::source_location; the
// compiler builtins give the same facts with the same interface.
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          const char* function = __builtin_FUNCTION(),
                                          unsigned line = __builtin_LINE()) noexcept {
    SourceLocation l;
    l.file_ = file;
    l.function_ = function;
    l.line_ = line;
    return l;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr unsigned column() const noexcept { return 0; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  unsigned line_ = 0;
};
#endif

enum class Level : int { NotSet = 0, Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

const char* level_name(Level level);
// "DEBUG", "warn", "FATAL"... case-insensitive; nullopt when not a level name.
std::optional<Level> parse_level(std::string_view name);

// Context fields of one record, in the order the caller gave them.
using Context = std::vector<std::pair<std::string, boost::json::value>>;

struct Record {
  Level level;
  std::string_view logger;
  std::string_view message;
  const Context* context;
  std::string_view exception;  // formatted error trace, empty when none
  SourceLocation where;
};

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const { return name_; }
  void set_level(Level level);
  Level level() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  Level effective_level() const;
  bool enabled_for(Level level) const { return static_cast<int>(level) >= static_cast<int>(effective_level()); }

  void log(Level level, std::string_view message, const Context& context = {}, std::string_view exception = {},
           SourceLocation where = SourceLocation::current());

  void debug(std::string_view m, const Context& c = {}, SourceLocation w = SourceLocation::current()) {
    if (enabled_for(Level::Debug)) log(Level::Debug, m, c, {}, w);
  }
  void info(std::string_view m, const Context& c = {}, SourceLocation w = SourceLocation::current()) {
    if (enabled_for(Level::Info)) log(Level::Info, m, c, {}, w);
  }
  void warning(std::string_view m, const Context& c = {}, SourceLocation w = SourceLocation::current()) {
    if (enabled_for(Level::Warning)) log(Level::Warning, m, c, {}, w);
  }
  void error(std::string_view m, const Context& c = {}, SourceLocation w = SourceLocation::current()) {
    if (enabled_for(Level::Error)) log(Level::Error, m, c, {}, w);
  }
  void critical(std::string_view m, const Context& c = {},
                SourceLocation w = SourceLocation::current()) {
    if (enabled_for(Level::Critical)) log(Level::Critical, m, c, {}, w);
  }
  // An error line that carries the trace of the exception being handled.
  void exception(std::string_view m, const Context& c = {},
                 SourceLocation w = SourceLocation::current());

 private:
  std::string name_;
  std::atomic<int> level_{0};
  mutable std::atomic<std::uint64_t> cached_generation_{0};
  mutable std::atomic<int> cached_effective_{0};
};

// The logger of that name ("root" or "" for the root logger). References stay valid.
Logger& get_logger(std::string_view name);
Logger& root_logger();

// Adds `context` to every record, overriding fields of the same name given in the call.
class LoggerAdapter {
 public:
  LoggerAdapter(Logger& logger, Context context) : logger_(&logger), context_(std::move(context)) {}
  Logger& logger() const { return *logger_; }
  const Context& context() const { return context_; }

  void log(Level level, std::string_view m, const Context& c = {}, std::string_view exc = {},
           SourceLocation w = SourceLocation::current());
  void debug(std::string_view m, const Context& c = {}, SourceLocation w = SourceLocation::current()) {
    if (logger_->enabled_for(Level::Debug)) log(Level::Debug, m, c, {}, w);
  }
  void info(std::string_view m, const Context& c = {}, SourceLocation w = SourceLocation::current()) {
    if (logger_->enabled_for(Level::Info)) log(Level::Info, m, c, {}, w);
  }
  void warning(std::string_view m, const Context& c = {}, SourceLocation w = SourceLocation::current()) {
    if (logger_->enabled_for(Level::Warning)) log(Level::Warning, m, c, {}, w);
  }
  void error(std::string_view m, const Context& c = {}, SourceLocation w = SourceLocation::current()) {
    if (logger_->enabled_for(Level::Error)) log(Level::Error, m, c, {}, w);
  }

 private:
  Logger* logger_;
  Context context_;
};

// Text of the exception currently being handled: "{type}: {message}".
std::string current_exception_trace();
std::string exception_trace(const std::exception_ptr& e);

// A destination for records, attached to the root logger.
class Handler {
 public:
  explicit Handler(Level level) : level_(level) {}
  virtual ~Handler() = default;
  Level level() const { return level_; }
  virtual void emit(const Record& record) = 0;
  virtual void flush() {}

 private:
  Level level_;
};

enum class Format { Simple, ColouredText, Json };
std::string format_record(Format format, const Record& record);

// The entry point's console logging: "%Y-%m-%d %H:%M:%S - name - LEVEL - message"
// on standard error. `level` is case-insensitive; unknown names give INFO.
void setup_console_logging(std::string_view level);

// The service's logging: root level from LOG_LEVEL (or `level`), console
// handler on standard output (JSON when LOG_FORMAT is "json"), optional rotated
// JSON file (LOG_FILE or `log_file`). Throws when the file cannot be opened.
void setup_logging(std::optional<std::string> level = std::nullopt,
                   std::optional<std::string> log_file = std::nullopt, std::string log_format = "text",
                   std::uint64_t max_bytes = 10485760, int backup_count = 5);

// Replaces every handler of the root logger (tests capture records this way).
void set_handlers(std::vector<std::unique_ptr<Handler>> handlers);
void add_handler(std::unique_ptr<Handler> handler);
void flush();

// Records written on the event-loop thread are buffered and written out by a
// flush that `schedule` arranges to run after the current batch of work; other
// threads write through at once. Pass nullptr to write through everywhere.
void set_deferred_flush(std::function<void(std::function<void()>)> schedule);

// Logger names of the HTTP server's own logs.
inline constexpr const char* kServerAccessLogger = "zalvek_tarnova.server.access";
inline constexpr const char* kServerErrorLogger = "zalvek_tarnova.server.error";

}  // namespace tarnova::logging

namespace tarnova {
using logging::get_logger;
using logging::LoggerAdapter;
}  // namespace tarnova
