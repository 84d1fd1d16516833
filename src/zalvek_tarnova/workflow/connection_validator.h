#pragma once
// Judges a proposed connection from an output port of one node to an input
// port of another and reports every finding as an issue with a severity, a
// stable code, a message and code-specific details. Type questions go to the
// schema analyzer; the structural rules (no self-connection, ports must exist,
// one connection per non-list input, no duplicates) live here.
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "zalvek_tarnova/nodes/node_base.h"
#include "zalvek_tarnova/platform/json.h"
#include "zalvek_tarnova/platform/records.h"
#include "zalvek_tarnova/workflow/schema_analyzer.h"

namespace tarnova {

enum class ValidationSeverity { ERROR, WARNING, INFO };

}  // namespace tarnova

template <>
struct tarnova::records::EnumTraits<tarnova::ValidationSeverity> {
  static constexpr std::string_view name = "ValidationSeverity";
  static constexpr std::array values = {
      std::pair{tarnova::ValidationSeverity::ERROR, std::string_view("error")},
      std::pair{tarnova::ValidationSeverity::WARNING, std::string_view("warning")},
      std::pair{tarnova::ValidationSeverity::INFO, std::string_view("info")},
  };
};

namespace tarnova {

// Published as ValidationIssueResponse.
struct ValidationIssue {
  ValidationSeverity severity = ValidationSeverity::ERROR;
  std::string code;
  std::string message;
  std::optional<json::object> details;
  static const records::RecordDef<ValidationIssue>& record_def();
};

// Published as ConnectionValidationResponse: is_valid, issues, and the issues
// split into errors and warnings.
struct ConnectionValidationResult {
  bool is_valid = true;
  std::vector<ValidationIssue> issues;

  // A result over `issues`, valid when none of them is an error.
  static ConnectionValidationResult from_issues(std::vector<ValidationIssue> issues);

  std::vector<ValidationIssue> errors() const;
  std::vector<ValidationIssue> warnings() const;
  static const records::RecordDef<ConnectionValidationResult>& record_def();
};

// A connection that could be made now; published as CompatibleConnectionResponse.
struct CompatibleConnection {
  std::string source_node_id;
  std::string target_node_id;
  std::string source_output_key;
  std::string target_input_key;
  std::string source_type;
  std::string target_type;
  std::vector<std::string> warnings;
  static const records::RecordDef<CompatibleConnection>& record_def();
};

// A thin front to the process-wide schema analyzer.
class SchemaCompatibilityChecker {
 public:
  SchemaCompatibilityChecker() : analyzer_(&get_schema_analyzer()) {}
  explicit SchemaCompatibilityChecker(const SchemaAnalyzer& analyzer) : analyzer_(&analyzer) {}

  const SchemaAnalyzer& schema_analyzer() const { return *analyzer_; }

  bool are_types_compatible(const PortType& source, const PortType& target) const {
    return analyzer_->are_types_compatible(source, target);
  }
  std::string get_type_name(const PortType& type) const { return analyzer_->get_type_name(type); }
  double get_compatibility_score(const PortType& source, const PortType& target) const {
    return analyzer_->get_compatibility_score(source, target);
  }
  std::vector<std::string> get_conversion_path(const PortType& source, const PortType& target) const {
    return analyzer_->find_conversion_path(source, target);
  }

 private:
  const SchemaAnalyzer* analyzer_;
};

class ConnectionValidator {
 public:
  SchemaCompatibilityChecker compatibility_checker;

  // Reads both nodes' schemas and the target's current input connections;
  // changes nothing. Failures of the nodes' own code become issues.
  ConnectionValidationResult validate_connection(const WorkflowNode& source_node, const WorkflowNode& target_node,
                                                 const std::string& source_output_key = "output",
                                                 const std::string& target_input_key = "dataset") const;

  // Each connection ({source_node_id, target_node_id, source_output_key?,
  // target_input_key?}) judged alone against the nodes' present state, keyed
  // "{source}->{target}[{output}:{input}]" in list order; a repeated key
  // replaces the earlier result in its place.
  records::OrderedMap<ConnectionValidationResult> validate_multiple_connections(
      const std::vector<json::object>& connections,
      const std::unordered_map<std::string, const WorkflowNode*>& nodes) const;

  // Every connection from one of the source's outputs to an input of one of
  // `target_nodes` that could be made now, in target, output, input order.
  // Failures to read a schema reach the caller.
  std::vector<CompatibleConnection> get_compatible_connections(
      const WorkflowNode& source_node, const std::vector<const WorkflowNode*>& target_nodes) const;
};

}  // namespace tarnova
