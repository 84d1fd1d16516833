/*
 * Runs workflow nodes: execute lets one run proceed at a time and shares its result with callers
 * that arrive meanwhile, while run_lifecycle wraps the node type's work in cache lookup,
 * cancellation checks, storing and status events. Cache entries are found by a hash of
 * configuration, connections, input hashes and class name. Invalidation raises a counter that a
 * run compares with the value at its start, which keeps outdated results out of the node's
 * outputs. Saved state carries the cache, and loading it back fills the outputs according to the
 * status the node already has.
 */
#include "zalvek_tarnova/nodes/node_base.h"
#include "zalvek_tarnova/platform/errors.h"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <tuple>

#include "zalvek_tarnova/events/manager.h"
#include "zalvek_tarnova/nodes/cache_key.h"
#include "zalvek_tarnova/nodes/port_match.h"
#include "zalvek_tarnova/platform/async/flow.h"
#include "zalvek_tarnova/platform/logging.h"

namespace tarnova {

// The definition is a function-local static, built on the first call and shared by reference
// afterwards, so it does not depend on the initialization order of other source files.
const records::RecordDef<NodeInput>& NodeInput::record_def() {
  static const auto def =
      records::RecordDef<NodeInput>("NodeInput")
          .field("source_node_id", &NodeInput::source_node_id,
                 {.required = true, .description = "ID of the source node"})
          .field("output_key", &NodeInput::output_key, {.description = "Output key from source node"});
  return def;
}

// Only name is marked required, and it alone carries a rule. The other fields start from the
// struct's initializers: no description, caching on, automatic execution off.
const records::RecordDef<NodeConfig>& NodeConfig::record_def() {
  static const auto def =
      records::RecordDef<NodeConfig>("NodeConfig", "Base configuration for all workflow nodes.")
          .field("name", &NodeConfig::name,
                 {.required = true, .description = "Human-readable node name", .rules = {records::no_slash}})
          .field("description", &NodeConfig::description, {.description = "Node description"})
          .field("cache_enabled", &NodeConfig::cache_enabled, {.description = "Whether caching is enabled"})
          .field("auto_execute", &NodeConfig::auto_execute,
                 {.description = "Whether to automatically execute the node when inputs are available"});
  return def;
}

// Writes only the base fields. Derived configurations get their own through the overrides in
// ConfigRecord, which on_config_changed and the cache key depend on to see a node type's settings.
json::value NodeConfig::to_json() const { return record_def().to_json(*this); }

void NodeConfig::write_json(json::Writer& w) const { record_def().write(w, *this); }

// has_data is computed from data, so an output whose data is null reports false. metadata is
// written but not read, because its codec fails every parse: the JSON object does not say which
// record type it came from.
const records::RecordDef<NodeOutput>& NodeOutput::record_def() {
  using O = NodeOutput;
  static const auto def =
      records::RecordDef<O>("NodeOutputDataResponse", "One output of a node.")
          .field("created_at", &O::created_at,
                 {.required = true, .description = "Output creation timestamp (ISO format)"})
          .computed<bool>("has_data", [](const O& o) { return !o.data.is_null(); },
                          {.description = "Whether output contains data", .always_written = true})
          .field("data", &O::data,
                 {.description = "Output data - DataSet/Surrogate objects are serialized to schemas, numeric arrays "
                                 "to nested lists"})
          .field("metadata", &O::metadata, {.description = "Output metadata", .read = false});
  return def;
}

const records::RecordDef<NodeStatusInfo>& NodeStatusInfo::record_def() {
  using S = NodeStatusInfo;
  static const auto def =
      records::RecordDef<S>("NodeStatusInfo", "The execution state of one node.")
          .field("node_id", &S::node_id, {.required = true, .description = "Node ID"})
          .field("name", &S::name, {.required = true, .description = "Node name"})
          .field("status", &S::status, {.required = true, .description = "Node status"})
          .field("error_message", &S::error_message, {.description = "Error message of the last failed execution"})
          .field("execution_time", &S::execution_time, {.description = "Duration of the last execution in seconds"})
          .field("has_outputs", &S::has_outputs, {.required = true, .description = "Whether node has outputs"})
          .field("cache_enabled", &S::cache_enabled, {.required = true, .description = "Whether caching is enabled"})
          .field("cache_size", &S::cache_size, {.required = true, .description = "Number of cache entries"});
  return def;
}

}  // namespace tarnova

namespace tarnova {

namespace {

logging::Logger& node_logger() { return get_logger("zalvek_tarnova.nodes.node_base"); }

std::string bare_class_name(const std::type_info& type) {
  int status = 0;
  char* dem = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  // A failed demangling falls back to the raw type name, so the function still returns something
  // usable as a class name.
  std::string name = status == 0 && dem ? dem : type.name();
  // __cxa_demangle allocates its buffer with malloc, so it must be released with free; the string
  // above already holds a copy, and freeing a null pointer does nothing.
  std::free(dem);
  // Strip namespaces and enclosing classes, but not inside template arguments.
  std::size_t limit = name.find('<');
  // Searching backwards from the first '<' skips any "::" inside template arguments. For
  // "a::b::Fit<c::D>" the '<' is at 9, the match at 4, and the text from 6 on is "Fit<c::D>".
  std::size_t cut = name.rfind("::", limit == std::string::npos ? std::string::npos : limit);
  return cut == std::string::npos ? name : name.substr(cut + 2);
}

}  // namespace

WorkflowNode::WorkflowNode(std::string id, std::shared_ptr<const NodeConfig> cfg, std::optional<std::string> wf)
    : node_id(std::move(id)), config(std::move(cfg)), workflow_id(std::move(wf)) {}

WorkflowNode::~WorkflowNode() = default;

// typeid on the dereferenced object gives the dynamic type, so node types need no override.
// Renaming a node class changes its cache keys, and entries saved under the old name are no longer
// found.
std::string WorkflowNode::class_name() const { return bare_class_name(typeid(*this)); }

// One input key may have several sources, kept in the order they were added. Only an exact repeat
// of source node and output key is refused, before anything is changed; another output of the same
// node is accepted.
void WorkflowNode::add_input(const std::string& input_key, const std::string& source_node_id,
                             const std::string& output_key) {
  if (const auto* list = inputs.find(input_key)) {
    for (const auto& in : *list) {
      if (in.source_node_id == source_node_id && in.output_key == output_key)
        throw ValueError("Connection from node '" + source_node_id + "' output '" + output_key + "' to input '" +
                         input_key + "' already exists");
    }
  }
  inputs[input_key].push_back(NodeInput{source_node_id, output_key});
}

// What a waiting execution needs from the run it joined. Once done is set, error tells whether the
// run failed, and outputs counts only when error is empty.
struct WorkflowNode::Run {
  async::Signal done;
  NodeOutputs outputs;
  std::exception_ptr error;
};

// The check of running_ and its assignment below have no wait between them, so a second call on
// the same executor thread finds the run and joins it. A joining caller gets that run's result or
// exception; its own input_data is not looked at.
awaitable<NodeOutputs> WorkflowNode::execute(const NodeInputs& input_data) {
  // The local shared_ptr keeps the Run alive across the wait, since the execution that owns it
  // drops running_ before it signals.
  if (std::shared_ptr<Run> under_way = running_) {
    co_await under_way->done.wait();
    if (under_way->error) std::rethrow_exception(under_way->error);
    co_return under_way->outputs;
  }
  auto run = std::make_shared<Run>();
  running_ = run;
  try {
    run->outputs = co_await run_lifecycle(input_data);
  } catch (...) {
    // Kept rather than passed on at once, so that the steps below also happen after a failure;
    // otherwise waiters would never be woken and later executions would join a dead run.
    run->error = std::current_exception();
  }
  // Cleared before the signal, so a woken waiter that executes the node again starts a new run
  // instead of joining the finished one.
  running_.reset();
  run->done.set();
  if (run->error) std::rethrow_exception(run->error);
  co_return run->outputs;
}

awaitable<NodeOutputs> WorkflowNode::run_lifecycle(const NodeInputs& input_data) {
  const auto start = std::chrono::steady_clock::now();
  // Read before the key is computed and before the first wait, so an invalidation at any later
  // wait makes the two counts differ.
  const std::uint64_t invalidations_at_start = invalidations_;
  auto elapsed = [start] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // Status changes are published without waiting: a wait in a flow whose task
  // was cancelled would end the execution without its status.
  status = NodeStatus::RUNNING;
  error_message.reset();
  publish_status(NodeStatus::RUNNING, std::nullopt, std::nullopt);

  std::exception_ptr error;
  try {
    // Computed inside the try, so an input that cannot be hashed fails the node like failing work
    // does. Computed before the work, so the result is filed under the settings the run began
    // with.
    const std::string key = get_cache_key(input_data);
    // With caching off this is empty and the work runs. A hit is served without a cancellation
    // check, and outputs takes a copy so that the cached value can be moved to the caller.
    if (auto cached = get_cached_output(key)) {
      status = NodeStatus::CACHED;
      outputs = *cached;
      execution_time = elapsed();
      publish_status(NodeStatus::CACHED, std::nullopt, execution_time);
      co_return std::move(*cached);
    }
    check_cancellation();
    NodeOutputs result = co_await _execute_impl(input_data);
    // Cancelled while the work ran: the finished work does not count.
    check_cancellation();
    // Stored before the staleness check on purpose: the key describes the old settings, so the
    // result is still right for them and is found again if the configuration is changed back.
    co_await set_cached_output(key, result);
    co_await _enforce_cache_limit();
    if (invalidations_ != invalidations_at_start) {
      // Computed from what the node was before the change: stale. The node
      // stays pending, as its invalidation left it.
      execution_time = elapsed();
      node_logger().debug("Node '" + node_id + "': result discarded, the node changed while it ran");
      co_return result;
    }
    // No wait lies between the counter check and these assignments, so an invalidation cannot slip
    // in and be overwritten by COMPLETED.
    status = NodeStatus::COMPLETED;
    outputs = result;
    execution_time = elapsed();
    publish_status(NodeStatus::COMPLETED, std::nullopt, execution_time);
    co_return result;
  } catch (...) {
    error = std::current_exception();
  }

  // Reached only after an exception, since each path through the try block returns.
  execution_time = elapsed();
  // Tested before the counter, so a cancelled run is recorded as cancelled even if the node was
  // invalidated meanwhile. Whatever form the cancellation took, the caller sees a
  // CancelledException.
  if (is_cancelled_error(error)) {
    status = NodeStatus::CANCELLED;
    error_message = "Execution cancelled";
    publish_status(NodeStatus::CANCELLED, error_message, execution_time);
    throw CancelledException();
  }
  // A failure of a run that was made stale leaves the node pending as well.
  if (invalidations_ == invalidations_at_start) {
    status = NodeStatus::FAILED;
    error_message = error_text(error);
    publish_status(NodeStatus::FAILED, error_message, execution_time);
  }
  // The caller gets the original exception, also when the node itself stays pending.
  std::rethrow_exception(error);
}

// Walks the declared ports, so an input under an undeclared key is not examined. The result is
// true or an exception, never false.
bool WorkflowNode::validate_inputs(const NodeInputs& input_data) const {
  for (const auto& [key, declared] : get_input_schema()) {
    PortType type = declared;
    const NodeValue* value = input_data.find(key);
    // Where null is admitted, a missing key or a null value passes. Otherwise the type is reduced
    // to what remains without null, so that a present value gets the same checks as on a required
    // port.
    if (ports::admits_null(type)) {
      if (!value) continue;
      if (type.kind() == PortType::Kind::Optional) {
        type = type.args()[0];
      } else {
        std::vector<PortType> others;
        for (const auto& m : type.args())
          if (m.kind() != PortType::Kind::Null) others.push_back(m);
        // A union of a list type and null becomes the list type, whose elements are then checked
        // one by one. With two or more other members the union stays as declared.
        if (others.size() == 1) type = others[0];
      }
      if (value->is_null()) continue;
    }
    if (!value) throw ValueError("Missing required input: " + key);
    if (type.is_any()) continue;
    const std::string got = value->type_name();
    if (ports::is_list(type)) {
      if (!value->as_list()) throw TypeError("Input '" + key + "' expected type list, got " + got);
      const NodeList& list = *value->as_list();
      // A list type without an argument accepts any elements, and an empty list passes either way.
      // Otherwise the error names the first misfit by position, such as "points[2]" for the third
      // element.
      if (!type.args().empty()) {
        const PortType& element = type.args()[0];
        for (std::size_t i = 0; i < list.size(); ++i) {
          if (!ports::value_fits(list[i], element))
            throw TypeError("Input '" + key + "[" + std::to_string(i) + "]' expected element type " +
                            ports::plain_name(element) + ", got " + list[i].type_name());
        }
      }
    } else if (type.kind() == PortType::Kind::Generic) {
      if (!ports::value_fits(*value, type))
        throw TypeError("Input '" + key + "' expected type " + ports::plain_name(type) + ", got " + got);
    } else if (!ports::value_fits(*value, type)) {
      throw TypeError("Input '" + key + "' expected type " + type.text() + ", got " + got);
    }
  }
  return true;
}

// A node without a configuration reports an empty name and caching off instead of failing.
NodeStatusInfo WorkflowNode::get_status_info() const {
  return NodeStatusInfo{.node_id = node_id,
                        .name = config ? config->name : std::string(),
                        .status = status,
                        .error_message = error_message,
                        .execution_time = execution_time,
                        .has_outputs = !outputs.empty(),
                        .cache_enabled = config ? config->cache_enabled : false,
                        .cache_size = static_cast<std::int64_t>(cache_size())};
}

// The counter and fields change before the wait, so a run under way sees the invalidation at its
// next check. Cached entries stay, because their keys already tell old settings from new ones.
awaitable<void> WorkflowNode::invalidate() {
  ++invalidations_;
  status = NodeStatus::PENDING;
  outputs.clear();
  error_message.reset();
  execution_time.reset();
  co_await _emit_status_change(NodeStatus::PENDING);
}

// Compares the JSON forms of the listed fields only. With "factor" listed, going from 2 to 3
// invalidates the node, while a new description does not; with the default empty set nothing does.
awaitable<void> WorkflowNode::on_config_changed(const NodeConfig& old_config, const NodeConfig& new_config) {
  auto fields = _invalidating_fields();
  if (fields.empty()) co_return;
  json::value a = old_config.to_json(), b = new_config.to_json();
  for (const auto& f : fields) {
    const json::value* x = a.is_object() ? a.as_object().if_contains(f) : nullptr;
    const json::value* y = b.is_object() ? b.as_object().if_contains(f) : nullptr;
    // An absent field counts as null, so a field missing on one side and null on the other is no
    // change.
    json::value xv = x ? *x : json::value(nullptr), yv = y ? *y : json::value(nullptr);
    if (xv != yv) {
      // One differing field is enough; returning here keeps it to a single invalidation and a
      // single pending event.
      co_await invalidate();
      co_return;
    }
  }
}

awaitable<json::object> WorkflowNode::get_custom_state() {
  json::object state;
  if (config && config->cache_enabled && !cache_.empty()) state["_node_cache"] = co_await _save_cache_to_storage();
  co_return state;
}

// The node's status must be set before this call, because it decides whether outputs are taken
// from the restored cache.
awaitable<void> WorkflowNode::set_custom_state(const json::object& state) {
  const json::value* saved = state.if_contains("_node_cache");
  bool restorable = saved && saved->is_object() && !saved->get_object().empty();
  if (restorable && config && config->cache_enabled) {
    co_await _restore_cache_from_storage(saved->get_object());
    // A completed node's outputs are those of the entry it stored or read
    // last: every execution touches its entry, and nothing else does.
    if (status == NodeStatus::COMPLETED || status == NodeStatus::CACHED)
      if (const CacheEntry* latest = cache_.most_recent()) outputs = latest->outputs;
  }
  // A finished status without outputs would promise data the node cannot deliver, for example when
  // caching is off or nothing was saved. Going back to pending makes it due for execution; no
  // event is published.
  if ((status == NodeStatus::COMPLETED || status == NodeStatus::CACHED) && outputs.empty()) {
    status = NodeStatus::PENDING;
    node_logger().debug("Node '" + node_id + "': Resetting status to PENDING - outputs not restored from cache");
  }
}

void WorkflowNode::_validate_json_serializable(const NodeValue& state) const {
  // Searches lists and dictionaries depth first and returns a pointer to the first value that is
  // not null, a boolean, a number or a string, so the message can name its type. Empty containers
  // pass.
  struct Finder {
    static const NodeValue* first_without_json(const NodeValue& v) {
      if (auto l = v.as_list()) {
        for (const auto& e : *l)
          if (auto f = first_without_json(e)) return f;
        return nullptr;
      }
      if (auto d = v.as_dict()) {
        for (const auto& [k, e] : *d)
          if (auto f = first_without_json(e)) return f;
        return nullptr;
      }
      const auto& s = v.storage();
      bool plain = std::holds_alternative<std::monostate>(s) || std::holds_alternative<bool>(s) ||
                   std::holds_alternative<std::int64_t>(s) || std::holds_alternative<double>(s) ||
                   std::holds_alternative<std::string>(s);
      return plain ? nullptr : &v;
    }
  };
  if (const NodeValue* bad = Finder::first_without_json(state))
    throw ValueError("Custom state for node '" + node_id +
                     "' must be JSON-serializable. Found non-serializable data: Object of type " + bad->type_name() +
                     " is not JSON serializable");
}

// Being a coroutine, it publishes nothing until it is awaited.
awaitable<void> WorkflowNode::_emit_status_change(NodeStatus new_status, std::optional<std::string> message,
                                                  std::optional<double> time) {
  publish_status(new_status, std::move(message), time);
  co_return;
}

void WorkflowNode::publish_status(NodeStatus new_status, std::optional<std::string> message,
                                  std::optional<double> time) noexcept {
  if (!workflow_id) return;
  try {
    EventManager* events = services()->events;
    if (events) events->publish_node_status_change(*workflow_id, node_id, std::string(records::to_text(new_status)),
                                                   std::move(message), time);
  } catch (...) {
    // Publishing never changes the outcome of an execution.
  }
}

// Does the same as invalidate but is neither virtual nor a coroutine, so it can be called from
// ordinary code and bypasses overrides.
void WorkflowNode::reset_to_pending() {
  ++invalidations_;
  status = NodeStatus::PENDING;
  outputs.clear();
  error_message.reset();
  execution_time.reset();
  publish_status(NodeStatus::PENDING, std::nullopt, std::nullopt);
}

void require_completed_execution(const WorkflowNode& node, const std::optional<std::string>& error_message) {
  if (node.status == NodeStatus::COMPLETED || node.status == NodeStatus::CACHED) return;
  if (error_message) throw ValueError(*error_message);
  throw ValueError("Node has not been executed yet. Current status: " + std::string(records::to_text(node.status)) +
                   ". Execute the node first to access this data.");
}

// ---------------------------------------------------------------------------
// Output cache

json::object WorkflowNode::get_cache_relevant_config() const {
  json::object relevant;
  if (!config) return relevant;
  json::value full = config->to_json();
  if (!full.is_object()) return relevant;
  relevant = std::move(full.get_object());
  // These fields do not enter the key, so renaming a node or editing its description keeps its
  // cached results reachable.
  for (const char* base : {"name", "description", "cache_enabled", "auto_execute"}) relevant.erase(base);
  return relevant;
}

// Builds one JSON text with everything sorted and hashes it, so equal settings give equal keys
// whatever order they were added in. Any change to spacing, member order or quoting here changes
// every key and makes saved entries unreachable.
std::string WorkflowNode::get_cache_key(const NodeInputs& input_data) const {
  std::string text = "{\"config\": ";
  json::serialize_to(text, get_cache_relevant_config(), json::Style::Canonical);

  text += ", \"connections\": {";
  std::vector<const std::pair<std::string, std::vector<NodeInput>>*> keys;
  for (const auto& kv : inputs) keys.push_back(&kv);
  std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return a->first < b->first; });
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) text += ", ";
    json::append_string(text, keys[i]->first, json::Style::Canonical);
    text += ": [";
    // Copied because sorting must not disturb the node's own connection order. Sources ("b", "x")
    // and ("a", "y") are written with "a" first, whichever was connected first.
    std::vector<NodeInput> sources = keys[i]->second;
    std::sort(sources.begin(), sources.end(), [](const NodeInput& a, const NodeInput& b) {
      return std::tie(a.source_node_id, a.output_key) < std::tie(b.source_node_id, b.output_key);
    });
    for (std::size_t k = 0; k < sources.size(); ++k) {
      if (k) text += ", ";
      text += "{\"output_key\": ";
      json::append_string(text, sources[k].output_key, json::Style::Canonical);
      text += ", \"source_node_id\": ";
      json::append_string(text, sources[k].source_node_id, json::Style::Canonical);
      text += "}";
    }
    text += "]";
  }

  text += "}, \"input_hashes\": {";
  std::vector<const std::pair<std::string, NodeValue>*> values;
  for (const auto& kv : input_data) values.push_back(&kv);
  std::sort(values.begin(), values.end(), [](auto* a, auto* b) { return a->first < b->first; });
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) text += ", ";
    json::append_string(text, values[i]->first, json::Style::Canonical);
    text += ": ";
    // The hash stands in for the value, so a changed upstream result leads to a new key without
    // its data being written into the text.
    json::append_string(text, input_hash(values[i]->second), json::Style::Canonical);
  }

  text += "}, \"node_type\": ";
  json::append_string(text, class_name(), json::Style::Canonical);
  text += "}";
  return sha256_hex(text);
}

std::optional<NodeOutputs> WorkflowNode::get_cached_output(const std::string& key) {
  // Checked before the lookup, so entries left from when caching was on are not served while it is
  // off.
  if (!config || !config->cache_enabled) return std::nullopt;
  return cache_.get(key);
}

awaitable<void> WorkflowNode::set_cached_output(const std::string& key, NodeOutputs new_outputs) {
  if (config && config->cache_enabled) cache_.put(key, std::move(new_outputs));
  co_return;
}

awaitable<void> WorkflowNode::clear_cache() {
  cache_.clear();
  co_return;
}

awaitable<void> WorkflowNode::_enforce_cache_limit() {
  // The temporary shared_ptr from services() lives until the whole co_await expression ends, which
  // keeps the services alive during the wait. The same holds for the three calls below.
  co_await cache_.enforce_limit(node_id, services()->cache_storage);
}

awaitable<json::object> WorkflowNode::_save_cache_to_storage() {
  co_return co_await cache_.save(node_id, services()->cache_storage);
}

awaitable<void> WorkflowNode::_restore_cache_from_storage(const json::object& state) {
  co_await cache_.restore(state, services()->cache_storage);
}

// Unlike clear_cache, this also reaches the storage, so cached results cannot be restored from
// there afterwards.
awaitable<void> WorkflowNode::cleanup_storage_resources() {
  co_await cache_.release_stored(node_id, services()->cache_storage);
}

}  // namespace tarnova
