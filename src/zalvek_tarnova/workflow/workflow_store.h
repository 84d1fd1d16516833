#pragma once
// Where the execution engine keeps workflows. The workflow store of the
// storage layer implements it; the engine is handed one and never reaches
// for the storage layer itself.
#include <string>
#include <vector>

#include "zalvek_tarnova/workflow/graph.h"

namespace tarnova {

class WorkflowStore {
 public:
  virtual ~WorkflowStore() = default;
  // Keeps (and, when persistence is on, saves) the graph under `workflow_id`;
  // UnavailableError, with the graph put back as it is stored, when it cannot be saved.
  virtual awaitable<void> store_workflow(const std::string& workflow_id, WorkflowPtr workflow) = 0;
  // The same for a save no request waits for: it never fails, it is retried.
  virtual awaitable<void> store_workflow_in_background(const std::string& workflow_id, WorkflowPtr workflow) {
    co_await store_workflow(workflow_id, std::move(workflow));
  }
  // The kept graph itself (so changes to it are seen by every caller), or null.
  virtual awaitable<WorkflowPtr> get_workflow(const std::string& workflow_id) = 0;
  // Identifiers in the store's order.
  virtual awaitable<std::vector<std::string>> list_workflows() = 0;
  // False for an unknown id; deletes the nodes' stored cache objects first.
  virtual awaitable<bool> delete_workflow(const std::string& workflow_id) = 0;
};

}  // namespace tarnova
