// Pareto Front: the designs no other design dominates. A design dominates
// another when it is at least as good in every objective and better in one;
// objectives are minimised unless listed to be maximised. Designs with NaN in
// an objective take no part. Equal designs on the front all stay.
#include <algorithm>
#include <numeric>

#include "zalvek_tarnova/nodes/builtin_common.h"
#include "zalvek_tarnova/nodes/plugin.h"
#include "zalvek_tarnova/tasks/compute.h"

namespace tarnova::builtin::pareto_front {

// Selects the non-dominated designs of a data set. The node resolves the objectives to columns,
// copies them into a flat array with maximised ones negated, and lets front_rows find the front on
// a compute thread, where smaller is better throughout. The row indices that come back are turned
// into a mask for filter_designs. Names are checked in two stages, because objectives taken from
// the data set are unknown until it arrives.
void check_names(const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (blank(n)) throw ValueError("Column names must not be empty");
}

struct ParetoFrontConfig : ConfigRecord<ParetoFrontConfig> {
  std::vector<std::string> objectives;
  std::vector<std::string> maximize;

  // With no objectives listed there is nothing to compare against yet, so the method returns early
  // and _execute_impl makes the same test on the names it finds in the data set.
  void check() const {
    if (objectives.empty()) return;
    for (const auto& m : maximize)
      if (std::find(objectives.begin(), objectives.end(), m) == objectives.end())
        throw ValueError("'" + m + "' is to be maximised but is not among the objectives");
  }

  static const records::RecordDef<ParetoFrontConfig>& record_def() {
    static const auto def =
        records::RecordDef<ParetoFrontConfig>("ParetoFrontConfig", "Non-dominated designs")
            .base<NodeConfig>()
            .field("objectives", &ParetoFrontConfig::objectives,
                   {.description = "Names of the objective columns; empty: the columns marked as objectives",
                    .rules = {check_names}})
            .field("maximize", &ParetoFrontConfig::maximize,
                   {.description = "Objectives to maximise; the others are minimised", .rules = {check_names}});
    return def;
  }
};

// Row indices of the front in input order. `v` is row-major n x k, all to be
// minimised. Rows in lexicographic order: a row can only be dominated by one
// before it, and a front row is never dominated by a later one.
std::vector<std::size_t> front_rows(const std::vector<double>& v, std::size_t n, std::size_t k,
                                    const std::atomic<bool>& cancelled) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < n; ++i) {
    bool nan = false;
    // NaN rows must go before the sort: every comparison with NaN is false apart from inequality,
    // which would break the ordering std::sort relies on. If all rows hold NaN, the front is
    // empty.
    for (std::size_t j = 0; j < k; ++j) nan = nan || std::isnan(v[i * k + j]);
    if (!nan) order.push_back(i);
  }
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    for (std::size_t j = 0; j < k; ++j)
      if (v[a * k + j] != v[b * k + j]) return v[a * k + j] < v[b * k + j];
    // Equal rows fall back to their index, which makes the order total and the same on every run.
    return a < b;
  });
  std::vector<std::size_t> front;
  for (std::size_t idx = 0; idx < order.size(); ++idx) {
    // The flag is read once per 4096 rows to keep the check cheap; the first row also reads it, so
    // a request made beforehand stops the work at once.
    if (idx % 4096 == 0 && cancelled) throw CancelledException();
    const std::size_t p = order[idx];
    bool dominated = false;
    // Comparing with the front alone is enough, because domination is transitive: whatever
    // dominates a dropped row is on the front or is itself dominated by a front row. For (1,4),
    // (2,2), (2,2), (3,3) the first three stay and (3,3) falls to (2,2).
    for (std::size_t q : front) {
      bool all_le = true, one_lt = false;
      for (std::size_t j = 0; j < k && all_le; ++j) {
        all_le = v[q * k + j] <= v[p * k + j];
        one_lt = one_lt || v[q * k + j] < v[p * k + j];
      }
      // Both flags are needed. Equal rows have no smaller value, and a row that is better in one
      // objective but worse in a later one ends the loop with all_le false.
      if (all_le && one_lt) {
        dominated = true;
        break;
      }
    }
    if (!dominated) front.push_back(p);
  }
  // The front was gathered in lexicographic order; sorting the indices restores input order.
  std::sort(front.begin(), front.end());
  return front;
}

class ParetoFrontNode : public BuiltinNode {
 public:
  ParetoFrontNode(std::string id, std::shared_ptr<const NodeConfig> cfg, std::optional<std::string> wf)
      : BuiltinNode(std::move(id), std::move(cfg), std::move(wf)) {
    // Lets a bad configuration fail when the node is built. The same check runs again on
    // execution, since the configuration may have been replaced by then.
    config_as<ParetoFrontConfig>().check();
  }

  PortSchema get_input_schema() const override { return {{"dataset", port::DataSet()}}; }
  PortSchema get_output_schema() const override { return {{"output", port::DataSet()}}; }

 protected:
  awaitable<NodeOutputs> _execute_impl(const NodeInputs& input_data) override {
    const auto& c = config_as<ParetoFrontConfig>();
    c.check();
    auto input = input_dataset(input_data);
    std::vector<Eigen::Index> cols;
    std::vector<std::string> names;
    if (c.objectives.empty()) {
      cols = input->get_objective_columns();
      if (cols.empty())
        throw ValueError("The data set has no objective columns; name the objectives in the configuration");
      for (Eigen::Index col : cols) names.push_back(column_name(*input, col));
    } else {
      std::vector<std::string> missing;
      for (const auto& name : c.objectives) {
        const Eigen::Index col = column_named(*input, name);
        if (col < 0) missing.push_back("'" + name + "'");
        // A missing column is stored as a negative index here, but the throw after the loop comes
        // before any use of it. Collecting first lets one message name all missing columns.
        cols.push_back(col);
      }
      if (!missing.empty()) throw ValueError("Columns not in the data set: " + join(missing, ", "));
      names = c.objectives;
    }
    for (const auto& m : c.maximize)
      if (std::find(names.begin(), names.end(), m) == names.end())
        throw ValueError("'" + m + "' is to be maximised but is not among the objectives");

    std::vector<double> sign;
    // Negating a maximised objective makes it one to minimise: of 5 and 3 the larger becomes -5,
    // which is below -3.
    for (const auto& n : names)
      sign.push_back(std::find(c.maximize.begin(), c.maximize.end(), n) == c.maximize.end() ? 1.0 : -1.0);
    auto work = [input, cols, sign](const std::atomic<bool>& cancelled) {
      const auto n = static_cast<std::size_t>(input->n_designs());
      const std::size_t k = cols.size();
      std::vector<double> v(n * k);
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < k; ++j) v[i * k + j] = sign[j] * input->data()(static_cast<Eigen::Index>(i), cols[j]);
      return front_rows(v, n, k, cancelled);
    };
    std::vector<std::size_t> rows = co_await run_off_loop(std::move(work));
    check_cancellation();
    // Only front rows are set, so dominated designs and those with NaN in an objective are both
    // left out.
    std::vector<bool> mask(static_cast<std::size_t>(input->n_designs()), false);
    for (std::size_t r : rows) mask[r] = true;
    co_return single_output(std::make_shared<const DataSet>(input->filter_designs(mask)));
  }
};

TARNOVA_CONFIG_CLASS(ParetoFrontConfig);
TARNOVA_NODE_CLASS(ParetoFrontNode);

}  // namespace tarnova::builtin::pareto_front
