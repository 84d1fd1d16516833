// Connections of a workflow: make (validated), preview, list, remove.
#include "zalvek_tarnova/api/endpoint_groups.h"
#include "zalvek_tarnova/api/workflow_dependencies.h"
#include "zalvek_tarnova/platform/errors.h"

namespace tarnova::api {

using http::Param;
using http::ParamIn;
using http::Request;
using http::Response;

namespace {


// Fills NodeConnection by position: source node, target node, output key, input key. A swapped
// pair of strings would still compile and would name another connection.
NodeConnection connection_of(const ConnectionRequest& b) {
  return NodeConnection{b.source_node_id, b.target_node_id, b.source_output_key, b.target_input_key};
}

}  // namespace

void register_workflow_connection_routes(http::Router& r, const Context& ctx) {
  const std::vector<std::string> tags{"Workflow Connections"};

  r.add<ConnectionRequest>(
      "POST", "/workflows/{workflow_id}/connections", {kWorkflowId},
      {.tags = tags,
       .summary = "Add Connection",
       .description = "Connect an output of one node to an input of another after validating the port types. "
                      "The target and everything downstream of it are reset to pending.",
       .response = &ConnectionValidationResult::record_def(),
       .status = 201,
       .errors = {{404, "Workflow not found"},
                  {422, "Connection validation failed"},
                  {400, "Connection refused"},
                  {500, "Connection could not be added"}},
       .failure = {.prefix = "Failed to add connection: ", .internal_status = 500}},
      [ctx](Request& req, ConnectionRequest& body) -> awaitable<Response> {
        auto g = co_await path_workflow(*ctx, req);
        const NodeConnection connection = connection_of(body);
        auto engine = ctx->engine;
        const ConnectionValidationResult result = co_await engine->add_connection(g, connection);
        co_return record_answer(201, result);
      });

  r.add<ConnectionRequest>(
      "POST", "/workflows/{workflow_id}/connections/validate", {kWorkflowId},
      {.tags = tags,
       .summary = "Validate Connection",
       .description = "Validate a connection without making it.",
       .response = &ConnectionValidationResult::record_def(),
       .errors = {{404, "Workflow not found"}, {400, "Connection could not be validated"}},
       .failure = {.prefix = "Failed to validate connection: "}},
      [ctx](Request& req, ConnectionRequest& body) -> awaitable<Response> {
        auto g = co_await path_workflow(*ctx, req);
        co_return record_answer(200, g->validate_connection_preview(connection_of(body)));
      });

  r.add("GET", "/workflows/{workflow_id}/connections", {kWorkflowId},
        {.tags = tags,
         .summary = "List Connections",
         .description = "The workflow's connections in the order they were made.",
         .response_schema = array_schema("NodeConnection"),
         .errors = {{404, "Workflow not found"}},
         .schema_records = {&NodeConnection::record_def()}},
        [ctx](Request& req) -> awaitable<Response> {
          auto g = co_await path_workflow(*ctx, req);
          co_return list_answer<NodeConnection>(g->connections, [](const NodeConnection& c) -> const auto& {
            return c;
          });
        });

  r.add("DELETE", "/workflows/{workflow_id}/connections",
        {kWorkflowId,
         {.name = "source_node_id", .required = true, .description = "Source node ID"},
         {.name = "target_node_id", .required = true, .description = "Target node ID"},
         {.name = "source_output_key", .default_value = "output", .description = "Source output key"},
         {.name = "target_input_key", .default_value = "dataset", .description = "Target input key"}},
        {.tags = tags,
         .summary = "Remove Connection",
         .description = "Remove the connection that matches all four values; its target and everything downstream "
                        "of it are reset to pending.",
         .status = 204,
         .errors = {{404, "Workflow or connection not found"}}},
        [ctx](Request& req) -> awaitable<Response> {
          auto g = co_await path_workflow(*ctx, req);
          const NodeConnection c{req.param_text("source_node_id"), req.param_text("target_node_id"),
                                 req.param_text("source_output_key"), req.param_text("target_input_key")};
          if (!co_await ctx->engine->remove_connection(g, c))
            co_return Response::detail(404, "Connection not found");
          co_return Response::empty(204);
        });
}

}  // namespace tarnova::api
