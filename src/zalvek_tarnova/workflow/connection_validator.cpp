/*
 * Decides whether an output of one node may feed an input of another and reports the findings as
 * coded issues. validate_connection works in stages: a self-connection or an unreadable schema
 * ends it at once, missing ports end it next, and type and occupancy findings are then gathered
 * together. validate_multiple_connections resolves node ids and runs that check per request, while
 * get_compatible_connections tries output and input pairs and keeps those the same check accepts.
 * Results are built through from_issues, which derives is_valid from the severities, so the flag
 * and the issue list agree.
 */
#include "zalvek_tarnova/workflow/connection_validator.h"

#include <exception>
#include <functional>
#include <utility>

namespace tarnova {

namespace {

constexpr auto ERROR = ValidationSeverity::ERROR;
constexpr auto INFO = ValidationSeverity::INFO;

ValidationIssue issue(ValidationSeverity severity, std::string code, std::string message, json::object details) {
  return ValidationIssue{severity, std::move(code), std::move(message), std::move(details)};
}

// For findings that make further checks pointless. Going through from_issues is what sets is_valid
// to false, since a default result counts as valid.
ConnectionValidationResult single_error(std::string code, std::string message, json::object details) {
  std::vector<ValidationIssue> issues;
  issues.push_back(issue(ERROR, std::move(code), std::move(message), std::move(details)));
  return ConnectionValidationResult::from_issues(std::move(issues));
}

// Schemas come from plug-in code: any failure is caught and its text kept.
struct SchemaRead {
  PortSchema schema;
  // Set only when the read failed, and the schema is then empty. Test this rather than the schema,
  // because a node without ports also yields an empty schema but no error.
  std::optional<std::string> error;
};

// Turns a throw into data, so that validate_connection can name the node that failed. Anything not
// derived from std::exception carries no text and becomes "unknown error".
SchemaRead read_schema(const std::function<PortSchema()>& read) {
  try {
    return {read(), std::nullopt};
  } catch (const std::exception& e) {
    return {{}, std::string(e.what())};
  } catch (...) {
    return {{}, std::string("unknown error")};
  }
}

json::array key_list(const PortSchema& schema) {
  json::array keys;
  for (const auto& kv : schema) keys.emplace_back(json::string(kv.first));
  return keys;
}

json::array text_list(const std::vector<std::string>& texts) {
  json::array a;
  for (const auto& t : texts) a.emplace_back(json::string(t));
  return a;
}

// A missing member and one of another type both give the fallback: a source_output_key of 5 reads
// as "output". An empty string that is present is returned as it is, not replaced.
std::string string_member(const json::object& o, std::string_view key, std::string fallback) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return fallback;
  return std::string(it->value().get_string());
}

}  // namespace

const records::RecordDef<ValidationIssue>& ValidationIssue::record_def() {
  using I = ValidationIssue;
  // Built once, on the first call, and kept for the rest of the program, so callers may hold the
  // returned reference.
  static const auto def =
      records::RecordDef<I>("ValidationIssueResponse", "A single validation issue.")
          .field("severity", &I::severity, {.required = true, .description = "Issue severity"})
          .field("code", &I::code, {.required = true, .description = "Issue code"})
          .field("message", &I::message, {.required = true, .description = "Issue message"})
          .field("details", &I::details, {.description = "Additional details"});
  return def;
}

const records::RecordDef<ConnectionValidationResult>& ConnectionValidationResult::record_def() {
  using R = ConnectionValidationResult;
  using Issues = std::vector<ValidationIssue>;
  // errors and warnings are computed from issues when asked for rather than stored, so they cannot
  // drift from the list. The empty-array default is added to their published schema.
  static const auto def =
      records::RecordDef<R>("ConnectionValidationResponse", "Result of validating a connection.")
          .field("is_valid", &R::is_valid, {.required = true, .description = "Whether the connection is valid"})
          .field("issues", &R::issues, {.description = "Validation issues"})
          .computed<Issues>("errors", [](const R& r) { return r.errors(); },
                            {.description = "Error-level issues", .extra_schema = {{"default", json::array{}}}})
          .computed<Issues>("warnings", [](const R& r) { return r.warnings(); },
                            {.description = "Warning-level issues", .extra_schema = {{"default", json::array{}}}});
  return def;
}

const records::RecordDef<CompatibleConnection>& CompatibleConnection::record_def() {
  using C = CompatibleConnection;
  static const auto def =
      records::RecordDef<C>("CompatibleConnectionResponse", "A connection that could be made now.")
          .field("source_node_id", &C::source_node_id, {.required = true, .description = "Source node ID"})
          .field("target_node_id", &C::target_node_id, {.required = true, .description = "Target node ID"})
          .field("source_output_key", &C::source_output_key, {.required = true, .description = "Source output key"})
          .field("target_input_key", &C::target_input_key, {.required = true, .description = "Target input key"})
          .field("source_type", &C::source_type, {.required = true, .description = "Source data type"})
          .field("target_type", &C::target_type, {.required = true, .description = "Target data type"})
          .field("warnings", &C::warnings, {.description = "Potential warnings"});
  return def;
}

// Starts from the valid default and lets only an ERROR clear it. An empty list, or one holding
// just INFO or WARNING entries, therefore stays valid.
ConnectionValidationResult ConnectionValidationResult::from_issues(std::vector<ValidationIssue> issues) {
  ConnectionValidationResult r;
  r.issues = std::move(issues);
  for (const auto& i : r.issues)
    if (i.severity == ValidationSeverity::ERROR) r.is_valid = false;
  return r;
}

// Copies the matching issues in their original order. INFO entries appear neither here nor in
// warnings(), only in the full list.
std::vector<ValidationIssue> ConnectionValidationResult::errors() const {
  std::vector<ValidationIssue> out;
  for (const auto& i : issues)
    if (i.severity == ValidationSeverity::ERROR) out.push_back(i);
  return out;
}

std::vector<ValidationIssue> ConnectionValidationResult::warnings() const {
  std::vector<ValidationIssue> out;
  for (const auto& i : issues)
    if (i.severity == ValidationSeverity::WARNING) out.push_back(i);
  return out;
}

ConnectionValidationResult ConnectionValidator::validate_connection(const WorkflowNode& source_node,
                                                                    const WorkflowNode& target_node,
                                                                    const std::string& source_output_key,
                                                                    const std::string& target_input_key) const {
  const auto& checker = compatibility_checker;
  const auto& analyzer = checker.schema_analyzer();

  // Nodes are compared by id, not by address, so two objects carrying the same id count as one
  // node. This comes first because it needs no schema, and so runs no plug-in code.
  if (source_node.node_id == target_node.node_id)
    return single_error("SELF_CONNECTION", "Cannot connect a node to itself", {{"node_id", source_node.node_id}});

  // The source is read before the target, and a failure returns at once. When both nodes would
  // fail, only SOURCE_SCHEMA_ERROR is reported and the target is not asked.
  SchemaRead source = read_schema([&] { return source_node.get_output_schema(); });
  if (source.error)
    return single_error("SOURCE_SCHEMA_ERROR", "Failed to get output schema from source node: " + *source.error,
                        {{"node_id", source_node.node_id}, {"node_type", source_node.class_name()}});
  SchemaRead target = read_schema([&] { return target_node.get_input_schema(); });
  if (target.error)
    return single_error("TARGET_SCHEMA_ERROR", "Failed to get input schema from target node: " + *target.error,
                        {{"node_id", target_node.node_id}, {"node_type", target_node.class_name()}});

  std::vector<ValidationIssue> issues;
  // These pointers refer into the two local schemas, which must stay alive and unchanged for as
  // long as the pointers are used. A null pointer means the port does not exist.
  const PortType* source_type = source.schema.find(source_output_key);
  const PortType* target_type = target.schema.find(target_input_key);
  if (!source_type) {
    json::object d;
    d["source_node_id"] = source_node.node_id;
    d["requested_output"] = source_output_key;
    // The ports that do exist are listed, so a client can offer a choice without asking for the
    // schema separately.
    d["available_outputs"] = key_list(source.schema);
    issues.push_back(issue(ERROR, "SOURCE_OUTPUT_NOT_FOUND",
                           "Source node does not have output key '" + source_output_key + "'", std::move(d)));
  }
  if (!target_type) {
    json::object d;
    d["target_node_id"] = target_node.node_id;
    d["requested_input"] = target_input_key;
    d["required_inputs"] = key_list(target.schema);
    issues.push_back(issue(ERROR, "TARGET_INPUT_NOT_FOUND",
                           "Target node does not require input key '" + target_input_key + "'", std::move(d)));
  }
  // Both ports are checked before returning, so two wrong keys give two issues. The return itself
  // is essential, because the code below dereferences both pointers.
  if (!issues.empty()) return ConnectionValidationResult::from_issues(std::move(issues));

  // A list-typed input takes each of its connections as one element.
  const bool target_is_list = analyzer.is_list_type(*target_type);
  // Type checks use this type, not the declared one. For an input declared as a list of T, a
  // source giving T is compared with T; for a plain input the declared type is used unchanged.
  const PortType effective = target_is_list ? analyzer.get_list_element_type(*target_type) : *target_type;
  const std::string source_name = checker.get_type_name(*source_type);
  const std::string target_name = checker.get_type_name(*target_type);
  const std::string effective_name = checker.get_type_name(effective);
  const std::string suffix = target_is_list ? "(element type of " + target_name + ")" : "";
  // Gives JSON null for a non-list input, so the target_element_type member is present in the
  // details in either case.
  auto element_name = [&]() -> json::value {
    if (target_is_list) return json::string(effective_name);
    return nullptr;
  };

  // Three outcomes follow. Incompatible types give an ERROR; compatible types scoring below 1.0
  // give an INFO, which leaves the connection valid; a score of 1.0 adds nothing. A compatible
  // pair scoring 0.8, for example, passes with a TYPE_CONVERSION note.
  if (!checker.are_types_compatible(*source_type, effective)) {
    json::object d;
    d["source_type"] = source_name;
    d["target_type"] = target_name;
    d["target_element_type"] = element_name();
    d["source_output_key"] = source_output_key;
    d["target_input_key"] = target_input_key;
    d["compatibility_score"] = checker.get_compatibility_score(*source_type, effective);
    d["conversion_path"] = text_list(checker.get_conversion_path(*source_type, effective));
    issues.push_back(issue(ERROR, "TYPE_MISMATCH",
                           "Type mismatch: source outputs " + source_name + " but target expects " + effective_name +
                               suffix,
                           std::move(d)));
  } else if (double score = checker.get_compatibility_score(*source_type, effective); score < 1.0) {
    json::object d;
    d["source_type"] = source_name;
    d["target_type"] = target_name;
    d["target_element_type"] = element_name();
    d["compatibility_score"] = score;
    d["conversion_path"] = text_list(checker.get_conversion_path(*source_type, effective));
    issues.push_back(issue(INFO, "TYPE_CONVERSION",
                           "Type conversion may be needed: " + source_name + " -> " + effective_name + suffix,
                           std::move(d)));
  }

  // Runs after a type mismatch as well, so that the client sees every reason at once.
  const auto* existing = target_node.inputs.find(target_input_key);
  // An input with no entry and one with an empty list of connections are both free, so neither
  // needs the checks below.
  if (existing && !existing->empty()) {
    // The input's type is read afresh; should the node fail this time, the
    // schema read above stands in.
    SchemaRead again = read_schema([&] { return target_node.get_input_schema(); });
    const PortType* input_type = again.error ? nullptr : again.schema.find(target_input_key);
    // Also covers a second read that succeeds but no longer has the port. Either way input_type is
    // non-null from here on, pointing into one of two schemas that both outlive the loop.
    if (!input_type) input_type = target_type;
    const bool list_input = analyzer.is_list_type(*input_type);
    // A list input is searched to its end for the same source and output. A non-list input is
    // settled by its first connection: if that is A's "output", proposing A's "output" again is a
    // DUPLICATE_CONNECTION, while proposing B's is an INPUT_ALREADY_CONNECTED.
    for (const auto& connection : *existing) {
      if (connection.source_node_id == source_node.node_id && connection.output_key == source_output_key) {
        json::object d;
        d["source_node_id"] = source_node.node_id;
        d["target_node_id"] = target_node.node_id;
        d["source_output_key"] = source_output_key;
        d["target_input_key"] = target_input_key;
        issues.push_back(issue(ERROR, "DUPLICATE_CONNECTION",
                               "Connection from node '" + source_node.node_id + "' output '" + source_output_key +
                                   "' to input '" + target_input_key + "' already exists",
                               std::move(d)));
        // Stopping here keeps a non-list input from also being reported as occupied by the very
        // connection that was just called a duplicate.
        break;
      }
      if (!list_input) {
        json::object d;
        d["target_input_key"] = target_input_key;
        d["existing_source"] = connection.source_node_id;
        d["existing_output_key"] = connection.output_key;
        d["target_type"] = checker.get_type_name(*input_type);
        d["is_list_input"] = false;
        issues.push_back(issue(ERROR, "INPUT_ALREADY_CONNECTED",
                               "Target input '" + target_input_key +
                                   "' is already connected and does not accept multiple connections. "
                                   "It is connected to node '" +
                                   connection.source_node_id + "'",
                               std::move(d)));
        break;
      }
    }
  }
  return ConnectionValidationResult::from_issues(std::move(issues));
}

records::OrderedMap<ConnectionValidationResult> ConnectionValidator::validate_multiple_connections(
    const std::vector<json::object>& connections,
    const std::unordered_map<std::string, const WorkflowNode*>& nodes) const {
  records::OrderedMap<ConnectionValidationResult> results;
  for (const auto& connection : connections) {
    // Missing ids become empty strings and go through the ordinary lookup below, while missing
    // port keys take the same defaults as validate_connection.
    const std::string source_id = string_member(connection, "source_node_id", "");
    const std::string target_id = string_member(connection, "target_node_id", "");
    const std::string output_key = string_member(connection, "source_output_key", "output");
    const std::string input_key = string_member(connection, "target_input_key", "dataset");
    // With only ids "a" and "b" given, the key is "a->b[output:dataset]". It is built after the
    // defaults are applied, so a request that spells them out shares the key of one that omits
    // them.
    const std::string key = source_id + "->" + target_id + "[" + output_key + ":" + input_key + "]";

    // A null pointer in the map is treated like an absent id. The source is tested first, so when
    // both are unknown only the source is reported. Accepted connections are not applied, so two
    // requests for one free non-list input do not block each other.
    auto source = nodes.find(source_id);
    auto target = nodes.find(target_id);
    if (source == nodes.end() || !source->second)
      results[key] = single_error("SOURCE_NODE_NOT_FOUND", "Source node '" + source_id + "' not found",
                                  {{"node_id", source_id}});
    else if (target == nodes.end() || !target->second)
      results[key] = single_error("TARGET_NODE_NOT_FOUND", "Target node '" + target_id + "' not found",
                                  {{"node_id", target_id}});
    else
      results[key] = validate_connection(*source->second, *target->second, output_key, input_key);
  }
  return results;
}

std::vector<CompatibleConnection> ConnectionValidator::get_compatible_connections(
    const WorkflowNode& source_node, const std::vector<const WorkflowNode*>& target_nodes) const {
  const auto& checker = compatibility_checker;
  const auto& analyzer = checker.schema_analyzer();
  std::vector<CompatibleConnection> found;
  // Read directly, not through read_schema, so a throw ends the whole search instead of becoming
  // an issue.
  const PortSchema outputs = source_node.get_output_schema();
  for (const WorkflowNode* target : target_nodes) {
    // The source may be among the targets; it is skipped here, as are null entries, before any
    // input schema is read.
    if (!target || target->node_id == source_node.node_id) continue;
    const PortSchema inputs = target->get_input_schema();
    for (const auto& [output_key, output_type] : outputs) {
      for (const auto& [input_key, input_type] : inputs) {
        const PortType accepted =
            analyzer.is_list_type(input_type) ? analyzer.get_list_element_type(input_type) : input_type;
        // The type test first: it is cheap and rules out most pairs before
        // the full validation reads the schemas again.
        if (!checker.are_types_compatible(output_type, accepted)) continue;
        // Beyond types, this drops pairs whose input is already taken or which are already
        // connected. An INFO about conversion does not exclude a pair, since only errors clear
        // is_valid.
        ConnectionValidationResult result = validate_connection(source_node, *target, output_key, input_key);
        if (!result.is_valid) continue;
        // target_type is the declared input type, not the element type used for the test, so a
        // list input is shown as a list.
        CompatibleConnection entry{source_node.node_id,
                                   target->node_id,
                                   output_key,
                                   input_key,
                                   checker.get_type_name(output_type),
                                   checker.get_type_name(input_type),
                                   {}};
        for (const auto& w : result.warnings()) entry.warnings.push_back(w.message);
        found.push_back(std::move(entry));
      }
    }
  }
  return found;
}

}  // namespace tarnova
