/*
 * Trains, applies and stores Gaussian process surrogates, one model per evaluation, through two
 * back ends: an exact one on the full kernel matrix and a sparse one on inducing points. train
 * checks the size and memory of all jobs, then fits them one after another and gathers models,
 * metrics, search histories and hyperparameters in one result. method_for chooses the back end in
 * both passes, so the check and the fit agree. Prediction and serialisation find the back end
 * again from the model's dynamic type, deserialisation from the stored bytes.
 */
#include "gaussian_process_family.h"

#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/categorical_inputs.h"

#include <algorithm>
#include <cmath>

namespace tarnova::builtin::gaussian_process_surrogate {

using gp::GpModel;

namespace {

// Memory the parallel starts may take together; fewer starts run at once when
// each needs more.
constexpr double kStartMemoryBudget = 2.0 * 1024 * 1024 * 1024;
// Square matrices one start keeps: kernel, its derivative factor, Cholesky
// factor, inverse factor and inverse.
constexpr double kMatricesPerStart = 5;

// Written as !(v > 0) so that NaN is refused too: every comparison with NaN is false. Infinity
// passes that test and is caught by the second one.
void positive_finite(const double& v, const char* what) {
  if (!(v > 0) || !std::isfinite(v)) throw ValueError(std::string(what) + " must be a finite number > 0");
}

// Stops at the shorter list, so a start that ended without values gives an empty object. The
// values are written as they come, without being transformed back from the scale of the search.
json::object named_values(const std::vector<std::string>& names, const std::vector<double>& log_values) {
  json::object o;
  for (std::size_t i = 0; i < names.size() && i < log_values.size(); ++i) o[names[i]] = log_values[i];
  return o;
}

}  // namespace

const records::RecordDef<GaussianProcessSurrogateConfig>& GaussianProcessSurrogateConfig::record_def() {
  using C = GaussianProcessSurrogateConfig;
  // Built once and shared. Each rule sees its own field alone, so nothing here compares a lower
  // bound with its upper one. The limits in the rules appear again in extra_schema, which clients
  // read; change both together.
  static const auto def =
      records::RecordDef<C>("GaussianProcessSurrogateConfig", "Gaussian process regression per evaluation.")
          .base<SurrogateBaseNodeConfig>()
          .field("kernel", &C::kernel,
                 {.description = "Covariance kernel: matern52 (twice differentiable responses), matern32 (rougher "
                                 "ones) or squared_exponential (very smooth ones)"})
          .field("ard", &C::ard,
                 {.description = "One length scale per input (automatic relevance determination); otherwise one "
                                 "for all inputs"})
          .field("mean", &C::mean, {.description = "Prior mean: constant (the training mean) or zero"})
          .field("n_restarts", &C::n_restarts,
                 {.description = "Random starts of the hyperparameter search besides the default one",
                  .rules = {[](const std::int64_t& n) {
                    // Zero is valid, because the default start is made in addition to the random
                    // ones.
                    if (n < 0 || n > 50) throw ValueError("n_restarts must be between 0 and 50");
                  }},
                  .extra_schema = {{"minimum", 0}, {"maximum", 50}}})
          .field("seed", &C::seed, {.description = "Seed of the random starts; the same seed gives the same model"})
          .field("length_scale_lower", &C::length_scale_lower,
                 {.description = "Smallest length scale, in units of the training designs' range per input",
                  .rules = {[](const double& v) { positive_finite(v, "length_scale_lower"); }},
                  .extra_schema = {{"exclusiveMinimum", 0}}})
          .field("length_scale_upper", &C::length_scale_upper,
                 {.description = "Largest length scale, in units of the training designs' range per input",
                  .rules = {[](const double& v) { positive_finite(v, "length_scale_upper"); }},
                  .extra_schema = {{"exclusiveMinimum", 0}}})
          .field("noise_variance_lower", &C::noise_variance_lower,
                 {.description = "Smallest white-noise variance, relative to the targets' variance; tiny for "
                                 "interpolation of noise-free data",
                  .rules = {[](const double& v) { positive_finite(v, "noise_variance_lower"); }},
                  .extra_schema = {{"exclusiveMinimum", 0}}})
          .field("noise_variance_upper", &C::noise_variance_upper,
                 {.description = "Largest white-noise variance, relative to the targets' variance",
                  .rules = {[](const double& v) { positive_finite(v, "noise_variance_upper"); }},
                  .extra_schema = {{"exclusiveMinimum", 0}}})
          .field("max_evaluations", &C::max_evaluations,
                 {.description = "Likelihood evaluations allowed per start of the exact method's search",
                  .rules = {[](const std::int64_t& n) {
                    if (n < 10 || n > 100000) throw ValueError("max_evaluations must be between 10 and 100000");
                  }},
                  .extra_schema = {{"minimum", 10}, {"maximum", 100000}}})
          .field("method", &C::method,
                 {.description = "exact: the full kernel matrix (at most 3000 designs); sparse: inducing points "
                                 "standing in for the designs (up to 200000 designs, memory and time growing with "
                                 "the designs times n_inducing squared); auto: exact up to 3000 designs, sparse above"})
          .field("n_inducing", &C::n_inducing,
                 {.description = "Inducing points of the sparse method (every design when there are fewer); more "
                                 "follow the response more closely at a cost growing with their square",
                  .rules = {[](const std::int64_t& n) {
                    // The limit holds for the configured number; where it exceeds the designs of
                    // an evaluation, train estimates the memory with the number of designs
                    // instead.
                    if (n < 1 || n > 1024) throw ValueError("n_inducing must be between 1 and 1024");
                  }},
                  .extra_schema = {{"minimum", 1}, {"maximum", 1024}}})
          .field("sparse_max_evaluations", &C::sparse_max_evaluations,
                 {.description = "Likelihood evaluations allowed to the sparse method's search (of the best "
                                 "start); each costs about designs x n_inducing squared multiply-adds (0.75 s on "
                                 "two cores for 20000 designs and 512 inducing points)",
                  .rules = {[](const std::int64_t& n) {
                    if (n < 5 || n > 100000) throw ValueError("sparse_max_evaluations must be between 5 and 100000");
                  }},
                  .extra_schema = {{"minimum", 5}, {"maximum", 100000}}})
          .field("inducing_selection", &C::inducing_selection,
                 {.description = "Where the sparse method's inducing points start, in the unit box of the designs: "
                                 "kmeans++ (seeded k-means++ centres refined by a few k-means steps) or "
                                 "greedy_variance (each next one the design the others explain least, under the "
                                 "default start's kernel); the search then moves them"})
          .field("sparse_approximation", &C::sparse_approximation,
                 {.description = "The sparse method's objective: vfe (variational free energy, a lower bound on "
                                 "the exact likelihood that penalises what the inducing points miss; robust, "
                                 "tends to attribute misfit to noise) or fitc (a corrected Nystrom prior; can fit "
                                 "closer with few inducing points and underestimate the noise)"})
          .field("memory_budget_mib", &C::memory_budget_mib,
                 {.description = "Memory in MiB a training may take; checked before training, which is refused "
                                 "when its estimate is larger",
                  .rules = {[](const std::int64_t& n) {
                    if (n < 16 || n > 1048576) throw ValueError("memory_budget_mib must be between 16 and 1048576");
                  }},
                  .extra_schema = {{"minimum", 16}, {"maximum", 1048576}}})
          .field("categorical_kernel", &C::categorical_kernel,
                 {.description = "How the exact method correlates the levels of a categorical input (the kernel is "
                                 "the one above over the other inputs times this factor): exchangeable (any two "
                                 "different levels correlate alike, one hyperparameter per input) or "
                                 "scaled_exchangeable (the same, and each level past the first scales the response "
                                 "by a factor of its own, for levels of different amplitude). The sparse method "
                                 "takes no categorical input"});
  return def;
}

// A method set explicitly is returned unchanged, even when the designs are too many for it; train
// refuses that case. With automatic, exactly kMaxExactDesigns designs are still exact and one more
// is sparse.
Method method_for(Method configured, Eigen::Index n) {
  if (configured != Method::automatic) return configured;
  return n <= GaussianProcessFamily::kMaxExactDesigns ? Method::exact : Method::sparse;
}

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// One exact start's square matrices: the least an exact training takes.
double exact_memory_bytes(double n) { return kMatricesPerStart * n * n * 8.0; }

// The likelihood is left out for a failed start, so readers must treat that key as optional. The
// restart number is the position in the list of starts, counted from 0.
json::object start_entry(std::int64_t eval_id, std::size_t s, const std::vector<std::string>& names,
                         const std::vector<double>& start, const std::vector<double>& result, bool failed,
                         double nlml, int evaluations, const std::string& status, bool best) {
  json::object e;
  e["param_id"] = eval_id;
  e["restart"] = static_cast<std::int64_t>(s);
  e["start"] = named_values(names, start);
  e["result"] = named_values(names, result);
  if (!failed) e["negative_log_marginal_likelihood"] = nlml;
  e["evaluations"] = evaluations;
  e["status"] = status;
  e["best"] = best;
  return e;
}

void add_loss_history(std::vector<json::object>& out, std::int64_t eval_id,
                      const std::vector<std::pair<int, double>>& history) {
  // The iteration is the position in the history, while the evaluation number comes from the fit;
  // the two need not be equal.
  for (std::size_t i = 0; i < history.size(); ++i) {
    json::object e;
    e["param_id"] = eval_id;
    e["iteration"] = static_cast<std::int64_t>(i);
    e["evaluation"] = history[i].first;
    e["negative_log_marginal_likelihood"] = history[i].second;
    out.push_back(std::move(e));
  }
}

// `numeric`: the inputs the length scales belong to, in order (empty: all).
json::object fitted_hyper(const gp::Hyperparameters& hyper, bool ard, const std::vector<double>& x_scale,
                          double jitter, double y_mean, double y_scale, double lml,
                          const std::vector<int>& numeric = {}) {
  // Length scales are fitted on scaled inputs, so a second list brings them back to input units:
  // 0.5 on an input with scale 10 becomes 5. It is written for ard alone, as a single scale shared
  // by all inputs has no unit of its own.
  json::object h;
  json::array ls, ls_inputs;
  for (std::size_t i = 0; i < hyper.length_scales.size(); ++i) {
    ls.push_back(hyper.length_scales[i]);
    // Length scales exist just for the numeric inputs, but x_scale is indexed by input. With
    // numeric = {0, 2} the second length scale takes x_scale[2], not x_scale[1].
    const std::size_t input = numeric.empty() ? i : static_cast<std::size_t>(numeric[i]);
    if (ard) ls_inputs.push_back(hyper.length_scales[i] * x_scale[input]);
  }
  h["length_scales"] = std::move(ls);
  if (ard) h["length_scales_in_input_units"] = std::move(ls_inputs);
  h["signal_variance"] = hyper.signal_variance;
  h["noise_variance"] = hyper.noise_variance;
  h["jitter"] = jitter;
  h["mean_value"] = y_mean;
  h["target_scale"] = y_scale;
  h["log_marginal_likelihood"] = lml;
  return h;
}

// What both models record after their fit: the training and validation
// quality with the likelihood, and every start of the search.
template <class Model, class Fit>
void record_fit(const Model& m, const Fit& fit, const EvaluationData& job, const std::vector<std::string>& names,
                TrainingResult& result, std::vector<json::object>& tuning_history,
                std::vector<json::object>& loss_history) {
  // The null argument asks for the mean alone, which spares the standard deviations; the vector is
  // used for both predictions in turn.
  Eigen::VectorXd p;
  m.predict(job.X_train, p, nullptr);
  const FitQuality train = fit_quality(job.y_train, p, job.y_scale);
  m.predict(job.X_val, p, nullptr);
  const FitQuality val = fit_quality(job.y_val, p, job.y_scale);
  // An evaluation that is already present is replaced, so the metrics hold one entry per
  // evaluation.
  result.metrics.insert_or_assign(
      job.eval_id,
      rmse_metrics(job.eval_id, train, val, json::object{{"log_marginal_likelihood", m.log_marginal_likelihood}}));
  // Failed starts are recorded too, with their status, so the history shows the whole search and
  // not just the start that won.
  for (std::size_t s = 0; s < fit.starts.size(); ++s) {
    const auto& r = fit.starts[s];
    tuning_history.push_back(start_entry(job.eval_id, s, names, r.start, r.result, r.failed,
                                         r.negative_log_marginal_likelihood, r.evaluations, r.status,
                                         s == fit.best_start));
  }
  add_loss_history(loss_history, job.eval_id, fit.loss_history);
}

}  // namespace

TrainingResult GaussianProcessFamily::train(const TrainingData& data, const ComputeContext& context) const {
  const auto& c = data.config_as<GaussianProcessSurrogateConfig>();
  // Runs before any value is used, so that settings the record refuses cost no training time.
  c.check();
  const std::vector<EvaluationData>& jobs = data.complete_evaluation_data();
  const CategoricalInputs categorical = CategoricalInputs::of(data);
  // Threads from the pool's budget, for the starts and the matrix work.
  const ThreadLease lease = context.borrow_threads(static_cast<int>(compute_pool_size()));
  const int pool = lease.threads();
  const double budget = static_cast<double>(c.memory_budget_mib) * kMiB;
  // Every evaluation's size and memory is checked before the first one
  // trains: a refusal comes at once, not after the others' minutes.
  for (const EvaluationData& job : jobs) {
    const Eigen::Index n = job.X_train.rows();
    // This cap holds for both methods and comes first, so the other messages need not deal with
    // such sizes.
    if (n > kMaxTrainingDesigns)
      throw ValueError("A Gaussian process on " + std::to_string(n) + " training designs would take too long; at most " +
                       std::to_string(kMaxTrainingDesigns) + " designs are allowed (sample fewer or use the rbf_surrogate)");
    // Chosen per evaluation: under automatic, two evaluations with different numbers of designs
    // can end up with different back ends.
    const Method method = method_for(c.method, n);
    // The sparse model's inducing points move continuously through the
    // input box: there is no sound place for them between two levels.
    if (method == Method::sparse && categorical.any()) {
      // Looks for the first categorical input, to name it in the message. The loop ends because
      // any() has just said that there is one; a level count of 0 marks a numeric input.
      std::size_t j = 0;
      while (categorical.levels[j] == 0) ++j;
      const std::int64_t id = data.variable_param_ids[j];
      // The registry may not know the parameter; the message then calls it "param_" followed by
      // its id.
      const Parameter* p = data.train->registry()->get_parameter(id);
      throw ValueError("The sparse Gaussian process does not take categorical inputs, and input '" +
                       (p ? p->name : "param_" + std::to_string(id)) + "' is categorical" +
                       (c.method == Method::automatic ? " (method \"auto\" chose the sparse model for " +
                                                            std::to_string(n) + " training designs)"
                                                      : std::string()) +
                       ": use method \"exact\" with at most " + std::to_string(kMaxExactDesigns) +
                       " training designs, or the polynomial or rbf surrogate, which encode categorical inputs");
    }
    // Reached only with method exact set explicitly, since automatic turns to sparse above this
    // limit. The size in the message is one matrix in whole MiB: 4000 designs give 4000 x 4000 x 8
    // bytes, shown as 122.
    if (method == Method::exact && n > kMaxExactDesigns)
      throw ValueError("An exact Gaussian process on " + std::to_string(n) + " training designs would need a kernel "
                       "matrix of " + std::to_string(n * n * 8 / (1024 * 1024)) +
                       " MiB per matrix and take very long to train; at most " + std::to_string(kMaxExactDesigns) +
                       " designs are allowed with method \"exact\" (use method \"sparse\" or \"auto\", or sample fewer)");
    // The exact estimate is for one start at a time: 3000 designs take 5 x 3000 x 3000 x 8 =
    // 360,000,000 bytes, about 343.3 MiB. The sparse one counts at most as many inducing points as
    // there are designs, and depends on the threads granted above.
    const double need =
        method == Method::exact
            ? exact_memory_bytes(static_cast<double>(n))
            : sgp::sparse_fit_memory_bytes(n, static_cast<int>(job.X_train.cols()),
                                           static_cast<int>(std::min<std::int64_t>(c.n_inducing, n)),
                                           c.inducing_selection, pool);
    // A need equal to the budget still passes. The message rounds up, so the 343.3 MiB of the
    // example are shown as 344, and raising the budget to the number shown is enough.
    if (need > budget) {
      const std::string what =
          method == Method::exact
              ? "An exact Gaussian process on " + std::to_string(n) + " training designs"
              : "A sparse Gaussian process on " + std::to_string(n) + " training designs with " +
                    std::to_string(std::min<std::int64_t>(c.n_inducing, n)) + " inducing points";
      const std::string remedy = method == Method::exact
                                     ? "use method \"sparse\", train on fewer designs or raise memory_budget_mib"
                                     : "lower n_inducing, train on fewer designs or raise memory_budget_mib";
      throw ValueError(what + " would need about " + std::to_string(static_cast<long long>(std::ceil(need / kMiB))) +
                       " MiB, more than the memory budget of " + std::to_string(c.memory_budget_mib) +
                       " MiB (memory_budget_mib): " + remedy);
    }
  }
  // Common to all evaluations; the exact branch below copies it and adds what depends on the size
  // of the job, the sparse branch takes over single values.
  gp::FitOptions options;
  options.kernel = c.kernel;
  options.ard = c.ard;
  options.mean = c.mean;
  options.n_restarts = static_cast<int>(c.n_restarts);
  // A negative seed wraps around, -1 to 18446744073709551615, which is well defined, so it repeats
  // its results like any other seed.
  options.seed = static_cast<std::uint64_t>(c.seed);
  options.length_scale_min = c.length_scale_lower;
  options.length_scale_max = c.length_scale_upper;
  options.noise_variance_min = c.noise_variance_lower;
  options.noise_variance_max = c.noise_variance_upper;
  options.max_evaluations = static_cast<int>(c.max_evaluations);
  // Left at their defaults when all inputs are numeric. Both the fit and the parameter names below
  // read these two fields, so they must be set before the loop.
  if (categorical.any()) {
    options.input_levels = categorical.levels;
    options.level_scales = c.categorical_kernel == CategoricalKernel::scaled_exchangeable;
  }

  TrainingResult result;
  // Holds the settings as configured, so the method here may be the automatic one. What was really
  // used for each evaluation stands in its entry under "models".
  json::object hyper{{"kernel", gp::kernel_name(c.kernel)},
                     {"ard", c.ard},
                     {"mean", gp::mean_name(c.mean)},
                     {"n_restarts", c.n_restarts},
                     {"seed", c.seed},
                     {"method", records::to_text(c.method)},
                     {"n_inducing", c.n_inducing},
                     {"sparse_max_evaluations", c.sparse_max_evaluations},
                     {"inducing_selection", sgp::inducing_selection_name(c.inducing_selection)},
                     {"sparse_approximation", sgp::approximation_name(c.sparse_approximation)}};
  // The kernel over categorical inputs: the stationary kernel over the
  // numeric inputs times an exchangeable correlation per categorical input.
  if (categorical.any()) hyper["categorical_kernel"] = records::to_text(c.categorical_kernel);
  json::object per_model;
  std::vector<json::object> loss_history, tuning_history;
  // The one added is the default start; with 4 restarts and 3 evaluations the total is 5 x 3 = 15
  // searches.
  const int starts_per_job = options.n_restarts + 1;
  const int total = starts_per_job * static_cast<int>(jobs.size());
  // The share of one evaluation in the progress, in percent: 25 for four of them. The maximum
  // avoids a division by zero when there are none.
  const double job_share = 100.0 / static_cast<double>(std::max<std::size_t>(jobs.size(), 1));
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    // Covers the gap between two evaluations; during a fit the cancel flag handed to the callbacks
    // does this.
    context.check_cancellation();
    const EvaluationData& job = jobs[k];
    // The order of these names must be that of the search's parameter vector, because the starts
    // are written out by position.
    const auto names =
        gp::parameter_names(static_cast<int>(job.X_train.cols()), c.ard, options.input_levels, options.level_scales);
    // The same decision as in the first pass, on the same row count, so the method used is the one
    // whose memory was checked.
    if (method_for(c.method, job.X_train.rows()) == Method::sparse) {
      sgp::SparseFitOptions o;
      o.kernel = c.kernel;
      o.ard = c.ard;
      o.mean = c.mean;
      o.approximation = c.sparse_approximation;
      o.selection = c.inducing_selection;
      // Passed on without the cap used for the estimate; the number the model really has is read
      // back from it after the fit.
      o.n_inducing = static_cast<int>(c.n_inducing);
      o.n_restarts = options.n_restarts;
      o.seed = options.seed;
      o.length_scale_min = c.length_scale_lower;
      o.length_scale_max = c.length_scale_upper;
      o.noise_variance_min = c.noise_variance_lower;
      o.noise_variance_max = c.noise_variance_upper;
      // The sparse search has its own limit on evaluations, as one of its evaluations has a
      // different cost; max_evaluations plays no part here.
      o.max_evaluations = static_cast<int>(c.sparse_max_evaluations);
      o.threads = pool;
      sgp::SparseFitCallbacks cb;
      cb.cancelled = &context.cancel_flag();
      // Evaluations already trained plus the done part of this one: with four of them, k = 1 and
      // 30 of 60 evaluations give 25 x (1 + 0.5) = 37.5 percent. A search that stops early jumps
      // ahead when the next one begins.
      cb.progress = [&context, k, job_share](int done, int allowed) {
        context.update_progress(job_share * (static_cast<double>(k) + static_cast<double>(done) / allowed),
                                "Sparse Gaussian process: likelihood evaluation " + std::to_string(done) +
                                    " of at most " + std::to_string(allowed));
      };
      sgp::SparseFitResult fit = sgp::fit_sparse_gp(job.X_train, job.y_train, o, cb);
      // Takes the model out of the fit; the starts and the loss history stay there and are still
      // needed below. From here on the model must be read through m, not through fit.model.
      auto model = std::make_shared<const SparseGaussianProcessSurrogateModel>(std::move(fit.model));
      const sgp::SparseGpModel& m = model->model;
      record_fit(m, fit, job, names, result, tuning_history, loss_history);
      json::object h = fitted_hyper(m.hyper, m.ard, m.x_scale, m.jitter, m.y_mean, m.y_scale, m.log_marginal_likelihood);
      h["method"] = "sparse";
      // The number of the fitted model, which can be smaller than the configured one at the top
      // level of the record.
      h["n_inducing"] = static_cast<std::int64_t>(m.n_inducing());
      h["inducing_selection"] = sgp::inducing_selection_name(c.inducing_selection);
      h["sparse_approximation"] = sgp::approximation_name(m.approximation);
      per_model[std::to_string(job.eval_id)] = std::move(h);
      // Moves the shared pointer, not the model, so this comes last among the uses of the local
      // pointer in this branch.
      result.models.insert_or_assign(job.eval_id, std::move(model));
      continue;
    }
    // A copy for each evaluation, because the number of parallel starts depends on its designs and
    // must not carry over to the next.
    gp::FitOptions o = options;
    const double n = static_cast<double>(job.X_train.rows());
    o.threads = pool;
    // As many starts as fit into the smaller of the two budgets, at least one. For 3000 designs
    // and 2 GiB that is 2147483648 / 360000000 = 5.96, cut to 5; a budget of 1024 MiB gives 2.
    o.max_parallel_starts = std::max(1, static_cast<int>(std::min(kStartMemoryBudget, budget) / exact_memory_bytes(n)));
    gp::FitCallbacks cb;
    cb.cancelled = &context.cancel_flag();
    // Earlier evaluations count with all their starts, whichever method they used, so the progress
    // does not go back. With 5 starts each and 15 in total, 2 finished in the second evaluation
    // give 7 of 15.
    const int done_before = starts_per_job * static_cast<int>(k);
    // The second argument is ignored, since the progress is measured against the searches of all
    // evaluations.
    cb.start_finished = [&context, done_before, total](int finished, int) {
      context.update_progress(100.0 * (done_before + finished) / total,
                              "Finished " + std::to_string(done_before + finished) + " of " + std::to_string(total) +
                                  " hyperparameter searches");
    };
    gp::FitResult fit = gp::fit_gp(job.X_train, job.y_train, o, cb);
    // As in the sparse branch, the model leaves the fit here and m refers to the shared object.
    auto model = std::make_shared<const GaussianProcessSurrogateModel>(std::move(fit.model));
    const GpModel& m = model->model;
    record_fit(m, fit, job, names, result, tuning_history, loss_history);
    // The list of numeric inputs is needed just when categorical ones stand between them; an empty
    // list means that length scales and inputs match by position.
    json::object h = fitted_hyper(m.hyper, m.ard, m.x_scale, m.jitter, m.y_mean, m.y_scale, m.log_marginal_likelihood,
                                  m.has_categorical() ? m.kinds.numeric : std::vector<int>{});
    h["method"] = "exact";
    if (m.has_categorical()) {
      // Per categorical input (by its position among the inputs): the decay
      // and the correlation of two different levels it gives.
      json::object decays, correlations, scales;
      // The decays and level scales are indexed by the order of the categorical inputs, t, whereas
      // the keys written out are their positions among all inputs. For categorical = {1, 4} the
      // second decay is stored under "4".
      for (std::size_t t = 0; t < m.kinds.categorical.size(); ++t) {
        const std::string key = std::to_string(m.kinds.categorical[t]);
        decays[key] = m.hyper.category_decays[t];
        // A decay of 0 gives a correlation of 1, levels that behave alike; a decay of about 0.693
        // gives 0.5, and larger ones approach 0.
        correlations[key] = std::exp(-m.hyper.category_decays[t]);
        json::array per_level;
        for (double v : m.hyper.level_scales[t]) per_level.push_back(v);
        scales[key] = std::move(per_level);
      }
      h["categorical_kernel"] = records::to_text(c.categorical_kernel);
      h["category_decays"] = std::move(decays);
      h["category_correlations"] = std::move(correlations);
      h["level_scales"] = std::move(scales);
    }
    // JSON keys are text, so the evaluation id is written as a string; readers have to convert it
    // back.
    per_model[std::to_string(job.eval_id)] = std::move(h);
    result.models.insert_or_assign(job.eval_id, std::move(model));
  }
  // Added after the loop because the entries are moved in as a whole; an entry added to per_model
  // later would be lost.
  hyper["models"] = std::move(per_model);
  result.hyperparameters = std::move(hyper);
  // An empty history leaves its field in the result as it was, so "nothing recorded" is not
  // written as an empty list.
  if (!loss_history.empty()) result.loss_history = std::move(loss_history);
  if (!tuning_history.empty()) result.tuning_history = std::move(tuning_history);
  return result;
}

// The evaluation id is not needed, as the model passed in already belongs to one evaluation. A
// model that is not sparse is taken for an exact one by model_as.
Eigen::VectorXd GaussianProcessFamily::predict(const SurrogateModel& model, const DataMatrix& X, std::int64_t) const {
  Eigen::VectorXd mean;
  if (auto sparse = dynamic_cast<const SparseGaussianProcessSurrogateModel*>(&model))
    sparse->model.predict(X, mean, nullptr);
  else
    model_as<GaussianProcessSurrogateModel>(model).model.predict(X, mean, nullptr);
  return mean;
}

// Works like predict, but hands over a vector for the standard deviations, which makes the model
// compute them beside the mean.
ComparisonPrediction GaussianProcessFamily::predict_with_std(const SurrogateModel& model, const DataMatrix& X,
                                                             std::int64_t) const {
  ComparisonPrediction out;
  Eigen::VectorXd sd;
  if (auto sparse = dynamic_cast<const SparseGaussianProcessSurrogateModel*>(&model))
    sparse->model.predict(X, out.mean, &sd);
  else
    model_as<GaussianProcessSurrogateModel>(model).model.predict(X, out.mean, &sd);
  out.std = std::move(sd);
  return out;
}

// The two kinds are told apart by their magic bytes: exact models keep the
// form they always had, so that every stored one still reads.
std::vector<std::uint8_t> GaussianProcessFamily::serialize(const SurrogateModel& model) const {
  // The sparse type is tested first and everything else is treated as exact; a third kind of model
  // would need its own test here, in both predictions and in deserialize.
  if (auto sparse = dynamic_cast<const SparseGaussianProcessSurrogateModel*>(&model))
    return sgp::to_bytes(sparse->model);
  return gp::to_bytes(model_as<GaussianProcessSurrogateModel>(model).model);
}

SurrogateModelPtr GaussianProcessFamily::deserialize(std::span<const std::uint8_t> bytes) const {
  // Bytes that do not carry the sparse mark go to the exact reader, so damaged or unknown input is
  // left to that reader to judge.
  if (sgp::is_sparse_bytes(bytes))
    return std::make_shared<const SparseGaussianProcessSurrogateModel>(sgp::from_bytes(bytes));
  return std::make_shared<const GaussianProcessSurrogateModel>(gp::from_bytes(bytes));
}

}  // namespace tarnova::builtin::gaussian_process_surrogate
