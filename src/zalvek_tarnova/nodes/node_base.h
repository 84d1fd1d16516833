#pragma once
// The node contract: the configuration base record `NodeConfig`, the base class
// `WorkflowNode` of every node type, and the type-erased descriptors through
// which the registry constructs nodes and configurations of a plug-in's types.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zalvek_tarnova/nodes/metadata_base.h"
#include "zalvek_tarnova/nodes/node_services.h"
#include "zalvek_tarnova/nodes/output_cache.h"
#include "zalvek_tarnova/nodes/port_type.h"
#include "zalvek_tarnova/nodes/value.h"
#include "zalvek_tarnova/platform/records.h"
#include "zalvek_tarnova/platform/time.h"
// The helpers node types call during long work: check_cancellation(),
// update_progress(progress, message), and CancelledException.
#include "zalvek_tarnova/tasks/progress.h"

namespace tarnova {

template <class T>
using awaitable = boost::asio::awaitable<T>;

enum class NodeStatus { PENDING, RUNNING, COMPLETED, FAILED, CACHED, CANCELLED };

}  // namespace tarnova

template <>
struct tarnova::records::EnumTraits<tarnova::NodeStatus> {
  static constexpr std::string_view name = "NodeStatus";
  static constexpr std::array values = {
      std::pair{tarnova::NodeStatus::PENDING, std::string_view("pending")},
      std::pair{tarnova::NodeStatus::RUNNING, std::string_view("running")},
      std::pair{tarnova::NodeStatus::COMPLETED, std::string_view("completed")},
      std::pair{tarnova::NodeStatus::FAILED, std::string_view("failed")},
      std::pair{tarnova::NodeStatus::CACHED, std::string_view("cached")},
      std::pair{tarnova::NodeStatus::CANCELLED, std::string_view("cancelled")},
  };
};

namespace tarnova {

struct NodeInput {
  std::string source_node_id;
  std::string output_key = "output";
  bool operator==(const NodeInput&) const = default;
  static const records::RecordDef<NodeInput>& record_def();
};

class ConfigClass;

// Base record of every node configuration. Node types derive their records
// through ConfigRecord, which supplies the polymorphic operations.
struct NodeConfig {
  std::string name;
  std::optional<std::string> description;
  bool cache_enabled = true;
  bool auto_execute = false;

  NodeConfig() = default;
  NodeConfig(const NodeConfig&) = default;
  NodeConfig& operator=(const NodeConfig&) = default;
  virtual ~NodeConfig() = default;

  static const records::RecordDef<NodeConfig>& record_def();

  // The record's JSON object, members in declared order.
  virtual json::value to_json() const;
  // The same, written straight into an output.
  virtual void write_json(json::Writer& w) const;
  virtual std::string class_name() const { return "NodeConfig"; }
  virtual std::shared_ptr<NodeConfig> clone() const { return std::make_shared<NodeConfig>(*this); }
};

// CRTP helper: `struct BoundsFilterConfig : ConfigRecord<BoundsFilterConfig> {...}`
// with a static `record_def()` that starts with `.base<NodeConfig>()`.
template <class Derived, class Base = NodeConfig>
struct ConfigRecord : Base {
  json::value to_json() const override { return Derived::record_def().to_json(static_cast<const Derived&>(*this)); }
  void write_json(json::Writer& w) const override { Derived::record_def().write(w, static_cast<const Derived&>(*this)); }
  std::string class_name() const override { return Derived::record_def().name(); }
  std::shared_ptr<NodeConfig> clone() const override {
    return std::make_shared<Derived>(static_cast<const Derived&>(*this));
  }
};

using PortSchema = records::OrderedMap<PortType>;
using NodeInputs = records::OrderedMap<NodeValue>;

// A node's status map: the per-node element of a workflow's execution summary.
struct NodeStatusInfo {
  std::string node_id;
  std::string name;
  NodeStatus status = NodeStatus::PENDING;
  std::optional<std::string> error_message;
  std::optional<double> execution_time;
  bool has_outputs = false;
  bool cache_enabled = true;
  std::int64_t cache_size = 0;
  static const records::RecordDef<NodeStatusInfo>& record_def();
};

// One extra HTTP endpoint a node type declares.
struct NodeEndpointDefinition {
  std::string path = {};
  std::string method = {};
  std::string handler_name = {};
  const records::RecordType* response_model = nullptr;
  const records::RecordType* request_model = nullptr;
  const records::RecordType* query_model = nullptr;
  std::optional<std::string> summary = {};
  std::optional<std::string> description = {};
  std::vector<std::string> tags = {};
  // With a body record: query parameters read beside the body, one per field
  // of this record; each one given becomes the member of that name of the
  // body before the body record reads it (a switch of how to answer, such as
  // `include_std`, that is no part of the designs sent).
  const records::RecordType* body_query_model = nullptr;
};

class WorkflowNode;
class NodeOperations;

// A node class as the registry holds it.
struct NodeClass {
  std::string name;               // the class name ("BoundsFilterNode")
  bool is_workflow_node = true;   // derives from WorkflowNode
  std::function<std::unique_ptr<WorkflowNode>(std::string node_id, std::shared_ptr<const NodeConfig> config,
                                               std::optional<std::string> workflow_id)>
      create;
  std::function<std::vector<NodeEndpointDefinition>()> custom_endpoints;
  // The operations its extra endpoints call (nodes/operations.h).
  std::function<const NodeOperations&()> operations;
  // Whether a node is of this class or of a class derived from it.
  std::function<bool(const WorkflowNode&)> is_instance;
  // Whether a node is of exactly this class.
  std::function<bool(const WorkflowNode&)> is_exact;
};

// A configuration record type as the registry holds it.
class ConfigClass {
 public:
  std::string name;             // the record name ("BoundsFilterConfig")
  bool is_node_config = true;   // derives from NodeConfig
  const records::RecordType* record = nullptr;
  // Builds a validated configuration from a document it takes over; throws
  // records::ValidationError.
  std::function<std::shared_ptr<NodeConfig>(json::value)> create;

  json::object json_schema() const { return record ? record->json_schema() : json::object{}; }
};

template <class C>
const ConfigClass& config_class() {
  static const ConfigClass c = [] {
    ConfigClass cc;
    cc.name = C::record_def().name();
    cc.is_node_config = std::is_base_of_v<NodeConfig, C>;
    cc.record = &C::record_def();
    cc.create = [](json::value v) -> std::shared_ptr<NodeConfig> {
      return std::make_shared<C>(C::record_def().parse(std::move(v)));
    };
    return cc;
  }();
  return c;
}

template <class N>
const NodeClass& node_class(std::string name) {
  static const NodeClass c = [&name] {
    NodeClass nc;
    nc.name = name;
    nc.is_workflow_node = std::is_base_of_v<WorkflowNode, N>;
    nc.create = [](std::string id, std::shared_ptr<const NodeConfig> config, std::optional<std::string> wf) {
      return std::unique_ptr<WorkflowNode>(new N(std::move(id), std::move(config), std::move(wf)));
    };
    nc.custom_endpoints = [] { return N::get_custom_endpoints(); };
    nc.operations = []() -> const NodeOperations& { return N::get_operations(); };
    // Generic so that WorkflowNode, declared below, is complete where they are instantiated.
    nc.is_instance = [](const auto& n) { return dynamic_cast<const N*>(&n) != nullptr; };
    nc.is_exact = [](const auto& n) { return typeid(n) == typeid(N); };
    return nc;
  }();
  return c;
}

class WorkflowNode {
 public:
  WorkflowNode(std::string node_id, std::shared_ptr<const NodeConfig> config,
               std::optional<std::string> workflow_id = std::nullopt);
  virtual ~WorkflowNode();
  WorkflowNode(const WorkflowNode&) = delete;
  WorkflowNode& operator=(const WorkflowNode&) = delete;

  std::string node_id;
  // The registry key it was made from; set by whoever creates the node from a registry entry.
  std::optional<std::string> node_type;
  std::shared_ptr<const NodeConfig> config;
  std::optional<std::string> workflow_id;
  NodeStatus status = NodeStatus::PENDING;
  // Connected sources per input key. A node in a workflow gets them from the
  // workflow's connections, which alone decide them.
  records::OrderedMap<std::vector<NodeInput>> inputs;
  NodeOutputs outputs;
  std::optional<std::string> error_message;
  std::optional<double> execution_time;

  // The configuration as the node type's own record.
  template <class C>
  const C& config_as() const {
    auto p = dynamic_cast<const C*>(config.get());
    if (!p) throw TypeError("Configuration of node '" + node_id + "' is not a " + C::record_def().name());
    return *p;
  }

  // The bare name of the node's class ("BoundsFilterNode"); it enters the cache key.
  virtual std::string class_name() const;

  void add_input(const std::string& input_key, const std::string& source_node_id,
                 const std::string& output_key = "output");

  virtual PortSchema get_input_schema() const = 0;
  virtual PortSchema get_output_schema() const = 0;

  // The execution lifecycle around the node type's own work: status changes,
  // cache lookup and storing, cancellation checks, timing, error capture. A
  // node never runs twice at once: an execution that finds one under way waits
  // for it and takes its result. A run during which the node was invalidated
  // (its configuration or connections changed) leaves it pending: its result
  // stays in the cache under the old key but is not the node's output.
  virtual awaitable<NodeOutputs> execute(const NodeInputs& input_data);
  // Checks the inputs against the declared port types; raises on the first violation.
  bool validate_inputs(const NodeInputs& input_data) const;
  NodeStatusInfo get_status_info() const;
  virtual awaitable<void> invalidate();
  // Back to pending without the node type's own invalidation: outputs, error
  // and time cleared, pending published. The graph uses it downstream of a change.
  void reset_to_pending();
  virtual awaitable<void> on_config_changed(const NodeConfig& old_config, const NodeConfig& new_config);
  // Checks a configuration as it is set (the node added, its configuration
  // changed) beyond what the record's rules can: a ValueError refuses it.
  // Not run when a stored workflow is restored, so that a configuration
  // stored before a check existed still comes back, to be mended by its user.
  virtual void check_configuration() const {}
  virtual awaitable<json::object> get_custom_state();
  virtual awaitable<void> set_custom_state(const json::object& state);
  // Raises ValueError when the state holds a value without a JSON form.
  void _validate_json_serializable(const NodeValue& state) const;
  void _validate_json_serializable(const json::value&) const {}

  // Class-level: extra endpoints of the node type (none by default).
  static std::vector<NodeEndpointDefinition> get_custom_endpoints() { return {}; }
  // Class-level: the operations those endpoints name (none by default; nodes/operations.h).
  static const NodeOperations& get_operations();

  // ---- Output cache -------------------------------------------------------

  // The configuration's JSON form without the four base fields.
  virtual json::object get_cache_relevant_config() const;
  // SHA-256 (64 lower-case hex digits) of configuration, connections, input hashes and class name.
  std::string get_cache_key(const NodeInputs& input_data) const;
  // The entry under `key` (its access time refreshed); nullopt when absent or caching is off.
  std::optional<NodeOutputs> get_cached_output(const std::string& key);
  awaitable<void> set_cached_output(const std::string& key, NodeOutputs outputs);
  // Evicts the least recently used entries beyond TARNOVA_MAX_CACHE_ENTRIES (default 5).
  awaitable<void> _enforce_cache_limit();
  // The saved cache state (`_node_cache`); writes cached data sets and surrogates to their stores.
  awaitable<json::object> _save_cache_to_storage();
  awaitable<void> _restore_cache_from_storage(const json::object& state);
  // Deletes every stored object of the cache and empties it.
  awaitable<void> cleanup_storage_resources();
  // Empties the in-memory cache; node types that keep cache-related state of
  // their own override it and call the base. Storage records stay with the node.
  virtual awaitable<void> clear_cache();

  // The services this node reaches (see node_services.h); whoever puts a node
  // into a workflow binds its context's. Unbound, the process's installed ones.
  void bind_services(std::shared_ptr<const NodeServices> services) { services_ = std::move(services); }
  std::shared_ptr<const NodeServices> services() const {
    return services_ ? services_ : NodeServices::installed();
  }

  std::size_t cache_size() const { return cache_.size(); }
  std::vector<std::string> cache_keys() const { return cache_.keys(); }
  const OutputCache& cache() const { return cache_; }

 protected:
  // The node type's work; must not modify its inputs.
  virtual awaitable<NodeOutputs> _execute_impl(const NodeInputs& input_data) = 0;
  // Configuration fields whose change invalidates the node.
  virtual std::set<std::string> _invalidating_fields() const { return {}; }
  // Publishes a status change to the event hub (only with a workflow id); never fails.
  awaitable<void> _emit_status_change(NodeStatus status, std::optional<std::string> error_message = std::nullopt,
                                      std::optional<double> execution_time = std::nullopt);

 private:
  struct Run;
  // One execution's lifecycle; `execute` makes sure only one runs at a time.
  awaitable<NodeOutputs> run_lifecycle(const NodeInputs& input_data);
  void publish_status(NodeStatus status, std::optional<std::string> error_message,
                      std::optional<double> execution_time) noexcept;
  OutputCache cache_;
  std::shared_ptr<const NodeServices> services_;
  // The execution under way, which a second execution waits for.
  std::shared_ptr<Run> running_;
  // Counts invalidations: one during a run makes that run's result stale.
  std::uint64_t invalidations_ = 0;
};

// Guard for operations that read execution results (typically the handlers of
// a node type's extra endpoints): raises ValueError unless the node is
// completed or cached.
void require_completed_execution(const WorkflowNode& node,
                                 const std::optional<std::string>& error_message = std::nullopt);

}  // namespace tarnova
