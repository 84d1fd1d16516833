/*
 * Judges trained models on designs kept out of their fitting and sums up the outcome as metrics. A
 * family's closed-form leave-one-out predictions are taken first; the remaining evaluations that
 * may be refitted are trained again together, fold by fold, on the other folds' rows. Both paths
 * bring stored targets back to the evaluation's own units before a result enters the map. The
 * awaitable wrapper runs the same work off the event loop.
 */
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/cross_validation.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "zalvek_tarnova/platform/errors.h"

namespace tarnova::surrogate_base {

namespace {

json::value number(double v) { return std::isfinite(v) ? json::value(v) : json::value(nullptr); }

// The normalisation of an evaluation's targets: stored = (y - shift) / scale.
std::pair<double, double> target_scale(const TrainingData& data, std::int64_t id) {
  if (const NormalizationParams* n = data.normalization.find(id)) return {n->y_mean, n->y_std};
  return {0.0, 1.0};
}

}  // namespace

json::object CrossValidation::metrics() const {
  const FitQuality q = fit_quality(actual, predicted);
  json::object cv{{"method", method}, {"folds", folds}, {"r2", number(q.r2)}, {"rmse", number(q.rmse)},
                  {"mae", number(q.mae)}};
  json::object out{{"cross_validation", std::move(cv)}};
  // std here is the optional member; std:: still finds the namespace, because a name before :: is
  // looked up among namespaces and types only.
  if (std) {
    double within = 0, z_sum = 0;
    std::int64_t n = 0;
    for (Eigen::Index i = 0; i < actual.size(); ++i) {
      const double s = (*std)(i);
      // Deviations that are zero, negative, NaN or infinite also leave the denominator: with four
      // designs, one of deviation 0 and the others at z = 0.5, -1 and 2.3, coverage is 2/3 and the
      // mean residual 0.6. A NaN prediction counts as outside the band and turns the mean into
      // null.
      if (!(s > 0) || !std::isfinite(s)) continue;
      const double z = (actual(i) - predicted(i)) / s;
      within += std::abs(z) <= 1.96 ? 1 : 0;
      z_sum += z;
      ++n;
    }
    out["coverage_95"] = n ? number(within / static_cast<double>(n)) : json::value(nullptr);
    out["mean_standardized_residual"] = n ? number(z_sum / static_cast<double>(n)) : json::value(nullptr);
  }
  return out;
}

IdMap<CrossValidation> cross_validate(const ModelFamily& family, const TrainingData& data,
                                      const TrainingResult& result, std::int64_t folds, const ComputeContext& context) {
  IdMap<CrossValidation> out;
  if (folds <= 0) return out;
  std::vector<std::int64_t> refit;  // the evaluations without a closed form
  for (const EvaluationData& e : data.complete_evaluation_data()) {
    const SurrogateModelPtr* model = result.models.find(e.eval_id);
    if (!model || !*model) continue;
    context.check_cancellation();
    // A closed form whose length differs from the training targets cannot be paired with them row
    // by row, so that evaluation falls through to the refit test and gets no result when the test
    // says no.
    if (auto loo = family.leave_one_out(**model); loo && loo->mean.size() == e.y_train.size()) {
      const auto [shift, scale] = target_scale(data, e.eval_id);
      CrossValidation cv;
      cv.method = "leave_one_out";
      cv.folds = e.y_train.size();
      cv.actual = (e.y_train.array() * scale + shift).matrix();
      cv.predicted = (loo->mean.array() * scale + shift).matrix();
      if (loo->std) cv.std = (loo->std->array() * std::abs(scale)).matrix();
      out.insert_or_assign(e.eval_id, std::move(cv));
    } else if (family.cross_validates_by_refitting(**model)) {
      refit.push_back(e.eval_id);
    }
  }
  if (refit.empty()) return out;

  // Folds of the training data set's rows, shuffled by a fixed seed; each
  // fold's complement trains every evaluation left, the fold is predicted.
  const DataSet& train = *data.train;
  const Eigen::Index n = train.n_designs();
  const std::int64_t k = std::min<std::int64_t>(folds, n);
  // A single fold would leave no rows to train on; closed-form results gathered so far are still
  // returned.
  if (k < 2) return out;
  std::vector<Eigen::Index> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  std::mt19937_64 rng(0x6b666f6c64ull);
  // mt19937_64 yields the same sequence on every standard library, while std::shuffle may draw
  // from it differently, so this loop keeps the folds repeatable across platforms.
  for (std::size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[static_cast<std::size_t>(rng() % i)]);
  std::vector<std::int64_t> fold_of(static_cast<std::size_t>(n));
  // Dealing out the shuffled positions in turn keeps fold sizes within one of each other: 10
  // designs in 4 folds give 3, 3, 2 and 2.
  for (std::size_t i = 0; i < order.size(); ++i) fold_of[static_cast<std::size_t>(order[i])] = static_cast<std::int64_t>(i) % k;

  IdMap<std::vector<double>> actual, predicted;
  for (std::int64_t f = 0; f < k; ++f) {
    context.check_cancellation();
    context.update_progress(100.0 * static_cast<double>(f) / static_cast<double>(k),
                            "Cross-validation fold " + std::to_string(f + 1) + " of " + std::to_string(k));
    std::vector<bool> keep(static_cast<std::size_t>(n)), held(static_cast<std::size_t>(n));
    for (Eigen::Index r = 0; r < n; ++r) {
      keep[static_cast<std::size_t>(r)] = fold_of[static_cast<std::size_t>(r)] != f;
      held[static_cast<std::size_t>(r)] = !keep[static_cast<std::size_t>(r)];
    }
    auto fold = std::make_shared<TrainingData>();
    fold->config = data.config;
    fold->train = std::make_shared<const DataSet>(train.filter_designs(keep));
    fold->val = std::make_shared<const DataSet>(train.filter_designs(held));
    fold->variable_param_ids = data.variable_param_ids;
    fold->evaluation_param_ids = refit;
    // The rows are already stored in the full fit's normalised units, so the fold carries the same
    // parameters and target_scale can undo them after predicting.
    fold->normalization = data.normalization;
    fold->extract_complete_designs();
    TrainingResult fitted;
    try {
      fitted = family.train(*fold, context);
    } catch (const CancelledException&) {
      // Caught ahead of std::exception, so that a cancellation ends the run instead of passing for
      // a fold that could not be fitted.
      throw;
    } catch (const std::exception&) {
      continue;  // a fold too small for the family: its designs stay out
    }
    for (const EvaluationData& e : fold->complete_evaluation_data()) {
      const SurrogateModelPtr* model = fitted.models.find(e.eval_id);
      if (!model || !*model || e.X_val.rows() == 0) continue;
      const Eigen::VectorXd p = family.predict(**model, e.X_val, e.eval_id);
      const auto [shift, scale] = target_scale(data, e.eval_id);
      // Both vectors grow in step, so entry i of one belongs to entry i of the other. They run in
      // fold order, not row order, and lack the designs of failed folds.
      auto& a = actual[e.eval_id];
      auto& q = predicted[e.eval_id];
      for (Eigen::Index i = 0; i < p.size(); ++i) {
        a.push_back(e.y_val(i) * scale + shift);
        q.push_back(p(i) * scale + shift);
      }
    }
  }
  for (std::int64_t id : refit) {
    const auto* a = actual.find(id);
    if (!a || a->size() < 2) continue;
    CrossValidation cv;
    cv.method = "k_fold";
    cv.folds = k;
    cv.actual = Eigen::Map<const Eigen::VectorXd>(a->data(), static_cast<Eigen::Index>(a->size()));
    const auto& q = *predicted.find(id);
    cv.predicted = Eigen::Map<const Eigen::VectorXd>(q.data(), static_cast<Eigen::Index>(q.size()));
    out.insert_or_assign(id, std::move(cv));
  }
  return out;
}

async::awaitable<std::shared_ptr<const IdMap<CrossValidation>>> cross_validate_off_loop(
    ModelFamilyPtr family, std::shared_ptr<const TrainingData> data, std::shared_ptr<const TrainingResult> result,
    std::int64_t folds) {
  // The closure takes over the shared pointers, which keeps family, data and result alive for as
  // long as the work runs.
  auto work = [family = std::move(family), data = std::move(data), result = std::move(result),
               folds](const ComputeContext& context) {
    return std::make_shared<const IdMap<CrossValidation>>(cross_validate(*family, *data, *result, folds, context));
  };
  std::shared_ptr<const IdMap<CrossValidation>> out = co_await run_off_loop(std::move(work));
  co_return out;
}

}  // namespace tarnova::surrogate_base
