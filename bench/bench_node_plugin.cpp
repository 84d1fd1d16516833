// A small node plug-in for the discovery benchmark.
#include "zalvek_tarnova/nodes/plugin.h"

using namespace tarnova;

// Provides a node type that does no work: the node declares a data-set input and output but
// returns an empty output set. Its configuration adds one number to the fields of NodeConfig.
struct BenchPluginConfig : ConfigRecord<BenchPluginConfig> {
  double factor = 1.0;
  // The definition is built on the first call and the same object is returned afterwards.
  static const records::RecordDef<BenchPluginConfig>& record_def() {
    static const auto def = records::RecordDef<BenchPluginConfig>("BenchPluginConfig")
                                .base<NodeConfig>()
                                .field("factor", &BenchPluginConfig::factor);
    return def;
  }
};

class BenchPluginNode : public WorkflowNode {
 public:
  using WorkflowNode::WorkflowNode;
  PortSchema get_input_schema() const override { return {{"dataset", port::DataSet()}}; }
  PortSchema get_output_schema() const override { return {{"output", port::DataSet()}}; }

 protected:
  awaitable<NodeOutputs> _execute_impl(const NodeInputs&) override { co_return NodeOutputs{}; }
};

TARNOVA_CONFIG_CLASS(BenchPluginConfig);
TARNOVA_NODE_CLASS(BenchPluginNode);
