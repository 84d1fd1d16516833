// Scale Columns: multiplies every parameter column of a data set by a factor,
// keeping the design ids.
#include "zalvek_tarnova/models/dataset.h"
#include "zalvek_tarnova/nodes/plugin.h"

namespace scale_example {

using namespace tarnova;

// Multiplies the parameter columns of a data set by one configured factor and returns the result
// as a new data set. _execute_impl finds its input and stores its result under the port names that
// the two schemas declare, and takes the factor from the config record. It scales a copy of the
// matrix and passes the column ids and the registry on as they are.
struct ScaleColumnsConfig : ConfigRecord<ScaleColumnsConfig> {
  double factor = 1.0;
  static const records::RecordDef<ScaleColumnsConfig>& record_def() {
    static const auto def = records::RecordDef<ScaleColumnsConfig>("ScaleColumnsConfig")
                                .base<NodeConfig>()
                                .field("factor", &ScaleColumnsConfig::factor,
                                       {.description = "Factor applied to every parameter column"});
    return def;
  }
};

class ScaleColumnsNode : public WorkflowNode {
 public:
  using WorkflowNode::WorkflowNode;

  PortSchema get_input_schema() const override { return {{"dataset", port::DataSet()}}; }
  PortSchema get_output_schema() const override { return {{"output", port::DataSet()}}; }

 protected:
  awaitable<NodeOutputs> _execute_impl(const NodeInputs& input_data) override {
    auto input = input_data.find("dataset")->as_dataset();
    const double factor = config_as<ScaleColumnsConfig>().factor;
    DataMatrix scaled = input->data();
    for (Eigen::Index row = 0; row < scaled.rows(); ++row) {
      // The check runs on rows 0, 10000, 20000 and so on, so a cancelled run stops within 10000
      // rows.
      if (row % 10000 == 0) {
        check_cancellation();
        update_progress(100.0 * static_cast<double>(row) / static_cast<double>(scaled.rows()), "Scaling");
      }
      // Column 0 holds the design id and is left out: with factor 2 the row (7, 1.5, 3) becomes
      // (7, 3, 6).
      scaled.row(row).tail(scaled.cols() - 1) *= factor;
    }
    NodeOutputs out;
    out["output"] = NodeOutput{.data = std::make_shared<const DataSet>(input->name + " (scaled)", std::move(scaled),
                                                                        input->column_ids(), input->registry())};
    co_return out;
  }
};

TARNOVA_CONFIG_CLASS(ScaleColumnsConfig);
TARNOVA_NODE_CLASS(ScaleColumnsNode);

}  // namespace scale_example
