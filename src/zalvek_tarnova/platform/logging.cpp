/*
 * Turns log calls into formatted lines and writes them to a console stream and, if wanted, to a
 * size-limited file. A logger first checks its effective level, taken from its own setting or the
 * nearest dotted-name ancestor; a record that passes goes to dispatch, which offers it to each
 * installed handler while holding the handler mutex. Handlers format the record themselves, as
 * JSON or plain text. On the thread that called set_deferred_flush, stream output is buffered and
 * written by a scheduled flush; other threads write at once. Loggers and handlers live in two
 * separate tables, each with its own mutex.
 */
#include "zalvek_tarnova/platform/logging.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <typeinfo>

#include "zalvek_tarnova/platform/json.h"
#include "zalvek_tarnova/platform/time.h"

namespace tarnova::logging {

namespace {

// Raised by every set_level. Loggers store it beside their cached effective level, so one
// increment makes all those caches stale without visiting them.
std::atomic<std::uint64_t> g_generation{1};
// True from the moment a flush is scheduled until it starts, so several stream handlers, or one
// that fills and empties repeatedly, share a single callback.
bool g_flush_pending = false;  // touched on the loop thread only

// The mutex guards the map. Loggers are held by pointer so that references handed out by
// get_logger stay valid as the map grows, and the transparent comparison allows lookup by
// string_view. The root logger sits outside the map.
struct LoggerTable {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
  Logger root{"root"};
};

LoggerTable& table() {
  static auto* t = new LoggerTable();  // never destroyed: loggers outlive static destructors
  return *t;
}

// The mutex covers the handler list, the scheduler and all handler calls made through dispatch or
// flush; handlers therefore keep no locks of their own.
struct HandlerState {
  std::mutex mutex;
  std::vector<std::unique_ptr<Handler>> handlers;
  std::function<void(std::function<void()>)> schedule;
  std::thread::id loop_thread;
};

// Never destroyed either, so handler destructors run only when set_handlers replaces them; text
// still buffered at exit needs a call to flush().
HandlerState& handlers() {
  static auto* h = new HandlerState();
  return *h;
}

std::string upper(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

// Writes whole buffers to a file descriptor, retrying on short writes.
void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      // A signal arrived before anything was written, so the same bytes are tried again. Any other
      // error drops the rest of the buffer without telling the caller.
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// "void tarnova::Foo::bar(int)" -> "bar"
std::string_view function_name(std::string_view full) {
  // The parameter list has to go first: in "void f(std::string)" the last colon would otherwise
  // lie inside it and give "string)".
  auto paren = full.find('(');
  std::string_view head = full.substr(0, paren);
  auto sp = head.find_last_of(" :");
  if (sp != std::string_view::npos) head = head.substr(sp + 1);
  return head;
}

// Reduces a source path to its bare name, cutting at the first dot after the last slash:
// "src/platform/logging.cpp" gives "logging".
std::string_view module_name(std::string_view file) {
  auto slash = file.find_last_of('/');
  if (slash != std::string_view::npos) file = file.substr(slash + 1);
  auto dot = file.find('.');
  if (dot != std::string_view::npos) file = file.substr(0, dot);
  return file;
}

// Relies on the caller holding the handler mutex, which protects buffer_ when loop-thread and
// other-thread records meet. The descriptor is borrowed and is not closed here.
class StreamHandler : public Handler {
 public:
  StreamHandler(int fd, Format format, Level level) : Handler(level), fd_(fd), format_(format) {}
  void emit(const Record& r) override {
    std::string line = format_record(format_, r);
    line.push_back('\n');
    auto& hs = handlers();
    if (hs.schedule && std::this_thread::get_id() == hs.loop_thread) {
      bool was_empty = buffer_.empty();
      buffer_ += line;
      if (buffer_.size() > (1 << 16)) {
        // This is the handler's own flush. The namespace-level one would lock the mutex that
        // dispatch already holds.
        flush();
      } else if (was_empty && !g_flush_pending) {
        // The scheduled flush names no handler: handlers may be replaced before it runs.
        g_flush_pending = true;
        // The scheduler must run this callback later, not inside the call: logging::flush takes
        // the handler mutex, which is still held here.
        hs.schedule([] {
          g_flush_pending = false;
          logging::flush();
        });
      }
      return;
    }
    // Lines buffered earlier by the loop thread go out first, so the stream keeps the order in
    // which records were dispatched.
    flush();
    write_all(fd_, line.data(), line.size());
  }
  void flush() override {
    if (!buffer_.empty()) {
      write_all(fd_, buffer_.data(), buffer_.size());
      buffer_.clear();
    }
  }
  ~StreamHandler() override { flush(); }

 private:
  int fd_;
  Format format_;
  std::string buffer_;
};

// Appends JSON lines whatever format the console uses. When the limit is reached, the file becomes
// ".1" and older backups move up by one number.
class RotatingFileHandler : public Handler {
 public:
  RotatingFileHandler(std::string path, std::uint64_t max_bytes, int backup_count, Level level)
      : Handler(level), path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {
    open();
  }
  ~RotatingFileHandler() override {
    if (fd_ >= 0) ::close(fd_);
  }
  void emit(const Record& r) override {
    std::string line = format_record(Format::Json, r);
    line.push_back('\n');
    // With a limit of 1000 and 950 bytes used, a 60-byte line rotates first. A limit of 0 turns
    // rotation off, and an empty file accepts a line of any length, since rotating could not make
    // more room.
    if (max_bytes_ > 0 && size_ > 0 && size_ + line.size() > max_bytes_) rotate();
    if (fd_ < 0) return;
    write_all(fd_, line.data(), line.size());
    size_ += line.size();
  }

 private:
  void open() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) throw std::runtime_error("Cannot open log file " + path_ + ": " + std::strerror(errno));
    struct stat st {};
    // Counting starts from the existing length, so text left by an earlier run counts towards the
    // limit.
    size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }
  void rotate() {
    ::close(fd_);
    // Marks the descriptor as gone, so that if reopening fails it is neither written to nor closed
    // again.
    fd_ = -1;
    if (backup_count_ > 0) {
      // Works from the highest number down so each target has already been vacated. With three
      // backups, ".2" replaces ".3", ".1" becomes ".2", and then the live file becomes ".1".
      for (int i = backup_count_ - 1; i >= 1; --i) {
        std::string from = path_ + "." + std::to_string(i);
        std::string to = path_ + "." + std::to_string(i + 1);
        if (::access(from.c_str(), F_OK) == 0) std::rename(from.c_str(), to.c_str());
      }
      std::rename(path_.c_str(), (path_ + ".1").c_str());
    } else {
      ::truncate(path_.c_str(), 0);
    }
    // A failed reopen must not throw into whatever code happened to be logging; emit drops lines
    // while the descriptor is negative.
    try {
      open();
    } catch (...) {
      fd_ = -1;
    }
  }

  std::string path_;
  std::uint64_t max_bytes_;
  int backup_count_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// The mutex is held through every emit, which keeps lines from different threads whole. A handler
// must therefore not log from within emit, or it would deadlock.
void dispatch(const Record& r) {
  auto& hs = handlers();
  std::lock_guard lock(hs.mutex);
  for (auto& h : hs.handlers) {
    if (static_cast<int>(r.level) >= static_cast<int>(h->level())) h->emit(r);
  }
}

// Formatting the date and time costs more than the rest of a record; the text
// of a whole second is kept and reused until the clock moves on.
struct SecondText {
  // The minimum value stands for nothing cached yet, so the first call formats.
  std::int64_t second = INT64_MIN;
  std::string text;
};

std::int64_t whole_seconds(TimePoint t) {
  // Floor rather than truncation keeps the remainder within the second non-negative, even for
  // times before 1970.
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// "YYYY-MM-DD HH:MM:SS" in local time, for text lines.
const std::string& local_log_time(TimePoint t) {
  // One cache per thread needs no lock. The returned reference keeps its text only until this
  // thread asks for another second.
  thread_local SecondText cache;
  auto sec = whole_seconds(t);
  if (sec != cache.second) {
    cache.text = format_log_time(t);
    cache.second = sec;
  }
  return cache.text;
}

// UTC ISO 8601 with microseconds (only when not zero) and "+00:00".
std::string utc_timestamp(TimePoint t) {
  thread_local SecondText cache;
  auto sec = whole_seconds(t);
  if (sec != cache.second) {
    cache.text = format_utc_iso(std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::floor<std::chrono::seconds>(t)));
    cache.text.resize(cache.text.size() - 6);  // without "+00:00"
    cache.second = sec;
  }
  std::string out = cache.text;
  // The count is used as microseconds, so TimePoint must tick in that unit.
  auto micros = (t - std::chrono::floor<std::chrono::seconds>(t)).count();
  if (micros != 0) {
    char buf[8] = {'.'};
    // Fills six digits from the right, keeping leading zeros: 4050 becomes ".004050".
    for (int i = 6; i >= 1; --i, micros /= 10) buf[i] = static_cast<char>('0' + micros % 10);
    out.append(buf, 7);
  }
  out += "+00:00";
  return out;
}

const char* colour_of(Level level) {
  switch (level) {
    case Level::Debug: return "\x1b[36m";
    case Level::Info: return "\x1b[32m";
    case Level::Warning: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
    case Level::Critical: return "\x1b[35m";
    default: return "";
  }
}

}  // namespace

const char* level_name(Level level) {
  switch (level) {
    case Level::NotSet: return "NOTSET";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warning: return "WARNING";
    case Level::Error: return "ERROR";
    case Level::Critical: return "CRITICAL";
  }
  return "NOTSET";
}

// Ignores case and accepts WARN and FATAL as aliases. An unknown name gives nullopt, leaving the
// fallback to the caller.
std::optional<Level> parse_level(std::string_view name) {
  std::string u = upper(name);
  if (u == "DEBUG") return Level::Debug;
  if (u == "INFO") return Level::Info;
  if (u == "WARNING" || u == "WARN") return Level::Warning;
  if (u == "ERROR") return Level::Error;
  if (u == "CRITICAL" || u == "FATAL") return Level::Critical;
  if (u == "NOTSET") return Level::NotSet;
  return std::nullopt;
}

void Logger::set_level(Level level) {
  // The level is stored before the generation is raised, so a logger that sees the new generation
  // also sees the new level.
  level_.store(static_cast<int>(level), std::memory_order_relaxed);
  g_generation.fetch_add(1);
}

Level Logger::effective_level() const {
  // Read before any level: if set_level runs during the walk below, the result is stored under the
  // old generation and worked out again next time.
  auto gen = g_generation.load(std::memory_order_acquire);
  if (cached_generation_.load(std::memory_order_acquire) == gen)
    return static_cast<Level>(cached_effective_.load(std::memory_order_relaxed));
  int eff = level_.load();
  if (eff == 0 && this != &table().root) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    std::string_view n = name_;
    // For "a.b.c" this tries "a.b", then "a", skipping names that have no logger; the root's level
    // is used if none of them sets one.
    while (eff == 0) {
      auto dot = n.rfind('.');
      if (dot == std::string_view::npos) break;
      n = n.substr(0, dot);
      auto it = t.loggers.find(n);
      if (it != t.loggers.end()) eff = it->second->level_.load();
    }
    if (eff == 0) eff = t.root.level_.load();
  }
  cached_effective_.store(eff, std::memory_order_relaxed);
  // Stored last, with release order, so a reader that matches the generation also gets the level
  // belonging to it.
  cached_generation_.store(gen, std::memory_order_release);
  return static_cast<Level>(eff);
}

void Logger::log(Level level, std::string_view message, const Context& context, std::string_view exception,
                 SourceLocation where) {
  if (!enabled_for(level)) return;
  // The record points at the caller's context, so handlers must finish with it before emit
  // returns.
  Record r{level, name_, message, &context, exception, where};
  dispatch(r);
}

void Logger::exception(std::string_view m, const Context& c, SourceLocation w) {
  // Checked here as well as in log, to avoid building a trace that would be discarded. Call this
  // while an exception is being handled; otherwise the trace is empty and left out of the output.
  if (!enabled_for(Level::Error)) return;
  std::string trace = current_exception_trace();
  log(Level::Error, m, c, trace, w);
}

void LoggerAdapter::log(Level level, std::string_view m, const Context& c, std::string_view exc,
                        SourceLocation w) {
  if (c.empty()) {
    logger_->log(level, m, context_, exc, w);
    return;
  }
  // The adapter's entries win on equal keys: a call with a=1, b=2 and an adapter holding b=3 logs
  // a=1, b=3.
  Context merged = c;
  for (const auto& kv : context_) {
    auto it = std::find_if(merged.begin(), merged.end(), [&](auto& p) { return p.first == kv.first; });
    if (it != merged.end())
      it->second = kv.second;
    else
      merged.push_back(kv);
  }
  logger_->log(level, m, merged, exc, w);
}

Logger& root_logger() { return table().root; }

Logger& get_logger(std::string_view name) {
  auto& t = table();
  if (name.empty() || name == "root") return t.root;
  std::lock_guard lock(t.mutex);
  auto it = t.loggers.find(name);
  if (it != t.loggers.end()) return *it->second;
  auto [ins, _] = t.loggers.emplace(std::string(name), std::make_unique<Logger>(std::string(name)));
  return *ins->second;
}

std::string exception_trace(const std::exception_ptr& e) {
  if (!e) return {};
  try {
    // Rethrowing is how the stored exception's type is reached; typeid on the reference then gives
    // the dynamic type, not std::exception.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    int status = 0;
    const char* mangled = typeid(ex).name();
    char* dem = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string type = status == 0 && dem ? dem : mangled;
    // The demangler allocates with malloc, so its result is released with free, after the name has
    // been copied; a null result is harmless.
    std::free(dem);
    return type + ": " + ex.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string current_exception_trace() { return exception_trace(std::current_exception()); }

std::string format_record(Format format, const Record& r) {
  std::string out;
  if (format == Format::Json) {
    out.reserve(256);
    json::Writer w(out, json::Style::Service);
    w.begin_object();
    w.key("timestamp");
    // The time is read when formatting, not when the record is made, so two handlers may stamp one
    // record slightly differently.
    w.string(utc_timestamp(now()));
    w.key("level");
    w.string(level_name(r.level));
    w.key("logger");
    w.string(r.logger);
    w.key("message");
    w.string(r.message);
    w.key("module");
    w.string(module_name(r.where.file_name()));
    w.key("function");
    w.string(function_name(r.where.function_name()));
    w.key("line");
    w.integer(r.where.line());
    if (!r.exception.empty()) {
      w.key("exception");
      w.string(r.exception);
    }
    // Only these context keys reach the JSON, in this order, and the first entry wins if a key
    // repeats. The text formats leave the context out.
    static const char* const kFields[] = {"request_id", "workflow_id", "node_id",
                                          "status_code", "endpoint", "method"};
    if (r.context) {
      for (const char* f : kFields) {
        for (const auto& kv : *r.context) {
          if (kv.first == f) {
            w.key(f);
            w.value(kv.second);
            break;
          }
        }
      }
    }
    w.end_object();
    return out;
  }
  out = local_log_time(now());
  out += " - ";
  out += r.logger;
  out += " - ";
  if (format == Format::ColouredText) {
    out += colour_of(r.level);
    out += level_name(r.level);
    out += "\x1b[0m";
  } else {
    out += level_name(r.level);
  }
  out += " - ";
  out += r.message;
  if (!r.exception.empty()) {
    out.push_back('\n');
    out += r.exception;
  }
  return out;
}

void set_handlers(std::vector<std::unique_ptr<Handler>> hs) {
  auto& st = handlers();
  // Declared outside the locked block so that the old handlers are destroyed after the mutex is
  // released.
  std::vector<std::unique_ptr<Handler>> old;
  {
    std::lock_guard lock(st.mutex);
    for (auto& h : st.handlers) h->flush();
    old.swap(st.handlers);
    st.handlers = std::move(hs);
  }
}

void add_handler(std::unique_ptr<Handler> h) {
  auto& st = handlers();
  std::lock_guard lock(st.mutex);
  st.handlers.push_back(std::move(h));
}

void flush() {
  auto& st = handlers();
  std::lock_guard lock(st.mutex);
  for (auto& h : st.handlers) h->flush();
}

// Call this on the loop thread, because the calling thread's id is what marks later records for
// buffering. An empty function turns buffering off; text already buffered is written first so it
// does not wait for a callback.
void set_deferred_flush(std::function<void(std::function<void()>)> schedule) {
  auto& st = handlers();
  std::lock_guard lock(st.mutex);
  for (auto& h : st.handlers) h->flush();
  st.schedule = std::move(schedule);
  st.loop_thread = std::this_thread::get_id();
}

void setup_console_logging(std::string_view level) {
  Level lv = parse_level(level).value_or(Level::Info);
  if (lv == Level::NotSet) lv = Level::NotSet;
  root_logger().set_level(lv);
  std::vector<std::unique_ptr<Handler>> hs;
  // The handler lets everything through, leaving the filtering to logger levels.
  hs.push_back(std::make_unique<StreamHandler>(STDERR_FILENO, Format::Simple, Level::NotSet));
  set_handlers(std::move(hs));
}

void setup_logging(std::optional<std::string> level, std::optional<std::string> log_file, std::string log_format,
                   std::uint64_t max_bytes, int backup_count) {
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  std::string level_text = upper(level ? *level : env("LOG_LEVEL").value_or("INFO"));
  std::string file = log_file ? *log_file : env("LOG_FILE").value_or("");
  // Precedence differs here: LOG_FORMAT overrides the argument, whereas the level and file
  // arguments override their variables.
  std::string fmt = env("LOG_FORMAT").value_or(log_format);
  for (auto& c : fmt) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Level lv = parse_level(level_text).value_or(Level::Info);

  auto& root = root_logger();
  root.set_level(lv);
  std::vector<std::unique_ptr<Handler>> hs;
  // Colour is for a terminal: in a file or a pipe (a service manager's
  // journal, a redirected log) the sequences are noise. LOG_COLOR=always or
  // never decides instead.
  std::string colour = env("LOG_COLOR").value_or("auto");
  for (auto& c : colour) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool coloured = colour == "always" || (colour != "never" && ::isatty(STDOUT_FILENO) == 1);
  const Format console = fmt == "json" ? Format::Json : coloured ? Format::ColouredText : Format::Simple;
  // The handler filters by the same level as the root, so a logger set lower on its own still
  // cannot get below it.
  hs.push_back(std::make_unique<StreamHandler>(STDOUT_FILENO, console, lv));
  if (!file.empty()) {
    std::filesystem::path p(file);
    // Opening the log creates the file but not its missing directories.
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    hs.push_back(std::make_unique<RotatingFileHandler>(file, max_bytes, backup_count, lv));
  }
  // Installed only once all are built, so if the log file cannot be opened the exception leaves
  // the previous handlers in place.
  set_handlers(std::move(hs));
  if (!file.empty()) root.info("Logging to file: " + file);

  // Levels of their own stop these two loggers from inheriting the root's, though the handlers'
  // level still applies.
  get_logger(kServerAccessLogger).set_level(Level::Warning);
  get_logger(kServerErrorLogger).set_level(Level::Info);

  root.info("Logging configured: level=" + level_text + ", format=" + fmt +
            ", file=" + (file.empty() ? "disabled" : "enabled"));
}

}  // namespace tarnova::logging
