/*
 * Walks a value and its schema side by side and answers with text: empty for a fit, otherwise the
 * path and the first mismatch. The keywords of one schema object all have to hold and are tried in
 * a fixed order. References and the choice keywords test the same value again at the same path,
 * while members and elements extend the path. A keyword outside the supported set is passed over
 * silently.
 */
#pragma once
// A JSON Schema checker for what the service publishes: the keywords its
// documents use ($ref into "#/components/schemas" or "#/$defs", anyOf,
// oneOf, allOf, type, enum, const, properties, required,
// additionalProperties, items, minItems, maxItems, minimum, maximum).
// Annotations (title, description, default, format, examples) are ignored.
// oneOf is checked as "at least one": the node-configuration choice lists
// records that accept each other's members.
#include <cmath>
#include <string>

#include "zalvek_tarnova/platform/json.h"

namespace test_support {

namespace json = tarnova::json;

class SchemaChecker {
 public:
  // `root` holds the definitions that references name.
  explicit SchemaChecker(const json::object& root) : root_(root) {}

  // Empty when the instance fits the schema, else the first problem and where.
  std::string problem(const json::value& instance, const json::value& schema, const std::string& at = "$") const {
    return check(instance, schema, at, 0);
  }

 private:
  static bool is_integer(const json::value& v) {
    if (v.is_int64() || v.is_uint64()) return true;
    // A double without a fraction counts as an integer: 3.0 fits, 3.5 does not. Infinity and NaN
    // are ruled out first.
    return v.is_double() && std::isfinite(v.get_double()) && v.get_double() == std::floor(v.get_double());
  }

  static bool has_type(const json::value& v, std::string_view type) {
    if (type == "object") return v.is_object();
    if (type == "array") return v.is_array();
    if (type == "string") return v.is_string();
    if (type == "boolean") return v.is_bool();
    if (type == "null") return v.is_null();
    if (type == "integer") return is_integer(v);
    if (type == "number") return v.is_number();
    // An unknown type name matches no value, so a misspelt type in a schema shows up as a
    // mismatch.
    return false;
  }

  // Follows a reference one member at a time from the root: "#/$defs/Node" looks up "$defs", then
  // "Node" inside it. Parts are compared literally, and the reference must begin with "#/", as
  // those two characters are cut off unseen. Null means that a part is missing or that the path
  // runs through something other than an object.
  const json::value* resolve(std::string_view ref) const {
    const json::object* at = &root_;
    std::string_view rest = ref.substr(2);  // "#/"
    const json::value* found = nullptr;
    while (!rest.empty()) {
      auto slash = rest.find('/');
      std::string_view part = rest.substr(0, slash);
      if (!at) return nullptr;
      auto it = at->find(part);
      if (it == at->end()) return nullptr;
      found = &it->value();
      // A last part that is no object, such as a boolean schema, is still found; null matters only
      // if another part follows.
      at = found->is_object() ? &found->get_object() : nullptr;
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    return found;
  }

  std::string check(const json::value& v, const json::value& schema, const std::string& at, int depth) const {
    // Stops a reference that leads back to itself without descending into the value, which would
    // otherwise recurse forever. The depth also grows with each member, element and choice, so
    // very deeply nested values reach the limit as well.
    if (depth > 64) return at + ": schema nesting too deep";
    // Boolean schemas accept or refuse everything; "additionalProperties": false works through
    // this line.
    if (schema.is_bool()) return schema.get_bool() ? "" : at + ": no value is allowed here";
    if (!schema.is_object()) return "";
    const auto& s = schema.get_object();
    // A reference does not replace its neighbours: once the target fits, the other keywords beside
    // it are checked too.
    if (auto* ref = s.if_contains("$ref")) {
      const json::value* target = resolve(std::string_view(ref->as_string()));
      if (!target) return at + ": unresolved reference " + std::string(ref->as_string());
      if (auto p = check(v, *target, at, depth + 1); !p.empty()) return p;
    }
    for (const char* key : {"anyOf", "oneOf"}) {
      if (auto* list = s.if_contains(key)) {
        // Only the first choice's problem is reported, to keep the message short. An empty list of
        // choices refuses every value.
        std::string first;
        bool any = false;
        for (const auto& option : list->as_array()) {
          auto p = check(v, option, at, depth + 1);
          if (p.empty()) {
            any = true;
            break;
          }
          if (first.empty()) first = p;
        }
        if (!any) return at + ": fits none of the " + key + " choices (first: " + first + ")";
      }
    }
    if (auto* list = s.if_contains("allOf"))
      for (const auto& part : list->as_array())
        if (auto p = check(v, part, at, depth + 1); !p.empty()) return p;
    if (auto* type = s.if_contains("type")) {
      bool ok = false;
      if (type->is_string()) {
        ok = has_type(v, type->get_string());
      } else {
        // In a list of types one match is enough: ["string", "null"] takes both "a" and null.
        for (const auto& t : type->as_array()) ok |= has_type(v, t.as_string());
      }
      if (!ok) return at + ": expected " + json::serialize(*type) + ", got " + json::serialize(v).substr(0, 80);
    }
    if (auto* values = s.if_contains("enum")) {
      bool ok = false;
      for (const auto& e : values->as_array()) ok |= e == v;
      if (!ok) return at + ": " + json::serialize(v) + " is not one of " + json::serialize(*values);
    }
    if (auto* c = s.if_contains("const"); c && *c != v) return at + ": expected the constant " + json::serialize(*c);
    // Both bounds are inclusive, so 5 fits a minimum of 5. Values that are not numbers skip them,
    // and the comparison is made in double, which rounds integers beyond 2^53.
    if (v.is_number()) {
      const double d = v.to_number<double>();
      if (auto* m = s.if_contains("minimum"); m && d < m->to_number<double>()) return at + ": below the minimum";
      if (auto* m = s.if_contains("maximum"); m && d > m->to_number<double>()) return at + ": above the maximum";
    }
    // These keywords bind objects only; a string passes "required" unless "type" rules it out.
    if (v.is_object()) {
      const auto& o = v.get_object();
      if (auto* req = s.if_contains("required"))
        for (const auto& name : req->as_array())
          if (!o.contains(name.as_string())) return at + ": missing required member " + std::string(name.as_string());
      const json::object* props = s.if_contains("properties") ? &s.at("properties").as_object() : nullptr;
      // When absent, undeclared members are accepted. With only "a" declared and false given here,
      // {"a": 1, "b": 2} fails at "$.b".
      const json::value* extra = s.if_contains("additionalProperties");
      for (const auto& kv : o) {
        const std::string where = at + "." + std::string(kv.key());
        if (props && props->contains(kv.key())) {
          if (auto p = check(kv.value(), props->at(kv.key()), where, depth + 1); !p.empty()) return p;
        } else if (extra) {
          if (auto p = check(kv.value(), *extra, where, depth + 1); !p.empty()) return p;
        }
      }
    }
    if (v.is_array()) {
      const auto& a = v.get_array();
      if (auto* m = s.if_contains("minItems"); m && a.size() < m->to_number<std::size_t>()) return at + ": too few items";
      if (auto* m = s.if_contains("maxItems"); m && a.size() > m->to_number<std::size_t>()) return at + ": too many items";
      // The index goes into the path, so a problem in the third element reads like "$.nodes[2]:
      // ...".
      if (auto* items = s.if_contains("items"))
        for (std::size_t i = 0; i < a.size(); ++i)
          if (auto p = check(a[i], *items, at + "[" + std::to_string(i) + "]", depth + 1); !p.empty()) return p;
    }
    return "";
  }

  // Held by reference: the root document must outlive the checker.
  const json::object& root_;
};

}  // namespace test_support
