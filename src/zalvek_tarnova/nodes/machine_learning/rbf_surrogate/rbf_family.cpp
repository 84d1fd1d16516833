/*
 * Trains one radial basis function model per evaluation, either with the configured kernel and
 * smoothing or by a search over candidates scored on the validation designs. train checks the
 * sizes, encodes categorical inputs and passes each evaluation to train_one, then gathers models,
 * metrics and candidate records into one result. A single thread team serves all fits of a call.
 * Fitted models keep the input encoding with them, so predict and serialize need nothing else. The
 * one_hot and encoded_groups calls all pass false and have to agree, or the columns would no
 * longer match the fitted model.
 */
#include "rbf_family.h"

#include <cmath>
#include <optional>

#include "zalvek_tarnova/lib/dense/dense.h"

namespace tarnova::builtin::rbf_surrogate {

using rbf::RbfModel;

namespace {

// The smoothings auto_select tries with every kernel.
constexpr double kCandidateSmoothings[] = {0.0, 1e-6, 1e-4, 1e-2};

// One kernel and smoothing pair of the search, kept whether or not it could be fitted.
struct Candidate {
  rbf::Kernel kernel;
  double smoothing;
  // Empty until computed, so a candidate whose fit threw has neither value and carries its reason
  // in `error`.
  std::optional<double> train_rmse, val_rmse;
  std::string error;
};

// The outcome for one evaluation. Without auto_select `candidates` stays empty and `chosen` has no
// meaning.
struct Trained {
  std::int64_t eval_id = 0;
  std::shared_ptr<const RbfSurrogateModel> model;
  FitQuality train, val;
  std::vector<Candidate> candidates;
  std::size_t chosen = 0;
};

// The configuration values that stay the same for every evaluation of one training.
struct Settings {
  rbf::Kernel kernel;
  double epsilon, smoothing;
  int degree;
  bool auto_select;
};

// `job` holds the encoded inputs, `raw` the designs as they came.
Trained train_one(const EvaluationData& job, const EvaluationData& raw, const CategoricalInputs& inputs,
                  const Settings& s, const ComputeContext& context, dense::Team& team) {
  Trained t;
  t.eval_id = job.eval_id;
  // Tells the fit which encoded columns belong to the same categorical input; empty when every
  // input is numeric.
  const std::vector<int> groups = inputs.any() ? inputs.encoded_groups(false) : std::vector<int>{};
  // Gives each model its own copy of the encoding, so that it can later predict from raw inputs.
  auto fitted = [&](rbf::RbfModel m) {
    return std::make_shared<const RbfSurrogateModel>(std::move(m), inputs.any() ? inputs : CategoricalInputs{});
  };
  // A ValueError from this single fit is not caught here and ends the training, unlike one from a
  // candidate below.
  if (!s.auto_select) {
    t.model = fitted(rbf::fit_rbf(job.X_train, job.y_train, s.kernel, s.epsilon, s.degree, s.smoothing,
                                  context.cancel_flag(), &team, groups));
  } else {
    if (job.X_val.rows() == 0)
      throw ValueError("auto_select chooses by the validation error, but evaluation " + std::to_string(job.eval_id) +
                       " has no complete validation design");
    // Starting at infinity lets the first finite error win. The comparison is strict, so a tie
    // keeps the earlier candidate: validation errors 0.30, 0.20, 0.20 choose index 1.
    double best = INFINITY;
    for (rbf::Kernel k : rbf::kAllKernels) {
      for (double smoothing : kCandidateSmoothings) {
        context.check_cancellation();
        Candidate c{k, smoothing, std::nullopt, std::nullopt, ""};
        try {
          auto m = fitted(
              rbf::fit_rbf(job.X_train, job.y_train, k, s.epsilon, s.degree, smoothing, context.cancel_flag(), &team,
                           groups));
          // `job` is already encoded, so the inner model is asked directly; the wrapper's predict
          // would encode the columns a second time.
          c.train_rmse = fit_quality(job.y_train, m->model.predict(job.X_train), job.y_scale).rmse;
          c.val_rmse = fit_quality(job.y_val, m->model.predict(job.X_val), job.y_scale).rmse;
          if (std::isfinite(*c.val_rmse) && *c.val_rmse < best) {
            best = *c.val_rmse;
            t.model = std::move(m);
            // The candidate is appended only after the try block, so the current size is the index
            // it will get.
            t.chosen = t.candidates.size();
          }
        } catch (const ValueError& e) {
          // A candidate that cannot be solved (duplicates without smoothing) is
          // listed with its reason; the others still compete.
          c.error = e.what();
        }
        t.candidates.push_back(std::move(c));
      }
    }
    // Reached when each candidate either threw or had a validation error that was not finite. The
    // message quotes the first candidate's reason only.
    if (!t.model)
      throw ValueError("No radial basis function candidate could be fitted for evaluation " +
                       std::to_string(job.eval_id) + ": " + t.candidates.front().error);
  }
  // Through the model's own encoding, as every later prediction goes.
  t.train = fit_quality(raw.y_train, t.model->predict(raw.X_train), raw.y_scale);
  t.val = fit_quality(raw.y_val, t.model->predict(raw.X_val), raw.y_scale);
  return t;
}

}  // namespace

const records::RecordDef<RbfSurrogateConfig>& RbfSurrogateConfig::record_def() {
  using C = RbfSurrogateConfig;
  // Built on the first call and shared by all later ones.
  static const auto def =
      records::RecordDef<C>("RbfSurrogateConfig", "Radial basis function interpolation per evaluation.")
          .base<SurrogateBaseNodeConfig>()
          .field("kernel", &C::kernel,
                 {.description = "Radial basis function: thin_plate_spline, cubic, quintic, multiquadric, "
                                 "inverse_multiquadric or gaussian"})
          .field("epsilon", &C::epsilon,
                 {.description = "Shape parameter of multiquadric, inverse_multiquadric and gaussian, in inverse "
                                 "units of the training designs' range per input (larger: narrower functions)",
                  .rules = {[](const double& e) {
                    // Written as !(e > 0) because NaN fails every comparison and would slip
                    // through e <= 0.
                    if (!(e > 0) || !std::isfinite(e)) throw ValueError("epsilon must be a finite number > 0");
                  }},
                  .extra_schema = {{"exclusiveMinimum", 0}}})
          .field("degree", &C::degree,
                 {.description = "Degree of the polynomial tail: -1 (none), 0 (constant) or 1 (linear)",
                  .rules = {[](const std::int64_t& d) {
                    // This range is what makes the later narrowing of degree to int in train
                    // lossless.
                    if (d < -1 || d > 1) throw ValueError("degree must be -1, 0 or 1");
                  }},
                  .extra_schema = {{"minimum", -1}, {"maximum", 1}}})
          .field("smoothing", &C::smoothing,
                 {.description = "Added to the diagonal of the system: 0 interpolates the training designs "
                                 "exactly, larger values give a smoother surface that no longer passes through them",
                  .rules = {[](const double& s) {
                    // Zero is accepted, since it asks for exact interpolation; NaN fails the
                    // negated comparison.
                    if (!(s >= 0) || !std::isfinite(s)) throw ValueError("smoothing must be a finite number >= 0");
                  }},
                  .extra_schema = {{"minimum", 0}}})
          .field("auto_select", &C::auto_select,
                 {.description = "Try every kernel with smoothing 0, 1e-6, 1e-4 and 1e-2 and keep the one with the "
                                 "smallest validation RMSE (kernel and smoothing above are then ignored)"});
  return def;
}

TrainingResult RbfFamily::train(const TrainingData& data, const ComputeContext& context) const {
  const auto& c = data.config_as<RbfSurrogateConfig>();
  const std::vector<EvaluationData>& jobs = data.complete_evaluation_data();
  // All evaluations are checked before the first fit, so an oversized one stops the training
  // before any work is spent. The message counts 8 bytes per matrix entry: 6000 designs give 6000
  // * 6000 * 8 bytes, reported as 274 MiB.
  for (const EvaluationData& job : jobs)
    if (job.X_train.rows() > kMaxTrainingDesigns)
      throw ValueError("Radial basis function interpolation of " + std::to_string(job.X_train.rows()) +
                       " training designs needs a dense system of " +
                       std::to_string(job.X_train.rows() * job.X_train.rows() * 8 / (1024 * 1024)) +
                       " MiB; at most " + std::to_string(kMaxTrainingDesigns) + " designs are allowed");
  const Settings settings{c.kernel, c.epsilon, c.smoothing, static_cast<int>(c.degree), c.auto_select};
  // Taken once from the whole training data, so the models of all evaluations share the same
  // encoding.
  const CategoricalInputs inputs = CategoricalInputs::of(data);

  // Threads from the pool's budget for the system's matrix work.
  const ThreadLease lease = context.borrow_threads(static_cast<int>(compute_pool_size()));
  // Declared after the lease and therefore destroyed before it, so the team never outlives the
  // threads it was sized for.
  dense::Team team(lease.threads());
  TrainingResult result;
  std::vector<json::object> candidates;
  json::object per_model;
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    context.check_cancellation();
    Trained t;
    if (inputs.any()) {
      // A copy, because only the input matrices change; the targets and scale carry over, and the
      // untouched original is still needed to score the model on raw inputs.
      EvaluationData encoded = jobs[k];
      encoded.X_train = inputs.one_hot(jobs[k].X_train, false);
      encoded.X_val = inputs.one_hot(jobs[k].X_val, false);
      t = train_one(encoded, jobs[k], inputs, settings, context, team);
    } else {
      // Without categorical inputs the encoded and raw designs are the same data.
      t = train_one(jobs[k], jobs[k], inputs, settings, context, team);
    }
    context.update_progress(100.0 * static_cast<double>(k + 1) / static_cast<double>(jobs.size()),
                            "Trained " + std::to_string(k + 1) + " of " + std::to_string(jobs.size()) + " models");
    const RbfModel& m = t.model->model;
    result.metrics.insert_or_assign(t.eval_id, rmse_metrics(t.eval_id, t.train, t.val));
    // Read from the fitted model rather than the settings, because the search may have picked
    // another kernel and smoothing.
    per_model[std::to_string(t.eval_id)] =
        json::object{{"kernel", rbf::kernel_name(m.kernel)}, {"smoothing", m.smoothing}};
    for (std::size_t i = 0; i < t.candidates.size(); ++i) {
      const Candidate& cand = t.candidates[i];
      json::object e;
      e["param_id"] = t.eval_id;
      e["kernel"] = rbf::kernel_name(cand.kernel);
      e["smoothing"] = cand.smoothing;
      e["epsilon"] = settings.epsilon;
      e["degree"] = settings.degree;
      // A missing score leaves its key out instead of writing a placeholder number.
      if (cand.train_rmse) e["train_rmse"] = *cand.train_rmse;
      if (cand.val_rmse) e["val_rmse"] = *cand.val_rmse;
      if (!cand.error.empty()) e["error"] = cand.error;
      // Marks exactly one candidate per searched evaluation, since train_one throws when none
      // could be chosen.
      e["selected"] = i == t.chosen;
      candidates.push_back(std::move(e));
    }
    // Moved last, after the metrics and records above have read from `t`.
    result.models.insert_or_assign(t.eval_id, std::move(t.model));
  }
  // The top-level kernel and smoothing are the configured ones; under auto_select they can differ
  // from those under "models".
  result.hyperparameters = json::object{{"kernel", rbf::kernel_name(settings.kernel)},
                                        {"epsilon", settings.epsilon},
                                        {"degree", settings.degree},
                                        {"smoothing", settings.smoothing},
                                        {"auto_select", settings.auto_select},
                                        {"models", std::move(per_model)}};
  if (inputs.any()) result.hyperparameters["categorical_encoding"] = "one_hot";
  if (!candidates.empty()) result.candidate_models_data = std::move(candidates);
  return result;
}

// Takes raw inputs, since the model applies its own encoding. The evaluation id is not used.
Eigen::VectorXd RbfFamily::predict(const SurrogateModel& model, const DataMatrix& X, std::int64_t) const {
  return model_as<RbfSurrogateModel>(model).predict(X);
}

std::vector<std::uint8_t> RbfFamily::serialize(const SurrogateModel& model) const {
  const auto& m = model_as<RbfSurrogateModel>(model);
  std::vector<std::uint8_t> inner = rbf::to_bytes(m.model);
  // Purely numeric models are written without the wrapper, and deserialize tells the two layouts
  // apart with is_wrapped.
  return m.inputs.any() ? m.inputs.wrap(inner) : inner;
}

SurrogateModelPtr RbfFamily::deserialize(std::span<const std::uint8_t> bytes) const {
  if (!CategoricalInputs::is_wrapped(bytes)) return std::make_shared<const RbfSurrogateModel>(rbf::from_bytes(bytes));
  auto [inputs, inner] = CategoricalInputs::unwrap(bytes, "Radial basis function");
  rbf::RbfModel m = rbf::from_bytes(inner);
  // The two parts are stored separately, so their widths must be compared. One numeric input and
  // one categorical input with 3 levels make 4 encoded columns, and the inner model must then take
  // 4 inputs.
  if (static_cast<std::size_t>(m.n_inputs) != inputs.encoded_groups(false).size())
    throw ValueError(
        "Radial basis function model bytes are corrupt (the encoded inputs do not match the categorical levels)");
  return std::make_shared<const RbfSurrogateModel>(std::move(m), std::move(inputs));
}

}  // namespace tarnova::builtin::rbf_surrogate
