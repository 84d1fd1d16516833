// Uses a configuration it does not define itself (NodeConfig), so it declares
// none: discovery passes it over.
#include "zalvek_tarnova/nodes/plugin.h"

using namespace tarnova;

class BorrowNode : public WorkflowNode {
 public:
  using WorkflowNode::WorkflowNode;
  PortSchema get_input_schema() const override { return {}; }
  PortSchema get_output_schema() const override { return {}; }

 protected:
  awaitable<NodeOutputs> _execute_impl(const NodeInputs&) override { co_return NodeOutputs{}; }
};

TARNOVA_NODE_CLASS(BorrowNode);
TARNOVA_CONFIG_CLASS(NodeConfig);
