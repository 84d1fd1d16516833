/*
 * Scores a model's predictions against the actual targets and packs the training and validation
 * scores into one metrics record.
 */
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/training_data.h"

#include <cmath>

namespace tarnova::surrogate_base {

FitQuality fit_quality(const Eigen::VectorXd& actual, const Eigen::VectorXd& predicted, double scale) {
  FitQuality q;
  q.n = actual.size();
  if (q.n == 0) return q;
  // A negative scale would leave errors and R² unchanged, so just its size is used.
  const double s = std::abs(scale);
  const Eigen::ArrayXd a = actual.array() * s;
  const Eigen::ArrayXd r = a - predicted.array() * s;
  q.rmse = std::sqrt(r.square().mean());
  q.mae = r.abs().mean();
  const double ss_tot = (a - a.mean()).square().sum();
  // Actual 1, 3 and predicted 1, 2 give ss_tot 2 and r2 = 1 - 1/2 = 0.5.
  q.r2 = ss_tot > 0 ? 1.0 - r.square().sum() / ss_tot : NAN;
  return q;
}

tarnova::SurrogateTrainingMetrics rmse_metrics(std::int64_t eval_id, const FitQuality& train, const FitQuality& val,
                                               json::object extra) {
  tarnova::SurrogateTrainingMetrics m;
  m.param_id = eval_id;
  m.n_training_samples = train.n;
  m.n_validation_samples = val.n;
  m.train_metric = train.rmse;
  m.val_metric = val.rmse;
  m.metric_name = "RMSE";
  json::object metrics;
  metrics["train_r2"] = train.r2;
  metrics["val_r2"] = val.r2;
  metrics["train_mae"] = train.mae;
  metrics["val_mae"] = val.mae;
  // Runs after the four keys above, so an `extra` entry with one of their names replaces that
  // value.
  for (auto& [k, v] : extra) metrics[k] = std::move(v);
  m.additional_metrics = std::move(metrics);
  return m;
}

}  // namespace tarnova::surrogate_base
