#include "zalvek_tarnova/api/workflow_dependencies.h"

#include "zalvek_tarnova/models/dataset.h"
#include "zalvek_tarnova/models/surrogate.h"
#include "zalvek_tarnova/nodes/registry.h"
#include "zalvek_tarnova/platform/errors.h"

namespace tarnova::api {

namespace {

std::shared_ptr<ExecutionEngine>& engine_instance() {
  static std::shared_ptr<ExecutionEngine> engine;
  return engine;
}

}  // namespace

std::shared_ptr<ExecutionEngine> get_execution_engine() {
  auto& e = engine_instance();
  if (!e) e = std::make_shared<ExecutionEngine>(get_workflow_storage());
  return e;
}

void reset_execution_engine() { engine_instance().reset(); }

std::string _validate_no_slash(std::string v) {
  records::check_no_slash(v);
  return v;
}

// ---------------------------------------------------------------------------
// Records

const records::RecordDef<CreateWorkflowRequest>& CreateWorkflowRequest::record_def() {
  static const auto def =
      records::RecordDef<CreateWorkflowRequest>("CreateWorkflowRequest", "Request to create a new workflow.")
          .field("name", &CreateWorkflowRequest::name,
                 {.required = true, .description = "Workflow name", .rules = {records::no_slash}})
          .field("description", &CreateWorkflowRequest::description, {.description = "Workflow description"})
          .field("tags", &CreateWorkflowRequest::tags, {.description = "Workflow tags"});
  return def;
}

const records::RecordDef<UpdateWorkflowRequest>& UpdateWorkflowRequest::record_def() {
  static const auto def =
      records::RecordDef<UpdateWorkflowRequest>("UpdateWorkflowRequest", "Request to update a workflow.")
          .field("name", &UpdateWorkflowRequest::name,
                 {.description = "Workflow name", .rules = {records::no_slash_optional}})
          .field("description", &UpdateWorkflowRequest::description, {.description = "Workflow description"});
  return def;
}

const records::RecordDef<WorkflowResponse>& WorkflowResponse::record_def() {
  static const auto def =
      records::RecordDef<WorkflowResponse>("WorkflowResponse", "Workflow information.")
          .field("workflow_id", &WorkflowResponse::workflow_id, {.required = true, .description = "Workflow ID"})
          .field("name", &WorkflowResponse::name, {.required = true, .description = "Workflow name"})
          .field("description", &WorkflowResponse::description, {.description = "Workflow description"})
          .field("tags", &WorkflowResponse::tags, {.required = true, .description = "Workflow tags"})
          .field("status", &WorkflowResponse::status, {.required = true, .description = "Workflow status"})
          .field("created_at", &WorkflowResponse::created_at, {.required = true, .description = "Creation time"})
          .field("updated_at", &WorkflowResponse::updated_at, {.required = true, .description = "Last update time"})
          .field("node_count", &WorkflowResponse::node_count, {.required = true, .description = "Number of nodes"})
          .field("connection_count", &WorkflowResponse::connection_count,
                 {.required = true, .description = "Number of connections"});
  return def;
}

WorkflowResponse WorkflowResponse::from(const WorkflowGraph& g) {
  WorkflowResponse r;
  r.workflow_id = g.workflow_id;
  r.name = g.metadata.name;
  r.description = g.metadata.description;
  r.tags = g.metadata.tags;
  r.status = g.status;
  r.created_at = g.metadata.created_at;
  r.updated_at = g.metadata.updated_at;
  r.node_count = static_cast<std::int64_t>(g.nodes.size());
  r.connection_count = static_cast<std::int64_t>(g.connections.size());
  return r;
}

const records::RecordDef<NodeRequest>& NodeRequest::record_def() {
  static const auto def =
      records::RecordDef<NodeRequest>("NodeRequest", "Request to add a node to a workflow.")
          .field("node_type", &NodeRequest::node_type, {.required = true, .description = "Type of node"})
          .field("config", &NodeRequest::config, {.required = true, .description = "Node configuration"});
  return def;
}

const records::RecordDef<UpdateNodeConfigRequest>& UpdateNodeConfigRequest::record_def() {
  static const auto def =
      records::RecordDef<UpdateNodeConfigRequest>("UpdateNodeConfigRequest", "Request to update a node's configuration.")
          .field("config", &UpdateNodeConfigRequest::config,
                 {.required = true, .description = "Partial or complete node configuration to update"});
  return def;
}

const records::RecordDef<ConnectionRequest>& ConnectionRequest::record_def() {
  static const auto def =
      records::RecordDef<ConnectionRequest>("ConnectionRequest", "Request to connect two nodes.")
          .field("source_node_id", &ConnectionRequest::source_node_id,
                 {.required = true, .description = "Source node ID"})
          .field("target_node_id", &ConnectionRequest::target_node_id,
                 {.required = true, .description = "Target node ID"})
          .field("source_output_key", &ConnectionRequest::source_output_key, {.description = "Source output key"})
          .field("target_input_key", &ConnectionRequest::target_input_key, {.description = "Target input key"});
  return def;
}

const records::RecordDef<NodeResponse>& NodeResponse::record_def() {
  static const auto def =
      records::RecordDef<NodeResponse>("NodeResponse", "Node information.")
          .field("node_id", &NodeResponse::node_id, {.required = true, .description = "Node ID"})
          .field("node_type", &NodeResponse::node_type, {.required = true, .description = "Node type"})
          .field("name", &NodeResponse::name, {.required = true, .description = "Node name"})
          .field("status", &NodeResponse::status, {.required = true, .description = "Node status"})
          .field("error_message", &NodeResponse::error_message, {.description = "Error message if failed"})
          .field("execution_time", &NodeResponse::execution_time, {.description = "Execution time in seconds"})
          .field("has_outputs", &NodeResponse::has_outputs, {.required = true, .description = "Whether node has outputs"})
          .field("cache_enabled", &NodeResponse::cache_enabled,
                 {.required = true, .description = "Whether caching is enabled"})
          .field("config", &NodeResponse::config, {.required = true, .description = "Node configuration"});
  return def;
}

NodeResponse NodeResponse::from(const WorkflowNode& node, const std::string& node_type) {
  NodeResponse r;
  r.node_id = node.node_id;
  r.node_type = node_type;
  r.name = node.config->name;
  r.status = node.status;
  r.error_message = node.error_message;
  r.execution_time = node.execution_time;
  r.has_outputs = !node.outputs.empty();
  r.cache_enabled = node.config->cache_enabled;
  r.config = node.config->to_json().as_object();
  return r;
}

const records::RecordDef<ExecutionResponse>& ExecutionResponse::record_def() {
  static const auto def =
      records::RecordDef<ExecutionResponse>("ExecutionResponse", "Workflow execution result.")
          .field("workflow_id", &ExecutionResponse::workflow_id, {.required = true, .description = "Workflow ID"})
          .field("status", &ExecutionResponse::status, {.required = true, .description = "Execution status"})
          .field("error_message", &ExecutionResponse::error_message, {.description = "Error message if failed"})
          .field("total_execution_time", &ExecutionResponse::total_execution_time,
                 {.description = "Total execution time"})
          .field("start_time", &ExecutionResponse::start_time, {.description = "Execution start time"})
          .field("end_time", &ExecutionResponse::end_time, {.description = "Execution end time"})
          .field("node_count", &ExecutionResponse::node_count, {.required = true, .description = "Number of nodes"})
          .field("nodes", &ExecutionResponse::nodes, {.required = true, .description = "Node execution details"});
  return def;
}

ExecutionResponse ExecutionResponse::from(const WorkflowGraph& g) {
  ExecutionResponse r;
  r.workflow_id = g.workflow_id;
  r.status = g.status;
  r.error_message = g.error_message;
  if (g.start_time && g.end_time)
    r.total_execution_time = std::chrono::duration<double>(*g.end_time - *g.start_time).count();
  r.start_time = g.start_time;
  r.end_time = g.end_time;
  r.node_count = static_cast<std::int64_t>(g.nodes.size());
  for (const auto& [id, node] : g.nodes) r.nodes[id] = node->get_status_info();
  return r;
}

const records::RecordDef<ValidationIssueResponse>& ValidationIssueResponse::record_def() {
  static const auto def =
      records::RecordDef<ValidationIssueResponse>("ValidationIssueResponse", "A single validation issue.")
          .field("severity", &ValidationIssueResponse::severity, {.required = true, .description = "Issue severity"})
          .field("code", &ValidationIssueResponse::code, {.required = true, .description = "Issue code"})
          .field("message", &ValidationIssueResponse::message, {.required = true, .description = "Issue message"})
          .field("details", &ValidationIssueResponse::details, {.description = "Additional details"});
  return def;
}

const records::RecordDef<ConnectionValidationResponse>& ConnectionValidationResponse::record_def() {
  static const auto def =
      records::RecordDef<ConnectionValidationResponse>("ConnectionValidationResponse",
                                                       "Result of validating a connection.")
          .field("is_valid", &ConnectionValidationResponse::is_valid,
                 {.required = true, .description = "Whether the connection is valid"})
          .field("issues", &ConnectionValidationResponse::issues, {.description = "Validation issues"})
          .field("errors", &ConnectionValidationResponse::errors, {.description = "Error-level issues"})
          .field("warnings", &ConnectionValidationResponse::warnings, {.description = "Warning-level issues"});
  return def;
}

ConnectionValidationResponse ConnectionValidationResponse::from(const ConnectionValidationResult& result) {
  ConnectionValidationResponse r;
  r.is_valid = result.is_valid;
  for (const auto& issue : result.issues) {
    ValidationIssueResponse i{std::string(records::to_text(issue.severity)), issue.code, issue.message, issue.details};
    if (issue.severity == ValidationSeverity::ERROR) r.errors.push_back(i);
    if (issue.severity == ValidationSeverity::WARNING) r.warnings.push_back(i);
    r.issues.push_back(std::move(i));
  }
  return r;
}

const records::RecordDef<CompatibleConnectionResponse>& CompatibleConnectionResponse::record_def() {
  static const auto def =
      records::RecordDef<CompatibleConnectionResponse>("CompatibleConnectionResponse",
                                                       "A connection that could be made now.")
          .field("source_node_id", &CompatibleConnectionResponse::source_node_id,
                 {.required = true, .description = "Source node ID"})
          .field("target_node_id", &CompatibleConnectionResponse::target_node_id,
                 {.required = true, .description = "Target node ID"})
          .field("source_output_key", &CompatibleConnectionResponse::source_output_key,
                 {.required = true, .description = "Source output key"})
          .field("target_input_key", &CompatibleConnectionResponse::target_input_key,
                 {.required = true, .description = "Target input key"})
          .field("source_type", &CompatibleConnectionResponse::source_type,
                 {.required = true, .description = "Source data type"})
          .field("target_type", &CompatibleConnectionResponse::target_type,
                 {.required = true, .description = "Target data type"})
          .field("warnings", &CompatibleConnectionResponse::warnings, {.description = "Potential warnings"});
  return def;
}

const records::RecordDef<EvaluationParameterInfo>& EvaluationParameterInfo::record_def() {
  static const auto def =
      records::RecordDef<EvaluationParameterInfo>("EvaluationParameterInfo",
                                                  "An evaluation parameter trained by a surrogate.")
          .field("param_id", &EvaluationParameterInfo::param_id, {.required = true, .description = "Parameter ID"})
          .field("name", &EvaluationParameterInfo::name, {.required = true, .description = "Parameter name"})
          .field("dbid", &EvaluationParameterInfo::dbid, {.description = "ZALVEK database ID"});
  return def;
}

const records::RecordDef<SurrogateNodeInfo>& SurrogateNodeInfo::record_def() {
  static const auto def =
      records::RecordDef<SurrogateNodeInfo>("SurrogateNodeInfo", "A surrogate node of a workflow.")
          .field("workflow_id", &SurrogateNodeInfo::workflow_id, {.required = true})
          .field("workflow_name", &SurrogateNodeInfo::workflow_name, {.required = true})
          .field("node_id", &SurrogateNodeInfo::node_id, {.required = true})
          .field("node_name", &SurrogateNodeInfo::node_name, {.required = true})
          .field("surrogate_type", &SurrogateNodeInfo::surrogate_type,
                 {.required = true,
                  .description = "Surrogate model type identifier (for example 'gaussian_process', 'polynomial')"})
          .field("status", &SurrogateNodeInfo::status, {.required = true})
          .field("evaluation_parameters", &SurrogateNodeInfo::evaluation_parameters,
                 {.description = "Evaluation parameters trained by this surrogate"});
  return def;
}

namespace {

const std::string kCreatedAtDoc = "Output creation timestamp (ISO format)";
const std::string kHasDataDoc = "Whether output contains data";
const std::string kDataDoc =
    "Output data - DataSet/Surrogate objects are serialized to schemas, numeric arrays to nested lists";

// A data set or surrogate in its JSON form, a numeric array as nested lists,
// any other JSON value, or nothing.
json::object output_data_schema(records::SchemaContext& sc) {
  json::object numbers{{"type", "array"}, {"items", json::object{{"type", "number"}}}};
  json::object matrix{{"type", "array"}, {"items", std::move(numbers)}};
  json::array any_of;
  any_of.emplace_back(records::Codec<DataSetSchema>::schema(sc));
  any_of.emplace_back(records::Codec<SurrogateSchema>::schema(sc));
  any_of.emplace_back(std::move(matrix));
  any_of.emplace_back(json::object{});
  any_of.emplace_back(json::object{{"type", "null"}});
  return json::object{{"anyOf", std::move(any_of)}};
}

}  // namespace

const records::RecordDef<NodeOutputDataResponse>& NodeOutputDataResponse::record_def() {
  static const auto def =
      records::RecordDef<NodeOutputDataResponse>("NodeOutputDataResponse", "One output of a node.")
          .field("created_at", &NodeOutputDataResponse::created_at, {.required = true, .description = kCreatedAtDoc})
          .field("has_data", &NodeOutputDataResponse::has_data, {.required = true, .description = kHasDataDoc})
          .field("data", &NodeOutputDataResponse::data, {.description = kDataDoc, .schema = output_data_schema})
          .field("metadata", &NodeOutputDataResponse::metadata, {.description = "Output metadata"});
  return def;
}

const records::RecordDef<NodeOutputResponse>& NodeOutputResponse::record_def() {
  static const auto def =
      records::RecordDef<NodeOutputResponse>("NodeOutputResponse", "One output of a node, with its key.")
          .field("node_id", &NodeOutputResponse::node_id, {.required = true, .description = "Node ID"})
          .field("output_key", &NodeOutputResponse::output_key, {.required = true, .description = "Output key"})
          .field("created_at", &NodeOutputResponse::created_at, {.required = true, .description = kCreatedAtDoc})
          .field("has_data", &NodeOutputResponse::has_data, {.required = true, .description = kHasDataDoc})
          .field("data", &NodeOutputResponse::data, {.description = kDataDoc, .schema = output_data_schema})
          .field("metadata", &NodeOutputResponse::metadata, {.description = "Output metadata"});
  return def;
}

const records::RecordDef<NodeOutputsResponse>& NodeOutputsResponse::record_def() {
  static const auto def =
      records::RecordDef<NodeOutputsResponse>("NodeOutputsResponse", "All outputs of a node.")
          .field("node_id", &NodeOutputsResponse::node_id, {.required = true, .description = "Node ID"})
          .field("outputs", &NodeOutputsResponse::outputs,
                 {.required = true, .description = "Map of output key to output data"});
  return def;
}

const records::RecordDef<NodeOutputInfo>& NodeOutputInfo::record_def() {
  static const auto def =
      records::RecordDef<NodeOutputInfo>("NodeOutputInfo", "Short information on one output.")
          .field("has_data", &NodeOutputInfo::has_data, {.required = true, .description = kHasDataDoc})
          .field("created_at", &NodeOutputInfo::created_at, {.required = true, .description = kCreatedAtDoc});
  return def;
}

const records::RecordDef<NodeExecutionResponse>& NodeExecutionResponse::record_def() {
  static const auto def =
      records::RecordDef<NodeExecutionResponse>("NodeExecutionResponse", "Result of executing a node.")
          .field("node_id", &NodeExecutionResponse::node_id, {.required = true, .description = "Node ID"})
          .field("status", &NodeExecutionResponse::status,
                 {.required = true, .description = "Node status after execution"})
          .field("execution_time", &NodeExecutionResponse::execution_time,
                 {.description = "Execution time in seconds"})
          .field("outputs", &NodeExecutionResponse::outputs, {.required = true, .description = "Output information"})
          .field("message", &NodeExecutionResponse::message, {.required = true, .description = "Status message"});
  return def;
}

const records::RecordDef<NodeExecutionAsyncResponse>& NodeExecutionAsyncResponse::record_def() {
  static const auto def =
      records::RecordDef<NodeExecutionAsyncResponse>("NodeExecutionAsyncResponse",
                                                     "A node execution started in the background.")
          .field("task_id", &NodeExecutionAsyncResponse::task_id,
                 {.required = true, .description = "Task ID for tracking execution"})
          .field("node_id", &NodeExecutionAsyncResponse::node_id,
                 {.required = true, .description = "Node ID being executed"})
          .field("status", &NodeExecutionAsyncResponse::status,
                 {.required = true, .description = "Initial task status (running)"})
          .field("message", &NodeExecutionAsyncResponse::message,
                 {.required = true, .description = "Status message with SSE subscription info"});
  return def;
}

// ---------------------------------------------------------------------------
// Conversions and shared handler steps

std::string node_type_of(const WorkflowNode& node) {
  auto& reg = get_node_registry();
  for (const auto& key : reg.list_nodes()) {
    const NodeClass& nc = reg.get_node_class(key);
    if (nc.is_instance && nc.is_instance(node)) return key;
  }
  return "unknown";
}

void write_output_data(json::Writer& w, const NodeValue& value) {
  if (auto ds = value.as_dataset()) {
    ds->write_json(w);
  } else if (auto s = value.as_surrogate()) {
    s->write_json(w);
  } else if (value.is<std::shared_ptr<const NdArray>>()) {
    const auto& a = *value.get<std::shared_ptr<const NdArray>>();
    // Nested lists, row-major; a 0-d array is its single number.
    if (a.shape.empty()) {
      if (a.values.empty()) w.null();
      else w.number(a.values.front());
      return;
    }
    std::size_t at = 0;
    auto rec = [&](auto&& self, std::size_t dim) -> void {
      w.begin_array();
      for (std::size_t i = 0; i < a.shape[dim]; ++i) {
        if (dim + 1 == a.shape.size()) w.number(at < a.values.size() ? a.values[at++] : 0.0);
        else self(self, dim + 1);
      }
      w.end_array();
    };
    rec(rec, 0);
  } else if (auto l = value.as_list()) {
    w.begin_array();
    for (const auto& e : *l) write_output_data(w, e);
    w.end_array();
  } else if (auto d = value.as_dict()) {
    w.begin_object();
    for (const auto& [k, e] : *d) {
      w.key(k);
      write_output_data(w, e);
    }
    w.end_object();
  } else if (value.is<std::shared_ptr<const ObjectValue>>()) {
    w.value(value.get<std::shared_ptr<const ObjectValue>>()->to_json());
  } else if (value.is<bool>()) {
    w.boolean(value.get<bool>());
  } else if (value.is<std::int64_t>()) {
    w.integer(value.get<std::int64_t>());
  } else if (value.is<double>()) {
    w.number(value.get<double>());
  } else if (value.is<std::string>()) {
    w.string(value.get<std::string>());
  } else {
    w.null();
  }
}

void write_output_members(json::Writer& w, const NodeOutput& output) {
  w.key("created_at");
  w.string(format_local_iso(output.created_at));
  w.key("has_data");
  w.boolean(!output.data.is_null());
  w.key("data");
  write_output_data(w, output.data);
  w.key("metadata");
  if (output.metadata)
    w.value(output.metadata->to_json());
  else
    w.value(json::object{});
}

json::object array_schema(const std::string& record_name) {
  return json::object{{"type", "array"}, {"items", json::object{{"$ref", "#/components/schemas/" + record_name}}}};
}

http::Response workflow_not_found(const std::string& workflow_id) {
  return http::Response::detail(404, "Workflow '" + workflow_id + "' not found");
}

awaitable<WorkflowPtr> find_workflow(const http::Request& req) {
  co_return co_await get_execution_engine()->get_workflow(req.param_text("workflow_id"));
}

awaitable<void> save_workflow(const WorkflowPtr& workflow) {
  co_await get_execution_engine()->storage()->store_workflow(workflow->workflow_id, workflow);
}

}  // namespace tarnova::api
