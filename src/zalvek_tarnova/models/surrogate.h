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

  boost::json::object to_json() const;
  static NormalizationParams from_json(const json::value& v, std::string_view where);
  static const records::RecordDef<NormalizationParams>& record_def();
  friend bool operator==(const NormalizationParams&, const NormalizationParams&) = default;
};

struct SurrogateVariableInfo {
  std::int64_t param_id = 0;
  std::string name{};
  std::optional<double> lower_bound{};
  std::optional<double> upper_bound{};
  std::optional<std::int64_t> dbid{};

  boost::json::object to_json() const;
  static SurrogateVariableInfo from_json(const json::value& v, std::string_view where);
  static const records::RecordDef<SurrogateVariableInfo>& record_def();
  friend bool operator==(const SurrogateVariableInfo&, const SurrogateVariableInfo&) = default;
};

struct SurrogateEvaluationInfo {
  std::int64_t param_id = 0;
  std::string name{};
  bool is_objective = false;
  bool is_constraint = false;
  std::optional<std::int64_t> dbid{};

  boost::json::object to_json() const;
  static SurrogateEvaluationInfo from_json(const json::value& v, std::string_view where);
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

  boost::json::object to_json() const;
  static SurrogateTrainingMetrics from_json(const json::value& v, std::string_view where);
  static const records::RecordDef<SurrogateTrainingMetrics>& record_def();
  friend bool operator==(const SurrogateTrainingMetrics&, const SurrogateTrainingMetrics&) = default;
};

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
  std::optional<boost::json::array> loss_history;  // lists of JSON objects
  std::optional<boost::json::array> tuning_history{};
  std::optional<boost::json::array> candidate_models_data{};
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

  void write_json(json::Writer& w) const;
  std::string to_json(json::Style style = json::Style::Compact) const;
  // A missing required member or a malformed record fails the whole read (ValueError).
  static Surrogate from_json(const json::value& v);
};

// Writers and readers of the id-keyed maps (keys as decimal text), shared with
// the surrogate store's metadata.
boost::json::value normalization_params_to_json(const std::optional<IdMap<NormalizationParams>>& m);
boost::json::object training_metrics_to_json(const IdMap<SurrogateTrainingMetrics>& m);

// Published records of the surrogate JSON form; `record_def().json_schema()`
// gives each one's JSON Schema, with the nested records under "$defs".
struct SurrogateParameterSchema {
  std::int64_t id = 0;
  std::string name{};
  std::string type{};
  std::optional<double> lower_bound{};
  std::optional<double> upper_bound{};
  bool is_objective = false;
  bool is_constraint = false;
  std::optional<std::int64_t> zalvek_dbid{};
  static const records::RecordDef<SurrogateParameterSchema>& record_def();
};

struct SurrogateRegistrySchema {
  std::vector<SurrogateParameterSchema> parameters{};
  static const records::RecordDef<SurrogateRegistrySchema>& record_def();
};

struct SurrogateSchema {
  std::string type = "Surrogate";
  std::string name{};
  std::optional<std::string> description{};
  std::string created_date{};
  std::string updated_date{};
  std::string model_type{};
  std::int64_t n_training_designs = 0;
  std::int64_t n_validation_designs = 0;
  std::optional<std::int64_t> n_test_designs{};
  std::int64_t n_variables = 0;
  std::int64_t n_evaluations = 0;
  std::vector<SurrogateVariableInfo> variables{};
  std::vector<std::int64_t> variable_param_ids{};
  std::vector<SurrogateEvaluationInfo> evaluations{};
  std::vector<std::int64_t> evaluation_param_ids{};
  IdMap<SurrogateTrainingMetrics> training_metrics{};
  boost::json::object hyperparameters{};
  SurrogateRegistrySchema registry{};
  std::optional<std::vector<boost::json::object>> loss_history{};
  std::optional<std::vector<boost::json::object>> tuning_history{};
  std::optional<std::vector<boost::json::object>> candidate_models_data{};
  bool has_models = true;
  static const records::RecordDef<SurrogateSchema>& record_def();
};

}  // namespace tarnova
