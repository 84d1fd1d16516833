/*
 * Holds a workflow's nodes and connections as a directed acyclic graph and runs the nodes so that
 * sources come before their targets. The connection list is the master record: edits change it
 * first, then rebuild the affected nodes' inputs from it and drop the cached execution order.
 * Connection edits can also reset the target and what lies below it, so that old results are not
 * reused. A run takes the execution order and passes its nodes to execute_node, one after another
 * or as concurrent sub-flows that wait for their sources. Runs are coroutines, so the graph may be
 * edited while one is suspended; nodes and lists needed across a wait are therefore held or
 * copied.
 */
#include "zalvek_tarnova/workflow/graph.h"

#include <algorithm>
#include <chrono>
#include <deque>

#include "zalvek_tarnova/events/manager.h"
#include "zalvek_tarnova/platform/async/flow.h"
#include "zalvek_tarnova/platform/errors.h"
#include "zalvek_tarnova/platform/logging.h"
#include "zalvek_tarnova/tasks/progress.h"
#include "zalvek_tarnova/workflow/schema_analyzer.h"

namespace tarnova {

// The definition is a function-local static, built once on the first call and shared by later
// ones. Only the two node ids are required, so a record may leave out the output and input keys.
const records::RecordDef<NodeConnection>& NodeConnection::record_def() {
  static const auto def =
      records::RecordDef<NodeConnection>("NodeConnection")
          .field("source_node_id", &NodeConnection::source_node_id, {.required = true, .description = "Source node ID"})
          .field("target_node_id", &NodeConnection::target_node_id, {.required = true, .description = "Target node ID"})
          .field("source_output_key", &NodeConnection::source_output_key, {.description = "Output key from source"})
          .field("target_input_key", &NodeConnection::target_input_key, {.description = "Input key for target"});
  return def;
}

// The error and the three time fields are not required because they can be absent: a run in
// progress has no end time, and a successful one has no error message.
const records::RecordDef<ExecutionSummary>& ExecutionSummary::record_def() {
  using E = ExecutionSummary;
  static const auto def =
      records::RecordDef<E>("ExecutionSummary", "Workflow execution result.")
          .field("workflow_id", &E::workflow_id, {.required = true, .description = "Workflow ID"})
          .field("status", &E::status, {.required = true, .description = "Execution status"})
          .field("error_message", &E::error_message, {.description = "Error message if failed"})
          .field("total_execution_time", &E::total_execution_time, {.description = "Total execution time"})
          .field("start_time", &E::start_time, {.description = "Execution start time"})
          .field("end_time", &E::end_time, {.description = "Execution end time"})
          .field("node_count", &E::node_count, {.required = true, .description = "Number of nodes"})
          .field("connection_count", &E::connection_count,
                 {.required = true, .description = "Number of connections"})
          .field("nodes", &E::nodes, {.required = true, .description = "Node execution details"});
  return def;
}

// The no_slash rule applies to the name alone; description and tags carry no rule here.
const records::RecordDef<WorkflowMetadata>& WorkflowMetadata::record_def() {
  static const auto def =
      records::RecordDef<WorkflowMetadata>("WorkflowMetadata")
          .field("name", &WorkflowMetadata::name,
                 {.required = true, .description = "Workflow name", .rules = {records::no_slash}})
          .field("description", &WorkflowMetadata::description, {.description = "Workflow description"})
          .field("created_at", &WorkflowMetadata::created_at, {.description = "Creation time", .show_default = false})
          .field("updated_at", &WorkflowMetadata::updated_at, {.description = "Last update time", .show_default = false})
          .field("tags", &WorkflowMetadata::tags, {.description = "Workflow tags"});
  return def;
}

// ---------------------------------------------------------------------------
// Unique names

namespace {

// Adds one to a decimal numeral of any length.
std::string increment_decimal(std::string digits) {
  // Works from the last digit: each trailing 9 turns to 0 and carries on, and the first other
  // digit takes the carry. "199" becomes "200". Working on text avoids the overflow an integer
  // would have with a long run of digits.
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (*it != '9') {
      ++*it;
      return digits;
    }
    *it = '0';
  }
  // Reached only when all digits were 9, so "99" has become "00" and the result is "100". An empty
  // string also ends here and gives "1".
  return "1" + digits;
}

}  // namespace

// Returns a free name unchanged. Otherwise it counts up from the number at the end of the name
// until the result is not taken: "Node" gives "Node1", and "Node 09" gives "Node 10", or "Node 11"
// if that exists too.
std::string make_name_unique(const std::string& name, const std::set<std::string>& existing_names,
                             std::size_t max_chars) {
  if (!existing_names.contains(name)) return name;
  // Moves back over the trailing ASCII digits. If the name ends in none, cut stays at the end and
  // the whole name is the base.
  std::size_t cut = name.size();
  while (cut > 0 && name[cut - 1] >= '0' && name[cut - 1] <= '9') --cut;
  std::string base = name.substr(0, cut);
  std::string number;
  if (cut < name.size()) {
    // The number the run denotes, without leading zeros, plus one.
    std::string run = name.substr(cut);
    // A run of zeros only has no such position and counts as "0", so "v0" goes on to "v1". Leading
    // zeros are not kept: "v007" becomes "v8".
    std::size_t first = run.find_first_not_of('0');
    number = increment_decimal(first == std::string::npos ? "0" : run.substr(first));
  } else {
    number = "1";
  }
  // The base, shortened by whole characters until the number fits after it.
  auto fitted = [&](const std::string& number) {
    std::string b = base;
    // The number takes its room first and the base gives way. With max_chars 5, base "abcd" and
    // number "10", three characters are left and the result is "abc10". Each try starts again from
    // the full base, since a longer number such as "100" after "99" needs more room.
    const std::size_t room = max_chars > number.size() ? max_chars - number.size() : 0;
    std::size_t chars = records::char_count(b);
    while (chars > room && !b.empty()) {
      // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte, so that a multi-byte
      // character is removed whole and the name stays valid UTF-8.
      std::size_t end = b.size() - 1;
      while (end > 0 && (static_cast<unsigned char>(b[end]) & 0xC0) == 0x80) --end;
      b.resize(end);
      --chars;
    }
    return b + number;
  };
  while (existing_names.contains(fitted(number))) number = increment_decimal(number);
  return fitted(number);
}

// ---------------------------------------------------------------------------
// WorkflowGraph

namespace {

logging::Logger& log() { return get_logger("zalvek_tarnova.workflow.graph"); }

double seconds_between(TimePoint a, TimePoint b) { return std::chrono::duration<double>(b - a).count(); }

// The states that hold the result of an earlier run, failure included. invalidate_node resets only
// these.
bool finished(NodeStatus s) {
  return s == NodeStatus::COMPLETED || s == NodeStatus::CACHED || s == NodeStatus::FAILED;
}

// Successor lists in connection order, by node position.
std::vector<std::vector<std::size_t>> successors(const NodeMap& nodes, const std::vector<NodeConnection>& conns) {
  std::vector<std::vector<std::size_t>> out(nodes.size());
  for (const auto& c : conns) {
    // Skips a connection with a missing end, since position is only asked for nodes known to
    // exist. Two connections between the same pair of nodes give two entries, which
    // get_execution_order counts and removes in equal number.
    if (!nodes.contains(c.source_node_id) || !nodes.contains(c.target_node_id)) continue;
    out[nodes.position(c.source_node_id)].push_back(nodes.position(c.target_node_id));
  }
  return out;
}

}  // namespace

WorkflowGraph::WorkflowGraph(std::string id, WorkflowMetadata md)
    : workflow_id(std::move(id)), metadata(std::move(md)) {}

NodePtr WorkflowGraph::get_node(const std::string& node_id) const {
  const NodePtr* n = nodes.find(node_id);
  return n ? *n : nullptr;
}

// Must follow each change of nodes or connections: a kept execution order could name removed nodes
// or miss new ones.
void WorkflowGraph::changed() {
  execution_order.reset();
  metadata.updated_at = now();
}

// Passing the id of a node being renamed leaves its own current name out of the comparison, so it
// can keep that name without gaining a number.
std::string WorkflowGraph::make_node_name_unique(const std::string& name,
                                                 const std::optional<std::string>& exclude_node_id) const {
  std::set<std::string> names;
  for (const auto& [id, node] : nodes)
    if (!exclude_node_id || id != *exclude_node_id) names.insert(node->config->name);
  return make_name_unique(name, names);
}

// Takes over the node, sets its workflow id and replaces whatever inputs it carried with those the
// connection list gives. A duplicate id throws before anything is changed.
void WorkflowGraph::add_node(NodePtr node) {
  if (nodes.contains(node->node_id)) throw ValueError("Node with ID '" + node->node_id + "' already exists");
  node->workflow_id = workflow_id;
  derive_inputs(*node);
  // Copied first because the node pointer is moved away in the next call.
  const std::string id = node->node_id;
  nodes.set(id, std::move(node));
  changed();
}

bool WorkflowGraph::remove_node(const std::string& node_id) {
  if (!nodes.contains(node_id)) return false;
  // The targets must be gathered before the connections are erased, as nothing would name them
  // afterwards. Their inputs are rebuilt only after the erase, or they would still list the
  // removed source.
  std::set<std::string> targets;
  for (const auto& c : connections)
    if (c.source_node_id == node_id) targets.insert(c.target_node_id);
  nodes.erase(node_id);
  std::erase_if(connections,
                [&](const NodeConnection& c) { return c.source_node_id == node_id || c.target_node_id == node_id; });
  for (const auto& id : targets)
    if (NodePtr target = get_node(id)) derive_inputs(*target);
  changed();
  return true;
}

// Groups the connections into the node by input key, in connection order. A key is created only
// together with its first entry, so no list in the result is empty; execute_node relies on this
// when it takes the front value.
void WorkflowGraph::derive_inputs(WorkflowNode& node) const {
  records::OrderedMap<std::vector<NodeInput>> inputs;
  for (const auto& c : connections)
    if (c.target_node_id == node.node_id) inputs[c.target_input_key].push_back({c.source_node_id, c.source_output_key});
  node.inputs = std::move(inputs);
}

// Checks run before the graph is altered, apart from the cycle test, which undoes its own change;
// a refused connection thus leaves the graph as it was. The result is empty when validation was
// not asked for.
awaitable<std::optional<ConnectionValidationResult>> WorkflowGraph::add_connection(const NodeConnection& connection,
                                                                                   bool validate,
                                                                                   bool invalidate_downstream) {
  NodePtr source = get_node(connection.source_node_id);
  if (!source) throw ValueError("Source node '" + connection.source_node_id + "' not found");
  NodePtr target = get_node(connection.target_node_id);
  if (!target) throw ValueError("Target node '" + connection.target_node_id + "' not found");
  if (std::find(connections.begin(), connections.end(), connection) != connections.end())
    throw ValueError("Connection already exists");

  std::optional<ConnectionValidationResult> result;
  if (validate) {
    result = connection_validator.validate_connection(*source, *target, connection.source_output_key,
                                                      connection.target_input_key);
    if (!result->is_valid) {
      std::string text;
      for (const auto& issue : result->errors()) {
        if (!text.empty()) text += "; ";
        text += issue.message;
      }
      throw RejectedError("Connection validation failed: " + text);
    }
  }

  // The cycle test reads the connection list, so the new entry is added on trial and taken off
  // again if it closes a loop. A node connected to itself is also caught here.
  connections.push_back(connection);
  if (!validate_dag()) {
    connections.pop_back();
    throw ValueError("Connection would create a cycle in the workflow");
  }
  derive_inputs(*target);
  changed();

  if (invalidate_downstream) {
    // The target is reset separately because get_dependents returns what lies below a node, not
    // the node itself.
    invalidate_node(*target);
    co_await invalidate_downstream_nodes(connection.target_node_id);
  }
  co_return result;
}

// Gives an invalid pairing back as a result where add_connection would throw. It does not look for
// duplicates or cycles, so a connection that passes here can still be refused when added.
ConnectionValidationResult WorkflowGraph::validate_connection_preview(const NodeConnection& connection) const {
  NodePtr source = get_node(connection.source_node_id);
  if (!source) throw ValueError("Source node '" + connection.source_node_id + "' not found");
  NodePtr target = get_node(connection.target_node_id);
  if (!target) throw ValueError("Target node '" + connection.target_node_id + "' not found");
  return connection_validator.validate_connection(*source, *target, connection.source_output_key,
                                                  connection.target_input_key);
}

// The source is left out of the candidates, so no self-connection is offered. Cycles are not
// tested here, and add_connection may still refuse one of the suggestions.
std::vector<CompatibleConnection> WorkflowGraph::get_compatible_connections(const std::string& source_node_id) const {
  NodePtr source = get_node(source_node_id);
  if (!source) throw ValueError("Source node '" + source_node_id + "' not found");
  std::vector<const WorkflowNode*> targets;
  targets.reserve(nodes.size());
  for (const auto& [id, node] : nodes)
    if (id != source_node_id) targets.push_back(node.get());
  return connection_validator.get_compatible_connections(*source, targets);
}

awaitable<bool> WorkflowGraph::remove_connection(const std::string& source_node_id, const std::string& target_node_id,
                                                 const std::string& source_output_key,
                                                 const std::string& target_input_key, bool invalidate_downstream) {
  // Source, target and both keys together name the connection, since the same two nodes may be
  // linked through several ports.
  const NodeConnection wanted{source_node_id, target_node_id, source_output_key, target_input_key};
  auto it = std::find(connections.begin(), connections.end(), wanted);
  if (it == connections.end()) co_return false;
  connections.erase(it);
  NodePtr target = get_node(target_node_id);
  if (target) derive_inputs(*target);
  changed();
  if (invalidate_downstream && target) {
    invalidate_node(*target);
    co_await invalidate_downstream_nodes(target_node_id);
  }
  co_return true;
}

// With connections a to b and b to c, walking downstream from a gives b and c, and walking
// upstream from c gives b and a. The start is not in the set unless a cycle leads back to it. The
// adjacency holds pointers into the connection list, which must not change during the walk.
std::set<std::string> WorkflowGraph::reachable(const std::string& node_id, bool downstream) const {
  // Adjacency in the wanted direction, then a plain graph walk.
  std::unordered_map<std::string, std::vector<const std::string*>> next;
  for (const auto& c : connections) {
    if (downstream)
      next[c.source_node_id].push_back(&c.target_node_id);
    else
      next[c.target_node_id].push_back(&c.source_node_id);
  }
  std::set<std::string> seen;
  std::vector<const std::string*> stack{&node_id};
  while (!stack.empty()) {
    const std::string* at = stack.back();
    stack.pop_back();
    auto it = next.find(*at);
    if (it == next.end()) continue;
    for (const std::string* n : it->second)
      if (seen.insert(*n).second) stack.push_back(n);
  }
  return seen;
}

std::set<std::string> WorkflowGraph::get_dependencies(const std::string& node_id) const {
  return reachable(node_id, false);
}

std::set<std::string> WorkflowGraph::get_dependents(const std::string& node_id) const {
  return reachable(node_id, true);
}

// A node that is pending or running is left alone; only a finished one goes back to pending.
void WorkflowGraph::invalidate_node(WorkflowNode& node) {
  if (finished(node.status)) node.reset_to_pending();
}

// Returns all nodes below the given one, including those that needed no reset.
awaitable<std::set<std::string>> WorkflowGraph::invalidate_downstream_nodes(const std::string& node_id) {
  auto dependents = get_dependents(node_id);
  for (const auto& id : dependents)
    if (NodePtr n = get_node(id)) invalidate_node(*n);
  co_return dependents;
}

bool WorkflowGraph::validate_dag() const {
  // Depth-first search with an explicit stack, so that long chains cannot
  // exhaust the machine stack. 0 = unvisited, 1 = on the current path, 2 = done.
  const auto succ = successors(nodes, connections);
  std::vector<char> state(nodes.size(), 0);
  std::vector<std::pair<std::size_t, std::size_t>> stack;  // node, next successor to visit
  // Starts from each node in turn so that separate parts of the graph are covered. Meeting a node
  // in state 1 means the path has come back to itself: with A to B and B to A, the walk reaches B
  // and finds A still on the path. Meeting state 2, as where two branches join, is harmless.
  for (std::size_t start = 0; start < nodes.size(); ++start) {
    if (state[start]) continue;
    state[start] = 1;
    stack.emplace_back(start, 0);
    while (!stack.empty()) {
      auto& [n, i] = stack.back();
      if (i < succ[n].size()) {
        // The index must advance before the push below: n and i refer into the stack's storage,
        // which growing the stack may move.
        std::size_t m = succ[n][i++];
        if (state[m] == 1) return false;
        if (state[m] == 0) {
          state[m] = 1;
          stack.emplace_back(m, 0);
        }
      } else {
        state[n] = 2;
        stack.pop_back();
      }
    }
  }
  return true;
}

// Repeatedly takes a node with no unfinished sources and releases its targets. With A feeding B
// and C, and both feeding D, the order is A, B, C, D. The returned reference is to the cached
// order, which the next edit discards, so a caller that waits in between needs a copy.
const std::vector<std::string>& WorkflowGraph::get_execution_order() {
  if (execution_order) return *execution_order;
  static const char* kCycle = "Workflow contains cycles and cannot be executed";
  if (!validate_dag()) throw ValueError(kCycle);
  const auto succ = successors(nodes, connections);
  std::vector<std::size_t> in_degree(nodes.size(), 0);
  for (const auto& s : succ)
    for (std::size_t t : s) ++in_degree[t];
  std::deque<std::size_t> queue;
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (in_degree[i] == 0) queue.push_back(i);
  std::vector<std::string> order;
  order.reserve(nodes.size());
  std::vector<const std::string*> ids;
  ids.reserve(nodes.size());
  // Ids are collected in iteration order and looked up by position, so the two orders of the node
  // map must agree.
  for (const auto& [id, node] : nodes) ids.push_back(&id);
  while (!queue.empty()) {
    std::size_t n = queue.front();
    queue.pop_front();
    order.push_back(*ids[n]);
    for (std::size_t t : succ[n])
      if (--in_degree[t] == 0) queue.push_back(t);
  }
  // Nodes on a cycle never reach in-degree zero and would be missing from the order. validate_dag
  // has already refused such graphs, so this is a second check.
  if (order.size() != nodes.size()) throw ValueError(kCycle);
  execution_order = std::move(order);
  return *execution_order;
}

// Collects the input values from the node's sources, first running any source that is neither
// completed nor cached, which may in turn run its own. The node itself is executed whatever its
// status.
awaitable<NodeOutputs> WorkflowGraph::execute_node(const std::string& node_id) {
  // Held for the whole execution: an edit may remove the node meanwhile.
  NodePtr node = get_node(node_id);
  if (!node) throw ValueError("Node '" + node_id + "' not found");
  const PortSchema schema = node->get_input_schema();
  const auto& analyzer = get_schema_analyzer();

  NodeInputs input_data;
  // A copy: the graph may change while sources execute.
  const auto inputs = node->inputs;
  for (const auto& [key, list] : inputs) {
    const PortType* declared = schema.find(key);
    const bool is_list = declared && analyzer.is_list_type(*declared);
    NodeList values;
    values.reserve(list.size());
    for (const auto& in : list) {
      NodePtr source = get_node(in.source_node_id);
      if (!source || (source->status != NodeStatus::COMPLETED && source->status != NodeStatus::CACHED)) {
        co_await execute_node(in.source_node_id);
        // Looked up again because the source may have been removed or replaced during the wait; a
        // null result ends in the error below.
        source = get_node(in.source_node_id);
      }
      const NodeOutput* out = source ? source->outputs.find(in.output_key) : nullptr;
      if (!out)
        throw ValueError("Source node '" + in.source_node_id + "' has no output key '" + in.output_key + "'");
      values.push_back(out->data);
    }
    if (is_list) {
      // A list port gets a list even from a single connection, with the values in connection
      // order. A key the schema does not declare is treated as a single value.
      input_data[key] = NodeValue(std::move(values));
    } else {
      if (values.size() > 1)
        throw ValueError("Input '" + key + "' expects a single value but " + std::to_string(values.size()) +
                         " connections exist");
      input_data[key] = std::move(values.front());
    }
  }
  // Validation comes after all sources have run, since it needs their actual values.
  node->validate_inputs(input_data);
  co_return co_await node->execute(input_data);
}

// Keeps a failed publication from failing the run: exceptions end here, and those derived from
// std::exception are logged at debug level.
void WorkflowGraph::publish_guarded(const std::function<void()>& publish) const noexcept {
  try {
    publish();
  } catch (const std::exception& e) {
    log().debug("Event publication for workflow '" + workflow_id + "' failed: " + e.what());
  } catch (...) {
  }
}

awaitable<void> WorkflowGraph::execute_parallel(const std::vector<std::string>& order) {
  // Each sub-flow captures this pointer, which keeps the graph alive as long as any of them still
  // needs it.
  auto self = shared_from_this();
  auto group = co_await async::FlowGroup::make();
  // Sub-flow index of each node of this run.
  auto index = std::make_shared<std::unordered_map<std::string, std::size_t>>();
  index->reserve(order.size());
  // The order places sources first, so a node waits only for lower indexes. Without that rule two
  // sub-flows could wait for each other for ever.
  for (std::size_t i = 0; i < order.size(); ++i) (*index)[order[i]] = i;

  for (const auto& id : order) {
    // The sources to wait for: input-key order, then connection order.
    std::vector<std::size_t> waits;
    if (NodePtr n = get_node(id)) {
      for (const auto& [key, list] : n->inputs)
        for (const auto& in : list)
          if (auto it = index->find(in.source_node_id); it != index->end()) waits.push_back(it->second);
    }
    // Named object: the closure must outlive the coroutine it starts.
    auto work = [self, group, id, waits = std::move(waits)]() -> awaitable<void> {
      // Once the joins are done the sources should have their outputs, so execute_node normally
      // finds them ready and does not start them a second time.
      for (std::size_t w : waits) co_await group->join(w);
      co_await self->execute_node(id);
    };
    group->start(std::move(work));
  }
  if (auto error = co_await group->wait_all_or_first_error()) std::rethrow_exception(error);
}

// Clears the last run's end time and error, runs the nodes and records the outcome. A failure is
// stored in the status and message and then thrown on, so a summary is returned only on success. A
// workflow without nodes completes at once.
awaitable<ExecutionSummary> WorkflowGraph::execute(bool parallel) {
  auto self = shared_from_this();
  start_time = now();
  end_time.reset();
  error_message.reset();
  status = WorkflowStatus::RUNNING;
  publish_guarded([&] { get_event_manager().publish_workflow_started(workflow_id); });

  std::exception_ptr error;
  try {
    // A copy, because an edit during the run resets the cached order while this loop or
    // execute_parallel is still going through it.
    const std::vector<std::string> order = get_execution_order();
    if (!parallel) {
      for (const auto& id : order) co_await execute_node(id);
    } else {
      co_await execute_parallel(order);
    }
    status = WorkflowStatus::COMPLETED;
    const double elapsed = seconds_between(*start_time, now());
    publish_guarded([&] { get_event_manager().publish_workflow_completed(workflow_id, elapsed); });
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    // An interrupted wait is the task's cancellation, whatever form it reached us in.
    if (is_cancelled_error(error)) {
      // Rethrown to learn its actual type: a CancelledException is kept as it is, and any other
      // form is replaced by a new one, so callers have a single type to catch.
      try {
        std::rethrow_exception(error);
      } catch (const CancelledException&) {
      } catch (...) {
        error = std::make_exception_ptr(CancelledException());
      }
    }
    status = WorkflowStatus::FAILED;
    error_message = error_text(error);
    publish_guarded([&] { get_event_manager().publish_workflow_failed(workflow_id, *error_message); });
    // Set before the rethrow so that get_execution_summary can still give the duration of a failed
    // run.
    end_time = now();
    std::rethrow_exception(error);
  }
  end_time = now();
  co_return get_execution_summary();
}

ExecutionSummary WorkflowGraph::get_execution_summary() const {
  ExecutionSummary summary;
  summary.workflow_id = workflow_id;
  summary.status = status;
  summary.error_message = error_message;
  // Needs both times, so a workflow that is running or has not been run reports no total.
  if (start_time && end_time) summary.total_execution_time = seconds_between(*start_time, *end_time);
  summary.start_time = start_time;
  summary.end_time = end_time;
  summary.node_count = static_cast<std::int64_t>(nodes.size());
  summary.connection_count = static_cast<std::int64_t>(connections.size());
  for (const auto& [id, node] : nodes) summary.nodes[id] = node->get_status_info();
  return summary;
}

}  // namespace tarnova
