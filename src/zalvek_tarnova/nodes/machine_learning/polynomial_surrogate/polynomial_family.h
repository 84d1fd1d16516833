#pragma once
// The polynomial model family: one polynomial regression per evaluation
// (degree 1 to 3, with or without interaction terms, a small ridge penalty),
// with the configuration record that sets it.
#include <cstdint>

#include "polynomial_model.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/categorical_inputs.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/model_family.h"

namespace tarnova::builtin::polynomial_surrogate {

using namespace tarnova::surrogate_base;

struct PolynomialSurrogateConfig : SurrogateConfigRecord<PolynomialSurrogateConfig> {
  std::int64_t degree = 2;
  bool interaction_terms = true;
  double alpha = 1e-12;
  static const records::RecordDef<PolynomialSurrogateConfig>& record_def();
};

// A categorical input enters as indicator columns of its levels after the
// first (the intercept stands for the first level); `model` is fitted over
// those encoded columns, `inputs` says how the raw inputs map onto them
// (no levels: every input numeric, the model takes the inputs as they are).
struct PolynomialSurrogateModel : SurrogateModel {
  explicit PolynomialSurrogateModel(polynomial::PolynomialModel m, CategoricalInputs in = {})
      : model(std::move(m)), inputs(std::move(in)) {}
  polynomial::PolynomialModel model;
  CategoricalInputs inputs;
  Eigen::VectorXd predict(const DataMatrix& X) const;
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
