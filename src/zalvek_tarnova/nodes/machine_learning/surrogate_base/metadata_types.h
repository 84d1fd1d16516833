#pragma once
// The output metadata of surrogate node types: what a training used and what
// it achieved. Concrete node types derive their metadata record from
// SurrogateMetadataBase. The input variables are those of the stored
// `Surrogate`; the other component records share their names with its records
// but not their fields: they describe the node's training, not the stored model.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zalvek_tarnova/models/surrogate.h"
#include "zalvek_tarnova/nodes/metadata_base.h"
#include "zalvek_tarnova/platform/records.h"

namespace tarnova::surrogate_base {

// One input variable: the stored surrogate's own record.
using SurrogateVariableInfo = tarnova::SurrogateVariableInfo;

// One evaluation that the training data set offers.
struct SurrogateEvaluationInfo {
  std::int64_t param_id = 0;
  std::string name;
  bool is_objective = false;
  bool is_constraint = false;
  static const records::RecordDef<SurrogateEvaluationInfo>& record_def();
};

// The training result of one evaluation's model.
struct SurrogateTrainingMetrics {
  std::int64_t param_id = 0;
  std::int64_t n_training_samples = 0;
  std::int64_t n_validation_samples = 0;
  double train_metric = 0.0;
  double val_metric = 0.0;
  std::string metric_name = "MSE";
  static const records::RecordDef<SurrogateTrainingMetrics>& record_def();
};

struct SurrogateMetadataBase : MetadataRecord<SurrogateMetadataBase> {
  std::int64_t n_training_designs = 0;
  std::int64_t n_validation_designs = 0;
  std::int64_t n_variables = 0;
  std::vector<std::string> variable_names;
  std::vector<SurrogateVariableInfo> variables;
  std::int64_t n_models_trained = 0;
  std::vector<std::int64_t> evaluation_param_ids;
  std::vector<std::string> evaluation_names;
  // Keyed by the evaluation id as decimal text.
  records::OrderedMap<SurrogateTrainingMetrics> training_metrics;
  std::vector<SurrogateEvaluationInfo> available_evaluations;
  std::optional<std::int64_t> n_test_designs;

  static const records::RecordDef<SurrogateMetadataBase>& record_def();
  // The name under which saved caches find the record.
  static constexpr const char* kQualifiedName =
      "zalvek_tarnova.nodes.machine_learning.surrogate_base.metadata_types.SurrogateMetadataBase";
};

}  // namespace tarnova::surrogate_base
