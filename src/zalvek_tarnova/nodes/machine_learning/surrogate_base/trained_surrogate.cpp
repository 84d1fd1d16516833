/*
 * Turns a surrogate record and a model family into an object that predicts in the user's units.
 * restore() rebuilds the models from the record's texts and hands them to the constructor, which
 * indexes bounds and evaluation names by parameter id. A prediction then looks up the evaluation's
 * model, normalises the inputs, asks the family and scales the result back; an evaluation without
 * normalisation parameters passes both scalings unchanged. After construction the members stay as
 * they are, except that restore() sets the error text before it returns the object as const.
 */
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/trained_surrogate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "zalvek_tarnova/models/codec.h"
#include "zalvek_tarnova/platform/errors.h"

namespace tarnova::surrogate_base {

namespace {

std::string surrogate_id_text(std::int64_t id) { return std::to_string(id); }

// normalization() returns this by reference, so the empty map has to outlive the call, hence the
// static.
const IdMap<NormalizationParams>& no_normalization() {
  static const IdMap<NormalizationParams> none;
  return none;
}

void check_count(const ComparisonPrediction& p, Eigen::Index rows) {
  if (p.mean.size() != rows || (p.std && p.std->size() != rows))
    throw ValueError("The model gave " + std::to_string(p.mean.size()) + " predictions for " + std::to_string(rows) +
                     " designs");
}

}  // namespace

// The checks read the members because the parameters have been moved from by then. A null
// surrogate or family throws before the record is read.
TrainedSurrogate::TrainedSurrogate(std::shared_ptr<const Surrogate> surrogate, ModelFamilyPtr family,
                                   SurrogateModels models)
    : surrogate_(std::move(surrogate)), family_(std::move(family)), models_(std::move(models)) {
  if (!surrogate_) throw ValueError("No surrogate to predict with");
  if (!family_) throw TypeError("A trained surrogate needs its model family");
  for (const auto& v : surrogate_->variables) bounds_.insert_or_assign(v.param_id, std::pair{v.lower_bound, v.upper_bound});
  for (const auto& e : surrogate_->evaluations) evaluation_names_.insert_or_assign(e.param_id, e.name);
}

std::shared_ptr<const TrainedSurrogate> TrainedSurrogate::restore(std::shared_ptr<const Surrogate> surrogate,
                                                                  ModelFamilyPtr family) {
  // Checked here as well as in the constructor, because the record is dereferenced below before
  // the constructor runs.
  if (!surrogate) throw ValueError("No surrogate to predict with");
  if (!family) throw TypeError("A trained surrogate needs its model family");
  SurrogateModels models;
  std::optional<std::string> error;
  if (!surrogate->serialized_models.empty()) {
    try {
      models = deserialize_models(*family, surrogate->serialized_models);
    } catch (const std::exception& e) {
      error = e.what();
      models = {};
    }
  }
  // Made non-const so that the private error text can still be set before the caller gets a const
  // pointer.
  auto trained = std::make_shared<TrainedSurrogate>(std::move(surrogate), std::move(family), std::move(models));
  trained->model_error_ = std::move(error);
  return trained;
}

TrainedSurrogatePtr restore_trained_surrogate(std::shared_ptr<const Surrogate> surrogate, ModelFamilyPtr family) {
  auto restored = TrainedSurrogate::restore(std::move(surrogate), std::move(family));
  if (const auto& why = restored->model_error()) {
    const std::string line = "Warning: Failed to deserialize models from cache: " + *why + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  }
  return restored;
}

// The raw pointer stays owned by models_, so it is valid only while this object lives.
const SurrogateModel* TrainedSurrogate::model(std::int64_t eval_param_id) const {
  const SurrogateModelPtr* m = models_.find(eval_param_id);
  return m ? m->get() : nullptr;
}

// An index past the recorded variables, or an empty name, falls back to the id; at() throws when i
// is past the input ids too.
std::string TrainedSurrogate::variable_name(std::size_t i) const {
  const auto& vars = surrogate_->variables;
  if (i < vars.size() && !vars[i].name.empty()) return vars[i].name;
  return "param_" + surrogate_id_text(surrogate_->variable_param_ids.at(i));
}

std::pair<std::optional<double>, std::optional<double>> TrainedSurrogate::variable_bounds(std::int64_t id) const {
  const auto* b = bounds_.find(id);
  return b ? *b : std::pair<std::optional<double>, std::optional<double>>{};
}

std::string TrainedSurrogate::evaluation_name(std::int64_t id) const {
  const std::string* name = evaluation_names_.find(id);
  return name ? *name : "param_" + surrogate_id_text(id);
}

std::optional<std::int64_t> TrainedSurrogate::recorded_dbid(std::int64_t id) const {
  if (!surrogate_->registry) return std::nullopt;
  const Parameter* p = surrogate_->registry->get_parameter(id);
  return p ? p->zalvek_dbid : std::nullopt;
}

const IdMap<NormalizationParams>& TrainedSurrogate::normalization() const {
  return surrogate_->normalization_params ? *surrogate_->normalization_params : no_normalization();
}

// X is taken by value and scaled in place. With a mean of 10 and a deviation of 4, an input of 12
// becomes 0.5. Both statistics must have one entry per column, since the loop indexes them without
// a check of its own.
DataMatrix TrainedSurrogate::normalize_input(DataMatrix X, std::int64_t eval_param_id) const {
  const NormalizationParams* p = normalization().find(eval_param_id);
  if (!p) return X;
  if (p->x_mean.size() != static_cast<std::size_t>(X.cols()) || p->x_std.size() != static_cast<std::size_t>(X.cols()))
    throw ValueError("Normalization parameters of evaluation " + surrogate_id_text(eval_param_id) + " cover " +
                     std::to_string(p->x_mean.size()) + " inputs, the design has " + std::to_string(X.cols()));
  for (Eigen::Index j = 0; j < X.cols(); ++j) {
    const double mean = p->x_mean[static_cast<std::size_t>(j)];
    const double sd = p->x_std[static_cast<std::size_t>(j)];
    // A constant training column was scaled to 0 (a stored deviation of 0):
    // its inputs map to 0 as well, not to a division by zero.
    if (sd == 0.0)
      X.col(j).setZero();
    else
      X.col(j) = (X.col(j).array() - mean) / sd;
  }
  return X;
}

Eigen::VectorXd TrainedSurrogate::denormalize_output(Eigen::VectorXd predictions, std::int64_t eval_param_id) const {
  const NormalizationParams* p = normalization().find(eval_param_id);
  if (!p) return predictions;
  return (predictions.array() * p->y_std + p->y_mean).matrix();
}

DataMatrix TrainedSurrogate::selected_X(const DataSet& dataset) const {
  return selected_columns(dataset, surrogate_->variable_param_ids);
}

ComparisonPrediction TrainedSurrogate::predict_stored(const SurrogateModel& model, const DataMatrix& X,
                                                      std::int64_t eval_param_id) const {
  ComparisonPrediction p = family_->predict_with_std(model, X, eval_param_id);
  check_count(p, X.rows());
  return p;
}

ComparisonPrediction TrainedSurrogate::predict(std::int64_t eval_id, const DataMatrix& X, bool with_std) const {
  const SurrogateModel* model = this->model(eval_id);
  if (!model) throw KeyError(surrogate_id_text(eval_id));
  const NormalizationParams* norm = normalization().find(eval_id);
  auto predict_rows = [&](const DataMatrix& rows) {
    const DataMatrix Xn = normalize_input(rows, eval_id);
    ComparisonPrediction p = with_std ? family_->predict_with_std(*model, Xn, eval_id)
                                      : ComparisonPrediction{family_->predict(*model, Xn, eval_id), std::nullopt};
    check_count(p, rows.rows());
    return p;
  };
  ComparisonPrediction out;
  // A family whose rows influence each other gets one design per call, so a design's result does
  // not depend on the batch it came in. No rows or a single row need no such split.
  if (family_->predicts_rows_independently() || X.rows() <= 1) {
    out = predict_rows(X);
  } else {
    out.mean.resize(X.rows());
    for (Eigen::Index r = 0; r < X.rows(); ++r) {
      ComparisonPrediction p = predict_rows(X.row(r));
      out.mean(r) = p.mean(0);
      if (p.std) {
        // Filled with NaN first, so a row for which the family gives no deviation stays NaN
        // instead of holding an uninitialised number.
        if (!out.std) out.std = Eigen::VectorXd::Constant(X.rows(), std::numeric_limits<double>::quiet_NaN());
        (*out.std)(r) = (*p.std)(0);
      }
    }
  }
  out.mean = denormalize_output(std::move(out.mean), eval_id);
  // A deviation scales with the target but is not shifted by its mean: 0.5 in stored units with a
  // y_std of 4 becomes 2. The absolute value keeps the sign of the scale out of it.
  if (norm && out.std) *out.std = (out.std->array() * std::abs(norm->y_std)).matrix();
  return out;
}

IdMap<std::string> TrainedSurrogate::serialize_models(const ModelFamily& family, const SurrogateModels& models) {
  IdMap<std::string> out;
  for (const auto& [id, model] : models) out.insert_or_assign(id, encode_model(family.serialize(*model)));
  return out;
}

// The first text that fails to decode or to rebuild ends the whole call with an exception, so a
// caller gets a model for each entry or no map at all.
SurrogateModels TrainedSurrogate::deserialize_models(const ModelFamily& family,
                                                     const IdMap<std::string>& serialized) {
  SurrogateModels out;
  for (const auto& [id, text] : serialized) {
    std::vector<std::uint8_t> bytes = decode_model(text);
    SurrogateModelPtr model = family.deserialize(bytes);
    if (!model) throw ValueError("No model rebuilt for evaluation parameter " + surrogate_id_text(id));
    out.insert_or_assign(id, std::move(model));
  }
  return out;
}

}  // namespace tarnova::surrogate_base
