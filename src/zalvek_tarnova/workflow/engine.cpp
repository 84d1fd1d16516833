#include "zalvek_tarnova/workflow/engine.h"

#include <set>

#include "zalvek_tarnova/platform/errors.h"

namespace tarnova {

ExecutionEngine::ExecutionEngine(std::shared_ptr<WorkflowStorage> storage)
    : storage_(storage ? std::move(storage) : get_workflow_storage()) {}

awaitable<std::string> ExecutionEngine::unique_workflow_name(const std::string& name,
                                                             const std::optional<std::string>& exclude) {
  std::set<std::string> names;
  for (const auto& id : co_await storage_->list_workflows()) {
    if (exclude && id == *exclude) continue;
    if (WorkflowPtr w = co_await storage_->get_workflow(id)) names.insert(w->metadata.name);
  }
  co_return make_name_unique(name, names);
}

awaitable<WorkflowPtr> ExecutionEngine::create_workflow(const std::string& workflow_id, WorkflowMetadata metadata) {
  if (co_await storage_->get_workflow(workflow_id)) throw ValueError("Workflow '" + workflow_id + "' already exists");
  metadata.name = co_await unique_workflow_name(metadata.name, std::nullopt);
  auto graph = std::make_shared<WorkflowGraph>(workflow_id, std::move(metadata));
  co_await storage_->store_workflow(workflow_id, graph);
  co_return graph;
}

awaitable<WorkflowPtr> ExecutionEngine::update_workflow(const std::string& workflow_id,
                                                        std::optional<std::string> name,
                                                        std::optional<std::string> description) {
  WorkflowPtr graph = co_await storage_->get_workflow(workflow_id);
  if (!graph) throw ValueError("Workflow '" + workflow_id + "' not found");
  if (name && *name != graph->metadata.name) graph->metadata.name = co_await unique_workflow_name(*name, workflow_id);
  if (description) graph->metadata.description = std::move(description);
  graph->metadata.updated_at = now();
  co_await storage_->store_workflow(workflow_id, graph);
  co_return graph;
}

awaitable<WorkflowPtr> ExecutionEngine::get_workflow(const std::string& workflow_id) {
  co_return co_await storage_->get_workflow(workflow_id);
}

awaitable<bool> ExecutionEngine::delete_workflow(const std::string& workflow_id) {
  co_return co_await storage_->delete_workflow(workflow_id);
}

awaitable<std::vector<std::string>> ExecutionEngine::list_workflows() { co_return co_await storage_->list_workflows(); }

awaitable<json::object> ExecutionEngine::execute_workflow(const std::string& workflow_id, bool parallel) {
  WorkflowPtr graph = co_await storage_->get_workflow(workflow_id);
  if (!graph) throw ValueError("Workflow '" + workflow_id + "' not found");
  json::object summary = co_await graph->execute(parallel);
  co_await storage_->store_workflow(workflow_id, graph);
  co_return summary;
}

}  // namespace tarnova
