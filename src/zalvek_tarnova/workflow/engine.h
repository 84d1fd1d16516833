#pragma once
// The service's entry to all workflows: creates, renames, lists, fetches,
// deletes and executes them through the workflow store, and keeps workflow
// names unique. It holds no workflows itself.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zalvek_tarnova/storage/workflows.h"
#include "zalvek_tarnova/workflow/graph.h"

namespace tarnova {

class ExecutionEngine {
 public:
  // Without a store, the process-wide one.
  explicit ExecutionEngine(std::shared_ptr<WorkflowStorage> storage = nullptr);

  const std::shared_ptr<WorkflowStorage>& storage() const { return storage_; }

  awaitable<WorkflowPtr> create_workflow(const std::string& workflow_id, WorkflowMetadata metadata);
  awaitable<WorkflowPtr> update_workflow(const std::string& workflow_id, std::optional<std::string> name,
                                         std::optional<std::string> description);
  awaitable<WorkflowPtr> get_workflow(const std::string& workflow_id);
  awaitable<bool> delete_workflow(const std::string& workflow_id);
  awaitable<std::vector<std::string>> list_workflows();
  awaitable<json::object> execute_workflow(const std::string& workflow_id, bool parallel = true);

 private:
  awaitable<std::string> unique_workflow_name(const std::string& name, const std::optional<std::string>& exclude);
  std::shared_ptr<WorkflowStorage> storage_;
};

}  // namespace tarnova
