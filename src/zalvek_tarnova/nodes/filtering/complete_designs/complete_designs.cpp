// Complete Designs: keeps the designs that have a value (not NaN) in every
// checked column.
#include "zalvek_tarnova/nodes/builtin_common.h"
#include "zalvek_tarnova/nodes/plugin.h"

namespace tarnova::builtin::complete_designs {

// Passes on the designs whose checked columns hold no NaN. The configured names become column
// indices, the node scans the matrix row by row into a keep mask, and filter_designs turns the
// mask into a new data set. The input is shared with other holders through a const pointer, so it
// is read and never changed.
struct CompleteDesignsConfig : ConfigRecord<CompleteDesignsConfig> {
  std::vector<std::string> columns;

  static const records::RecordDef<CompleteDesignsConfig>& record_def() {
    static const auto def =
        records::RecordDef<CompleteDesignsConfig>("CompleteDesignsConfig", "Designs without missing values")
            .base<NodeConfig>()
            .field("columns", &CompleteDesignsConfig::columns,
                   {.description = "Parameter names to check; empty: every parameter column",
                    .rules = {[](const std::vector<std::string>& names) {
                      for (const auto& n : names)
                        if (blank(n)) throw ValueError("Column names must not be empty");
                    }}});
    return def;
  }
};

class CompleteDesignsNode : public BuiltinNode {
 public:
  using BuiltinNode::BuiltinNode;

  PortSchema get_input_schema() const override { return {{"dataset", port::DataSet()}}; }
  PortSchema get_output_schema() const override { return {{"output", port::DataSet()}}; }

 protected:
  awaitable<NodeOutputs> _execute_impl(const NodeInputs& input_data) override {
    const auto& c = config_as<CompleteDesignsConfig>();
    auto input = input_dataset(input_data);
    const std::vector<Eigen::Index> cols = columns_or_all(*input, c.columns);
    const DataMatrix& m = input->data();
    // Rows start as kept and only a NaN clears them, so an input without rows gives an empty mask.
    // Infinity is not NaN and counts as a value.
    std::vector<bool> keep(static_cast<std::size_t>(m.rows()), true);
    for (Eigen::Index r = 0; r < m.rows(); ++r)
      for (Eigen::Index col : cols)
        if (std::isnan(m(r, col))) {
          keep[static_cast<std::size_t>(r)] = false;
          // One NaN settles the row: with checked values (1, NaN, 3) the third is never read.
          break;
        }
    co_return single_output(std::make_shared<const DataSet>(input->filter_designs(keep)));
  }
};

TARNOVA_CONFIG_CLASS(CompleteDesignsConfig);
TARNOVA_NODE_CLASS(CompleteDesignsNode);

}  // namespace tarnova::builtin::complete_designs
