// DOE Sampler: a data set of designs spread over the box of the configured
// variables. Every method is reproducible from its seed.
#include <cmath>
#include <set>

#include "zalvek_tarnova/models/domain.h"
#include "zalvek_tarnova/nodes/builtin_common.h"
#include "zalvek_tarnova/nodes/plugin.h"
#include "zalvek_tarnova/tasks/compute.h"

namespace tarnova::builtin::doe_sampler {

// Samples designs from a list of bounded or categorical variables and returns them as a data set.
// Field rules check the variables and counts, the node's constructor bounds the size of a full
// factorial, and execution registers one parameter per variable before the matrix is filled off
// the loop. Matrix column 0 holds the design id and column j + 1 holds variable j, so parameters
// must be registered in the order of the variables. Random draws come from a single seeded
// generator, so changing the order of the draws changes the designs a seed gives.
enum class DoeMethod { LATIN_HYPERCUBE, UNIFORM_RANDOM, FULL_FACTORIAL };

}  // namespace tarnova::builtin::doe_sampler

// A specialization must stand in a namespace that encloses the primary template, so the sampler's
// namespace is closed before it and opened again after. It also has to precede the record
// definition that uses the enum as a field.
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

// The accessors below dereference the optional bounds and levels without testing them, so they may
// be called only on a variable that check_variable has accepted.
struct DoeVariable {
  std::string name;
  // Bounds are required for continuous and integer variables (whole numbers
  // for the latter); a categorical variable's range is its levels' codes.
  std::optional<double> lower_bound{};
  std::optional<double> upper_bound{};
  DomainKind domain = DomainKind::continuous;
  std::optional<std::vector<std::string>> levels{};

  VariableDomain variable_domain() const {
    VariableDomain d;
    d.kind = domain;
    if (levels) d.levels = *levels;
    return d;
  }
  double lower() const { return domain == DomainKind::categorical ? 0.0 : *lower_bound; }
  // Three levels give the range 0 to 2, so the samplers can treat a categorical variable like an
  // integer one over its codes.
  double upper() const {
    return domain == DomainKind::categorical ? static_cast<double>(levels->size()) - 1.0 : *upper_bound;
  }
  // How many distinct values the variable takes; none for a continuous one.
  std::optional<std::size_t> value_count() const {
    if (domain == DomainKind::continuous) return std::nullopt;
    // Both ends count: bounds 2 and 5 give 5 - 2 + 1 = 4 values. The width limit in check_variable
    // keeps the result well within the integer type.
    return static_cast<std::size_t>(upper() - lower()) + 1;
  }

  static const records::RecordDef<DoeVariable>& record_def() {
    static const auto def =
        records::RecordDef<DoeVariable>("DoeVariable", "A design variable and the values it is sampled from")
            .field("name", &DoeVariable::name, {.required = true, .description = "Parameter name of the variable"})
            .field("domain", &DoeVariable::domain,
                   {.description = "The values the variable takes: any number within its bounds (continuous), "
                                   "whole numbers within them (integer), or one of its levels (categorical; a "
                                   "cell holds the level's index 0..k-1)"})
            .field("levels", &DoeVariable::levels,
                   {.description = "A categorical variable's level names (at least two, distinct), in the "
                                   "order of their codes"})
            .field("lower_bound", &DoeVariable::lower_bound,
                   {.description = "Smallest value of the variable; required unless it is categorical, "
                                   "a whole number when it is integer"})
            .field("upper_bound", &DoeVariable::upper_bound,
                   {.description = "Largest value of the variable; above the lower bound; required unless "
                                   "it is categorical, a whole number when it is integer"})
            .extra(records::Extra::Forbid);
    return def;
  }
};

void check_variable(const DoeVariable& v) {
  const std::string who = "Variable '" + v.name + "'";
  // Categorical variables are settled first and return early, because the checks further down
  // dereference bounds that they do not have.
  if (v.domain == DomainKind::categorical) {
    if (!v.levels || v.levels->size() < 2) throw ValueError(who + " is categorical and needs at least two levels");
    if (v.lower_bound || v.upper_bound)
      throw ValueError(who + " is categorical: its values are its levels, it takes no bounds");
    // The level names are checked by writing the domain to metadata and reading it back, which
    // applies the reader's own rules; the parsed result is dropped.
    boost::json::object metadata;
    v.variable_domain().write_to(metadata);
    (void)VariableDomain::from_metadata(metadata, v.name);  // distinct, non-empty names
    return;
  }
  if (v.levels) throw ValueError(who + " has levels but is not categorical");
  if (!v.lower_bound || !v.upper_bound) throw ValueError(who + " needs a lower and an upper bound");
  const double lo = *v.lower_bound, hi = *v.upper_bound;
  // Finiteness is tested before the order: 0 and infinity would pass lo < hi and give an endless
  // range, while a NaN would fail it with a misleading message.
  if (!std::isfinite(lo) || !std::isfinite(hi)) throw ValueError("Bounds of variable '" + v.name + "' must be finite numbers");
  if (!(lo < hi))
    throw ValueError(who + ": lower bound " + num_text(lo) + " must be below upper bound " + num_text(hi));
  if (v.domain == DomainKind::integer) {
    if (std::trunc(lo) != lo || std::trunc(hi) != hi)
      throw ValueError(who + " is integer and its bounds must be whole numbers, not " + num_text(lo) + " and " +
                       num_text(hi));
    // The limit is 1e10, so bounds 0 and 9999999999 pass and 0 and 10000000000 do not. It keeps
    // value_count() convertible to an integer and exact as a double.
    if (hi - lo >= kMaxDesigns * 1e3) throw ValueError(who + ": the range of an integer variable is too wide");
  }
}

void check_variables(const std::vector<DoeVariable>& vars) {
  std::set<std::string> seen;
  for (const auto& v : vars) {
    if (blank(v.name)) throw ValueError("Variable names must not be empty");
    // insert reports false for a name already in the set, so a repeat is refused before its own
    // bounds or levels are looked at.
    if (!seen.insert(v.name).second) throw ValueError("Variable '" + v.name + "' is given twice");
    check_variable(v);
  }
}

// The values a full factorial takes for a variable, as fractions of its
// range: `levels` evenly spaced values, bounds included, or every value of a
// variable that takes fewer (every level of a categorical one).
std::vector<double> factorial_values(const DoeVariable& v, std::int64_t levels) {
  const auto count = v.value_count();
  // An integer variable from 1 to 4 has four values; with levels = 3 it gets three fractions, with
  // levels = 6 only four.
  const auto L = count ? std::min<std::size_t>(*count, static_cast<std::size_t>(levels))
                       : static_cast<std::size_t>(levels);
  std::vector<double> t(L);
  // The last fraction is exactly 1, which sample_designs relies on to hit the upper bound. L is at
  // least 2 for checked input, so the divisor is not zero.
  for (std::size_t i = 0; i < L; ++i) t[i] = static_cast<double>(i) / static_cast<double>(L - 1);
  return t;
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
    // The product is kept as a double so that a huge factorial grows past the limit instead of
    // wrapping round. Two continuous variables and an integer one with two values, at three
    // levels, give 3 * 3 * 2 = 18.
    double count = 1;
    for (const auto& v : variables) count *= static_cast<double>(factorial_values(v, levels).size());
    return count;
  }
  // What field rules cannot see: the size of a full factorial.
  void check() const {
    // Exactly ten million designs still pass. With three levels, 14 continuous variables give
    // 4782969 designs and are accepted; 15 give 14348907 and are refused.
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
                    .description = "The design variables (at least one), each with its name, domain and bounds or "
                                   "levels; names are distinct",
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
                   {.description = "Levels per variable for full_factorial, bounds included; an integer "
                                   "variable with fewer values takes each of them, a categorical one each level",
                    .rules = {[](const std::int64_t& n) {
                      // Two levels are just the two bounds; a single one would make
                      // factorial_values divide 0 by 0.
                      if (n < 2) throw ValueError("levels must be at least 2");
                    }},
                    .extra_schema = {{"minimum", 2}}})
            .field("seed", &DoeSamplerConfig::seed,
                   {.description = "Seed of the random generator; the same seed gives the same designs"})
            .field("dataset_name", &DoeSamplerConfig::dataset_name, {.description = "Name of the data set produced"});
    return def;
  }
};

// A value of variable `v` from a fraction t of its range in [0, 1): a whole
// number (a level's code) where the variable takes only those.
double value_at(const DoeVariable& v, double t) {
  const double lo = v.lower(), hi = v.upper();
  // The range is cut into equal slices, one per value: with bounds 1 and 4, t = 0.6 gives 1 +
  // floor(2.4) = 3. The min holds a t at the very top to the last value, where t = 1 would
  // otherwise give 5.
  if (const auto count = v.value_count())
    return lo + std::min(std::floor(t * static_cast<double>(*count)), static_cast<double>(*count - 1));
  return lo + t * (hi - lo);
}

// The samples, one row per design: design id, then the variables' values.
DataMatrix sample_designs(DoeMethod method, std::size_t n, const std::vector<DoeVariable>& vars,
                          std::int64_t levels, std::int64_t seed, const std::atomic<bool>& cancelled) {
  const std::size_t d = vars.size();
  DataMatrix m(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(d + 1));
  for (std::size_t i = 0; i < n; ++i) m(static_cast<Eigen::Index>(i), 0) = static_cast<double>(i + 1);
  // The shift past the design id column is made only here, so the sampling loops count variables
  // from 0.
  auto cell = [&m](std::size_t i, std::size_t j) -> double& {
    return m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j + 1));
  };
  Random rng(seed);
  switch (method) {
    case DoeMethod::UNIFORM_RANDOM:
      // Drawing row by row means that a larger n with the same seed begins with the same designs
      // as a smaller one.
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < d; ++j) cell(i, j) = value_at(vars[j], rng.uniform());
      break;
    case DoeMethod::LATIN_HYPERCUBE: {
      std::vector<std::size_t> strata(n);
      const double nd = static_cast<double>(n);
      for (std::size_t j = 0; j < d; ++j) {
        if (cancelled) throw CancelledException();
        // Each variable gets its own permutation of 0 to n - 1, so every stratum is used exactly
        // once per variable while the pairing between variables is random.
        for (std::size_t i = 0; i < n; ++i) strata[i] = i;
        rng.shuffle(strata);
        const auto count = vars[j].value_count();
        for (std::size_t i = 0; i < n; ++i) {
          // u is drawn even when the branch for few values ignores it, so the number of draws per
          // variable does not depend on its domain.
          const double k = static_cast<double>(strata[i]), u = rng.uniform();
          if (!count) {
            // With n = 4, stratum 2 and u = 0.5 the fraction is 0.625, inside that stratum's
            // quarter of the range.
            cell(i, j) = value_at(vars[j], (k + u) / nd);
            continue;
          }
          // Whole values: stratum k owns the values from ceil(kR/n) to
          // ceil((k+1)R/n) - 1, so no two designs repeat one while the range
          // allows; with fewer values than designs each is taken equally
          // often, give or take one.
          const double R = static_cast<double>(*count);
          double offset;
          if (R >= nd) {
            // Ten values over four designs give the strata 0-2, 3-4, 5-7 and 8-9. Because R is at
            // least n, no stratum is empty.
            const double first = std::ceil(k * R / nd), last = std::ceil((k + 1) * R / nd) - 1;
            offset = std::min(last, first + std::floor(u * (last - first + 1)));
          } else {
            // Three values over seven designs give the offsets 0, 0, 0, 1, 1, 2, 2 for k = 0 to 6.
            offset = std::floor(k * R / nd);
          }
          cell(i, j) = vars[j].lower() + offset;
        }
      }
      break;
    }
    case DoeMethod::FULL_FACTORIAL: {
      std::vector<std::vector<double>> values(d);
      for (std::size_t j = 0; j < d; ++j) {
        const auto& v = vars[j];
        for (double t : factorial_values(v, levels)) {
          // Exact bounds at the ends of the range; whole values rounded.
          double x = t >= 1.0 ? v.upper() : v.lower() + t * (v.upper() - v.lower());
          // For bounds 1 and 4 at three levels the middle value 2.5 becomes 3. Neighbours are at
          // least 1 apart, as there are never more fractions than values, so rounding does not
          // merge two of them.
          if (v.value_count()) x = std::round(x);
          values[j].push_back(x);
        }
      }
      // The last variable varies fastest.
      for (std::size_t i = 0; i < n; ++i) {
        if (i % 65536 == 0 && cancelled) throw CancelledException();
        // The row number is read as a mixed-radix number with one digit per variable. With sizes 2
        // and 3, row 4 gives 4 % 3 = 1 for the last variable, then 4 / 3 = 1 for the first. As n
        // is the product of the sizes, each combination of positions comes up once.
        std::size_t rest = i;
        for (std::size_t j = d; j-- > 0;) {
          cell(i, j) = values[j][rest % values[j].size()];
          rest /= values[j].size();
        }
      }
      break;
    }
  }
  return m;
}

class DoeSamplerNode : public BuiltinNode {
 public:
  DoeSamplerNode(std::string id, std::shared_ptr<const NodeConfig> cfg, std::optional<std::string> wf)
      : BuiltinNode(std::move(id), std::move(cfg), std::move(wf)) {
    // Checking here refuses an oversized factorial when the node is created, before it is ever
    // run.
    config_as<DoeSamplerConfig>().check();
  }

  PortSchema get_input_schema() const override { return {}; }
  PortSchema get_output_schema() const override { return {{"output", port::DataSet()}}; }

 protected:
  awaitable<NodeOutputs> _execute_impl(const NodeInputs&) override {
    const auto& c = config_as<DoeSamplerConfig>();
    // check_variables lets an empty list through, and a factorial over no variables would count as
    // one design.
    if (c.variables.empty()) throw ValueError("At least one variable is needed");
    c.check();
    update_progress(0.0, "Sampling");
    const auto n = static_cast<std::size_t>(c.design_count());
    auto registry = std::make_shared<ParameterRegistry>();
    // The leading 0 is the entry for the design id column; the parameter ids follow in matrix
    // column order.
    std::vector<std::int64_t> column_ids{0};
    for (const auto& v : c.variables) {
      ParameterArgs args;
      args.lower_bound = v.lower();
      args.upper_bound = v.upper();
      v.variable_domain().write_to(args.metadata);
      column_ids.push_back(registry->add_parameter(v.name, ParameterType::DESIGN_VARIABLE, std::move(args)));
    }
    // The values are captured by copy, so the work running off the loop holds no reference to the
    // configuration.
    auto work = [method = c.method, n, levels = c.levels, seed = c.seed,
                 vars = c.variables](const std::atomic<bool>& cancelled) {
      return sample_designs(method, n, vars, levels, seed, cancelled);
    };
    DataMatrix m = co_await run_off_loop(std::move(work));
    // This also covers uniform sampling, whose loop does not test the cancellation flag itself.
    check_cancellation();
    auto ds = std::make_shared<const DataSet>(c.dataset_name, std::move(m), std::move(column_ids), registry,
                                              std::string(records::to_text(c.method)) + " design of experiments");
    co_return single_output(ds);
  }
};

TARNOVA_CONFIG_CLASS(DoeSamplerConfig);
TARNOVA_NODE_CLASS(DoeSamplerNode);

}  // namespace tarnova::builtin::doe_sampler
