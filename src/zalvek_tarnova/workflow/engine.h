#pragma once
// The service's entry to all workflows. Every operation on a workflow that the
// HTTP handlers, the background tasks and later callers need is one function
// here: it finds what it works on, changes the live graph, and saves the
// workflow through the store. The engine holds no workflows itself.
//
// Failures: NotFoundError for a workflow or node that does not exist,
// ConflictError for a background task that is already under way, ValueError
// and TypeError for refused changes; the errors of node work pass through.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zalvek_tarnova/tasks/manager.h"
#include "zalvek_tarnova/workflow/document.h"
#include "zalvek_tarnova/workflow/graph.h"
#include "zalvek_tarnova/workflow/history.h"
#include "zalvek_tarnova/workflow/workflow_store.h"

namespace tarnova {

class ExecutionEngine {
 public:
  // The nodes it adds are bound to `node_services` (unbound when null). Every
  // change of a workflow's document is a version in `versions` (no history
  // is kept when it is null).
  explicit ExecutionEngine(std::shared_ptr<WorkflowStore> store,
                           std::shared_ptr<const NodeServices> node_services = nullptr,
                           std::shared_ptr<VersionStore> versions = nullptr);

  const std::shared_ptr<WorkflowStore>& storage() const { return store_; }
  const std::shared_ptr<VersionStore>& version_store() const { return versions_; }

  // ---- Workflows ----------------------------------------------------------

  // ValueError "Workflow '{id}' already exists"; the name is made unique among all workflows.
  awaitable<WorkflowPtr> create_workflow(const std::string& workflow_id, WorkflowMetadata metadata);
  // Under a new identifier ("workflow_" and 12 hexadecimal digits).
  awaitable<WorkflowPtr> create_workflow(WorkflowMetadata metadata);
  // A new name differing from the current one is made unique among the other workflows.
  awaitable<WorkflowPtr> update_workflow(const std::string& workflow_id, std::optional<std::string> name,
                                         std::optional<std::string> description);
  // The graph, or null.
  awaitable<WorkflowPtr> get_workflow(const std::string& workflow_id);
  // The graph; NotFoundError "Workflow '{id}' not found".
  awaitable<WorkflowPtr> require_workflow(const std::string& workflow_id);
  awaitable<bool> delete_workflow(const std::string& workflow_id);
  awaitable<std::vector<std::string>> list_workflows();
  // The live graphs in the store's order.
  awaitable<std::vector<WorkflowPtr>> all_workflows();
  awaitable<ExecutionSummary> execute_workflow(const std::string& workflow_id, bool parallel = true);
  // Saves the workflow through the store; a change of its document is recorded as a version.
  awaitable<void> save(const WorkflowPtr& workflow);

  // ---- Documents and history -------------------------------------------------

  // A new workflow from a document (see build_workflow): new ids, the name
  // (or `name`) made unique, the document's outputs restored. A document with
  // problems is a records::ValidationError listing them all, and nothing is made.
  awaitable<BuiltWorkflow> import_workflow(const WorkflowDocument& document, std::optional<std::string> name);
  // The versions of a workflow, oldest first; NotFoundError for an unknown workflow.
  awaitable<std::vector<VersionPtr>> list_versions(const std::string& workflow_id);
  // NotFoundError "Version {n} of workflow '{id}' not found".
  awaitable<VersionPtr> get_version(const std::string& workflow_id, std::int64_t version);
  // Makes version `n` the current workflow: nodes and connections it lacks go,
  // those it has come back under their ids, changed configurations are set
  // back; nodes it leaves as they are keep their caches. Recorded as a new version.
  awaitable<WorkflowPtr> restore_version(const std::string& workflow_id, std::int64_t version);

  // ---- Nodes of a workflow --------------------------------------------------

  // The node; NotFoundError "Node '{node_id}' not found in workflow".
  static NodePtr require_node(const WorkflowGraph& workflow, const std::string& node_id);
  // A node of a registered type under a new identifier: without a name it is
  // named after its type and identifier; the name is made unique in the workflow.
  awaitable<NodePtr> add_node(const WorkflowPtr& workflow, const std::string& node_type, json::object config);
  // Merges the given members into the configuration, validates, installs it,
  // and invalidates the node and its downstream nodes when the change asks for it.
  awaitable<NodePtr> update_node_config(const WorkflowPtr& workflow, const NodePtr& node, const json::object& changes);
  // Releases the node's stored cache objects, then removes it with its connections.
  awaitable<void> remove_node(const WorkflowPtr& workflow, const NodePtr& node);
  // Executes the node (and upstream nodes not yet run) and saves the workflow;
  // a node left failed is a ValueError with its message.
  awaitable<NodeOutputs> execute_node(const WorkflowPtr& workflow, const std::string& node_id);
  // Executes a node without outputs whose configuration asks for it.
  awaitable<void> auto_execute(const WorkflowPtr& workflow, const NodePtr& node);
  // Empties the node's in-memory cache and saves; the number of entries removed.
  awaitable<std::size_t> clear_node_cache(const WorkflowPtr& workflow, const NodePtr& node);
  // The registry key of a node's type, "unknown" for none.
  static std::string node_type_of(WorkflowNode& node);

  // ---- Connections ------------------------------------------------------------

  // Validates, connects (invalidating downstream) and saves.
  awaitable<ConnectionValidationResult> add_connection(const WorkflowPtr& workflow, const NodeConnection& connection);
  // False when there is no such connection; saves otherwise.
  awaitable<bool> remove_connection(const WorkflowPtr& workflow, const NodeConnection& connection);

  // ---- Background executions ----------------------------------------------------

  // ConflictError "Workflow '{id}' already has a running task: {task_id}".
  awaitable<TaskPtr> start_workflow_task(const WorkflowPtr& workflow, bool parallel);
  // ConflictError "Node '{node_id}' already has a running task: {task_id}".
  awaitable<TaskPtr> start_node_task(const WorkflowPtr& workflow, const std::string& node_id);

 private:
  // A background task of the workflow (of one node when `node_id` is given) running `work`.
  TaskPtr start_task(const WorkflowPtr& workflow, std::optional<std::string> node_id, TaskWork work);
  awaitable<std::string> unique_workflow_name(const std::string& name, const std::optional<std::string>& exclude);
  // Where every change of a workflow is committed: stores it, then records a
  // version when its document differs from the last one (or `summary` is
  // given: an import, a restore).
  awaitable<void> commit(const WorkflowPtr& workflow, std::optional<std::string> summary = std::nullopt);
  awaitable<void> record_version(const WorkflowPtr& workflow, std::optional<std::string> summary);
  std::shared_ptr<WorkflowStore> store_;
  std::shared_ptr<const NodeServices> node_services_;
  std::shared_ptr<VersionStore> versions_;
  // The last version's document as read, per workflow: a change compares with it.
  std::map<std::string, std::pair<std::int64_t, std::shared_ptr<const WorkflowDocument>>> last_documents_;
};

}  // namespace tarnova
