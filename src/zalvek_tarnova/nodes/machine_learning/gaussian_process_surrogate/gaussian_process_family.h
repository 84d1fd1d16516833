#pragma once
// The Gaussian process model family: one Gaussian process per evaluation, its
// hyperparameters chosen by the log marginal likelihood from several seeded
// starts, with the configuration record that sets it. The only built-in
// family whose predictions carry a standard deviation.
#include <cstdint>

#include "gp_model.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/model_family.h"

namespace tarnova::builtin::gaussian_process_surrogate {

using namespace tarnova::surrogate_base;

struct GaussianProcessSurrogateConfig : SurrogateConfigRecord<GaussianProcessSurrogateConfig> {
  gp::Kernel kernel = gp::Kernel::matern52;
  bool ard = true;
  gp::Mean mean = gp::Mean::constant;
  std::int64_t n_restarts = 5;
  std::int64_t seed = 0;
  double length_scale_lower = 0.01;
  double length_scale_upper = 100.0;
  double noise_variance_lower = 1e-10;
  double noise_variance_upper = 1.0;
  std::int64_t max_evaluations = 400;

  // What field rules cannot see: bounds in order.
  void check() const {
    if (!(length_scale_lower < length_scale_upper))
      throw ValueError("length_scale_lower must be below length_scale_upper");
    if (!(noise_variance_lower <= noise_variance_upper))
      throw ValueError("noise_variance_lower must not exceed noise_variance_upper");
  }

  static const records::RecordDef<GaussianProcessSurrogateConfig>& record_def();
};

struct GaussianProcessSurrogateModel : SurrogateModel {
  explicit GaussianProcessSurrogateModel(gp::GpModel m) : model(std::move(m)) {}
  gp::GpModel model;
};

// Hyperparameters: the configured kernel, ard, mean, n_restarts and seed, and
// per model ("models", keyed by evaluation id) the fitted length scales,
// variances, jitter, mean, target scale and log marginal likelihood; the
// tuning history holds every start of the search, the loss history the best
// start's likelihood by evaluation; metrics: RMSE with R², MAE and the log
// marginal likelihood.
class GaussianProcessFamily : public ModelFamily {
 public:
  // The kernel matrix grows with the square of the designs and its
  // factorisation with the cube: beyond this a training would take minutes
  // and gigabytes.
  static constexpr Eigen::Index kMaxTrainingDesigns = 3000;

  std::string model_type() const override { return "gaussian_process"; }
  TrainingResult train(const TrainingData& data, const ComputeContext& context) const override;
  Eigen::VectorXd predict(const SurrogateModel& model, const DataMatrix& X, std::int64_t) const override;
  ComparisonPrediction predict_with_std(const SurrogateModel& model, const DataMatrix& X,
                                        std::int64_t) const override;
  bool predicts_rows_independently() const override { return true; }
  // Defined in gp_condition.cpp.
  SurrogateModelPtr condition(const SurrogateModel& model, const DataMatrix& X,
                              const Eigen::VectorXd& y) const override;
  std::optional<ComparisonPrediction> leave_one_out(const SurrogateModel& model) const override;
  std::vector<std::uint8_t> serialize(const SurrogateModel& model) const override;
  SurrogateModelPtr deserialize(std::span<const std::uint8_t> bytes) const override;
};

}  // namespace tarnova::builtin::gaussian_process_surrogate
