/*
 * Turns port types into readable names, compatibility scores and JSON summaries for the workflow
 * layer. Type analysis feeds the rest: conversion steps take their wording from it, and node
 * validation reads both schemas of a node, then summarises each port through it. Questions of
 * matching, inheritance and widening go to the ports functions, so the rules stay there and only
 * the grading and wording are decided here. The methods change no state and can be called in any
 * order.
 */
#include "zalvek_tarnova/workflow/schema_analyzer.h"

#include <exception>

#include "zalvek_tarnova/platform/errors.h"

namespace tarnova {

namespace {

using Kind = PortType::Kind;

std::string join_short_names(const SchemaAnalyzer& a, const std::vector<PortType>& types) {
  std::string s;
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i) s += ", ";
    s += a.get_type_name(types[i]);
  }
  return s;
}

}  // namespace

// The member is its own copy of the widening table; the methods below ask the ports functions and
// do not read it.
SchemaAnalyzer::SchemaAnalyzer() : type_hierarchies(ports::widening_table()) {}

std::string SchemaAnalyzer::get_type_name(const PortType& type) const {
  switch (type.kind()) {
    case Kind::Any: return "Any";
    case Kind::Null: return "NoneType";
    case Kind::Named:
    case Kind::Generic: return type.name();
    case Kind::Optional: return "Optional";
    case Kind::Union: return "Union";
  }
  // Reached only for a kind outside the cases above; the name is then empty.
  return {};
}

TypeInfo SchemaAnalyzer::analyze_type(const std::optional<PortType>& type) const {
  // An absent type is named "None", while a null type that is present falls to the default case
  // below and becomes "NoneType".
  if (!type) return TypeInfo{.type_obj = PortType::null_type(), .name = "None", .union_types = {}, .base_type = {}};
  const PortType& t = *type;
  TypeInfo info{.type_obj = t, .name = {}, .union_types = {}, .base_type = {}};
  switch (t.kind()) {
    case Kind::Optional:
      info.is_optional = true;
      // Relies on an optional having at least one argument, since front() on an empty list is
      // undefined.
      info.base_type = t.args().front();
      // Recursion keeps the member's full name, as in "Optional[list[DataSet]]". Unions and
      // generics join short names instead, so a list of optional ints reads "list[Optional]".
      info.name = "Optional[" + analyze_type(t.args().front()).name + "]";
      break;
    case Kind::Union:
      info.is_union = true;
      info.union_types = t.args();
      info.name = "Union[" + join_short_names(*this, t.args()) + "]";
      break;
    case Kind::Generic: {
      // A generic without an origin gets a named type made from its own name, so base_type is set
      // for every generic.
      const PortType& origin = t.origin() ? *t.origin() : PortType::named(t.name());
      info.base_type = origin;
      info.name = get_type_name(origin);
      if (!t.args().empty()) info.name += "[" + join_short_names(*this, t.args()) + "]";
      break;
    }
    default: info.name = get_type_name(t); break;
  }
  return info;
}

bool SchemaAnalyzer::is_list_type(const std::optional<PortType>& type) const { return type && ports::is_list(*type); }

PortType SchemaAnalyzer::get_list_element_type(const PortType& type) const { return ports::list_element(type); }

bool SchemaAnalyzer::are_types_compatible(const PortType& source, const PortType& target) const {
  return ports::types_compatible(source, target);
}

// The first matching rule wins, so order matters: Any to Any scores 1.0 by equality, not 0.8, and
// wrapping into an optional scores 0.9 before inheritance or widening is considered.
double SchemaAnalyzer::get_compatibility_score(const PortType& source, const PortType& target) const {
  if (source == target) return 1.0;
  if (!are_types_compatible(source, target)) return 0.0;
  if (target.is_any()) return 0.8;
  if (target.kind() == Kind::Optional && source.kind() != Kind::Optional) return 0.9;
  if (ports::derives_from(source, target)) return 0.95;
  // A negative position means no widening applies. Each later place in the list costs 0.1:
  // position 1 scores 0.9, position 3 scores 0.7.
  if (int pos = ports::widening_position(source, target); pos >= 0) return 1.0 - 0.1 * pos;
  return 0.7;
}

std::vector<std::string> SchemaAnalyzer::find_conversion_path(const PortType& source, const PortType& target) const {
  std::vector<std::string> path;
  if (source == target) return path;
  const std::string source_name = analyze_type(source).name;
  const std::string target_name = analyze_type(target).name;
  // The three checks are independent, so one path can hold several steps. It can also stay empty
  // for differing types, so an empty path does not prove equality.
  if (target.kind() == Kind::Optional && source.kind() != Kind::Optional)
    path.push_back("Wrap " + source_name + " as Optional");
  if (ports::derives_from(source, target)) path.push_back("Upcast " + source_name + " to " + target_name);
  if (ports::widening_position(source, target) >= 0) path.push_back("Convert " + source_name + " to " + target_name);
  return path;
}

json::object SchemaAnalyzer::get_schema_summary(const PortSchema& schema) const {
  json::object summary;
  for (const auto& [key, type] : schema) {
    TypeInfo info = analyze_type(type);
    json::object port;
    port["type"] = info.name;
    port["is_optional"] = info.is_optional;
    port["is_union"] = info.is_union;
    // The short name drops arguments: for "Optional[list[DataSet]]" the base type is "list". Ports
    // without a base type still carry the key, as null.
    if (info.base_type)
      port["base_type"] = get_type_name(*info.base_type);
    else
      port["base_type"] = nullptr;
    if (info.union_types.empty()) {
      port["union_types"] = nullptr;
    } else {
      json::array names;
      for (const auto& m : info.union_types) names.emplace_back(json::string(get_type_name(m)));
      port["union_types"] = std::move(names);
    }
    summary[key] = std::move(port);
  }
  return summary;
}

json::object SchemaAnalyzer::validate_node_schemas(const WorkflowNode& node) const {
  PortSchema inputs, outputs;
  // Only reading the schemas is guarded; an exception from the summaries below reaches the caller.
  try {
    inputs = node.get_input_schema();
    outputs = node.get_output_schema();
  } catch (const std::exception& e) {
    json::object failed;
    failed["valid"] = false;
    failed["error"] = e.what();
    // Both schemas are reported empty even if the inputs were read before the outputs failed. The
    // key lists and source/sink flags are absent here, so check `valid` before using them.
    failed["input_schema"] = json::object{};
    failed["output_schema"] = json::object{};
    return failed;
  }
  auto keys = [](const PortSchema& s) {
    json::array a;
    for (const auto& kv : s) a.emplace_back(json::string(kv.first));
    return a;
  };
  json::object result;
  result["valid"] = true;
  result["input_schema"] = get_schema_summary(inputs);
  result["output_schema"] = get_schema_summary(outputs);
  result["input_keys"] = keys(inputs);
  result["output_keys"] = keys(outputs);
  // A node with no ports at all counts as both source and sink.
  result["is_source_node"] = inputs.empty();
  result["is_sink_node"] = outputs.empty();
  return result;
}

const SchemaAnalyzer& get_schema_analyzer() {
  // Built on the first call; the language guarantees one initialisation even when threads race.
  static const SchemaAnalyzer analyzer;
  return analyzer;
}

}  // namespace tarnova
