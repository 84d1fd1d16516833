#pragma once
// The application the server runs: a middleware chain (cross-origin layer,
// request logging, routing) around the router, with the start-up and
// shutdown hooks and the identity the OpenAPI document reads.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zalvek_tarnova/platform/http/http.h"
#include "zalvek_tarnova/platform/http/router.h"
#include "zalvek_tarnova/platform/json.h"

namespace tarnova::http {

// Which web pages may call the service from a browser. Without a setting only
// the service's own pages and pages served from the local machine (loopback
// origins, any port) may; "*" opens it to every page (never with
// credentials); a comma-separated list names the allowed origins.
struct CorsPolicy {
  enum class Mode { Loopback, Any, List };
  Mode mode = Mode::Loopback;
  std::vector<std::string> origins;

  // nullopt: the setting is absent.
  static CorsPolicy from_setting(std::optional<std::string_view> value);
  // `host` is the request's Host header: an origin naming it is the service's own.
  bool allows(std::string_view origin, std::optional<std::string_view> host = std::nullopt) const;
  bool allows_any() const { return mode == Mode::Any; }
};

// The Host header a service bound to a loopback address accepts: loopback
// names and addresses with any port, and the names of TARNOVA_ALLOWED_HOSTS
// ("*" allows any). Refusing other names keeps a web page that rebinds its own
// name to 127.0.0.1 from reaching the service.
struct HostPolicy {
  bool enforced = false;
  std::vector<std::string> allowed;  // lower case, without port
  static HostPolicy for_listen_address(std::string_view listen_host, std::vector<std::string> allowed_hosts);
  bool allows(std::optional<std::string_view> host_header) const;
};

// The host part of a Host header or an origin's authority, lower case, port
// and brackets kept apart: "[::1]:8000" -> "::1", "LocalHost:1" -> "localhost".
std::string host_name_of(std::string_view authority);
bool is_loopback_host(std::string_view host_name);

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
  const CorsPolicy& cors() const { return cors_; }
  void set_request_logging(bool on) { request_logging_ = on; }

  // The whole chain. Never throws: an error nobody caught becomes a 500 answer.
  awaitable<Response> handle(Request& req) const;
  // The body limit of the route a request goes to, when it has one of its
  // own (the server's applies otherwise); asked once the head has arrived.
  std::optional<std::size_t> body_limit(std::string_view method, const std::string& path) const {
    return router_.body_limit(method, path);
  }

  // The lifespan: start-up runs before the first request is served (an error
  // there stops the service); shutdown runs after serving has stopped.
  std::function<awaitable<void>()> on_startup;
  std::function<awaitable<void>()> on_shutdown;

  // The application's published description (its OpenAPI document), built
  // by whoever publishes it and kept with the application it describes.
  struct PublishedDocument {
    std::mutex mutex;
    std::optional<json::object> document;
    std::string text;
    // Which invalidation the document was built after.
    std::uint64_t generation = 0;
  };
  PublishedDocument& published_document() const { return *published_document_; }

 private:
  awaitable<Response> handle_logged(Request& req) const;
  void add_cors_headers(const Request& req, Response& resp) const;

  Router router_;
  CorsPolicy cors_;
  bool cors_enabled_ = false;
  bool request_logging_ = true;
  std::unique_ptr<PublishedDocument> published_document_ = std::make_unique<PublishedDocument>();
};

}  // namespace tarnova::http
