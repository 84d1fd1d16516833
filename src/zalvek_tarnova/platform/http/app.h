#pragma once
// The application the server runs: a middleware chain (cross-origin layer,
// request logging, routing) around the router, with the start-up and
// shutdown hooks and the identity the OpenAPI document reads.
#include <functional>
#include <string>
#include <vector>

#include "zalvek_tarnova/platform/http/http.h"
#include "zalvek_tarnova/platform/http/router.h"

namespace tarnova::http {

struct CorsPolicy {
  bool allow_all = true;
  std::vector<std::string> origins;
  // "*" allows every origin; otherwise a comma-separated list, blanks trimmed.
  static CorsPolicy from_setting(std::string_view value);
  bool allows(std::string_view origin) const;
};

struct AppIdentity {
  std::string title;
  std::string description;
  std::string version;
};

class Application {
 public:
  Application() = default;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  Router& router() { return router_; }
  const Router& router() const { return router_; }

  AppIdentity identity;
  // Records published in the OpenAPI document although no route names them
  // (members of answers that clients meet inside other values, records of
  // endpoints still to come).
  std::vector<const records::RecordType*> published_records;

  void set_cors(CorsPolicy policy) {
    cors_ = std::move(policy);
    cors_enabled_ = true;
  }
  void set_request_logging(bool on) { request_logging_ = on; }

  // The whole chain. Never throws: an error nobody caught becomes a 500 answer.
  awaitable<Response> handle(Request& req) const;

  // The lifespan: start-up runs before the first request is served (an error
  // there stops the service); shutdown runs after serving has stopped.
  std::function<awaitable<void>()> on_startup;
  std::function<awaitable<void>()> on_shutdown;

 private:
  awaitable<Response> handle_logged(Request& req) const;
  void add_cors_headers(const Request& req, Response& resp) const;

  Router router_;
  CorsPolicy cors_;
  bool cors_enabled_ = false;
  bool request_logging_ = true;
};

}  // namespace tarnova::http
