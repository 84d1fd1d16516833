/*
 * Turns an application's route table and its published records into one OpenAPI 3.1 document. Each
 * visible route becomes an operation, and while its parameters, body and responses are described,
 * the schemas they use are gathered in one components object that is handed by reference through
 * the helpers. The operations point at those schemas by name, so one name stands for one schema in
 * the whole document. The shared error shapes and the sorting come after the routes, once it is
 * known what was gathered. Nothing is kept between calls: each call builds the document afresh.
 */
#include "zalvek_tarnova/platform/http/openapi.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

namespace tarnova::http {

namespace {

constexpr std::string_view kDefsPrefix = "#/$defs/";
constexpr std::string_view kComponentsPrefix = "#/components/schemas/";

json::object ref_to(std::string_view name) {
  return json::object{{"$ref", std::string(kComponentsPrefix) + std::string(name)}};
}

// Points every "#/$defs/Name" reference at the component of the same name.
void refs_to_components(json::value& v) {
  if (v.is_array()) {
    for (auto& e : v.get_array()) refs_to_components(e);
    return;
  }
  if (!v.is_object()) return;
  auto& o = v.get_object();
  for (auto& kv : o) {
    // Only a string under "$ref" is a reference. A property that merely has that name holds an
    // object and is walked like the others. A string with another prefix stays as it is.
    if (kv.key() == "$ref" && kv.value().is_string()) {
      std::string_view ref = kv.value().get_string();
      if (ref.substr(0, kDefsPrefix.size()) == kDefsPrefix)
        kv.value() = std::string(kComponentsPrefix) + std::string(ref.substr(kDefsPrefix.size()));
      continue;
    }
    refs_to_components(kv.value());
  }
}

// Works on the sorted copy, so the caller's schema keeps its "#/$defs/" references. The move takes
// the object out of the local value, where a plain return would copy it.
json::object as_component(const json::object& schema) {
  json::value v = records::sort_schema(schema);
  refs_to_components(v);
  return std::move(v.as_object());
}

// Adds the record (and what it nests) to the components once; returns the reference.
json::object record_ref(const records::RecordType& record, json::object& components) {
  // The name alone decides: a second record of the same name is not built and gets the reference
  // to the first.
  if (!components.contains(record.name())) {
    // Reserve the name first: a record that refers to itself stops here.
    components[record.name()] = json::object{};
    // Built before the slot is looked up again: building adds components, and
    // a reference taken first could be left dangling by that growth.
    json::object built = record_component(record, components);
    components[record.name()] = std::move(built);
  }
  return ref_to(record.name());
}

// "{rest:path}" -> "{rest}"
std::string openapi_path(std::string_view path) {
  // Text outside braces is copied unchanged, as is the rest of the path from a brace that is never
  // closed. A parameter without ':' keeps its whole name, since find then gives npos.
  std::string out;
  std::size_t i = 0;
  while (i < path.size()) {
    char c = path[i];
    if (c == '{') {
      auto close = path.find('}', i);
      if (close == std::string_view::npos) {
        out.append(path.substr(i));
        break;
      }
      std::string_view inner = path.substr(i + 1, close - i - 1);
      out += '{';
      out.append(inner.substr(0, inner.find(':')));
      out += '}';
      i = close + 1;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// Each byte that is not a letter or digit gives one underscore and runs are not merged: "/{id}"
// becomes "__id_". The cast to unsigned char is needed because isalnum is undefined for negative
// values.
std::string lower_word_chars(std::string_view s) {
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    out += std::isalnum(u) ? static_cast<char>(std::tolower(u)) : '_';
  }
  return out;
}

std::string openapi_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "List Nodes", "/workflows/{workflow_id}/nodes", "GET" -> "list_nodes_workflows__workflow_id__nodes_get"
std::string make_operation_id(const Route& r, const std::string& path) {
  // The path's leading '/' becomes the underscore between summary and path, so only the method
  // needs one added. Without a summary, GET "/nodes" gives "_nodes_get".
  return lower_word_chars(r.doc.summary) + lower_word_chars(path) + "_" + openapi_lower(r.method);
}

const char* kind_type(ParamKind k) {
  switch (k) {
    case ParamKind::String:
      return "string";
    case ParamKind::Integer:
      return "integer";
    case ParamKind::Number:
      return "number";
    case ParamKind::Boolean:
      return "boolean";
  }
  return "string";
}

json::object param_schema(const Param& p, json::object& components) {
  json::object item;
  if (!p.enum_values.empty()) {
    json::array values;
    for (const auto& v : p.enum_values) values.emplace_back(json::string(v));
    if (!p.enum_name.empty()) {
      // Parameters that share an enumeration name share one component, and the values of the first
      // one met are published. Records use the same set of names.
      if (!components.contains(p.enum_name))
        components[p.enum_name] = json::object{{"enum", values}, {"title", p.enum_name}, {"type", "string"}};
      item = ref_to(p.enum_name);
    } else {
      item = json::object{{"enum", std::move(values)}, {"type", "string"}};
    }
  } else {
    item = json::object{{"type", kind_type(p.kind)}};
  }
  json::object s;
  // For a repeated parameter the type or enumeration describes one element. The title and default
  // set below belong to the array, not to its elements.
  if (p.repeated) {
    s["items"] = std::move(item);
    s["type"] = "array";
  } else {
    s = std::move(item);
  }
  s["title"] = records::title_from_name(p.name);
  // Null means no default here, so a default of null is not published.
  if (!p.default_value.is_null()) s["default"] = p.default_value;
  return s;
}

json::object parameter(const Param& p, json::object& components) {
  json::object o;
  o["name"] = p.name;
  o["in"] = p.in == ParamIn::Path ? "path" : "query";
  // OpenAPI demands required: true for path parameters, so p.required counts for query parameters
  // only.
  o["required"] = p.in == ParamIn::Path || p.required;
  o["schema"] = param_schema(p, components);
  if (!p.description.empty()) o["description"] = p.description;
  return o;
}

json::object json_content(json::object schema) {
  return json::object{{"application/json", json::object{{"schema", std::move(schema)}}}};
}

// The shapes of error answers: {"detail": text} for the handlers' own
// errors, and the list-shaped detail of refused requests.
void add_error_components(json::object& components) {
  // These three go in together because HTTPValidationError refers to ValidationError. Plain
  // assignment replaces a component already stored under one of these names.
  components["HTTPError"] = json::object{
      {"properties", json::object{{"detail", json::object{{"title", "Detail"}, {"type", "string"}}}}},
      {"required", json::array{"detail"}},
      {"title", "HTTPError"},
      {"type", "object"}};
  components["HTTPValidationError"] = json::object{
      {"properties",
       json::object{{"detail", json::object{{"items", ref_to("ValidationError")}, {"title", "Detail"}, {"type", "array"}}}}},
      {"title", "HTTPValidationError"},
      {"type", "object"}};
  // A location mixes names and list positions, hence string or integer elements.
  json::object loc_item{
      {"anyOf", json::array{json::object{{"type", "string"}}, json::object{{"type", "integer"}}}}};
  components["ValidationError"] = json::object{
      {"properties",
       json::object{{"loc", json::object{{"items", std::move(loc_item)}, {"title", "Location"}, {"type", "array"}}},
                    {"msg", json::object{{"title", "Message"}, {"type", "string"}}},
                    {"type", json::object{{"title", "Error Type"}, {"type", "string"}}}}},
      {"required", json::array{"loc", "msg", "type"}},
      {"title", "ValidationError"},
      {"type", "object"}};
}

json::object responses(const Route& r, bool validated, json::object& components) {
  const auto& doc = r.doc;
  json::object out;

  json::object success{{"description", "Successful Response"}};
  // A 204 answer has no body, so it gets no content entry.
  if (doc.status != 204) {
    // The first source that applies wins: the record, then the hand-written schema, then a plain
    // string for types other than JSON. A JSON answer with none of these keeps the empty schema,
    // which accepts any value.
    json::object schema;
    if (doc.response)
      schema = record_ref(*doc.response, components);
    else if (doc.response_schema.is_object())
      schema = doc.response_schema.get_object();
    else if (doc.response_content_type != "application/json")
      schema = json::object{{"type", "string"}};
    json::object media;
    media[doc.response_content_type] = json::object{{"schema", std::move(schema)}};
    for (const auto& [type, more] : doc.more_response_types) media[type] = json::object{{"schema", more}};
    success["content"] = std::move(media);
  }
  out[std::to_string(doc.status)] = std::move(success);

  // Entries are keyed by status, so a later error with the same status replaces the earlier entry.
  for (const auto& e : doc.errors) {
    json::object schema = e.schema.is_object() ? e.schema.get_object() : ref_to("HTTPError");
    // A handler's own 422 beside refused requests: either shape may come back.
    if (e.status == 422 && validated)
      schema = json::object{{"anyOf", json::array{ref_to("HTTPValidationError"), ref_to("HTTPError")}}};
    out[std::to_string(e.status)] =
        json::object{{"description", e.description}, {"content", json_content(std::move(schema))}};
  }
  // Comes after the loop so that a 422 the route declares itself is kept.
  if (validated && !out.contains("422"))
    out["422"] = json::object{{"description", "Validation Error"}, {"content", json_content(ref_to("HTTPValidationError"))}};
  return out;
}

}  // namespace

json::object record_component(const records::RecordType& record, json::object& components) {
  records::SchemaContext sc;
  // Must run before sc.defs() is read: building the schema is what fills the context with the
  // nested definitions.
  json::object schema = record.schema(sc);
  for (const auto& kv : sc.defs()) {
    // The record itself may appear among its own definitions when it refers to itself.
    if (kv.key() == record.name()) continue;
    components[kv.key()] = as_component(kv.value().as_object());
  }
  return as_component(schema);
}

json::object generate_openapi(const Application& app) {
  json::object info;
  info["title"] = app.identity.title;
  if (!app.identity.description.empty()) info["description"] = app.identity.description;
  info["version"] = app.identity.version;

  json::object paths;
  json::object components;
  std::set<std::string> operation_ids;
  bool any_errors = false;

  for (const auto& r : app.router().routes()) {
    // Skipped routes leave no trace: their records are not added to the components and their ids
    // are not reserved.
    if (r.is_mount || !r.doc.include_in_schema) continue;
    const auto& doc = r.doc;
    const std::string path = openapi_path(r.path);

    json::object op;
    if (!doc.tags.empty()) {
      json::array tags;
      for (const auto& t : doc.tags) tags.emplace_back(json::string(t));
      op["tags"] = std::move(tags);
    }
    if (!doc.summary.empty()) op["summary"] = doc.summary;
    if (!doc.description.empty()) op["description"] = doc.description;
    std::string id = doc.operation_id.empty() ? make_operation_id(r, path) : doc.operation_id;
    // Operation ids must be unique in the document. The first route keeps its id and later ones
    // get the lowest free suffix: a second "list" becomes "list_2", a third "list_3". Since this
    // follows route order, moving routes can change published ids.
    if (operation_ids.contains(id)) {
      int n = 2;
      while (operation_ids.contains(id + "_" + std::to_string(n))) ++n;
      id += "_" + std::to_string(n);
    }
    operation_ids.insert(id);
    op["operationId"] = id;

    if (!r.params.empty()) {
      json::array params;
      for (const auto& p : r.params) params.emplace_back(parameter(p, components));
      op["parameters"] = std::move(params);
    }
    if (doc.body) {
      op["requestBody"] =
          json::object{{"content", json_content(record_ref(*doc.body, components))}, {"required", !doc.body_optional}};
    }
    // Called only for its effect on the components; the returned reference is dropped.
    for (const auto* rec : doc.schema_records)
      if (rec) record_ref(*rec, components);

    // A route that takes a body or parameters can have its request refused, so its responses
    // include a 422.
    const bool validated = doc.body != nullptr || !r.params.empty();
    any_errors = any_errors || validated || !doc.errors.empty();
    op["responses"] = responses(r, validated, components);

    // Methods of one path share a path item: GET and POST on "/nodes" become "get" and "post" in
    // the same object. The lookup uses the converted path, so "/{a:path}" and "/{a}" meet here
    // too.
    auto it = paths.find(path);
    if (it == paths.end()) it = paths.emplace(path, json::object{}).first;
    it->value().as_object()[openapi_lower(r.method)] = std::move(op);
  }

  for (const auto* rec : app.published_records)
    if (rec) record_ref(*rec, components);
  // Has to wait for the whole route loop, which settles any_errors, and to precede the sorting
  // below, which copies only the names present by then.
  if (any_errors) add_error_components(components);

  // Components by name, so that the document does not depend on which route
  // happened to mention a record first.
  std::vector<std::string> names;
  for (const auto& kv : components) names.emplace_back(kv.key());
  std::sort(names.begin(), names.end());
  json::object schemas;
  for (const auto& n : names) schemas[n] = components[n];

  json::object doc;
  doc["openapi"] = "3.1.0";
  doc["info"] = std::move(info);
  doc["paths"] = std::move(paths);
  doc["components"] = json::object{{"schemas", std::move(schemas)}};
  return doc;
}

}  // namespace tarnova::http
