#pragma once
// The real executable as a service on a free loopback port, and plain HTTP
// calls to it whose answers a test can read.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "zalvek_tarnova/platform/json.h"

namespace tarnova::test_support {

struct Answer {
  int status = 0;
  std::string body;
  json::value json() const { return json::parse(body); }
};

inline Answer call(int port, const std::string& method, const std::string& path, const std::string& body = "") {
  const std::string raw = http(port, method, path, body);
  Answer a;
  if (raw.size() < 12) return a;
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  // An answer cut off by a kill counts as no answer.
  std::string head = raw.substr(0, end);
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto length = head.find("content-length:");
  a.body = raw.substr(end + 4);
  if (length != std::string::npos && std::stoul(head.substr(length + 15)) != a.body.size()) return Answer{};
  a.status = std::stoi(raw.substr(9, 3));
  return a;
}

class Service {
 public:
  Service(const fs::path& dir, const fs::path& data) : port_(free_port()) {
    process_.emplace(std::vector<std::string>{"--port", std::to_string(port_)},
                     std::vector<std::string>{"TARNOVA_DATA_DIR=" + data.string()}, dir);
    ready_ = !when_ready(port_).empty();
  }
  bool ready() const { return ready_; }
  Answer operator()(const std::string& method, const std::string& path, const std::string& body = "") const {
    return call(port_, method, path, body);
  }
  Process& process() { return *process_; }

 private:
  int port_;
  std::optional<Process> process_;
  bool ready_ = false;
};

}  // namespace tarnova::test_support
