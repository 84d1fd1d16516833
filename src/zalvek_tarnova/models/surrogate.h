#pragma once
// A trained surrogate: one encoded model per evaluation plus everything needed
// to use and explain it later, and the registry of its training data set
// (shared, not copied).
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zalvek_tarnova/models/domain.h"
#include "zalvek_tarnova/models/parameter.h"
#include "zalvek_tarnova/platform/time.h"
#include "zalvek_tarnova/platform/json.h"
#include "zalvek_tarnova/platform/records.h"

namespace tarnova {

struct NormalizationParams {
  std::vector<double> x_mean{};
  std::vector<double> x_std{};
  double y_mean = 0.0;
  double y_std = 1.0;

  static const records::RecordDef<NormalizationParams>& record_def();
  friend bool operator==(const NormalizationParams&, const NormalizationParams&) = default;
};

struct SurrogateVariableInfo {
  std::int64_t param_id = 0;
  std::string name{};
  std::optional<double> lower_bound{};
  std::optional<double> upper_bound{};
  std::optional<std::int64_t> dbid{};
  // Written for an integer or categorical variable only (models/domain.h).
  std::optional<DomainKind> domain{};
  std::optional<std::vector<std::string>> levels{};

  static const records::RecordDef<SurrogateVariableInfo>& record_def();
  // The variable's domain; continuous when the record says nothing.
  VariableDomain variable_domain() const;
  void set_domain(const VariableDomain& d);
  friend bool operator==(const SurrogateVariableInfo&, const SurrogateVariableInfo&) = default;
};

struct SurrogateEvaluationInfo {
  std::int64_t param_id = 0;
  std::string name{};
  bool is_objective = false;
  bool is_constraint = false;
  std::optional<std::int64_t> dbid{};

  static const records::RecordDef<SurrogateEvaluationInfo>& record_def();
  friend bool operator==(const SurrogateEvaluationInfo&, const SurrogateEvaluationInfo&) = default;
};

struct SurrogateTrainingMetrics {
  std::int64_t param_id = 0;
  std::int64_t n_training_samples = 0;
  std::int64_t n_validation_samples = 0;
  double train_metric = 0.0;
  double val_metric = 0.0;
  std::string metric_name = "MSE";
  std::optional<boost::json::object> additional_metrics{};

  static const records::RecordDef<SurrogateTrainingMetrics>& record_def();
  friend bool operator==(const SurrogateTrainingMetrics&, const SurrogateTrainingMetrics&) = default;
};

// The record is its own JSON form, published as SurrogateSchema (which leaves
// out the encoded models and the normalisation parameters the form carries).
struct Surrogate {
  std::string name{};
  std::optional<std::string> description{};
  TimePoint created_date = tarnova::now();
  TimePoint updated_date = created_date;
  std::string model_type{};
  std::int64_t n_training_designs = 0;
  std::int64_t n_validation_designs = 0;
  std::optional<std::int64_t> n_test_designs{};
  std::vector<SurrogateVariableInfo> variables{};
  std::vector<std::int64_t> variable_param_ids;  // the order of the model inputs
  std::vector<SurrogateEvaluationInfo> evaluations{};
  std::vector<std::int64_t> evaluation_param_ids{};
  std::optional<IdMap<NormalizationParams>> normalization_params{};
  IdMap<std::string> serialized_models;  // encoded model text per evaluation
  IdMap<SurrogateTrainingMetrics> training_metrics{};
  boost::json::object hyperparameters{};
  std::optional<std::vector<boost::json::object>> loss_history;
  std::optional<std::vector<boost::json::object>> tuning_history{};
  std::optional<std::vector<boost::json::object>> candidate_models_data{};
  std::shared_ptr<ParameterRegistry> registry = std::make_shared<ParameterRegistry>();

  std::size_t n_variables() const { return variable_param_ids.size(); }
  std::size_t n_evaluations() const { return evaluation_param_ids.size(); }
  std::size_t n_models() const { return serialized_models.size(); }

  // KeyError "No model found for param_id {param_id}" when there is none.
  std::vector<std::uint8_t> get_model_bytes(std::int64_t param_id) const;
  // Encodes and stores (replacing an earlier model); updated_date becomes now.
  void set_model_bytes(std::int64_t param_id, std::span<const std::uint8_t> model_bytes);
  // One entry per variable; an absent lower bound gives 0.0, an absent upper 1.0.
  std::pair<std::vector<double>, std::vector<double>> get_variable_bounds() const;
  boost::json::object summary() const;

  static const records::RecordDef<Surrogate>& record_def();
  void write_json(json::Writer& w) const { record_def().write(w, *this); }
  std::string to_json(json::Style style = json::Style::Compact) const { return record_def().to_text(*this, style); }
  // A missing required member or a malformed record fails the whole read (ValueError).
  static Surrogate from_json(const json::value& v) { return record_def().parse(v); }
};

// The name under which the surrogate form is published.
using SurrogateSchema = Surrogate;

}  // namespace tarnova
