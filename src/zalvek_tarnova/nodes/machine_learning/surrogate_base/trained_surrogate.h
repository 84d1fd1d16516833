#pragma once
// TrainedSurrogate: a trained surrogate ready to predict. The `Surrogate`
// record (inputs and their order, evaluations, normalisation, the registry)
// together with its family and the family's models, rebuilt once from the
// record's bytes or kept from the training that made them. Immutable and
// shared (`std::shared_ptr<const TrainedSurrogate>`): the surrogate node's
// endpoints answer from it, and node types that take a surrogate as input
// predict with it, without any surrogate node; several threads may predict at
// once.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/model_family.h"

namespace tarnova::surrogate_base {

class TrainedSurrogate {
 public:
  // The models of a training, with the Surrogate built around them.
  TrainedSurrogate(std::shared_ptr<const Surrogate> surrogate, ModelFamilyPtr family, SurrogateModels models);

  // The surrogate's models rebuilt by `family` from their bytes. When one
  // cannot be read the value keeps no models and model_error() says why;
  // everything else is there.
  static std::shared_ptr<const TrainedSurrogate> restore(std::shared_ptr<const Surrogate> surrogate,
                                                         ModelFamilyPtr family);

  const Surrogate& surrogate() const { return *surrogate_; }
  const std::shared_ptr<const Surrogate>& surrogate_ptr() const { return surrogate_; }
  const ModelFamily& family() const { return *family_; }
  const SurrogateModels& models() const { return models_; }
  // The model of an evaluation; null when there is none.
  const SurrogateModel* model(std::int64_t eval_param_id) const;
  const std::optional<std::string>& model_error() const { return model_error_; }

  // The inputs, in input order.
  const std::vector<std::int64_t>& variable_param_ids() const { return surrogate_->variable_param_ids; }
  // The name recorded for the i-th input, or "param_{id}".
  std::string variable_name(std::size_t i) const;
  // The bounds recorded for an input (each absent where the registry had none).
  std::pair<std::optional<double>, std::optional<double>> variable_bounds(std::int64_t param_id) const;
  // The name recorded for an evaluation, or "param_{id}".
  std::string evaluation_name(std::int64_t param_id) const;
  // The parameter's id in the design application's database, as the
  // recorded registry knows it.
  std::optional<std::int64_t> recorded_dbid(std::int64_t param_id) const;
  // Per evaluation, where the training data was normalised; empty otherwise.
  const IdMap<NormalizationParams>& normalization() const;

  // (x - x_mean) / x_std per input column, when the evaluation has
  // normalisation parameters; otherwise X unchanged.
  DataMatrix normalize_input(DataMatrix X, std::int64_t eval_param_id) const;
  // p * y_std + y_mean when the evaluation has normalisation parameters.
  Eigen::VectorXd denormalize_output(Eigen::VectorXd predictions, std::int64_t eval_param_id) const;
  // The surrogate's input columns of any data set, in input order; KeyError
  // when the data set lacks one.
  DataMatrix selected_X(const DataSet& dataset) const;

  // Means and, when `with_std` and the family has them, predictive standard
  // deviations of evaluation `eval_param_id` for designs in the user's units
  // (rows designs, columns the inputs in input order): normalised, predicted
  // and de-normalised, one call for the batch when the family predicts rows
  // independently, else one call per design. KeyError (the id) without a model.
  ComparisonPrediction predict(std::int64_t eval_param_id, const DataMatrix& X, bool with_std) const;
  // The family's means and deviations for stored (already normalised)
  // inputs, in the stored output space; checked for one value per design.
  ComparisonPrediction predict_stored(const SurrogateModel& model, const DataMatrix& X,
                                      std::int64_t eval_param_id) const;

  // The models in the Surrogate's encoding (the family's bytes, gzip, base64),
  // and back.
  static IdMap<std::string> serialize_models(const ModelFamily& family, const SurrogateModels& models);
  static SurrogateModels deserialize_models(const ModelFamily& family, const IdMap<std::string>& serialized);

 private:
  std::shared_ptr<const Surrogate> surrogate_;
  ModelFamilyPtr family_;
  SurrogateModels models_;
  std::optional<std::string> model_error_;
  // Read from the record once: what the endpoints look up per id.
  IdMap<std::pair<std::optional<double>, std::optional<double>>> bounds_;
  IdMap<std::string> evaluation_names_;
};

using TrainedSurrogatePtr = std::shared_ptr<const TrainedSurrogate>;

// TrainedSurrogate::restore, printing "Warning: Failed to deserialize models
// from cache: {why}" to standard output when the models cannot be read.
TrainedSurrogatePtr restore_trained_surrogate(std::shared_ptr<const Surrogate> surrogate, ModelFamilyPtr family);

}  // namespace tarnova::surrogate_base
