#pragma once
// The Gaussian process model family: one Gaussian process per evaluation, its
// hyperparameters chosen by the log marginal likelihood from several seeded
// starts, with the configuration record that sets it. The only built-in
// family whose predictions carry a standard deviation.
#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "gp_model.h"
#include "sparse_gp.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/model_family.h"

namespace tarnova::builtin::gaussian_process_surrogate {

using namespace tarnova::surrogate_base;

// Which model a training fits: the exact one on the dense kernel matrix, the
// sparse one on inducing points, or by the number of designs.
enum class Method : std::uint8_t { exact = 0, sparse = 1, automatic = 2 };

// How the exact model correlates the levels of a categorical input: by one
// decay (exchangeable), or by a decay and a scale per level past the first
// (scaled_exchangeable), for levels whose responses differ in amplitude.
enum class CategoricalKernel : std::uint8_t { exchangeable = 0, scaled_exchangeable = 1 };

}  // namespace tarnova::builtin::gaussian_process_surrogate

template <>
struct tarnova::records::EnumTraits<tarnova::builtin::gaussian_process_surrogate::Method> {
  using M = tarnova::builtin::gaussian_process_surrogate::Method;
  static constexpr std::string_view name = "GaussianProcessMethod";
  static constexpr std::array values = {
      std::pair{M::automatic, std::string_view("auto")},
      std::pair{M::exact, std::string_view("exact")},
      std::pair{M::sparse, std::string_view("sparse")},
  };
};

template <>
struct tarnova::records::EnumTraits<tarnova::builtin::gaussian_process_surrogate::CategoricalKernel> {
  using K = tarnova::builtin::gaussian_process_surrogate::CategoricalKernel;
  static constexpr std::string_view name = "GaussianProcessCategoricalKernel";
  static constexpr std::array values = {
      std::pair{K::scaled_exchangeable, std::string_view("scaled_exchangeable")},
      std::pair{K::exchangeable, std::string_view("exchangeable")},
  };
};

namespace tarnova::builtin::gaussian_process_surrogate {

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
  Method method = Method::automatic;
  std::int64_t n_inducing = 512;
  std::int64_t sparse_max_evaluations = 60;
  sgp::InducingSelection inducing_selection = sgp::InducingSelection::kmeans_pp;
  sgp::Approximation sparse_approximation = sgp::Approximation::vfe;
  std::int64_t memory_budget_mib = 2048;
  CategoricalKernel categorical_kernel = CategoricalKernel::scaled_exchangeable;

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

struct SparseGaussianProcessSurrogateModel : SurrogateModel {
  explicit SparseGaussianProcessSurrogateModel(sgp::SparseGpModel m) : model(std::move(m)) {}
  sgp::SparseGpModel model;
};

// The method a training on `n` designs uses.
Method method_for(Method configured, Eigen::Index n);

// Hyperparameters: the configured kernel, ard, mean, n_restarts, seed,
// method and sparse options, and per model ("models", keyed by evaluation id)
// the method used, the fitted length scales, variances, jitter, mean, target
// scale and log marginal likelihood (the approximation's objective for a
// sparse model, with its inducing point count and approximation); the
// tuning history holds every start of the search, the loss history the best
// start's likelihood by evaluation; metrics: RMSE with R², MAE and the log
// marginal likelihood.
class GaussianProcessFamily : public ModelFamily {
 public:
  // The kernel matrix grows with the square of the designs and its
  // factorisation with the cube: beyond this an exact training would take
  // minutes and gigabytes. "auto" switches to the sparse model above it.
  static constexpr Eigen::Index kMaxExactDesigns = 3000;
  // The sparse model's cost grows with the designs times the square of the
  // inducing points.
  static constexpr Eigen::Index kMaxTrainingDesigns = 200000;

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
  // A sparse model is not trained again per fold: on the tens of thousands of
  // designs it is for, five more trainings would take minutes.
  bool cross_validates_by_refitting(const SurrogateModel& model) const override;
  std::vector<std::uint8_t> serialize(const SurrogateModel& model) const override;
  SurrogateModelPtr deserialize(std::span<const std::uint8_t> bytes) const override;
};

}  // namespace tarnova::builtin::gaussian_process_surrogate
