#pragma once
// The store of workflows: every workflow of the service as a live graph under
// its identifier, in the order they were first stored. The map is the truth;
// callers get the stored graph itself, so a change one makes is seen by all.
// With persistence on, every stored workflow is written through to the
// workflows, workflow_nodes and workflow_connections tables, and the tables
// are rebuilt into graphs, nodes and all, on first use after a restart.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zalvek_tarnova/platform/json.h"
#include "zalvek_tarnova/platform/records.h"
#include "zalvek_tarnova/storage/object_store.h"
#include "zalvek_tarnova/workflow/graph.h"
#include "zalvek_tarnova/workflow/workflow_store.h"

namespace tarnova {

class WorkflowStorage : public WorkflowStore {
 public:
  WorkflowStorage();
  virtual ~WorkflowStorage() = default;
  WorkflowStorage(const WorkflowStorage&) = delete;
  WorkflowStorage& operator=(const WorkflowStorage&) = delete;

  // Keeps the graph under `workflow_id` (its own identifier becomes that id);
  // a graph stored earlier under the id is replaced in its place.
  awaitable<void> store_workflow(const std::string& workflow_id, WorkflowPtr workflow) override;
  // The stored graph, or null.
  awaitable<WorkflowPtr> get_workflow(const std::string& workflow_id) override;
  awaitable<std::vector<std::string>> list_workflows() override;
  // False for an unknown id; otherwise deletes the nodes' cached objects first.
  awaitable<bool> delete_workflow(const std::string& workflow_id) override;
  // Empties the store and the three tables; no node clean-up, no restore first.
  awaitable<void> clear_all();
  // {"total_workflows", "total_nodes", "total_connections"}
  awaitable<json::object> get_storage_stats();
  bool persistence_enabled() const { return persistence_enabled_; }

 private:
  awaitable<void> ensure_restored();
  awaitable<void> restore();
  awaitable<void> persist(const std::string& workflow_id, WorkflowPtr workflow);
  awaitable<void> delete_rows(const std::string& workflow_id);

  // Every map operation is synchronous on the one event loop, so no caller
  // ever sees the map half-changed; waits happen only outside them.
  IndexedMap<WorkflowPtr> workflows_;
  // Workflows whose last save failed: their next successful save is announced.
  std::set<std::string> unsaved_;
  bool persistence_enabled_;
  RestoreOnce restore_;
};

std::shared_ptr<WorkflowStorage> get_workflow_storage();
void reset_workflow_storage();
void set_workflow_storage(std::shared_ptr<WorkflowStorage> storage);

}  // namespace tarnova
