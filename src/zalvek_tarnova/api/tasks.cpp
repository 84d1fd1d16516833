// Background tasks over HTTP: start whole-workflow and node executions, list
// and show tasks with their progress, cancel them, clear out old ones.
#include "zalvek_tarnova/api/tasks.h"

#include "zalvek_tarnova/api/endpoint_groups.h"
#include "zalvek_tarnova/api/workflow_dependencies.h"

namespace tarnova::api {

using http::Param;
using http::ParamIn;
using http::ParamKind;
using http::Request;
using http::Response;

namespace {

// Shared answer of both background endpoints. The task id in it is what a client passes to
// /tasks/{task_id} to follow the work, or to the cancel endpoint to stop it.
Response background_json(const std::string& task_id, std::string message) {
  return Response::json_text(200, records::to_text(BackgroundExecutionResponse{task_id, std::move(message)}));
}

}  // namespace

const records::RecordDef<TaskListResponse>& TaskListResponse::record_def() {
  static const auto def = records::RecordDef<TaskListResponse>("TaskListResponse", "A list of tasks.")
                              .field("tasks", &TaskListResponse::tasks,
                                     {.required = true, .description = "The tasks, in creation order"})
                              .field("total", &TaskListResponse::total,
                                     {.required = true, .description = "Number of tasks listed"});
  return def;
}

// Used by both cleanup and cancel, which report their outcome as a sentence; a client that needs a
// task's state has to read the task itself.
const records::RecordDef<TaskActionResponse>& TaskActionResponse::record_def() {
  static const auto def =
      records::RecordDef<TaskActionResponse>("TaskActionResponse", "What a request about tasks did.")
          .field("message", &TaskActionResponse::message, {.required = true, .description = "What was done"});
  return def;
}

// `parallel` is not marked as required, so a body may leave it out and the member keeps the
// default of the record.
const records::RecordDef<BackgroundExecutionRequest>& BackgroundExecutionRequest::record_def() {
  static const auto def =
      records::RecordDef<BackgroundExecutionRequest>("BackgroundExecutionRequest",
                                                     "Options of a background workflow execution.")
          .field("parallel", &BackgroundExecutionRequest::parallel,
                 {.description = "Whether independent nodes execute concurrently"});
  return def;
}

const records::RecordDef<BackgroundExecutionResponse>& BackgroundExecutionResponse::record_def() {
  static const auto def =
      records::RecordDef<BackgroundExecutionResponse>("BackgroundExecutionResponse",
                                                      "A background execution that has been started.")
          .field("task_id", &BackgroundExecutionResponse::task_id, {.required = true})
          .field("message", &BackgroundExecutionResponse::message, {.required = true});
  return def;
}

// Registers the task endpoints. "/tasks/list" also fits the pattern "/tasks/{task_id}" for GET, so
// it is registered first; keep that order, since a router that takes the first match would
// otherwise look for a task called "list".
void register_task_routes(http::Router& r, const Context& ctx) {
  const std::vector<std::string> tags{"Task Management"};
  // The path parameters are declared once and reused; their names have to equal the placeholders
  // in the paths and the names the handlers ask for.
  const Param task_id{.name = "task_id", .in = ParamIn::Path, .required = true};
  const Param workflow_id{.name = "workflow_id", .in = ParamIn::Path, .required = true};

  r.add("GET", "/tasks/list",
        {{.name = "workflow_id", .description = "Only tasks of this workflow"},
         {.name = "status_filter", .description = "Only tasks with this status"}},
        {.tags = tags,
         .summary = "List Tasks",
         .description = "Tasks in creation order, optionally filtered by workflow and status.",
         .response = &TaskListResponse::record_def(),
         .errors = {{400, "Invalid status filter"}}},
        [ctx](Request& req) -> awaitable<Response> {
          const std::string filter = req.param_text("status_filter");
          std::optional<TaskStatus> status;
          // An empty text means no filter. Other texts must name a status, because dropping an
          // unknown one would return an unfiltered list that looks like a filtered one.
          if (!filter.empty()) {
            status = records::from_text<TaskStatus>(std::string_view(filter));
            if (!status) {
              std::string valid;
              // Builds the quoted list for the error text from the enum's own table, so it follows
              // changes there. Two values a and b give 'a' and then 'a', 'b', which the message
              // wraps in square brackets.
              for (const auto& [v, text] : records::EnumTraits<TaskStatus>::values)
                valid += (valid.empty() ? "'" : ", '") + std::string(text) + "'";
              co_return Response::detail(400, "Invalid status filter: " + filter + ". Valid values: [" + valid + "]");
            }
          }
          // Stays empty when no workflow is given, so the task manager can tell "no filter" from
          // an id that happens to be empty.
          std::optional<std::string> wf;
          if (!req.param_text("workflow_id").empty()) wf = req.param_text("workflow_id");
          TaskListResponse list;
          // Each task is copied into the answer, so the list written out is a snapshot, separate
          // from the manager's task objects.
          for (const auto& t : ctx->tasks.list_tasks(wf, status)) list.tasks.push_back(*t);
          // Counted after filtering, so it equals the length of `tasks` and not the number of
          // tasks the manager holds.
          list.total = static_cast<std::int64_t>(list.tasks.size());
          co_return Response::json_text(200, records::to_text(list));
        });

  r.add("DELETE", "/tasks/cleanup",
        {{.name = "max_age_hours",
          .kind = ParamKind::Integer,
          .default_value = 24,
          .description = "Remove finished tasks older than this many hours"}},
        {.tags = tags,
         .summary = "Cleanup Old Tasks",
         .description = "Remove old finished tasks.",
         .response = &TaskActionResponse::record_def()},
        [ctx](Request& req) -> awaitable<Response> {
          // The parameter is a whole number of hours, 24 when left out, and is widened to the
          // double that the manager takes. Finding nothing to remove is not an error: the answer
          // is still 200, with "Removed 0 old tasks".
          const int removed =
              ctx->tasks.cleanup_old_tasks(static_cast<double>(req.param_int("max_age_hours")));
          co_return record_answer(200, TaskActionResponse{"Removed " + std::to_string(removed) + " old tasks"});
        });

  r.add("GET", "/tasks/{task_id}", {task_id},
        {.tags = tags,
         .summary = "Get Task",
         .description = "One task with its status and progress.",
         .response = &TaskInfo::record_def(),
         .errors = {{404, "Task not found"}}},
        [ctx](Request& req) -> awaitable<Response> {
          const std::string id = req.param_text("task_id");
          auto t = ctx->tasks.get_task(id);
          // get_task() gives a null pointer for an unknown id, so this test must come before the
          // task is written out.
          if (!t) co_return Response::detail(404, "Task '" + id + "' not found");
          co_return Response::json_text(200, records::to_text(*t));
        });

  r.add("POST", "/tasks/{task_id}/cancel", {task_id},
        {.tags = tags,
         .summary = "Cancel Task",
         .description = "Request cancellation; the task ends cancelled once its work has stopped.",
         .response = &TaskActionResponse::record_def(),
         .errors = {{404, "Task not found"}, {400, "Task is not running"}}},
        [ctx](Request& req) -> awaitable<Response> {
          const std::string id = req.param_text("task_id");
          auto& tm = ctx->tasks;
          // Cancelling is tried first, and the task is looked up only after a refusal, to tell the
          // two reasons apart: no such task gives 404, while a task that exists but is not running
          // gives 400 with its present status.
          if (!tm.cancel_task(id)) {
            auto t = tm.get_task(id);
            if (!t) co_return Response::detail(404, "Task '" + id + "' not found");
            co_return Response::detail(400, "Task '" + id + "' is not running (status: " +
                                                std::string(records::to_text(t->status)) + ")");
          }
          // Confirms the request, not the end of the task. A client that needs to know when the
          // work has stopped has to keep reading the task's status.
          co_return record_answer(200, TaskActionResponse{"Cancellation requested for task '" + id + "'"});
        });

  r.add<BackgroundExecutionRequest>(
      "POST", "/tasks/workflows/{workflow_id}/execute-background", {workflow_id},
      {.tags = tags,
       .summary = "Execute Workflow Background",
       .description = "Start executing the whole workflow as a background task. The body is optional.",
       .response = &BackgroundExecutionResponse::record_def(),
       .errors = {{404, "Workflow not found"}, {409, "The workflow already has a running task"}},
       .body_optional = true},
      [ctx](Request& req, BackgroundExecutionRequest& options) -> awaitable<Response> {
        // The result is used without a null test, so path_workflow() must leave by an exception
        // when the workflow does not exist; the 404 declared above is not produced in this
        // handler.
        auto g = co_await path_workflow(*ctx, req);
        // Waits for the task to be started and then answers with its id. No 409 is produced here
        // either, so the refusal of a second running task has to come out of this call.
        TaskPtr task = co_await ctx->engine->start_workflow_task(g, options.parallel);
        co_return background_json(task->task_id, "Workflow execution started in background");
      });

  r.add("POST", "/tasks/workflows/{workflow_id}/nodes/{node_id}/execute-background",
        {workflow_id, {.name = "node_id", .in = ParamIn::Path, .required = true}},
        {.tags = tags,
         .summary = "Execute Node Background",
         .description = "Start executing one node (and whatever upstream has not run) as a background task.",
         .response = &BackgroundExecutionResponse::record_def(),
         .errors = {{404, "Workflow or node not found"}, {409, "The node already has a running task"}}},
        [ctx](Request& req) -> awaitable<Response> {
          auto g = co_await path_workflow(*ctx, req);
          const std::string node_id = req.param_text("node_id");
          // Checked before the start, so an unknown node gets a 404 that names both the node and
          // the workflow, and no task is created for it.
          if (!g->get_node(node_id))
            co_return Response::detail(404, "Node '" + node_id + "' not found in workflow '" + g->workflow_id + "'");
          // Passes on the same workflow object in which the node was just found, so the check and
          // the start refer to the same graph.
          TaskPtr task = co_await ctx->engine->start_node_task(g, node_id);
          co_return background_json(task->task_id, "Node execution started in background");
        });
}

}  // namespace tarnova::api
