#pragma once
// A workflow: nodes joined from output ports to input ports, kept acyclic and
// consistent, executed in dependency order, one node or all of them.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "zalvek_tarnova/nodes/node_base.h"
#include "zalvek_tarnova/nodes/workflow_view.h"
#include "zalvek_tarnova/platform/json.h"
#include "zalvek_tarnova/platform/ordered_map.h"
#include "zalvek_tarnova/platform/records.h"
#include "zalvek_tarnova/platform/time.h"
#include "zalvek_tarnova/workflow/connection_validator.h"

namespace tarnova {

enum class WorkflowStatus { PENDING, RUNNING, COMPLETED, FAILED, PAUSED };

}  // namespace tarnova

template <>
struct tarnova::records::EnumTraits<tarnova::WorkflowStatus> {
  static constexpr std::string_view name = "WorkflowStatus";
  static constexpr std::array values = {
      std::pair{tarnova::WorkflowStatus::PENDING, std::string_view("pending")},
      std::pair{tarnova::WorkflowStatus::RUNNING, std::string_view("running")},
      std::pair{tarnova::WorkflowStatus::COMPLETED, std::string_view("completed")},
      std::pair{tarnova::WorkflowStatus::FAILED, std::string_view("failed")},
      std::pair{tarnova::WorkflowStatus::PAUSED, std::string_view("paused")},
  };
};

namespace tarnova {

struct NodeConnection {
  std::string source_node_id;
  std::string target_node_id;
  std::string source_output_key = "output";
  std::string target_input_key = "dataset";

  bool operator==(const NodeConnection&) const = default;
  static const records::RecordDef<NodeConnection>& record_def();
};

// The state of a workflow's last execution, with every node's status map.
struct ExecutionSummary {
  std::string workflow_id;
  WorkflowStatus status = WorkflowStatus::PENDING;
  std::optional<std::string> error_message;
  std::optional<double> total_execution_time;
  std::optional<TimePoint> start_time;
  std::optional<TimePoint> end_time;
  std::int64_t node_count = 0;
  std::int64_t connection_count = 0;
  records::OrderedMap<NodeStatusInfo> nodes;
  static const records::RecordDef<ExecutionSummary>& record_def();
};

struct WorkflowMetadata {
  std::string name;
  std::optional<std::string> description;
  TimePoint created_at = now();
  TimePoint updated_at = created_at;
  std::vector<std::string> tags;

  static const records::RecordDef<WorkflowMetadata>& record_def();
};

// A name not in `existing_names`: the name itself, or the name with its
// trailing number incremented (or 1 appended) until it is free. A name that
// must fit `max_chars` characters gives up characters before the number.
std::string make_name_unique(const std::string& name, const std::set<std::string>& existing_names,
                             std::size_t max_chars = std::string::npos);

// Values by identifier in insertion order.
template <class V>
using IndexedMap = OrderedMap<std::string, V>;

using NodePtr = std::shared_ptr<WorkflowNode>;
using NodeMap = IndexedMap<NodePtr>;

class WorkflowGraph : public std::enable_shared_from_this<WorkflowGraph>, public WorkflowView {
 public:
  WorkflowGraph(std::string workflow_id, WorkflowMetadata metadata);

  std::string workflow_id;
  WorkflowMetadata metadata;
  NodeMap nodes;
  WorkflowStatus status = WorkflowStatus::PENDING;
  // The workflow's edges. They alone decide the nodes' `inputs`, which the
  // graph derives from them whenever they change.
  std::vector<NodeConnection> connections;
  std::optional<std::vector<std::string>> execution_order;
  std::optional<std::string> error_message;
  std::optional<TimePoint> start_time;
  std::optional<TimePoint> end_time;
  ConnectionValidator connection_validator;

  std::string make_node_name_unique(const std::string& name,
                                    const std::optional<std::string>& exclude_node_id = std::nullopt) const;
  // Raises ValueError for an identifier already present; sets the node's workflow id.
  void add_node(NodePtr node);
  bool remove_node(const std::string& node_id);
  awaitable<std::optional<ConnectionValidationResult>> add_connection(const NodeConnection& connection,
                                                                      bool validate = true,
                                                                      bool invalidate_downstream = true);
  ConnectionValidationResult validate_connection_preview(const NodeConnection& connection) const;
  std::vector<CompatibleConnection> get_compatible_connections(const std::string& source_node_id) const;
  awaitable<bool> remove_connection(const std::string& source_node_id, const std::string& target_node_id,
                                    const std::string& source_output_key = "output",
                                    const std::string& target_input_key = "dataset",
                                    bool invalidate_downstream = true);
  std::set<std::string> get_dependencies(const std::string& node_id) const;
  std::set<std::string> get_dependents(const std::string& node_id) const;
  awaitable<std::set<std::string>> invalidate_downstream_nodes(const std::string& node_id);
  bool validate_dag() const;
  const std::vector<std::string>& get_execution_order();
  awaitable<NodeOutputs> execute_node(const std::string& node_id);
  awaitable<ExecutionSummary> execute(bool parallel = true);
  ExecutionSummary get_execution_summary() const;

  // The node, or null.
  NodePtr get_node(const std::string& node_id) const;
  WorkflowNode* find_node(const std::string& node_id) const override { return get_node(node_id).get(); }
  const std::string& workflow_name() const override { return metadata.name; }

 private:
  // Resets a finished node to pending (the graph's own invalidation rule).
  void invalidate_node(WorkflowNode& node);
  // Rebuilds a node's inputs from the connections that end at it, in connection order.
  void derive_inputs(WorkflowNode& node) const;
  void changed();
  std::set<std::string> reachable(const std::string& node_id, bool downstream) const;
  awaitable<void> execute_parallel(const std::vector<std::string>& order);
  void publish_guarded(const std::function<void()>& publish) const noexcept;
};

using WorkflowPtr = std::shared_ptr<WorkflowGraph>;

}  // namespace tarnova
