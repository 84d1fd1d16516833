/*
 * Sends a request to the first registered route that fits its path and method, turns path and
 * query texts into typed values, and runs the route's handler. A template is cut into segments
 * once, when its route is added; a request path is cut the same way and compared part by part,
 * while a mount compares a plain prefix. Parameter problems are gathered in one context and
 * answered together with 422 before the handler runs. A handler's exception is offered to the
 * failure mapping and otherwise passed on. The body limit is looked up with the same matching,
 * ahead of dispatch.
 */
#include "zalvek_tarnova/platform/http/router.h"

#include "zalvek_tarnova/platform/errors.h"

#include <algorithm>
#include <charconv>

namespace tarnova::http {

namespace {

// The views point into `path`, so its text must outlive them. One leading slash is dropped and
// empty parts are kept: "/a/b" gives "a" and "b", "/a/" gives "a" and "", and "/" gives a single
// "". The empty last part is what tells "/a/" from "/a" when matching.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path = path.substr(slash + 1);
  }
  return parts;
}

// Templates go through the same cutting as request paths, so both line up by index.
// "/items/{id}/{rest:path}" gives the literal "items", the parameter "id" and the rest "rest".
std::vector<Segment> parse_template(std::string_view path) {
  std::vector<Segment> out;
  for (auto part : split_path(path)) {
    Segment s;
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      std::string_view inner = part.substr(1, part.size() - 2);
      auto colon = inner.find(':');
      s.is_param = true;
      s.text = std::string(inner.substr(0, colon));
      // A suffix other than "path" is dropped: "{id:int}" is a plain parameter "id", and its kind
      // comes from the declared Param.
      s.is_rest = colon != std::string_view::npos && inner.substr(colon + 1) == "path";
    } else {
      s.text = std::string(part);
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Matches `path` against a route's segments; fills path parameters.
bool match_segments(const std::vector<Segment>& segs, const std::vector<std::string_view>& parts,
                    json::object* params) {
  // A failed match may already have written earlier parameters, so callers test with null first
  // and pass a target once the route is known to fit.
  std::size_t i = 0;
  for (; i < segs.size(); ++i) {
    const auto& s = segs[i];
    if (s.is_rest) {
      // A rest needs at least one part, though it may be empty: "/files/{p:path}" takes "/files/"
      // with "" but refuses "/files".
      if (i >= parts.size()) return false;
      std::string rest;
      for (std::size_t k = i; k < parts.size(); ++k) {
        if (k > i) rest += "/";
        rest += parts[k];
      }
      if (params) (*params)[s.text] = rest;
      // The rest takes the whole remaining path, so template segments after it are not looked at.
      return true;
    }
    if (i >= parts.size()) return false;
    if (s.is_param) {
      // "/items/" does not fit "/items/{id}": an empty part cannot fill a plain parameter.
      if (parts[i].empty()) return false;
      if (params) (*params)[s.text] = std::string(parts[i]);
    } else if (s.text != parts[i]) {
      return false;
    }
  }
  // Parts left over mean the path is longer than the template, so "/a/" fails against "/a".
  return i == parts.size();
}

bool match_route(const Route& r, std::string_view path, const std::vector<std::string_view>& parts,
                 json::object* params) {
  if (r.is_mount) {
    // The size test comes first and keeps the index inside the text. For the prefix "/frontend",
    // "/frontend/x.js" gives "x.js" and "/frontend/" gives "", while "/frontendx" and the bare
    // "/frontend" do not match; the bare one reaches the mount through the redirect in dispatch.
    if (path.size() <= r.path.size() || path.substr(0, r.path.size()) != r.path || path[r.path.size()] != '/')
      return false;
    if (params) (*params)["path"] = std::string(path.substr(r.path.size() + 1));
    return true;
  }
  return match_segments(r.segments, parts, params);
}

// HEAD is served by GET routes, so handlers need no HEAD routes of their own; the server leaves
// the body out when writing.
bool method_matches(const Route& r, std::string_view method) {
  if (r.is_mount) return method == "GET" || method == "HEAD";
  return r.method == method || (r.method == "GET" && method == "HEAD");
}

std::string router_lower(std::string_view s) {
  std::string r(s);
  // The cast matters: tolower is undefined for a negative char, which bytes above 127 can be.
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// Converts one parameter text to its declared kind; records a failure in cx.
bool convert(const Param& p, const std::string& text, json::value& out, records::Context& cx) {
  // An identifier or key that is not UTF-8 would be echoed into answers and
  // listings that then are no longer valid JSON text.
  if (!json::is_valid_utf8(text)) {
    // The issue carries a repaired copy of the text, because the 422 answer must itself be valid
    // JSON.
    cx.fail("string_unicode", "Input should be a valid string, unable to parse raw data as a unicode string",
            json::value(json::to_valid_utf8(text)));
    return false;
  }
  json::value input(text);
  switch (p.kind) {
    case ParamKind::String:
      if (!p.enum_values.empty() &&
          std::find(p.enum_values.begin(), p.enum_values.end(), text) == p.enum_values.end()) {
        std::vector<std::string_view> texts(p.enum_values.begin(), p.enum_values.end());
        cx.fail("enum", records::enum_expectation(texts), input);
        return false;
      }
      out = text;
      return true;
    case ParamKind::Integer: {
      std::string_view t = text;
      std::int64_t v = 0;
      const char* b = t.data();
      const char* e = t.data() + t.size();
      // from_chars takes no plus sign, so it is stepped over: "+5" reads as 5, and a lone "+"
      // leaves nothing to read and fails.
      if (!t.empty() && t.front() == '+') ++b;
      auto r = std::from_chars(b, e, v);
      // The whole text must be used and the value must fit 64 bits: "12a" stops at "a", and
      // 9223372036854775808 is out of range. Both give the same issue.
      if (t.empty() || r.ec != std::errc() || r.ptr != e) {
        cx.fail("int_parsing", "Input should be a valid integer, unable to parse string as an integer", input);
        return false;
      }
      out = v;
      return true;
    }
    case ParamKind::Number: {
      double v = 0;
      // from_chars ignores the locale, so the decimal sign is a point: "1.5" and "2e3" pass, "1,5"
      // does not.
      auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) {
        cx.fail("float_parsing", "Input should be a valid number, unable to parse string as a number", input);
        return false;
      }
      out = v;
      return true;
    }
    case ParamKind::Boolean: {
      std::string l = router_lower(text);
      if (l == "true" || l == "1" || l == "yes" || l == "on" || l == "t" || l == "y") {
        out = true;
        return true;
      }
      if (l == "false" || l == "0" || l == "no" || l == "off" || l == "f" || l == "n") {
        out = false;
        return true;
      }
      cx.fail("bool_parsing", "Input should be a valid boolean, unable to interpret input", input);
      return false;
    }
  }
  // Each kind returns inside the switch; this answers a value outside the enumeration.
  return false;
}

}  // namespace

Response validation_error_response(const records::ValidationError& e) {
  json::object body;
  body["detail"] = e.detail();
  return Response::json(422, body);
}

bool is_json_media_type(std::string_view content_type) {
  // Without a semicolon find gives npos and the whole text is kept. "Application/JSON;
  // charset=utf-8" is cut to "Application/JSON" and compared in lower case.
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  const std::string t = router_lower(type);
  return t == "application/json" || (t.starts_with("application/") && t.ends_with("+json"));
}

// Gives either a document or nothing; `error_out` is written just in the second case, so callers
// read it only then.
std::optional<json::value> parse_json_body(Request& req, Response& error_out) {
  // A body sent as another type is not read as JSON: browsers send text and
  // form bodies to any site without asking first.
  if (auto type = req.header("content-type"); type && !is_json_media_type(*type)) {
    const std::string shown(type->substr(0, 100));
    records::Issue issue{"content_type", json::array{"body"},
                         "Expected a JSON body (content type application/json), got content type '" + shown + "'",
                         nullptr};
    error_out = validation_error_response(records::ValidationError({issue}));
    return std::nullopt;
  }
  if (req.body.empty()) {
    records::Issue issue{"missing", json::array{"body"}, "Field required", nullptr};
    error_out = validation_error_response(records::ValidationError({issue}));
    return std::nullopt;
  }
  try {
    // After this succeeds req.body is empty, and later code must work from the document. When
    // parsing throws, the text is still there.
    json::value doc = json::parse(req.body);
    // A large body is not kept twice, as text and as document.
    std::string().swap(req.body);
    return doc;
  } catch (const json::ParseError& e) {
    json::object o;
    o["type"] = "json_invalid";
    // The second element is the position the parser reports, not a field name.
    o["loc"] = json::array{"body", static_cast<std::int64_t>(e.pos())};
    o["msg"] = "JSON decode error";
    o["input"] = json::object{};
    o["ctx"] = json::object{{"error", e.reason()}};
    json::object body;
    body["detail"] = json::array{o};
    error_out = Response::json(422, body);
    return std::nullopt;
  }
}

// The returned reference points into the vector of routes, so a later add or mount may leave it
// dangling. Use it before registering more.
Route& Router::add(std::string method, std::string path, std::vector<Param> params, RouteDoc doc, Handler handler) {
  Route r;
  r.method = std::move(method);
  // The template must be read before the next line moves the path away.
  r.segments = parse_template(path);
  r.path = std::move(path);
  // Path parameters that were not declared are text.
  for (const auto& s : r.segments) {
    if (!s.is_param) continue;
    bool declared = std::any_of(params.begin(), params.end(),
                                [&](const Param& p) { return p.in == ParamIn::Path && p.name == s.text; });
    if (!declared) params.push_back(Param{.name = s.text, .in = ParamIn::Path, .required = true});
  }
  r.params = std::move(params);
  r.doc = std::move(doc);
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
  return routes_.back();
}

// A mount gets no segments, since matching compares its stored path as a prefix. Its method text
// is what a 405 answer lists.
void Router::mount(std::string prefix, Handler handler) {
  Route r;
  r.method = "GET";
  r.path = std::move(prefix);
  r.is_mount = true;
  r.doc.include_in_schema = false;
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
}

bool is_blank(std::string_view body) { return body.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Takes the first route that fits both path and method, as dispatch does, so the limit belongs to
// the route that will answer. Nothing comes back when no route fits or the route sets no limit.
std::optional<std::size_t> Router::body_limit(std::string_view method, const std::string& path) const {
  auto parts = split_path(path);
  for (const auto& r : routes_)
    if (match_route(r, path, parts, nullptr) && method_matches(r, method)) return r.doc.max_body_bytes;
  return std::nullopt;
}

awaitable<Response> Router::dispatch(Request& req) const {
  auto parts = split_path(req.path);
  const Route* found = nullptr;
  std::vector<std::string> allowed;
  // The first fit wins, so "/items/new" must be registered before "/items/{id}" to be reached.
  // Routes that fit the path but not the method are remembered for the 405 answer.
  for (const auto& r : routes_) {
    if (!match_route(r, req.path, parts, nullptr)) continue;
    if (method_matches(r, req.method)) {
      found = &r;
      break;
    }
    if (std::find(allowed.begin(), allowed.end(), r.method) == allowed.end()) allowed.push_back(r.method);
  }

  if (!found) {
    if (!allowed.empty()) {
      Response resp = Response::detail(405, "Method Not Allowed");
      std::string allow;
      for (const auto& m : allowed) {
        if (!allow.empty()) allow += ", ";
        allow += m;
        if (m == "GET") allow += ", HEAD";
      }
      resp.headers.add("allow", allow);
      co_return resp;
    }
    // The same path with or without its trailing slash may exist.
    if (req.path != "/") {
      // Tried for the path alone, whatever the method; 307 makes the client repeat the same method
      // and body at the new place.
      std::string other = req.path.back() == '/' ? req.path.substr(0, req.path.size() - 1) : req.path + "/";
      auto other_parts = split_path(other);
      for (const auto& r : routes_) {
        if (match_route(r, other, other_parts, nullptr)) {
          Response resp = Response::empty(307);
          std::string location = other;
          if (!req.query_string.empty()) location += "?" + req.query_string;
          if (auto host = req.header("host")) location = "http://" + std::string(*host) + location;
          resp.headers.add("location", location);
          co_return resp;
        }
      }
    }
    co_return Response::detail(404, "Not Found");
  }

  const Route& route = *found;
  req.path_params.clear();
  // The search passed null, so the parameters are filled here, from the chosen route alone.
  match_route(route, req.path, parts, &req.path_params);

  // Validate and convert the declared parameters.
  records::Context cx;
  req.params.clear();
  for (const auto& p : route.params) {
    if (p.in == ParamIn::Path) {
      auto it = req.path_params.find(p.name);
      if (it == req.path_params.end()) continue;
      // The pushed names form the issue's location, such as "path", "id". Pushes and pops must
      // balance, or later issues are reported in the wrong place.
      cx.push("path");
      cx.push(p.name);
      json::value v;
      if (convert(p, std::string(it->value().get_string()), v, cx)) req.params[p.name] = std::move(v);
      cx.pop();
      cx.pop();
      continue;
    }
    std::vector<const std::string*> values;
    for (const auto& [k, v] : req.query)
      if (k == p.name) values.push_back(&v);
    cx.push("query");
    cx.push(p.name);
    if (values.empty()) {
      if (p.required)
        cx.fail("missing", "Field required", nullptr);
      else
        req.params[p.name] = p.default_value;
    } else if (p.repeated) {
      // One value still gives a list: "tag=a" becomes ["a"]. A bad value does not end the loop, so
      // each gets its own issue with its index, but the list is stored only when it is whole.
      json::array list;
      bool ok = true;
      for (std::size_t i = 0; i < values.size(); ++i) {
        cx.push(static_cast<std::int64_t>(i));
        json::value v;
        if (convert(p, *values[i], v, cx))
          list.push_back(std::move(v));
        else
          ok = false;
        cx.pop();
      }
      if (ok) req.params[p.name] = std::move(list);
    } else {
      // The last value of a repeated key counts, as query decoders do.
      json::value v;
      if (convert(p, *values.back(), v, cx)) req.params[p.name] = std::move(v);
    }
    cx.pop();
    cx.pop();
  }
  if (!cx.ok()) {
    Response resp = validation_error_response(records::ValidationError(std::move(cx.issues())));
    resp.matched_path_params = req.path_params;
    co_return resp;
  }

  std::exception_ptr error;
  try {
    Response resp = co_await route.handler(req);
    resp.matched_path_params = req.path_params;
    co_return resp;
  } catch (...) {
    error = std::current_exception();
  }
  std::optional<Response> answer;
  if (failure_mapping_) answer = failure_mapping_(error, route.doc.failure);
  // Rethrows the original exception when there is no mapping or it declines, so the caller sees
  // the handler's own failure.
  if (!answer) std::rethrow_exception(error);
  answer->matched_path_params = req.path_params;
  co_return std::move(*answer);
}

}  // namespace tarnova::http
