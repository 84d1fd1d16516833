#include "gaussian_process_family.h"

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

void positive_finite(const double& v, const char* what) {
  if (!(v > 0) || !std::isfinite(v)) throw ValueError(std::string(what) + " must be a finite number > 0");
}

json::object named_values(const std::vector<std::string>& names, const std::vector<double>& log_values) {
  json::object o;
  for (std::size_t i = 0; i < names.size() && i < log_values.size(); ++i) o[names[i]] = log_values[i];
  return o;
}

}  // namespace

const records::RecordDef<GaussianProcessSurrogateConfig>& GaussianProcessSurrogateConfig::record_def() {
  using C = GaussianProcessSurrogateConfig;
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
                 {.description = "Likelihood evaluations allowed per start of the search",
                  .rules = {[](const std::int64_t& n) {
                    if (n < 10 || n > 100000) throw ValueError("max_evaluations must be between 10 and 100000");
                  }},
                  .extra_schema = {{"minimum", 10}, {"maximum", 100000}}});
  return def;
}

TrainingResult GaussianProcessFamily::train(const TrainingData& data, const ComputeContext& context) const {
  const auto& c = data.config_as<GaussianProcessSurrogateConfig>();
  c.check();
  const std::vector<EvaluationData>& jobs = data.complete_evaluation_data();
  for (const EvaluationData& job : jobs)
    if (job.X_train.rows() > kMaxTrainingDesigns)
      throw ValueError("A Gaussian process on " + std::to_string(job.X_train.rows()) +
                       " training designs would need a kernel matrix of " +
                       std::to_string(job.X_train.rows() * job.X_train.rows() * 8 / (1024 * 1024)) +
                       " MiB per matrix and take very long to train; at most " + std::to_string(kMaxTrainingDesigns) +
                       " designs are allowed (sample fewer or use the rbf_surrogate)");
  gp::FitOptions options;
  options.kernel = c.kernel;
  options.ard = c.ard;
  options.mean = c.mean;
  options.n_restarts = static_cast<int>(c.n_restarts);
  options.seed = static_cast<std::uint64_t>(c.seed);
  options.length_scale_min = c.length_scale_lower;
  options.length_scale_max = c.length_scale_upper;
  options.noise_variance_min = c.noise_variance_lower;
  options.noise_variance_max = c.noise_variance_upper;
  options.max_evaluations = static_cast<int>(c.max_evaluations);
  // Threads from the pool's budget, for the starts and the matrix work.
  const ThreadLease lease = context.borrow_threads(static_cast<int>(compute_pool_size()));

  TrainingResult result;
  json::object hyper{{"kernel", gp::kernel_name(c.kernel)},
                     {"ard", c.ard},
                     {"mean", gp::mean_name(c.mean)},
                     {"n_restarts", c.n_restarts},
                     {"seed", c.seed}};
  json::object per_model;
  std::vector<json::object> loss_history, tuning_history;
  const int starts_per_job = options.n_restarts + 1;
  const int total = starts_per_job * static_cast<int>(jobs.size());
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    context.check_cancellation();
    const EvaluationData& job = jobs[k];
    gp::FitOptions o = options;
    const double n = static_cast<double>(job.X_train.rows());
    const double per_start = kMatricesPerStart * n * n * 8.0;
    o.threads = lease.threads();
    o.max_parallel_starts = std::max(1, static_cast<int>(kStartMemoryBudget / per_start));
    gp::FitCallbacks cb;
    cb.cancelled = &context.cancel_flag();
    const int done_before = starts_per_job * static_cast<int>(k);
    cb.start_finished = [&context, done_before, total](int finished, int) {
      context.update_progress(100.0 * (done_before + finished) / total,
                              "Finished " + std::to_string(done_before + finished) + " of " + std::to_string(total) +
                                  " hyperparameter searches");
    };
    gp::FitResult fit = gp::fit_gp(job.X_train, job.y_train, o, cb);
    auto model = std::make_shared<const GaussianProcessSurrogateModel>(std::move(fit.model));
    const GpModel& m = model->model;
    Eigen::VectorXd p;
    m.predict(job.X_train, p, nullptr);
    const FitQuality train = fit_quality(job.y_train, p, job.y_scale);
    m.predict(job.X_val, p, nullptr);
    const FitQuality val = fit_quality(job.y_val, p, job.y_scale);

    result.metrics.insert_or_assign(
        job.eval_id,
        rmse_metrics(job.eval_id, train, val, json::object{{"log_marginal_likelihood", m.log_marginal_likelihood}}));

    json::object h;
    json::array ls, ls_inputs;
    for (std::size_t i = 0; i < m.hyper.length_scales.size(); ++i) {
      ls.push_back(m.hyper.length_scales[i]);
      if (m.ard) ls_inputs.push_back(m.hyper.length_scales[i] * m.x_scale[i]);
    }
    h["length_scales"] = std::move(ls);
    if (m.ard) h["length_scales_in_input_units"] = std::move(ls_inputs);
    h["signal_variance"] = m.hyper.signal_variance;
    h["noise_variance"] = m.hyper.noise_variance;
    h["jitter"] = m.jitter;
    h["mean_value"] = m.y_mean;
    h["target_scale"] = m.y_scale;
    h["log_marginal_likelihood"] = m.log_marginal_likelihood;
    per_model[std::to_string(job.eval_id)] = std::move(h);

    const auto names = gp::parameter_names(m.n_inputs, m.ard);
    for (std::size_t s = 0; s < fit.starts.size(); ++s) {
      const gp::StartRecord& r = fit.starts[s];
      json::object e;
      e["param_id"] = job.eval_id;
      e["restart"] = static_cast<std::int64_t>(s);
      e["start"] = named_values(names, r.start);
      e["result"] = named_values(names, r.result);
      if (!r.failed) e["negative_log_marginal_likelihood"] = r.negative_log_marginal_likelihood;
      e["evaluations"] = r.evaluations;
      e["status"] = r.status;
      e["best"] = s == fit.best_start;
      tuning_history.push_back(std::move(e));
    }
    for (std::size_t i = 0; i < fit.loss_history.size(); ++i) {
      json::object e;
      e["param_id"] = job.eval_id;
      e["iteration"] = static_cast<std::int64_t>(i);
      e["evaluation"] = fit.loss_history[i].first;
      e["negative_log_marginal_likelihood"] = fit.loss_history[i].second;
      loss_history.push_back(std::move(e));
    }
    result.models.insert_or_assign(job.eval_id, std::move(model));
  }
  hyper["models"] = std::move(per_model);
  result.hyperparameters = std::move(hyper);
  if (!loss_history.empty()) result.loss_history = std::move(loss_history);
  if (!tuning_history.empty()) result.tuning_history = std::move(tuning_history);
  return result;
}

Eigen::VectorXd GaussianProcessFamily::predict(const SurrogateModel& model, const DataMatrix& X, std::int64_t) const {
  Eigen::VectorXd mean;
  model_as<GaussianProcessSurrogateModel>(model).model.predict(X, mean, nullptr);
  return mean;
}

ComparisonPrediction GaussianProcessFamily::predict_with_std(const SurrogateModel& model, const DataMatrix& X,
                                                             std::int64_t) const {
  ComparisonPrediction out;
  Eigen::VectorXd sd;
  model_as<GaussianProcessSurrogateModel>(model).model.predict(X, out.mean, &sd);
  out.std = std::move(sd);
  return out;
}

std::vector<std::uint8_t> GaussianProcessFamily::serialize(const SurrogateModel& model) const {
  return gp::to_bytes(model_as<GaussianProcessSurrogateModel>(model).model);
}

SurrogateModelPtr GaussianProcessFamily::deserialize(std::span<const std::uint8_t> bytes) const {
  return std::make_shared<const GaussianProcessSurrogateModel>(gp::from_bytes(bytes));
}

}  // namespace tarnova::builtin::gaussian_process_surrogate
