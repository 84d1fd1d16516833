/*
 * A handler copies each record it receives, along with its JSON rendering, into a vector that the
 * capturing object owns and tests read directly. Construction sets the root level and replaces the
 * handlers; destruction leaves no handlers and does not put the earlier level back.
 */
#pragma once
// Captures log records for assertions; installs itself as the only handler.
#include <mutex>
#include <string>
#include <vector>

#include "zalvek_tarnova/platform/json.h"
#include "zalvek_tarnova/platform/logging.h"

namespace tarnova::test_support {

struct CapturedRecord {
  logging::Level level;
  std::string logger;
  std::string message;
  logging::Context context;
  std::string exception;
  std::string json_line;
};

class CaptureHandler : public logging::Handler {
 public:
  explicit CaptureHandler(std::vector<CapturedRecord>* out) : Handler(logging::Level::NotSet), out_(out) {}
  void emit(const logging::Record& r) override {
    // Text is copied into owned strings, so that it can be read after the logging call; a null
    // context becomes an empty one.
    out_->push_back({r.level, std::string(r.logger), std::string(r.message), r.context ? *r.context : logging::Context{},
                     std::string(r.exception), logging::format_record(logging::Format::Json, r)});
  }

 private:
  std::vector<CapturedRecord>* out_;
};

class LogCapture {
 public:
  explicit LogCapture(logging::Level root_level = logging::Level::Debug) {
    logging::root_logger().set_level(root_level);
    std::vector<std::unique_ptr<logging::Handler>> hs;
    hs.push_back(std::make_unique<CaptureHandler>(&records));
    logging::set_handlers(std::move(hs));
  }
  // The handler points into `records`, so it is taken out before that vector is destroyed.
  ~LogCapture() { logging::set_handlers({}); }

  std::vector<const CapturedRecord*> with_message_prefix(std::string_view prefix) const {
    std::vector<const CapturedRecord*> out;
    for (const auto& r : records)
      if (r.message.compare(0, prefix.size(), prefix) == 0) out.push_back(&r);
    return out;
  }

  std::vector<CapturedRecord> records;
};

}  // namespace tarnova::test_support
