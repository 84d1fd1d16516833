#pragma once
// What every workflow endpoint group shares: the process-wide execution
// engine, the request and response records of the workflow API, and the
// conversions from live workflow objects into those records. The records of
// domain objects (execution summaries, validation results, outputs) are
// declared with those objects; the published names are theirs.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zalvek_tarnova/api/errors.h"
#include "zalvek_tarnova/api/service_context.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/evaluation_parameter.h"
#include "zalvek_tarnova/nodes/node_base.h"
#include "zalvek_tarnova/platform/http/http.h"
#include "zalvek_tarnova/platform/records.h"
#include "zalvek_tarnova/workflow/engine.h"

namespace tarnova::api {

// The engine of the assembled context (see service_context.h); made on first
// call when none was assembled.
std::shared_ptr<ExecutionEngine> get_execution_engine();
void reset_execution_engine();
void set_execution_engine(std::shared_ptr<ExecutionEngine> engine);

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
  // Written straight from the node's configuration record.
  std::shared_ptr<const NodeConfig> config;
  static const records::RecordDef<NodeResponse>& record_def();
  static NodeResponse from(const WorkflowNode& node, const std::string& node_type);
};

// The execution summary without its connection count.
const records::RecordDef<ExecutionSummary>& execution_response_record();

using ValidationIssueResponse = ValidationIssue;
using ConnectionValidationResponse = ConnectionValidationResult;
using CompatibleConnectionResponse = CompatibleConnection;

using EvaluationParameterInfo = surrogate_base::EvaluationParameterInfo;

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

using NodeOutputDataResponse = NodeOutput;

struct NodeOutputResponse {
  std::string node_id;
  std::string output_key;
  NodeOutput output;
  static const records::RecordDef<NodeOutputResponse>& record_def();
};

struct NodeOutputsResponse {
  std::string node_id;
  NodeOutputs outputs;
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

// A reference to a published record, and the schema of a JSON array of one,
// for route documentation.
json::object component_ref(const std::string& record_name);
json::object array_schema(const std::string& record_name);

// The workflow of the path parameter "workflow_id"; NotFoundError otherwise.
awaitable<WorkflowPtr> path_workflow(const ServiceContext& ctx, const http::Request& req);
// Its node of the path parameter "node_id"; NotFoundError otherwise.
NodePtr path_node(const WorkflowGraph& workflow, const http::Request& req);

// A file name for a download (a Content-Disposition): `name` without what file
// systems and the header refuse, `fallback` when nothing is left, then `extension`.
std::string download_file_name(const std::string& name, std::string_view fallback, std::string_view extension);

// A record written as the whole answer; one that carries a large data set
// streams as it is written.
template <records::Record R>
http::Response record_answer(int status, const R& record) {
  return http::Response::json_pieces(status, records::to_pieces(record));
}

// A list of records as the whole answer.
template <class R, class Range, class Make>
http::Response list_answer(const Range& range, Make make) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const auto& item : range) R::record_def().write(w, make(item));
  w.end_array();
  return http::Response::json_text(200, std::move(out));
}

}  // namespace tarnova::api
