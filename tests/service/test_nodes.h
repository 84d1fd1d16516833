/*
 * Supplies node classes, configuration records and a metadata builder for tests that register node
 * types and read back their descriptions. Each configuration record lists its fields in
 * record_def, which is built once on the first call, and the node classes add port schemas and an
 * execution step that produces no outputs. The metadata function fills the descriptive record that
 * accompanies such a class.
 */
#pragma once
// Small node types for exercising the registry and the catalogue.
#include "zalvek_tarnova/nodes/operations.h"
#include "zalvek_tarnova/nodes/registry.h"

namespace tarnova::test_nodes {

struct BoundsConfig : ConfigRecord<BoundsConfig> {
  double lower = 0.0;
  double upper = 1.0;
  static const records::RecordDef<BoundsConfig>& record_def() {
    static const auto def = records::RecordDef<BoundsConfig>("BoundsConfig")
                                .base<NodeConfig>()
                                .field("lower", &BoundsConfig::lower, {.required = true, .description = "Lower bound"})
                                .field("upper", &BoundsConfig::upper, {.description = "Upper bound"});
    return def;
  }
};

class BoundsNode : public WorkflowNode {
 public:
  using WorkflowNode::WorkflowNode;
  PortSchema get_input_schema() const override { return {{"dataset", port::DataSet()}}; }
  PortSchema get_output_schema() const override { return {{"output", port::DataSet()}}; }

 protected:
  awaitable<NodeOutputs> _execute_impl(const NodeInputs&) override { co_return NodeOutputs{}; }
};

// A required integer that refuses 0: the placeholder configuration fails.
struct CountConfig : ConfigRecord<CountConfig> {
  std::int64_t count = 1;
  static void positive(const std::int64_t& v) {
    // The member's default of 1 passes this rule; 0 and -1 both throw.
    if (v <= 0) throw ValueError("count must be positive");
  }
  static const records::RecordDef<CountConfig>& record_def() {
    static const auto def = records::RecordDef<CountConfig>("CountConfig")
                                .base<NodeConfig>()
                                .field("count", &CountConfig::count, {.required = true, .rules = {positive}});
    return def;
  }
};

// Has the ports and behaviour of BoundsNode under a distinct C++ type, so it can be paired with
// another configuration.
class CountNode : public BoundsNode {
 public:
  using BoundsNode::BoundsNode;
};

// A source whose input schema raises while its output schema works.
class HalfBrokenNode : public WorkflowNode {
 public:
  using WorkflowNode::WorkflowNode;
  PortSchema get_input_schema() const override { throw std::runtime_error("no inputs today"); }
  PortSchema get_output_schema() const override {
    return {{"train", PortType::list_of(port::DataSet())}, {"model", PortType::optional(port::Surrogate())}};
  }
  static std::vector<NodeEndpointDefinition> get_custom_endpoints() {
    return {NodeEndpointDefinition{.path = "evaluate", .method = "POST", .handler_name = "evaluate"}};
  }
  json::value evaluate() { return nullptr; }
  // The endpoint above refers to its handler by the name "evaluate", so the operation listed here
  // has to keep that same name.
  static const NodeOperations& get_operations() {
    static const NodeOperations ops{TARNOVA_NODE_OPERATION(HalfBrokenNode, evaluate)};
    return ops;
  }

 protected:
  awaitable<NodeOutputs> _execute_impl(const NodeInputs&) override { co_return NodeOutputs{}; }
};

// The strings and tags are taken by value and moved into the record, so callers can pass
// temporaries without a further copy.
inline NodeMetadata metadata(std::string key, std::string name, NodeGroup group, std::vector<std::string> tags = {},
                             std::string description = "A test node") {
  NodeMetadata m;
  m.node_type = std::move(key);
  m.name = std::move(name);
  m.description = std::move(description);
  m.group = group;
  m.tags = std::move(tags);
  return m;
}

}  // namespace tarnova::test_nodes
