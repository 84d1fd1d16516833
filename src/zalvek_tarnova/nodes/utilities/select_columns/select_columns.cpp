// Select Columns: keeps or drops parameter columns whose names match any of
// the patterns ('*' any run of characters, '?' one). The design-id column
// always stays; the kept columns keep their order.
#include "zalvek_tarnova/nodes/builtin_common.h"
#include "zalvek_tarnova/nodes/plugin.h"

namespace tarnova::builtin::select_columns {

enum class SelectMode { KEEP, DROP };

}  // namespace tarnova::builtin::select_columns

template <>
struct tarnova::records::EnumTraits<tarnova::builtin::select_columns::SelectMode> {
  using M = tarnova::builtin::select_columns::SelectMode;
  static constexpr std::string_view name = "SelectMode";
  static constexpr std::array values = {
      std::pair{M::KEEP, std::string_view("keep")},
      std::pair{M::DROP, std::string_view("drop")},
  };
};

namespace tarnova::builtin::select_columns {

struct SelectColumnsConfig : ConfigRecord<SelectColumnsConfig> {
  std::vector<std::string> columns;
  SelectMode mode = SelectMode::KEEP;

  static const records::RecordDef<SelectColumnsConfig>& record_def() {
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid.
    static const auto def =
        records::RecordDef<SelectColumnsConfig>("SelectColumnsConfig", "Columns kept or dropped by name")
            .base<NodeConfig>()
            .field("columns", &SelectColumnsConfig::columns,
                   {.required = true,
                    .description = "Parameter names or wildcard patterns ('*' any run, '?' one character), at least "
                                   "one; each must match at least one column",
                    .rules = {[](const std::vector<std::string>& names) {
                      // Looks at each entry, not at their number: an empty list passes this rule
                      // and is refused when the node runs.
                      for (const auto& n : names)
                        if (blank(n)) throw ValueError("Column names must not be empty");
                    }}})
            .field("mode", &SelectColumnsConfig::mode,
                   {.description = "keep: only the matching columns stay; drop: the matching columns go"});
    return def;
  }
};

class SelectColumnsNode : public BuiltinNode {
 public:
  using BuiltinNode::BuiltinNode;

  PortSchema get_input_schema() const override { return {{"dataset", port::DataSet()}}; }
  PortSchema get_output_schema() const override { return {{"output", port::DataSet()}}; }

 protected:
  // Works in two passes. The first marks the columns that at least one pattern matches, and the
  // second turns the marks into a list of source positions according to the mode. Any pattern
  // without a match stops the run before data is copied.
  awaitable<NodeOutputs> _execute_impl(const NodeInputs& input_data) override {
    const auto& c = config_as<SelectColumnsConfig>();
    if (c.columns.empty()) throw ValueError("At least one column name or pattern is needed");
    auto input = input_dataset(input_data);
    // Indexed by source column position. Slot 0 stays false and is never read, because both loops
    // start at 1.
    std::vector<bool> matched(static_cast<std::size_t>(input->n_columns()), false);
    std::vector<std::string> unmatched;
    for (const auto& pattern : c.columns) {
      bool any = false;
      // Column 0 holds the design ids. A pattern that matches only its name therefore counts as
      // unmatched.
      for (Eigen::Index col = 1; col < input->n_columns(); ++col)
        if (wildcard_match(pattern, column_name(*input, col))) {
          matched[static_cast<std::size_t>(col)] = true;
          any = true;
        }
      // Collected instead of thrown at once, so that one error names every pattern that failed.
      if (!any) unmatched.push_back("'" + pattern + "'");
    }
    if (!unmatched.empty()) throw ValueError("No column matches " + join(unmatched, ", "));

    // The design-id column goes in first whatever the mode, so a drop that matches all the others
    // still yields a one-column set.
    std::vector<Eigen::Index> cols{0};
    // With columns id, a, b, c and the pattern "a", only position 1 is marked: keep gives {0, 1},
    // drop gives {0, 2, 3}. Walking the source positions upwards, not the patterns, is what keeps
    // the order and prevents duplicates when two patterns match one column.
    for (Eigen::Index col = 1; col < input->n_columns(); ++col)
      if (matched[static_cast<std::size_t>(col)] == (c.mode == SelectMode::KEEP)) cols.push_back(col);
    DataMatrix m(input->n_designs(), static_cast<Eigen::Index>(cols.size()));
    std::vector<std::int64_t> ids;
    // Values and column ids are picked by the same source position, so ids[k] always describes
    // column k of the new matrix.
    for (std::size_t k = 0; k < cols.size(); ++k) {
      m.col(static_cast<Eigen::Index>(k)) = input->data().col(cols[k]);
      ids.push_back(input->column_ids()[static_cast<std::size_t>(cols[k])]);
    }
    // The registry is shared unchanged: parameters without a column are allowed.
    auto out = std::make_shared<const DataSet>(input->name, std::make_shared<const DataMatrix>(std::move(m)),
                                               std::move(ids), input->registry(), input->description, std::nullopt,
                                               std::nullopt, input->normalization_info);
    co_return single_output(out);
  }
};

TARNOVA_CONFIG_CLASS(SelectColumnsConfig);
TARNOVA_NODE_CLASS(SelectColumnsNode);

}  // namespace tarnova::builtin::select_columns
