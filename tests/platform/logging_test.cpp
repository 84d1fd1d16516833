// The service's logging set-up: levels and formats from the environment, the
// console and file outputs, JSON line layout, adapters and file rotation.
#include "zalvek_tarnova/platform/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "zalvek_tarnova/platform/json.h"
#include "zalvek_tarnova/platform/time.h"

using namespace tarnova;
namespace fs = std::filesystem;

namespace {

// std::getline drops the newline and gives no extra element for one at the end, so "a\nb\n" yields
// two lines and empty text yields none. The tests rely on this when they count records by lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Binary mode keeps the bytes as written. A file that cannot be opened reads as an empty string,
// not an error, so tests that depend on the file assert its existence first.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Keys come back in the order the parsed object iterates them, so comparing the result with a list
// checks member order as well as presence. The document is held in a local so that it outlives the
// loop over its object.
std::vector<std::string> keys_of(const std::string& json_line) {
  std::vector<std::string> keys;
  const json::value doc = json::parse(json_line);
  for (const auto& kv : doc.as_object()) keys.emplace_back(kv.key());
  return keys;
}

// Whether `s` has the shape of `pattern`, where '9' stands for any digit.
bool fits(std::string_view s, std::string_view pattern) {
  // Equal lengths let one index serve both strings below.
  if (s.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The cast matters because std::isdigit is undefined for negative char values, which bytes of
    // non-ASCII text can be.
    if (pattern[i] == '9' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != pattern[i]) return false;
  }
  return true;
}

// The fraction is either absent or exactly six digits, and the offset must be the literal +00:00;
// a stamp ending in ".25+00:00" is refused.
bool is_utc_timestamp(std::string_view s) {
  return fits(s, "9999-99-99T99:99:99+00:00") || fits(s, "9999-99-99T99:99:99.999999+00:00");
}

// Points file descriptor 1 at a temporary file while alive; text() restores
// standard output and returns what was written.
class StdoutCapture {
 public:
  // Flushing first sends text already buffered by stdio to the real standard output instead of
  // into the file. The switch is made on the descriptor, so it catches whatever is written to
  // descriptor 1, through stdio or not.
  explicit StdoutCapture(const fs::path& file) : file_(file) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    // O_TRUNC lets tests that loop over cases reuse one path, with each capture starting from an
    // empty file.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  // Gives standard output back even when a failed ASSERT or an exception leaves the test before
  // text() is called.
  ~StdoutCapture() { restore(); }
  // Ends the capture: anything logged afterwards goes to the original output. A second call finds
  // nothing to restore and just reads the file again.
  std::string text() {
    restore();
    return read_file(file_);
  }

 private:
  void restore() {
    // A negative value means there is nothing to put back, which makes the destructor harmless
    // after text().
    if (saved_ < 0) return;
    // Both flushes must come while descriptor 1 still points at the file; after the dup2 below,
    // buffered lines would land on the real output and be missing from the captured text.
    logging::flush();
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  fs::path file_;
  // Duplicate of the original standard output, owned by this object while capturing and -1
  // otherwise.
  int saved_ = -1;
};

// Every test starts from an empty logging environment, in a scratch directory,
// and leaves the environment, the root level and the handlers as it found them.
class LoggingSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a std::string before unsetenv, which may invalidate the pointer
    // from getenv. An empty optional records "unset", as distinct from set but empty.
    for (const char* name : kVars) {
      const char* v = std::getenv(name);
      saved_env_.emplace_back(v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    // The captured console is a file, which gets no colour unless asked for.
    ::setenv("LOG_COLOR", "always", 1);
    // Has to be read before the test body calls setup_logging, which changes the root level.
    saved_level_ = logging::root_logger().level();
    // The process id and test name keep test processes running side by side out of each other's
    // files. Clearing the path first removes what an earlier run with the same id may have left.
    dir_ = fs::temp_directory_path() / ("tarnova-logging-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The handlers are replaced before the directory is removed, because a file handler set up by
    // a test writes under dir_.
    logging::set_handlers({});
    logging::root_logger().set_level(saved_level_);
    // saved_env_ was filled in kVars order, so one index pairs a name with its old value.
    for (std::size_t i = 0; i < std::size(kVars); ++i) {
      if (saved_env_[i])
        ::setenv(kVars[i], saved_env_[i]->c_str(), 1);
      else
        ::unsetenv(kVars[i]);
    }
    fs::remove_all(dir_);
  }

  // A variable that a test sets must be listed here, or its value would carry over into the next
  // test.
  static constexpr const char* kVars[] = {"LOG_LEVEL", "LOG_FORMAT", "LOG_FILE", "LOG_COLOR"};
  std::vector<std::optional<std::string>> saved_env_;
  logging::Level saved_level_{};
  fs::path dir_;
};

// Line of the logger.log call in log_from_helper, stored on each call and compared later with the
// "line" member of the JSON record.
int g_helper_line = 0;

// Logs from a named function so that `function` and `line` are known.
void log_from_helper(logging::Logger& logger, const logging::Context& context, std::string_view exception) {
  g_helper_line = __LINE__ + 1;
  logger.log(logging::Level::Warning, "caf\xc3\xa9 ready", context, exception);
}

}  // namespace

// The cases show that a level argument beats LOG_LEVEL, that case is ignored, and that "Warn" and
// "fatal" are accepted as other names for levels. An unknown name such as "verbose" falls back to
// Info, yet the configured line still prints it in upper case.
TEST_F(LoggingSetup, RootLevelAndConfiguredLineFollowTheSettings) {
  struct Case {
    const char* env_level;  // nullptr: unset
    std::optional<std::string> level_argument;
    logging::Level expected;
    // The expected end of the single output line, or nullptr when no output is expected.
    const char* configured;
  };
  const Case cases[] = {
      {nullptr, std::nullopt, logging::Level::Info, "Logging configured: level=INFO, format=text, file=disabled"},
      {"debug", std::nullopt, logging::Level::Debug, "Logging configured: level=DEBUG, format=text, file=disabled"},
      // The configured line is an info line: above info it is not shown.
      {"Warn", std::nullopt, logging::Level::Warning, nullptr},
      {"fatal", std::nullopt, logging::Level::Critical, nullptr},
      {"verbose", std::nullopt, logging::Level::Info,
       "Logging configured: level=VERBOSE, format=text, file=disabled"},
      {"debug", "info", logging::Level::Info, "Logging configured: level=INFO, format=text, file=disabled"},
  };
  for (const auto& c : cases) {
    if (c.env_level)
      ::setenv("LOG_LEVEL", c.env_level, 1);
    else
      ::unsetenv("LOG_LEVEL");
    // Built inside the loop so that each case has its own capture, released before the next one
    // starts.
    StdoutCapture out(dir_ / "stdout");
    logging::setup_logging(c.level_argument);
    auto lines = lines_of(out.text());
    SCOPED_TRACE(c.env_level ? c.env_level : "(unset)");
    EXPECT_EQ(logging::root_logger().level(), c.expected);
    if (c.configured) {
      ASSERT_EQ(lines.size(), 1u);
      // Only the end is compared, because the line opens with the current time.
      EXPECT_TRUE(lines[0].ends_with(std::string(" - root - \x1b[32mINFO\x1b[0m - ") + c.configured)) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
  // The server's own loggers: access lines hidden, error log at info.
  EXPECT_EQ(logging::get_logger(logging::kServerAccessLogger).level(), logging::Level::Warning);
  EXPECT_EQ(logging::get_logger(logging::kServerErrorLogger).level(), logging::Level::Info);
}

// Standard output that is not a terminal (a file, a pipe, a journal) gets
// plain level names unless LOG_COLOR says otherwise.
TEST_F(LoggingSetup, NoColourUnlessTheConsoleIsATerminal) {
  // The cast is needed because a braced list mixing a bare nullptr with string literals has no
  // single element type to deduce. The unset case must clear LOG_COLOR explicitly, since SetUp has
  // set it to "always".
  for (const char* setting : {static_cast<const char*>(nullptr), "never", "NEVER", "auto"}) {
    if (setting)
      ::setenv("LOG_COLOR", setting, 1);
    else
      ::unsetenv("LOG_COLOR");
    StdoutCapture out(dir_ / "stdout");
    logging::setup_logging();
    logging::get_logger("zalvek_tarnova.test").warning("w");
    const std::string text = out.text();
    // The search covers the whole text, so the configured line has to be free of escape codes too.
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << (setting ? setting : "(unset)") << ": " << text;
    EXPECT_NE(text.find(" - zalvek_tarnova.test - WARNING - w"), std::string::npos) << text;
  }
}

TEST_F(LoggingSetup, ColouredTextLinesOnTheConsole) {
  ::setenv("LOG_LEVEL", "DEBUG", 1);
  StdoutCapture out(dir_ / "stdout");
  logging::setup_logging();
  auto& log = logging::get_logger("zalvek_tarnova.test");
  log.debug("d");
  log.info("i");
  log.warning("w");
  // The context is left out of text lines: the expected line ends at the message "e" with no trace
  // of request_id.
  log.error("e", {{"request_id", json::value("r1")}});
  log.critical("c");
  try {
    throw std::runtime_error("broken pipe");
  } catch (...) {
    // Must be called inside the catch block, as it takes no exception argument and reports the one
    // being handled. The record is logged at ERROR, and the type and message follow on a line of
    // their own.
    log.exception("x");
  }
  auto lines = lines_of(out.text());
  ASSERT_EQ(lines.size(), 8u);  // configured line, five levels, exception line with its trace
  const std::vector<std::string> expected = {
      "zalvek_tarnova.test - \x1b[36mDEBUG\x1b[0m - d",    "zalvek_tarnova.test - \x1b[32mINFO\x1b[0m - i",
      "zalvek_tarnova.test - \x1b[33mWARNING\x1b[0m - w",  "zalvek_tarnova.test - \x1b[31mERROR\x1b[0m - e",
      "zalvek_tarnova.test - \x1b[35mCRITICAL\x1b[0m - c", "zalvek_tarnova.test - \x1b[31mERROR\x1b[0m - x",
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Index 0 is the configured line, so the six expected lines sit at 1 to 6 and the exception
    // text at 7.
    const std::string& line = lines[i + 1];
    constexpr std::string_view stamp = "9999-99-99 99:99:99 - ";
    // An ASSERT, because the substr below throws if the line is shorter than the stamp.
    ASSERT_TRUE(fits(line.substr(0, stamp.size()), stamp)) << line;
    EXPECT_EQ(line.substr(stamp.size()), expected[i]);
  }
  EXPECT_EQ(lines[7], "std::runtime_error: broken pipe");
}

TEST_F(LoggingSetup, JsonLinesOnTheConsole) {
  ::setenv("LOG_FORMAT", "JSON", 1);
  StdoutCapture out(dir_ / "stdout");
  logging::setup_logging();
  auto& log = logging::get_logger("zalvek_tarnova.nodes.registry");
  const TimePoint before = now();
  // Context given in scrambled order with fields that never reach a line.
  log_from_helper(log,
                  {{"duration_ms", json::value(1.5)},
                   {"method", json::value("GET")},
                   {"endpoint", json::value("/x")},
                   {"status_code", json::value(404)},
                   {"node_id", json::value("node_1")},
                   {"workflow_id", json::value("workflow_1")},
                   {"query_params", json::value("a=1")},
                   {"request_id", json::value("r1")}},
                  "ValueError: bad");
  // An empty exception text and a null client_host leave no members behind, as the shorter key
  // list below checks.
  log_from_helper(log, {{"node_id", json::value("node_2")}, {"client_host", json::value(nullptr)}}, {});
  // Taken before text() flushes, so a stamp made at flush time instead of at the log call would
  // fall after it.
  const TimePoint after = now();
  auto lines = lines_of(out.text());
  ASSERT_EQ(lines.size(), 3u);

  auto configured = json::parse(lines[0]).as_object();
  EXPECT_EQ(configured.at("logger").as_string(), "root");
  EXPECT_EQ(configured.at("message").as_string(), "Logging configured: level=INFO, format=json, file=disabled");

  // The order here is the fixed order of a line, not the scrambled order of the context;
  // duration_ms and query_params are absent although they were given.
  const std::vector<std::string> full = {"timestamp", "level",    "logger",     "message", "module",
                                         "function",  "line",     "exception",  "request_id",
                                         "workflow_id", "node_id", "status_code", "endpoint", "method"};
  EXPECT_EQ(keys_of(lines[1]), full);
  const std::vector<std::string> minimal = {"timestamp", "level", "logger",  "message",
                                            "module",    "function", "line", "node_id"};
  EXPECT_EQ(keys_of(lines[2]), minimal);

  auto rec = json::parse(lines[1]).as_object();
  EXPECT_TRUE(is_utc_timestamp(rec.at("timestamp").as_string())) << rec.at("timestamp");
  // The time of formatting, to the microsecond.
  const TimePoint stamped = parse_local_iso(rec.at("timestamp").as_string());
  EXPECT_TRUE(before <= stamped && stamped <= after) << rec.at("timestamp");
  EXPECT_EQ(rec.at("level").as_string(), "WARNING");
  EXPECT_EQ(rec.at("logger").as_string(), "zalvek_tarnova.nodes.registry");
  EXPECT_EQ(rec.at("module").as_string(), "logging_test");
  EXPECT_EQ(rec.at("function").as_string(), "log_from_helper");
  EXPECT_EQ(rec.at("line").as_int64(), g_helper_line);
  EXPECT_EQ(rec.at("exception").as_string(), "ValueError: bad");
  EXPECT_EQ(rec.at("status_code").as_int64(), 404);
  // The service's own JSON form: spaced separators, non-ASCII escaped.
  EXPECT_NE(lines[1].find(R"("message": "caf\u00e9 ready", )"), std::string::npos) << lines[1];
}

TEST_F(LoggingSetup, FileInNewDirectoryIsAlwaysJsonWithPlainLevels) {
  const fs::path file = dir_ / "new" / "deeper" / "tarnova.log";
  ::setenv("LOG_FILE", file.c_str(), 1);
  StdoutCapture out(dir_ / "stdout");
  logging::setup_logging();
  logging::get_logger("zalvek_tarnova.test").error("it failed");
  // text() also calls logging::flush(), so it comes before the log file is read.
  auto console = out.text();

  ASSERT_TRUE(fs::exists(file));
  auto lines = lines_of(read_file(file));
  ASSERT_EQ(lines.size(), 3u);
  // The message naming the file precedes the configured line. The latter says format=text although
  // the file itself receives JSON.
  const std::string messages[] = {"Logging to file: " + file.string(),
                                  "Logging configured: level=INFO, format=text, file=enabled", "it failed"};
  const char* levels[] = {"INFO", "INFO", "ERROR"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto rec = json::parse(lines[i]).as_object();
    EXPECT_EQ(rec.at("message").as_string(), messages[i]);
    EXPECT_EQ(rec.at("level").as_string(), levels[i]);
  }
  EXPECT_EQ(lines[0].find('\x1b'), std::string::npos);
  // The console keeps its coloured text for the same records.
  EXPECT_NE(console.find("\x1b[31mERROR\x1b[0m - it failed"), std::string::npos) << console;
}

TEST_F(LoggingSetup, FileWhoseDirectoryCannotBeMadeFailsTheSetUp) {
  // A regular file named "plain" stands where the path below needs a directory, so "sub" cannot be
  // created.
  std::ofstream(dir_ / "plain").put('x');
  StdoutCapture out(dir_ / "stdout");
  EXPECT_ANY_THROW(logging::setup_logging(std::nullopt, (dir_ / "plain" / "sub" / "x.log").string()));
}

TEST_F(LoggingSetup, AdapterContextOverridesTheCall) {
  test_support::LogCapture logs;
  LoggerAdapter adapter(logging::get_logger("zalvek_tarnova.test"),
                        {{"workflow_id", json::value("workflow_a")}, {"node_id", json::value("node_a")}});
  // Both sides give node_id: the adapter's "node_a" must win over "node_call", while method, given
  // just by the call, is kept.
  adapter.info("one", {{"node_id", json::value("node_call")}, {"method", json::value("POST")}});
  adapter.warning("two");
  ASSERT_EQ(logs.records.size(), 2u);
  auto one = json::parse(logs.records[0].json_line).as_object();
  EXPECT_EQ(one.at("workflow_id").as_string(), "workflow_a");
  EXPECT_EQ(one.at("node_id").as_string(), "node_a");
  EXPECT_EQ(one.at("method").as_string(), "POST");
  auto two = json::parse(logs.records[1].json_line).as_object();
  EXPECT_EQ(two.at("node_id").as_string(), "node_a");
  EXPECT_EQ(two.at("level").as_string(), "WARNING");
}

TEST_F(LoggingSetup, FileRotatesKeepingFiveOldFiles) {
  const fs::path file = dir_ / "rot.log";
  // Small enough that 200 records force many rotations and push the earliest ones out of the six
  // files kept.
  const std::uint64_t max_bytes = 1200;
  StdoutCapture out(dir_ / "stdout");
  logging::setup_logging(std::nullopt, file.string(), "text", max_bytes, 5);
  auto& log = logging::get_logger("zalvek_tarnova.test");
  const int total = 200;
  for (int i = 0; i < total; ++i) {
    log.info("message " + std::to_string(i));
    // Follows message 190, near enough to the end that its file is still among those kept when the
    // test looks.
    if (i == total - 10) log.info(std::string(2 * max_bytes, 'x'));  // one record larger than a whole file
  }
  // Called for its flush and for restoring standard output; the returned text is not needed.
  out.text();

  EXPECT_FALSE(fs::exists(file.string() + ".6"));
  // Oldest first: .5, .4, ... .1, then the current file.
  std::vector<int> numbers;
  int oversized_files = 0;
  for (int k = 5; k >= 0; --k) {
    fs::path p = k == 0 ? file : fs::path(file.string() + "." + std::to_string(k));
    ASSERT_TRUE(fs::exists(p)) << p;
    auto lines = lines_of(read_file(p));
    // The big record must have caused a rotation before it and another after it, leaving it alone
    // in its file.
    if (fs::file_size(p) > max_bytes) {
      ++oversized_files;
      EXPECT_EQ(lines.size(), 1u) << "an oversized record shares its file: " << p;
    }
    for (const auto& line : lines) {
      const json::value rec = json::parse(line);
      std::string msg(rec.at("message").as_string());
      // "message " is eight characters, so "message 42" gives 42. The run of x's is skipped here.
      if (msg.starts_with("message ")) numbers.push_back(std::stoi(msg.substr(8)));
    }
  }
  EXPECT_EQ(oversized_files, 1);
  // What is kept is the newest, unbroken run of records.
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.back(), total - 1);
  // A first number above 0 shows that the oldest file was really dropped.
  EXPECT_GT(numbers.front(), 0);
  // Steps of exactly one across file borders show that no record was lost, repeated or misplaced
  // by a rotation.
  for (std::size_t i = 1; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], numbers[i - 1] + 1);
}
