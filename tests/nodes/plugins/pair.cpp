// Two configuration classes: the one whose name sorts last is taken.
#include "zalvek_tarnova/nodes/plugin.h"

using namespace tarnova;

// By name this sorts after AlphaPairConfig, so it is the one taken. Its only own field is z, which
// tells the two apart in a schema.
struct ZuluPairConfig : ConfigRecord<ZuluPairConfig> {
  std::int64_t z = 0;
  static const records::RecordDef<ZuluPairConfig>& record_def() {
    static const auto def =
        records::RecordDef<ZuluPairConfig>("ZuluPairConfig").base<NodeConfig>().field("z", &ZuluPairConfig::z);
    return def;
  }
};

// Declared last below but sorting first, so a loader that simply kept the last declaration would
// end up with field a instead of z. That difference is what makes the pair a usable check.
struct AlphaPairConfig : ConfigRecord<AlphaPairConfig> {
  std::int64_t a = 0;
  static const records::RecordDef<AlphaPairConfig>& record_def() {
    static const auto def =
        records::RecordDef<AlphaPairConfig>("AlphaPairConfig").base<NodeConfig>().field("a", &AlphaPairConfig::a);
    return def;
  }
};

class PairNode : public WorkflowNode {
 public:
  using WorkflowNode::WorkflowNode;
  PortSchema get_input_schema() const override { return {}; }
  PortSchema get_output_schema() const override { return {{"output", port::Int()}}; }

 protected:
  awaitable<NodeOutputs> _execute_impl(const NodeInputs&) override { co_return NodeOutputs{}; }
};

// Declared out of name order on purpose.
TARNOVA_CONFIG_CLASS(ZuluPairConfig);
TARNOVA_NODE_CLASS(PairNode);
TARNOVA_CONFIG_CLASS(AlphaPairConfig);
