// Normalize: every design-variable and evaluation column scaled by z-score
// ((x - mean) / std) or min-max ((x - min) / (max - min)). The statistics go
// into the data set's normalisation information so that the scaling can be
// undone. NaN stays NaN and takes no part in the statistics; a constant column
// becomes 0. Flag columns, categorical variables (whose cells are level codes)
// and the design ids are left as they are; an integer variable is scaled and
// becomes continuous, its values no longer whole.
#include <cmath>

#include "zalvek_tarnova/models/domain.h"
#include "zalvek_tarnova/nodes/builtin_common.h"
#include "zalvek_tarnova/nodes/plugin.h"
#include "zalvek_tarnova/tasks/compute.h"

namespace tarnova::builtin::normalize {

enum class NormalizeMethod { ZSCORE, MINMAX };

}  // namespace tarnova::builtin::normalize

// A specialisation has to stand in a namespace that encloses its template, and before the first
// use that needs it, so the node's namespace is closed here and opened again for the
// configuration.
template <>
struct tarnova::records::EnumTraits<tarnova::builtin::normalize::NormalizeMethod> {
  using M = tarnova::builtin::normalize::NormalizeMethod;
  static constexpr std::string_view name = "NormalizeMethod";
  // These texts also end up in the normalisation information and in the message that refuses a
  // second scaling, not just in the configuration.
  static constexpr std::array values = {
      std::pair{M::ZSCORE, std::string_view("zscore")},
      std::pair{M::MINMAX, std::string_view("minmax")},
  };
};

namespace tarnova::builtin::normalize {

struct NormalizeConfig : ConfigRecord<NormalizeConfig> {
  NormalizeMethod method = NormalizeMethod::ZSCORE;

  static const records::RecordDef<NormalizeConfig>& record_def() {
    static const auto def = records::RecordDef<NormalizeConfig>("NormalizeConfig", "Scaling of the value columns")
                                .base<NodeConfig>()
                                .field("method", &NormalizeConfig::method,
                                       {.description = "zscore: mean 0 and standard deviation 1 (population "
                                                       "deviation); minmax: range [0, 1]"});
    return def;
  }
};

// What the background work hands back to the node. The registry is the input's own unless an
// integer variable had to be made continuous.
struct Scaled {
  DataMatrix data;
  DatasetNormalizationInfo info;
  std::shared_ptr<ParameterRegistry> registry;
};

// Picks the columns first, then takes each through its own passes: gather statistics, derive shift
// and divisor, rewrite the cells. The work is done on a copy of the matrix, so the input is never
// changed.
Scaled scale(const DataSet& ds, NormalizeMethod method) {
  Scaled out{ds.data(), {}, ds.registry()};
  const std::string name(records::to_text(method));
  out.info.is_normalized = true;
  out.info.method = name;
  std::vector<Eigen::Index> columns;
  // A copy of the parameters, so that a domain can be edited without touching the registry the
  // input shares.
  std::vector<std::pair<std::int64_t, Parameter>> params(ds.registry()->parameters().begin(),
                                                         ds.registry()->parameters().end());
  bool domains_changed = false;
  for (Eigen::Index col : ds.get_variable_columns()) {
    const std::int64_t id = ds.column_ids()[static_cast<std::size_t>(col)];
    const auto at = std::find_if(params.begin(), params.end(), [id](const auto& p) { return p.first == id; });
    const VariableDomain d = domain_of(at->second);
    if (d.kind == DomainKind::categorical) continue;
    if (d.kind == DomainKind::integer) {
      // Scaled values would break an integer domain: 2, 3, 4 under min-max become 0, 0.5, 1. The
      // default domain written here is the continuous one.
      VariableDomain{}.write_to(at->second.metadata);
      domains_changed = true;
    }
    columns.push_back(col);
  }
  // Rebuilt from the same id and parameter pairs, so the input's column ids still find their
  // parameters. Without a changed domain the input's registry is shared.
  if (domains_changed) out.registry = ParameterRegistry::restore(std::move(params));
  // Marks the border in the column list: entries before it are variables, those after it
  // evaluations. The statistics are sorted into their two maps by it.
  const std::size_t n_variables = columns.size();
  for (Eigen::Index col : ds.get_evaluation_columns()) columns.push_back(col);
  for (std::size_t k = 0; k < columns.size(); ++k) {
    const Eigen::Index col = columns[k];
    // Starting from the infinities lets the first number set both bounds. If a column has no
    // number they stay infinite, which is why count is tested before they are used.
    double sum = 0, lo = INFINITY, hi = -INFINITY;
    std::size_t count = 0;
    for (Eigen::Index r = 0; r < out.data.rows(); ++r) {
      const double v = out.data(r, col);
      if (std::isnan(v)) continue;
      sum += v;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
      ++count;
    }
    ParameterNormalizationStats stats;
    stats.param_id = ds.column_ids()[static_cast<std::size_t>(col)];
    stats.method = name;
    double shift = 0, divisor = 1;
    if (method == NormalizeMethod::ZSCORE) {
      // For 1, 2, 3, 4 the mean is 2.5, the squares sum to 5 and the deviation is sqrt(5 / 4),
      // about 1.118, so 1 becomes about -1.342.
      const double mean = count ? sum / static_cast<double>(count) : 0.0;
      double ss = 0;
      for (Eigen::Index r = 0; r < out.data.rows(); ++r)
        if (!std::isnan(out.data(r, col))) ss += (out.data(r, col) - mean) * (out.data(r, col) - mean);
      const double sd = count ? std::sqrt(ss / static_cast<double>(count)) : 0.0;
      stats.mean = mean;
      stats.std = sd;
      shift = mean;
      divisor = sd;
    } else {
      // A column of NaN alone records 0 and 0 rather than infinite bounds.
      stats.min_val = count ? lo : 0.0;
      stats.max_val = count ? hi : 0.0;
      shift = count ? lo : 0.0;
      // For 2, 4, 6 the shift is 2 and the divisor 4, which gives 0, 0.5 and 1.
      divisor = count ? hi - lo : 0.0;
    }
    for (Eigen::Index r = 0; r < out.data.rows(); ++r) {
      double& v = out.data(r, col);
      if (std::isnan(v)) continue;
      // A divisor of 0 means no spread. An infinite cell makes the divisor infinite or NaN, and
      // then too every number in the column becomes 0.
      v = divisor > 0 && std::isfinite(divisor) ? (v - shift) / divisor : 0.0;
    }
    (k < n_variables ? out.info.variable_stats : out.info.evaluation_stats).insert_or_assign(stats.param_id, stats);
  }
  return out;
}

class NormalizeNode : public BuiltinNode {
 public:
  using BuiltinNode::BuiltinNode;

  PortSchema get_input_schema() const override { return {{"dataset", port::DataSet()}}; }
  PortSchema get_output_schema() const override { return {{"output", port::DataSet()}}; }

 protected:
  awaitable<NodeOutputs> _execute_impl(const NodeInputs& input_data) override {
    const auto& c = config_as<NormalizeConfig>();
    auto input = input_dataset(input_data);
    // The output carries only the newest statistics, so a second pass would record those of the
    // scaled values and drop the ones that lead back.
    if (input->normalization_info && input->normalization_info->is_normalized)
      throw ValueError("The data set is already normalized (" + input->normalization_info->method +
                       "); normalizing twice would lose the original scale");
    // Holds the input by shared pointer and the method by value, so the work depends on nothing in
    // the suspended node.
    auto work = [input, method = c.method] { return scale(*input, method); };
    Scaled s = co_await run_off_loop(std::move(work));
    check_cancellation();
    auto info = std::make_shared<const DatasetNormalizationInfo>(std::move(s.info));
    // Columns keep their ids and positions; only the cells, the name, the normalisation
    // information and perhaps the registry differ from the input.
    auto out = std::make_shared<const DataSet>(input->name + " (normalized)",
                                               std::make_shared<const DataMatrix>(std::move(s.data)),
                                               input->column_ids(), s.registry, input->description,
                                               std::nullopt, std::nullopt, info);
    co_return single_output(out);
  }
};

TARNOVA_CONFIG_CLASS(NormalizeConfig);
TARNOVA_NODE_CLASS(NormalizeNode);

}  // namespace tarnova::builtin::normalize
