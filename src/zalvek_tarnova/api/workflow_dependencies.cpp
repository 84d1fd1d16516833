/*
 * Keeps the process-wide execution engine, defines how the workflow API's request and response
 * records map to JSON, and gives route handlers their shared steps. Each record definition is a
 * function-local static, built on its first call and handed out by reference afterwards, so rules
 * and schema bounds are fixed at that moment. Response records are filled by copying from a live
 * graph or node, then written through their definition. A handler usually resolves the workflow
 * from the path first, since the node lookup needs the loaded graph. The engine slot is the one
 * piece of state here that changes after it is built.
 */
#include "zalvek_tarnova/api/workflow_dependencies.h"

#include "zalvek_tarnova/storage/db/models.h"

#include "zalvek_tarnova/platform/errors.h"
#include "zalvek_tarnova/storage/workflows.h"

namespace tarnova::api {

namespace {

// The slot is a function-local static, so it exists before its first use whatever the
// initialization order of other source files. It starts empty, and the getter, the reset and the
// setter all work on this same pointer through the returned reference.
std::shared_ptr<ExecutionEngine>& engine_instance() {
  static std::shared_ptr<ExecutionEngine> engine;
  return engine;
}

}  // namespace

std::shared_ptr<ExecutionEngine> get_execution_engine() {
  // This must be a reference: with a copy, the engine made on the next line would never reach the
  // shared slot.
  auto& e = engine_instance();
  // Only an empty slot is filled, so an engine installed with set_execution_engine is kept. After
  // a reset, the next call builds a new engine over the workflow storage.
  if (!e) e = std::make_shared<ExecutionEngine>(get_workflow_storage());
  return e;
}

// Drops only the slot's own reference. A caller that still holds the old pointer keeps that engine
// alive, so it can exist beside the one the next get_execution_engine() makes.
void reset_execution_engine() { engine_instance().reset(); }

// Replaces whatever the slot held. Passing a null pointer has the effect of a reset, because the
// getter treats an empty slot as a request to build one.
void set_execution_engine(std::shared_ptr<ExecutionEngine> engine) { engine_instance() = std::move(engine); }

std::string _validate_no_slash(std::string v) {
  records::check_no_slash(v);
  return v;
}

// ---------------------------------------------------------------------------
// Records

namespace {

// A workflow's name as its column holds it: the same bound on every engine,
// checked before anything is kept (MariaDB would refuse it at the save).
std::size_t workflow_name_chars() {
  // The dereference relies on the "name" column declaring a length. Reading the bound from the
  // table definition means that a change of the column also changes the request rules and the
  // published schema.
  return static_cast<std::size_t>(db::schema_table("workflows").column("name")->length);
}
// Publishes the enforced bound as JSON Schema's maxLength, which counts characters as max_chars
// does, so clients see the limit that the rule applies.
json::object max_length_schema() { return json::object{{"maxLength", workflow_name_chars()}}; }

}  // namespace

// Only the name must be sent. Without the other members, the description stays an empty optional
// and the tags an empty list.
const records::RecordDef<CreateWorkflowRequest>& CreateWorkflowRequest::record_def() {
  static const auto def =
      records::RecordDef<CreateWorkflowRequest>("CreateWorkflowRequest", "Request to create a new workflow.")
          .field("name", &CreateWorkflowRequest::name,
                 {.required = true,
                  .description = "Workflow name",
                  .rules = {records::no_slash, records::max_chars(workflow_name_chars())},
                  .extra_schema = max_length_schema()})
          .field("description", &CreateWorkflowRequest::description, {.description = "Workflow description"})
          .field("tags", &CreateWorkflowRequest::tags, {.description = "Workflow tags"});
  return def;
}

// Every member is optional, hence the _optional variants of the two name rules, which take a
// std::optional instead of a plain string. There is no tags field, so this record cannot carry a
// change of tags.
const records::RecordDef<UpdateWorkflowRequest>& UpdateWorkflowRequest::record_def() {
  static const auto def =
      records::RecordDef<UpdateWorkflowRequest>("UpdateWorkflowRequest", "Request to update a workflow.")
          .field("name", &UpdateWorkflowRequest::name,
                 {.description = "Workflow name",
                  .rules = {records::no_slash_optional, records::max_chars_optional(workflow_name_chars())},
                  .extra_schema = max_length_schema()})
          .field("description", &UpdateWorkflowRequest::description, {.description = "Workflow description"});
  return def;
}

// The description is the one member not marked as required, matching its std::optional type; a
// workflow can be without one.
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

// Copies the values out of the graph, so the response stays as it was even if the graph changes
// before the answer is written.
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

// No rule is attached to either field, so this record checks only their presence and JSON type.
// Whether the node type exists and the configuration fits it must be decided by the code that uses
// the request.
const records::RecordDef<NodeRequest>& NodeRequest::record_def() {
  static const auto def =
      records::RecordDef<NodeRequest>("NodeRequest", "Request to add a node to a workflow.")
          .field("node_type", &NodeRequest::node_type, {.required = true, .description = "Type of node"})
          .field("config", &NodeRequest::config, {.required = true, .description = "Node configuration"});
  return def;
}

// The record does not tell a partial configuration from a complete one; merging it into the
// existing configuration is up to the caller.
const records::RecordDef<UpdateNodeConfigRequest>& UpdateNodeConfigRequest::record_def() {
  static const auto def =
      records::RecordDef<UpdateNodeConfigRequest>("UpdateNodeConfigRequest", "Request to update a node's configuration.")
          .field("config", &UpdateNodeConfigRequest::config,
                 {.required = true, .description = "Partial or complete node configuration to update"});
  return def;
}

// The two keys may be left out, and then the member initializers apply: a body with only source
// "a" and target "b" connects output "output" of a to input "dataset" of b.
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

// The configuration is held by shared pointer and needs its own schema, write and parse functions.
// The write function dereferences the pointer without a test, so config must be set before a
// response is written; NodeResponse::from does that.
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
          .field("config", &NodeResponse::config,
                 {.required = true,
                  .description = "Node configuration",
                  .schema = records::Codec<json::object>::schema,
                  .write = [](json::Writer& w, const std::shared_ptr<const NodeConfig>& c) { c->write_json(w); },
                  .parse = [](const json::value& v, std::shared_ptr<const NodeConfig>&, records::Context& cx) {
                    // Parsing this member always ends here: the issue is recorded with the value
                    // that was sent, and the target pointer is left untouched.
                    cx.fail("value_error", "A node response is not read back", v);
                    return false;
                  }});
  return def;
}

// The type text comes from the caller rather than from the node. The node's config pointer must
// not be null, since the name and the cache flag are read through it.
NodeResponse NodeResponse::from(const WorkflowNode& node, const std::string& node_type) {
  NodeResponse r;
  r.node_id = node.node_id;
  r.node_type = node_type;
  r.name = node.config->name;
  r.status = node.status;
  r.error_message = node.error_message;
  r.execution_time = node.execution_time;
  // Tells only that the output map has entries; no output data is copied into the response.
  r.has_outputs = !node.outputs.empty();
  r.cache_enabled = node.config->cache_enabled;
  // Shares the configuration instead of cloning it, and keeps it alive for as long as the response
  // exists.
  r.config = node.config;
  return r;
}

// Derived from the ExecutionSummary definition, with the listed member left out, so both describe
// the same C++ type under different published names. A handler that wants this shape must use this
// definition explicitly.
const records::RecordDef<ExecutionSummary>& execution_response_record() {
  static const auto def =
      ExecutionSummary::record_def().project("ExecutionResponse", "Workflow execution result.", {"connection_count"});
  return def;
}

// The status is plain text here, not the NodeStatus enum of NodeResponse, so whoever fills the
// record converts it. The parameter list may be absent.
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

// Works byte by byte and swaps each unsuitable byte for an underscore. In UTF-8, "Größe/1" becomes
// "Gr____e_1", because ö and ß take two bytes each. The fallback and the extension are added
// unfiltered, so callers must pass text that already suits a header.
std::string download_file_name(const std::string& name, std::string_view fallback, std::string_view extension) {
  std::string out;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // Quotes, backslashes and control characters would break the quoted file name in the header,
    // slashes and colons would act as path separators, and everything from 0x7F up is replaced to
    // keep the name plain ASCII.
    out += (u < 0x20 || u >= 0x7F || c == '"' || c == '\\' || c == '/' || c == ':') ? '_' : c;
  }
  // Replacement never shortens the text, so the fallback applies only to an empty name: "///"
  // gives "___".
  if (out.empty()) out = fallback;
  out += extension;
  return out;
}

// These strings are initialized at program start, so NodeOutputInfo::record_def(), which copies
// them into its definition, must not run before that.
const std::string kCreatedAtDoc = "Output creation timestamp (ISO format)";
const std::string kHasDataDoc = "Whether output contains data";

// inline_fields puts the members of the output on the same level as node_id and output_key instead
// of nesting them under "output".
const records::RecordDef<NodeOutputResponse>& NodeOutputResponse::record_def() {
  using R = NodeOutputResponse;
  static const auto def =
      records::RecordDef<R>("NodeOutputResponse", "One output of a node, with its key.")
          .field("node_id", &R::node_id, {.required = true, .description = "Node ID"})
          .field("output_key", &R::output_key, {.required = true, .description = "Output key"})
          .inline_fields(&R::output);
  return def;
}

// The output key is the map key here, so the entries do not repeat it as NodeOutputResponse does.
const records::RecordDef<NodeOutputsResponse>& NodeOutputsResponse::record_def() {
  using R = NodeOutputsResponse;
  static const auto def =
      records::RecordDef<R>("NodeOutputsResponse", "All outputs of a node.")
          .field("node_id", &R::node_id, {.required = true, .description = "Node ID"})
          .field("outputs", &R::outputs, {.required = true, .description = "Map of output key to output data"});
  return def;
}

// Carries a flag in place of the data, which keeps execution answers small however large the
// outputs are. The time is text that the caller has already formatted.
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

// The status is text because it describes the background task, not the node, whose states are the
// NodeStatus values.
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
// Shared handler steps

json::object component_ref(const std::string& record_name) {
  // The name must match a published record, as nothing here checks it: "WorkflowResponse" gives
  // {"$ref": "#/components/schemas/WorkflowResponse"}.
  return json::object{{"$ref", "#/components/schemas/" + record_name}};
}

// Describes the kind of body that list_answer writes: a bare JSON array with no wrapping object.
json::object array_schema(const std::string& record_name) {
  return json::object{{"type", "array"}, {"items", component_ref(record_name)}};
}

// A coroutine that holds its arguments by reference, so the context and the request must live
// until it finishes. Awaiting it directly in the handler ensures that.
awaitable<WorkflowPtr> path_workflow(const ServiceContext& ctx, const http::Request& req) {
  co_return co_await ctx.engine->require_workflow(req.param_text("workflow_id"));
}

// Needs no await because the graph is already loaded. The node is looked up in the given graph
// only, so a node id of another workflow is not found.
NodePtr path_node(const WorkflowGraph& workflow, const http::Request& req) {
  return ExecutionEngine::require_node(workflow, req.param_text("node_id"));
}

}  // namespace tarnova::api
