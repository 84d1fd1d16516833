/*
 * Fits one ridge-penalised polynomial per evaluation and wraps it so that callers always pass raw,
 * unencoded inputs. Training sizes the polynomial from the encoded columns, refuses it if it has
 * too many terms, then fits, scores and stores a model for each job in turn. When there are
 * categorical inputs, the model keeps their encoding beside the coefficients, and prediction,
 * serialisation and loading branch on whether one is present. The encoding must be the same in all
 * of these, because the coefficients are tied to column positions.
 */
#include "polynomial_family.h"

#include <cmath>

namespace tarnova::builtin::polynomial_surrogate {

using polynomial::PolynomialModel;

const records::RecordDef<PolynomialSurrogateConfig>& PolynomialSurrogateConfig::record_def() {
  using C = PolynomialSurrogateConfig;
  // Built once, on the first call, so the returned reference stays valid for later callers.
  static const auto def =
      records::RecordDef<C>("PolynomialSurrogateConfig", "Polynomial regression per evaluation.")
          .base<SurrogateBaseNodeConfig>()
          .field("degree", &C::degree,
                 {.description = "Highest total degree of the polynomial terms (1 to 3)",
                  .rules = {[](const std::int64_t& d) {
                    if (d < 1 || d > 3) throw ValueError("degree must be between 1 and 3");
                  }},
                  .extra_schema = {{"minimum", 1}, {"maximum", 3}}})
          .field("interaction_terms", &C::interaction_terms,
                 {.description = "Whether products of different inputs are terms too (otherwise only powers of "
                                 "single inputs)"})
          .field("alpha", &C::alpha,
                 {.description = "Ridge penalty on the standardised terms; the small default keeps an exact fit "
                                 "exact while guarding against nearly collinear terms",
                  .rules = {[](const double& a) {
                    // Written as !(a >= 0) so that NaN, which fails every comparison, is refused
                    // too; isfinite then catches infinity.
                    if (!(a >= 0) || !std::isfinite(a)) throw ValueError("alpha must be a finite number >= 0");
                  }},
                  .extra_schema = {{"minimum", 0}}});
  return def;
}

// Counts terms without the constant. For 3 inputs and degree 2 that is 3 * 2 = 6 without
// interactions; with them it is C(5, 2) - 1 = 9, the extra three being the pairwise products.
std::size_t PolynomialFamily::count_terms(int n_inputs, int degree, bool interactions) {
  if (!interactions) return static_cast<std::size_t>(n_inputs) * static_cast<std::size_t>(degree);
  // Monomials of total degree 1..d in n variables: C(n + d, d) - 1.
  double count = 1.0;
  // After step k the running value is C(n + k, k), a whole number, so the division leaves no
  // fraction: with n = 3 it goes 1, 4, 10.
  for (int k = 1; k <= degree; ++k) count = count * (n_inputs + k) / k;
  return static_cast<std::size_t>(std::llround(count)) - 1;
}

Eigen::VectorXd PolynomialSurrogateModel::predict(const DataMatrix& X) const {
  // The flag passed to one_hot must match the one used in train, or the columns would no longer
  // line up with the fitted terms.
  if (!inputs.any()) return model.predict(X);
  return model.predict(inputs.one_hot(X, true));
}

TrainingResult PolynomialFamily::train(const TrainingData& data, const ComputeContext& context) const {
  const auto& c = data.config_as<PolynomialSurrogateConfig>();
  const CategoricalInputs inputs = CategoricalInputs::of(data);
  const std::vector<int> groups = inputs.any() ? inputs.encoded_groups(true) : std::vector<int>{};
  // With categorical inputs the width is the number of encoded columns, not of selected
  // parameters, and it can be zero even though parameters were selected.
  const std::size_t n_inputs = inputs.any() ? groups.size() : data.variable_param_ids.size();
  if (n_inputs == 0)
    throw ValueError("The polynomial has no input to vary: every selected input is categorical with one level");
  // For categorical inputs this is an upper bound, since it treats indicator columns like numeric
  // ones.
  std::size_t n_terms = count_terms(static_cast<int>(n_inputs), static_cast<int>(c.degree), c.interaction_terms);
  // Indicator columns take no powers and no products among themselves: count
  // what is left when the full count does not settle it.
  if (inputs.any() && n_terms > kMaxTerms && n_terms < 50 * kMaxTerms)
    n_terms = polynomial::polynomial_terms(static_cast<int>(n_inputs), static_cast<int>(c.degree),
                                           c.interaction_terms, groups)
                  .size();
  // Checked before any fitting, so an oversized request fails without training a single model.
  if (n_terms > kMaxTerms)
    throw ValueError("A polynomial of degree " + std::to_string(c.degree) + " in " + std::to_string(n_inputs) +
                     " inputs has " + std::to_string(n_terms) + " terms; at most " + std::to_string(kMaxTerms) +
                     " are allowed (select fewer inputs, lower the degree or leave out interaction terms)");
  const std::vector<EvaluationData>& jobs = data.complete_evaluation_data();
  TrainingResult result;
  // Overwritten by each job, so the last one's count is reported; it stays 0 if there are no jobs.
  std::int64_t model_terms = 0;
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    context.check_cancellation();
    const EvaluationData& job = jobs[k];
    // The cancel flag goes into the fit as well, so cancellation is not limited to the check
    // between jobs.
    auto model = std::make_shared<const PolynomialSurrogateModel>(
        polynomial::fit_polynomial(inputs.any() ? inputs.one_hot(job.X_train, true) : job.X_train, job.y_train,
                                   static_cast<int>(c.degree), c.interaction_terms, c.alpha, context.cancel_flag(),
                                   groups),
        inputs.any() ? inputs : CategoricalInputs{});
    // Scored through the wrapper on raw inputs, so the figures cover the same encoding path as
    // later predictions.
    const FitQuality train = fit_quality(job.y_train, model->predict(job.X_train), job.y_scale);
    const FitQuality val = fit_quality(job.y_val, model->predict(job.X_val), job.y_scale);
    model_terms = static_cast<std::int64_t>(model->model.n_terms());
    result.metrics.insert_or_assign(job.eval_id, rmse_metrics(job.eval_id, train, val));
    // The pointer is moved away here, so the scoring and the term count above must come first. A
    // repeated eval_id replaces the earlier entry.
    result.models.insert_or_assign(job.eval_id, std::move(model));
    context.update_progress(100.0 * static_cast<double>(k + 1) / static_cast<double>(jobs.size()),
                            "Trained " + std::to_string(k + 1) + " of " + std::to_string(jobs.size()) + " models");
  }
  result.hyperparameters = json::object{{"degree", c.degree},
                                        {"interaction_terms", c.interaction_terms},
                                        {"alpha", c.alpha},
                                        {"n_terms", model_terms}};
  if (inputs.any()) result.hyperparameters["categorical_encoding"] = "one_hot_first_level_reference";
  return result;
}

Eigen::VectorXd PolynomialFamily::predict(const SurrogateModel& model, const DataMatrix& X, std::int64_t) const {
  return model_as<PolynomialSurrogateModel>(model).predict(X);
}

std::vector<std::uint8_t> PolynomialFamily::serialize(const SurrogateModel& model) const {
  const auto& m = model_as<PolynomialSurrogateModel>(model);
  std::vector<std::uint8_t> inner = polynomial::to_bytes(m.model);
  // Without categorical inputs the bytes are the bare polynomial's, with no wrapper; deserialize
  // tells the two forms apart by is_wrapped.
  return m.inputs.any() ? m.inputs.wrap(inner) : inner;
}

SurrogateModelPtr PolynomialFamily::deserialize(std::span<const std::uint8_t> bytes) const {
  if (!CategoricalInputs::is_wrapped(bytes))
    return std::make_shared<const PolynomialSurrogateModel>(polynomial::from_bytes(bytes));
  auto [inputs, inner] = CategoricalInputs::unwrap(bytes, "Polynomial");
  polynomial::PolynomialModel m = polynomial::from_bytes(inner);
  // The two parts are decoded separately, so their widths are compared here; a mismatch would
  // otherwise surface only when predict hands the polynomial a matrix with the wrong number of
  // columns.
  if (static_cast<std::size_t>(m.n_inputs) != inputs.encoded_groups(true).size())
    throw ValueError("Polynomial model bytes are corrupt (the encoded inputs do not match the categorical levels)");
  return std::make_shared<const PolynomialSurrogateModel>(std::move(m), std::move(inputs));
}

}  // namespace tarnova::builtin::polynomial_surrogate
