#include "zalvek_tarnova/nodes/node_base.h"

#include <chrono>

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

json::value NodeMetadataBase::to_json() const {
  json::object o;
  o["created_at"] = format_local_iso(created_at);
  return o;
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

WorkflowNode::WorkflowNode(std::string id, std::shared_ptr<const NodeConfig> cfg, std::optional<std::string> wf)
    : node_id(std::move(id)), config(std::move(cfg)), workflow_id(std::move(wf)) {}

WorkflowNode::~WorkflowNode() = default;

void WorkflowNode::add_input(const std::string& input_key, const std::string& source_node_id,
                             const std::string& output_key) {
  auto& list = inputs[input_key];
  for (const auto& in : list) {
    if (in.source_node_id == source_node_id && in.output_key == output_key)
      throw ValueError("Connection from node '" + source_node_id + "' output '" + output_key + "' to input '" +
                       input_key + "' already exists");
  }
  list.push_back(NodeInput{source_node_id, output_key});
}

awaitable<NodeOutputs> WorkflowNode::execute(const NodeInputs& input_data) {
  auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  status = NodeStatus::RUNNING;
  error_message.reset();
  co_await _emit_status_change(NodeStatus::RUNNING);
  std::optional<std::string> failure;
  NodeOutputs result;
  try {
    result = co_await _execute_impl(input_data);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  execution_time = elapsed();
  if (failure) {
    status = NodeStatus::FAILED;
    error_message = failure;
    co_await _emit_status_change(NodeStatus::FAILED, failure, execution_time);
    throw ValueError(*failure);
  }
  status = NodeStatus::COMPLETED;
  outputs = result;
  co_await _emit_status_change(NodeStatus::COMPLETED, std::nullopt, execution_time);
  co_return result;
}

bool WorkflowNode::validate_inputs(const NodeInputs& input_data) const {
  for (const auto& [key, type] : get_input_schema()) {
    if (type.kind() == PortType::Kind::Optional && !input_data.contains(key)) continue;
    if (!input_data.contains(key)) throw ValueError("Missing required input: " + key);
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
    const json::value* x = a.as_object().if_contains(f);
    const json::value* y = b.as_object().if_contains(f);
    json::value xv = x ? *x : json::value(nullptr), yv = y ? *y : json::value(nullptr);
    if (xv != yv) {
      co_await invalidate();
      co_return;
    }
  }
}

awaitable<json::object> WorkflowNode::get_custom_state() { co_return json::object{}; }

awaitable<void> WorkflowNode::set_custom_state(const json::object&) {
  if ((status == NodeStatus::COMPLETED || status == NodeStatus::CACHED) && outputs.empty()) {
    status = NodeStatus::PENDING;
    logging::get_logger("zalvek_tarnova.nodes.node_base")
        .debug("Node '" + node_id + "': Resetting status to PENDING - outputs not restored from cache");
  }
  co_return;
}

void WorkflowNode::_validate_json_serializable(const json::value&) const {
  // Every json::value can be written; node types that hold other values convert them first.
}

awaitable<void> WorkflowNode::_emit_status_change(NodeStatus, std::optional<std::string>, std::optional<double>) {
  // The event hub is connected here once it exists; publishing never fails an execution.
  co_return;
}

}  // namespace tarnova
