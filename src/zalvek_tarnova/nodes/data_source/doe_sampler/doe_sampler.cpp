// DOE Sampler: a data set of designs spread over the box of the configured
// variables. Every method is reproducible from its seed.
#include <cmath>
#include <set>

#include "zalvek_tarnova/nodes/builtin_common.h"
#include "zalvek_tarnova/nodes/plugin.h"
#include "zalvek_tarnova/tasks/compute.h"

namespace tarnova::builtin::doe_sampler {

enum class DoeMethod { LATIN_HYPERCUBE, UNIFORM_RANDOM, FULL_FACTORIAL };

}  // namespace tarnova::builtin::doe_sampler

template <>
struct tarnova::records::EnumTraits<tarnova::builtin::doe_sampler::DoeMethod> {
  using M = tarnova::builtin::doe_sampler::DoeMethod;
  static constexpr std::string_view name = "DoeMethod";
  static constexpr std::array values = {
      std::pair{M::LATIN_HYPERCUBE, std::string_view("latin_hypercube")},
      std::pair{M::UNIFORM_RANDOM, std::string_view("uniform_random")},
      std::pair{M::FULL_FACTORIAL, std::string_view("full_factorial")},
  };
};

namespace tarnova::builtin::doe_sampler {

// A full factorial grows as levels^variables; beyond this it is almost
// certainly a mistake and would exhaust memory.
constexpr double kMaxDesigns = 10'000'000;

struct DoeVariable {
  std::string name;
  double lower_bound = 0.0;
  double upper_bound = 1.0;
  static const records::RecordDef<DoeVariable>& record_def() {
    static const auto def =
        records::RecordDef<DoeVariable>("DoeVariable", "A design variable and the interval it is sampled in")
            .field("name", &DoeVariable::name, {.required = true, .description = "Parameter name of the variable"})
            .field("lower_bound", &DoeVariable::lower_bound,
                   {.required = true, .description = "Smallest value of the variable"})
            .field("upper_bound", &DoeVariable::upper_bound,
                   {.required = true, .description = "Largest value of the variable; above the lower bound"})
            .extra(records::Extra::Forbid);
    return def;
  }
};

void check_variables(const std::vector<DoeVariable>& vars) {
  std::set<std::string> seen;
  for (const auto& v : vars) {
    if (blank(v.name)) throw ValueError("Variable names must not be empty");
    if (!seen.insert(v.name).second) throw ValueError("Variable '" + v.name + "' is given twice");
    if (!std::isfinite(v.lower_bound) || !std::isfinite(v.upper_bound))
      throw ValueError("Bounds of variable '" + v.name + "' must be finite numbers");
    if (!(v.lower_bound < v.upper_bound))
      throw ValueError("Variable '" + v.name + "': lower bound " + num_text(v.lower_bound) +
                       " must be below upper bound " + num_text(v.upper_bound));
  }
}

struct DoeSamplerConfig : ConfigRecord<DoeSamplerConfig> {
  std::vector<DoeVariable> variables;
  DoeMethod method = DoeMethod::LATIN_HYPERCUBE;
  std::int64_t n_samples = 100;
  std::int64_t levels = 3;
  std::int64_t seed = 0;
  std::string dataset_name = "DOE";

  // How many designs the configuration asks for.
  double design_count() const {
    if (method != DoeMethod::FULL_FACTORIAL) return static_cast<double>(n_samples);
    return std::pow(static_cast<double>(levels), static_cast<double>(variables.size()));
  }
  // What field rules cannot see: the size of a full factorial.
  void check() const {
    if (design_count() > kMaxDesigns)
      throw ValueError("A full factorial of " + std::to_string(levels) + " levels over " +
                       std::to_string(variables.size()) + " variables has more than " +
                       std::to_string(static_cast<std::int64_t>(kMaxDesigns)) + " designs; use fewer levels");
  }

  static const records::RecordDef<DoeSamplerConfig>& record_def() {
    static const auto def =
        records::RecordDef<DoeSamplerConfig>("DoeSamplerConfig", "Design of experiments over bounded variables")
            .base<NodeConfig>()
            .field("variables", &DoeSamplerConfig::variables,
                   {.required = true,
                    .description = "The design variables (at least one), each with its name and bounds; names are distinct",
                    .rules = {check_variables},
                    .extra_schema = {{"minItems", 1}}})
            .field("method", &DoeSamplerConfig::method,
                   {.description = "Sampling method: latin_hypercube (one sample per stratum of every variable), "
                                   "uniform_random, or full_factorial (every combination of evenly spaced levels)"})
            .field("n_samples", &DoeSamplerConfig::n_samples,
                   {.description = "Number of designs for latin_hypercube and uniform_random",
                    .rules = {[](const std::int64_t& n) {
                      if (n < 1 || n > static_cast<std::int64_t>(kMaxDesigns))
                        throw ValueError("n_samples must be between 1 and " +
                                         std::to_string(static_cast<std::int64_t>(kMaxDesigns)));
                    }},
                    .extra_schema = {{"minimum", 1}, {"maximum", static_cast<std::int64_t>(kMaxDesigns)}}})
            .field("levels", &DoeSamplerConfig::levels,
                   {.description = "Levels per variable for full_factorial, bounds included",
                    .rules = {[](const std::int64_t& n) {
                      if (n < 2) throw ValueError("levels must be at least 2");
                    }},
                    .extra_schema = {{"minimum", 2}}})
            .field("seed", &DoeSamplerConfig::seed,
                   {.description = "Seed of the random generator; the same seed gives the same designs"})
            .field("dataset_name", &DoeSamplerConfig::dataset_name, {.description = "Name of the data set produced"});
    return def;
  }
};

// Row-major n x d samples in the unit cube.
std::vector<double> unit_samples(DoeMethod method, std::size_t n, std::size_t d, std::int64_t levels,
                                 std::int64_t seed, const std::atomic<bool>& cancelled) {
  std::vector<double> u(n * d);
  Random rng(seed);
  switch (method) {
    case DoeMethod::UNIFORM_RANDOM:
      for (std::size_t i = 0; i < u.size(); ++i) u[i] = rng.uniform();
      break;
    case DoeMethod::LATIN_HYPERCUBE: {
      std::vector<std::size_t> strata(n);
      for (std::size_t j = 0; j < d; ++j) {
        if (cancelled) throw CancelledException();
        for (std::size_t i = 0; i < n; ++i) strata[i] = i;
        rng.shuffle(strata);
        for (std::size_t i = 0; i < n; ++i)
          u[i * d + j] = (static_cast<double>(strata[i]) + rng.uniform()) / static_cast<double>(n);
      }
      break;
    }
    case DoeMethod::FULL_FACTORIAL: {
      // The last variable varies fastest.
      const auto L = static_cast<std::size_t>(levels);
      for (std::size_t i = 0; i < n; ++i) {
        if (i % 65536 == 0 && cancelled) throw CancelledException();
        std::size_t rest = i;
        for (std::size_t j = d; j-- > 0;) {
          u[i * d + j] = static_cast<double>(rest % L) / static_cast<double>(L - 1);
          rest /= L;
        }
      }
      break;
    }
  }
  return u;
}

class DoeSamplerNode : public BuiltinNode {
 public:
  DoeSamplerNode(std::string id, std::shared_ptr<const NodeConfig> cfg, std::optional<std::string> wf)
      : BuiltinNode(std::move(id), std::move(cfg), std::move(wf)) {
    config_as<DoeSamplerConfig>().check();
  }

  PortSchema get_input_schema() const override { return {}; }
  PortSchema get_output_schema() const override { return {{"output", port::DataSet()}}; }

 protected:
  awaitable<NodeOutputs> _execute_impl(const NodeInputs&) override {
    const auto& c = config_as<DoeSamplerConfig>();
    if (c.variables.empty()) throw ValueError("At least one variable is needed");
    c.check();
    update_progress(0.0, "Sampling");
    const auto n = static_cast<std::size_t>(c.design_count());
    const std::size_t d = c.variables.size();
    auto registry = std::make_shared<ParameterRegistry>();
    std::vector<std::int64_t> column_ids{0};
    for (const auto& v : c.variables) {
      ParameterArgs args;
      args.lower_bound = v.lower_bound;
      args.upper_bound = v.upper_bound;
      column_ids.push_back(registry->add_parameter(v.name, ParameterType::DESIGN_VARIABLE, std::move(args)));
    }
    auto work = [method = c.method, n, d, levels = c.levels, seed = c.seed,
                 vars = c.variables](const std::atomic<bool>& cancelled) {
      std::vector<double> u = unit_samples(method, n, d, levels, seed, cancelled);
      DataMatrix m(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(d + 1));
      for (std::size_t i = 0; i < n; ++i) {
        m(static_cast<Eigen::Index>(i), 0) = static_cast<double>(i + 1);
        for (std::size_t j = 0; j < d; ++j) {
          const double lo = vars[j].lower_bound, hi = vars[j].upper_bound;
          // Exact bounds at the ends of a factorial's range.
          const double t = u[i * d + j];
          m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j + 1)) =
              t >= 1.0 ? hi : lo + t * (hi - lo);
        }
      }
      return m;
    };
    DataMatrix m = co_await run_off_loop(std::move(work));
    check_cancellation();
    auto ds = std::make_shared<const DataSet>(c.dataset_name, std::move(m), std::move(column_ids), registry,
                                              std::string(records::to_text(c.method)) + " design of experiments");
    co_return single_output(ds);
  }
};

TARNOVA_CONFIG_CLASS(DoeSamplerConfig);
TARNOVA_NODE_CLASS(DoeSamplerNode);

}  // namespace tarnova::builtin::doe_sampler
