// Workflows as a whole: create, list, read, rename, delete; and executing a
// whole workflow within the request, with its status, order and data flow.
#include "zalvek_tarnova/api/answers.h"
#include "zalvek_tarnova/api/endpoint_groups.h"
#include "zalvek_tarnova/api/workflow_dependencies.h"

namespace tarnova::api {

using http::Param;
using http::ParamIn;
using http::ParamKind;
using http::Request;
using http::Response;

namespace {


// Shared by the execute and status routes, so both answers have the same shape: the projected
// record, which leaves out connection_count.
Response summary_answer(const ExecutionSummary& summary) {
  return Response::json_text(200, execution_response_record().to_text(summary));
}

ExecutionOrderResponse execution_order_of(WorkflowGraph& g) {
  ExecutionOrderResponse r;
  r.workflow_id = g.workflow_id;
  r.execution_order = g.get_execution_order();
  r.is_valid_dag = g.validate_dag();
  r.node_count = static_cast<std::int64_t>(g.nodes.size());
  r.connection_count = static_cast<std::int64_t>(g.connections.size());
  return r;
}

DataFlowResponse data_flow_of(WorkflowGraph& g) {
  DataFlowResponse r;
  r.workflow_id = g.workflow_id;
  for (const auto& [id, node] : g.nodes) {
    DataFlowNode& n = r.nodes[id];
    n.name = node->config->name;
    n.type = ExecutionEngine::node_type_of(*node);
    n.status = node->status;
    n.has_outputs = !node->outputs.empty();
    n.inputs = node->inputs;
    for (const auto& [key, out] : node->outputs) n.output_keys.push_back(key);
  }
  for (const auto& c : g.connections)
    r.connections.push_back({c.source_node_id, c.target_node_id, c.source_output_key, c.target_input_key});
  r.execution_order = g.execution_order;
  r.is_valid_dag = g.validate_dag();
  return r;
}

}  // namespace

const records::RecordDef<ExecutionOrderResponse>& ExecutionOrderResponse::record_def() {
  using R = ExecutionOrderResponse;
  static const auto def =
      records::RecordDef<R>("ExecutionOrderResponse", "The order in which a workflow's nodes execute.")
          .field("workflow_id", &R::workflow_id, {.required = true, .description = "Workflow ID"})
          .field("execution_order", &R::execution_order,
                 {.required = true, .description = "Node IDs in execution order: every node after those it reads"})
          .field("is_valid_dag", &R::is_valid_dag,
                 {.required = true, .description = "Whether the connections form a directed acyclic graph"})
          .field("node_count", &R::node_count, {.required = true, .description = "Number of nodes"})
          .field("connection_count", &R::connection_count, {.required = true, .description = "Number of connections"});
  return def;
}

const records::RecordDef<DataFlowNode>& DataFlowNode::record_def() {
  using N = DataFlowNode;
  static const auto def =
      records::RecordDef<N>("DataFlowNode", "A node of the data flow: where its inputs come from, what it holds.")
          .field("name", &N::name, {.required = true, .description = "Node name"})
          .field("type", &N::type, {.required = true, .description = "Node type"})
          .field("status", &N::status, {.required = true, .description = "Node status"})
          .field("has_outputs", &N::has_outputs, {.required = true, .description = "Whether the node holds outputs"})
          .field("inputs", &N::inputs,
                 {.required = true, .description = "Per input key, the outputs of other nodes connected to it"})
          .field("output_keys", &N::output_keys, {.required = true, .description = "Keys of the outputs it holds"});
  return def;
}

const records::RecordDef<DataFlowConnection>& DataFlowConnection::record_def() {
  using C = DataFlowConnection;
  static const auto def =
      records::RecordDef<C>("DataFlowConnection", "A connection of the data flow.")
          .field("source", &C::source, {.required = true, .description = "Source node ID"})
          .field("target", &C::target, {.required = true, .description = "Target node ID"})
          .field("source_output", &C::source_output, {.required = true, .description = "Output key of the source"})
          .field("target_input", &C::target_input, {.required = true, .description = "Input key of the target"});
  return def;
}

const records::RecordDef<DataFlowResponse>& DataFlowResponse::record_def() {
  using D = DataFlowResponse;
  static const auto def =
      records::RecordDef<D>("DataFlowResponse",
                            "A workflow's nodes with their inputs and outputs, its connections and the kept "
                            "execution order.")
          .field("workflow_id", &D::workflow_id, {.required = true, .description = "Workflow ID"})
          .field("nodes", &D::nodes,
                 {.required = true, .description = "The nodes by node ID, in the order they were added"})
          .field("connections", &D::connections, {.required = true, .description = "The connections"})
          .field("execution_order", &D::execution_order,
                 {.required = true, .description = "The execution order last determined; null before it is"})
          .field("is_valid_dag", &D::is_valid_dag,
                 {.required = true, .description = "Whether the connections form a directed acyclic graph"});
  return def;
}

void register_workflow_core_routes(http::Router& r, const Context& ctx) {
  const std::vector<std::string> tags{"Workflows"};

  r.add<CreateWorkflowRequest>(
      "POST", "/workflows/", {},
      {.tags = tags,
       .summary = "Create Workflow",
       .description = "Create a new, empty workflow. Its name is made unique among all workflows.",
       .response = &WorkflowResponse::record_def(),
       .status = 201,
       .errors = {{400, "Workflow could not be created"}},
       .failure = {.prefix = "Failed to create workflow: "}},
      [ctx](Request&, CreateWorkflowRequest& body) -> awaitable<Response> {
        WorkflowMetadata md;
        md.name = body.name;
        md.description = body.description;
        md.tags = body.tags;
        auto g = co_await ctx->engine->create_workflow(std::move(md));
        co_return record_answer(201, WorkflowResponse::from(*g));
      });

  r.add("GET", "/workflows/", {},
        {.tags = tags,
         .summary = "List Workflows",
         .description = "Every workflow, in the store's order.",
         .response_schema = array_schema("WorkflowResponse"),
         .schema_records = {&WorkflowResponse::record_def()}},
        [ctx](Request&) -> awaitable<Response> {
          const auto workflows = co_await ctx->engine->all_workflows();
          co_return list_answer<WorkflowResponse>(workflows, [](const WorkflowPtr& g) { return WorkflowResponse::from(*g); });
        });

  r.add("GET", "/workflows/{workflow_id}", {kWorkflowId},
        {.tags = tags,
         .summary = "Get Workflow",
         .description = "One workflow.",
         .response = &WorkflowResponse::record_def(),
         .errors = {{404, "Workflow not found"}}},
        [ctx](Request& req) -> awaitable<Response> {
          auto g = co_await path_workflow(*ctx, req);
          co_return record_answer(200, WorkflowResponse::from(*g));
        });

  r.add<UpdateWorkflowRequest>(
      "PATCH", "/workflows/{workflow_id}", {kWorkflowId},
      {.tags = tags,
       .summary = "Update Workflow",
       .description = "Change a workflow's name or description; a new name is made unique among the other workflows.",
       .response = &WorkflowResponse::record_def(),
       .errors = {{404, "Workflow not found"}, {400, "Workflow could not be updated"}},
       .failure = {.prefix = "Failed to update workflow: "}},
      [ctx](Request& req, UpdateWorkflowRequest& body) -> awaitable<Response> {
        auto g = co_await ctx->engine->update_workflow(req.param_text("workflow_id"), body.name,
                                                                  body.description);
        co_return record_answer(200, WorkflowResponse::from(*g));
      });

  r.add("DELETE", "/workflows/{workflow_id}", {kWorkflowId},
        {.tags = tags,
         .summary = "Delete Workflow",
         .description = "Delete a workflow with its nodes, connections and stored node caches.",
         .status = 204,
         .errors = {{404, "Workflow not found"}}},
        [ctx](Request& req) -> awaitable<Response> {
          const std::string id = req.param_text("workflow_id");
          if (!co_await ctx->engine->delete_workflow(id))
            co_return Response::detail(404, "Workflow '" + id + "' not found");
          co_return Response::empty(204);
        });
}

void register_workflow_execution_routes(http::Router& r, const Context& ctx) {
  const std::vector<std::string> tags{"Workflow Execution"};

  r.add("POST", "/workflows/{workflow_id}/execute",
        {kWorkflowId,
         {.name = "parallel",
          .kind = ParamKind::Boolean,
          .default_value = true,
          .description = "Execute independent nodes concurrently"}},
        {.tags = tags,
         .summary = "Execute Workflow",
         .description = "Execute the whole workflow and wait for its end.",
         .response = &execution_response_record(),
         .errors = {{404, "Workflow not found"}, {500, "Workflow execution failed"}},
         .failure = {.prefix = "Workflow execution failed: ", .status = 500}},
        [ctx](Request& req) -> awaitable<Response> {
          auto engine = ctx->engine;
          auto g = co_await path_workflow(*ctx, req);
          const bool parallel = req.param_bool("parallel");
          const ExecutionSummary summary = co_await engine->execute_workflow(g->workflow_id, parallel);
          co_return summary_answer(summary);
        });

  r.add("GET", "/workflows/{workflow_id}/status", {kWorkflowId},
        {.tags = tags,
         .summary = "Get Workflow Status",
         .description = "The workflow's current execution summary.",
         .response = &execution_response_record(),
         .errors = {{404, "Workflow not found"}}},
        [ctx](Request& req) -> awaitable<Response> {
          auto g = co_await path_workflow(*ctx, req);
          co_return summary_answer(g->get_execution_summary());
        });

  r.add("GET", "/workflows/{workflow_id}/execution-order", {kWorkflowId},
        {.tags = tags,
         .summary = "Get Execution Order",
         .description = "The order in which the workflow's nodes execute.",
         .response = &ExecutionOrderResponse::record_def(),
         .errors = {{404, "Workflow not found"}, {400, "Execution order could not be determined"}},
         .failure = {.prefix = "Failed to determine execution order: "}},
        [ctx](Request& req) -> awaitable<Response> {
          auto g = co_await path_workflow(*ctx, req);
          co_return record_answer(200, execution_order_of(*g));
        });

  r.add("GET", "/workflows/{workflow_id}/data-flow", {kWorkflowId},
        {.tags = tags,
         .summary = "Get Data Flow",
         .description = "Nodes with their inputs and outputs, connections and the kept execution order.",
         .response = &DataFlowResponse::record_def(),
         .errors = {{404, "Workflow not found"}}},
        [ctx](Request& req) -> awaitable<Response> {
          auto g = co_await path_workflow(*ctx, req);
          co_return record_answer(200, data_flow_of(*g));
        });
}

}  // namespace tarnova::api
