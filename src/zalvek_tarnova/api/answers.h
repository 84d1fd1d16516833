#pragma once
// Answers of the workflow endpoints that describe a workflow's structure and
// state without being a record of the workflow layer: its execution order,
// its data flow, a node's output cache, the count of open event streams.
// Each is declared once here and written from that declaration, so the
// published document says exactly what the answer holds.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zalvek_tarnova/nodes/node_base.h"
#include "zalvek_tarnova/platform/records.h"
#include "zalvek_tarnova/workflow/history.h"

namespace tarnova::api {

struct ExecutionOrderResponse {
  std::string workflow_id;
  std::vector<std::string> execution_order;
  bool is_valid_dag = false;
  std::int64_t node_count = 0;
  std::int64_t connection_count = 0;
  static const records::RecordDef<ExecutionOrderResponse>& record_def();
};

// A node as the data flow shows it: what feeds it and what it holds.
struct DataFlowNode {
  std::string name;
  std::string type;
  NodeStatus status = NodeStatus::PENDING;
  bool has_outputs = false;
  records::OrderedMap<std::vector<NodeInput>> inputs;
  std::vector<std::string> output_keys;
  static const records::RecordDef<DataFlowNode>& record_def();
};

// A connection as the data flow shows it, with shorter member names than
// the connection record.
struct DataFlowConnection {
  std::string source;
  std::string target;
  std::string source_output;
  std::string target_input;
  static const records::RecordDef<DataFlowConnection>& record_def();
};

struct DataFlowResponse {
  std::string workflow_id;
  records::OrderedMap<DataFlowNode> nodes;
  std::vector<DataFlowConnection> connections;
  std::optional<std::vector<std::string>> execution_order;
  bool is_valid_dag = false;
  static const records::RecordDef<DataFlowResponse>& record_def();
};

struct NodeCacheInfo {
  std::string node_id;
  bool cache_enabled = true;
  std::int64_t cache_size = 0;
  std::vector<std::string> cache_keys;
  bool last_execution_cached = false;
  static const records::RecordDef<NodeCacheInfo>& record_def();
};

struct SubscriberCountResponse {
  std::string workflow_id;
  std::int64_t subscriber_count = 0;
  static const records::RecordDef<SubscriberCountResponse>& record_def();
};

// One version of a workflow in the history listing.
struct WorkflowVersionInfo {
  std::int64_t version = 0;
  TimePoint created_at{};
  std::string summary;
  static const records::RecordDef<WorkflowVersionInfo>& record_def();
};

struct WorkflowVersionListResponse {
  std::string workflow_id;
  std::int64_t total = 0;
  std::int64_t offset = 0;
  std::int64_t limit = 0;
  std::vector<WorkflowVersionInfo> versions;  // newest first
  static const records::RecordDef<WorkflowVersionListResponse>& record_def();
};

struct WorkflowDiffResponse {
  std::string workflow_id;
  std::int64_t version = 0;
  std::optional<std::int64_t> against;
  WorkflowDiff diff;
  static const records::RecordDef<WorkflowDiffResponse>& record_def();
};

}  // namespace tarnova::api
