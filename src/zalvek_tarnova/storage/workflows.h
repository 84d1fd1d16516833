#pragma once
// The store of workflows: every workflow of the service as a live graph under
// its identifier, in the order they were first stored. The map is the truth;
// callers get the stored graph itself, so a change one makes is seen by all.
// With persistence on, every stored workflow is written through to the
// workflows, workflow_nodes and workflow_connections tables, and the tables
// are rebuilt into graphs, nodes and all, on first use after a restart.
#include <map>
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
  // The nodes it restores are bound to `node_services` (unbound when null).
  explicit WorkflowStorage(std::shared_ptr<const NodeServices> node_services = nullptr);
  virtual ~WorkflowStorage() = default;
  WorkflowStorage(const WorkflowStorage&) = delete;
  WorkflowStorage& operator=(const WorkflowStorage&) = delete;

  // Keeps the graph under `workflow_id` (its own identifier becomes that id);
  // a graph stored earlier under the id is replaced in its place.
  // With persistence on, a graph that cannot be saved is put back to what is
  // stored (or forgotten, if it never was) and UnavailableError is raised.
  awaitable<void> store_workflow(const std::string& workflow_id, WorkflowPtr workflow) override;
  // For saves no request waits for (background executions): a failure is
  // retried until it succeeds, with /health degraded meanwhile.
  awaitable<void> store_workflow_in_background(const std::string& workflow_id, WorkflowPtr workflow) override;
  // The stored graph, or null.
  awaitable<WorkflowPtr> get_workflow(const std::string& workflow_id) override;
  awaitable<std::vector<std::string>> list_workflows() override;
  // False for an unknown id; otherwise deletes its rows (UnavailableError when
  // they cannot be, the workflow then stays), then the nodes' cached objects.
  awaitable<bool> delete_workflow(const std::string& workflow_id) override;
  // Empties the store and the three tables; no node clean-up, no restore first.
  awaitable<void> clear_all();
  // {"total_workflows", "total_nodes", "total_connections"}
  awaitable<json::object> get_storage_stats();
  bool persistence_enabled() const { return persistence_enabled_; }

 private:
  awaitable<void> ensure_restored();
  awaitable<void> restore();
  // Each answers the failure's reason, or nullopt once written.
  awaitable<std::optional<std::string>> persist(const std::string& workflow_id, WorkflowPtr workflow);
  awaitable<std::optional<std::string>> delete_rows(const std::string& workflow_id);
  // Puts the workflow back to its stored rows after `changed` could not be saved.
  awaitable<void> roll_back(const std::string& workflow_id, const WorkflowPtr& changed);
  awaitable<void> retry_pending(std::weak_ptr<bool> alive);
  void report_pending();

  // The rows of each workflow as last read or written: what it returns to.
  struct StoredWorkflow {
    db::NamedRow workflow;
    std::vector<db::NamedRow> nodes, connections;
  };
  std::map<std::string, StoredWorkflow> stored_;
  // Workflows whose background save is being retried, and why it failed last.
  std::set<std::string> pending_;
  std::string last_reason_;
  bool retrying_ = false;
  // Expires with the store: the retry loop stops then.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  // Every map operation is synchronous on the one event loop, so no caller
  // ever sees the map half-changed; waits happen only outside them.
  IndexedMap<WorkflowPtr> workflows_;
  // Workflows whose last save failed: their next successful save is announced.
  std::set<std::string> unsaved_;
  bool persistence_enabled_;
  std::shared_ptr<const NodeServices> node_services_;
  RestoreOnce restore_;
};

std::shared_ptr<WorkflowStorage> get_workflow_storage();
void reset_workflow_storage();
void set_workflow_storage(std::shared_ptr<WorkflowStorage> storage);

}  // namespace tarnova
