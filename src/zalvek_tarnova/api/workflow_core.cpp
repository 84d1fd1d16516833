// Workflows as a whole: create, list, read, rename, delete; and executing a
// whole workflow within the request, with its status, order and data flow.
#include "zalvek_tarnova/api/endpoint_groups.h"
#include "zalvek_tarnova/api/workflow_dependencies.h"

namespace tarnova::api {

using http::Param;
using http::ParamIn;
using http::ParamKind;
using http::Request;
using http::Response;

namespace {

const Param kWorkflowId{.name = "workflow_id", .in = ParamIn::Path, .required = true};

// Keeps the order of v. An empty vector gives an empty array, not null, and data_flow relies on
// that difference for its execution order.
json::array string_array(const std::vector<std::string>& v) {
  json::array a;
  a.reserve(v.size());
  for (const auto& s : v) a.emplace_back(boost::json::string(s));
  return a;
}

// Shared by the execute and status routes, so both answers have the same shape: the projected
// record, which leaves out connection_count.
Response summary_answer(const ExecutionSummary& summary) {
  return Response::json_text(200, execution_response_record().to_text(summary));
}

// Builds the data-flow answer by hand as plain JSON instead of through a record, so a key renamed
// here changes the published answer directly. Each node's config is dereferenced and has to be
// set.
json::object data_flow(WorkflowGraph& g) {
  json::object nodes;
  for (const auto& [id, node] : g.nodes) {
    json::object n;
    n["name"] = node->config->name;
    n["type"] = ExecutionEngine::node_type_of(*node);
    n["status"] = std::string(records::to_text(node->status));
    // Agrees with output_keys below: a node with one output "output" gives true and ["output"],
    // one without outputs gives false and [].
    n["has_outputs"] = !node->outputs.empty();
    // An input key maps to a list, as one key can hold several inputs: two entries under "dataset"
    // become one "dataset" array of two objects, in the order the node keeps them.
    json::object inputs;
    for (const auto& [key, list] : node->inputs) {
      json::array a;
      for (const auto& in : list) a.push_back(records::to_json(in));
      inputs[key] = std::move(a);
    }
    n["inputs"] = std::move(inputs);
    // Just the keys of the outputs are given, not their data, so the size of the answer doesn't
    // grow with the data sets the nodes hold.
    json::array keys;
    for (const auto& [key, out] : node->outputs) keys.emplace_back(boost::json::string(key));
    n["output_keys"] = std::move(keys);
    nodes[id] = std::move(n);
  }
  // These objects use the shorter names source, target, source_output and target_input, unlike the
  // connection list route, which writes the NodeConnection record.
  json::array conns;
  for (const auto& c : g.connections)
    conns.push_back(json::object{{"source", c.source_node_id},
                                 {"target", c.target_node_id},
                                 {"source_output", c.source_output_key},
                                 {"target_input", c.target_input_key}});
  json::object o;
  o["workflow_id"] = g.workflow_id;
  o["nodes"] = std::move(nodes);
  o["connections"] = std::move(conns);
  // Reads the order the graph holds at this moment and doesn't ask for one to be worked out: null
  // means that none is held, while a held order of nodes a and b gives ["a","b"]. The
  // execution-order route calls get_execution_order() instead.
  o["execution_order"] = g.execution_order ? json::value(string_array(*g.execution_order)) : nullptr;
  o["is_valid_dag"] = g.validate_dag();
  return o;
}

}  // namespace

void register_workflow_core_routes(http::Router& r) {
  const std::vector<std::string> tags{"Workflows"};

  r.add<CreateWorkflowRequest>(
      "POST", "/workflows/", {},
      {.tags = tags,
       .summary = "Create Workflow",
       .description = "Create a new, empty workflow. Its name is made unique among all workflows.",
       .response = &WorkflowResponse::record_def(),
       .status = 201,
       .errors = {{400, "Workflow could not be created"}}},
      [](Request&, CreateWorkflowRequest& body) -> awaitable<Response> {
        auto action = [&]() -> awaitable<Response> {
          // The request supplies just these three metadata fields; the others go to the engine
          // with their initial values.
          WorkflowMetadata md;
          md.name = body.name;
          md.description = body.description;
          md.tags = body.tags;
          auto g = co_await get_execution_engine()->create_workflow(std::move(md));
          // Built from the returned graph, not from the body, because the name may have been
          // altered to make it unique and the client needs the one in force.
          co_return record_answer(201, WorkflowResponse::from(*g));
        };
        co_return co_await guarded(action, {.prefix = "Failed to create workflow: "});
      });

  r.add("GET", "/workflows/", {},
        {.tags = tags,
         .summary = "List Workflows",
         .description = "Every workflow, in the store's order.",
         .response_schema = array_schema("WorkflowResponse"),
         .schema_records = {&WorkflowResponse::record_def()}},
        [](Request&) -> awaitable<Response> {
          // No single workflow is looked up here, so the handler runs without guarded, and an
          // exception from the engine passes on to its caller.
          const auto workflows = co_await get_execution_engine()->all_workflows();
          // WorkflowResponse::from returns a temporary, which lives until list_answer has written
          // that item; one response record exists at a time, not a second full list.
          co_return list_answer<WorkflowResponse>(workflows, [](const WorkflowPtr& g) { return WorkflowResponse::from(*g); });
        });

  r.add("GET", "/workflows/{workflow_id}", {kWorkflowId},
        {.tags = tags,
         .summary = "Get Workflow",
         .description = "One workflow.",
         .response = &WorkflowResponse::record_def(),
         .errors = {{404, "Workflow not found"}}},
        [](Request& req) -> awaitable<Response> {
          auto action = [&]() -> awaitable<Response> {
            auto g = co_await path_workflow(req);
            co_return record_answer(200, WorkflowResponse::from(*g));
          };
          co_return co_await guarded(action, kNotFoundOnly);
        });

  r.add<UpdateWorkflowRequest>(
      "PATCH", "/workflows/{workflow_id}", {kWorkflowId},
      {.tags = tags,
       .summary = "Update Workflow",
       .description = "Change a workflow's name or description; a new name is made unique among the other workflows.",
       .response = &WorkflowResponse::record_def(),
       .errors = {{404, "Workflow not found"}, {400, "Workflow could not be updated"}}},
      [](Request& req, UpdateWorkflowRequest& body) -> awaitable<Response> {
        auto action = [&]() -> awaitable<Response> {
          // Passes the ID straight to the engine without path_workflow, so an unknown ID has to be
          // reported by update_workflow itself. Both optionals go through as they came, which lets
          // the engine tell an absent field from a given one.
          auto g = co_await get_execution_engine()->update_workflow(req.param_text("workflow_id"), body.name,
                                                                    body.description);
          co_return record_answer(200, WorkflowResponse::from(*g));
        };
        co_return co_await guarded(action, {.prefix = "Failed to update workflow: "});
      });

  r.add("DELETE", "/workflows/{workflow_id}", {kWorkflowId},
        {.tags = tags,
         .summary = "Delete Workflow",
         .description = "Delete a workflow with its nodes, connections and stored node caches.",
         .status = 204,
         .errors = {{404, "Workflow not found"}}},
        [](Request& req) -> awaitable<Response> {
          // Kept in a local because the text is needed again after the await, for the 404 message:
          // the ID w1 gives "Workflow 'w1' not found".
          const std::string id = req.param_text("workflow_id");
          // A missing workflow is reported by false, not by an exception, so this handler builds
          // the 404 itself and does without guarded.
          if (!co_await get_execution_engine()->delete_workflow(id))
            co_return Response::detail(404, "Workflow '" + id + "' not found");
          co_return Response::empty(204);
        });
}

void register_workflow_execution_routes(http::Router& r) {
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
         .errors = {{404, "Workflow not found"}, {500, "Workflow execution failed"}}},
        [](Request& req) -> awaitable<Response> {
          auto action = [&]() -> awaitable<Response> {
            // The local shared_ptr keeps this engine alive for the whole run, even if
            // reset_execution_engine() drops the shared one meanwhile.
            auto engine = get_execution_engine();
            // Looked up before anything runs, so an unknown ID ends the request here and no
            // execution is started.
            auto g = co_await path_workflow(req);
            const bool parallel = req.param_bool("parallel");
            // The request stays open until the execution has ended; the summary exists only then.
            const ExecutionSummary summary = co_await engine->execute_workflow(g->workflow_id, parallel);
            co_return summary_answer(summary);
          };
          // Sets status itself to 500, in line with the errors listed for this route, which hold
          // no 400.
          co_return co_await guarded(action, {.prefix = "Workflow execution failed: ", .status = 500});
        });

  r.add("GET", "/workflows/{workflow_id}/status", {kWorkflowId},
        {.tags = tags,
         .summary = "Get Workflow Status",
         .description = "The workflow's current execution summary.",
         .response = &execution_response_record(),
         .errors = {{404, "Workflow not found"}}},
        [](Request& req) -> awaitable<Response> {
          auto action = [&]() -> awaitable<Response> {
            auto g = co_await path_workflow(req);
            // Takes the summary from the graph as it stands and starts nothing, so it can be asked
            // for at any time, also before a first execution.
            co_return summary_answer(g->get_execution_summary());
          };
          co_return co_await guarded(action, kNotFoundOnly);
        });

  r.add("GET", "/workflows/{workflow_id}/execution-order", {kWorkflowId},
        {.tags = tags,
         .summary = "Get Execution Order",
         .description = "The order in which the workflow's nodes execute.",
         .errors = {{404, "Workflow not found"}, {400, "Execution order could not be determined"}}},
        [](Request& req) -> awaitable<Response> {
          auto action = [&]() -> awaitable<Response> {
            auto g = co_await path_workflow(req);
            json::object o;
            o["workflow_id"] = g->workflow_id;
            // If this throws, nothing of o has been sent yet, and guarded answers with the prefix
            // below. The validity flag comes from a separate call and is reached only when an
            // order was returned.
            o["execution_order"] = string_array(g->get_execution_order());
            o["is_valid_dag"] = g->validate_dag();
            o["node_count"] = g->nodes.size();
            o["connection_count"] = g->connections.size();
            co_return Response::json(200, o);
          };
          co_return co_await guarded(action, {.prefix = "Failed to determine execution order: "});
        });

  r.add("GET", "/workflows/{workflow_id}/data-flow", {kWorkflowId},
        {.tags = tags,
         .summary = "Get Data Flow",
         .description = "Nodes with their inputs and outputs, connections and the kept execution order.",
         .errors = {{404, "Workflow not found"}}},
        [](Request& req) -> awaitable<Response> {
          auto action = [&]() -> awaitable<Response> {
            auto g = co_await path_workflow(req);
            // data_flow builds the whole object without a suspension point, so this coroutine
            // doesn't give way to others between reading the nodes and reading the connections.
            co_return Response::json(200, data_flow(*g));
          };
          co_return co_await guarded(action, kNotFoundOnly);
        });
}

}  // namespace tarnova::api
