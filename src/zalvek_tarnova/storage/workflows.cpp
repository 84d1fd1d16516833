#include "zalvek_tarnova/storage/workflows.h"

#include "zalvek_tarnova/platform/errors.h"
#include "zalvek_tarnova/platform/logging.h"

namespace tarnova {

namespace {

logging::Logger& log() { return get_logger("zalvek_tarnova.storage.workflows"); }

std::shared_ptr<WorkflowStorage>& instance() {
  static std::shared_ptr<WorkflowStorage> storage;
  return storage;
}

}  // namespace

awaitable<void> WorkflowStorage::store_workflow(const std::string& workflow_id, WorkflowPtr workflow) {
  workflow->workflow_id = workflow_id;
  workflows_.set(workflow_id, std::move(workflow));
  co_return;
}

awaitable<WorkflowPtr> WorkflowStorage::get_workflow(const std::string& workflow_id) {
  const WorkflowPtr* w = workflows_.find(workflow_id);
  co_return w ? *w : nullptr;
}

awaitable<std::vector<std::string>> WorkflowStorage::list_workflows() {
  std::vector<std::string> ids;
  ids.reserve(workflows_.size());
  for (const auto& [id, w] : workflows_) ids.push_back(id);
  co_return ids;
}

awaitable<bool> WorkflowStorage::delete_workflow(const std::string& workflow_id) {
  const WorkflowPtr* found = workflows_.find(workflow_id);
  if (!found) co_return false;
  WorkflowPtr workflow = *found;
  // Copies: the clean-up waits, and the graph may change meanwhile.
  std::vector<NodePtr> nodes;
  for (const auto& [id, node] : workflow->nodes) nodes.push_back(node);
  for (const auto& node : nodes) {
    try {
      co_await node->cleanup_storage_resources();
    } catch (const std::exception& e) {
      log().warning("Failed to cleanup resources for node '" + node->node_id + "': " + e.what());
    }
  }
  // A concurrent delete may have removed it while the nodes cleaned up.
  workflows_.erase(workflow_id);
  co_return true;
}

awaitable<void> WorkflowStorage::clear_all() {
  workflows_.clear();
  co_return;
}

awaitable<json::object> WorkflowStorage::get_storage_stats() {
  std::size_t total_nodes = 0, total_connections = 0;
  for (const auto& [id, w] : workflows_) {
    total_nodes += w->nodes.size();
    total_connections += w->connections.size();
  }
  json::object stats;
  stats["total_workflows"] = workflows_.size();
  stats["total_nodes"] = total_nodes;
  stats["total_connections"] = total_connections;
  co_return stats;
}

std::shared_ptr<WorkflowStorage> get_workflow_storage() {
  auto& s = instance();
  if (!s) s = std::make_shared<WorkflowStorage>();
  return s;
}

void reset_workflow_storage() { instance().reset(); }

void set_workflow_storage(std::shared_ptr<WorkflowStorage> storage) { instance() = std::move(storage); }

}  // namespace tarnova
