// Nodes of a workflow: add, configure, list, read, remove, execute (within
// the request or in the background), read and download outputs, inspect and
// clear the output cache, and the connections a node's outputs could make.
#include "zalvek_tarnova/api/answers.h"
#include "zalvek_tarnova/api/endpoint_groups.h"
#include "zalvek_tarnova/api/workflow_dependencies.h"
#include "zalvek_tarnova/models/dataset_csv.h"
#include "zalvek_tarnova/platform/async/async.h"
#include "zalvek_tarnova/workflow/input_columns.h"

namespace tarnova::api {

using http::Param;
using http::ParamIn;
using http::ParamKind;
using http::Request;
using http::Response;

namespace {

// Answers the HTTP routes for a workflow's nodes by finding the workflow and then the node from
// the path, handing changes and runs to the engine, and turning the result into records, JSON or a
// CSV stream. The helpers in the unnamed namespace build the answers; the registration function
// below binds them to routes. Reading or downloading outputs first passes through one shared step
// that may execute the node, while the preview, cache and column routes look only at what is
// there. A node is looked up inside its workflow, so the workflow lookup has to come first.
const Param kNodeId{.name = "node_id", .in = ParamIn::Path, .required = true};

Response node_answer(int status, WorkflowNode& node) {
  return record_answer(status, NodeResponse::from(node, ExecutionEngine::node_type_of(node)));
}

// Summarises a finished run without sending its data: each output is reduced to whether it holds a
// value and when it was created. Status and time are read from the node, so this must be called
// after the run has ended.
Response execution_answer(const WorkflowNode& node, const NodeOutputs& outputs) {
  NodeExecutionResponse r;
  r.node_id = node.node_id;
  r.status = node.status;
  r.execution_time = node.execution_time;
  // An output with null data is still listed, with false as its first member, so a client can tell
  // an empty output from an absent one.
  for (const auto& [key, out] : outputs)
    r.outputs[key] = NodeOutputInfo{!out.data.is_null(), format_local_iso(out.created_at)};
  r.message = "Node executed successfully";
  return record_answer(200, r);
}

// Outputs are written straight into the answer: a large data set never
// becomes a document model.
Response outputs_answer(const WorkflowNode& node, const std::string& output_key) {
  // An empty key selects all outputs. A key that is given must exist, because the result of find
  // is dereferenced unchecked; the outputs route tests for it before calling.
  if (!output_key.empty())
    return record_answer(200, NodeOutputResponse{node.node_id, output_key, *node.outputs.find(output_key)});
  return record_answer(200, NodeOutputsResponse{node.node_id, node.outputs});
}

// The node's outputs as the read routes see them: a node without outputs whose
// configuration asks for it is executed first. An answer when there is nothing to read.
awaitable<std::optional<Response>> unreadable_outputs(const Context& ctx, const WorkflowPtr& g, const NodePtr& node) {
  // The exception is kept and answered below the handler, so it never reaches the route's own
  // failure mapping. In the download route, a failed run is therefore reported with the prefix
  // "Auto-execution failed: " and not with "Failed to download output: ".
  std::exception_ptr failed;
  try {
    co_await ctx->engine->auto_execute(g, node);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) co_return failure_response(failed, {.prefix = "Auto-execution failed: ", .status = 500});
  // Reached without an exception, this covers both a node that was not executed and one whose run
  // left no outputs.
  if (node->outputs.empty())
    co_return Response::detail(404, "Node '" + node->node_id +
                                        "' has no outputs. Execute the node first or enable auto_execute.");
  // No answer means the outputs can be read, and the calling route goes on.
  co_return std::nullopt;
}

// Rows are formatted a part at a time as the client takes them, so that a
// large data set never becomes one text; the loop serves other requests
// between parts.
Response csv_download(std::shared_ptr<const DataSet> ds) {
  Response r;
  r.status = 200;
  r.headers.add("content-type", "text/csv; charset=utf-8");
  // The function below returns once the writer is done, unlike the workflow's event stream, which
  // loops until a write fails and leaves this flag unset.
  r.stream_ends = true;
  // The writer owns a share of the data set, so the rows stay alive even if the node's outputs are
  // replaced during the download. It also keeps the position between parts, so this function can
  // go through the data only once. The capture lives in the function object, not in the coroutine,
  // so that object must exist until the stream ends.
  r.stream = [writer = std::make_shared<DataSetCsvWriter>(std::move(ds))](http::StreamSink& sink) -> awaitable<void> {
    // 256 << 10 is 262144 bytes, the size asked of the writer for each part. The buffer reserves
    // twice that, 524288, which leaves room for a part that runs past the size without a new
    // allocation.
    constexpr std::size_t kPart = std::size_t{256} << 10;
    std::string part;
    part.reserve(kPart * 2);
    for (;;) {
      part.clear();
      const bool done = writer->write_some(part, kPart);
      // The last call may both add text and report the end, so the text is written before done is
      // tested; the other order would lose the final rows. An empty part is not written, and a
      // failed write ends the download.
      if (!part.empty() && !co_await sink.write(part)) co_return;
      if (done) co_return;
      co_await async::yield();
    }
  };
  return r;
}

// The JSON download is the `data` member of an output answer on its own.
json::object output_data_schema() {
  json::object numbers{{"type", "array"}, {"items", json::object{{"type", "number"}}}};
  // The alternatives are a data set, a surrogate, an array of number arrays, any value, and null.
  // The empty schema matches everything, so the list tells clients which forms to expect and does
  // not restrict them.
  return json::object{{"anyOf", json::array{component_ref("DataSetSchema"), component_ref("SurrogateSchema"),
                                            json::object{{"type", "array"}, {"items", std::move(numbers)}},
                                            json::object{}, json::object{{"type", "null"}}}}};
}

Response json_download(const NodeValue& value) {
  json::Pieces pieces;
  std::string out;
  json::Writer w(out, json::Style::Compact, pieces.parts);
  records::Codec<NodeValue>::write(w, value);
  // The writer was given both the string and the list of parts, so text still in the string
  // belongs after the parts already listed. The writer refers to that string and must not be used
  // once it has been moved.
  pieces.parts.push_back({std::move(out), nullptr});
  return Response::json_pieces(200, std::move(pieces));
}

// A node whose caching is off shows no keys, whatever entries it still holds.
NodeCacheInfo cache_info_of(const WorkflowNode& node) {
  NodeCacheInfo info;
  info.node_id = node.node_id;
  info.cache_enabled = node.config->cache_enabled;
  // The size is reported even with caching off: a node holding three entries then shows size 3 and
  // no keys.
  info.cache_size = static_cast<std::int64_t>(node.cache_size());
  if (info.cache_enabled) info.cache_keys = node.cache_keys();
  // Read from the node's present status, so it turns false as soon as the status becomes anything
  // other than CACHED.
  info.last_execution_cached = node.status == NodeStatus::CACHED;
  return info;
}

}  // namespace

const records::RecordDef<NodeCacheInfo>& NodeCacheInfo::record_def() {
  using C = NodeCacheInfo;
  // Built on the first call and kept for the life of the program, because the routes store the
  // address of the definition in their descriptions.
  static const auto def =
      records::RecordDef<C>("NodeCacheInfo", "A node's output cache.")
          .field("node_id", &C::node_id, {.required = true, .description = "Node ID"})
          .field("cache_enabled", &C::cache_enabled,
                 {.required = true, .description = "Whether the node's configuration enables caching"})
          .field("cache_size", &C::cache_size, {.required = true, .description = "Number of cached entries"})
          .field("cache_keys", &C::cache_keys,
                 {.required = true, .description = "Keys of the cached entries; empty while caching is disabled"})
          .field("last_execution_cached", &C::last_execution_cached,
                 {.required = true, .description = "Whether the last execution took its outputs from the cache"});
  return def;
}

// Each handler captures its own copy of the context, so the reference passed in need not outlive
// this call. Handlers do not test the looked-up workflow or node for null: a failed lookup leaves
// by exception. Where a route sets a failure entry, its prefix goes before the text of errors that
// escape the handler.
void register_workflow_node_routes(http::Router& r, const Context& ctx) {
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
       .errors = {{404, "Workflow not found"}, {400, "Node could not be added"}},
       .failure = {.prefix = "Failed to add node: "}},
      [ctx](Request& req, NodeRequest& body) -> awaitable<Response> {
        auto g = co_await path_workflow(*ctx, req);
        // Only the configuration is moved out of the body; the node type must stay intact because
        // the answer below still uses it.
        auto node = co_await ctx->engine->add_node(g, body.node_type, std::move(body.config));
        co_return record_answer(201, NodeResponse::from(*node, body.node_type));
      });

  r.add<UpdateNodeConfigRequest>(
      "PATCH", "/workflows/{workflow_id}/nodes/{node_id}", {kWorkflowId, kNodeId},
      {.tags = tags,
       .summary = "Update Node Config",
       .description = "Merge the given members into the node's configuration and validate the result; a change "
                      "that invalidates the node also resets everything downstream of it.",
       .response = &NodeResponse::record_def(),
       .errors = {{404, "Workflow or node not found"}, {400, "Configuration could not be updated"}},
       .failure = {.prefix = "Failed to update node config: "}},
      [ctx](Request& req, UpdateNodeConfigRequest& body) -> awaitable<Response> {
        auto g = co_await path_workflow(*ctx, req);
        // The node is looked up before the engine is called, so an unknown node fails with nothing
        // changed. The answer is built from the node the engine returns, which shows the merged
        // configuration.
        auto node = co_await ctx->engine->update_node_config(g, path_node(*g, req), body.config);
        co_return node_answer(200, *node);
      });

  r.add("GET", "/workflows/{workflow_id}/nodes",
        {kWorkflowId, {.name = "node_type", .description = "Only nodes of this type"}},
        {.tags = tags,
         .summary = "List Nodes",
         .description = "The workflow's nodes in the order they were added.",
         .response_schema = array_schema("NodeResponse"),
         .errors = {{404, "Workflow not found"}},
         .schema_records = {&NodeResponse::record_def()}},
        [ctx](Request& req) -> awaitable<Response> {
          auto g = co_await path_workflow(*ctx, req);
          // Empty when the parameter is not given, and then every node is listed. The comparison
          // is exact, and a type that no node has gives an empty list, not an error.
          const std::string only = req.param_text("node_type");
          std::vector<NodeResponse> nodes;
          for (const auto& [id, node] : g->nodes) {
            std::string type = ExecutionEngine::node_type_of(*node);
            if (only.empty() || type == only) nodes.push_back(NodeResponse::from(*node, type));
          }
          // The elements are already records, so the projection hands each one back. Its explicit
          // return type keeps it a reference; without it the lambda would return a copy of every
          // record.
          co_return list_answer<NodeResponse>(nodes, [](const NodeResponse& n) -> const NodeResponse& { return n; });
        });

  r.add("GET", "/workflows/{workflow_id}/nodes/{node_id}", {kWorkflowId, kNodeId},
        {.tags = tags,
         .summary = "Get Node",
         .description = "One node.",
         .response = &NodeResponse::record_def(),
         .errors = not_found},
        [ctx](Request& req) -> awaitable<Response> {
          auto g = co_await path_workflow(*ctx, req);
          co_return node_answer(200, *path_node(*g, req));
        });

  r.add("DELETE", "/workflows/{workflow_id}/nodes/{node_id}", {kWorkflowId, kNodeId},
        {.tags = tags,
         .summary = "Remove Node",
         .description = "Remove a node, its connections and its stored cache.",
         .status = 204,
         .errors = not_found},
        [ctx](Request& req) -> awaitable<Response> {
          auto g = co_await path_workflow(*ctx, req);
          co_await ctx->engine->remove_node(g, path_node(*g, req));
          co_return Response::empty(204);
        });

  r.add("POST", "/workflows/{workflow_id}/nodes/{node_id}/execute", {kWorkflowId, kNodeId},
        {.tags = tags,
         .summary = "Execute Node",
         .description = "Execute the node, and first whatever upstream has not run, and wait for its end.",
         .response = &NodeExecutionResponse::record_def(),
         .errors = {{404, "Workflow or node not found"}, {500, "Node execution failed"}},
         .failure = {.prefix = "Node execution failed: ", .status = 500}},
        [ctx](Request& req) -> awaitable<Response> {
          auto g = co_await path_workflow(*ctx, req);
          NodePtr node = path_node(*g, req);
          // The request waits here until the run ends. An exception skips the answer below and
          // goes to the route's failure entry, which makes it a 500.
          NodeOutputs outputs = co_await ctx->engine->execute_node(g, node->node_id);
          co_return execution_answer(*node, outputs);
        });

  r.add("POST", "/workflows/{workflow_id}/nodes/{node_id}/execute-async", {kWorkflowId, kNodeId},
        {.tags = tags,
         .summary = "Execute Node Async",
         .description = "Start executing the node as a background task and answer at once.",
         .response = &NodeExecutionAsyncResponse::record_def(),
         .errors = {{404, "Workflow or node not found"}, {409, "The node already has a running task"}}},
        [ctx](Request& req) -> awaitable<Response> {
          auto g = co_await path_workflow(*ctx, req);
          // Copied as a string because the node pointer returned by the lookup is a temporary that
          // ends with this statement; the identifier is needed again after the task has started.
          const std::string node_id = path_node(*g, req)->node_id;
          TaskPtr task = co_await ctx->engine->start_node_task(g, node_id);
          // The word "running" is fixed text, not the task's state read back. A task that ends
          // very quickly is still answered this way, and its outcome has to be taken from the
          // event stream.
          co_return record_answer(
              200, NodeExecutionAsyncResponse{task->task_id, node_id, "running",
                                              "Node execution started. Subscribe to SSE at /workflows/" +
                                                  g->workflow_id + "/events for updates."});
        });

  r.add("GET", "/workflows/{workflow_id}/nodes/{node_id}/outputs",
        {kWorkflowId, kNodeId, {.name = "output_key", .description = "Only this output"}},
        {.tags = tags,
         .summary = "Get Node Outputs",
         .description = "The node's outputs (NodeOutputsResponse), or the one named by output_key "
                        "(NodeOutputResponse): data sets and surrogates in their JSON forms. A node without outputs "
                        "whose configuration asks for it is executed first.",
         .response_schema = json::object{{"anyOf", json::array{component_ref("NodeOutputsResponse"),
                                                                component_ref("NodeOutputResponse")}}},
         .errors = {{404, "Workflow, node or output not found"}, {500, "Auto-execution failed"}},
         .schema_records = {&NodeOutputsResponse::record_def(), &NodeOutputResponse::record_def()}},
        [ctx](Request& req) -> awaitable<Response> {
          auto g = co_await path_workflow(*ctx, req);
          NodePtr node = path_node(*g, req);
          // Must come before the key is tested: the run it may start can produce the very output
          // the client named, which would otherwise be answered with 404.
          if (auto answer = co_await unreadable_outputs(ctx, g, node)) co_return std::move(*answer);
          const std::string key = req.param_text("output_key");
          // Guards the unchecked find in outputs_answer. Nothing is awaited between this test and
          // that call, so the outputs cannot change in between through other work on the loop.
          if (!key.empty() && !node->outputs.contains(key))
            co_return Response::detail(404, "Output key '" + key + "' not found in node outputs");
          co_return outputs_answer(*node, key);
        });

  r.add("GET", "/workflows/{workflow_id}/nodes/{node_id}/outputs/{output_key}/download",
        {kWorkflowId, kNodeId, {.name = "output_key", .in = ParamIn::Path, .required = true, .description = "Output key"},
         {.name = "format",
          .default_value = "csv",
          .description = "csv: a data set as CSV (header of parameter names, design ids first, level names for "
                         "categorical variables, an empty cell for a missing value); json: the output's JSON form",
          .enum_values = {"csv", "json"},
          .enum_name = "DownloadFormat"}},
        {.tags = tags,
         .summary = "Download Node Output",
         .description = "One output of the node as a file to save (Content-Disposition names it after the node and "
                        "the output), streamed as it is written. CSV is for data sets only; any output downloads as "
                        "JSON. A node without outputs whose configuration asks for it is executed first.",
         .response_schema = json::object{{"type", "string"}},
         .errors = {{400, "The output is not a data set (CSV)"},
                    {404, "Workflow, node or output not found"},
                    {500, "Auto-execution failed"}},
         .response_content_type = "text/csv",
         .more_response_types = {{"application/json", output_data_schema()}},
         .failure = {.prefix = "Failed to download output: "}},
        [ctx](Request& req) -> awaitable<Response> {
          auto g = co_await path_workflow(*ctx, req);
          NodePtr node = path_node(*g, req);
          if (auto answer = co_await unreadable_outputs(ctx, g, node)) co_return std::move(*answer);
          const std::string key = req.param_text("output_key");
          // Points into the node's own outputs. No co_await follows in this handler, so the
          // pointer is not carried across a suspension; the CSV stream, which runs later, gets its
          // own share of the data set instead.
          const NodeOutput* output = node->outputs.find(key);
          if (!output) co_return Response::detail(404, "Output key '" + key + "' not found in node outputs");
          const bool csv = req.param_text("format") == "csv";
          Response answer;
          if (csv) {
            auto ds = output->data.as_dataset();
            // A null data set means the output holds some other kind of value. The exception picks
            // up the route's prefix, so the client reads "Failed to download output: Output '...'
            // is not a data set" with the advice to ask for JSON.
            if (!ds) throw ValueError("Output '" + key + "' is not a data set; download it as JSON (format=json)");
            answer = csv_download(std::move(ds));
          } else {
            answer = json_download(output->data);
          }
          // Set only now because both branches above replace the whole answer, and a header set
          // earlier would be lost. For a node named scan and an output best, the helper is given
          // scan-best, the fallback name output, and .csv or .json.
          answer.headers.set("content-disposition",
                             "attachment; filename=\"" +
                                 download_file_name(node->config->name + "-" + key, "output", csv ? ".csv" : ".json") +
                                 "\"");
          co_return answer;
        });

  r.add("GET", "/workflows/{workflow_id}/nodes/{node_id}/cache", {kWorkflowId, kNodeId},
        {.tags = tags,
         .summary = "Get Node Cache Info",
         .description = "The node's output cache: its size and keys.",
         .response = &NodeCacheInfo::record_def(),
         .errors = not_found},
        [ctx](Request& req) -> awaitable<Response> {
          auto g = co_await path_workflow(*ctx, req);
          co_return record_answer(200, cache_info_of(*path_node(*g, req)));
        });

  r.add("DELETE", "/workflows/{workflow_id}/nodes/{node_id}/cache", {kWorkflowId, kNodeId},
        {.tags = tags,
         .summary = "Clear Node Cache",
         .description = "Empty the node's output cache; its status and current outputs stay.",
         .status = 204,
         .errors = not_found},
        [ctx](Request& req) -> awaitable<Response> {
          auto g = co_await path_workflow(*ctx, req);
          co_await ctx->engine->clear_node_cache(g, path_node(*g, req));
          co_return Response::empty(204);
        });

  r.add("GET", "/workflows/{workflow_id}/nodes/{node_id}/input-columns", {kWorkflowId, kNodeId},
        {.tags = tags,
         .summary = "Get Input Columns",
         .description = "The parameters each input of the node will carry, by name and role, read from what the "
                        "connected sources hold now; a source that has not run yet is said to be so.",
         .response = &InputColumnsResponse::record_def(),
         .errors = not_found},
        [ctx](Request& req) -> awaitable<Response> {
          auto g = co_await path_workflow(*ctx, req);
          // Called without co_await on the workflow as it stands, so asking for columns does not
          // wait for any source to run.
          co_return record_answer(200, input_columns_of(*g, *path_node(*g, req)));
        });

  r.add("GET", "/workflows/{workflow_id}/nodes/{node_id}/outputs/{output_key}/preview",
        {kWorkflowId, kNodeId, {.name = "output_key", .in = ParamIn::Path, .required = true},
         {.name = "rows", .kind = ParamKind::Integer, .default_value = 5,
          .description = "How many of a data set's first rows (at most 50)"}},
        {.tags = tags,
         .summary = "Get Output Preview",
         .description = "What one output of the node holds, at a glance, as a port shows it: whether the node holds "
                        "it (never running the node), how many designs, the columns with their roles and domains, "
                        "and a data set's first rows.",
         .response = &OutputPreview::record_def(),
         .errors = {{404, "Workflow or node not found, or the node has no such output"}}},
        [ctx](Request& req) -> awaitable<Response> {
          auto g = co_await path_workflow(*ctx, req);
          NodePtr node = path_node(*g, req);
          const std::string key = req.param_text("output_key");
          // Either source is enough. An output the node declares but has not produced yet can be
          // previewed as missing, and one it holds without declaring it is accepted too; 404 is
          // left for a key found in neither. The step that may execute the node is left out here
          // on purpose of the route's promise never to run it.
          if (!node->get_output_schema().contains(key) && !node->outputs.contains(key))
            co_return Response::detail(404, "Node '" + node->config->name + "' has no output '" + key + "'");
          // The row count is passed on as the client sent it, or as 5 when it was left out; it is
          // not adjusted in this handler.
          co_return record_answer(200, output_preview(*node, key, req.param_int("rows")));
        });

  r.add("GET", "/workflows/{workflow_id}/nodes/{node_id}/compatible-connections", {kWorkflowId, kNodeId},
        {.tags = tags,
         .summary = "Get Compatible Connections",
         .description = "The connections the node's outputs could make now to other nodes of the workflow.",
         .response_schema = array_schema("CompatibleConnectionResponse"),
         .errors = {{404, "Workflow or node not found"}, {500, "Compatible connections could not be determined"}},
         .schema_records = {&CompatibleConnection::record_def()},
         .failure = {.prefix = "Failed to get compatible connections: ", .status = 500}},
        [ctx](Request& req) -> awaitable<Response> {
          auto g = co_await path_workflow(*ctx, req);
          const auto found = g->get_compatible_connections(path_node(*g, req)->node_id);
          // The projection returns references into found, which therefore has to stay a named
          // local until the list has been written.
          co_return list_answer<CompatibleConnection>(found, [](const CompatibleConnection& c) -> const auto& {
            return c;
          });
        });
}

}  // namespace tarnova::api
