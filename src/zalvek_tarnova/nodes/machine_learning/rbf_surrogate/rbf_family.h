#pragma once
// The radial basis function model family: one interpolant per evaluation,
// or with auto_select the kernel and smoothing of the smallest validation
// error, with the configuration record that sets it.
#include <cstdint>

#include "rbf_model.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/categorical_inputs.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/model_family.h"

namespace tarnova::builtin::rbf_surrogate {

using namespace tarnova::surrogate_base;

struct RbfSurrogateConfig : SurrogateConfigRecord<RbfSurrogateConfig> {
  rbf::Kernel kernel = rbf::Kernel::thin_plate_spline;
  double epsilon = 1.0;
  std::int64_t degree = 1;
  double smoothing = 0.0;
  bool auto_select = false;

  static const records::RecordDef<RbfSurrogateConfig>& record_def();
};

// A categorical input enters as one indicator column per level, so that any
// two different levels lie equally far apart; `model` is fitted over the
// encoded columns, `inputs` says how the raw inputs map onto them (no
// levels: every input numeric, taken as it is).
struct RbfSurrogateModel : SurrogateModel {
  explicit RbfSurrogateModel(rbf::RbfModel m, CategoricalInputs in = {}) : model(std::move(m)), inputs(std::move(in)) {}
  rbf::RbfModel model;
  CategoricalInputs inputs;
  Eigen::VectorXd predict(const DataMatrix& X) const {
    return inputs.any() ? model.predict(inputs.one_hot(X, false)) : model.predict(X);
  }
};

// Hyperparameters: the configured kernel, epsilon, degree, smoothing and
// auto_select, and per model ("models", keyed by evaluation id) the kernel
// and smoothing it has; with auto_select the candidate models data lists
// every candidate with its errors; metrics: RMSE with R² and MAE.
class RbfFamily : public ModelFamily {
 public:
  // The saddle-point system is dense: beyond this it would take hundreds of
  // megabytes and most of a minute to solve.
  static constexpr Eigen::Index kMaxTrainingDesigns = 5000;

  std::string model_type() const override { return "rbf"; }
  TrainingResult train(const TrainingData& data, const ComputeContext& context) const override;
  Eigen::VectorXd predict(const SurrogateModel& model, const DataMatrix& X, std::int64_t) const override;
  bool predicts_rows_independently() const override { return true; }
  std::vector<std::uint8_t> serialize(const SurrogateModel& model) const override;
  SurrogateModelPtr deserialize(std::span<const std::uint8_t> bytes) const override;
};

}  // namespace tarnova::builtin::rbf_surrogate
