#pragma once
// Node types for the catalogue and document benchmarks: one trivial node
// class registered under many keys with a benchmark's own configuration record.
#include <string>

#include "zalvek_tarnova/nodes/registry.h"

namespace tarnova::bench_nodes {

class BenchNode : public WorkflowNode {
 public:
  using WorkflowNode::WorkflowNode;
  PortSchema get_input_schema() const override { return {{"dataset", port::DataSet()}}; }
  PortSchema get_output_schema() const override { return {{"output", port::DataSet()}}; }

 protected:
  awaitable<NodeOutputs> _execute_impl(const NodeInputs&) override { co_return NodeOutputs{}; }
};

// Registers `count` node types "bench_0", "bench_1", ... spread over all groups.
template <class Config>
void register_bench_nodes(int count) {
  auto& reg = get_node_registry();
  for (int i = 0; i < count; ++i) {
    NodeMetadata m;
    m.node_type = "bench_" + std::to_string(i);
    m.name = "Bench " + std::to_string(i);
    m.description = "Benchmark node";
    m.group = all_node_groups()[static_cast<std::size_t>(i) % 7];
    reg.register_node(m.node_type, node_class<BenchNode>("BenchNode"), config_class<Config>(), m);
  }
}

}  // namespace tarnova::bench_nodes
