// Nodes of a workflow: add, configure, list, read, remove, execute (within
// the request or in the background), read outputs, inspect and clear the
// output cache, and the connections a node's outputs could make.
#include "zalvek_tarnova/api/endpoint_groups.h"
#include "zalvek_tarnova/api/workflow_dependencies.h"
#include "zalvek_tarnova/nodes/registry.h"
#include "zalvek_tarnova/platform/errors.h"
#include "zalvek_tarnova/platform/ids.h"
#include "zalvek_tarnova/platform/logging.h"
#include "zalvek_tarnova/tasks/manager.h"

namespace tarnova::api {

using http::Param;
using http::ParamIn;
using http::Request;
using http::Response;

namespace {

logging::Logger& log() { return get_logger("zalvek_tarnova.api.workflow_nodes"); }

const Param kWorkflowId{.name = "workflow_id", .in = ParamIn::Path, .required = true};
const Param kNodeId{.name = "node_id", .in = ParamIn::Path, .required = true};

Response node_not_found(const std::string& node_id) {
  return Response::detail(404, "Node '" + node_id + "' not found in workflow");
}

Response node_json(int status, const WorkflowNode& node, const std::string& type) {
  return Response::json_text(status, records::to_text(NodeResponse::from(node, type)));
}

// The workflow and node of the path, or the 404 answer.
struct Target {
  WorkflowPtr workflow;
  NodePtr node;
  std::optional<Response> error;
};

awaitable<Target> find_target(const Request& req) {
  Target t;
  t.workflow = co_await find_workflow(req);
  if (!t.workflow) {
    t.error = workflow_not_found(req.param_text("workflow_id"));
    co_return t;
  }
  t.node = t.workflow->get_node(req.param_text("node_id"));
  if (!t.node) t.error = node_not_found(req.param_text("node_id"));
  co_return t;
}

std::string node_response_list(const WorkflowGraph& g, const std::string& only_type) {
  std::string out = "[";
  bool first = true;
  for (const auto& [id, node] : g.nodes) {
    std::string type = node_type_of(*node);
    if (!only_type.empty() && type != only_type) continue;
    if (!first) out += ",";
    first = false;
    out += records::to_text(NodeResponse::from(*node, type));
  }
  return out + "]";
}

Response execution_json(const WorkflowNode& node, const NodeOutputs& outputs) {
  NodeExecutionResponse r;
  r.node_id = node.node_id;
  r.status = node.status;
  r.execution_time = node.execution_time;
  for (const auto& [key, out] : outputs)
    r.outputs[key] = NodeOutputInfo{!out.data.is_null(), format_local_iso(out.created_at)};
  r.message = "Node executed successfully";
  return Response::json_text(200, records::to_text(r));
}

// Outputs are written straight into the answer: a large data set never
// becomes a document model.
Response outputs_json(const WorkflowNode& node, const std::string& output_key) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("node_id");
  w.string(node.node_id);
  if (!output_key.empty()) {
    w.key("output_key");
    w.string(output_key);
    write_output_members(w, *node.outputs.find(output_key));
  } else {
    w.key("outputs");
    w.begin_object();
    for (const auto& [key, o] : node.outputs) {
      w.key(key);
      w.begin_object();
      write_output_members(w, o);
      w.end_object();
    }
    w.end_object();
  }
  w.end_object();
  return Response::json_text(200, std::move(out));
}

}  // namespace

void register_workflow_node_routes(http::Router& r) {
  const std::vector<std::string> tags{"Workflow Nodes"};
  const std::vector<http::ErrorDoc> not_found{{404, "Workflow or node not found"}};

  r.add<NodeRequest>(
      "POST", "/workflows/{workflow_id}/nodes", {kWorkflowId},
      {.tags = tags,
       .summary = "Add Node",
       .description = "Add a node of a registered type. Without a name it is named after its type and identifier; "
                      "the name is made unique within the workflow.",
       .response = &NodeResponse::record_def(),
       .status = 201,
       .errors = {{404, "Workflow not found"}, {400, "Node could not be added"}}},
      [](Request& req, NodeRequest& body) -> awaitable<Response> {
        auto g = co_await find_workflow(req);
        if (!g) co_return workflow_not_found(req.param_text("workflow_id"));
        std::string failure;
        try {
          const std::string node_id = short_id("node_");
          auto& reg = get_node_registry();
          const NodeClass& node_class = reg.get_node_class(body.node_type);
          const ConfigClass& config_class = reg.get_config_class(body.node_type);
          const NodeInfo& info = reg.get_node_info(body.node_type);
          json::object config = body.config;
          if (!config.contains("name")) config["name"] = info.metadata.name + " " + node_id;
          if (config["name"].is_string())
            config["name"] = g->make_node_name_unique(std::string(config["name"].as_string()));
          std::shared_ptr<const NodeConfig> cfg = config_class.create(config);
          NodePtr node = node_class.create(node_id, cfg, std::nullopt);
          node->node_type = body.node_type;
          g->add_node(node);
          co_await save_workflow(g);
          co_return node_json(201, *node, body.node_type);
        } catch (const std::exception& e) {
          failure = e.what();
        }
        co_return Response::detail(400, "Failed to add node: " + failure);
      });

  r.add<UpdateNodeConfigRequest>(
      "PATCH", "/workflows/{workflow_id}/nodes/{node_id}", {kWorkflowId, kNodeId},
      {.tags = tags,
       .summary = "Update Node Config",
       .description = "Merge the given members into the node's configuration and validate the result; a change "
                      "that invalidates the node also resets everything downstream of it.",
       .response = &NodeResponse::record_def(),
       .errors = {{404, "Workflow or node not found"}, {400, "Configuration could not be updated"}}},
      [](Request& req, UpdateNodeConfigRequest& body) -> awaitable<Response> {
        auto t = co_await find_target(req);
        if (t.error) co_return std::move(*t.error);
        std::string failure;
        try {
          const std::string type = node_type_of(*t.node);
          if (type == "unknown") throw ValueError("Unable to determine node type");
          json::object merged = t.node->config->to_json().as_object();
          for (const auto& kv : body.config) merged[kv.key()] = kv.value();
          const ConfigClass& config_class = get_node_registry().get_config_class(type);
          std::shared_ptr<NodeConfig> fresh = config_class.create(merged);
          if (fresh->name != t.node->config->name)
            fresh->name = t.workflow->make_node_name_unique(fresh->name, t.node->node_id);
          std::shared_ptr<const NodeConfig> old = t.node->config;
          t.node->config = fresh;
          co_await t.node->on_config_changed(*old, *fresh);
          if (t.node->status == NodeStatus::PENDING) co_await t.workflow->invalidate_downstream_nodes(t.node->node_id);
          co_await save_workflow(t.workflow);
          co_return node_json(200, *t.node, type);
        } catch (const std::exception& e) {
          failure = e.what();
        }
        co_return Response::detail(400, "Failed to update node config: " + failure);
      });

  r.add("GET", "/workflows/{workflow_id}/nodes",
        {kWorkflowId, {.name = "node_type", .description = "Only nodes of this type"}},
        {.tags = tags,
         .summary = "List Nodes",
         .description = "The workflow's nodes in the order they were added.",
         .response_schema = array_schema("NodeResponse"),
         .errors = {{404, "Workflow not found"}},
         .schema_records = {&NodeResponse::record_def()}},
        [](Request& req) -> awaitable<Response> {
          auto g = co_await find_workflow(req);
          if (!g) co_return workflow_not_found(req.param_text("workflow_id"));
          co_return Response::json_text(200, node_response_list(*g, req.param_text("node_type")));
        });

  r.add("GET", "/workflows/{workflow_id}/nodes/{node_id}", {kWorkflowId, kNodeId},
        {.tags = tags,
         .summary = "Get Node",
         .description = "One node.",
         .response = &NodeResponse::record_def(),
         .errors = not_found},
        [](Request& req) -> awaitable<Response> {
          auto t = co_await find_target(req);
          if (t.error) co_return std::move(*t.error);
          co_return node_json(200, *t.node, node_type_of(*t.node));
        });

  r.add("DELETE", "/workflows/{workflow_id}/nodes/{node_id}", {kWorkflowId, kNodeId},
        {.tags = tags,
         .summary = "Remove Node",
         .description = "Remove a node, its connections and its stored cache.",
         .status = 204,
         .errors = not_found},
        [](Request& req) -> awaitable<Response> {
          auto t = co_await find_target(req);
          if (t.error) co_return std::move(*t.error);
          co_await t.node->cleanup_storage_resources();
          if (!t.workflow->remove_node(t.node->node_id)) co_return node_not_found(t.node->node_id);
          co_await save_workflow(t.workflow);
          co_return Response::empty(204);
        });

  r.add("POST", "/workflows/{workflow_id}/nodes/{node_id}/execute", {kWorkflowId, kNodeId},
        {.tags = tags,
         .summary = "Execute Node",
         .description = "Execute the node, and first whatever upstream has not run, and wait for its end.",
         .response = &NodeExecutionResponse::record_def(),
         .errors = {{404, "Workflow or node not found"}, {500, "Node execution failed"}}},
        [](Request& req) -> awaitable<Response> {
          auto t = co_await find_target(req);
          if (t.error) co_return std::move(*t.error);
          std::string failure;
          try {
            NodeOutputs outputs = co_await t.workflow->execute_node(t.node->node_id);
            if (t.node->status == NodeStatus::FAILED)
              co_return Response::detail(500, "Node execution failed: " + t.node->error_message.value_or("Unknown error"));
            co_await save_workflow(t.workflow);
            co_return execution_json(*t.node, outputs);
          } catch (const std::exception& e) {
            failure = e.what();
          }
          co_return Response::detail(500, "Node execution failed: " + failure);
        });

  r.add("POST", "/workflows/{workflow_id}/nodes/{node_id}/execute-async", {kWorkflowId, kNodeId},
        {.tags = tags,
         .summary = "Execute Node Async",
         .description = "Start executing the node as a background task and answer at once.",
         .response = &NodeExecutionAsyncResponse::record_def(),
         .errors = {{404, "Workflow or node not found"}, {409, "The node already has a running task"}}},
        [](Request& req) -> awaitable<Response> {
          auto t = co_await find_target(req);
          if (t.error) co_return std::move(*t.error);
          auto& tm = get_task_manager();
          const std::string node_id = t.node->node_id;
          auto created = tm.create_task_if_not_running("node_execution", t.workflow->workflow_id, node_id);
          if (auto* blocking = std::get_if<std::string>(&created))
            co_return Response::detail(409, "Node '" + node_id + "' already has a running task: " + *blocking);
          TaskPtr task = std::get<TaskPtr>(created);
          WorkflowPtr workflow = t.workflow;
          tm.start_background_task(task, [workflow, node_id]() -> awaitable<std::shared_ptr<const void>> {
            auto outputs = co_await workflow->execute_node(node_id);
            co_await save_workflow(workflow);
            co_return std::make_shared<const NodeOutputs>(std::move(outputs));
          });
          NodeExecutionAsyncResponse r;
          r.task_id = task->task_id;
          r.node_id = node_id;
          r.status = "running";
          r.message = "Node execution started. Subscribe to SSE at /workflows/" + workflow->workflow_id +
                      "/events for updates.";
          co_return Response::json_text(200, records::to_text(r));
        });

  r.add("GET", "/workflows/{workflow_id}/nodes/{node_id}/outputs",
        {kWorkflowId, kNodeId, {.name = "output_key", .description = "Only this output"}},
        {.tags = tags,
         .summary = "Get Node Outputs",
         .description = "The node's outputs: data sets and surrogates in their JSON forms. A node without outputs "
                        "whose configuration asks for it is executed first.",
         .response = &NodeOutputsResponse::record_def(),
         .errors = {{404, "Workflow, node or output not found"}, {500, "Auto-execution failed"}}},
        [](Request& req) -> awaitable<Response> {
          auto t = co_await find_target(req);
          if (t.error) co_return std::move(*t.error);
          if (t.node->outputs.empty() && t.node->config->auto_execute) {
            std::optional<std::string> failure;
            try {
              co_await t.workflow->execute_node(t.node->node_id);
              co_await save_workflow(t.workflow);
            } catch (const std::exception& e) {
              failure = e.what();
            }
            if (failure) co_return Response::detail(500, "Auto-execution failed: " + *failure);
          }
          if (t.node->outputs.empty())
            co_return Response::detail(404, "Node '" + t.node->node_id +
                                                "' has no outputs. Execute the node first or enable auto_execute.");
          const std::string key = req.param_text("output_key");
          if (!key.empty() && !t.node->outputs.contains(key))
            co_return Response::detail(404, "Output key '" + key + "' not found in node outputs");
          co_return outputs_json(*t.node, key);
        });

  r.add("GET", "/workflows/{workflow_id}/nodes/{node_id}/cache", {kWorkflowId, kNodeId},
        {.tags = tags,
         .summary = "Get Node Cache Info",
         .description = "The node's output cache: its size and keys.",
         .errors = not_found},
        [](Request& req) -> awaitable<Response> {
          auto t = co_await find_target(req);
          if (t.error) co_return std::move(*t.error);
          const bool enabled = t.node->config->cache_enabled;
          json::array keys;
          if (enabled)
            for (const auto& k : t.node->cache_keys()) keys.emplace_back(boost::json::string(k));
          json::object o;
          o["node_id"] = t.node->node_id;
          o["cache_enabled"] = enabled;
          o["cache_size"] = t.node->cache_size();
          o["cache_keys"] = std::move(keys);
          o["last_execution_cached"] = t.node->status == NodeStatus::CACHED;
          co_return Response::json(200, o);
        });

  r.add("DELETE", "/workflows/{workflow_id}/nodes/{node_id}/cache", {kWorkflowId, kNodeId},
        {.tags = tags,
         .summary = "Clear Node Cache",
         .description = "Empty the node's output cache; its status and current outputs stay.",
         .status = 204,
         .errors = not_found},
        [](Request& req) -> awaitable<Response> {
          auto t = co_await find_target(req);
          if (t.error) co_return std::move(*t.error);
          const std::size_t count = t.node->cache_size();
          co_await t.node->clear_cache();
          log().debug("Cache cleared for node '" + t.node->node_id + "' (name='" + t.node->config->name +
                      "') in workflow '" + t.workflow->workflow_id + "': " + std::to_string(count) +
                      " entries removed");
          co_await save_workflow(t.workflow);
          co_return Response::empty(204);
        });

  r.add("GET", "/workflows/{workflow_id}/nodes/{node_id}/compatible-connections", {kWorkflowId, kNodeId},
        {.tags = tags,
         .summary = "Get Compatible Connections",
         .description = "The connections the node's outputs could make now to other nodes of the workflow.",
         .response_schema =
             array_schema("CompatibleConnectionResponse"),
         .errors = {{404, "Workflow or node not found"}, {500, "Compatible connections could not be determined"}},
         .schema_records = {&CompatibleConnectionResponse::record_def()}},
        [](Request& req) -> awaitable<Response> {
          auto t = co_await find_target(req);
          if (t.error) co_return std::move(*t.error);
          std::string failure;
          try {
            std::string out = "[";
            bool first = true;
            for (const auto& c : t.workflow->get_compatible_connections(t.node->node_id)) {
              CompatibleConnectionResponse cr;
              cr.source_node_id = std::string(c.at("source_node_id").as_string());
              cr.target_node_id = std::string(c.at("target_node_id").as_string());
              cr.source_output_key = std::string(c.at("source_output_key").as_string());
              cr.target_input_key = std::string(c.at("target_input_key").as_string());
              cr.source_type = std::string(c.at("source_type").as_string());
              cr.target_type = std::string(c.at("target_type").as_string());
              for (const auto& wv : c.at("warnings").as_array()) cr.warnings.emplace_back(wv.as_string());
              if (!first) out += ",";
              first = false;
              out += records::to_text(cr);
            }
            co_return Response::json_text(200, out + "]");
          } catch (const std::exception& e) {
            failure = e.what();
          }
          co_return Response::detail(500, "Failed to get compatible connections: " + failure);
        });
}

}  // namespace tarnova::api
