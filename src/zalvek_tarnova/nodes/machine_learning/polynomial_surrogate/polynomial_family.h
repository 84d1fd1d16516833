#pragma once
// The polynomial model family: one polynomial regression per evaluation
// (degree 1 to 3, with or without interaction terms, a small ridge penalty),
// with the configuration record that sets it.
#include <cstdint>

#include "polynomial_model.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/model_family.h"

namespace tarnova::builtin::polynomial_surrogate {

using namespace tarnova::surrogate_base;

struct PolynomialSurrogateConfig : SurrogateConfigRecord<PolynomialSurrogateConfig> {
  std::int64_t degree = 2;
  bool interaction_terms = true;
  double alpha = 1e-12;
  static const records::RecordDef<PolynomialSurrogateConfig>& record_def();
};

struct PolynomialSurrogateModel : SurrogateModel {
  explicit PolynomialSurrogateModel(polynomial::PolynomialModel m) : model(std::move(m)) {}
  polynomial::PolynomialModel model;
};

// Hyperparameters: degree, interaction_terms, alpha and n_terms (the terms
// of one model); metrics: RMSE with R² and MAE.
class PolynomialFamily : public ModelFamily {
 public:
  // A model too large to fit in memory is refused before it is built.
  static constexpr std::size_t kMaxTerms = 2000;

  std::string model_type() const override { return "polynomial"; }
  TrainingResult train(const TrainingData& data, const ComputeContext& context) const override;
  Eigen::VectorXd predict(const SurrogateModel& model, const DataMatrix& X, std::int64_t) const override;
  bool predicts_rows_independently() const override { return true; }
  std::vector<std::uint8_t> serialize(const SurrogateModel& model) const override;
  SurrogateModelPtr deserialize(std::span<const std::uint8_t> bytes) const override;

  // Monomials of total degree 1..degree in n inputs (only pure powers
  // without interaction terms).
  static std::size_t count_terms(int n_inputs, int degree, bool interactions);
};

}  // namespace tarnova::builtin::polynomial_surrogate
