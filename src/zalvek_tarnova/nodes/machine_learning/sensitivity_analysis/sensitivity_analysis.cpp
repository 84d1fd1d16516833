// Sensitivity Analysis: which inputs of a trained surrogate matter, for each
// of its evaluations. The surrogate is cheap, so the estimators that need many
// thousands of model runs are affordable: Sobol' indices from Saltelli's
// design with Jansen's estimators, or Morris's elementary effects for a
// quick screening. The designs are predicted in large batches through the
// family's batched predictor on the compute pool.
//
// The indices hold for inputs uniform over their values: a coordinate u of
// the unit box becomes one of an integer input's whole numbers or one of a
// categorical input's levels, each value taking an equal share of [0, 1), so
// the surrogate is asked only at valid designs. Morris's grid points are
// taken to the nearest value instead, so that its end points are the first
// and the last value.
#include <cmath>

#include "sensitivity_indices.h"
#include "zalvek_tarnova/nodes/builtin_common.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/predictor.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/surrogate_search.h"
#include "zalvek_tarnova/nodes/plugin.h"
#include "zalvek_tarnova/tasks/compute.h"

namespace tarnova::builtin::sensitivity_analysis {
// Answers one node run in three stages. The configuration and the surrogate are first checked and
// condensed into a constant plan; a worker then draws one design in the unit box, maps it block by
// block to input values, predicts every chosen evaluation on it and hands the outputs to the
// estimators; finally the indices become a table and a metadata record. Two orders tie the stages
// together: the plan's list of evaluations indexes the output vectors, the results and the names,
// and the box's input order indexes design columns and table rows. Changing either in one stage
// alone would mislabel results.
enum class Method { SOBOL, MORRIS };
}  // namespace tarnova::builtin::sensitivity_analysis

// A specialisation has to stand in a namespace that encloses the primary template, so the node's
// namespace is closed above and reopened below. It also has to come before the record definition
// that registers the method field.
template <>
struct tarnova::records::EnumTraits<tarnova::builtin::sensitivity_analysis::Method> {
  using E = tarnova::builtin::sensitivity_analysis::Method;
  static constexpr std::string_view name = "SensitivityMethod";
  // These spellings are repeated by hand where the metadata's method is set in output_of, so the
  // two places have to change together.
  static constexpr std::array values = {std::pair{E::SOBOL, std::string_view("sobol")},
                                        std::pair{E::MORRIS, std::string_view("morris")}};
};

namespace tarnova::builtin::sensitivity_analysis {

using surrogate_base::SurrogatePredictor;
using namespace surrogate_search;

// Designs predicted per call: large enough for the predictor's threads, small
// enough that progress and cancellation come every few milliseconds.
constexpr std::size_t kBlockRows = 32768;
// Outputs kept per evaluation (the estimators need them all at once).
constexpr std::size_t kMaxPredictions = std::size_t{1} << 25;
constexpr std::int64_t kMaxSamples = std::int64_t{1} << 20;

// Makes a range rule with both ends allowed.
template <class T>
auto between(T lo, T hi, const char* name) {
  // Captured by value because the rule outlives this call. The name is captured as a bare pointer,
  // so callers must pass a string literal or something that lives as long.
  return [=](const T& v) {
    if (!(v >= lo && v <= hi))
      throw ValueError(std::string(name) + " must be between " + num_text(static_cast<double>(lo)) + " and " +
                       num_text(static_cast<double>(hi)));
  };
}

// Settings of both methods share one record: n_samples and second_order affect only Sobol',
// trajectories and levels only Morris, and the remaining fields serve both. The rules bound the
// numbers that make_plan later narrows to int and multiplies into a row count, so widening a range
// here means checking those steps too.
struct SensitivityAnalysisConfig : ConfigRecord<SensitivityAnalysisConfig> {
  Method method = Method::SOBOL;
  // With 10 inputs the default asks for 8192 x 12 = 98304 designs per evaluation, which is exactly
  // three prediction blocks.
  std::int64_t n_samples = 8192;
  bool second_order = false;
  std::int64_t trajectories = 20;
  std::int64_t levels = 4;
  std::int64_t bootstrap = 200;
  double confidence_level = 0.95;
  // The order given here is kept: it becomes the order of the table's columns.
  std::vector<std::int64_t> evaluation_param_ids;
  records::OrderedMap<VariableBounds> variable_bounds;
  std::int64_t seed = 42;

  static const records::RecordDef<SensitivityAnalysisConfig>& record_def() {
    using C = SensitivityAnalysisConfig;
    // Built once, on the first call, and shared by reference afterwards.
    static const auto def =
        records::RecordDef<C>("SensitivityAnalysisConfig", "A sensitivity analysis on a trained surrogate")
            .base<NodeConfig>()
            .field("method", &C::method,
                   {.description = "sobol: variance-based indices S1 and ST (Saltelli's design, Jansen's "
                                   "estimators); morris: elementary effects mu_star and sigma"})
            .field("n_samples", &C::n_samples,
                   {.description = "Sobol': the base sample size N; the surrogate predicts N x (inputs + 2) designs "
                                   "(N x (2 inputs + 2) with second_order) per evaluation",
                    .rules = {between<std::int64_t>(16, kMaxSamples, "n_samples")},
                    .extra_schema = {{"minimum", 16}, {"maximum", kMaxSamples}}})
            .field("second_order", &C::second_order, {.description = "Sobol': also the second-order indices S2"})
            .field("trajectories", &C::trajectories,
                   {.description = "Morris: trajectories, each of inputs + 1 designs",
                    .rules = {between<std::int64_t>(2, 100000, "trajectories")},
                    .extra_schema = {{"minimum", 2}, {"maximum", 100000}}})
            .field("levels", &C::levels,
                   {.description = "Morris: levels of the grid (even), step levels / (2 (levels - 1))",
                    .rules = {[](const std::int64_t& p) {
                      // An even count makes the step a whole number of grid spacings. With 4
                      // levels the spacing is 1/3 and the step 2/3, two spacings; with 5 levels
                      // the step would be 5/8, or 2.5 spacings of 1/4, and would land between grid
                      // points.
                      if (p < 2 || p > 1000 || p % 2 != 0) throw ValueError("levels must be an even number from 2 to 1000");
                    }},
                    .extra_schema = {{"minimum", 2}, {"maximum", 1000}}})
            .field("bootstrap", &C::bootstrap,
                   {.description = "Bootstrap resamples of the confidence intervals; 0: none",
                    .rules = {between<std::int64_t>(0, 10000, "bootstrap")},
                    .extra_schema = {{"minimum", 0}, {"maximum", 10000}}})
            .field("confidence_level", &C::confidence_level,
                   {.description = "Of the confidence intervals",
                    .rules = {[](const double& c) {
                      // Written as a negated condition so that NaN, which fails both comparisons,
                      // is refused as well.
                      if (!(c > 0 && c < 1)) throw ValueError("confidence_level must lie strictly between 0 and 1");
                    }},
                    .extra_schema = {{"exclusiveMinimum", 0}, {"exclusiveMaximum", 1}}})
            .field("evaluation_param_ids", &C::evaluation_param_ids,
                   {.description = "Evaluations to analyse (the surrogate's parameter ids); empty: all of them"})
            .field("variable_bounds", &C::variable_bounds,
                   {.description = "Bounds per input variable (by name) replacing the bounds the surrogate recorded; "
                                   "the indices hold for inputs uniform within them",
                    .rules = {check_bounds_map}})
            .field("seed", &C::seed, {.description = "Seed of the sampling and the bootstrap"});
    return def;
  }
};

// The full account of an analysis. The output table leaves out the second-order indices, Morris's
// mu and the confidence of mu_star, so this record is the only place they appear. The optional
// fields stay unset when they do not apply: variance outside Sobol', levels outside Morris,
// domains when all inputs are continuous.
struct SensitivityAnalysisMetadata : MetadataRecord<SensitivityAnalysisMetadata> {
  std::string method;
  std::string model_type;
  std::int64_t samples = 0;
  std::int64_t predictions = 0;
  std::int64_t bootstrap = 0;
  double confidence_level = 0.0;
  std::vector<std::string> variable_names;
  std::vector<std::string> evaluation_names;
  json::object indices;
  std::optional<json::object> variance;
  std::optional<std::int64_t> levels;
  std::optional<json::object> domains;
  std::int64_t seed = 0;

  static const records::RecordDef<SensitivityAnalysisMetadata>& record_def() {
    using M = SensitivityAnalysisMetadata;
    static const auto def =
        records::RecordDef<M>("SensitivityAnalysisMetadata", "A sensitivity analysis on a surrogate")
            .base<NodeMetadataBase>()
            .field("method", &M::method, {.required = true, .description = "sobol or morris"})
            .field("model_type", &M::model_type, {.required = true})
            .field("samples", &M::samples,
                   {.required = true, .description = "Sobol': the base sample size; Morris: the trajectories"})
            .field("predictions", &M::predictions,
                   {.required = true, .description = "Designs predicted, summed over the evaluations"})
            .field("bootstrap", &M::bootstrap, {.required = true})
            .field("confidence_level", &M::confidence_level, {.required = true})
            .field("variable_names", &M::variable_names, {.required = true, .description = "In input order"})
            .field("evaluation_names", &M::evaluation_names, {.required = true})
            .field("indices", &M::indices,
                   {.required = true,
                    .description = "{variable name: {evaluation name: {\"S1\", \"S1_conf\", \"ST\", \"ST_conf\"}}} "
                                   "(with \"S2\" and \"S2_conf\" by the other variable's name for the second "
                                   "order; Morris: \"mu\", \"mu_star\", \"mu_star_conf\", \"sigma\"); null where "
                                   "not defined (an evaluation without variance)"})
            .field("variance", &M::variance, {.description = "Sobol': the output variance per evaluation name"})
            .field("levels", &M::levels, {.description = "Morris: the grid's levels"})
            .field("domains", &M::domains,
                   {.description = "With integer or categorical inputs: each input's domain by its name "
                                   "(continuous, integer or categorical), sampled uniformly over its values"})
            .field("seed", &M::seed, {.required = true})
            .extra(records::Extra::Forbid);
    return def;
  }
};

// JSON has no NaN or infinity, so an undefined index is written as null.
json::value number(double v) { return std::isfinite(v) ? json::value(v) : json::value(nullptr); }

// What the analysis computes, plain numbers per evaluation in the order asked for.
struct Plan {
  Method method = Method::SOBOL;
  // Position k in the box is input k of the surrogate; design columns and index vectors are read
  // by the same position.
  SearchBox box;
  std::vector<std::int64_t> evaluations;
  std::size_t n = 0;
  bool second_order = false;
  int trajectories = 0, levels = 0, bootstrap = 0;
  double confidence = 0.95;
  std::uint64_t seed = 0;
};

// Only the list of the method that ran is filled, with one entry per evaluation in the plan's
// order; the other stays empty.
struct Result {
  std::vector<sensitivity::SobolIndices> sobol;
  std::vector<sensitivity::MorrisIndices> morris;
  std::size_t predictions = 0;
};

// Predictions of every evaluation at the rows of a unit-box design given by
// `fill(from, block)`, block by block.
template <class Fill>
std::vector<Eigen::VectorXd> predict_design(const SurrogatePredictor& predictor, const Plan& plan, std::size_t rows,
                                            Fill&& fill, const ComputeContext& context, double progress_share) {
  const auto d = static_cast<Eigen::Index>(plan.box.lower.size());
  // Allocated in full up front and left uninitialised; the blocks below cover all rows without
  // gaps. One vector takes 8 bytes per row, so 256 MiB at the limit of 2^25 rows, and there is one
  // per evaluation.
  std::vector<Eigen::VectorXd> y(plan.evaluations.size(), Eigen::VectorXd(static_cast<Eigen::Index>(rows)));
  sensitivity::Matrix unit;
  DataMatrix X;
  // The last block may be short: 80000 rows are predicted as 32768, 32768 and 14464.
  for (std::size_t from = 0; from < rows; from += kBlockRows) {
    // Checked once per block, not between evaluations, so the wait for a cancellation grows with
    // the number of evaluations.
    context.check_cancellation();
    const std::size_t count = std::min(kBlockRows, rows - from);
    // Sized before the call because a fill may take its row count from the matrix it receives, as
    // the Morris one does.
    unit.resize(static_cast<Eigen::Index>(count), d);
    fill(from, unit);
    X.resize(unit.rows(), d);
    for (Eigen::Index j = 0; j < d; ++j) {
      const auto k = static_cast<std::size_t>(j);
      const double lo = plan.box.lower[k], hi = plan.box.upper[k];
      if (!plan.box.is_discrete(k)) {
        // Linear map of the unit interval to the bounds: with lo = 10 and hi = 30, u = 0.25
        // becomes 15.
        X.col(j) = (lo + (hi - lo) * unit.col(j).array()).matrix();
        continue;
      }
      // Sobol' cuts [0, 1) into equal shares: with lo = 1 and 3 values, u = 0.5 gives 1 +
      // floor(1.5) = 2 and u = 0.9 gives 3. The min with hi catches u = 1, which would otherwise
      // give 4.
      const double values = plan.box.values(k);
      // Morris rounds over values - 1 intervals so that u = 1 reaches the last value: with lo = 1,
      // 3 values and 4 levels, the grid points 0, 1/3, 2/3 and 1 become 1, 2, 2 and 3 before the
      // snap.
      for (Eigen::Index r = 0; r < unit.rows(); ++r)
        X(r, j) = plan.method == Method::SOBOL ? std::min(lo + std::floor(unit(r, j) * values), hi)
                                               : plan.box.snap(k, lo + std::round(unit(r, j) * (values - 1)));
    }
    // The mapped block is built once and shared, so all evaluations are judged on the same
    // designs.
    for (std::size_t e = 0; e < plan.evaluations.size(); ++e)
      y[e].segment(static_cast<Eigen::Index>(from), static_cast<Eigen::Index>(count)) =
          predictor.predict(plan.evaluations[e], X, false).mean;
    // Progress runs up to the caller's share, not to 100: with a share of 90, 65536 of 98304 rows
    // report 60.
    context.update_progress(progress_share * static_cast<double>(from + count) / static_cast<double>(rows),
                            "Predicted " + std::to_string(from + count) + " of " + std::to_string(rows) + " designs");
  }
  return y;
}

// Samples, predicts and estimates for one plan. The design object is kept until the end because
// the estimators take it together with the outputs, whose rows must still be in the design's
// order.
Result run_analysis(const SurrogatePredictor& predictor, const Plan& plan, const ComputeContext& context) {
  const int d = static_cast<int>(plan.box.lower.size());
  Result r;
  if (plan.method == Method::SOBOL) {
    const sensitivity::SaltelliDesign design = sensitivity::saltelli_design(d, plan.n, plan.second_order, plan.seed);
    auto fill = [&](std::size_t from, sensitivity::Matrix& out) { design.fill(from, out); };
    // Prediction takes 90 of the 100 progress points; the rest is left for the bootstrap.
    const auto y = predict_design(predictor, plan, design.rows(), fill, context, 90.0);
    r.predictions = design.rows() * plan.evaluations.size();
    for (std::size_t e = 0; e < y.size(); ++e) {
      // Reported before each evaluation's work starts, so four evaluations show 90, 92.5, 95 and
      // 97.5, and 100 comes only after the last.
      context.update_progress(90.0 + 10.0 * static_cast<double>(e) / static_cast<double>(y.size()),
                              "Bootstrap of evaluation " + std::to_string(plan.evaluations[e]));
      // The callback lets a cancellation interrupt the estimation itself, after the per-block
      // checks have ended.
      r.sobol.push_back(sensitivity::sobol_indices(design, y[e], plan.bootstrap, plan.confidence, plan.seed,
                                                   [&] { context.check_cancellation(); }));
    }
  } else {
    const sensitivity::MorrisDesign design = sensitivity::morris_design(d, plan.trajectories, plan.levels, plan.seed);
    auto fill = [&](std::size_t from, sensitivity::Matrix& out) {
      // This design is held whole as a matrix, so a block is a copy of its rows; the count follows
      // the matrix predict_design sized, which also fits the short last block.
      out = design.X.middleRows(static_cast<Eigen::Index>(from), out.rows());
    };
    const auto rows = static_cast<std::size_t>(design.X.rows());
    const auto y = predict_design(predictor, plan, rows, fill, context, 95.0);
    r.predictions = rows * plan.evaluations.size();
    for (const auto& ye : y)
      r.morris.push_back(sensitivity::morris_indices(design, ye, plan.bootstrap, plan.confidence, plan.seed));
  }
  context.update_progress(100.0, "Indices computed");
  return r;
}

// Takes a trained surrogate and returns a table with one row per input. Checks and formatting
// happen in the coroutine, while the long computation is sent off the event loop and touches only
// the predictor and the plan.
class SensitivityAnalysisNode : public BuiltinNode {
 public:
  using BuiltinNode::BuiltinNode;

  PortSchema get_input_schema() const override { return {{"surrogate", port::Surrogate()}}; }
  PortSchema get_output_schema() const override { return {{"output", port::DataSet()}}; }

 protected:
  awaitable<NodeOutputs> _execute_impl(const NodeInputs& input_data) override {
    const auto& c = config_as<SensitivityAnalysisConfig>();
    std::shared_ptr<const Surrogate> surrogate = surrogate_base::input_surrogate(input_data);
    auto predictor = std::make_shared<const SurrogatePredictor>(surrogate);
    // Built before any work is queued, so a bad configuration fails without a single prediction.
    auto plan = std::make_shared<const Plan>(make_plan(c, *surrogate));
    update_progress(0.0, "Sampling the surrogate");
    // The shared pointers are copied into the task, so predictor and plan live as long as it does,
    // whatever happens to this coroutine's own frame.
    auto work = [predictor, plan](const ComputeContext& context) { return run_analysis(*predictor, *plan, context); };
    Result result = co_await run_off_loop(std::move(work));
    // Catches a cancellation that arrives after the worker's last check, before any output is
    // built.
    check_cancellation();
    co_return output_of(result, *plan, *surrogate, c);
  }

 private:
  // Turns the configuration into plain numbers and refuses what cannot be run. The box must be
  // resolved before the size checks, since the number of inputs comes from it.
  static Plan make_plan(const SensitivityAnalysisConfig& c, const Surrogate& s) {
    Plan plan;
    plan.method = c.method;
    if (c.evaluation_param_ids.empty()) {
      plan.evaluations = s.evaluation_param_ids;
    } else {
      for (std::int64_t id : c.evaluation_param_ids) {
        require_evaluation(s, id, "Evaluation");
        // A repeated id would predict the same outputs twice and then overwrite its own entry in
        // the metadata, which is keyed by evaluation name.
        if (std::find(plan.evaluations.begin(), plan.evaluations.end(), id) != plan.evaluations.end())
          throw ValueError("Evaluation " + std::to_string(id) + " is listed twice");
        plan.evaluations.push_back(id);
      }
    }
    if (plan.evaluations.empty()) throw ValueError("The surrogate has no evaluations to analyse");
    plan.box = resolve_bounds(c.variable_bounds, s);
    const std::size_t d = plan.box.lower.size();
    if (d > 500) throw ValueError("A sensitivity analysis takes at most 500 inputs; the surrogate has " + std::to_string(d));
    plan.n = static_cast<std::size_t>(c.n_samples);
    plan.second_order = c.second_order;
    // The field rules cap these at 100000, 1000 and 10000, so the casts to int lose nothing.
    plan.trajectories = static_cast<int>(c.trajectories);
    plan.levels = static_cast<int>(c.levels);
    plan.bootstrap = static_cast<int>(c.bootstrap);
    plan.confidence = c.confidence_level;
    // A negative seed wraps modulo 2^64, so -1 becomes the largest unsigned value; the metadata
    // records the signed number as configured.
    plan.seed = static_cast<std::uint64_t>(c.seed);
    // Sobol' needs two base samples plus one mixed sample per input, or two with second order: for
    // n = 8192 and 10 inputs, 98304 or 180224 rows. Morris with 20 trajectories needs 20 x 11 =
    // 220. With n at most 2^20 and at most 500 inputs, the product stays near 10^9 and cannot
    // overflow 64 bits.
    const std::size_t rows = plan.method == Method::SOBOL ? plan.n * (2 + d * (plan.second_order ? 2 : 1))
                                                          : static_cast<std::size_t>(plan.trajectories) * (d + 1);
    // The limit itself is allowed: n_samples = 2^20 with 30 inputs gives 2^20 x 32 = 2^25 rows and
    // passes, while 31 inputs are refused. It counts rows per evaluation, not the total over
    // evaluations.
    if (rows > kMaxPredictions)
      throw ValueError("The analysis would predict " + std::to_string(rows) + " designs per evaluation, more than " +
                       std::to_string(kMaxPredictions) + "; lower n_samples or trajectories");
    return plan;
  }

  // Writes the same results twice: a numeric table of the main indices, whose rows are identified
  // by parameter id, and the metadata, keyed by variable and evaluation name.
  static NodeOutputs output_of(const Result& r, const Plan& plan, const Surrogate& s,
                               const SensitivityAnalysisConfig& c) {
    const std::size_t d = plan.box.lower.size();
    const bool sobol = plan.method == Method::SOBOL;
    auto registry = std::make_shared<ParameterRegistry>();
    // Starts with id 0 for the design id column, which has no entry in columns; hence the shift by
    // one when the table is filled.
    std::vector<std::int64_t> column_ids{0};
    std::vector<std::vector<double>> columns;
    // Extends both lists together, which keeps column_ids one longer than columns.
    auto add = [&](const std::string& name, std::vector<double> values) {
      column_ids.push_back(registry->add_parameter(name, ParameterType::EVALUATION));
      columns.push_back(std::move(values));
    };
    std::vector<std::string> eval_names;
    for (std::int64_t id : plan.evaluations) eval_names.push_back(evaluation_name(s, id));
    for (std::size_t e = 0; e < plan.evaluations.size(); ++e) {
      const std::string& name = eval_names[e];
      if (sobol) {
        const auto& x = r.sobol[e];
        add("S1 (" + name + ")", x.S1);
        add("S1 conf (" + name + ")", x.S1_conf);
        add("ST (" + name + ")", x.ST);
        add("ST conf (" + name + ")", x.ST_conf);
      } else {
        const auto& x = r.morris[e];
        add("mu_star (" + name + ")", x.mu_star);
        add("sigma (" + name + ")", x.sigma);
      }
    }
    // For 10 inputs and 2 evaluations this is 10 x 9 for Sobol', with four columns per evaluation,
    // and 10 x 5 for Morris, with two.
    DataMatrix m(static_cast<Eigen::Index>(d), static_cast<Eigen::Index>(column_ids.size()));
    for (std::size_t i = 0; i < d; ++i) {
      // Relies on the surrogate listing its variables in the same order as the box; otherwise a
      // row would carry another input's indices.
      m(static_cast<Eigen::Index>(i), 0) = static_cast<double>(s.variable_param_ids[i]);
      for (std::size_t k = 0; k < columns.size(); ++k)
        m(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(k + 1)) = columns[k][i];
    }
    DataSet out(c.name, std::move(m), std::move(column_ids), registry,
                std::string(sobol ? "Sobol' indices" : "Morris elementary effects") + " of surrogate '" + s.name +
                    "', one row per input variable (design id: its parameter id)");

    auto meta = std::make_shared<SensitivityAnalysisMetadata>();
    meta->method = sobol ? "sobol" : "morris";
    meta->model_type = s.model_type;
    meta->samples = sobol ? static_cast<std::int64_t>(plan.n) : plan.trajectories;
    meta->predictions = static_cast<std::int64_t>(r.predictions);
    meta->bootstrap = plan.bootstrap;
    meta->confidence_level = plan.confidence;
    meta->variable_names = plan.box.names;
    meta->evaluation_names = eval_names;
    meta->seed = c.seed;
    if (!sobol) meta->levels = plan.levels;
    // One discrete input is enough to list the domains of all inputs, the continuous ones
    // included.
    if (plan.box.any_discrete()) {
      json::object domains;
      for (std::size_t i = 0; i < d; ++i) domains[plan.box.names[i]] = records::to_text(plan.box.domains[i].kind);
      meta->domains = std::move(domains);
    }
    if (sobol) {
      json::object variance;
      for (std::size_t e = 0; e < eval_names.size(); ++e) variance[eval_names[e]] = number(r.sobol[e].variance);
      meta->variance = std::move(variance);
    }
    for (std::size_t i = 0; i < d; ++i) {
      json::object per_eval;
      for (std::size_t e = 0; e < eval_names.size(); ++e) {
        json::object v;
        if (sobol) {
          const auto& x = r.sobol[e];
          v["S1"] = number(x.S1[i]);
          v["S1_conf"] = number(x.S1_conf[i]);
          v["ST"] = number(x.ST[i]);
          v["ST_conf"] = number(x.ST_conf[i]);
          if (plan.second_order) {
            json::object s2, s2c;
            for (std::size_t j = 0; j < d; ++j) {
              if (j == i) continue;
              // Pairs are read from the upper triangle, smaller index first: inputs 3 and 1 both
              // use S2(1, 3). The same value therefore appears under both variables.
              const auto a = static_cast<Eigen::Index>(std::min(i, j)), b = static_cast<Eigen::Index>(std::max(i, j));
              s2[plan.box.names[j]] = number(x.S2(a, b));
              s2c[plan.box.names[j]] = number(x.S2_conf(a, b));
            }
            v["S2"] = std::move(s2);
            v["S2_conf"] = std::move(s2c);
          }
        } else {
          const auto& x = r.morris[e];
          v["mu"] = number(x.mu[i]);
          v["mu_star"] = number(x.mu_star[i]);
          v["mu_star_conf"] = number(x.mu_star_conf[i]);
          v["sigma"] = number(x.sigma[i]);
        }
        per_eval[eval_names[e]] = std::move(v);
      }
      meta->indices[plan.box.names[i]] = std::move(per_eval);
    }
    NodeOutputs outputs;
    outputs["output"] = NodeOutput{.data = NodeValue(std::make_shared<const DataSet>(std::move(out))),
                                   .metadata = std::move(meta)};
    return outputs;
  }
};

TARNOVA_CONFIG_CLASS(SensitivityAnalysisConfig);
TARNOVA_NODE_CLASS(SensitivityAnalysisNode);
TARNOVA_METADATA_CLASS(SensitivityAnalysisMetadata);

}  // namespace tarnova::builtin::sensitivity_analysis
