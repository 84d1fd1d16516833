/*
 * Holds the workflow graphs in memory and mirrors them to three tables: workflows, their nodes and
 * their connections. Most calls first await ensure_restored(), which rebuilds the graphs from
 * rows; a store then changes memory and awaits persist(). When that fails, a direct store rolls
 * back to the last rows known to be saved and throws, while a background store keeps the graph and
 * hands it to a retry loop. The maps of stored rows, unsaved ids and pending ids carry this state,
 * and since any wait lets other callers in, the code looks entries up again afterwards.
 */
#include "zalvek_tarnova/storage/workflows.h"

#include <boost/core/demangle.hpp>

#include <map>
#include <typeinfo>

#include "zalvek_tarnova/events/manager.h"
#include "zalvek_tarnova/platform/async/async.h"
#include "zalvek_tarnova/storage/health.h"
#include "zalvek_tarnova/tasks/manager.h"
#include "zalvek_tarnova/nodes/registry.h"
#include "zalvek_tarnova/platform/errors.h"
#include "zalvek_tarnova/platform/logging.h"
#include "zalvek_tarnova/storage/db/models.h"
#include "zalvek_tarnova/storage/db/session.h"

namespace tarnova {

namespace {

using db::NamedRow;
using db::SqlValue;
using Values = std::vector<std::pair<std::string, SqlValue>>;

logging::Logger& workflows_log() { return get_logger("zalvek_tarnova.storage.workflows"); }

// Returned by reference, so the get, reset and set functions at the end all act on the same
// pointer.
std::shared_ptr<WorkflowStorage>& instance() {
  static std::shared_ptr<WorkflowStorage> storage;
  return storage;
}

// An absent optional becomes a default SqlValue, the NULL that optional_text reads back as absent.
SqlValue text_or_null(const std::optional<std::string>& s) { return s ? SqlValue(*s) : SqlValue(); }
SqlValue time_or_null(const std::optional<TimePoint>& t) {
  return t ? SqlValue(db::to_db_datetime(*t, false)) : SqlValue();
}
std::optional<TimePoint> opt_time(const NamedRow& row, const char* name) {
  auto t = db::optional_text(row, name);
  if (!t) return std::nullopt;
  return db::from_db_datetime(*t, false);
}
// Takes a number in whichever form the driver returns it: the integer 3 gives 3.0 and the text
// "0.25" gives 0.25. Anything else, NULL included, gives no value; text that does not start with a
// number makes std::stod throw.
std::optional<double> opt_double(const SqlValue& v) {
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* s = std::get_if<std::string>(&v)) return std::stod(*s);
  return std::nullopt;
}

std::optional<double> opt_double(const NamedRow& row, const char* name) { return opt_double(db::column(row, name)); }

template <class E>
E enum_of(const std::string& value) {
  // Text that matches no enumerator throws, so a row with an unknown status fails to rebuild
  // instead of getting a default.
  auto e = records::from_text<E>(value);
  if (!e) throw ValueError("'" + value + "' is not a valid " + std::string(records::EnumTraits<E>::name));
  return *e;
}

// A written row as it reads back.
NamedRow row_of(const Values& values) {
  NamedRow row;
  for (const auto& [column, value] : values) row.insert_or_assign(column, value);
  return row;
}

// What persisting one workflow writes, gathered on the loop before the session.
struct WorkflowRows {
  // Plain values without references into the graph, so the graph may change while the session
  // runs.
  Values workflow;
  std::vector<Values> nodes;
  std::vector<Values> connections;
};

// The registry key whose class is exactly the node's own (a derived class
// does not count: restoring must make the same class again).
std::string exact_node_type(const WorkflowNode& node) {
  const auto& registry = get_node_registry();
  for (const auto& type : registry.list_nodes()) {
    const NodeClass& cls = registry.get_node_class(type);
    // A class without an is_exact test is skipped, so its nodes cannot be matched here and end in
    // the error below.
    if (cls.is_exact && cls.is_exact(node)) return type;
  }
  throw ValueError("Node class '" + boost::core::demangle(typeid(node).name()) +
                   "' is not registered in the node registry. Cannot serialize node '" + node.node_id + "'.");
}

// A failed lookup falls back to a fixed version: the version is only information for the error
// text in rebuild_node and should not stop a save.
std::string node_version(const std::string& node_type) {
  try {
    return get_node_registry().get_node_info(node_type).metadata.version;
  } catch (const std::exception&) {
    return "1.0.0";
  }
}

// The rows of every workflow, its nodes and its connections.
struct StoredRows {
  // Nodes and connections are grouped by workflow id; a workflow without any has no entry.
  std::vector<NamedRow> workflows;
  std::map<std::string, std::vector<NamedRow>> nodes, connections;
};

// Three queries fetch everything, and the rows are then sorted into groups, instead of querying
// once per workflow. Ordering by id keeps the nodes and connections of each group in the order
// they were inserted, and workflows come with the latest change first, which is the order
// restore() adds them in.
StoredRows read_all(db::Session& s) {
  const auto d = s.dialect();
  const auto order_by = [d](const char* column, const char* direction) {
    return "ORDER BY " + db::quote_name(column, d) + " " + direction;
  };
  StoredRows out;
  out.workflows = s.select_rows(db::workflows_table(), order_by("updated_at", "DESC"));
  for (auto& row : s.select_rows(db::workflow_nodes_table(), order_by("id", "ASC")))
    out.nodes[db::text_column(row, "workflow_id")].push_back(std::move(row));
  for (auto& row : s.select_rows(db::workflow_connections_table(), order_by("id", "ASC")))
    out.connections[db::text_column(row, "workflow_id")].push_back(std::move(row));
  return out;
}

// Makes the node through the registry and then lays the stored fields over it. The order counts:
// services, then status and error, then the custom state, which may still change the status.
awaitable<NodePtr> rebuild_node(const NamedRow& row, const std::shared_ptr<const NodeServices>& services) {
  const std::string node_id = db::text_column(row, "node_id");
  const std::string node_type = db::text_column(row, "node_type");
  const auto& registry = get_node_registry();
  try {
    // Both lookups are made only for their exceptions: a type the registry does not know is
    // reported with the node's id and stored version before anything is built.
    registry.get_node_class(node_type);
    registry.get_config_class(node_type);
  } catch (const std::exception& e) {
    throw ValueError("Cannot deserialize node '" + node_id + "': " + e.what() + ". Node type '" + node_type +
                     "' (version " + db::optional_text(row, "node_version").value_or("unknown") +
                     ") is not available in the current registry.");
  }
  auto config = db::from_db_json(db::column(row, "node_config"));
  // A NULL configuration is passed on as an empty object.
  NodePtr node = registry.create_node(node_type, node_id, config ? std::move(*config) : json::value(json::object()));
  // Before its state: restoring the cache reads the stores.
  if (services) node->bind_services(services);
  node->node_type = node_type;
  node->status = enum_of<NodeStatus>(db::text_column(row, "status"));
  node->error_message = db::optional_text(row, "error_message");
  node->execution_time = opt_double(row, "execution_time");
  // Also without a stored state: a node stored as completed whose outputs
  // were not kept (its cache off) then comes back pending, not "completed"
  // with nothing to show.
  const auto state = db::from_db_json(db::column(row, "custom_state"));
  // A stored state that is NULL or not an object is treated as empty.
  const json::object custom = state && state->is_object() ? state->get_object() : json::object();
  co_await node->set_custom_state(custom);
  co_return node;
}

// Used for start-up and for roll-back alike, so it takes rows and not a session. Any exception
// leaves the caller without a graph; a partly built one is not returned.
awaitable<WorkflowPtr> rebuild_workflow(const NamedRow& row, const std::vector<NamedRow>& nodes,
                                        const std::vector<NamedRow>& connections,
                                        const std::shared_ptr<const NodeServices>& services) {
  const TimePoint created = db::from_db_datetime(db::text_column(row, "created_at"), false);
  const TimePoint updated = db::from_db_datetime(db::text_column(row, "updated_at"), false);
  json::object meta;
  meta["name"] = db::text_column(row, "name");
  if (auto d = db::optional_text(row, "description")) meta["description"] = *d;
  meta["created_at"] = format_local_iso(created);
  meta["updated_at"] = format_local_iso(updated);
  const auto tags = db::from_db_json(db::column(row, "tags"));
  meta["tags"] = tags ? *tags : json::value(json::array());
  // Parsed through the record definition, so stored metadata meets the same checks as any other.
  // The two times are then set again from the columns, which spares them the detour through text.
  WorkflowMetadata metadata = WorkflowMetadata::record_def().parse(json::value(std::move(meta)));
  metadata.created_at = created;
  metadata.updated_at = updated;

  auto workflow = std::make_shared<WorkflowGraph>(db::text_column(row, "workflow_id"), std::move(metadata));
  workflow->status = enum_of<WorkflowStatus>(db::text_column(row, "status"));
  workflow->error_message = db::optional_text(row, "error_message");
  workflow->start_time = opt_time(row, "start_time");
  workflow->end_time = opt_time(row, "end_time");
  // Nodes before connections, since a connection names its two ends by node id.
  for (const auto& n : nodes) {
    NodePtr node = co_await rebuild_node(n, services);
    workflow->add_node(std::move(node));
  }
  for (const auto& c : connections) {
    NodeConnection connection{.source_node_id = db::text_column(c, "source_node_id"),
                              .target_node_id = db::text_column(c, "target_node_id"),
                              .source_output_key = db::text_column(c, "source_output_key"),
                              .target_input_key = db::text_column(c, "target_input_key")};
    co_await workflow->add_connection(connection, false, false);
  }
  // Adding nodes and connections moved it to now; the stored time is the last real change.
  workflow->metadata.updated_at = updated;
  co_return workflow;
}

}  // namespace

WorkflowStorage::WorkflowStorage(std::shared_ptr<const NodeServices> node_services)
    : persistence_enabled_(db::persistence_switch()), node_services_(std::move(node_services)) {}

// Callers await this before they look at the map, as otherwise a workflow that is only in the
// tables would seem not to exist. Without persistence there is nothing to read.
awaitable<void> WorkflowStorage::ensure_restored() {
  if (!persistence_enabled_ || restore_.done()) co_return;
  const std::function<awaitable<void>()> load = [this]() -> awaitable<void> { return restore(); };
  co_await restore_.run(load);
}

awaitable<void> WorkflowStorage::restore() {
  // Every row is read in one session first: rebuilding a node's cache opens
  // sessions of the data-set and surrogate stores, which must not wait on
  // this one (SQLite has a single connection).
  StoredRows rows;
  try {
    auto read = [](db::Session& s) { return read_all(s); };
    rows = co_await db::get_async_session(std::move(read));
  } catch (const std::exception& e) {
    // A failed read ends the restore with a warning instead of an exception, so the callers
    // waiting on it go on with what is in memory.
    workflows_log().warning(std::string("Could not restore from database: ") + e.what());
    co_return;
  }
  workflows_log().info("Restoring " + std::to_string(rows.workflows.size()) + " workflows from database");
  // Stands in for the missing group of a workflow without nodes or connections. It is static
  // because the references below are still used after the rebuild has waited.
  static const std::vector<NamedRow> none;
  for (const auto& row : rows.workflows) {
    // Declared outside the try so that the handler can name the workflow; it is still empty if
    // reading the id itself failed.
    std::string workflow_id;
    // Each workflow has its own try: one that cannot be rebuilt is logged and skipped, and the
    // others still load. Its rows stay in the tables.
    try {
      workflow_id = db::text_column(row, "workflow_id");
      auto n = rows.nodes.find(workflow_id);
      auto c = rows.connections.find(workflow_id);
      const std::vector<NamedRow>& nodes = n == rows.nodes.end() ? none : n->second;
      const std::vector<NamedRow>& connections = c == rows.connections.end() ? none : c->second;
      WorkflowPtr workflow = co_await rebuild_workflow(row, nodes, connections, node_services_);
      // Counted here because the next line moves the pointer away.
      const std::size_t count = workflow->nodes.size();
      workflows_.set(workflow_id, std::move(workflow));
      // The rows just read are the first state roll_back() can return to.
      stored_[workflow_id] = StoredWorkflow{row, nodes, connections};
      workflows_log().debug("Restored workflow '" + workflow_id + "' with " + std::to_string(count) + " nodes");
    } catch (const std::exception& e) {
      workflows_log().error("Failed to restore workflow '" + workflow_id + "': " + e.what());
    }
  }
  workflows_log().info("Successfully restored " + std::to_string(workflows_.size()) + " workflows from database");
}

// Writes the whole workflow and reports the outcome as a value: nothing on success, the reason on
// failure. Undoing or retrying is left to the caller, because store_workflow() and
// store_workflow_in_background() want different things. The passed graph is written even if the
// map holds another one by then.
awaitable<std::optional<std::string>> WorkflowStorage::persist(const std::string& workflow_id, WorkflowPtr workflow) {
  try {
    // Custom states first: taking them may write cached outputs to their own stores.
    std::vector<NodePtr> nodes;
    // The pointers are copied because get_custom_state() can wait and the graph's node map may
    // change meanwhile. From here on states[i] belongs to nodes[i].
    for (const auto& [id, node] : workflow->nodes) nodes.push_back(node);
    std::vector<json::object> states;
    for (const auto& node : nodes) {
      json::object state = co_await node->get_custom_state();
      states.push_back(std::move(state));
    }
    // No wait occurs from here until the session is opened, so the metadata, node fields and
    // connections in the rows all describe the graph at one moment; only the custom states were
    // taken earlier.
    const db::Dialect dialect = db::get_engine()->dialect();
    WorkflowRows rows;
    const WorkflowMetadata& m = workflow->metadata;
    json::array tags;
    for (const auto& t : m.tags) tags.emplace_back(json::string(t));
    rows.workflow = {{"workflow_id", workflow_id},
                     {"name", m.name},
                     {"description", text_or_null(m.description)},
                     {"status", std::string(records::to_text(workflow->status))},
                     {"tags", db::to_db_json(json::value(std::move(tags)), dialect)},
                     {"error_message", text_or_null(workflow->error_message)},
                     {"start_time", time_or_null(workflow->start_time)},
                     {"end_time", time_or_null(workflow->end_time)},
                     {"created_at", db::to_db_datetime(m.created_at, false)},
                     {"updated_at", db::to_db_datetime(m.updated_at, false)}};
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const WorkflowNode& node = *nodes[i];
      // Throws for an unregistered class, which fails the whole save before any row has been
      // touched.
      const std::string type = exact_node_type(node);
      std::optional<json::value> state;
      // An empty state is stored as NULL, which rebuild_node() reads as an empty object again.
      if (!states[i].empty()) state = json::value(std::move(states[i]));
      rows.nodes.push_back({{"workflow_id", workflow_id},
                            {"node_id", node.node_id},
                            {"node_type", type},
                            {"node_version", node_version(type)},
                            {"node_config", db::to_db_json(node.config->to_json(), dialect)},
                            {"custom_state", db::to_db_json(state, dialect)},
                            {"status", std::string(records::to_text(node.status))},
                            {"error_message", text_or_null(node.error_message)},
                            {"execution_time", node.execution_time ? SqlValue(*node.execution_time) : SqlValue()}});
    }
    for (const auto& c : workflow->connections)
      rows.connections.push_back({{"workflow_id", workflow_id},
                                  {"source_node_id", c.source_node_id},
                                  {"target_node_id", c.target_node_id},
                                  {"source_output_key", c.source_output_key},
                                  {"target_input_key", c.target_input_key}});

    // What the tables will hold, as they read back: what a failed later save returns to.
    StoredWorkflow stored{row_of(rows.workflow), {}, {}};
    // Must be done before the lambda below takes the rows by move.
    for (const auto& n : rows.nodes) stored.nodes.push_back(row_of(n));
    for (const auto& c : rows.connections) stored.connections.push_back(row_of(c));
    // The lambda owns its rows and id, so it does not rely on this function's locals.
    auto write = [rows = std::move(rows), workflow_id](db::Session& s) {
      const auto d = s.dialect();
      std::vector<std::string> columns;
      std::vector<SqlValue> values;
      for (const auto& [c, v] : rows.workflow) {
        columns.push_back(c);
        values.push_back(v);
      }
      // The workflow row comes first, as the node and connection rows refer to it. It is updated
      // in place, with created_at named as the column an existing row keeps.
      s.upsert(db::workflows_table(), columns, values, {"created_at"});
      for (const char* table : {"workflow_nodes", "workflow_connections"})
        s.execute("DELETE FROM " + db::quote_name(table, d) + " WHERE " + db::quote_name("workflow_id", d) + " = ?",
                  {SqlValue(workflow_id)});
      // The old child rows are gone by now, so nodes and connections removed from the graph also
      // vanish from the tables. Inserting in graph order gives the rising ids that read_all()
      // sorts by.
      for (const auto& n : rows.nodes) s.insert(db::workflow_nodes_table(), n);
      for (const auto& c : rows.connections) s.insert(db::workflow_connections_table(), c);
      // A single commit covers the upsert, the deletes and the inserts.
      s.commit();
    };
    co_await db::get_async_session(std::move(write));
    workflows_log().debug("Persisted workflow '" + workflow_id + "' to database");
    // Replaced only after the commit, so a failed save leaves the previous rows as the state to
    // return to.
    stored_[workflow_id] = std::move(stored);
    // erase() returns 1 only if an earlier save of this workflow had failed, so ordinary saves
    // publish no event and a recovery publishes one.
    if (unsaved_.erase(workflow_id)) get_event_manager().publish_workflow_saved(workflow_id);
  } catch (const std::exception& e) {
    workflows_log().error("Failed to persist workflow '" + workflow_id + "' to database: " + e.what());
    // The log alone reaches nobody who is editing: the workflow's stream does.
    unsaved_.insert(workflow_id);
    const std::string reason = db::reason_of(e);
    get_event_manager().publish_workflow_save_failed(workflow_id, reason);
    // The exception ends here; callers see the failure only in the returned reason.
    co_return reason;
  }
  co_return std::nullopt;
}

// Undoes a change whose save failed by rebuilding the graph from the last rows saved. It acts only
// while the map still holds the very graph that failed, which is checked by pointer, so a newer
// store by another caller is not overwritten.
awaitable<void> WorkflowStorage::roll_back(const std::string& workflow_id, const WorkflowPtr& changed) {
  const WorkflowPtr* held = workflows_.find(workflow_id);
  if (!held || *held != changed) co_return;  // replaced meanwhile: that store decides
  // A task computing on this very graph would go on with it and store it
  // again at its end; its results win, and the failed change with them.
  if (get_task_manager().has_running_task(workflow_id)) {
    workflows_log().warning("Workflow '" + workflow_id + "' keeps its unsaved change: a task is running on it");
    co_return;
  }
  auto stored = stored_.find(workflow_id);
  // No rows were ever saved under this id, so the failed store was of a new workflow and undoing
  // it means removing it.
  if (stored == stored_.end()) {
    workflows_.erase(workflow_id);
    co_return;
  }
  try {
    // A copy, because the rebuild waits and a save finishing meanwhile may replace the entry.
    const StoredWorkflow rows = stored->second;
    WorkflowPtr back = co_await rebuild_workflow(rows.workflow, rows.nodes, rows.connections, node_services_);
    // Checked a second time because the rebuild waited: if another graph has been stored since,
    // the rebuilt one is dropped.
    if (const WorkflowPtr* now = workflows_.find(workflow_id); now && *now == changed)
      workflows_.set(workflow_id, std::move(back));
  } catch (const std::exception& e) {
    // If the rebuild fails, the unsaved graph stays in memory.
    workflows_log().error("Could not return workflow '" + workflow_id + "' to its stored state: " + e.what());
  }
}

// Call this after each change to the pending set, as the health entry is not derived from it
// otherwise. Sizes 1 and 3 read "1 workflow with results not saved yet" and "3 workflows with
// results not saved yet"; an empty set clears the entry.
void WorkflowStorage::report_pending() {
  if (pending_.empty()) {
    store_health().clear("workflow-saves");
    return;
  }
  store_health().report("workflow-saves", std::to_string(pending_.size()) + " workflow" +
                                              (pending_.size() == 1 ? "" : "s") +
                                              " with results not saved yet, saving is retried: " + last_reason_);
}

// The one loop that saves pending workflows again. It runs detached from any caller, so it holds
// only a weak reference to the storage's token and looks at it after each wait, ending when the
// token has expired. It also ends once nothing is pending.
awaitable<void> WorkflowStorage::retry_pending(std::weak_ptr<bool> alive) {
  auto pause = std::chrono::milliseconds(500);
  while (!alive.expired() && !pending_.empty()) {
    co_await async::sleep_for(pause);
    if (alive.expired()) co_return;
    // Goes through a copy, since this loop erases from the set and other callers may change it
    // while persist() waits. Ids added during a pass are taken up in the next one.
    for (const std::string& id : std::set<std::string>(pending_)) {
      const WorkflowPtr* w = workflows_.find(id);
      // The workflow is no longer in memory, so there is nothing left to save.
      if (!w) {
        pending_.erase(id);
        continue;
      }
      // Holds the graph itself, because w points into the map and may dangle once persist() has
      // waited. Looking it up on each pass means the latest graph is saved, not the one that first
      // failed.
      const WorkflowPtr workflow = *w;
      auto failure = co_await persist(id, workflow);
      if (alive.expired()) co_return;
      if (!failure) {
        pending_.erase(id);
        workflows_log().info("Saved workflow '" + id + "' on a later try");
      } else {
        // Only the latest reason is kept, and it stands for all pending workflows in the report.
        last_reason_ = *failure;
      }
    }
    report_pending();
    // The waits run 500, 1000, 2000, 4000, 8000 and 16000 ms; the next doubling would be 32000 and
    // is cut to 30000, where it stays.
    pause = std::min(pause * 2, std::chrono::milliseconds(30000));
  }
  // Lets the next failed background save start a new loop.
  retrying_ = false;
}

// Like persist(), returns the reason instead of throwing, and leaves memory alone, so
// delete_workflow() can stop with the workflow still intact.
awaitable<std::optional<std::string>> WorkflowStorage::delete_rows(const std::string& workflow_id) {
  try {
    auto remove = [workflow_id](db::Session& s) {
      const auto d = s.dialect();
      // The node and connection rows go with it (ON DELETE CASCADE).
      s.execute("DELETE FROM " + db::quote_name("workflows", d) + " WHERE " + db::quote_name("workflow_id", d) +
                    " = ?",
                {SqlValue(workflow_id)});
      s.commit();
    };
    co_await db::get_async_session(std::move(remove));
    workflows_log().debug("Deleted workflow '" + workflow_id + "' from database");
  } catch (const std::exception& e) {
    workflows_log().error("Failed to delete workflow '" + workflow_id + "' from database: " + e.what());
    co_return db::reason_of(e);
  }
  co_return std::nullopt;
}

// For callers who need to know that the change was saved. The graph is visible to others before
// the write ends; if the write fails, roll_back() runs first and the exception follows.
awaitable<void> WorkflowStorage::store_workflow(const std::string& workflow_id, WorkflowPtr workflow) {
  co_await ensure_restored();
  // The id given by the caller replaces whatever the graph carried, keeping the map key and the
  // graph in agreement.
  workflow->workflow_id = workflow_id;
  workflows_.set(workflow_id, workflow);
  if (!persistence_enabled_) co_return;
  if (auto failure = co_await persist(workflow_id, workflow)) {
    co_await roll_back(workflow_id, workflow);
    throw UnavailableError("Could not save workflow '" + workflow_id + "': " + *failure);
  }
  // A change stored whole also stores what a background save was still retrying.
  if (pending_.erase(workflow_id)) report_pending();
}

// For results that must not be lost when a save fails: the graph stays in memory and the failure
// is not thrown. The first attempt is still awaited here; only the repeats run in the background.
awaitable<void> WorkflowStorage::store_workflow_in_background(const std::string& workflow_id, WorkflowPtr workflow) {
  co_await ensure_restored();
  workflow->workflow_id = workflow_id;
  workflows_.set(workflow_id, workflow);
  if (!persistence_enabled_) co_return;
  auto failure = co_await persist(workflow_id, workflow);
  if (!failure) {
    if (pending_.erase(workflow_id)) report_pending();
    co_return;
  }
  // Nobody waits for this save: it is tried again until it succeeds.
  pending_.insert(workflow_id);
  last_reason_ = *failure;
  report_pending();
  // One loop serves all pending workflows. While it runs, a further failure only has to join the
  // set.
  if (!retrying_) {
    retrying_ = true;
    std::weak_ptr<bool> alive = alive_;
    async::spawn([this, alive]() -> awaitable<void> { return retry_pending(alive); });
  }
}

// An unknown id gives a null pointer. The result is the shared graph itself, so changes made
// through it are seen by others at once but reach the tables only through a store call.
awaitable<WorkflowPtr> WorkflowStorage::get_workflow(const std::string& workflow_id) {
  co_await ensure_restored();
  const WorkflowPtr* w = workflows_.find(workflow_id);
  co_return w ? *w : nullptr;
}

awaitable<std::vector<std::string>> WorkflowStorage::list_workflows() {
  co_await ensure_restored();
  std::vector<std::string> ids;
  ids.reserve(workflows_.size());
  for (const auto& [id, w] : workflows_) ids.push_back(id);
  co_return ids;
}

awaitable<bool> WorkflowStorage::delete_workflow(const std::string& workflow_id) {
  co_await ensure_restored();
  const WorkflowPtr* found = workflows_.find(workflow_id);
  if (!found) co_return false;
  // Keeps the graph alive through the waits below, even if another caller removes it from the map.
  WorkflowPtr workflow = *found;
  // The rows first: while they cannot be deleted, the workflow stays whole.
  if (persistence_enabled_)
    if (auto failure = co_await delete_rows(workflow_id))
      throw UnavailableError("Could not delete workflow '" + workflow_id + "': " + *failure);
  // Copies: the clean-up waits, and the graph may change meanwhile.
  std::vector<NodePtr> nodes;
  for (const auto& [id, node] : workflow->nodes) nodes.push_back(node);
  for (const auto& node : nodes) {
    // By now the rows are gone, so a node whose clean-up fails is logged and the rest still get
    // theirs.
    try {
      co_await node->cleanup_storage_resources();
    } catch (const std::exception& e) {
      workflows_log().warning("Failed to cleanup resources for node '" + node->node_id + "': " + e.what());
    }
  }
  // A concurrent delete may have removed it while the nodes cleaned up.
  workflows_.erase(workflow_id);
  unsaved_.erase(workflow_id);
  // If this entry stayed, a failed first save of a new workflow under the same id would bring the
  // deleted one back.
  stored_.erase(workflow_id);
  if (pending_.erase(workflow_id)) report_pending();
  co_return true;
}

// Does not load the tables first, as all of it is to go. A failed delete is logged and not thrown.
awaitable<void> WorkflowStorage::clear_all() {
  workflows_.clear();
  if (!persistence_enabled_) co_return;
  try {
    auto clear = [](db::Session& s) {
      const auto d = s.dialect();
      // Connections and nodes go before the workflows they refer to, so the order holds even where
      // the cascade is off.
      for (const char* table : {"workflow_connections", "workflow_nodes", "workflows"})
        s.execute("DELETE FROM " + db::quote_name(table, d));
      s.commit();
    };
    co_await db::get_async_session(std::move(clear));
    workflows_log().debug("Cleared all workflows from database");
  } catch (const std::exception& e) {
    workflows_log().error(std::string("Failed to clear workflows from database: ") + e.what());
  }
}

// Adds up over all graphs: one with 3 nodes and 2 connections and one with 2 nodes and 1
// connection give 2 workflows, 5 nodes and 3 connections.
awaitable<json::object> WorkflowStorage::get_storage_stats() {
  co_await ensure_restored();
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
  // Made on first use and again after a reset; the new object reads the persistence switch anew
  // and starts with an empty map.
  if (!s) s = std::make_shared<WorkflowStorage>();
  return s;
}

// Only lets go of the shared pointer: holders of the old storage keep using it, and no rows are
// deleted.
void reset_workflow_storage() { instance().reset(); }

void set_workflow_storage(std::shared_ptr<WorkflowStorage> storage) { instance() = std::move(storage); }

}  // namespace tarnova
