#pragma once
// Cross-validated quality of a trained surrogate, each evaluation's model
// judged on designs it was not fitted to, with the hyperparameters of the
// full fit: leave-one-out in closed form for a family that gives it (the
// Gaussian process), else k folds of the training designs, each refitted by
// the family on the others (a family that chooses settings by itself, such as
// the radial basis functions' automatic kernel, chooses them again per fold).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/model_family.h"

namespace tarnova::surrogate_base {

struct CrossValidation {
  std::string method;  // "leave_one_out" or "k_fold"
  std::int64_t folds = 0;
  // Per held-out training design, in the evaluation's own units.
  Eigen::VectorXd actual, predicted;
  std::optional<Eigen::VectorXd> std;

  // {"cross_validation": {"method", "folds", "r2", "rmse", "mae"}} and, with
  // deviations, "coverage_95" (share within ±1.96 std) and
  // "mean_standardized_residual" (mean of (actual - predicted) / std).
  json::object metrics() const;
};

// Per evaluation of the training, where at least two designs can be held
// out; `folds` 0: none. Runs on a compute thread (checks for cancellation).
IdMap<CrossValidation> cross_validate(const ModelFamily& family, const TrainingData& data,
                                      const TrainingResult& result, std::int64_t folds, const ComputeContext& context);

async::awaitable<std::shared_ptr<const IdMap<CrossValidation>>> cross_validate_off_loop(
    ModelFamilyPtr family, std::shared_ptr<const TrainingData> data, std::shared_ptr<const TrainingResult> result,
    std::int64_t folds);

}  // namespace tarnova::surrogate_base
