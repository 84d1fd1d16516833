#pragma once
// Routes in registration order, path templates with typed parameters, query
// parameter validation, typed request bodies, and the facts the OpenAPI
// document is generated from.
#include <functional>
#include <string>
#include <vector>

#include "zalvek_tarnova/platform/http/http.h"
#include "zalvek_tarnova/platform/records.h"

namespace tarnova::http {

enum class ParamIn { Path, Query };
enum class ParamKind { String, Integer, Number, Boolean };

struct Param {
  std::string name;
  ParamIn in = ParamIn::Query;
  ParamKind kind = ParamKind::String;
  bool required = false;
  bool repeated = false;             // query key that may be given several times (a list)
  json::value default_value = {};    // null: no default
  std::string description = {};
  std::vector<std::string> enum_values = {};  // allowed texts (an enumeration)
  std::string enum_name = {};                 // its schema name
};

struct ErrorDoc {
  int status;
  std::string description;
  json::value schema = {};  // the answer's body when it is not {"detail": ...}
};

// What the OpenAPI document says about a route.
struct RouteDoc {
  std::vector<std::string> tags = {};
  std::string summary = {};
  std::string description = {};
  std::string operation_id = {};
  const records::RecordType* body = nullptr;      // request body record
  const records::RecordType* response = nullptr;  // success body record
  json::value response_schema = {};               // success body schema when not a record
  int status = 200;
  std::vector<ErrorDoc> errors = {};
  bool include_in_schema = true;
  std::string response_content_type = "application/json";
  // Records that `response_schema` refers to by name: published as components too.
  std::vector<const records::RecordType*> schema_records = {};
};

struct Segment {
  std::string text;      // literal text, or the parameter name
  bool is_param = false;
  bool is_rest = false;  // {name:path}: the rest of the path
};

struct Route {
  std::string method;
  std::string path;
  std::vector<Segment> segments;
  std::vector<Param> params;
  RouteDoc doc;
  Handler handler;
  bool is_mount = false;  // a prefix mount (static files): matches prefix and below
};

// The 422 answer for failed request validation.
Response validation_error_response(const records::ValidationError& e);
// Whether a Content-Type names JSON: application/json or application/...+json, parameters allowed.
bool is_json_media_type(std::string_view content_type);
// Parses a JSON body; a body that is not JSON gives the 422 "json_invalid" answer,
// a body of another content type the 422 "content_type" answer. A body without
// a content type is read as JSON.
// The body's text is released once it has been read: only the document stays.
std::optional<json::value> parse_json_body(Request& req, Response& error_out);

class Router {
 public:
  Route& add(std::string method, std::string path, std::vector<Param> params, RouteDoc doc, Handler handler);

  // A route whose JSON body must fit the record `Body`.
  template <records::Record Body>
  Route& add(std::string method, std::string path, std::vector<Param> params, RouteDoc doc,
             std::function<awaitable<Response>(Request&, Body&)> handler) {
    doc.body = &Body::record_def();
    Handler h = [handler = std::move(handler)](Request& req) -> awaitable<Response> {
      Response error;
      auto v = parse_json_body(req, error);
      if (!v) co_return error;
      Body body{};
      try {
        body = Body::record_def().parse(std::move(*v), json::array{"body"});
      } catch (const records::ValidationError& e) {
        co_return validation_error_response(e);
      }
      co_return co_await handler(req, body);
    };
    return add(std::move(method), std::move(path), std::move(params), std::move(doc), std::move(h));
  }

  // Serves every path at or below `prefix` ("/frontend") with `handler`;
  // the handler sees the rest of the path in the path parameter "path".
  void mount(std::string prefix, Handler handler);

  // Finds the route, validates parameters, runs the handler. 404, 405, 307
  // (the same path with or without its trailing slash) and 422 answers come from here.
  awaitable<Response> dispatch(Request& req) const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

}  // namespace tarnova::http
