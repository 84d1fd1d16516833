// Surrogate Optimizer: the design space searched on a trained surrogate
// instead of the expensive simulation. Several objectives: NSGA-II, whose
// final non-dominated designs are the output. One objective: one of NLopt's
// global searches, then a local polish from the best design it found. The
// designs that come out are candidates to send back to the simulation.
//
// Every objective is turned into a value to minimise (maximised ones are
// negated) and every constraint into a value that is satisfied when <= 0;
// with an uncertainty penalty k, a family with a predictive deviation is
// judged by its pessimistic prediction (mean + k·std where less is better,
// mean - k·std where more is).
//
// Integer and categorical inputs: NSGA-II crosses and mutates them by their
// kind (nsga2.h). NLopt's searches are continuous, so for one objective the
// discrete inputs are relaxed: the search moves them over their bounds
// widened by half a step and the surrogate is asked only at the rounded,
// valid design. When the categorical inputs have few level combinations
// (kMaxEnumerated), each combination is searched on its own with its levels
// fixed instead, since the codes of unordered levels give a relaxation no
// shape to follow. The polish then alternates between COBYLA over the
// continuous inputs and a neighbourhood search of the discrete ones (one step
// of each integer, every other level of each categorical input) until neither
// improves the design. Every design that comes out is valid for its domains.
#include <nlopt.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>

#include "hypervolume.h"
#include "nsga2.h"
#include "zalvek_tarnova/nodes/builtin_common.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/predictor.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/surrogate_search.h"
#include "zalvek_tarnova/nodes/plugin.h"
#include "zalvek_tarnova/tasks/compute.h"

namespace tarnova::builtin::surrogate_optimizer {
// make_plan replaces AUTO before a search starts, so the searches receive a concrete algorithm.
enum class Algorithm { AUTO, NSGA2, ISRES, ESCH, CRS, DIRECT };
}  // namespace tarnova::builtin::surrogate_optimizer

// search_one and search_many write the same spellings as literals into Outcome::algorithm, so a
// text changed here has to be changed there as well.
template <>
struct tarnova::records::EnumTraits<tarnova::builtin::surrogate_optimizer::Algorithm> {
  using E = tarnova::builtin::surrogate_optimizer::Algorithm;
  static constexpr std::string_view name = "SurrogateOptimizerAlgorithm";
  static constexpr std::array values = {
      std::pair{E::AUTO, std::string_view("auto")},   std::pair{E::NSGA2, std::string_view("nsga2")},
      std::pair{E::ISRES, std::string_view("isres")}, std::pair{E::ESCH, std::string_view("esch")},
      std::pair{E::CRS, std::string_view("crs")},     std::pair{E::DIRECT, std::string_view("direct")},
  };
};

namespace tarnova::builtin::surrogate_optimizer {

using moo::Matrix;
using surrogate_base::SurrogatePredictor;
using namespace surrogate_search;

// Largest population: the sorting is quadratic in it.
constexpr std::int64_t kMaxPopulation = 2000;
// Weight of the total constraint violation added to the objective by the
// single-objective searches that have no constraints of their own.
constexpr double kPenaltyWeight = 1e6;
// Most combinations of categorical levels searched one by one for a single
// objective; more are relaxed like the integers.
constexpr std::size_t kMaxEnumerated = 16;
// Rounds of the polish of a mixed design (continuous, then discrete).
constexpr int kMixedPolishRounds = 5;

struct SurrogateOptimizerConfig : ConfigRecord<SurrogateOptimizerConfig> {
  std::vector<OptimizerObjective> objectives;
  // Optional so that null and an empty list can be told apart; make_plan treats them differently.
  std::optional<std::vector<OptimizerConstraint>> constraints;
  // An entry may give one side only; make_plan then keeps the recorded bound for the other side.
  records::OrderedMap<VariableBounds> variable_bounds;
  Algorithm algorithm = Algorithm::AUTO;
  std::int64_t population_size = 100;
  std::int64_t generations = 100;
  std::int64_t seed = 42;
  double uncertainty_penalty = 0.0;
  bool local_polish = true;
  std::optional<std::vector<double>> hypervolume_reference;

  static const records::RecordDef<SurrogateOptimizerConfig>& record_def() {
    using C = SurrogateOptimizerConfig;
    static const auto def =
        records::RecordDef<C>("SurrogateOptimizerConfig", "A search of the design space on a surrogate")
            .base<NodeConfig>()
            .field("objectives", &C::objectives,
                   {.description = "Objectives of the search; empty: the surrogate's objective evaluations, "
                                   "minimised"})
            .field("constraints", &C::constraints,
                   {.description = "Constraints on predicted evaluations; null: each of the surrogate's constraint "
                                   "evaluations <= 0; an empty list: none"})
            .field("variable_bounds", &C::variable_bounds,
                   {.description = "Bounds per input variable (by name) replacing the bounds the surrogate recorded; "
                                   "a variable without recorded bounds needs them here",
                    .rules = {check_bounds_map}})
            .field("algorithm", &C::algorithm,
                   {.description = "auto: nsga2 for two or more objectives, isres for one; isres, esch, crs and "
                                   "direct search one objective"})
            .field("population_size", &C::population_size,
                   {.description = "Designs per generation",
                    .rules = {[](const std::int64_t& n) {
                      if (n < 4 || n > kMaxPopulation)
                        throw ValueError("population_size must be between 4 and " + std::to_string(kMaxPopulation));
                    }},
                    .extra_schema = {{"minimum", 4}, {"maximum", kMaxPopulation}}})
            .field("generations", &C::generations,
                   {.description = "Generations of the search (for one objective: population_size x generations "
                                   "predictions)",
                    .rules = {[](const std::int64_t& n) {
                      // With the largest population this allows 2000 · 100000 = 200 million
                      // predictions, which still fits the int that NLopt takes as its evaluation
                      // limit.
                      if (n < 1 || n > 100000) throw ValueError("generations must be between 1 and 100000");
                    }},
                    .extra_schema = {{"minimum", 1}, {"maximum", 100000}}})
            .field("seed", &C::seed, {.description = "Seed of the search; the same seed gives the same designs"})
            .field("uncertainty_penalty", &C::uncertainty_penalty,
                   {.description = "k of the pessimistic prediction mean ± k·std, for model families with a "
                                   "predictive deviation; 0: the mean",
                    .rules = {[](const double& k) {
                      // Written as a negated comparison so that NaN is refused along with negative
                      // numbers.
                      if (!(k >= 0) || !std::isfinite(k))
                        throw ValueError("uncertainty_penalty must be a finite number >= 0");
                    }},
                    .extra_schema = {{"minimum", 0}}})
            .field("local_polish", &C::local_polish,
                   {.description = "For one objective: refine the best design found with a local search"})
            .field("hypervolume_reference", &C::hypervolume_reference,
                   {.description = "Reference point of the reported hypervolume, one value per objective in the "
                                   "objectives' own units; null: the worst value of each objective on the front "
                                   "plus a tenth of its range"});
    return def;
  }
};

struct SurrogateOptimizerMetadata : MetadataRecord<SurrogateOptimizerMetadata> {
  std::string algorithm;
  std::string model_type;
  std::int64_t n_objectives = 0;
  std::int64_t n_constraints = 0;
  std::int64_t generations_run = 0;
  std::int64_t evaluations = 0;
  std::int64_t n_designs = 0;
  std::int64_t n_feasible = 0;
  std::optional<double> hypervolume;
  std::optional<std::vector<double>> hypervolume_reference;
  std::optional<double> best_value;
  std::optional<bool> polished;
  std::optional<std::string> discrete_method;
  std::optional<std::int64_t> categorical_combinations;
  std::int64_t seed = 0;

  static const records::RecordDef<SurrogateOptimizerMetadata>& record_def() {
    using M = SurrogateOptimizerMetadata;
    static const auto def =
        records::RecordDef<M>("SurrogateOptimizerMetadata", "A search on a surrogate")
            .base<NodeMetadataBase>()
            .field("algorithm", &M::algorithm, {.required = true, .description = "The search that ran"})
            .field("model_type", &M::model_type, {.required = true})
            .field("n_objectives", &M::n_objectives, {.required = true})
            .field("n_constraints", &M::n_constraints, {.required = true})
            .field("generations_run", &M::generations_run, {.required = true})
            .field("evaluations", &M::evaluations,
                   {.required = true, .description = "Designs predicted by the search (the polish included)"})
            .field("n_designs", &M::n_designs, {.required = true})
            .field("n_feasible", &M::n_feasible, {.required = true})
            .field("hypervolume", &M::hypervolume,
                   {.description = "Of the feasible output designs, for two or three objectives"})
            .field("hypervolume_reference", &M::hypervolume_reference)
            .field("best_value", &M::best_value, {.description = "For one objective: its predicted value"})
            .field("polished", &M::polished,
                   {.description = "For one objective: whether the local polish improved the design"})
            .field("discrete_method", &M::discrete_method,
                   {.description = "With integer or categorical inputs, how the search kept to their values: "
                                   "nsga2_operators (crossover and mutation by kind), enumeration (each "
                                   "combination of categorical levels searched with its levels fixed, at most " +
                                   std::to_string(kMaxEnumerated) +
                                   "; integers relaxed, rounded and repaired) or relaxation (every discrete "
                                   "input relaxed, rounded and repaired); a polish adds a neighbourhood search "
                                   "of the discrete inputs"})
            .field("categorical_combinations", &M::categorical_combinations,
                   {.description = "Combinations of the categorical inputs' levels (enumeration: each one searched)"})
            .field("seed", &M::seed, {.required = true})
            .extra(records::Extra::Forbid);
    return def;
  }
};

// ---------------------------------------------------------------------------
// The search as plain numbers, resolved on the loop from the configuration
// and the surrogate.

struct Plan {
  std::vector<double> lower, upper;  // per input, in input order
  SearchBox box;                     // the same bounds with the inputs' domains
  std::vector<Objective> objectives;
  std::vector<Constraint> constraints;
  // An evaluation that is both objective and constraint, or has several constraints, is predicted
  // once per batch.
  std::vector<std::int64_t> predicted;  // the evaluations the search needs, each once
  double k = 0.0;                       // uncertainty penalty, 0 without deviations
  Algorithm algorithm = Algorithm::AUTO;
  std::size_t population = 0, generations = 0;
  std::uint64_t seed = 0;
  bool polish = true;
  std::optional<std::vector<double>> reference;  // in minimised form
  Matrix initial;
};

// Search values of a population: F minimised, G satisfied <= 0.
void search_values(const SurrogatePredictor& predictor, const Plan& plan, const Matrix& X, Matrix& F, Matrix& G) {
  // Predicts the whole batch per evaluation, then fills F and G column by column. Both must
  // already have one row per design and one column per objective or constraint, because assigning
  // to a column does not resize the matrix.
  std::map<std::int64_t, surrogate_base::ComparisonPrediction> p;
  for (std::int64_t id : plan.predicted) p.emplace(id, predictor.predict(id, X, plan.k > 0));
  // `sign` is +1 where less is better and -1 where more is. With mean 10, std 2 and k = 1.5, a
  // minimised objective is judged as 13 and a maximised one as 7, stored as -7. A limit of at most
  // 12 then gives 13 - 12 = 1, a violation, although the mean itself meets it.
  auto pessimistic = [&](std::int64_t id, double sign) -> Eigen::ArrayXd {
    const auto& q = p.at(id);
    if (plan.k > 0 && q.std) return q.mean.array() + sign * plan.k * q.std->array();
    return q.mean.array();
  };
  for (std::size_t j = 0; j < plan.objectives.size(); ++j) {
    const Objective& o = plan.objectives[j];
    // The two branches are different Eigen expression types; eval() turns both into plain vectors
    // so that the conditional has a single type.
    F.col(static_cast<Eigen::Index>(j)) = o.maximize ? (-pessimistic(o.eval_id, -1.0)).matrix().eval()
                                                     : pessimistic(o.eval_id, 1.0).matrix().eval();
  }
  for (std::size_t j = 0; j < plan.constraints.size(); ++j) {
    const Constraint& c = plan.constraints[j];
    // The limit is subtracted from the value or the value from the limit, so that satisfied means
    // <= 0 both ways: for at least 5, a value of 7 gives -2 and a value of 4 gives 1.
    G.col(static_cast<Eigen::Index>(j)) = c.at_least ? (c.limit - pessimistic(c.eval_id, -1.0)).matrix().eval()
                                                     : (pessimistic(c.eval_id, 1.0) - c.limit).matrix().eval();
  }
}

struct Outcome {
  Matrix X, F, G;
  std::vector<double> violation;
  std::size_t generations_run = 0, evaluations = 0;
  std::optional<bool> polished;
  std::string algorithm;
  std::optional<std::string> discrete_method;
  std::optional<double> combinations;
};

// ---------------------------------------------------------------------------
// One objective: NLopt's global search, then COBYLA from its best design.

struct SingleSearch {
  const SurrogatePredictor& predictor;
  const Plan& plan;
  const ComputeContext& context;
  bool penalised = false;  // the constraints folded into the objective
  nlopt_opt opt = nullptr;
  std::size_t evaluations = 0, budget = 0;
  std::exception_ptr failure = nullptr;
  // The last design asked for: the objective and each constraint are asked
  // about the same design one after another.
  std::vector<double> last_x = {};
  double last_f = 0.0;
  std::vector<double> last_g = {};
  // The best design so far: feasible with the least objective, else the least violation.
  std::vector<double> best_x = {};
  double best_f = std::numeric_limits<double>::infinity(), best_violation = std::numeric_limits<double>::infinity();

  // The inputs the running NLopt search moves, in its order; the others keep
  // their values in `base` (fixed levels, or discrete inputs held while the
  // continuous ones are polished).
  std::vector<std::size_t> free = {};
  std::vector<double> base = {};

  // Predicts the valid design nearest to `design`.
  void at_design(std::vector<double> design) {
    const std::size_t n = plan.lower.size();
    for (std::size_t j = 0; j < n; ++j) design[j] = plan.box.snap(j, design[j]);
    if (!last_x.empty() && last_x == design) return;
    if (failure) throw std::runtime_error("stopped");
    if (evaluations % std::max<std::size_t>(plan.population, 1) == 0) {
      context.check_cancellation();
      context.update_progress(std::min(99.0, 100.0 * static_cast<double>(evaluations) / static_cast<double>(budget)),
                              "Predicted " + std::to_string(evaluations) + " designs");
    }
    Matrix X(1, static_cast<Eigen::Index>(n));
    for (std::size_t j = 0; j < n; ++j) X(0, static_cast<Eigen::Index>(j)) = design[j];
    Matrix F(1, 1), G(1, static_cast<Eigen::Index>(plan.constraints.size()));
    search_values(predictor, plan, X, F, G);
    ++evaluations;
    last_x = std::move(design);
    last_f = std::isnan(F(0, 0)) ? std::numeric_limits<double>::infinity() : F(0, 0);
    last_g.assign(G.data(), G.data() + G.size());
    const double v = moo::violations(G)[0];
    if (v < best_violation || (v == best_violation && last_f < best_f)) {
      best_x = last_x;
      best_f = last_f;
      best_violation = v;
    }
  }

  // Predicts the design with NLopt's values `x` for the free inputs.
  void at(const double* x) {
    std::vector<double> design = base;
    for (std::size_t i = 0; i < free.size(); ++i) design[free[i]] = x[i];
    at_design(std::move(design));
  }

  double value() const {
    if (!penalised) return last_f;
    double v = 0.0;
    for (double g : last_g) v += std::isnan(g) ? std::numeric_limits<double>::infinity() : std::max(g, 0.0);
    return last_f + kPenaltyWeight * v;
  }

  double objective(const double* x) {
    at(x);
    return value();
  }
  double objective_design(const std::vector<double>& design) {
    at_design(design);
    return value();
  }
};

// Tells the constraint callback which column of last_g it stands for, as NLopt passes just one
// data pointer.
struct ConstraintRef {
  SingleSearch* search;
  std::size_t index;
};

// C callbacks: an exception must not cross NLopt's C code, so it stops the
// search and is raised again afterwards.
double nlopt_objective(unsigned, const double* x, double*, void* data) {
  // The unnamed third parameter is NLopt's gradient, which the derivative-free algorithms used
  // here do not ask for.
  auto* s = static_cast<SingleSearch*>(data);
  try {
    return s->objective(x);
  } catch (...) {
    if (!s->failure) s->failure = std::current_exception();
    // Only asks NLopt to stop; the infinite value returned next keeps the failed design from
    // looking good in the meantime.
    nlopt_force_stop(s->opt);
    return std::numeric_limits<double>::infinity();
  }
}

double nlopt_constraint(unsigned, const double* x, double*, void* data) {
  auto* c = static_cast<ConstraintRef*>(data);
  try {
    // Has to come before last_g is read: NLopt may ask for a constraint before it has asked for
    // the objective at this design.
    c->search->at(x);
    const double g = c->search->last_g[c->index];
    return std::isnan(g) ? std::numeric_limits<double>::infinity() : g;
  } catch (...) {
    if (!c->search->failure) c->search->failure = std::current_exception();
    nlopt_force_stop(c->search->opt);
    return std::numeric_limits<double>::infinity();
  }
}

// Runs one NLopt search over the inputs `free` (the others as in `base`)
// within [lower, upper] (one entry per free input) from `start` (a whole
// design); the best design lands in the search.
void run_nlopt(SingleSearch& s, nlopt_algorithm algorithm, const std::vector<double>& start,
               std::size_t max_evaluations, bool native_constraints, std::vector<std::size_t> free,
               std::vector<double> lower, std::vector<double> upper) {
  s.base = start;
  s.free = std::move(free);
  s.penalised = !native_constraints && !s.plan.constraints.empty();
  s.last_x.clear();
  if (s.free.empty()) {  // nothing to move: the design itself
    s.at_design(start);
    return;
  }
  const auto n = static_cast<unsigned>(s.free.size());
  std::vector<double> x(n);
  for (unsigned i = 0; i < n; ++i) x[i] = std::clamp(start[s.free[i]], lower[i], upper[i]);
  nlopt_opt opt = nlopt_create(algorithm, n);
  if (!opt) throw ValueError("The search could not be set up");
  std::vector<ConstraintRef> refs;
  refs.reserve(s.plan.constraints.size());
  s.opt = opt;
  try {
    nlopt_set_lower_bounds(opt, lower.data());
    nlopt_set_upper_bounds(opt, upper.data());
    nlopt_set_min_objective(opt, nlopt_objective, &s);
    if (native_constraints)
      for (std::size_t k = 0; k < s.plan.constraints.size(); ++k) {
        refs.push_back({&s, k});
        nlopt_add_inequality_constraint(opt, nlopt_constraint, &refs.back(), 0.0);
      }
    nlopt_set_maxeval(opt, static_cast<int>(std::min<std::size_t>(max_evaluations, std::numeric_limits<int>::max())));
    if (algorithm != NLOPT_LN_COBYLA) nlopt_set_population(opt, static_cast<unsigned>(s.plan.population));
    if (algorithm == NLOPT_LN_COBYLA) nlopt_set_xtol_rel(opt, 1e-10);
    nlopt_srand(s.plan.seed);
    double f = 0.0;
    nlopt_optimize(opt, x.data(), &f);
  } catch (...) {
    nlopt_destroy(opt);
    s.opt = nullptr;
    throw;
  }
  nlopt_destroy(opt);
  s.opt = nullptr;
  if (s.failure) std::rethrow_exception(s.failure);
}

// The inputs of `box` that pass `keep`, and their bounds, discrete ones
// widened by half a step so that rounding gives each value the same share.
struct Free {
  std::vector<std::size_t> inputs;
  std::vector<double> lower, upper;
};

template <class Keep>
Free free_inputs(const SearchBox& box, Keep&& keep) {
  Free f;
  for (std::size_t j = 0; j < box.lower.size(); ++j) {
    if (!keep(j)) continue;
    const double widen = box.is_discrete(j) ? 0.5 : 0.0;
    f.inputs.push_back(j);
    f.lower.push_back(box.lower[j] - widen);
    f.upper.push_back(box.upper[j] + widen);
  }
  return f;
}

// The polish of a design with discrete inputs: COBYLA over the continuous
// inputs with the discrete ones held, then each discrete input's neighbours,
// in rounds until a round leaves the best design as it was.
void polish_mixed(SingleSearch& s, std::size_t cobyla_evaluations) {
  const SearchBox& box = s.plan.box;
  const Free continuous = free_inputs(box, [&](std::size_t j) { return !box.is_discrete(j); });
  for (int round = 0; round < kMixedPolishRounds; ++round) {
    const std::vector<double> before = s.best_x;
    if (!continuous.inputs.empty())
      run_nlopt(s, NLOPT_LN_COBYLA, s.best_x, cobyla_evaluations, true, continuous.inputs, continuous.lower,
                continuous.upper);
    s.last_x.clear();
    for (std::size_t j = 0; j < box.lower.size(); ++j) {
      if (!box.is_discrete(j)) continue;
      const std::vector<double> centre = s.best_x;
      std::vector<double> candidates;
      if (box.domains[j].kind == DomainKind::categorical) {
        for (double level = box.lower[j]; level <= box.upper[j]; ++level)
          if (level != centre[j]) candidates.push_back(level);
      } else {
        if (centre[j] - 1 >= box.lower[j]) candidates.push_back(centre[j] - 1);
        if (centre[j] + 1 <= box.upper[j]) candidates.push_back(centre[j] + 1);
      }
      for (double c : candidates) {
        std::vector<double> d = centre;
        d[j] = c;
        s.penalised = false;
        s.at_design(std::move(d));
      }
    }
    if (s.best_x == before) break;
  }
}

// Declared ahead because search_one hands over to it when NSGA-II is chosen for a single
// objective.
Outcome search_many(const SurrogatePredictor& predictor, const Plan& plan, const ComputeContext& context);

Outcome search_one(const SurrogatePredictor& predictor, const Plan& plan, const ComputeContext& context) {
  const std::size_t n = plan.lower.size();
  const SearchBox& box = plan.box;
  SingleSearch s{.predictor = predictor, .plan = plan, .context = context};
  s.budget = plan.population * plan.generations;
  // The start: the best given design, else the middle of the box.
  std::vector<double> start(n);
  for (std::size_t j = 0; j < n; ++j) start[j] = box.snap(j, 0.5 * (plan.lower[j] + plan.upper[j]));
  for (Eigen::Index r = 0; r < plan.initial.rows(); ++r) {
    std::vector<double> x(n);
    bool finite = true;
    for (std::size_t j = 0; j < n; ++j) {
      const double v = plan.initial(r, static_cast<Eigen::Index>(j));
      finite = finite && std::isfinite(v);
      x[j] = finite ? v : 0.0;
    }
    if (finite) s.objective_design(x);
  }
  if (!s.best_x.empty()) start = s.best_x;

  std::vector<std::size_t> categorical;
  double combinations = 1;  // a double: many inputs of many levels overflow any integer
  for (std::size_t j = 0; j < n; ++j)
    if (box.is_discrete(j) && box.domains[j].kind == DomainKind::categorical) {
      categorical.push_back(j);
      combinations *= box.values(j);
    }

  Outcome out;
  if (!categorical.empty()) out.combinations = combinations;
  std::size_t nsga2_evaluations = 0;  // counted apart: NSGA-II predicts whole populations itself
  if (plan.algorithm == Algorithm::NSGA2) {
    const Outcome global = search_many(predictor, plan, context);
    out.algorithm = global.algorithm;
    out.generations_run = global.generations_run;
    out.discrete_method = global.discrete_method;
    nsga2_evaluations = global.evaluations;
    if (global.X.rows() > 0)
      s.objective_design(std::vector<double>(global.X.row(0).data(), global.X.row(0).data() + n));
  } else {
    nlopt_algorithm algorithm = NLOPT_GN_ISRES;
    bool native = true;
    switch (plan.algorithm) {
      case Algorithm::ESCH: algorithm = NLOPT_GN_ESCH, native = false, out.algorithm = "esch"; break;
      case Algorithm::CRS: algorithm = NLOPT_GN_CRS2_LM, native = false, out.algorithm = "crs"; break;
      case Algorithm::DIRECT: algorithm = NLOPT_GN_DIRECT_L, native = false, out.algorithm = "direct"; break;
      default: out.algorithm = "isres"; break;
    }
    if (!categorical.empty() && combinations <= static_cast<double>(kMaxEnumerated)) {
      // Each combination of levels with its share of the budget; the other
      // inputs start where the best design so far has them.
      out.discrete_method = "enumeration";
      const auto count = static_cast<std::size_t>(combinations);
      const std::size_t share = std::max(s.budget / count, 10 * plan.population);
      s.budget = share * count;
      const Free rest = free_inputs(box, [&](std::size_t j) {
        return std::find(categorical.begin(), categorical.end(), j) == categorical.end();
      });
      for (std::size_t c = 0; c < count; ++c) {
        std::vector<double> from = s.best_x.empty() ? start : s.best_x;
        std::size_t code = c;
        for (std::size_t j : categorical) {
          const auto k = static_cast<std::size_t>(box.values(j));
          from[j] = static_cast<double>(code % k);
          code /= k;
        }
        run_nlopt(s, algorithm, from, share, native, rest.inputs, rest.lower, rest.upper);
      }
    } else {
      if (box.any_discrete()) out.discrete_method = "relaxation";
      const Free all = free_inputs(box, [](std::size_t) { return true; });
      run_nlopt(s, algorithm, start, s.budget, native, all.inputs, all.lower, all.upper);
    }
    out.generations_run = (s.evaluations + plan.population - 1) / plan.population;
  }
  if (plan.polish && !s.best_x.empty()) {
    const std::vector<double> before = s.best_x;
    const double f_before = s.best_f, v_before = s.best_violation;
    const std::size_t cobyla = std::max<std::size_t>(500, 200 * n);
    if (box.any_discrete()) {
      polish_mixed(s, cobyla);
    } else {
      const Free all = free_inputs(box, [](std::size_t) { return true; });
      run_nlopt(s, NLOPT_LN_COBYLA, before, cobyla, true, all.inputs, all.lower, all.upper);
    }
    out.polished = s.best_violation < v_before || (s.best_violation == v_before && s.best_f < f_before);
  }
  out.evaluations = nsga2_evaluations + s.evaluations;
  if (s.best_x.empty()) throw ValueError("The search found no design the surrogate could predict");
  out.X.resize(1, static_cast<Eigen::Index>(n));
  for (std::size_t j = 0; j < n; ++j) out.X(0, static_cast<Eigen::Index>(j)) = s.best_x[j];
  return out;
}

// ---------------------------------------------------------------------------
// Several objectives (or NSGA-II asked for by name).

Outcome search_many(const SurrogatePredictor& predictor, const Plan& plan, const ComputeContext& context) {
  moo::Problem problem;
  problem.lower = plan.lower;
  problem.upper = plan.upper;
  if (plan.box.any_discrete())
    for (const VariableDomain& d : plan.box.domains)
      problem.kinds.push_back(d.kind == DomainKind::categorical ? moo::VariableKind::categorical
                              : d.kind == DomainKind::integer   ? moo::VariableKind::integer
                                                                : moo::VariableKind::real);
  problem.n_objectives = plan.objectives.size();
  problem.n_constraints = plan.constraints.size();
  problem.evaluate = [&](const Matrix& X, Matrix& F, Matrix& G) { search_values(predictor, plan, X, F, G); };
  moo::Options options;
  options.population = plan.population;
  options.generations = plan.generations;
  options.seed = plan.seed;
  options.initial = plan.initial;
  options.on_generation = [&](std::size_t g) {
    context.check_cancellation();
    context.update_progress(100.0 * static_cast<double>(g) / static_cast<double>(plan.generations),
                            "Generation " + std::to_string(g) + " of " + std::to_string(plan.generations));
  };
  context.check_cancellation();
  const moo::Result r = moo::nsga2(problem, options);
  Outcome out;
  out.algorithm = "nsga2";
  if (!problem.kinds.empty()) out.discrete_method = "nsga2_operators";
  out.generations_run = r.generations_run;
  out.evaluations = r.evaluations;
  // The front without repeated designs; for one objective only its best design.
  std::vector<std::size_t> rows;
  std::set<std::vector<double>> seen;
  for (std::size_t i : r.front) {
    const auto x = r.final_population.X.row(static_cast<Eigen::Index>(i));
    if (seen.insert(std::vector<double>(x.begin(), x.end())).second) rows.push_back(i);
  }
  if (plan.objectives.size() == 1 && !rows.empty()) {
    const auto& F = r.final_population.F;
    rows = {*std::min_element(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) {
      return F(static_cast<Eigen::Index>(a), 0) < F(static_cast<Eigen::Index>(b), 0);
    })};
  }
  out.X.resize(static_cast<Eigen::Index>(rows.size()), r.final_population.X.cols());
  for (std::size_t i = 0; i < rows.size(); ++i)
    out.X.row(static_cast<Eigen::Index>(i)) = r.final_population.X.row(static_cast<Eigen::Index>(rows[i]));
  return out;
}

// ---------------------------------------------------------------------------

struct Finished {
  Outcome outcome;
  // Judged by the search's own values: with an uncertainty penalty, a design whose mean meets a
  // limit can still be marked infeasible.
  std::vector<bool> feasible;
  std::map<std::int64_t, surrogate_base::ComparisonPrediction> predictions;  // every evaluation, plain means
  std::optional<double> hypervolume;
  std::optional<std::vector<double>> reference;  // in the objectives' own units
};

Finished run_search(const SurrogatePredictor& predictor, const Plan& plan, const Surrogate& surrogate,
                    const ComputeContext& context) {
  Finished done;
  done.outcome = plan.objectives.size() >= 2 ? search_many(predictor, plan, context)
                                             : search_one(predictor, plan, context);
  Outcome& o = done.outcome;
  // Every search keeps to the domains by construction; a design that does
  // not would be a fault of ours, not a candidate to send to the simulation.
  for (Eigen::Index r = 0; r < o.X.rows(); ++r)
    for (std::size_t j = 0; j < plan.box.lower.size(); ++j)
      if (!plan.box.admits(j, o.X(r, static_cast<Eigen::Index>(j))))
        throw std::logic_error("The search produced a design outside the domain of input '" + plan.box.names[j] + "'");
  // The output in the order of the first objective.
  o.F.resize(o.X.rows(), static_cast<Eigen::Index>(plan.objectives.size()));
  o.G.resize(o.X.rows(), static_cast<Eigen::Index>(plan.constraints.size()));
  search_values(predictor, plan, o.X, o.F, o.G);
  std::vector<Eigen::Index> order(static_cast<std::size_t>(o.X.rows()));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](Eigen::Index a, Eigen::Index b) { return o.F(a, 0) < o.F(b, 0); });
  Matrix X(o.X.rows(), o.X.cols()), F(o.F.rows(), o.F.cols()), G(o.G.rows(), o.G.cols());
  for (std::size_t i = 0; i < order.size(); ++i) {
    X.row(static_cast<Eigen::Index>(i)) = o.X.row(order[i]);
    F.row(static_cast<Eigen::Index>(i)) = o.F.row(order[i]);
    G.row(static_cast<Eigen::Index>(i)) = o.G.row(order[i]);
  }
  o.X = std::move(X), o.F = std::move(F), o.G = std::move(G);
  o.violation = moo::violations(o.G);
  for (double v : o.violation) done.feasible.push_back(v == 0.0);
  for (std::int64_t id : surrogate.evaluation_param_ids) done.predictions.emplace(id, predictor.predict(id, o.X, true));

  const std::size_t m = plan.objectives.size();
  if (m == 2 || m == 3) {
    std::vector<Eigen::Index> feasible_rows;
    for (Eigen::Index r = 0; r < o.F.rows(); ++r)
      if (done.feasible[static_cast<std::size_t>(r)] && o.F.row(r).array().isFinite().all()) feasible_rows.push_back(r);
    std::optional<std::vector<double>> reference = plan.reference;
    if (!reference && !feasible_rows.empty()) {
      reference.emplace(m);
      for (std::size_t j = 0; j < m; ++j) {
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        for (Eigen::Index r : feasible_rows) {
          lo = std::min(lo, o.F(r, static_cast<Eigen::Index>(j)));
          hi = std::max(hi, o.F(r, static_cast<Eigen::Index>(j)));
        }
        const double margin = hi > lo ? 0.1 * (hi - lo) : std::max(0.1 * std::abs(hi), 1e-12);
        (*reference)[j] = hi + margin;
      }
    }
    if (reference) {
      Matrix front(static_cast<Eigen::Index>(feasible_rows.size()), static_cast<Eigen::Index>(m));
      for (std::size_t i = 0; i < feasible_rows.size(); ++i) front.row(static_cast<Eigen::Index>(i)) = o.F.row(feasible_rows[i]);
      done.hypervolume = moo::hypervolume(front, *reference);
      done.reference = *reference;
      for (std::size_t j = 0; j < m; ++j)
        if (plan.objectives[j].maximize) (*done.reference)[j] = -(*done.reference)[j];
    }
  }
  return done;
}

class SurrogateOptimizerNode : public BuiltinNode {
 public:
  using BuiltinNode::BuiltinNode;

  PortSchema get_input_schema() const override {
    return {{"surrogate", port::Surrogate()}, {"seed_designs", PortType::optional(port::DataSet())}};
  }
  PortSchema get_output_schema() const override { return {{"output", port::DataSet()}}; }

 protected:
  awaitable<NodeOutputs> _execute_impl(const NodeInputs& input_data) override {
    const auto& c = config_as<SurrogateOptimizerConfig>();
    std::shared_ptr<const Surrogate> surrogate = surrogate_base::input_surrogate(input_data);
    std::shared_ptr<const DataSet> seeds;
    if (const NodeValue* v = input_data.find("seed_designs"); v && !v->is_null()) {
      seeds = v->as_dataset();
      if (!seeds) throw ValueError("Input 'seed_designs' needs a data set");
    }
    auto predictor = std::make_shared<const SurrogatePredictor>(surrogate);
    auto plan = std::make_shared<const Plan>(make_plan(c, *surrogate, *predictor, seeds.get()));

    update_progress(0.0, "Searching on the surrogate");
    // Captures shared pointers by value, so the work keeps the predictor, plan and surrogate alive
    // itself and does not refer to locals of the coroutine.
    auto work = [predictor, plan, surrogate](const ComputeContext& context) {
      return run_search(*predictor, *plan, *surrogate, context);
    };
    Finished done = co_await run_off_loop(std::move(work));
    // Catches a cancellation that came after the last check inside the search.
    check_cancellation();
    co_return output_of(done, *plan, *surrogate, c, predictor->has_std());
  }

 private:
  static Plan make_plan(const SurrogateOptimizerConfig& c, const Surrogate& s, const SurrogatePredictor& predictor,
                        const DataSet* seeds) {
    Plan plan;
    plan.objectives = resolve_objectives(c.objectives, s);
    plan.constraints = resolve_constraints(c.constraints, s);
    for (const auto& o : plan.objectives) plan.predicted.push_back(o.eval_id);
    for (const auto& k : plan.constraints)
      if (std::find(plan.predicted.begin(), plan.predicted.end(), k.eval_id) == plan.predicted.end())
        plan.predicted.push_back(k.eval_id);
    plan.box = resolve_bounds(c.variable_bounds, s);
    plan.lower = plan.box.lower;
    plan.upper = plan.box.upper;

    const std::size_t m = plan.objectives.size();
    plan.algorithm = c.algorithm;
    if (plan.algorithm == Algorithm::AUTO) plan.algorithm = m >= 2 ? Algorithm::NSGA2 : Algorithm::ISRES;
    if (m >= 2 && plan.algorithm != Algorithm::NSGA2)
      throw ValueError("Algorithm '" + std::string(records::to_text(c.algorithm)) +
                       "' searches one objective; " + std::to_string(m) + " objectives need nsga2 (or auto)");
    plan.population = static_cast<std::size_t>(c.population_size);
    plan.generations = static_cast<std::size_t>(c.generations);
    plan.seed = static_cast<std::uint64_t>(c.seed);
    plan.polish = c.local_polish;
    plan.k = predictor.has_std() ? c.uncertainty_penalty : 0.0;
    if (c.hypervolume_reference) {
      if (c.hypervolume_reference->size() != m)
        throw ValueError("hypervolume_reference has " + std::to_string(c.hypervolume_reference->size()) +
                         " values for " + std::to_string(m) + " objectives");
      plan.reference = *c.hypervolume_reference;
      for (std::size_t j = 0; j < m; ++j)
        if (plan.objectives[j].maximize) (*plan.reference)[j] = -(*plan.reference)[j];
    }
    if (seeds) {
      const std::vector<Eigen::Index> cols = surrogate_base::surrogate_input_columns(*seeds, s);
      plan.initial.resize(seeds->n_designs(), static_cast<Eigen::Index>(cols.size()));
      for (Eigen::Index r = 0; r < seeds->n_designs(); ++r)
        for (std::size_t j = 0; j < cols.size(); ++j) plan.initial(r, static_cast<Eigen::Index>(j)) = seeds->data()(r, cols[j]);
    }
    return plan;
  }

  static NodeOutputs output_of(const Finished& done, const Plan& plan, const Surrogate& s,
                               const SurrogateOptimizerConfig& c, bool has_std) {
    const Outcome& o = done.outcome;
    // The inputs keep their parameter ids (so the designs can be predicted
    // or matched again), with the bounds of the search.
    auto registry = input_registry(s, plan.box);
    std::vector<std::int64_t> column_ids{0};
    column_ids.insert(column_ids.end(), s.variable_param_ids.begin(), s.variable_param_ids.end());
    std::vector<const Eigen::VectorXd*> values;
    for (std::int64_t id : s.evaluation_param_ids) {
      ParameterArgs args;
      for (const auto& ob : plan.objectives) args.is_objective = args.is_objective || ob.eval_id == id;
      for (const auto& k : plan.constraints) args.is_constraint = args.is_constraint || k.eval_id == id;
      const std::string name = evaluation_name(s, id);
      const auto& p = done.predictions.at(id);
      column_ids.push_back(registry->add_parameter(name + " (predicted)", ParameterType::EVALUATION, args));
      values.push_back(&p.mean);
      if (has_std && p.std) {
        column_ids.push_back(registry->add_parameter(name + " (std)", ParameterType::EVALUATION));
        values.push_back(&*p.std);
      }
    }
    const Eigen::Index n = o.X.rows();
    DataMatrix m(n, static_cast<Eigen::Index>(column_ids.size()));
    for (Eigen::Index r = 0; r < n; ++r) m(r, 0) = static_cast<double>(r + 1);
    m.middleCols(1, o.X.cols()) = o.X;
    for (std::size_t k = 0; k < values.size(); ++k) m.col(1 + o.X.cols() + static_cast<Eigen::Index>(k)) = *values[k];
    DataSet out(c.name, std::move(m), std::move(column_ids), registry,
                "Designs found by " + o.algorithm + " on surrogate '" + s.name + "'");
    out.add_flag("feasible", done.feasible);

    auto meta = std::make_shared<SurrogateOptimizerMetadata>();
    meta->algorithm = o.algorithm;
    meta->model_type = s.model_type;
    meta->n_objectives = static_cast<std::int64_t>(plan.objectives.size());
    meta->n_constraints = static_cast<std::int64_t>(plan.constraints.size());
    meta->generations_run = static_cast<std::int64_t>(o.generations_run);
    meta->evaluations = static_cast<std::int64_t>(o.evaluations);
    meta->n_designs = n;
    meta->n_feasible = std::count(done.feasible.begin(), done.feasible.end(), true);
    meta->hypervolume = done.hypervolume;
    meta->hypervolume_reference = done.reference;
    if (plan.objectives.size() == 1 && n > 0) meta->best_value = done.predictions.at(plan.objectives[0].eval_id).mean(0);
    meta->polished = o.polished;
    meta->discrete_method = o.discrete_method;
    if (o.combinations && *o.combinations < 9e15)
      meta->categorical_combinations = static_cast<std::int64_t>(*o.combinations);
    meta->seed = c.seed;
    NodeOutputs outputs;
    outputs["output"] = NodeOutput{.data = NodeValue(std::make_shared<const DataSet>(std::move(out))),
                                   .metadata = std::move(meta)};
    return outputs;
  }
};

TARNOVA_CONFIG_CLASS(SurrogateOptimizerConfig);
TARNOVA_NODE_CLASS(SurrogateOptimizerNode);
TARNOVA_METADATA_CLASS(SurrogateOptimizerMetadata);

}  // namespace tarnova::builtin::surrogate_optimizer
