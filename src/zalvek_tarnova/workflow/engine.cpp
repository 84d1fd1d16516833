/*
 * Creates, edits, runs, versions and deletes stored workflows on behalf of callers. Edits change
 * the in-memory graph and then go through commit, which stores the graph and, when there is a
 * version store, records its document as a version if it differs from the last one. Executions
 * take another path: execute_then_save runs the graph or one node and stores the result without
 * recording a version. Background tasks wrap that same helper, so a direct run and a task leave
 * the same kind of state behind. Import and restore go the opposite way, from a document back to a
 * graph, and end in commit too.
 */
#include "zalvek_tarnova/workflow/engine.h"

#include <exception>
#include <functional>
#include <optional>
#include <algorithm>
#include <set>

#include "zalvek_tarnova/nodes/registry.h"
#include "zalvek_tarnova/platform/errors.h"
#include "zalvek_tarnova/platform/ids.h"
#include "zalvek_tarnova/platform/logging.h"

namespace tarnova {

namespace {

logging::Logger& node_log() { return get_logger("zalvek_tarnova.api.workflow_nodes"); }

// Runs an execution and saves the workflow whatever its outcome: the statuses,
// errors and caches it leaves are what a restart must bring back, a failure's
// as much as a success's.
template <class T>
awaitable<T> execute_then_save(WorkflowStore& store, const WorkflowPtr& workflow, std::function<awaitable<T>()> run,
                               bool in_background = false) {
  // Stays empty when the run throws, and spares T from needing a default constructor.
  std::optional<T> result;
  std::exception_ptr failure;
  try {
    result.emplace(co_await run());
  } catch (...) {
    // C++ does not allow co_await inside a catch handler, so the exception is parked here and the
    // save runs after the block.
    failure = std::current_exception();
  }
  if (in_background)
    co_await store.store_workflow_in_background(workflow->workflow_id, workflow);
  else
    co_await store.store_workflow(workflow->workflow_id, workflow);
  // The caller sees the run's own exception, but only after the save. Past this line the result is
  // known to be set.
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*result);
}

}  // namespace

// Both `node_services` and `versions` may be null: without services nodes are left unbound, and
// without a version store commit only stores and list_versions returns an empty list. The workflow
// store is used without a check and must be given.
ExecutionEngine::ExecutionEngine(std::shared_ptr<WorkflowStore> store, std::shared_ptr<const NodeServices> node_services,
                                 std::shared_ptr<VersionStore> versions)
    : store_(std::move(store)), node_services_(std::move(node_services)), versions_(std::move(versions)) {}

// ---- Workflows ---------------------------------------------------------------

awaitable<std::string> ExecutionEngine::unique_workflow_name(const std::string& name,
                                                             const std::optional<std::string>& exclude) {
  // `exclude` is the workflow being renamed; counting its present name as taken would make it
  // clash with itself.
  std::set<std::string> names;
  for (const auto& id : co_await store_->list_workflows()) {
    if (exclude && id == *exclude) continue;
    // The coroutine may suspend between listing the ids and loading each one, so an id that no
    // longer yields a workflow is skipped.
    if (WorkflowPtr w = co_await store_->get_workflow(id)) names.insert(w->metadata.name);
  }
  co_return make_name_unique(name, names, records::kStoredNameChars);
}

awaitable<WorkflowPtr> ExecutionEngine::create_workflow(const std::string& workflow_id, WorkflowMetadata metadata) {
  if (co_await store_->get_workflow(workflow_id)) throw ValueError("Workflow '" + workflow_id + "' already exists");
  metadata.name = co_await unique_workflow_name(metadata.name, std::nullopt);
  auto graph = std::make_shared<WorkflowGraph>(workflow_id, std::move(metadata));
  // Read from the graph because `metadata` has been moved into it; by now the name is the unique
  // one, which is what the history should show.
  std::optional<std::string> summary = "created workflow '" + graph->metadata.name + "'";
  co_await commit(graph, std::move(summary));
  co_return graph;
}

awaitable<WorkflowPtr> ExecutionEngine::create_workflow(WorkflowMetadata metadata) {
  co_return co_await create_workflow(short_id("workflow_"), std::move(metadata));
}

// An absent name or description means "leave as it is"; an empty description is a value and is
// stored. No summary is passed to commit, so the history text comes from comparing documents, and
// an update that changes nothing in the document adds no version.
awaitable<WorkflowPtr> ExecutionEngine::update_workflow(const std::string& workflow_id,
                                                        std::optional<std::string> name,
                                                        std::optional<std::string> description) {
  WorkflowPtr graph = co_await require_workflow(workflow_id);
  if (name && *name != graph->metadata.name) graph->metadata.name = co_await unique_workflow_name(*name, workflow_id);
  if (description) graph->metadata.description = std::move(description);
  graph->metadata.updated_at = now();
  co_await commit(graph);
  co_return graph;
}

awaitable<WorkflowPtr> ExecutionEngine::get_workflow(const std::string& workflow_id) {
  co_return co_await store_->get_workflow(workflow_id);
}

awaitable<WorkflowPtr> ExecutionEngine::require_workflow(const std::string& workflow_id) {
  WorkflowPtr graph = co_await store_->get_workflow(workflow_id);
  if (!graph) throw NotFoundError("Workflow '" + workflow_id + "' not found");
  co_return graph;
}

// Returns false for an unknown id instead of throwing, and before any task is cancelled.
awaitable<bool> ExecutionEngine::delete_workflow(const std::string& workflow_id) {
  if (!co_await store_->get_workflow(workflow_id)) co_return false;
  // Its work stops first: a task computing on for a deleted workflow would
  // report a result nobody can see, and write its caches to the stores.
  auto& tm = get_task_manager();
  // The wait is bounded: tasks still running after it are logged and the deletion goes ahead
  // regardless.
  const auto left = co_await tm.wait_for(tm.cancel_tasks(workflow_id), std::chrono::seconds(10));
  for (const auto& t : left)
    get_logger("zalvek_tarnova.workflow.engine")
        .warning("Task '" + t->task_id + "' of deleted workflow '" + workflow_id + "' did not stop within 10 s");
  const bool deleted = co_await store_->delete_workflow(workflow_id);
  // Its versions go with it.
  if (deleted && versions_) {
    // Entries are matched by version number, and create_workflow accepts a caller's id, so a
    // leftover entry could be taken for the document of a later workflow with the same id.
    last_documents_.erase(workflow_id);
    co_await versions_->delete_versions(workflow_id);
  }
  co_return deleted;
}

awaitable<std::vector<std::string>> ExecutionEngine::list_workflows() { co_return co_await store_->list_workflows(); }

awaitable<std::vector<WorkflowPtr>> ExecutionEngine::all_workflows() {
  std::vector<WorkflowPtr> out;
  for (const auto& id : co_await store_->list_workflows())
    if (WorkflowPtr g = co_await store_->get_workflow(id)) out.push_back(std::move(g));
  co_return out;
}

awaitable<ExecutionSummary> ExecutionEngine::execute_workflow(const std::string& workflow_id, bool parallel) {
  WorkflowPtr graph = co_await require_workflow(workflow_id);
  // The callable holds the graph by shared pointer, so the graph stays alive for the whole run.
  // Calling it only produces the awaitable that execute_then_save awaits.
  std::function<awaitable<ExecutionSummary>()> run = [graph, parallel] { return graph->execute(parallel); };
  co_return co_await execute_then_save(*store_, graph, std::move(run));
}

awaitable<void> ExecutionEngine::save(const WorkflowPtr& workflow) { co_await commit(workflow); }

// The order matters: the graph is stored before its version is attempted, so trouble with the
// history cannot cost the user the change. A missing summary tells record_version to derive one,
// or to record nothing if the document is unchanged.
awaitable<void> ExecutionEngine::commit(const WorkflowPtr& workflow, std::optional<std::string> summary) {
  co_await store_->store_workflow(workflow->workflow_id, workflow);
  if (versions_) co_await record_version(workflow, std::move(summary));
}

// Turns the graph into document text and compares it with the newest recorded text. Since the same
// workflow gives the same bytes, a string comparison is enough to detect a change. Standard
// exceptions are logged here and do not reach the caller.
awaitable<void> ExecutionEngine::record_version(const WorkflowPtr& workflow, std::optional<std::string> summary) {
  const std::string id = workflow->workflow_id;
  try {
    auto document = std::make_shared<const WorkflowDocument>(document_of(*workflow));
    std::string text = document->to_text();
    const std::vector<VersionPtr> versions = co_await versions_->versions(id);
    const VersionPtr last = versions.empty() ? nullptr : versions.back();
    // A save that changed nothing of the document (an execution, a cache
    // cleared) is no version.
    if (last && last->document == text && !summary) co_return;
    // Finds the parsed form of the last version, and must only be called when `last` is set. If
    // the map holds {4, document} and the last version is 4, that document is reused; with no
    // entry or another number, as after a restart, the stored text is parsed.
    auto previous = [&]() -> std::shared_ptr<const WorkflowDocument> {
      if (auto it = last_documents_.find(id); it != last_documents_.end() && it->second.first == last->version)
        return it->second.second;
      return std::make_shared<const WorkflowDocument>(WorkflowDocument::parse_text(last->document));
    };
    // The summary has four cases. Given with an earlier version, it gains the differences, as in
    // "restored version 3: ..."; given without one, it stays as it is. Not given, it is "created
    // workflow ..." for a first version and the plain difference text otherwise. A given summary
    // is recorded even if the text is unchanged.
    if (summary && last) {
      // A restore says what it changed, too.
      const auto before = previous();
      const WorkflowDiff diff = diff_documents(*before, *document);
      if (!diff.empty()) *summary += ": " + summary_of(diff, *before, *document);
    } else if (!summary) {
      if (!last) {
        summary = "created workflow '" + workflow->metadata.name + "'";
      } else {
        const auto before = previous();
        summary = summary_of(diff_documents(*before, *document), *before, *document);
      }
    }
    // The 0 is a placeholder; the real number is the one add_version returns.
    WorkflowVersion version{.version = 0, .created_at = now(), .summary = std::move(*summary), .document = std::move(text)};
    const std::int64_t number = co_await versions_->add_version(id, std::move(version), max_workflow_versions());
    // Set only after add_version has succeeded, so the remembered document belongs to a recorded
    // number. The next change can then be compared without parsing the stored text.
    last_documents_[id] = {number, std::move(document)};
  } catch (const std::exception& e) {
    // The change itself is saved; the next version compares with the last one
    // recorded and so says this change too.
    get_logger("zalvek_tarnova.workflow.engine")
        .error("Could not record a version of workflow '" + id + "': " + e.what());
  }
}

// ---- Documents and history -------------------------------------------------------

awaitable<BuiltWorkflow> ExecutionEngine::import_workflow(const WorkflowDocument& document,
                                                          std::optional<std::string> name) {
  // A name given by the caller is checked before anything is built, so a bad one costs no work. A
  // name taken from the document does not pass through these two checks.
  if (name) {
    records::check_no_slash(*name);
    records::check_max_chars(*name, records::kStoredNameChars);
  }
  // Findings are located under "body", for example ["body", "nodes", 2, ...], so they point into
  // the request that carried the document.
  json::array loc;
  loc.emplace_back(json::string("body"));
  BuiltWorkflow built = co_await build_workflow(document, short_id("workflow_"), node_services_, std::move(loc));
  WorkflowGraph& g = *built.graph;
  const std::string wanted = name ? *name : g.metadata.name;
  // Nothing needs excluding here, because the imported workflow is not in the store yet.
  g.metadata.name = co_await unique_workflow_name(wanted, std::nullopt);
  // Runs before the commit so that the first stored state already has the outputs. The document
  // knows its nodes by their old ids, hence the map to the fresh ones.
  co_await restore_document_outputs(g, document, built.node_ids);
  std::optional<std::string> summary = "imported workflow '" + g.metadata.name + "'";
  co_await commit(built.graph, std::move(summary));
  co_return built;
}

awaitable<std::vector<VersionPtr>> ExecutionEngine::list_versions(const std::string& workflow_id) {
  // Called for its exception: an unknown workflow is an error, while an empty list means that the
  // workflow exists but has no history.
  co_await require_workflow(workflow_id);
  if (!versions_) co_return std::vector<VersionPtr>{};
  co_return co_await versions_->versions(workflow_id);
}

// Searches the listed versions one by one. With no version store the list is empty, so any number
// ends in the not-found error.
awaitable<VersionPtr> ExecutionEngine::get_version(const std::string& workflow_id, std::int64_t version) {
  for (const auto& v : co_await list_versions(workflow_id))
    if (v->version == version) co_return v;
  throw NotFoundError("Version " + std::to_string(version) + " of workflow '" + workflow_id + "' not found");
}

// Changes the live graph into the one a version describes, keeping node ids. After planning, the
// order is: drop connections, drop nodes, add or reconfigure nodes, make missing connections, set
// the metadata, commit. Connections are dropped while both ends still exist and made only once
// both ends exist again. The restore is itself recorded as a new version, so later versions are
// not rewound.
awaitable<WorkflowPtr> ExecutionEngine::restore_version(const std::string& workflow_id, std::int64_t number) {
  WorkflowPtr g = co_await require_workflow(workflow_id);
  const VersionPtr version = co_await get_version(workflow_id, number);
  const WorkflowDocument doc = WorkflowDocument::parse_text(version->document);
  auto& registry = get_node_registry();

  // Everything that can fail is made first, so that a refused restore leaves the workflow as it is.
  struct Replacement {
    std::string node_id;
    std::shared_ptr<NodeConfig> config;  // a changed configuration of a kept node
    NodePtr node;                        // a node to add (under its old id)
  };
  // Holds only nodes that need work. In each entry exactly one of `config` and `node` is set, and
  // the apply loop below chooses by `node`.
  std::vector<Replacement> plan;
  std::set<std::string> wanted;
  for (const auto& dn : doc.nodes.items) {
    wanted.insert(dn.id);
    NodePtr current = g->get_node(dn.id);
    // Same id and same type means the node object is kept and at most gets a new configuration. A
    // missing node, or one whose type differs, is built anew under the old id.
    if (current && node_type_of(*current) == dn.type) {
      // An identical configuration puts nothing in the plan, so the node is not replaced or
      // reconfigured and this step does not disturb its outputs.
      if (json::value(dn.config) == current->config->to_json()) continue;
      plan.push_back({dn.id, registry.get_config_class(dn.type).create(json::value(dn.config)), nullptr});
      continue;
    }
    NodePtr node = registry.create_node(dn.type, dn.id, json::value(dn.config));
    if (node_services_) node->bind_services(node_services_);
    plan.push_back({dn.id, nullptr, std::move(node)});
  }

  std::set<DocumentConnection> keep(doc.connections.items.begin(), doc.connections.items.end());
  // Iterates over a copy, because remove_connection changes the graph's own list. If the version
  // has a to b and the graph now has a to b and b to c, the first stays and the second goes.
  for (const auto& c : std::vector<NodeConnection>(g->connections)) {
    const DocumentConnection dc{c.source_node_id, c.source_output_key, c.target_node_id, c.target_input_key};
    if (keep.contains(dc) && wanted.contains(c.source_node_id) && wanted.contains(c.target_node_id)) continue;
    co_await g->remove_connection(c.source_node_id, c.target_node_id, c.source_output_key, c.target_input_key);
  }
  // The ids are collected first because remove_node alters the map that would otherwise be
  // iterated.
  std::vector<std::string> present;
  for (const auto& [id, node] : g->nodes) present.push_back(id);
  for (const auto& id : present) {
    // A planned entry with a node under an id already present is a change of type: the old node
    // has to go before the new one can take its id.
    const bool replaced = std::any_of(plan.begin(), plan.end(), [&](const Replacement& r) { return r.node_id == id && r.node; });
    if (wanted.contains(id) && !replaced) continue;
    NodePtr node = g->get_node(id);
    co_await node->cleanup_storage_resources();
    g->remove_node(id);
  }
  for (auto& r : plan) {
    if (r.node) {
      g->add_node(r.node);
      continue;
    }
    NodePtr node = g->get_node(r.node_id);
    // Keeps the old configuration alive past the swap, since on_config_changed is given both.
    std::shared_ptr<const NodeConfig> old = node->config;
    node->config = r.config;
    co_await node->on_config_changed(*old, *r.config);
    // A node that is pending after the hook has no current result to offer, so whatever was
    // computed downstream from it is invalidated too.
    if (node->status == NodeStatus::PENDING) co_await g->invalidate_downstream_nodes(node->node_id);
  }
  for (const auto& dc : doc.connections.items) {
    // The field order differs between the two types: here both node ids come first, then both
    // keys, while DocumentConnection alternates id and key. All four are strings, so the compiler
    // would not catch a swap.
    const NodeConnection c{dc.source_node_id, dc.target_node_id, dc.source_output_key, dc.target_input_key};
    // Compares with the graph as it is now, not with the earlier `keep` decision, so a connection
    // that disappeared along with a replaced node is made again.
    if (std::find(g->connections.begin(), g->connections.end(), c) != g->connections.end()) continue;
    // It was a connection of this workflow once: it is made again as it was.
    co_await g->add_connection(c, false, true);
  }
  // Another workflow may have taken the old name since, in which case the restored name is made
  // unique and differs from the one in the version.
  if (doc.workflow.name != g->metadata.name)
    g->metadata.name = co_await unique_workflow_name(doc.workflow.name, workflow_id);
  g->metadata.description = doc.workflow.description;
  g->metadata.tags = doc.workflow.tags;
  g->metadata.updated_at = now();
  std::optional<std::string> summary = "restored version " + std::to_string(number);
  co_await commit(g, std::move(summary));
  co_return g;
}

// ---- Nodes ---------------------------------------------------------------------

NodePtr ExecutionEngine::require_node(const WorkflowGraph& workflow, const std::string& node_id) {
  NodePtr node = workflow.get_node(node_id);
  if (!node) throw NotFoundError("Node '" + node_id + "' not found in workflow");
  return node;
}

std::string ExecutionEngine::node_type_of(WorkflowNode& node) { return get_node_registry().type_of(node); }

awaitable<NodePtr> ExecutionEngine::add_node(const WorkflowPtr& workflow, const std::string& node_type,
                                             json::object config) {
  const std::string node_id = short_id("node_");
  auto& registry = get_node_registry();
  const NodeInfo& info = registry.get_node_info(node_type);
  // The default name joins the type's display name and the new id, so a type called "Scaler" with
  // id "node_1a" gives "Scaler node_1a".
  if (!config.contains("name")) config["name"] = info.metadata.name + " " + node_id;
  // Only a string can be made unique; a name of another JSON type is passed on unchanged to
  // create_node.
  if (config["name"].is_string()) config["name"] = workflow->make_node_name_unique(std::string(config["name"].as_string()));
  NodePtr node = registry.create_node(node_type, node_id, std::move(config));
  if (node_services_) node->bind_services(node_services_);
  // Checked before the node joins the graph, so a refused configuration leaves the workflow
  // unchanged and unsaved.
  node->check_configuration();
  workflow->add_node(node);
  co_await save(workflow);
  co_return node;
}

awaitable<NodePtr> ExecutionEngine::update_node_config(const WorkflowPtr& workflow, const NodePtr& node,
                                                       const json::object& changes) {
  const std::string type = node_type_of(*node);
  if (type == "unknown") throw ValueError("Unable to determine node type");
  // The merge is shallow. {"name": "A", "n_samples": 100} with the change {"n_samples": 50} keeps
  // the name and takes 50, but a nested object in the changes replaces the old one whole, and a
  // null is stored as null rather than removing the key.
  json::object merged = node->config->to_json().as_object();
  for (const auto& kv : changes) merged[kv.key()] = kv.value();
  std::shared_ptr<NodeConfig> fresh = get_node_registry().get_config_class(type).create(std::move(merged));
  // An unchanged name is left alone. For a new one the node's own id is passed, so that its
  // present name does not count against it.
  if (fresh->name != node->config->name) fresh->name = workflow->make_node_name_unique(fresh->name, node->node_id);
  std::shared_ptr<const NodeConfig> old = node->config;
  // check_configuration takes no argument and works on the node itself, so the new configuration
  // is installed first and the old one put back if the check throws. The change hook runs only
  // after the check has passed.
  node->config = fresh;
  try {
    node->check_configuration();
  } catch (...) {
    node->config = old;
    throw;
  }
  co_await node->on_config_changed(*old, *fresh);
  if (node->status == NodeStatus::PENDING) co_await workflow->invalidate_downstream_nodes(node->node_id);
  co_await save(workflow);
  co_return node;
}

awaitable<void> ExecutionEngine::remove_node(const WorkflowPtr& workflow, const NodePtr& node) {
  // Storage is released while the node is still part of the graph. If the graph turns out not to
  // hold the node, the exception leaves before the save.
  co_await node->cleanup_storage_resources();
  if (!workflow->remove_node(node->node_id)) throw NotFoundError("Node '" + node->node_id + "' not found in workflow");
  co_await save(workflow);
}

awaitable<NodeOutputs> ExecutionEngine::execute_node(const WorkflowPtr& workflow, const std::string& node_id) {
  // Looked up before the run so that an unknown id fails without executing or storing anything.
  // The pointer is kept to read the node's status afterwards.
  NodePtr node = require_node(*workflow, node_id);
  std::function<awaitable<NodeOutputs>()> run = [workflow, node_id] { return workflow->execute_node(node_id); };
  NodeOutputs outputs = co_await execute_then_save(*store_, workflow, std::move(run));
  // A node type whose own execute swallows its failure still ends failed.
  if (node->status == NodeStatus::FAILED) throw ValueError(node->error_message.value_or("Unknown error"));
  co_return outputs;
}

awaitable<void> ExecutionEngine::auto_execute(const WorkflowPtr& workflow, const NodePtr& node) {
  // Does nothing, not even a save, when the node already has outputs or its configuration does not
  // ask for automatic execution. Otherwise the outputs stay on the node and an exception from the
  // run still reaches the caller.
  if (!node->outputs.empty() || !node->config->auto_execute) co_return;
  const std::string node_id = node->node_id;
  std::function<awaitable<NodeOutputs>()> run = [workflow, node_id] { return workflow->execute_node(node_id); };
  co_await execute_then_save(*store_, workflow, std::move(run));
}

awaitable<std::size_t> ExecutionEngine::clear_node_cache(const WorkflowPtr& workflow, const NodePtr& node) {
  // Counted before clearing, as the return value and the log report how many entries were removed.
  const std::size_t count = node->cache_size();
  co_await node->clear_cache();
  node_log().debug("Cache cleared for node '" + node->node_id + "' (name='" + node->config->name +
                   "') in workflow '" + workflow->workflow_id + "': " + std::to_string(count) + " entries removed");
  co_await save(workflow);
  co_return count;
}

// ---- Connections ------------------------------------------------------------------

awaitable<ConnectionValidationResult> ExecutionEngine::add_connection(const WorkflowPtr& workflow,
                                                                      const NodeConnection& connection) {
  auto result = co_await workflow->add_connection(connection, true, true);
  co_await save(workflow);
  // The graph may return no validation result; the caller then gets a default one.
  co_return result.value_or(ConnectionValidationResult{});
}

awaitable<bool> ExecutionEngine::remove_connection(const WorkflowPtr& workflow, const NodeConnection& c) {
  const bool removed = co_await workflow->remove_connection(c.source_node_id, c.target_node_id, c.source_output_key,
                                                            c.target_input_key);
  // When no such connection existed nothing changed, so nothing is stored and false is returned.
  if (removed) co_await save(workflow);
  co_return removed;
}

// ---- Background executions -----------------------------------------------------------

TaskPtr ExecutionEngine::start_task(const WorkflowPtr& workflow, std::optional<std::string> node_id, TaskWork work) {
  auto& tm = get_task_manager();
  // Checking for a running task and creating the new one happen in a single call. It yields either
  // the id of the task in the way, reported as a conflict, or the new task. Without a node id the
  // task stands for the whole workflow.
  auto created = tm.create_task_if_not_running(node_id ? "node_execution" : "workflow_execution", workflow->workflow_id,
                                               node_id);
  if (auto* blocking = std::get_if<std::string>(&created)) {
    const std::string what = node_id ? "Node '" + *node_id + "'" : "Workflow '" + workflow->workflow_id + "'";
    throw ConflictError(what + " already has a running task: " + *blocking);
  }
  TaskPtr task = std::get<TaskPtr>(created);
  tm.start_background_task(task, std::move(work));
  return task;
}

awaitable<TaskPtr> ExecutionEngine::start_workflow_task(const WorkflowPtr& workflow, bool parallel) {
  // The work runs on after this call returns, so it captures the store and the workflow by shared
  // pointer and not the engine.
  auto store = store_;
  co_return start_task(workflow, std::nullopt, [workflow, parallel, store]() -> awaitable<std::shared_ptr<const void>> {
    std::function<awaitable<ExecutionSummary>()> run = [workflow, parallel] { return workflow->execute(parallel); };
    auto summary = co_await execute_then_save(*store, workflow, std::move(run), true);
    // The task manager takes results as pointers to const void; a shared pointer still destroys
    // the summary as its real type.
    co_return std::make_shared<const ExecutionSummary>(std::move(summary));
  });
}

awaitable<TaskPtr> ExecutionEngine::start_node_task(const WorkflowPtr& workflow, const std::string& node_id) {
  auto store = store_;
  co_return start_task(workflow, node_id, [workflow, node_id, store]() -> awaitable<std::shared_ptr<const void>> {
    std::function<awaitable<NodeOutputs>()> run = [workflow, node_id] { return workflow->execute_node(node_id); };
    co_await execute_then_save(*store, workflow, std::move(run), true);
    // The task keeps the node's status, not its outputs: the node and its
    // cache hold those, and a finished task must not keep old data alive.
    NodePtr node = workflow->get_node(node_id);
    // The node may have been removed from the workflow while it ran, so the task then finishes
    // with no result instead of an error.
    if (!node) co_return nullptr;
    co_return std::make_shared<const NodeStatusInfo>(node->get_status_info());
  });
}

}  // namespace tarnova
