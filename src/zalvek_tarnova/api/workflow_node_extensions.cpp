#include "zalvek_tarnova/api/workflow_node_extensions.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>

#include "zalvek_tarnova/api/workflow_dependencies.h"
#include "zalvek_tarnova/nodes/operations.h"
#include "zalvek_tarnova/nodes/registry.h"
#include "zalvek_tarnova/platform/errors.h"
#include "zalvek_tarnova/platform/logging.h"
#include "zalvek_tarnova/tasks/compute.h"

namespace tarnova::api {

using http::awaitable;
using http::Request;
using http::Response;

namespace {

logging::Logger& extensions_log() {
  static logging::Logger& l = logging::get_logger("zalvek_tarnova.api.workflow_node_extensions");
  return l;
}

// One declaration as its route serves it.
struct Endpoint {
  Context ctx;
  std::string node_type;
  // Borrowed from the node registry, so the class must outlive every route built from it.
  const NodeClass* node_class = nullptr;
  NodeEndpointDefinition def;
  // The record the request input is read through, and from where.
  const records::RecordType* input = nullptr;
  bool input_from_query = false;
  std::vector<http::Param> query_params;
};

enum class InputKind { Query, Body, None };

InputKind input_kind(const NodeEndpointDefinition& d) {
  // A query record wins when a declaration has both kinds; the body record is then neither read
  // nor documented.
  if (d.query_model) return InputKind::Query;
  if (d.request_model) return InputKind::Body;
  return InputKind::None;
}

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The query parameter of one field of a query record, from the field's schema.
http::Param query_param(const std::string& name, json::object field, const json::object& defs, bool required) {
  // The field is taken by value because the steps below replace it with ever narrower schemas:
  // anyOf, then items, then $ref. An optional list of references to an enum thus ends as a
  // repeated parameter with that enum's values.
  http::Param p{.name = name, .in = http::ParamIn::Query, .required = required};
  // Description and default are read first, since they stand beside anyOf and would be lost once
  // field is replaced.
  if (const auto* d = field.if_contains("description"); d && d->is_string()) p.description = d->as_string();
  if (const auto* d = field.if_contains("default")) p.default_value = *d;
  // An optional field is anyOf [its type, null]: the parameter has its type.
  if (const auto* any = field.if_contains("anyOf"); any && any->is_array()) {
    for (const auto& alt : any->as_array()) {
      if (!alt.is_object()) continue;
      const auto* t = alt.as_object().if_contains("type");
      if (t && t->is_string() && t->as_string() == "null") continue;
      // The first alternative that is not null is taken and later ones are ignored: anyOf
      // [integer, null] gives an integer parameter.
      field = alt.as_object();
      break;
    }
  }
  if (const auto* items = field.if_contains("items"); items && items->is_object()) {
    p.repeated = true;
    field = items->as_object();
  }
  if (const auto* ref = field.if_contains("$ref"); ref && ref->is_string()) {
    std::string target(ref->as_string());
    // Keeps what follows the last slash: in "#/$defs/Color" that slash is at index 7, so the name
    // starts at 8 and is "Color". Without a slash, rfind gives npos, adding 1 wraps to 0, and the
    // whole string stays.
    target = target.substr(target.rfind('/') + 1);
    if (const auto* def = defs.if_contains(target); def && def->is_object()) {
      field = def->as_object();
      p.enum_name = target;
    }
  }
  if (const auto* values = field.if_contains("enum"); values && values->is_array()) {
    for (const auto& v : values->as_array())
      if (v.is_string()) p.enum_values.emplace_back(v.as_string());
  } else {
    // A reference may lead to something other than an enum, and then the name set above must not
    // remain.
    p.enum_name.clear();
  }
  const auto* type = field.if_contains("type");
  // A schema without a single type name is treated as a string.
  const std::string t = type && type->is_string() ? std::string(type->as_string()) : "string";
  p.kind = t == "integer"   ? http::ParamKind::Integer
           : t == "number"  ? http::ParamKind::Number
           : t == "boolean" ? http::ParamKind::Boolean
                            : http::ParamKind::String;
  return p;
}

std::vector<http::Param> query_params_of(const records::RecordType& record) {
  const json::object schema = record.json_schema();
  json::object defs;
  if (const auto* d = schema.if_contains("$defs"); d && d->is_object()) defs = d->as_object();
  std::vector<std::string> required;
  if (const auto* r = schema.if_contains("required"); r && r->is_array())
    for (const auto& n : r->as_array())
      if (n.is_string()) required.emplace_back(n.as_string());
  std::vector<http::Param> out;
  if (const auto* props = schema.if_contains("properties"); props && props->is_object())
    for (const auto& [name, field] : props->as_object()) {
      if (!field.is_object()) continue;
      const std::string n(name);
      out.push_back(query_param(n, field.as_object(), defs,
                                std::find(required.begin(), required.end(), n) != required.end()));
    }
  return out;
}

// The request's input record, validated; a 422 answer in `error` otherwise.
std::optional<OperationCall> read_input(const Endpoint& ep, Request& req, Response& error) {
  OperationCall call;
  if (!ep.input) return call;
  json::value doc;
  json::array loc;
  if (ep.input_from_query) {
    // Only the parameters given: the record applies its own defaults.
    json::object given;
    for (const auto& p : ep.query_params) {
      const bool present =
          std::any_of(req.query.begin(), req.query.end(), [&](const auto& kv) { return kv.first == p.name; });
      if (present) given[p.name] = req.param(p.name);
    }
    doc = std::move(given);
    loc = json::array{"query"};
  } else {
    auto body = http::parse_json_body(req, error);
    if (!body) return std::nullopt;
    doc = std::move(*body);
    loc = json::array{"body"};
    // Query parameters read beside the body join it as members.
    if (json::object* members = doc.if_object())
      for (const auto& p : ep.query_params)
        if (std::any_of(req.query.begin(), req.query.end(), [&](const auto& kv) { return kv.first == p.name; }))
          (*members)[p.name] = req.param(p.name);
  }
  try {
    call.input = ep.input->read_value(std::move(doc), std::move(loc));
  } catch (const records::ValidationError& e) {
    error = http::validation_error_response(e);
    return std::nullopt;
  }
  call.input_type = ep.input;
  return call;
}

// Bodies above this are parsed and validated on the compute pool: a batch of
// a million designs takes a good second to read, which the event loop would
// otherwise spend away from every other request.
constexpr std::size_t kBodyParsedOnLoopBytes = 1 << 20;

struct ReadInput {
  std::optional<OperationCall> call;
  Response invalid;
  bool off_loop = false;
};

awaitable<ReadInput> read_input_for(std::shared_ptr<const Endpoint> ep, Request& req) {
  if (!ep->input || ep->input_from_query || req.body.size() <= kBodyParsedOnLoopBytes) {
    ReadInput r;
    r.call = read_input(*ep, req, r.invalid);
    co_return r;
  }
  // What reading the body looks at, moved out of the request: the work may
  // not touch the request while the loop goes on.
  auto body = std::make_shared<Request>();
  body->headers = req.headers;
  body->body = std::move(req.body);
  body->query = req.query;
  body->params = req.params;
  auto work = [ep, body]() {
    ReadInput r;
    r.call = read_input(*ep, *body, r.invalid);
    r.off_loop = true;
    return r;
  };
  co_return co_await run_off_loop(std::move(work));
}

awaitable<Response> handle(std::shared_ptr<const Endpoint> ep, Request& req) {
  const std::string& handler_name = ep->def.handler_name;
  ReadInput read = co_await read_input_for(ep, req);
  std::optional<OperationCall>& call = read.call;
  if (!call) co_return read.invalid;

  // A missing workflow or node is the router's 404, after the input's 422.
  WorkflowPtr workflow = co_await path_workflow(*ep->ctx, req);
  NodePtr node = path_node(*workflow, req);

  const NodeOperation* op = nullptr;
  try {
    op = resolve_node_operation(*node, *ep->node_class, ep->node_type, handler_name);
  } catch (const ValueError& e) {
    co_return Response::detail(400, e.what());
  }
  if (!op) co_return Response::detail(500, "Node does not have handler method '" + handler_name + "'");

  call->workflow = workflow.get();
  OperationResult result;
  std::exception_ptr error;
  try {
    result = co_await op->call(*node, *call);
  } catch (...) {
    error = std::current_exception();
  }
  if (read.off_loop) {
    // A large input is taken apart on the pool too: freeing a million small
    // records would hold the loop for a good part of a second.
    auto drop = [input = std::move(call->input)]() mutable { input.reset(); };
    co_await run_off_loop(std::move(drop));
  }
  if (error) {
    // Whatever the operation raised, an HTTP-style error included, it is this
    // route's 500: an operation cannot pick the status of its answer.
    const std::string message = error_text(error);
    extensions_log().log(logging::Level::Error,
                         "Node endpoint error: " + ep->node_type + "/" + handler_name + " - " + message,
                         {{"workflow_id", json::value(workflow->workflow_id)},
                          {"node_id", json::value(node->node_id)},
                          {"node_type", json::value(ep->node_type)},
                          {"handler", json::value(handler_name)}},
                         logging::exception_trace(error));
    co_return Response::detail(500, "Failed to execute " + handler_name + ": " + message);
  }

  // An answer written by the declared record is already of its shape; any
  // other is read through it, which validates it and writes it in its form.
  if (const auto* model = ep->def.response_model; model && result.record != model) {
    try {
      auto value = model->read_value(json::parse(result.text), json::array{"response"});
      result.text = model->write_value(value.get());
    } catch (const records::ValidationError& e) {
      // Not the client's fault: the web layer answers 500 and logs it.
      throw std::runtime_error("Answer of " + ep->node_type + "/" + handler_name + " does not fit " +
                               model->name() + ": " + json::serialize(e.detail()));
    }
  }
  co_return Response::json_text(200, std::move(result.text));
}

void add_endpoint(http::Router& router, const Context& ctx, const std::string& node_type, const NodeClass& cls,
                  NodeEndpointDefinition def) {
  auto ep = std::make_shared<Endpoint>();
  ep->ctx = ctx;
  ep->node_type = node_type;
  ep->node_class = &cls;
  const InputKind kind = input_kind(def);
  ep->input = kind == InputKind::Query ? def.query_model : kind == InputKind::Body ? def.request_model : nullptr;
  ep->input_from_query = kind == InputKind::Query;
  if (kind == InputKind::Query) ep->query_params = query_params_of(*def.query_model);
  if (kind == InputKind::Body && def.body_query_model) ep->query_params = query_params_of(*def.body_query_model);

  http::RouteDoc doc;
  doc.tags = def.tags.empty() ? std::vector<std::string>{"Node: " + node_type} : def.tags;
  doc.summary = def.summary.value_or(node_type + " - " + def.path);
  doc.description = def.description.value_or("");
  if (kind == InputKind::Body) doc.body = def.request_model;
  doc.response = def.response_model;
  // Without a declared record the answer is whatever JSON the operation gives.
  if (!def.response_model) doc.response_schema = json::object{};
  doc.errors = {{400, "The node is not of this node type"},
                {404, "Workflow or node not found"},
                {500, "The node has no such operation, or the operation failed"}};

  const std::string path = "/workflows/{workflow_id}/" + node_type + "/{node_id}/" + def.path;
  const std::string method = upper(def.method);
  std::vector<http::Param> params = ep->query_params;
  ep->def = std::move(def);
  std::shared_ptr<const Endpoint> shared = std::move(ep);
  router.add(method, path, std::move(params), std::move(doc),
             [shared](Request& req) -> awaitable<Response> { return handle(shared, req); });
}

}  // namespace

http::Router create_node_extensions_router(const Context& ctx) {
  http::Router router;
  router.set_failure_mapping(answer_failure);
  auto& registry = ctx->registry;
  for (const auto& node_type : registry.list_nodes_with_custom_endpoints()) {
    const NodeClass& cls = registry.get_node_class(node_type);
    for (auto& def : registry.get_custom_endpoints(node_type)) add_endpoint(router, ctx, node_type, cls, std::move(def));
  }
  return router;
}

http::Router create_node_extensions_router() { return create_node_extensions_router(ServiceContext::installed()); }

http::Router get_router() { return create_node_extensions_router(); }

void register_node_extension_routes(http::Router& router, const Context& ctx) {
  // A route that an earlier one of the same method and shape shadows never
  // answers; publishing it would replace the answering route's description.
  auto shadowed = [&router](const http::Route& ext) {
    return std::any_of(router.routes().begin(), router.routes().end(), [&ext](const http::Route& r) {
      if (r.is_mount || r.method != ext.method || r.segments.size() != ext.segments.size()) return false;
      for (std::size_t i = 0; i < r.segments.size(); ++i) {
        const auto& a = r.segments[i];
        const auto& b = ext.segments[i];
        if (a.is_param != b.is_param || a.is_rest != b.is_rest || (!a.is_param && a.text != b.text)) return false;
      }
      return true;
    });
  };
  http::Router extensions = create_node_extensions_router(ctx);
  for (const auto& ext : extensions.routes()) {
    http::RouteDoc doc = ext.doc;
    if (shadowed(ext)) doc.include_in_schema = false;
    router.add(ext.method, ext.path, ext.params, std::move(doc), ext.handler);
  }
}

}  // namespace tarnova::api
