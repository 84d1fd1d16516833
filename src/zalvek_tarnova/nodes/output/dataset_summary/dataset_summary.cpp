// Dataset Summary: statistics per parameter column as a dict output,
// {"n_designs": n, "columns": {name: {count, nan_count, min, max, mean, std}}}.
// Statistics of a column without values are null.
#include <cmath>

#include "zalvek_tarnova/nodes/builtin_common.h"
#include "zalvek_tarnova/nodes/plugin.h"
#include "zalvek_tarnova/tasks/compute.h"

namespace tarnova::builtin::dataset_summary {

struct DatasetSummaryConfig : ConfigRecord<DatasetSummaryConfig> {
  std::vector<std::string> columns;


  static const records::RecordDef<DatasetSummaryConfig>& record_def() {
    static const auto def =
        records::RecordDef<DatasetSummaryConfig>("DatasetSummaryConfig", "Per-column statistics")
            .base<NodeConfig>()
            .field("columns", &DatasetSummaryConfig::columns,
                   {.description = "Parameter names to summarise, in this order; empty: every parameter column in "
                                   "column order",
                    .rules = {[](const std::vector<std::string>& names) {
                      for (const auto& n : names)
                        if (blank(n)) throw ValueError("Column names must not be empty");
                    }}});
    return def;
  }
};

struct ColumnStats {
  std::int64_t count = 0;
  std::int64_t nan_count = 0;
  double min = 0, max = 0, mean = 0, std = 0;
};

// Welford's update: stable for large columns with a large mean.
ColumnStats stats_of(const DataMatrix& m, Eigen::Index col) {
  ColumnStats s;
  double m2 = 0.0;
  for (Eigen::Index r = 0; r < m.rows(); ++r) {
    const double v = m(r, col);
    if (std::isnan(v)) {
      ++s.nan_count;
      continue;
    }
    if (s.count == 0) s.min = s.max = v;
    s.min = std::min(s.min, v);
    s.max = std::max(s.max, v);
    ++s.count;
    const double delta = v - s.mean;
    s.mean += delta / static_cast<double>(s.count);
    m2 += delta * (v - s.mean);
  }
  // The sample deviation; undefined (null) for fewer than two values.
  s.std = s.count > 1 ? std::sqrt(m2 / static_cast<double>(s.count - 1)) : std::nan("");
  return s;
}

// JSON has no NaN or infinity; such statistics travel as null.
NodeValue number_or_null(double v) { return std::isfinite(v) ? NodeValue(v) : NodeValue(); }

class DatasetSummaryNode : public BuiltinNode {
 public:
  using BuiltinNode::BuiltinNode;

  PortSchema get_input_schema() const override { return {{"dataset", port::DataSet()}}; }
  PortSchema get_output_schema() const override { return {{"output", port::Dict()}}; }

 protected:
  awaitable<NodeOutputs> _execute_impl(const NodeInputs& input_data) override {
    const auto& c = config_as<DatasetSummaryConfig>();
    auto input = input_dataset(input_data);
    const std::vector<Eigen::Index> cols = columns_or_all(*input, c.columns);

    auto work = [input, cols] {
      std::vector<ColumnStats> all;
      for (Eigen::Index col : cols) all.push_back(stats_of(input->data(), col));
      return all;
    };
    std::vector<ColumnStats> stats = co_await run_off_loop(std::move(work));
    check_cancellation();

    NodeDict columns;
    for (std::size_t i = 0; i < cols.size(); ++i) {
      const ColumnStats& s = stats[i];
      const bool any = s.count > 0;
      NodeDict d;
      d["count"] = s.count;
      d["nan_count"] = s.nan_count;
      d["min"] = any ? number_or_null(s.min) : NodeValue();
      d["max"] = any ? number_or_null(s.max) : NodeValue();
      d["mean"] = any ? number_or_null(s.mean) : NodeValue();
      d["std"] = any ? number_or_null(s.std) : NodeValue();
      std::string key = column_name(*input, cols[i]);
      // Two parameters may share a name; the later one gets its id appended.
      if (columns.contains(key)) key += " #" + std::to_string(input->column_ids()[static_cast<std::size_t>(cols[i])]);
      columns[key] = NodeValue(std::move(d));
    }
    NodeDict summary;
    summary["n_designs"] = static_cast<std::int64_t>(input->n_designs());
    summary["columns"] = NodeValue(std::move(columns));
    co_return single_output(NodeValue(std::move(summary)));
  }
};

TARNOVA_CONFIG_CLASS(DatasetSummaryConfig);
TARNOVA_NODE_CLASS(DatasetSummaryNode);

}  // namespace tarnova::builtin::dataset_summary
