#pragma once
// The real executable as a service on a free loopback port, and plain HTTP
// calls to it whose answers a test can read.
#include <algorithm>
#include <chrono>
#include <thread>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "zalvek_tarnova/platform/json.h"

namespace tarnova::test_support {

struct Answer {
  int status = 0;
  std::string body;
  std::string head;  // the status line and headers, lower case
  json::value json() const { return json::parse(body); }
};

inline Answer call(int port, const std::string& method, const std::string& path, const std::string& body = "",
                   const std::string& protocol = "HTTP/1.0") {
  const std::string raw = http(port, method, path, body, protocol);
  Answer a;
  if (raw.size() < 12) return a;
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  // An answer cut off by a kill counts as no answer.
  std::string head = raw.substr(0, end);
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto length = head.find("content-length:");
  a.body = raw.substr(end + 4);
  a.head = head;
  if (length != std::string::npos && std::stoul(head.substr(length + 15)) != a.body.size()) return Answer{};
  if (head.find("transfer-encoding: chunked") != std::string::npos) {
    // A streamed answer: its chunks joined; one without the final empty chunk was cut off.
    std::string joined;
    std::size_t at = 0;
    for (;;) {
      const auto line_end = a.body.find("\r\n", at);
      if (line_end == std::string::npos) return Answer{};
      const std::size_t size = std::stoul(a.body.substr(at, line_end - at), nullptr, 16);
      if (size == 0) break;
      if (line_end + 2 + size > a.body.size()) return Answer{};
      joined.append(a.body, line_end + 2, size);
      at = line_end + 2 + size + 2;
    }
    a.body = std::move(joined);
  }
  a.status = std::stoi(raw.substr(9, 3));
  return a;
}

class Service {
 public:
  // `more_env`: settings beside the data directory ("DATABASE_URL=...", which takes precedence over it).
  Service(const fs::path& dir, const fs::path& data, std::vector<std::string> more_env = {}) : port_(free_port()) {
    std::vector<std::string> env{"TARNOVA_DATA_DIR=" + data.string()};
    env.insert(env.end(), more_env.begin(), more_env.end());
    process_.emplace(std::vector<std::string>{"--port", std::to_string(port_)}, std::move(env), dir);
    ready_ = !when_ready(port_).empty();
  }
  bool ready() const { return ready_; }
  Answer operator()(const std::string& method, const std::string& path, const std::string& body = "") const {
    return call(port_, method, path, body);
  }
  Answer http11(const std::string& method, const std::string& path) const {
    return call(port_, method, path, "", "HTTP/1.1");
  }
  Process& process() { return *process_; }

 private:
  int port_;
  std::optional<Process> process_;
  bool ready_ = false;
};

// A text member of an answer.
inline std::string text(const json::value& v, std::string_view key) { return std::string(v.at(key).as_string()); }

// A workflow built over HTTP; a refused node or connection fails the test.
struct HttpWorkflow {
  HttpWorkflow(const Service& service, std::string workflow_id) : s(service), id(std::move(workflow_id)) {}
  static HttpWorkflow create(const Service& service, const std::string& name) {
    return {service, text(service("POST", "/workflows/", R"({"name": ")" + name + R"("})").json(), "workflow_id")};
  }
  // Adds a node ({"node_type": ..., "config": ...}) and answers its id.
  std::string add(const std::string& body) const {
    const Answer a = s("POST", "/workflows/" + id + "/nodes", body);
    EXPECT_EQ(a.status, 201) << a.body;
    return a.status == 201 ? text(a.json(), "node_id") : "";
  }
  void connect(const std::string& from, const std::string& to, const std::string& out = "output",
               const std::string& in = "dataset") const {
    const Answer a = s("POST", "/workflows/" + id + "/connections",
                       R"({"source_node_id": ")" + from + R"(", "target_node_id": ")" + to +
                           R"(", "source_output_key": ")" + out + R"(", "target_input_key": ")" + in + R"("})");
    EXPECT_EQ(a.status, 201) << a.body;
  }
  const Service& s;
  std::string id;
};

// UI keys a client wrote, with every value each may hold after a kill: an
// acknowledged write is there; one whose answer never came may or may not
// have landed ("" stands for a first write that may be missing).
struct AcknowledgedUiKeys {
  std::map<std::string, std::set<std::string>> values;

  void wrote(const std::string& key, const std::string& value, bool answered) {
    auto& v = values[key];
    if (answered)
      v = {value};
    else if (v.empty())
      v = {"", value};
    else
      v.insert(value);
  }
  // Stores `value` under `key` and records it; the answer, 201 when acknowledged.
  Answer write(const Service& s, const std::string& key, const std::string& value) {
    const Answer a = s("POST", "/ui-store/" + key, "{\"data\": " + json::serialize(json::value(value)) + "}");
    wrote(key, value, a.status == 201);
    return a;
  }
  // Checks the service against what it was told and narrows each key to what it shows.
  void verify(const Service& s) {
    for (auto& [key, v] : values) {
      const Answer a = s("GET", "/ui-store/" + key);
      if (v.count("") && a.status == 404) continue;
      ASSERT_EQ(a.status, 200) << key;
      const std::string data = text(a.json(), "data");
      ASSERT_TRUE(v.count(data)) << key << " holds " << data;
      v = {data};
    }
  }
};

// Waits up to five seconds for a background task to end; answers its last status.
inline std::string wait_for_task(const Service& s, const std::string& task) {
  std::string status;
  for (int i = 0; i < 500 && status != "completed" && status != "failed" && status != "cancelled"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    status = text(s("GET", "/tasks/" + task).json(), "status");
  }
  return status;
}

// Cancels a background task and waits up to ten seconds for it to say
// "cancelled"; answers its last status.
inline std::string cancel_task(const Service& s, const std::string& task) {
  EXPECT_EQ(s("POST", "/tasks/" + task + "/cancel").status, 200);
  std::string status;
  for (int i = 0; i < 200 && status != "cancelled"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    status = text(s("GET", "/tasks/" + task).json(), "status");
  }
  return status;
}

}  // namespace tarnova::test_support
