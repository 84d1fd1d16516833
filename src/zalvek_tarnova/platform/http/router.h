#pragma once
// Routes in registration order, path templates with typed parameters, query
// parameter validation, typed request bodies, and the facts the OpenAPI
// document is generated from.
#include <exception>
#include <functional>
#include <optional>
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

// How a route words the answer to its handler's failure. Which failures are
// refused input, and the statuses of the others, are decided in one place for
// every route: the router's failure mapping.
struct FailureAnswer {
  std::string prefix = {};  // "Failed to add node: "
  int status = 400;         // refused input or change
  // Unexpected errors; the refused-input status when not given.
  std::optional<int> internal_status = std::nullopt;
  // False: only the failures with statuses of their own (a missing workflow,
  // a clash, a change the stores could not keep) are answered by the
  // mapping; anything else goes on to the web layer (500, logged with its trace).
  bool answers_others = true;
};

// The answer to a failed handler, or nothing: the failure goes on to the web layer.
using FailureMapping = std::function<std::optional<Response>(const std::exception_ptr&, const FailureAnswer&)>;

// What the OpenAPI document says about a route, and how it answers a failure.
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
  // Further media types the success answer may come in (a download in the
  // format the request asks for), each with the schema of its body.
  std::vector<std::pair<std::string, json::value>> more_response_types = {};
  // Records that `response_schema` refers to by name: published as components too.
  std::vector<const records::RecordType*> schema_records = {};
  // A route's body record may be left out: an empty body reads as the
  // record's defaults.
  bool body_optional = false;
  FailureAnswer failure = {.answers_others = false};
  // The largest body the route takes when that is not the server's limit (a
  // workflow document with its data); larger bodies are refused with 413.
  std::optional<std::size_t> max_body_bytes = {};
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
// Whether a body holds nothing but white space.
bool is_blank(std::string_view body);

class Router {
 public:
  Route& add(std::string method, std::string path, std::vector<Param> params, RouteDoc doc, Handler handler);

  // A route whose JSON body must fit the record `Body`.
  template <records::Record Body>
  Route& add(std::string method, std::string path, std::vector<Param> params, RouteDoc doc,
             std::function<awaitable<Response>(Request&, Body&)> handler) {
    doc.body = &Body::record_def();
    Handler h = [handler = std::move(handler), optional = doc.body_optional](Request& req) -> awaitable<Response> {
      Body body{};
      if (!optional || !is_blank(req.body)) {
        Response error;
        auto v = parse_json_body(req, error);
        if (!v) co_return error;
        try {
          body = Body::record_def().parse(std::move(*v), json::array{"body"});
        } catch (const records::ValidationError& e) {
          co_return validation_error_response(e);
        }
      }
      co_return co_await handler(req, body);
    };
    return add(std::move(method), std::move(path), std::move(params), std::move(doc), std::move(h));
  }

  // Serves every path at or below `prefix` ("/frontend") with `handler`;
  // the handler sees the rest of the path in the path parameter "path".
  void mount(std::string prefix, Handler handler);

  // Answers the failures of every route's handler; without one, a failure
  // goes on to the web layer.
  void set_failure_mapping(FailureMapping mapping) { failure_mapping_ = std::move(mapping); }

  // Finds the route, validates parameters, runs the handler. 404, 405, 307
  // (the same path with or without its trailing slash) and 422 answers come
  // from here, and the failure mapping's answers.
  awaitable<Response> dispatch(Request& req) const;

  const std::vector<Route>& routes() const { return routes_; }
  // The body limit of the route a request for `path` (percent-decoded) with
  // `method` goes to, when that route has one of its own.
  std::optional<std::size_t> body_limit(std::string_view method, const std::string& path) const;

 private:
  std::vector<Route> routes_;
  FailureMapping failure_mapping_;
};

}  // namespace tarnova::http
