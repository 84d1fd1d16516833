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

const Param kWorkflowId{.name = "workflow_id", .in = ParamIn::Path, .required = true};

NodeConnection connection_of(const ConnectionRequest& b) {
  return NodeConnection{b.source_node_id, b.target_node_id, b.source_output_key, b.target_input_key};
}

Response validation_json(int status, const ConnectionValidationResult& result) {
  return Response::json_text(status, records::to_text(ConnectionValidationResponse::from(result)));
}

}  // namespace

void register_workflow_connection_routes(http::Router& r) {
  const std::vector<std::string> tags{"Workflow Connections"};

  r.add<ConnectionRequest>(
      "POST", "/workflows/{workflow_id}/connections", {kWorkflowId},
      {.tags = tags,
       .summary = "Add Connection",
       .description = "Connect an output of one node to an input of another after validating the port types. "
                      "The target and everything downstream of it are reset to pending.",
       .response = &ConnectionValidationResponse::record_def(),
       .status = 201,
       .errors = {{404, "Workflow not found"},
                  {422, "Connection validation failed"},
                  {400, "Connection refused"},
                  {500, "Connection could not be added"}}},
      [](Request& req, ConnectionRequest& body) -> awaitable<Response> {
        auto g = co_await find_workflow(req);
        if (!g) co_return workflow_not_found(req.param_text("workflow_id"));
        std::string failure;
        bool refused = false;
        try {
          std::optional<ConnectionValidationResult> result;
          try {
            result = co_await g->add_connection(connection_of(body), true, true);
          } catch (const ValueError& e) {
            refused = true;
            throw;
          }
          co_await save_workflow(g);
          co_return validation_json(201, result.value_or(ConnectionValidationResult{}));
        } catch (const std::exception& e) {
          failure = e.what();
        }
        if (refused && failure.find("Connection validation failed") != std::string::npos)
          co_return Response::detail(422, failure);
        co_return Response::detail(refused ? 400 : 500, "Failed to add connection: " + failure);
      });

  r.add<ConnectionRequest>(
      "POST", "/workflows/{workflow_id}/connections/validate", {kWorkflowId},
      {.tags = tags,
       .summary = "Validate Connection",
       .description = "Validate a connection without making it.",
       .response = &ConnectionValidationResponse::record_def(),
       .errors = {{404, "Workflow not found"}, {400, "Connection could not be validated"}}},
      [](Request& req, ConnectionRequest& body) -> awaitable<Response> {
        auto g = co_await find_workflow(req);
        if (!g) co_return workflow_not_found(req.param_text("workflow_id"));
        std::string failure;
        try {
          co_return validation_json(200, g->validate_connection_preview(connection_of(body)));
        } catch (const std::exception& e) {
          failure = e.what();
        }
        co_return Response::detail(400, "Failed to validate connection: " + failure);
      });

  r.add("GET", "/workflows/{workflow_id}/connections", {kWorkflowId},
        {.tags = tags,
         .summary = "List Connections",
         .description = "The workflow's connections in the order they were made.",
         .response_schema = array_schema("NodeConnection"),
         .errors = {{404, "Workflow not found"}},
         .schema_records = {&NodeConnection::record_def()}},
        [](Request& req) -> awaitable<Response> {
          auto g = co_await find_workflow(req);
          if (!g) co_return workflow_not_found(req.param_text("workflow_id"));
          std::string out = "[";
          for (std::size_t i = 0; i < g->connections.size(); ++i) {
            if (i) out += ",";
            out += records::to_text(g->connections[i]);
          }
          co_return Response::json_text(200, out + "]");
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
        [](Request& req) -> awaitable<Response> {
          auto g = co_await find_workflow(req);
          if (!g) co_return workflow_not_found(req.param_text("workflow_id"));
          const bool removed =
              co_await g->remove_connection(req.param_text("source_node_id"), req.param_text("target_node_id"),
                                            req.param_text("source_output_key"), req.param_text("target_input_key"));
          if (!removed) co_return Response::detail(404, "Connection not found");
          co_await save_workflow(g);
          co_return Response::empty(204);
        });
}

}  // namespace tarnova::api
