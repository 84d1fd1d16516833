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
#include "zalvek_tarnova/models/dataset.h"
#include "zalvek_tarnova/models/surrogate.h"
#include "zalvek_tarnova/nodes/cache_key.h"
#include "zalvek_tarnova/nodes/cache_storage.h"
#include "zalvek_tarnova/platform/async/flow.h"
#include "zalvek_tarnova/platform/logging.h"

namespace tarnova {

const records::RecordDef<NodeInput>& NodeInput::record_def() {
  static const auto def =
      records::RecordDef<NodeInput>("NodeInput")
          .field("source_node_id", &NodeInput::source_node_id,
                 {.required = true, .description = "ID of the source node"})
          .field("output_key", &NodeInput::output_key, {.description = "Output key from source node"});
  return def;
}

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

json::value NodeConfig::to_json() const { return record_def().to_json(*this); }

}  // namespace tarnova

namespace tarnova {

namespace {

logging::Logger& node_logger() { return get_logger("zalvek_tarnova.nodes.node_base"); }

bool is_instance(const NodeValue& v, const std::string& type) { return named_type_derives_from(v.type_name(), type); }

// The plain name of a generic's container ("list", "dict").
std::string container_name(const PortType& t) { return t.origin() ? t.origin()->text() : t.name(); }

bool is_optional(const PortType& t) {
  if (t.kind() == PortType::Kind::Optional) return true;
  if (t.kind() != PortType::Kind::Union) return false;
  for (const auto& m : t.args())
    if (m.kind() == PortType::Kind::Null) return true;
  return false;
}

bool is_list_type(const PortType& t) {
  return t.kind() == PortType::Kind::Generic && container_name(t) == "list";
}

// Whether a value is of a port type (list elements, union members).
bool matches(const NodeValue& v, const PortType& t) {
  switch (t.kind()) {
    case PortType::Kind::Any: return true;
    case PortType::Kind::Null: return v.is_null();
    case PortType::Kind::Named: return is_instance(v, t.name());
    case PortType::Kind::Generic: return is_instance(v, container_name(t));
    case PortType::Kind::Optional: return v.is_null() || matches(v, t.args()[0]);
    case PortType::Kind::Union:
      for (const auto& m : t.args())
        if (matches(v, m)) return true;
      return false;
  }
  return false;
}

std::string plain_name(const PortType& t) {
  switch (t.kind()) {
    case PortType::Kind::Named: return t.name();
    case PortType::Kind::Generic: return container_name(t);
    default: return t.text();
  }
}



// Deletes one stored object of a saved cache entry; returns the failure, if any.
awaitable<std::exception_ptr> delete_stored(const std::shared_ptr<NodeCacheStorage>& storage,
                                            const WorkflowNode::StorageRef& ref) {
  try {
    if (!storage) throw ValueError("no store is attached");
    if (ref.type == "dataset")
      co_await storage->delete_dataset(ref.id);
    else
      co_await storage->delete_surrogate(ref.id);
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

std::int64_t max_cache_entries() {
  const char* raw = std::getenv("TARNOVA_MAX_CACHE_ENTRIES");
  if (!raw) return 5;
  std::string_view s(raw);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || digits.front() == '+')
    throw ValueError("TARNOVA_MAX_CACHE_ENTRIES must be a decimal integer, got '" + std::string(raw) + "'");
  return n;
}

std::string bare_class_name(const std::type_info& type) {
  int status = 0;
  char* dem = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && dem ? dem : type.name();
  std::free(dem);
  // Strip namespaces and enclosing classes, but not inside template arguments.
  std::size_t limit = name.find('<');
  std::size_t cut = name.rfind("::", limit == std::string::npos ? std::string::npos : limit);
  return cut == std::string::npos ? name : name.substr(cut + 2);
}

}  // namespace

WorkflowNode::WorkflowNode(std::string id, std::shared_ptr<const NodeConfig> cfg, std::optional<std::string> wf)
    : node_id(std::move(id)), config(std::move(cfg)), workflow_id(std::move(wf)) {}

WorkflowNode::~WorkflowNode() = default;

std::string WorkflowNode::class_name() const { return bare_class_name(typeid(*this)); }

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

awaitable<NodeOutputs> WorkflowNode::execute(const NodeInputs& input_data) {
  const auto start = std::chrono::steady_clock::now();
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
    const std::string key = get_cache_key(input_data);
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
    co_await set_cached_output(key, result);
    co_await _enforce_cache_limit();
    status = NodeStatus::COMPLETED;
    outputs = result;
    execution_time = elapsed();
    publish_status(NodeStatus::COMPLETED, std::nullopt, execution_time);
    co_return result;
  } catch (...) {
    error = std::current_exception();
  }

  execution_time = elapsed();
  if (is_cancelled_error(error)) {
    status = NodeStatus::CANCELLED;
    error_message = "Execution cancelled";
    publish_status(NodeStatus::CANCELLED, error_message, execution_time);
    throw CancelledException();
  }
  status = NodeStatus::FAILED;
  error_message = error_text(error);
  publish_status(NodeStatus::FAILED, error_message, execution_time);
  std::rethrow_exception(error);
}

bool WorkflowNode::validate_inputs(const NodeInputs& input_data) const {
  for (const auto& [key, declared] : get_input_schema()) {
    PortType type = declared;
    const NodeValue* value = input_data.find(key);
    if (is_optional(type)) {
      if (!value) continue;
      if (type.kind() == PortType::Kind::Optional) {
        type = type.args()[0];
      } else {
        std::vector<PortType> others;
        for (const auto& m : type.args())
          if (m.kind() != PortType::Kind::Null) others.push_back(m);
        if (others.size() == 1) type = others[0];
      }
      if (value->is_null()) continue;
    }
    if (!value) throw ValueError("Missing required input: " + key);
    if (type.is_any()) continue;
    const std::string got = value->type_name();
    if (is_list_type(type)) {
      if (!is_instance(*value, "list")) throw TypeError("Input '" + key + "' expected type list, got " + got);
      const NodeList* list = value->as_list();
      if (!type.args().empty() && list) {
        const PortType& element = type.args()[0];
        for (std::size_t i = 0; i < list->size(); ++i) {
          if (!matches((*list)[i], element))
            throw TypeError("Input '" + key + "[" + std::to_string(i) + "]' expected element type " +
                            plain_name(element) + ", got " + (*list)[i].type_name());
        }
      }
    } else if (type.kind() == PortType::Kind::Generic) {
      std::string container = container_name(type);
      if (!is_instance(*value, container))
        throw TypeError("Input '" + key + "' expected type " + container + ", got " + got);
    } else if (!matches(*value, type)) {
      throw TypeError("Input '" + key + "' expected type " + type.text() + ", got " + got);
    }
  }
  return true;
}

json::object WorkflowNode::get_status_info() const {
  json::object o;
  o["node_id"] = node_id;
  o["name"] = config ? config->name : std::string();
  o["status"] = records::to_text(status);
  o["error_message"] = error_message ? json::value(*error_message) : json::value(nullptr);
  o["execution_time"] = execution_time ? json::value(*execution_time) : json::value(nullptr);
  o["has_outputs"] = !outputs.empty();
  o["cache_enabled"] = config ? config->cache_enabled : false;
  o["cache_size"] = static_cast<std::int64_t>(cache_size());
  return o;
}

awaitable<void> WorkflowNode::invalidate() {
  status = NodeStatus::PENDING;
  outputs.clear();
  error_message.reset();
  execution_time.reset();
  co_await _emit_status_change(NodeStatus::PENDING);
}

awaitable<void> WorkflowNode::on_config_changed(const NodeConfig& old_config, const NodeConfig& new_config) {
  auto fields = _invalidating_fields();
  if (fields.empty()) co_return;
  json::value a = old_config.to_json(), b = new_config.to_json();
  for (const auto& f : fields) {
    const json::value* x = a.is_object() ? a.as_object().if_contains(f) : nullptr;
    const json::value* y = b.is_object() ? b.as_object().if_contains(f) : nullptr;
    json::value xv = x ? *x : json::value(nullptr), yv = y ? *y : json::value(nullptr);
    if (xv != yv) {
      co_await invalidate();
      co_return;
    }
  }
}

awaitable<json::object> WorkflowNode::get_custom_state() {
  json::object state;
  if (config && config->cache_enabled && !_cache.empty()) state["_node_cache"] = co_await _save_cache_to_storage();
  co_return state;
}

awaitable<void> WorkflowNode::set_custom_state(const json::object& state) {
  const json::value* saved = state.if_contains("_node_cache");
  bool restorable = saved && saved->is_object() && !saved->get_object().empty();
  if (restorable && config && config->cache_enabled) {
    co_await _restore_cache_from_storage(saved->get_object());
    if ((status == NodeStatus::COMPLETED || status == NodeStatus::CACHED) && _cache.size() == 1)
      outputs = _cache.begin()->second;
  }
  if ((status == NodeStatus::COMPLETED || status == NodeStatus::CACHED) && outputs.empty()) {
    status = NodeStatus::PENDING;
    node_logger().debug("Node '" + node_id + "': Resetting status to PENDING - outputs not restored from cache");
  }
}

void WorkflowNode::_validate_json_serializable(const NodeValue& state) const {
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

awaitable<void> WorkflowNode::_emit_status_change(NodeStatus new_status, std::optional<std::string> message,
                                                  std::optional<double> time) {
  publish_status(new_status, std::move(message), time);
  co_return;
}

void WorkflowNode::publish_status(NodeStatus new_status, std::optional<std::string> message,
                                  std::optional<double> time) noexcept {
  if (!workflow_id) return;
  try {
    get_event_manager().publish_node_status_change(*workflow_id, node_id, std::string(records::to_text(new_status)),
                                                   std::move(message), time);
  } catch (...) {
    // Publishing never changes the outcome of an execution.
  }
}

void WorkflowNode::reset_to_pending() {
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
  for (const char* base : {"name", "description", "cache_enabled", "auto_execute"}) relevant.erase(base);
  return relevant;
}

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
    json::append_string(text, input_hash(values[i]->second), json::Style::Canonical);
  }

  text += "}, \"node_type\": ";
  json::append_string(text, class_name(), json::Style::Canonical);
  text += "}";
  return sha256_hex(text);
}

TimePoint WorkflowNode::next_access_time() {
  TimePoint t = now();
  if (t <= last_access_time_) t = last_access_time_ + std::chrono::microseconds(1);
  last_access_time_ = t;
  return t;
}

std::optional<NodeOutputs> WorkflowNode::get_cached_output(const std::string& key) {
  if (!config || !config->cache_enabled) return std::nullopt;
  const NodeOutputs* entry = _cache.find(key);
  if (!entry) return std::nullopt;
  _cache_access_times[key] = next_access_time();
  return *entry;
}

awaitable<void> WorkflowNode::set_cached_output(const std::string& key, NodeOutputs new_outputs) {
  if (!config || !config->cache_enabled) co_return;
  _cache[key] = std::move(new_outputs);
  _cache_access_times[key] = next_access_time();
}

std::vector<std::string> WorkflowNode::cache_keys() const {
  std::vector<std::string> keys;
  for (const auto& kv : _cache) keys.push_back(kv.first);
  return keys;
}

awaitable<void> WorkflowNode::clear_cache() {
  _cache.clear();
  co_return;
}

awaitable<void> WorkflowNode::_enforce_cache_limit() {
  const std::int64_t max_entries = max_cache_entries();
  const auto count = static_cast<std::int64_t>(_cache.size());
  if (count <= max_entries) co_return;

  // Oldest first; an entry without a time before all others; ties keep cache order.
  std::vector<std::string> order = cache_keys();
  std::stable_sort(order.begin(), order.end(), [this](const std::string& a, const std::string& b) {
    auto ta = _cache_access_times.find(a), tb = _cache_access_times.find(b);
    if (ta == _cache_access_times.end()) return tb != _cache_access_times.end();
    if (tb == _cache_access_times.end()) return false;
    return ta->second < tb->second;
  });
  const std::size_t evict_count =
      max_entries <= 0 ? order.size() : static_cast<std::size_t>(count - max_entries);

  auto& log = node_logger();
  for (std::size_t i = 0; i < evict_count; ++i) {
    const std::string& key = order[i];
    if (auto ids = _cache_storage_ids.find(key); ids != _cache_storage_ids.end()) {
      auto storage = node_cache_storage();
      for (const auto& [output_key, ref] : ids->second) {
        std::exception_ptr failure = co_await delete_stored(storage, ref);
        if (failure)
          log.warning("Node '" + node_id + "': Failed to evict " + ref.type + " " + std::to_string(ref.id) + ": " +
                      error_text(failure));
        else
          log.debug("Node '" + node_id + "': Evicted " + ref.type + " " + std::to_string(ref.id) + " (LRU)");
      }
      _cache_storage_ids.erase(ids);
    }
    _cache.erase(key);
    _cache_access_times.erase(key);
  }
  log.info("Node '" + node_id + "': Evicted " + std::to_string(evict_count) + " cache entries (limit: " +
           std::to_string(max_entries) + ")");
}

awaitable<json::object> WorkflowNode::_save_cache_to_storage() {
  json::object saved;
  for (const auto& [key, entry] : _cache) {
    json::object entry_outputs;
    records::OrderedMap<StorageRef> refs;
    const auto* recorded = [&]() -> const records::OrderedMap<StorageRef>* {
      auto it = _cache_storage_ids.find(key);
      return it == _cache_storage_ids.end() ? nullptr : &it->second;
    }();
    for (const auto& [output_key, output] : entry) {
      auto dataset = output.data.as_dataset();
      auto surrogate = output.data.as_surrogate();
      if (!dataset && !surrogate)
        throw TypeError("Node '" + node_id + "': Cache output '" + output_key + "' contains unsupported data type " +
                        output.data.type_name() + ". Only DataSet and Surrogate objects can be cached and persisted.");
      auto storage = node_cache_storage();
      if (!storage) throw ValueError("Node '" + node_id + "': no data-set or surrogate store is attached");
      const std::string type = dataset ? "dataset" : "surrogate";
      const StorageRef* earlier = recorded ? recorded->find(output_key) : nullptr;
      std::int64_t id = 0;
      if (earlier && earlier->type == type)
        id = earlier->id;
      else
        id = dataset ? co_await storage->next_dataset_id() : co_await storage->next_surrogate_id();
      if (dataset)
        co_await storage->store_dataset(id, dataset);
      else
        co_await storage->store_surrogate(id, surrogate);

      json::object o;
      o["type"] = type;
      o[dataset ? "dataset_id" : "surrogate_id"] = id;
      if (output.metadata) {
        o["metadata"] = output.metadata->to_json();
        auto name = metadata_type_name(*output.metadata);
        o["metadata_class"] = name ? *name : bare_class_name(typeid(*output.metadata));
      } else {
        o["metadata"] = nullptr;
        o["metadata_class"] = nullptr;
      }
      o["created_at"] = format_local_iso(output.created_at);
      entry_outputs[output_key] = std::move(o);
      refs[output_key] = StorageRef{type, id};
    }
    auto time = _cache_access_times.find(key);
    json::object e;
    e["outputs"] = std::move(entry_outputs);
    e["last_accessed_at"] = format_local_iso(time != _cache_access_times.end() ? time->second : now());
    saved[key] = std::move(e);
    _cache_storage_ids[key] = std::move(refs);
  }
  co_return saved;
}

awaitable<void> WorkflowNode::_restore_cache_from_storage(const json::object& state) {
  _cache.clear();
  _cache_access_times.clear();
  _cache_storage_ids.clear();
  auto storage = node_cache_storage();
  auto& log = node_logger();

  for (const auto& kv : state) {
    const std::string key(kv.key());
    const json::object& entry = json::as_object(kv.value(), "cache entry");
    const json::object* saved_outputs = &entry;
    TimePoint accessed = now();
    if (entry.contains("outputs") || entry.contains("last_accessed_at")) {
      static const json::object none;
      const json::value* o = entry.if_contains("outputs");
      saved_outputs = o ? &json::as_object(*o, "cache entry outputs") : &none;
      const json::value* t = entry.if_contains("last_accessed_at");
      if (t && t->is_string()) {
        try {
          accessed = parse_local_iso(std::string_view(t->get_string()));
        } catch (const std::exception&) {
          accessed = now();
        }
      }
    }

    NodeOutputs rebuilt;
    records::OrderedMap<StorageRef> refs;
    for (const auto& out : *saved_outputs) {
      const std::string output_key(out.key());
      const json::object& o = json::as_object(out.value(), "cached output");
      const json::value* type = o.if_contains("type");
      std::string kind = type && type->is_string() ? std::string(type->get_string()) : std::string();
      NodeValue data;
      if (kind == "dataset" || kind == "surrogate") {
        const char* id_member = kind == "dataset" ? "dataset_id" : "surrogate_id";
        const json::value* idv = o.if_contains(id_member);
        if (!idv || !idv->is_int64()) throw ValueError("Cached output '" + output_key + "' has no " + id_member);
        const std::int64_t id = idv->get_int64();
        if (storage) {
          if (kind == "dataset") {
            if (auto ds = co_await storage->get_dataset(id)) data = NodeValue(std::move(ds));
          } else {
            if (auto s = co_await storage->get_surrogate(id)) data = NodeValue(std::move(s));
          }
        }
        if (!data.is_null()) refs[output_key] = StorageRef{kind, id};
      }
      if (data.is_null()) continue;

      std::shared_ptr<const NodeMetadataBase> metadata;
      const json::value* m = o.if_contains("metadata");
      const json::value* mc = o.if_contains("metadata_class");
      bool has_metadata = m && !m->is_null() && !(m->is_object() && m->get_object().empty());
      bool has_class = mc && mc->is_string() && !mc->get_string().empty();
      if (has_metadata && has_class) {
        try {
          const std::string name(mc->get_string());
          auto factory = find_metadata_type(name);
          if (!factory) throw ValueError("Unknown metadata type '" + name + "'");
          metadata = factory(*m);
        } catch (const std::exception& e) {
          log.warning("Failed to reconstruct metadata for " + output_key + ": " + e.what());
        }
      }
      const json::value* created = o.if_contains("created_at");
      if (!created || !created->is_string())
        throw ValueError("Cached output '" + output_key + "' has no creation time");
      NodeOutput restored;
      restored.data = std::move(data);
      restored.metadata = std::move(metadata);
      restored.created_at = parse_local_iso(std::string_view(created->get_string()));
      rebuilt[output_key] = std::move(restored);
    }
    if (rebuilt.empty()) continue;
    _cache[key] = std::move(rebuilt);
    _cache_access_times[key] = accessed;
    if (accessed > last_access_time_) last_access_time_ = accessed;
    _cache_storage_ids[key] = std::move(refs);
  }
}

awaitable<void> WorkflowNode::cleanup_storage_resources() {
  auto storage = node_cache_storage();
  auto& log = node_logger();
  for (const auto& [key, refs] : _cache_storage_ids) {
    for (const auto& [output_key, ref] : refs) {
      std::exception_ptr failure = co_await delete_stored(storage, ref);
      if (failure)
        log.warning("Node '" + node_id + "': Failed to delete " + ref.type + " " + std::to_string(ref.id) + ": " +
                    error_text(failure));
      else
        log.debug("Node '" + node_id + "': Deleted " + ref.type + " " + std::to_string(ref.id) + " from cache '" +
                  key + "'");
    }
  }
  _cache_storage_ids.clear();
  _cache_access_times.clear();
  _cache.clear();
}

}  // namespace tarnova
