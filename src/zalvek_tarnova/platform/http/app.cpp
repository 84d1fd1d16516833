/*
 * Carries a request from the cross-origin check through logging to the router, and turns an
 * exception that escapes into a plain 500 answer. handle answers preflights itself, refuses
 * state-changing requests from origins the policy rejects, and passes the rest to handle_logged.
 * That method times the dispatch, logs the outcome and rethrows errors, so the conversion to an
 * answer stays in handle. CorsPolicy and HostPolicy both rely on host_name_of and is_loopback_host
 * and so judge loopback names by the same rules; HostPolicy is a separate check that handle does
 * not call.
 */
#include "zalvek_tarnova/platform/http/app.h"

#include <chrono>
#include <cstdio>

#include "zalvek_tarnova/platform/environment.h"
#include "zalvek_tarnova/platform/ids.h"
#include "zalvek_tarnova/platform/logging.h"

namespace tarnova::http {

namespace {

logging::Logger& request_logger() {
  // Looked up on the first call and kept, so later requests skip the search by name.
  static logging::Logger& l = logging::get_logger("zalvek_tarnova.api.logging_middleware");
  return l;
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// A Python-style mapping text: {'a': 'b', 'c': 'd'}.
void append_quoted(std::string& out, std::string_view s) {
  out.push_back('\'');
  for (char c : s) {
    // Escaping keeps a value inside its quotes: it's becomes 'it\'s'.
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
}

std::string mapping_text(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : items) {
    if (!first) out += ", ";
    first = false;
    append_quoted(out, k);
    out += ": ";
    append_quoted(out, v);
  }
  out += "}";
  return out;
}

std::string mapping_text(const json::object& o) {
  std::vector<std::pair<std::string, std::string>> items;
  // Strings go in without their JSON quotes and other values as JSON text, so {"a": "x", "n": 1}
  // ends up as {'a': 'x', 'n': '1'}.
  for (const auto& kv : o)
    items.emplace_back(std::string(kv.key()),
                       kv.value().is_string() ? std::string(kv.value().get_string()) : json::serialize(kv.value()));
  return mapping_text(items);
}

std::string two_decimals(double ms) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", ms);
  return buf;
}

std::string lower(std::string_view s) {
  std::string r(s);
  // tolower is undefined for negative values other than EOF, which a plain char above 127 can be,
  // hence the cast.
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

}  // namespace

std::string host_name_of(std::string_view authority) {
  std::string_view h = authority;
  // Brackets come first because an IPv6 address has colons of its own: [::1]:8000 yields ::1.
  // Without brackets a port is cut only at a single colon, so localhost:8000 loses it while a bare
  // ::1 is kept whole.
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    h = close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1);
  } else if (auto colon = h.rfind(':'); colon != std::string_view::npos && h.find(':') == colon) {
    h = h.substr(0, colon);
  }
  return lower(h);
}

// Compares exactly, so the name must already be lower case and without port or brackets, as
// host_name_of returns it.
bool is_loopback_host(std::string_view name) {
  if (name == "localhost" || name.ends_with(".localhost") || name == "::1" || name == "0:0:0:0:0:0:0:1") return true;
  // 127.0.0.0/8, written as four decimal parts.
  if (!name.starts_with("127.")) return false;
  // The prefix alone would also accept a DNS name such as 127.0.0.1.example, so the whole text is
  // walked: three dots, with one to three digits in each part. 127.1 fails for its single dot, and
  // 127.0.0. for its empty last part.
  int parts = 0, digits = 0;
  for (char c : name) {
    if (c == '.') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else if (c >= '0' && c <= '9' && digits < 3) {
      ++digits;
    } else {
      return false;
    }
  }
  return parts == 3 && digits > 0;
}

namespace {

// The authority of an origin ("http://127.0.0.1:5173" -> "127.0.0.1:5173"), empty if it has no scheme.
std::string_view origin_authority(std::string_view origin) {
  auto sep = origin.find("://");
  // The opaque origin "null" has no scheme separator, so it gets an empty authority and Loopback
  // mode refuses it.
  if (sep == std::string_view::npos) return {};
  const std::string_view scheme = origin.substr(0, sep);
  if (scheme != "http" && scheme != "https") return {};
  return origin.substr(sep + 3);
}

// Other methods, such as GET, still run for a refused origin; their answer just lacks the header
// that would let the page read it.
bool changes_state(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

}  // namespace

CorsPolicy CorsPolicy::from_setting(std::optional<std::string_view> value) {
  CorsPolicy p;
  if (!value) return p;
  // Only a value that is exactly "*" opens the policy. A blank value gives an empty list, which
  // allows no origin, while an absent one keeps Loopback mode.
  if (*value == "*") {
    p.mode = Mode::Any;
    return p;
  }
  p.mode = Mode::List;
  p.origins = comma_list(*value);
  return p;
}

bool CorsPolicy::allows(std::string_view origin, std::optional<std::string_view> host) const {
  switch (mode) {
    case Mode::Any: return true;
    case Mode::List:
      for (const auto& o : origins)
        if (o == origin) return true;
      return false;
    case Mode::Loopback: {
      const std::string_view authority = origin_authority(origin);
      if (authority.empty()) return false;
      if (host && lower(authority) == lower(*host)) return true;  // the service's own pages
      return is_loopback_host(host_name_of(authority));
    }
  }
  return false;
}

HostPolicy HostPolicy::for_listen_address(std::string_view listen_host, std::vector<std::string> allowed_hosts) {
  HostPolicy p;
  p.enforced = is_loopback_host(host_name_of(listen_host.find(':') != std::string_view::npos &&
                                                     listen_host.front() != '['
                                                 ? "[" + std::string(listen_host) + "]"
                                                 : std::string(listen_host)));
  // allows compares entries exactly with a lower-case name, so case and blanks are settled here
  // once.
  for (auto& h : allowed_hosts) p.allowed.push_back(lower(trim(h)));
  return p;
}

bool HostPolicy::allows(std::optional<std::string_view> host_header) const {
  // Without a Host header (HTTP/1.0) there is no name a browser could have rebound.
  if (!enforced || !host_header) return true;
  const std::string name = host_name_of(*host_header);
  if (is_loopback_host(name)) return true;
  for (const auto& a : allowed)
    if (a == "*" || a == name) return true;
  return false;
}

void Application::add_cors_headers(const Request& req, Response& resp) const {
  auto origin = req.header("origin");
  if (!origin || !cors_.allows(*origin, req.header("host"))) return;
  if (cors_.allows_any()) {
    // A wildcard is never echoed back as a named origin and never comes with
    // credentials: browsers then keep cookies and credentials to themselves.
    resp.headers.set("access-control-allow-origin", "*");
    return;
  }
  resp.headers.set("access-control-allow-origin", std::string(*origin));
  // The answer depends on the asking origin, so a cache must not hand one origin's copy to
  // another.
  resp.headers.add("vary", "Origin");
  resp.headers.set("access-control-allow-credentials", "true");
}

awaitable<Response> Application::handle(Request& req) const {
  try {
    // Requests without an Origin header, and all requests when set_cors was not called, skip the
    // origin checks.
    if (cors_enabled_ && req.header("origin")) {
      if (req.method == "OPTIONS" && req.header("access-control-request-method")) {
        // Preflight: answered here, never logged or routed.
        std::string origin(*req.header("origin"));
        Response resp;
        resp.headers.add("access-control-allow-methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
        resp.headers.add("access-control-max-age", "600");
        // Removed again below when the policy is a wildcard.
        resp.headers.add("access-control-allow-credentials", "true");
        if (auto h = req.header("access-control-request-headers"))
          resp.headers.add("access-control-allow-headers", std::string(*h));
        if (cors_.allows(origin, req.header("host"))) {
          resp.headers.add("access-control-allow-origin", cors_.allows_any() ? std::string("*") : origin);
          if (!cors_.allows_any()) resp.headers.add("vary", "Origin");
          else resp.headers.remove("access-control-allow-credentials");
          resp.status = 200;
          resp.headers.add("content-type", "text/plain; charset=utf-8");
          resp.body = "OK";
        } else {
          // The refusal carries no allow-origin header, which is what makes the browser hold back
          // the real request.
          resp.status = 400;
          resp.headers.add("content-type", "text/plain; charset=utf-8");
          resp.body = "Disallowed CORS origin";
        }
        co_return resp;
      }
      // A browser sends a simple cross-origin request without asking first, so
      // the answer's headers alone protect nothing: a page the policy does
      // not allow never gets to change anything.
      if (changes_state(req.method) && !cors_.allows(*req.header("origin"), req.header("host")))
        co_return Response::detail(403, "Origin not allowed");
      Response resp = co_await handle_logged(req);
      add_cors_headers(req, resp);
      co_return resp;
    }
    // The await sits inside the try block, so an error from the dispatch reaches the catch below.
    co_return co_await handle_logged(req);
  } catch (...) {
  }
  // The error's text is kept out of the answer; with request logging on, a dispatch error has
  // already been logged.
  co_return Response::detail(500, "Internal Server Error");
}

awaitable<Response> Application::handle_logged(Request& req) const {
  // With logging off this layer assigns no request id and adds no x-request-id header.
  if (!request_logging_) co_return co_await router_.dispatch(req);

  auto& log = request_logger();
  // Set before the dispatch, so handlers see the same id that the log lines and the answer carry.
  req.request_id = uuid4();
  const auto start = std::chrono::steady_clock::now();
  json::value client = req.client_host ? json::value(*req.client_host) : json::value(nullptr);

  if (log.enabled_for(logging::Level::Info)) {
    log.info("Incoming request: " + req.method + " " + req.path,
             {{"request_id", json::value(req.request_id)},
              {"method", json::value(req.method)},
              {"endpoint", json::value(req.path)},
              {"query_params", json::value(req.query_string)},
              {"client_host", client}});
  }
  if (log.enabled_for(logging::Level::Debug)) {
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& [k, v] : req.headers) {
      std::string name = lower(k);
      // The name is already lower case here, so Authorization and AUTHORIZATION are both masked.
      bool secret = name == "authorization" || name == "proxy-authorization" || name == "cookie";
      headers.emplace_back(name, secret ? "[REDACTED]" : v);
    }
    // Routing has not run yet, so path_params is printed empty; the matched ones appear in the
    // debug line for error answers.
    log.debug("Request details: path_params={}, query=" + mapping_text(req.query) + ", headers=" +
                  mapping_text(headers),
              {{"request_id", json::value(req.request_id)}});
  }

  // The exception is held rather than handled in the catch, so the duration is measured in one
  // place for success and failure.
  std::exception_ptr error;
  Response resp;
  try {
    resp = co_await router_.dispatch(req);
  } catch (...) {
    error = std::current_exception();
  }
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::string duration = two_decimals(ms);

  if (error) {
    std::string what = "unknown error";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    log.log(logging::Level::Error,
            "Request failed: " + req.method + " " + req.path + " - Error: " + what + " - Duration: " + duration + "ms",
            {{"request_id", json::value(req.request_id)},
             {"method", json::value(req.method)},
             {"endpoint", json::value(req.path)},
             {"status_code", json::value(500)},
             {"duration_ms", json::value(ms)}},
            logging::exception_trace(error));
    // Passed on so that handle builds the answer, with the same 500 status that was just logged.
    std::rethrow_exception(error);
  }

  // Client errors count as errors too: a 404 is logged at Error level, a 304 at Info.
  auto level = resp.status < 400 ? logging::Level::Info : logging::Level::Error;
  if (log.enabled_for(level)) {
    log.log(level,
            "Request completed: " + req.method + " " + req.path + " - Status: " + std::to_string(resp.status) +
                " - Duration: " + duration + "ms",
            {{"request_id", json::value(req.request_id)},
             {"method", json::value(req.method)},
             {"endpoint", json::value(req.path)},
             {"status_code", json::value(resp.status)},
             {"duration_ms", json::value(ms)}});
  }
  if (resp.status >= 400 && log.enabled_for(logging::Level::Debug)) {
    log.debug("Error response for request_id=" + req.request_id + ": endpoint=" + req.path +
                  ", path_params=" + mapping_text(resp.matched_path_params),
              {{"request_id", json::value(req.request_id)}, {"status_code", json::value(resp.status)}});
  }
  resp.headers.add("x-request-id", req.request_id);
  co_return resp;
}

}  // namespace tarnova::http
