#pragma once
// Drives an application's whole middleware chain in process, without sockets,
// on the process's event loop. Used by API tests.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "zalvek_tarnova/platform/http/app.h"

namespace tarnova::http {

struct TestResponse {
  int status = 0;
  Headers headers;
  std::string body;
  // Streamed answers; the pieces of one that ends by itself are also joined in `body`.
  std::vector<std::string> chunks;
  json::value json() const { return json::parse(body); }
};

class TestClient {
 public:
  explicit TestClient(const Application& app) : app_(app) {}

  TestResponse request(std::string method, std::string target, std::string body = {}, Headers headers = {});
  TestResponse get(std::string target, Headers headers = {}) { return request("GET", std::move(target), {}, std::move(headers)); }
  TestResponse post(std::string target, std::string body = {}, Headers headers = {});
  TestResponse put(std::string target, std::string body = {}, Headers headers = {});
  TestResponse patch(std::string target, std::string body = {}, Headers headers = {});
  TestResponse del(std::string target, Headers headers = {}) { return request("DELETE", std::move(target), {}, std::move(headers)); }

  // A streamed answer: reads chunks until `enough` says so or `timeout`
  // passes, then disconnects like a client closing its connection.
  TestResponse stream(std::string target, std::function<bool(const std::vector<std::string>&)> enough,
                      std::chrono::milliseconds timeout, Headers headers = {});

  // Lets background work on the loop run for a while.
  static void run_for(std::chrono::milliseconds d);
  // Runs the loop until `done` holds or `timeout` passes; returns done().
  static bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

 private:
  static std::vector<std::string> stream_from(Response& resp,
                                              std::function<bool(const std::vector<std::string>&)> enough,
                                              std::chrono::milliseconds timeout);
  const Application& app_;
};

}  // namespace tarnova::http
