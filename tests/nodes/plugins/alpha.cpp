// A complete plug-in: node class, configuration and output metadata.
#include "zalvek_tarnova/nodes/plugin.h"

namespace alpha_plugin {

using namespace tarnova;

struct AlphaConfig : ConfigRecord<AlphaConfig> {
  double factor = 2.0;
  static const records::RecordDef<AlphaConfig>& record_def() {
    // Built on the first call and kept for the life of the library, so the returned reference
    // stays valid. The name given to field() ties "factor" to the member, whose initializer of 2.0
    // stands unless a value is supplied.
    static const auto def = records::RecordDef<AlphaConfig>("AlphaConfig")
                                .base<NodeConfig>()
                                .field("factor", &AlphaConfig::factor, {.description = "Multiplier"});
    return def;
  }
};

struct AlphaMetadata : MetadataRecord<AlphaMetadata> {
  std::string note;
  static const records::RecordDef<AlphaMetadata>& record_def() {
    // Same one-time construction as in AlphaConfig, but this record also sets its own policy for
    // undeclared fields.
    static const auto def = records::RecordDef<AlphaMetadata>("AlphaMetadata")
                                .base<NodeMetadataBase>()
                                .field("note", &AlphaMetadata::note)
                                .extra(records::Extra::Forbid);
    return def;
  }
};

class AlphaNode : public WorkflowNode {
 public:
  using WorkflowNode::WorkflowNode;
  PortSchema get_input_schema() const override { return {{"value", port::Float()}}; }
  PortSchema get_output_schema() const override { return {{"output", port::Float()}}; }

 protected:
  awaitable<NodeOutputs> _execute_impl(const NodeInputs& input_data) override {
    // Relies on "value", the one port in the input schema, being present and readable as a double.
    double v = input_data.find("value")->get<double>();
    auto meta = std::make_shared<AlphaMetadata>();
    meta->note = "doubled";
    NodeOutputs out;
    // The key has to match the port name in get_output_schema(). With the default factor, 1.5
    // comes out as 3.0.
    out["output"] = NodeOutput{.data = v * config_as<AlphaConfig>().factor, .metadata = meta};
    co_return out;
  }
};

TARNOVA_NODE_CLASS(AlphaNode);
TARNOVA_CONFIG_CLASS(AlphaConfig);
TARNOVA_METADATA_CLASS(AlphaMetadata);

}  // namespace alpha_plugin
