// Surrogate Infill: where to evaluate the expensive simulation next. A
// criterion that weighs the surrogate's prediction against its uncertainty
// is maximised over the design space: expected improvement over the best
// design evaluated so far (the incumbent), probability of improvement, the
// lower confidence bound mean - kappa·std, the largest deviation (pure
// exploration), or for two or three objectives the expected improvement of
// the hypervolume the evaluated front dominates. Constraints multiply the
// criterion by the probability that the prediction satisfies them.
//
// The maximisation is a global search (random designs in the box and designs
// near the best evaluated ones, predicted in batches) followed by a local
// polish (COBYLA) from the best few. A batch of several proposals is built
// one at a time: after each, the models are conditioned on it as if it had
// been evaluated (kriging believer: at its predicted mean; constant liar: the
// objective at the incumbent), at the fitted hyperparameters, so that the
// next proposal looks elsewhere.
//
// Families without a predictive deviation cannot weigh uncertainty; for them
// only "max_std" works, as space filling: the largest distance to the known
// designs and the earlier proposals.
//
// Integer and categorical inputs: the candidates take their whole numbers and
// levels uniformly, every design is rounded to a valid one before the
// criterion is asked about it, and the polish moves only the continuous
// inputs. A proposal is therefore always a valid design, and one that repeats
// a known design or an earlier proposal is refused like any too close.
#include <nlopt.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <numeric>

#include "acquisition.h"
#include "zalvek_tarnova/nodes/builtin_common.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/predictor.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/surrogate_search.h"
#include "zalvek_tarnova/nodes/plugin.h"
#include "zalvek_tarnova/tasks/compute.h"

namespace tarnova::builtin::surrogate_infill {
// make_plan settles on one of these and the search branches on it. The traits below hold the text
// forms, which also appear in error messages, in the metadata and in the description of the output
// data set.
enum class Criterion { EI, PI, LCB, MAX_STD, EHVI };
enum class BatchMethod { KRIGING_BELIEVER, CONSTANT_LIAR };
}  // namespace tarnova::builtin::surrogate_infill

// The namespace is closed around the two specialisations because a template has to be specialised
// in a namespace that encloses its own. They come before the config record, whose fields use these
// enums.
template <>
struct tarnova::records::EnumTraits<tarnova::builtin::surrogate_infill::Criterion> {
  using E = tarnova::builtin::surrogate_infill::Criterion;
  static constexpr std::string_view name = "InfillCriterion";
  static constexpr std::array values = {
      std::pair{E::EI, std::string_view("expected_improvement")},
      std::pair{E::PI, std::string_view("probability_of_improvement")},
      std::pair{E::LCB, std::string_view("lower_confidence_bound")},
      std::pair{E::MAX_STD, std::string_view("max_std")},
      std::pair{E::EHVI, std::string_view("expected_hypervolume_improvement")},
  };
};

template <>
struct tarnova::records::EnumTraits<tarnova::builtin::surrogate_infill::BatchMethod> {
  using E = tarnova::builtin::surrogate_infill::BatchMethod;
  static constexpr std::string_view name = "InfillBatchMethod";
  static constexpr std::array values = {std::pair{E::KRIGING_BELIEVER, std::string_view("kriging_believer")},
                                        std::pair{E::CONSTANT_LIAR, std::string_view("constant_liar")}};
};

namespace tarnova::builtin::surrogate_infill {

using surrogate_base::SurrogatePredictor;
using surrogate_base::TrainedSurrogate;
using surrogate_base::TrainedSurrogatePtr;
using namespace surrogate_search;
using infill::Matrix;

// Marks a design the criterion refuses. Minus infinity sorts behind every finite value, and
// propose and polish_objective recognise it by exact comparison.
constexpr double kWorst = -std::numeric_limits<double>::infinity();
// Rows valued per call in the global search. It limits how much is predicted at once and sets how
// often that search looks at cancellation.
constexpr Eigen::Index kBlockRows = 4096;

struct SurrogateInfillConfig : ConfigRecord<SurrogateInfillConfig> {
  // Left empty, make_plan takes expected improvement for one objective and the hypervolume
  // criterion for any other number, which it then refuses outside two and three.
  std::optional<Criterion> criterion;
  double kappa = 2.0;
  double xi = 0.0;
  std::vector<OptimizerObjective> objectives;
  std::optional<std::vector<OptimizerConstraint>> constraints;
  std::int64_t n_points = 1;
  BatchMethod batch_method = BatchMethod::KRIGING_BELIEVER;
  records::OrderedMap<VariableBounds> variable_bounds;
  double min_distance = 1e-6;
  std::optional<std::vector<double>> hypervolume_reference;
  std::int64_t n_candidates = 5000;
  std::int64_t n_starts = 10;
  std::int64_t seed = 42;

  static const records::RecordDef<SurrogateInfillConfig>& record_def() {
    using C = SurrogateInfillConfig;
    // The returned check is kept in the static definition and outlives this call, so it captures
    // by value; name points to a string literal. The isfinite test is needed for NaN, which would
    // pass v < lo.
    auto finite_at_least = [](double lo, const char* name) {
      return [=](const double& v) {
        if (!std::isfinite(v) || v < lo) throw ValueError(std::string(name) + " must be a finite number >= " + num_text(lo));
      };
    };
    // Both limits are allowed values: for n_points 1 and 100 pass, 0 and 101 throw. The same
    // limits are repeated in each field's extra_schema, so the two have to be changed together.
    auto count = [](std::int64_t lo, std::int64_t hi, const char* name) {
      return [=](const std::int64_t& v) {
        if (v < lo || v > hi)
          throw ValueError(std::string(name) + " must be between " + std::to_string(lo) + " and " + std::to_string(hi));
      };
    };
    static const auto def =
        records::RecordDef<C>("SurrogateInfillConfig", "The next designs to evaluate, chosen on a surrogate")
            .base<NodeConfig>()
            .field("criterion", &C::criterion,
                   {.description = "expected_improvement, probability_of_improvement, lower_confidence_bound "
                                   "(mean - kappa·std), max_std (pure exploration; space filling for families "
                                   "without a deviation) or expected_hypervolume_improvement; null: "
                                   "expected_improvement for one objective, expected_hypervolume_improvement for "
                                   "two or three"})
            .field("kappa", &C::kappa,
                   {.description = "Weight of the deviation in the lower confidence bound",
                    .rules = {finite_at_least(0.0, "kappa")},
                    .extra_schema = {{"minimum", 0}}})
            .field("xi", &C::xi,
                   {.description = "Improvement margin of expected and probability of improvement, in the "
                                   "objective's units",
                    .rules = {finite_at_least(0.0, "xi")},
                    .extra_schema = {{"minimum", 0}}})
            .field("objectives", &C::objectives,
                   {.description = "Objectives; empty: the surrogate's objective evaluations, minimised"})
            .field("constraints", &C::constraints,
                   {.description = "Constraints on predicted evaluations, entering as the probability of "
                                   "feasibility; null: each of the surrogate's constraint evaluations <= 0; an "
                                   "empty list: none"})
            .field("n_points", &C::n_points,
                   {.description = "Designs to propose (a batch)",
                    .rules = {count(1, 100, "n_points")},
                    .extra_schema = {{"minimum", 1}, {"maximum", 100}}})
            .field("batch_method", &C::batch_method,
                   {.description = "How a batch is built: kriging_believer (each proposal believed at its "
                                   "predicted mean) or constant_liar (its objective believed at the incumbent)"})
            .field("variable_bounds", &C::variable_bounds,
                   {.description = "Bounds per input variable (by name) replacing the bounds the surrogate recorded",
                    .rules = {check_bounds_map}})
            .field("min_distance", &C::min_distance,
                   {.description = "Smallest distance, in the unit box of the bounds, of a proposal to a known design "
                                   "or an earlier proposal",
                    .rules = {finite_at_least(0.0, "min_distance")},
                    .extra_schema = {{"minimum", 0}}})
            .field("hypervolume_reference", &C::hypervolume_reference,
                   {.description = "Reference point of the expected hypervolume improvement, one value per "
                                   "objective in the objectives' own units; null: the worst value of each objective "
                                   "on the evaluated front plus a tenth of its range"})
            .field("n_candidates", &C::n_candidates,
                   {.description = "Designs of the global search per proposal",
                    .rules = {count(16, 1000000, "n_candidates")},
                    .extra_schema = {{"minimum", 16}, {"maximum", 1000000}}})
            .field("n_starts", &C::n_starts,
                   {.description = "Best designs of the global search polished locally per proposal",
                    .rules = {count(0, 100, "n_starts")},
                    .extra_schema = {{"minimum", 0}, {"maximum", 100}}})
            .field("seed", &C::seed, {.description = "Seed of the search; the same seed gives the same designs"});
    return def;
  }
};

struct SurrogateInfillMetadata : MetadataRecord<SurrogateInfillMetadata> {
  std::string criterion;
  std::string batch_method;
  std::string model_type;
  std::int64_t n_points = 0;
  std::int64_t n_known = 0;
  // In the objective's own direction, unlike the incumbent of Plan, which is negated for a
  // maximised objective.
  std::optional<double> incumbent;
  // A value that is not finite is recorded as null, which keeps one entry per proposal.
  std::vector<std::optional<double>> acquisition;
  std::optional<std::vector<double>> hypervolume_reference;
  std::optional<double> kappa;
  std::int64_t predictions = 0;
  std::int64_t seed = 0;

  static const records::RecordDef<SurrogateInfillMetadata>& record_def() {
    using M = SurrogateInfillMetadata;
    static const auto def =
        records::RecordDef<M>("SurrogateInfillMetadata", "Designs proposed on a surrogate")
            .base<NodeMetadataBase>()
            .field("criterion", &M::criterion, {.required = true})
            .field("batch_method", &M::batch_method,
                   {.required = true,
                    .description = "kriging_believer, constant_liar, maximin (space filling) or none (one point)"})
            .field("model_type", &M::model_type, {.required = true})
            .field("n_points", &M::n_points, {.required = true})
            .field("n_known", &M::n_known, {.required = true, .description = "Evaluated designs taken into account"})
            .field("incumbent", &M::incumbent,
                   {.description = "The best feasible evaluated value of the objective, in its own units (one "
                                   "objective)"})
            .field("acquisition", &M::acquisition,
                   {.required = true, .description = "The criterion's value at each proposal, in order"})
            .field("hypervolume_reference", &M::hypervolume_reference)
            .field("kappa", &M::kappa)
            .field("predictions", &M::predictions, {.required = true, .description = "Designs predicted by the search"})
            .field("seed", &M::seed, {.required = true})
            .extra(records::Extra::Forbid);
    return def;
  }
};

// ---------------------------------------------------------------------------
// The search as plain numbers, resolved on the loop.

struct Plan {
  Criterion criterion = Criterion::EI;
  std::vector<Objective> objectives;
  std::vector<Constraint> constraints;
  // make_plan puts the objectives first, in their order, and believe relies on that when it
  // collects its values per objective.
  std::vector<std::int64_t> predicted;  // the evaluations the criterion needs, each once
  SearchBox box;
  // Row for row parallel to known_F and known_feasible. A design outside the bounds has
  // coordinates outside 0 to 1.
  Matrix known;                         // evaluated designs, unit box
  Matrix known_F;                       // their objective values, minimised (NaN when absent)
  std::vector<bool> known_feasible;
  // The smallest feasible value. A maximised objective is held negated, so a best value of 8 is
  // stored as -8.
  std::optional<double> incumbent;      // minimised
  // make_plan sets it whenever the criterion is EHVI; Search dereferences it in that case without
  // a check.
  std::optional<std::vector<double>> reference;  // minimised
  bool has_std = false;
  double kappa = 2.0, xi = 0.0, min_distance = 0.0;
  std::size_t n_points = 1, n_candidates = 0, n_starts = 0;
  BatchMethod batch = BatchMethod::KRIGING_BELIEVER;
  std::uint64_t seed = 0;
};

struct Proposals {
  // run_infill overwrites this with user units before the output is built.
  Matrix X;  // unit box
  std::vector<double> acquisition;
  std::string batch_method;
  std::size_t predictions = 0;
};

// What the criterion sees while a batch grows.
struct State {
  // believe replaces this with a surrogate that has conditioned models; the surrogate the caller
  // passed in is not modified.
  TrainedSurrogatePtr trained;
  std::optional<double> incumbent;
  std::optional<infill::HypervolumeCells> cells;
  Matrix front;                   // EHVI: the front the cells were built from
  std::vector<Eigen::VectorXd> avoid;  // unit box: known designs and proposals
};

// Builds the batch greedily. run asks propose for the best design under the current state, believe
// updates the models, the incumbent and the front as if it had been evaluated, and the design
// joins the avoided points before the next round. The plan and the context are held by reference,
// so both must outlive the search.
class Search {
 public:
  Search(const Plan& plan, TrainedSurrogatePtr trained, const ComputeContext& context)
      : plan_(plan), context_(context) {
    state_.trained = std::move(trained);
    state_.incumbent = plan.incumbent;
    // Infeasible designs are avoided as well: they have been evaluated, so repeating them would
    // teach nothing new.
    for (Eigen::Index r = 0; r < plan.known.rows(); ++r) state_.avoid.push_back(plan.known.row(r).transpose());
    if (plan.criterion == Criterion::EHVI) {
      // The front takes the feasible designs that have a finite value for each objective.
      // Dominated ones may stay in: they add grid lines but do not change the region the front
      // leaves open.
      std::vector<Eigen::Index> rows;
      for (Eigen::Index r = 0; r < plan.known_F.rows(); ++r)
        if (plan.known_feasible[static_cast<std::size_t>(r)] && plan.known_F.row(r).array().isFinite().all())
          rows.push_back(r);
      state_.front.resize(static_cast<Eigen::Index>(rows.size()), plan.known_F.cols());
      for (std::size_t i = 0; i < rows.size(); ++i) state_.front.row(static_cast<Eigen::Index>(i)) = plan.known_F.row(rows[i]);
      state_.cells.emplace(state_.front, *plan.reference);
    }
  }

  Proposals run() {
    Proposals out;
    const auto d = static_cast<Eigen::Index>(plan_.box.lower.size());
    out.X.resize(static_cast<Eigen::Index>(plan_.n_points), d);
    const bool uses_models = plan_.has_std;
    out.batch_method = plan_.n_points == 1 ? "none"
                       : !uses_models      ? "maximin"
                       : plan_.batch == BatchMethod::KRIGING_BELIEVER ? "kriging_believer"
                                                                      : "constant_liar";
    // Each round depends on the state the one before left behind, so the proposals cannot be
    // computed in parallel or in another order.
    for (std::size_t k = 0; k < plan_.n_points; ++k) {
      context_.check_cancellation();
      const double share = 100.0 / static_cast<double>(plan_.n_points);
      context_.update_progress(share * static_cast<double>(k),
                               "Proposal " + std::to_string(k + 1) + " of " + std::to_string(plan_.n_points));
      auto [x, value] = propose(k);
      out.X.row(static_cast<Eigen::Index>(k)) = x.transpose();
      out.acquisition.push_back(value);
      // The last proposal has no successor to influence, so conditioning is skipped. A single
      // point therefore also works with a family that cannot condition its models.
      if (k + 1 < plan_.n_points) believe(x);
      state_.avoid.push_back(x);
    }
    out.predictions = predictions_;
    context_.update_progress(100.0, "Proposals found");
    return out;
  }

 private:
  // Maps unit coordinates linearly onto the bounds: between 2 and 6, a coordinate of 0.25 becomes
  // 3.
  DataMatrix user_units(const Matrix& unit) const {
    DataMatrix X(unit.rows(), unit.cols());
    for (Eigen::Index j = 0; j < unit.cols(); ++j) {
      const double lo = plan_.box.lower[static_cast<std::size_t>(j)], hi = plan_.box.upper[static_cast<std::size_t>(j)];
      X.col(j) = (lo + (hi - lo) * unit.col(j).array()).matrix();
    }
    return X;
  }

  // Rounds the discrete inputs of rows in the unit box to valid values.
  void snap(Matrix& unit) const {
    // Each value goes to user units, through the box's rounding and back. Between 2 and 6, 0.3 is
    // 3.2, which rounds to 3 for a whole-number input and returns as 0.25. An input without a
    // range is skipped, because the way back divides by that range.
    const SearchBox& box = plan_.box;
    for (Eigen::Index j = 0; j < unit.cols(); ++j) {
      const auto k = static_cast<std::size_t>(j);
      const double lo = box.lower[k], hi = box.upper[k];
      if (!box.is_discrete(k) || !(hi > lo)) continue;
      for (Eigen::Index r = 0; r < unit.rows(); ++r) unit(r, j) = (box.snap(k, lo + (hi - lo) * unit(r, j)) - lo) / (hi - lo);
    }
  }

  // Euclidean distance in the unit box to the closest avoided point, infinity when there is none.
  // x must point at d adjacent values, which a row of the row-major Matrix provides.
  double nearest(const double* x, Eigen::Index d) const {
    double best = std::numeric_limits<double>::infinity();
    for (const auto& a : state_.avoid) {
      double s = 0.0;
      for (Eigen::Index j = 0; j < d; ++j) s += (x[j] - a(j)) * (x[j] - a(j));
      best = std::min(best, s);
    }
    return std::sqrt(best);
  }

  // The criterion at the rows of `unit` (to be maximised); kWorst where it is
  // not defined or a proposal would come too close to a known design.
  Eigen::VectorXd criterion(const Matrix& asked) {
    // Rounding works on a copy, so the value belongs to the rounded design while the caller's rows
    // stay as they were. A caller that returns a design has to hold rounded inputs itself, which
    // is why propose snaps its candidates before asking.
    Matrix snapped;
    if (plan_.box.any_discrete()) {
      snapped = asked;
      snap(snapped);
    }
    const Matrix& unit = plan_.box.any_discrete() ? snapped : asked;
    const Eigen::Index n = unit.rows(), d = unit.cols();
    // Counts each row asked about, including refused rows and those of space filling, where no
    // model is called.
    predictions_ += static_cast<std::size_t>(n);
    const DataMatrix X = user_units(unit);
    std::map<std::int64_t, surrogate_base::ComparisonPrediction> p;
    // One prediction per evaluation covers the whole batch of rows, from the models as conditioned
    // so far. Without a deviation p stays empty, and the loop below leaves each row before it
    // would read p.
    if (plan_.has_std)
      for (std::int64_t id : plan_.predicted) p.emplace(id, state_.trained->predict(id, X, true));
    const std::size_t m = plan_.objectives.size();
    std::vector<double> mu(m), sd(m);
    Eigen::VectorXd out(n);
    for (Eigen::Index r = 0; r < n; ++r) {
      const double distance = nearest(unit.row(r).data(), d);
      // The second test refuses an exact repeat even when min_distance is 0, where the first one
      // cannot.
      if (distance < plan_.min_distance || (state_.avoid.size() > 0 && distance == 0.0)) {
        out(r) = kWorst;
        continue;
      }
      if (!plan_.has_std) {  // space filling
        // With no point to avoid the distance is infinite; 0 is used instead, so the candidates
        // tie and the value stays finite.
        out(r) = state_.avoid.empty() ? 0.0 : distance;
        continue;
      }
      for (std::size_t j = 0; j < m; ++j) {
        const auto& q = p.at(plan_.objectives[j].eval_id);
        // A maximised objective is negated so that the criteria can minimise throughout. The
        // deviation is the same for both directions.
        mu[j] = plan_.objectives[j].maximize ? -q.mean(r) : q.mean(r);
        sd[j] = q.std ? (*q.std)(r) : 0.0;
      }
      // Constraints read the mean without negation, since their limits are stated in the
      // evaluation's own direction. Multiplying treats them as independent: probabilities of 0.9
      // and 0.5 give 0.45.
      double feasible = 1.0;
      for (const auto& c : plan_.constraints) {
        const auto& q = p.at(c.eval_id);
        feasible *= infill::probability_within(q.mean(r), q.std ? (*q.std)(r) : 0.0, c.limit, c.at_least);
      }
      double v = 0.0;
      switch (plan_.criterion) {
        case Criterion::EI:
          // With no incumbent there is nothing to improve on. The value is then 1, so after the
          // multiplication below the probability of feasibility alone ranks the designs.
          v = state_.incumbent ? infill::expected_improvement(mu[0], sd[0], *state_.incumbent, plan_.xi) : 1.0;
          break;
        case Criterion::PI:
          v = state_.incumbent ? infill::probability_of_improvement(mu[0], sd[0], *state_.incumbent, plan_.xi) : 1.0;
          break;
        // The lower bound with its sign turned, because the criterion is maximised: mean 3,
        // deviation 0.5 and kappa 2 have the bound 2 and give -2.
        case Criterion::LCB: v = plan_.kappa * sd[0] - mu[0]; break;
        case Criterion::MAX_STD:
          for (double s : sd) v += s;
          break;
        case Criterion::EHVI: v = state_.cells->expected_improvement(mu.data(), sd.data()); break;
      }
      // The probability of feasibility lowers the criterion wherever it is
      // below 1, also where the criterion is negative (the bound).
      if (v >= 0)
        v *= feasible;
      else
        v /= std::max(feasible, 1e-300);
      // NaN would break the strict ordering that the sort in propose needs, so it counts as
      // refused.
      out(r) = std::isnan(v) ? kWorst : v;
    }
    return out;
  }

  // What the optimiser's callback needs, handed through NLopt as a plain pointer. It lives on the
  // stack of polish, which is enough because the optimiser is destroyed before polish returns.
  struct Polish {
    Search* search;
    Matrix one;                      // the whole design, its free inputs set by COBYLA
    std::vector<Eigen::Index> free;  // the continuous inputs
    // The first exception thrown inside the callback, kept until polish can rethrow it.
    std::exception_ptr failure;
    nlopt_opt opt = nullptr;
    std::size_t calls = 0;
  };

  // NLopt is a C library, so no exception may leave this function: it is stored, the optimiser is
  // told to stop, and polish rethrows it. NLopt minimises here, so the criterion is returned
  // negated.
  static double polish_objective(unsigned n, const double* x, double*, void* data) {
    auto* p = static_cast<Polish*>(data);
    try {
      // Looking at cancellation on calls 64, 128 and so on keeps the check cheap next to the
      // predictions.
      if (++p->calls % 64 == 0) p->search->context_.check_cancellation();
      for (unsigned i = 0; i < n; ++i) p->one(0, p->free[i]) = x[i];
      const double v = p->search->criterion(p->one)(0);
      // A refused design would come back as plus infinity; the largest finite number keeps it
      // worst while giving the optimiser a finite value.
      return v == kWorst ? std::numeric_limits<double>::max() : -v;
    } catch (...) {
      if (!p->failure) p->failure = std::current_exception();
      nlopt_force_stop(p->opt);
      return std::numeric_limits<double>::max();
    }
  }

  // The local polish of the continuous inputs from `start` (the discrete
  // ones stay): the best design it reached and its value.
  std::pair<Eigen::VectorXd, double> polish(const Eigen::VectorXd& start, double start_value) {
    Polish p{.search = this, .one = Matrix(1, start.size()), .free = {}, .failure = nullptr};
    p.one.row(0) = start.transpose();
    for (Eigen::Index j = 0; j < start.size(); ++j)
      if (!plan_.box.is_discrete(static_cast<std::size_t>(j))) p.free.push_back(j);
    // With discrete inputs alone there is nothing to move, and the start is returned with the
    // value it already has.
    if (p.free.empty()) return {start, start_value};
    const auto d = static_cast<unsigned>(p.free.size());
    // COBYLA works from function values alone, and the callback indeed never fills the gradient
    // argument.
    nlopt_opt opt = nlopt_create(NLOPT_LN_COBYLA, d);
    if (!opt) throw ValueError("The local search could not be set up");
    p.opt = opt;
    std::vector<double> lo(d, 0.0), hi(d, 1.0), x(d);
    for (unsigned i = 0; i < d; ++i) x[i] = start(p.free[i]);
    nlopt_set_lower_bounds(opt, lo.data());
    nlopt_set_upper_bounds(opt, hi.data());
    nlopt_set_min_objective(opt, polish_objective, &p);
    // The allowance grows with the number of free inputs: three of them give 30 * 4 + 60 = 180
    // evaluations.
    nlopt_set_maxeval(opt, static_cast<int>(30 * (d + 1) + 60));
    nlopt_set_xtol_rel(opt, 1e-6);
    // The first steps are a fiftieth of each input's range, which keeps the polish in the
    // neighbourhood of its start.
    nlopt_set_initial_step1(opt, 0.02);
    double f = 0.0;
    // The return code is not read, because x is valued afresh below and an exception from the
    // callback is found in p.failure.
    nlopt_optimize(opt, x.data(), &f);
    // Comes before the rethrow, so that the optimiser is freed on that path too.
    nlopt_destroy(opt);
    if (p.failure) std::rethrow_exception(p.failure);
    Eigen::VectorXd end = start;
    for (unsigned i = 0; i < d; ++i) end(p.free[i]) = x[i];
    Matrix one(1, end.size());
    one.row(0) = end.transpose();
    const double value = criterion(one)(0);
    // An end point that is not strictly better is dropped, so the polish never returns less than
    // it was given.
    if (value > start_value) return {end, value};
    return {start, start_value};
  }

  // Finds the next design under the current state: candidates are drawn, rounded and valued, and
  // the best few are polished. It returns the design in the unit box with its criterion value, and
  // throws when the whole set of candidates is refused.
  std::pair<Eigen::VectorXd, double> propose(std::size_t k) {
    const auto d = static_cast<Eigen::Index>(plan_.box.lower.size());
    // Each proposal has its own stream, so its draws do not depend on how many numbers earlier
    // rounds used; the first takes the configured seed itself. The sum is unsigned and wraps,
    // where a signed one could overflow.
    Random rng(static_cast<std::int64_t>(plan_.seed + 7919 * k));
    // Candidates: uniform in the box, and near the best evaluated designs
    // (where improvement is likeliest) and near earlier proposals' neighbours.
    std::vector<Eigen::Index> best_known;
    if (plan_.known_F.rows() > 0) {
      for (Eigen::Index r = 0; r < plan_.known_F.rows(); ++r)
        if (std::isfinite(plan_.known_F(r, 0)) && plan_.known_feasible[static_cast<std::size_t>(r)]) best_known.push_back(r);
      std::sort(best_known.begin(), best_known.end(),
                [&](Eigen::Index a, Eigen::Index b) { return plan_.known_F(a, 0) < plan_.known_F(b, 0); });
      // With several objectives the order by the first one does not say which designs are best, so
      // up to five feasible ones are picked at random instead.
      if (plan_.objectives.size() > 1) rng.shuffle(best_known);
      best_known.resize(std::min<std::size_t>(best_known.size(), 5));
    }
    // These come on top of the configured number: 5000 candidates gain 1250 local ones, 6250 in
    // all.
    const std::size_t local = best_known.empty() ? 0 : plan_.n_candidates / 4;
    const std::size_t total = plan_.n_candidates + local;
    Matrix cand(static_cast<Eigen::Index>(total), d);
    const SearchBox& box = plan_.box;
    for (std::size_t i = 0; i < plan_.n_candidates; ++i)
      for (Eigen::Index j = 0; j < d; ++j) {
        const auto k = static_cast<std::size_t>(j);
        // A discrete input: each of its values as likely.
        const double values = box.values(k);
        // An input with four values gets 0, 1/3, 2/3 or 1. One with a single value sits at 0.5,
        // since values - 1 would be a divisor of 0.
        cand(static_cast<Eigen::Index>(i), j) =
            !box.is_discrete(k) ? rng.uniform()
            : values > 1        ? static_cast<double>(rng.below(static_cast<std::uint64_t>(values))) / (values - 1)
                                : 0.5;
      }
    for (std::size_t i = 0; i < local; ++i) {
      // The chosen designs take turns, so the local candidates are spread evenly over them.
      const Eigen::Index from = best_known[i % best_known.size()];
      // Scales from a tenth of the box down to a thousandth.
      const double scale = std::pow(10.0, -1.0 - 2.0 * rng.uniform());
      for (Eigen::Index j = 0; j < d; ++j) {
        // The Box-Muller transform makes a normal deviate from two uniform ones. The floor keeps
        // the logarithm finite should the first be 0.
        const double u1 = std::max(rng.uniform(), 1e-300), u2 = rng.uniform();
        const double z = std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2);
        // A known design can lie outside the bounds and a step can leave them; clamping puts the
        // candidate back into the box.
        cand(static_cast<Eigen::Index>(plan_.n_candidates + i), j) = std::clamp(plan_.known(from, j) + scale * z, 0.0, 1.0);
      }
    }
    // Local candidates hold arbitrary values in discrete inputs up to this point. Rounding the
    // stored rows, not just the copy inside criterion, makes the returned design the very one that
    // was valued.
    snap(cand);
    Eigen::VectorXd value(cand.rows());
    for (Eigen::Index from = 0; from < cand.rows(); from += kBlockRows) {
      // Checked once per block: 6250 candidates are two blocks, of 4096 and 2154 rows.
      context_.check_cancellation();
      const Eigen::Index rows = std::min(kBlockRows, cand.rows() - from);
      value.segment(from, rows) = criterion(cand.middleRows(from, rows));
    }
    std::vector<Eigen::Index> order(static_cast<std::size_t>(cand.rows()));
    std::iota(order.begin(), order.end(), 0);
    // At least one candidate is put in order even when n_starts is 0, because the best one is read
    // below in either case.
    const std::size_t starts = std::min<std::size_t>(std::max<std::size_t>(plan_.n_starts, 1), order.size());
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(starts), order.end(),
                      [&](Eigen::Index a, Eigen::Index b) { return value(a) > value(b); });
    // order[0] has the largest value, so if that one is refused, so are the others.
    if (value(order[0]) == kWorst)
      throw ValueError("No design of the search lies at least min_distance (" + num_text(plan_.min_distance) +
                       ") from the known designs with a defined criterion");
    Eigen::VectorXd best = cand.row(order[0]).transpose();
    double best_value = value(order[0]);
    // Space filling has no smooth criterion to polish.
    if (plan_.has_std)
      for (std::size_t s = 0; s < std::min(starts, plan_.n_starts); ++s) {
        // The starts are sorted by falling value, so after the first refused one the rest are
        // refused too.
        if (value(order[s]) == kWorst) break;
        auto [x, v] = polish(cand.row(order[s]).transpose(), value(order[s]));
        if (v > best_value) best = x, best_value = v;
      }
    return {best, best_value};
  }

  // Conditions the models on a proposal as if it had been evaluated.
  void believe(const Eigen::VectorXd& x) {
    // Space filling asks no model; that the proposal joins the avoided points is enough to push
    // the next one away.
    if (!plan_.has_std) return;
    Matrix unit(1, x.size());
    unit.row(0) = x.transpose();
    const DataMatrix X = user_units(unit);
    const TrainedSurrogate& t = *state_.trained;
    // A copy of the map, in which the predicted evaluations are replaced one by one while the
    // others keep their models. state_ is not touched until the loop is through, so an exception
    // leaves it as it was.
    surrogate_base::SurrogateModels models = t.models();
    std::vector<double> mu;
    bool feasible = true;
    for (std::int64_t id : plan_.predicted) {
      // The mean comes from models already conditioned on the earlier proposals, so the beliefs
      // build on each other.
      const auto q = t.predict(id, X, false);
      double y = q.mean(0);
      // Feasibility is judged on the predicted mean, before the constant liar may put another
      // value into y.
      for (const auto& c : plan_.constraints)
        if (c.eval_id == id) feasible = feasible && (c.at_least ? y >= c.limit : y <= c.limit);
      for (const auto& o : plan_.objectives)
        if (o.eval_id == id) {
          // The lie needs a single objective and an incumbent; otherwise the predicted mean is
          // believed under this method too. The incumbent is held minimised, so it is negated back
          // for a maximised objective.
          if (plan_.batch == BatchMethod::CONSTANT_LIAR && state_.incumbent && plan_.objectives.size() == 1)
            y = o.maximize ? -*state_.incumbent : *state_.incumbent;
          mu.push_back(o.maximize ? -y : y);
        }
      // Models are conditioned in the space they were trained in, so inputs and target are
      // normalised first. A believed value of 12 with y_mean 10 and y_std 4 is passed as 0.5.
      const DataMatrix stored_x = t.normalize_input(X, id);
      Eigen::VectorXd stored_y(1);
      stored_y(0) = y;
      if (const NormalizationParams* norm = t.normalization().find(id); norm && norm->y_std != 0.0)
        stored_y(0) = (y - norm->y_mean) / norm->y_std;
      surrogate_base::SurrogateModelPtr conditioned = t.family().condition(*t.model(id), stored_x, stored_y);
      if (!conditioned)
        throw ValueError("The surrogate's model family cannot condition its models on a proposal, which a batch "
                         "(n_points > 1) needs; ask for one point at a time");
      models.insert_or_assign(id, std::move(conditioned));
    }
    // Points at the family but shares ownership of the old surrogate, which holds that family.
    // Without this the family could be destroyed when state_.trained is replaced on the next line.
    surrogate_base::ModelFamilyPtr family(state_.trained, &t.family());
    state_.trained = std::make_shared<const TrainedSurrogate>(t.surrogate_ptr(), std::move(family), std::move(models));
    // A believed value becomes the incumbent only if it is feasible and lower. The constant lie
    // equals the incumbent and so leaves it unchanged.
    if (plan_.objectives.size() == 1 && feasible && (!state_.incumbent || mu[0] < *state_.incumbent))
      state_.incumbent = mu[0];
    if (state_.cells && feasible) {
      // HypervolumeCells cannot take another point once built, so the front is copied with one
      // more row and the whole grid is made again. mu follows the order of the objectives, as the
      // front's columns do.
      Matrix grown(state_.front.rows() + 1, state_.front.cols());
      grown.topRows(state_.front.rows()) = state_.front;
      for (std::size_t j = 0; j < mu.size(); ++j) grown(state_.front.rows(), static_cast<Eigen::Index>(j)) = mu[j];
      state_.front = std::move(grown);
      state_.cells.emplace(state_.front, *plan_.reference);
    }
  }

  const Plan& plan_;
  const ComputeContext& context_;
  State state_;
  std::size_t predictions_ = 0;
};

struct Finished {
  Proposals proposals;
  std::map<std::int64_t, surrogate_base::ComparisonPrediction> predictions;
};

// Searches, brings the proposals to user units and predicts the surrogate's evaluations there,
// including those the criterion did not need. These predictions use the predictor as it was before
// the search, so beliefs about other members of the batch do not enter them, whereas the
// acquisition values do reflect them.
Finished run_infill(const SurrogatePredictor& predictor, const Plan& plan, const ComputeContext& context) {
  Finished done;
  Search search(plan, predictor.trained_ptr(), context);
  done.proposals = search.run();
  DataMatrix X(done.proposals.X.rows(), done.proposals.X.cols());
  for (Eigen::Index j = 0; j < X.cols(); ++j) {
    const double lo = plan.box.lower[static_cast<std::size_t>(j)], hi = plan.box.upper[static_cast<std::size_t>(j)];
    X.col(j) = (lo + (hi - lo) * done.proposals.X.col(j).array()).matrix();
    // The box's own edges exactly, not a rounding off them, and whole
    // numbers where the input is discrete.
    for (Eigen::Index r = 0; r < X.rows(); ++r) X(r, j) = plan.box.snap(static_cast<std::size_t>(j), X(r, j));
  }
  // From here on the proposals are in user units, as output_of expects.
  done.proposals.X = X;
  for (std::int64_t id : predictor.surrogate().evaluation_param_ids)
    done.predictions.emplace(id, predictor.predict(id, X, true));
  return done;
}

// ---------------------------------------------------------------------------

class SurrogateInfillNode : public BuiltinNode {
 public:
  using BuiltinNode::BuiltinNode;

  PortSchema get_input_schema() const override {
    return {{"surrogate", port::Surrogate()}, {"dataset", PortType::optional(port::DataSet())}};
  }
  PortSchema get_output_schema() const override { return {{"output", port::DataSet()}}; }

 protected:
  awaitable<NodeOutputs> _execute_impl(const NodeInputs& input_data) override {
    const auto& c = config_as<SurrogateInfillConfig>();
    std::shared_ptr<const Surrogate> surrogate = surrogate_base::input_surrogate(input_data);
    std::shared_ptr<const DataSet> known;
    // An input that is absent or null leaves known empty; a value that holds no data set is an
    // error.
    if (const NodeValue* v = input_data.find("dataset"); v && !v->is_null()) {
      known = v->as_dataset();
      if (!known) throw ValueError("Input 'dataset' needs a data set");
    }
    auto predictor = std::make_shared<const SurrogatePredictor>(surrogate);
    // The request is resolved and checked before the work is handed off, so a bad combination
    // fails at once and the search deals with plain numbers alone.
    auto plan = std::make_shared<const Plan>(make_plan(c, *surrogate, *predictor, known.get()));
    update_progress(0.0, "Searching for infill designs");
    // Captures the shared pointers by value, so predictor and plan live as long as the work does.
    // Search keeps a reference to the plan and depends on that.
    auto work = [predictor, plan](const ComputeContext& context) { return run_infill(*predictor, *plan, context); };
    Finished done = co_await run_off_loop(std::move(work));
    // A cancellation that arrived while the search ran takes effect here, before the output is
    // built.
    check_cancellation();
    co_return output_of(done, *plan, *surrogate, c, predictor->has_std());
  }

 private:
  // Stands in for the data set when none is connected: the extreme that training recorded among
  // its metrics. It is returned minimised, so a recorded maximum of 8 gives -8; missing metrics or
  // an entry that is not a number give nullopt.
  static std::optional<double> recorded_best(const Surrogate& s, const Objective& o) {
    const auto* m = s.training_metrics.find(o.eval_id);
    if (!m || !m->additional_metrics) return std::nullopt;
    const json::value* v = m->additional_metrics->if_contains(o.maximize ? "training_max" : "training_min");
    if (!v || !v->is_number()) return std::nullopt;
    const double best = v->to_number<double>();
    return o.maximize ? -best : best;
  }

  // Turns the configuration, the surrogate and the optional data set into the numbers the search
  // uses. Maximised objectives are negated here, both in known_F and in the reference, so Search
  // must not negate these again. Combinations the search could not handle throw.
  static Plan make_plan(const SurrogateInfillConfig& c, const Surrogate& s, const SurrogatePredictor& predictor,
                        const DataSet* known) {
    Plan plan;
    plan.objectives = resolve_objectives(c.objectives, s);
    plan.constraints = resolve_constraints(c.constraints, s);
    for (const auto& o : plan.objectives) plan.predicted.push_back(o.eval_id);
    // A constraint on an evaluation that is already listed adds no second prediction.
    for (const auto& k : plan.constraints)
      if (std::find(plan.predicted.begin(), plan.predicted.end(), k.eval_id) == plan.predicted.end())
        plan.predicted.push_back(k.eval_id);
    plan.box = resolve_bounds(c.variable_bounds, s);
    const std::size_t m = plan.objectives.size();
    plan.criterion = c.criterion ? *c.criterion : m == 1 ? Criterion::EI : Criterion::EHVI;
    const std::string name(records::to_text(plan.criterion));
    if ((plan.criterion == Criterion::EI || plan.criterion == Criterion::PI || plan.criterion == Criterion::LCB) && m != 1)
      throw ValueError("Criterion '" + name + "' takes one objective; " + std::to_string(m) +
                       " objectives need expected_hypervolume_improvement or max_std");
    if (plan.criterion == Criterion::EHVI && (m < 2 || m > 3))
      throw ValueError("Criterion 'expected_hypervolume_improvement' takes two or three objectives, not " +
                       std::to_string(m));
    plan.has_std = predictor.has_std();
    // Without a deviation only max_std is let through, and Search then ranks designs by distance.
    if (!plan.has_std && plan.criterion != Criterion::MAX_STD)
      throw ValueError("Criterion '" + name + "' needs a predictive standard deviation, which the surrogate's model "
                       "family ('" + s.model_type + "') does not give; use a Gaussian process, or max_std for space "
                       "filling");
    plan.kappa = c.kappa;
    plan.xi = c.xi;
    plan.min_distance = c.min_distance;
    plan.n_points = static_cast<std::size_t>(c.n_points);
    plan.n_candidates = static_cast<std::size_t>(c.n_candidates);
    plan.n_starts = static_cast<std::size_t>(c.n_starts);
    plan.batch = c.batch_method;
    plan.seed = static_cast<std::uint64_t>(c.seed);

    const auto d = static_cast<Eigen::Index>(plan.box.lower.size());
    if (known) {
      const std::vector<Eigen::Index> cols = surrogate_base::surrogate_input_columns(*known, s);
      std::vector<Eigen::Index> f_cols, g_cols;
      for (const auto& o : plan.objectives) f_cols.push_back(evaluation_column(*known, s, o.eval_id));
      for (const auto& k : plan.constraints) g_cols.push_back(evaluation_column(*known, s, k.eval_id));
      const DataMatrix& data = known->data();
      std::vector<Eigen::Index> rows;
      for (Eigen::Index r = 0; r < known->n_designs(); ++r) {
        bool complete = true;
        // Distances need each coordinate, so a design with a missing or infinite input is left out
        // altogether, from the incumbent as well.
        for (Eigen::Index col : cols) complete = complete && std::isfinite(data(r, col));
        if (complete) rows.push_back(r);
      }
      plan.known.resize(static_cast<Eigen::Index>(rows.size()), d);
      // Starts as NaN so that an objective without a column in the data set stays marked as
      // absent. Such rows still count as designs to avoid, but give neither an incumbent nor a
      // point of the front.
      plan.known_F = Matrix::Constant(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(m),
                                      std::numeric_limits<double>::quiet_NaN());
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const Eigen::Index r = rows[i], row = static_cast<Eigen::Index>(i);
        for (Eigen::Index j = 0; j < d; ++j) {
          const double lo = plan.box.lower[static_cast<std::size_t>(j)], hi = plan.box.upper[static_cast<std::size_t>(j)];
          // The inverse of user_units: between 2 and 6, a value of 3 becomes 0.25. An input
          // without a range is set to 0.5, which avoids a division by zero.
          plan.known(row, j) = hi > lo ? (data(r, cols[static_cast<std::size_t>(j)]) - lo) / (hi - lo) : 0.5;
        }
        for (std::size_t j = 0; j < m; ++j)
          if (f_cols[j] >= 0) {
            const double v = data(r, f_cols[j]);
            plan.known_F(row, static_cast<Eigen::Index>(j)) = plan.objectives[j].maximize ? -v : v;
          }
        bool feasible = true;
        for (std::size_t k = 0; k < plan.constraints.size(); ++k) {
          if (g_cols[k] < 0) continue;  // not evaluated: not held against the design
          const double g = data(r, g_cols[k]);
          const auto& con = plan.constraints[k];
          // NaN in an existing column fails either comparison, so that design counts as
          // infeasible.
          feasible = feasible && (con.at_least ? g >= con.limit : g <= con.limit);
        }
        plan.known_feasible.push_back(feasible);
        // The incumbent exists for one objective only. Comparing the stored, already negated value
        // lets the same test serve both directions.
        if (m == 1 && feasible && std::isfinite(plan.known_F(row, 0)) &&
            (!plan.incumbent || plan.known_F(row, 0) < *plan.incumbent))
          plan.incumbent = plan.known_F(row, 0);
      }
    } else if (m == 1) {
      plan.incumbent = recorded_best(s, plan.objectives[0]);
    }
    // A connected data set without a feasible value gets through: the search then ranks designs by
    // their probability of feasibility alone.
    if (m == 1 && !plan.incumbent && !known && (plan.criterion == Criterion::EI || plan.criterion == Criterion::PI))
      throw ValueError("Criterion '" + name + "' needs the best value evaluated so far: connect the evaluated designs "
                       "to input 'dataset'");

    if (plan.criterion == Criterion::EHVI) {
      if (c.hypervolume_reference) {
        if (c.hypervolume_reference->size() != m)
          throw ValueError("hypervolume_reference has " + std::to_string(c.hypervolume_reference->size()) +
                           " values for " + std::to_string(m) + " objectives");
        plan.reference = *c.hypervolume_reference;
        // The configured point is in the objectives' own units, so it needs the same negation as
        // the front it is compared with.
        for (std::size_t j = 0; j < m; ++j)
          if (plan.objectives[j].maximize) (*plan.reference)[j] = -(*plan.reference)[j];
      } else {
        // Opposite infinities, so that the first design taken sets both ends.
        std::vector<double> lo(m, std::numeric_limits<double>::infinity()), hi(m, -lo[0]);
        bool any = false;
        for (Eigen::Index r = 0; r < plan.known_F.rows(); ++r) {
          // The same filter as for the front in Search, so the reference is derived from exactly
          // the points that front starts with.
          if (!plan.known_feasible[static_cast<std::size_t>(r)] || !plan.known_F.row(r).array().isFinite().all()) continue;
          any = true;
          for (std::size_t j = 0; j < m; ++j) {
            lo[j] = std::min(lo[j], plan.known_F(r, static_cast<Eigen::Index>(j)));
            hi[j] = std::max(hi[j], plan.known_F(r, static_cast<Eigen::Index>(j)));
          }
        }
        if (!any)
          throw ValueError("Criterion 'expected_hypervolume_improvement' needs evaluated feasible designs with every "
                           "objective on input 'dataset', or a hypervolume_reference");
        plan.reference.emplace(m);
        // The reference has to be strictly worse than each point, because HypervolumeCells leaves
        // out points that are not strictly below it. Values from 5 to 10 give 10.5. Without a
        // range a tenth of the value is added, so 4 gives 4.4, and 0 gets 1e-12.
        for (std::size_t j = 0; j < m; ++j)
          (*plan.reference)[j] = hi[j] + (hi[j] > lo[j] ? 0.1 * (hi[j] - lo[j]) : std::max(0.1 * std::abs(hi[j]), 1e-12));
      }
      // Counts the complete designs in the data set, including infeasible ones that do not enter
      // the front.
      if (plan.known_F.rows() > 1000)
        throw ValueError("Criterion 'expected_hypervolume_improvement' takes at most 1000 evaluated designs");
    }
    return plan;
  }

  // Lays out one row per proposal: its number, the inputs, the prediction and deviation of each
  // evaluation, and last the acquisition. Two inputs and one evaluation with a deviation make 1 +
  // 2 + 2 + 1 = 6 columns.
  static NodeOutputs output_of(const Finished& done, const Plan& plan, const Surrogate& s,
                               const SurrogateInfillConfig& c, bool has_std) {
    const Proposals& p = done.proposals;
    auto registry = input_registry(s, plan.box);
    std::vector<std::int64_t> column_ids{0};
    column_ids.insert(column_ids.end(), s.variable_param_ids.begin(), s.variable_param_ids.end());
    // Runs parallel to the entries of column_ids after the inputs. Each push to one needs its push
    // to the other in the same place, or the columns end up under the wrong parameters.
    std::vector<Eigen::VectorXd> values;
    for (std::int64_t id : s.evaluation_param_ids) {
      ParameterArgs args;
      // An evaluation can be both an objective and a constraint, so the two flags are set
      // independently.
      for (const auto& ob : plan.objectives) args.is_objective = args.is_objective || ob.eval_id == id;
      for (const auto& k : plan.constraints) args.is_constraint = args.is_constraint || k.eval_id == id;
      const std::string name = evaluation_name(s, id);
      const auto& q = done.predictions.at(id);
      column_ids.push_back(registry->add_parameter(name + " (predicted)", ParameterType::EVALUATION, args));
      values.push_back(q.mean);
      if (has_std && q.std) {
        column_ids.push_back(registry->add_parameter(name + " (std)", ParameterType::EVALUATION));
        values.push_back(*q.std);
      }
    }
    column_ids.push_back(registry->add_parameter("acquisition", ParameterType::EVALUATION));
    // The values are in the criterion's own sense, where larger is better, even for a minimised
    // objective.
    values.push_back(Eigen::Map<const Eigen::VectorXd>(p.acquisition.data(), static_cast<Eigen::Index>(p.acquisition.size())));
    const Eigen::Index n = p.X.rows();
    DataMatrix m(n, static_cast<Eigen::Index>(column_ids.size()));
    // Designs are numbered from 1 in the order they were proposed.
    for (Eigen::Index r = 0; r < n; ++r) m(r, 0) = static_cast<double>(r + 1);
    m.middleCols(1, p.X.cols()) = p.X;
    // The offset skips the number and the inputs: with two inputs the first of these values goes
    // to column 3.
    for (std::size_t k = 0; k < values.size(); ++k) m.col(1 + p.X.cols() + static_cast<Eigen::Index>(k)) = values[k];
    const std::string criterion(records::to_text(plan.criterion));
    DataSet out(c.name, std::move(m), std::move(column_ids), registry,
                "Designs proposed by " + criterion + " on surrogate '" + s.name + "'");

    auto meta = std::make_shared<SurrogateInfillMetadata>();
    meta->criterion = criterion;
    meta->batch_method = p.batch_method;
    meta->model_type = s.model_type;
    meta->n_points = n;
    meta->n_known = plan.known.rows();
    // Undoes the negation from make_plan, so a stored -8 is reported as 8 for a maximised
    // objective.
    if (plan.incumbent) meta->incumbent = plan.objectives[0].maximize ? -*plan.incumbent : *plan.incumbent;
    for (double v : p.acquisition) meta->acquisition.push_back(std::isfinite(v) ? std::optional<double>(v) : std::nullopt);
    if (plan.reference) {
      meta->hypervolume_reference = *plan.reference;
      // plan.reference is minimised even when the user gave it, so it is turned back to the
      // objectives' own units.
      for (std::size_t j = 0; j < plan.objectives.size(); ++j)
        if (plan.objectives[j].maximize) (*meta->hypervolume_reference)[j] = -(*meta->hypervolume_reference)[j];
    }
    // Recorded for the lower confidence bound alone, since the other criteria do not use it.
    if (plan.criterion == Criterion::LCB) meta->kappa = plan.kappa;
    meta->predictions = static_cast<std::int64_t>(p.predictions);
    meta->seed = c.seed;
    NodeOutputs outputs;
    outputs["output"] = NodeOutput{.data = NodeValue(std::make_shared<const DataSet>(std::move(out))),
                                   .metadata = std::move(meta)};
    return outputs;
  }
};

TARNOVA_CONFIG_CLASS(SurrogateInfillConfig);
TARNOVA_NODE_CLASS(SurrogateInfillNode);
TARNOVA_METADATA_CLASS(SurrogateInfillMetadata);

}  // namespace tarnova::builtin::surrogate_infill
