#pragma once
// What every workflow endpoint group shares: the process-wide execution
// engine, the request and response records of the workflow API, and the
// conversions from live workflow objects into those records.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zalvek_tarnova/nodes/node_base.h"
#include "zalvek_tarnova/nodes/metadata_base.h"
#include "zalvek_tarnova/platform/http/http.h"
#include "zalvek_tarnova/platform/records.h"
#include "zalvek_tarnova/workflow/engine.h"

namespace tarnova::api {

std::shared_ptr<ExecutionEngine> get_execution_engine();
void reset_execution_engine();

// Returns the name unchanged when it holds the slash rule; throws otherwise.
std::string _validate_no_slash(std::string v);

struct CreateWorkflowRequest {
  std::string name;
  std::optional<std::string> description;
  std::vector<std::string> tags;
  static const records::RecordDef<CreateWorkflowRequest>& record_def();
};

struct UpdateWorkflowRequest {
  std::optional<std::string> name;
  std::optional<std::string> description;
  static const records::RecordDef<UpdateWorkflowRequest>& record_def();
};

struct WorkflowResponse {
  std::string workflow_id;
  std::string name;
  std::optional<std::string> description;
  std::vector<std::string> tags;
  WorkflowStatus status = WorkflowStatus::PENDING;
  TimePoint created_at;
  TimePoint updated_at;
  std::int64_t node_count = 0;
  std::int64_t connection_count = 0;
  static const records::RecordDef<WorkflowResponse>& record_def();
  static WorkflowResponse from(const WorkflowGraph& g);
};

struct NodeRequest {
  std::string node_type;
  json::object config;
  static const records::RecordDef<NodeRequest>& record_def();
};

struct UpdateNodeConfigRequest {
  json::object config;
  static const records::RecordDef<UpdateNodeConfigRequest>& record_def();
};

struct ConnectionRequest {
  std::string source_node_id;
  std::string target_node_id;
  std::string source_output_key = "output";
  std::string target_input_key = "dataset";
  static const records::RecordDef<ConnectionRequest>& record_def();
};

struct NodeResponse {
  std::string node_id;
  std::string node_type;
  std::string name;
  NodeStatus status = NodeStatus::PENDING;
  std::optional<std::string> error_message;
  std::optional<double> execution_time;
  bool has_outputs = false;
  bool cache_enabled = true;
  json::object config;
  static const records::RecordDef<NodeResponse>& record_def();
  static NodeResponse from(const WorkflowNode& node, const std::string& node_type);
};

struct ExecutionResponse {
  std::string workflow_id;
  WorkflowStatus status = WorkflowStatus::PENDING;
  std::optional<std::string> error_message;
  std::optional<double> total_execution_time;
  std::optional<TimePoint> start_time;
  std::optional<TimePoint> end_time;
  std::int64_t node_count = 0;
  records::OrderedMap<json::object> nodes;
  static const records::RecordDef<ExecutionResponse>& record_def();
  static ExecutionResponse from(const WorkflowGraph& g);
};

struct ValidationIssueResponse {
  std::string severity;
  std::string code;
  std::string message;
  std::optional<json::object> details;
  static const records::RecordDef<ValidationIssueResponse>& record_def();
};

struct ConnectionValidationResponse {
  bool is_valid = false;
  std::vector<ValidationIssueResponse> issues;
  std::vector<ValidationIssueResponse> errors;
  std::vector<ValidationIssueResponse> warnings;
  static const records::RecordDef<ConnectionValidationResponse>& record_def();
  static ConnectionValidationResponse from(const ConnectionValidationResult& r);
};

struct CompatibleConnectionResponse {
  std::string source_node_id;
  std::string target_node_id;
  std::string source_output_key;
  std::string target_input_key;
  std::string source_type;
  std::string target_type;
  std::vector<std::string> warnings;
  static const records::RecordDef<CompatibleConnectionResponse>& record_def();
};

struct EvaluationParameterInfo {
  std::int64_t param_id = 0;
  std::string name;
  std::optional<std::int64_t> dbid;
  static const records::RecordDef<EvaluationParameterInfo>& record_def();
};

struct SurrogateNodeInfo {
  std::string workflow_id;
  std::string workflow_name;
  std::string node_id;
  std::string node_name;
  std::string surrogate_type;
  std::string status;
  std::vector<EvaluationParameterInfo> evaluation_parameters;
  static const records::RecordDef<SurrogateNodeInfo>& record_def();
};

// The output records carry the data in its serialised form. Their JSON is
// written by write_output_* below, which streams large tables without a
// document model; the records exist for validation and the published schema.
struct NodeOutputDataResponse {
  std::string created_at;
  bool has_data = false;
  json::value data;
  json::object metadata;
  static const records::RecordDef<NodeOutputDataResponse>& record_def();
};

struct NodeOutputResponse {
  std::string node_id;
  std::string output_key;
  std::string created_at;
  bool has_data = false;
  json::value data;
  json::object metadata;
  static const records::RecordDef<NodeOutputResponse>& record_def();
};

struct NodeOutputsResponse {
  std::string node_id;
  records::OrderedMap<NodeOutputDataResponse> outputs;
  static const records::RecordDef<NodeOutputsResponse>& record_def();
};

struct NodeOutputInfo {
  bool has_data = false;
  std::string created_at;
  static const records::RecordDef<NodeOutputInfo>& record_def();
};

struct NodeExecutionResponse {
  std::string node_id;
  NodeStatus status = NodeStatus::PENDING;
  std::optional<double> execution_time;
  records::OrderedMap<NodeOutputInfo> outputs;
  std::string message;
  static const records::RecordDef<NodeExecutionResponse>& record_def();
};

struct NodeExecutionAsyncResponse {
  std::string task_id;
  std::string node_id;
  std::string status;
  std::string message;
  static const records::RecordDef<NodeExecutionAsyncResponse>& record_def();
};

// The registry key of the first registered node type whose class the node is
// an instance of (derived classes included), or "unknown".
std::string node_type_of(const WorkflowNode& node);

// An output's data in its JSON form: data sets and surrogates in theirs,
// n-dimensional arrays as nested lists, other values unchanged.
void write_output_data(json::Writer& w, const NodeValue& value);
// The members created_at, has_data, data, metadata of one output.
void write_output_members(json::Writer& w, const NodeOutput& output);

// The schema of a JSON array of one record, for route documentation.
json::object array_schema(const std::string& record_name);

// "Workflow '{id}' not found" (404).
http::Response workflow_not_found(const std::string& workflow_id);
// The workflow of the path parameter "workflow_id", or null.
awaitable<WorkflowPtr> find_workflow(const http::Request& req);
// Saves the workflow through the engine's store.
awaitable<void> save_workflow(const WorkflowPtr& workflow);

}  // namespace tarnova::api
