/*
 * Builds the OpenAPI document with the node types' configuration schemas added, and keeps it and
 * its text with the application. A request for either goes through customize_openapi_schema(),
 * which calls build_document() when there is no document yet or its generation number is out of
 * date. Building starts from the web layer's document, adds the configuration schemas, hoists
 * their definitions and then rewrites NodeResponse.config. The Hoister collects while it walks and
 * writes its results back in a separate last step.
 */
#include "zalvek_tarnova/api/openapi_document.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "zalvek_tarnova/nodes/registry.h"
#include "zalvek_tarnova/platform/http/openapi.h"

namespace tarnova::api {

namespace {

constexpr std::string_view kDefsPrefix = "#/$defs/";
constexpr std::string_view kComponentsPrefix = "#/components/schemas/";

// One pass of hoisting over the component schemas. Definitions are named
// "{Component}_{Definition}" when first met, whether as a member of a $defs
// or through a reference that reaches them before their turn; a name already
// given during this pass gets the first free suffix "_1", "_2", ...
class Hoister {
 public:
  // Looks for $defs at any depth it reaches below a component. `component` stays the outermost
  // name throughout, so definitions found deep inside it still carry that component's prefix.
  void walk(json::value& v, const std::string& component) {
    if (v.is_array()) {
      for (auto& e : v.get_array()) walk(e, component);
      return;
    }
    if (!v.is_object()) return;
    auto& node = v.get_object();
    auto defs_it = node.find("$defs");
    if (defs_it == node.end() || !defs_it->value().is_object()) {
      for (auto& kv : node) walk(kv.value(), component);
      return;
    }

    // The definitions are detached before any rewriting, so the rewrite of the node below does not
    // run through them as well. The erase invalidates `defs_it`; stable_erase keeps the remaining
    // members in order.
    json::object defs = std::move(defs_it->value().get_object());
    node.stable_erase("$defs");
    Scope scope;
    // All names are gathered before the first definition is handled, because a definition may
    // refer to itself or to one that comes later.
    for (const auto& kv : defs) scope.names.insert(kv.key());

    for (auto& kv : defs) {
      const std::string def_name(kv.key());
      // An index, not a reference, because rewriting may append to hoisted_ and move its elements.
      // If A refers to B, A takes index 0, B gets index 1 while A is rewritten, and B's own turn
      // then finds index 1 again.
      const std::size_t index = hoisted_name(scope, component, def_name);
      json::value schema = std::move(kv.value());
      rewrite(schema, scope, component);
      hoisted_[index].second = std::move(schema);
    }
    rewrite(v, scope, component);
    // The children may hold $defs of their own. References already rewritten start with the
    // components prefix, so a later rewrite leaves them alone.
    for (auto& kv : node) walk(kv.value(), component);
  }

  // Appends the hoisted definitions in the order their names were given.
  void store(json::object& schemas) {
    // Call this once, after the last walk: it moves the schemas out, and adding members to
    // `schemas` could move the values a walk still refers to.
    for (auto& [name, schema] : hoisted_) schemas[name] = std::move(schema);
  }

 private:
  // The definitions of one $defs member and the names given to them so far.
  struct Scope {
    std::set<std::string, std::less<>> names;
    std::vector<std::pair<std::string, std::size_t>> given;  // definition -> index in hoisted_
  };

  // Within one scope a definition keeps its first name. If component Foo holds two separate $defs
  // that both define Point, the first becomes "Foo_Point" and the second "Foo_Point_1".
  std::size_t hoisted_name(Scope& scope, const std::string& component, const std::string& def_name) {
    for (const auto& [d, index] : scope.given)
      if (d == def_name) return index;
    std::string name = component + "_" + def_name;
    if (taken_.contains(name)) {
      int n = 1;
      while (taken_.contains(name + "_" + std::to_string(n))) ++n;
      name += "_" + std::to_string(n);
    }
    taken_.insert(name);
    // The null value reserves the place, so the order follows the naming even when the schema is
    // filled in later.
    hoisted_.emplace_back(name, json::value{});
    scope.given.emplace_back(def_name, hoisted_.size() - 1);
    return hoisted_.size() - 1;
  }

  void rewrite(json::value& v, Scope& scope, const std::string& component) {
    if (v.is_array()) {
      for (auto& e : v.get_array()) rewrite(e, scope, component);
      return;
    }
    if (!v.is_object()) return;
    auto& o = v.get_object();
    auto ref = o.find("$ref");
    if (ref != o.end() && ref->value().is_string()) {
      std::string_view text = ref->value().get_string();
      if (text.substr(0, kDefsPrefix.size()) == kDefsPrefix) {
        // The target is copied because `text` points into the reference that is about to be
        // overwritten. "#/$defs/Point" gives "Point"; a name this scope does not define is left
        // unchanged.
        std::string target(text.substr(kDefsPrefix.size()));
        if (scope.names.contains(target)) {
          const std::size_t index = hoisted_name(scope, component, target);
          ref->value() = std::string(kComponentsPrefix) + hoisted_[index].first;
        }
        return;
      }
    }
    for (auto& kv : o) rewrite(kv.value(), scope, component);
  }

  std::vector<std::pair<std::string, json::value>> hoisted_;
  std::set<std::string> taken_;
};

json::object& ensure_object(json::object& parent, std::string_view key) {
  // Indexing adds a null member when the key is missing, and the next line turns that, or another
  // value that is not an object, into an empty object.
  auto& v = parent[key];
  if (!v.is_object()) v = json::object{};
  return v.get_object();
}

std::string config_description(const std::vector<std::pair<std::string, std::string>>& mapping) {
  // A sorted copy, so the text does not depend on the order of registration. Line breaks go
  // between entries, with none after the last.
  std::vector<std::pair<std::string, std::string>> sorted = mapping;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text = "Node configuration (type depends on node_type field)\n\nNode type to config schema mapping:\n";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) text += "\n";
    text += "  - '" + sorted[i].first + "' \u2192 " + sorted[i].second;
  }
  return text;
}

json::object build_document(const http::Application& app) {
  json::object doc = http::generate_openapi(app);
  const auto& reg = get_node_registry();
  const auto node_types = reg.list_nodes();
  if (node_types.empty()) return doc;

  // Keyed by schema name, so node types that share a configuration record store it once, while
  // each still gets its own mapping entry.
  json::object recorded;
  json::array choices;
  json::object mapping;
  std::vector<std::pair<std::string, std::string>> named;  // node type -> schema name
  for (const auto& node_type : node_types) {
    std::string name;
    json::object schema;
    try {
      const auto& config = reg.get_config_class(node_type);
      name = config.name;
      schema = config.json_schema();
    } catch (const std::exception&) {
      // A plug-in whose configuration schema cannot be generated is left out of the document.
      continue;
    }
    // Reached only when both the name and the schema were obtained, so a type that failed leaves
    // no component, choice or mapping entry behind.
    const std::string ref = std::string(kComponentsPrefix) + name;
    recorded[name] = std::move(schema);
    choices.emplace_back(json::object{{"$ref", ref}});
    mapping[node_type] = ref;
    named.emplace_back(node_type, name);
  }

  auto& schemas = ensure_object(ensure_object(doc, "components"), "schemas");
  for (auto& kv : recorded) schemas[kv.key()] = std::move(kv.value());

  // This has to follow the merge, because the configuration schemas bring their own $defs.
  // NodeResponse is looked up afterwards, since hoisting adds members and may invalidate
  // iterators.
  hoist_nested_defs(doc);

  auto node_response = schemas.find("NodeResponse");
  if (node_response != schemas.end() && node_response->value().is_object()) {
    auto& nr = node_response->value().get_object();
    auto props = nr.find("properties");
    if (props != nr.end() && props->value().is_object() && props->value().get_object().contains("config")) {
      json::object config;
      config["title"] = "Config";
      config["description"] = config_description(named);
      config["oneOf"] = std::move(choices);
      props->value().get_object()["config"] = std::move(config);
      nr["x-node-config-mapping"] = std::move(mapping);
    }
  }
  return doc;
}

// Bumped by reset_openapi_schema(): every application's document is rebuilt on its next use.
std::atomic<std::uint64_t>& generation() {
  static std::atomic<std::uint64_t> g{1};
  return g;
}

}  // namespace

json::object& hoist_nested_defs(json::object& openapi_schema) {
  auto components = openapi_schema.find("components");
  if (components == openapi_schema.end() || !components->value().is_object()) return openapi_schema;
  auto& comp = components->value().get_object();
  auto schemas_it = comp.find("schemas");
  if (schemas_it == comp.end() || !schemas_it->value().is_object()) return openapi_schema;
  auto& schemas = schemas_it->value().get_object();

  // The names are copied first so that the walk does not depend on iterators into `schemas`; the
  // hoisted definitions are added after the loop and are not walked themselves.
  std::vector<std::string> names;
  for (const auto& kv : schemas) names.emplace_back(kv.key());
  Hoister hoister;
  for (const auto& name : names) hoister.walk(schemas[name], name);
  hoister.store(schemas);
  return openapi_schema;
}

const json::object& customize_openapi_schema(const http::Application& app) {
  auto& c = app.published_document();
  // The lock covers the check and the build, so simultaneous first requests build once. The
  // generation is read before building: a reset that arrives meanwhile leaves an older number
  // stored, and the next call builds again.
  std::lock_guard lock(c.mutex);
  const std::uint64_t now = generation().load();
  if (!c.document || c.generation != now) {
    c.document = build_document(app);
    c.text = json::serialize(*c.document);
    c.generation = now;
  }
  return *c.document;
}

const std::string& openapi_document_text(const http::Application& app) {
  // Called for its effect: it fills or refreshes the text together with the document.
  customize_openapi_schema(app);
  return app.published_document().text;
}

void reset_openapi_schema() { ++generation(); }

}  // namespace tarnova::api
