#pragma once
// What model families share around their fit: one evaluation's complete
// designs, the quality of a fit in the evaluation's own units, and the
// metrics record the built-in families report (RMSE, with R² and MAE).
#include <Eigen/Core>

#include <cstdint>

#include "zalvek_tarnova/models/dataset.h"
#include "zalvek_tarnova/models/surrogate.h"

namespace tarnova::surrogate_base {

// One evaluation's training and validation designs that have no NaN in a
// selected input or in the target, rows in data-set order.
struct EvaluationData {
  std::int64_t eval_id = 0;
  DataMatrix X_train, X_val;
  Eigen::VectorXd y_train, y_val;
  // Multiplies stored target values back into the evaluation's own units
  // (the deviation of a normalised target, else 1).
  double y_scale = 1.0;
};

struct FitQuality {
  double rmse = NAN, mae = NAN, r2 = NAN;  // NaN without designs; r2 NaN for a constant target
  std::int64_t n = 0;
};

// The quality of `predicted` against `actual`, both multiplied by `scale`.
FitQuality fit_quality(const Eigen::VectorXd& actual, const Eigen::VectorXd& predicted, double scale = 1.0);

// The metrics record of one model: RMSE on the training and validation
// designs, and "train_r2", "val_r2", "train_mae", "val_mae" followed by
// `extra` in its additional metrics.
tarnova::SurrogateTrainingMetrics rmse_metrics(std::int64_t eval_id, const FitQuality& train, const FitQuality& val,
                                               json::object extra = {});

}  // namespace tarnova::surrogate_base
