// Inline Dataset: a data set written into the configuration in its JSON form
// (the form the outputs endpoint returns), checked when the node is configured.
#include "zalvek_tarnova/nodes/builtin_common.h"
#include "zalvek_tarnova/nodes/plugin.h"

namespace tarnova::builtin::inline_dataset {

// Hands out a data set that is written into the node's own configuration. The field rule parses
// the JSON just for the exceptions this raises and drops the result, so a malformed set is refused
// when the record is checked; the run parses it again and passes the set on as a shared immutable
// object. The node has no inputs, so its output depends on the configuration alone.
struct InlineDatasetConfig : ConfigRecord<InlineDatasetConfig> {
  json::object dataset;

  static const records::RecordDef<InlineDatasetConfig>& record_def() {
    static const auto def =
        records::RecordDef<InlineDatasetConfig>("InlineDatasetConfig", "A data set in its JSON form")
            .base<NodeConfig>()
            .field("dataset", &InlineDatasetConfig::dataset,
                   {.required = true,
                    .description = "The data set in its JSON form: name, column_ids, data (rows, null for a "
                                   "missing value) and registry (the parameters), as the outputs endpoint returns it",
                    .rules = {[](const json::object& v) {
                      if (!v.empty()) (void)DataSet::from_json(v);
                    }}});
    return def;
  }
};

class InlineDatasetNode : public BuiltinNode {
 public:
  using BuiltinNode::BuiltinNode;

  PortSchema get_input_schema() const override { return {}; }
  PortSchema get_output_schema() const override { return {{"output", port::DataSet()}}; }

 protected:
  awaitable<NodeOutputs> _execute_impl(const NodeInputs&) override {
    const auto& c = config_as<InlineDatasetConfig>();
    // The field rule lets an empty object through, so a node can exist before its data is filled
    // in; the refusal comes here.
    if (c.dataset.empty()) throw ValueError("The configuration holds no data set; give one in its JSON form");
    co_return single_output(std::make_shared<const DataSet>(DataSet::from_json(c.dataset)));
  }
};

TARNOVA_CONFIG_CLASS(InlineDatasetConfig);
TARNOVA_NODE_CLASS(InlineDatasetNode);

}  // namespace tarnova::builtin::inline_dataset
