#pragma once
// SurrogateBaseNode: the base of every surrogate-training node type. It checks
// the training, validation and optional test data sets, chooses the input
// variables, derives the normalisation parameters, has its model family
// train one model per evaluation on the compute pool and packs the models with
// their context into a `Surrogate`. What it trained (or restored after a
// restart or a cache hit) it holds as one immutable TrainedSurrogate, from
// which it answers the endpoints every surrogate node type offers (choices
// before training; inputs, outputs, evaluation and the predicted-versus-actual
// diagnostic after it).
//
// A concrete node type pairs a configuration record with a model family
// (model_family.h, in a unit of its own):
//
//   struct FitConfig : SurrogateConfigRecord<FitConfig> { ... };   // model fields
//   class FitNode : public SurrogateNode<FitFamily> {
//     using SurrogateNode::SurrogateNode;
//     // optionally: _invalidating_fields (the model fields), _build_metadata
//   };
//   TARNOVA_CONFIG_CLASS(FitConfig);
//   TARNOVA_SURROGATE_NODE_CLASS(FitNode);   // surrogate_base/plugin.h
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "zalvek_tarnova/models/dataset.h"
#include "zalvek_tarnova/models/surrogate.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/endpoints.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/evaluation_parameter.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/metadata_types.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/model_family.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/trained_surrogate.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/training_data.h"
#include "zalvek_tarnova/nodes/node_base.h"
#include "zalvek_tarnova/nodes/operations.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/cross_validation.h"
#include "zalvek_tarnova/nodes/workflow_view.h"

namespace tarnova::surrogate_base {

// One training as the pipeline ran it, for the output's metadata: what the
// family trained from and what it gave, with the names and bounds the
// training registry recorded.
struct TrainingRun {
  std::shared_ptr<const TrainingData> data;
  // Per input, in input order: the registry's name, or "param_{id}".
  std::vector<std::string> variable_names;
  IdMap<std::pair<std::optional<double>, std::optional<double>>> variable_bounds;
  // The registry's name of each configured evaluation it knows.
  IdMap<std::string> evaluation_names;
  std::shared_ptr<const TrainingResult> result;
  // The cross-validation of each evaluation that had one.
  std::shared_ptr<const IdMap<CrossValidation>> cross_validation;

  // The recorded name, or "param_{id}".
  std::string evaluation_name(std::int64_t id) const;
  // Per model: the family's measured metrics, else the design counts with
  // metrics 0.0 named "N/A".
  IdMap<tarnova::SurrogateTrainingMetrics> training_metrics() const;
};

class SurrogateBaseNode : public WorkflowNode {
 public:
  SurrogateBaseNode(std::string node_id, std::shared_ptr<const NodeConfig> config,
                    std::optional<std::string> workflow_id, ModelFamilyPtr family);
  ~SurrogateBaseNode() override;

  const SurrogateBaseNodeConfig& surrogate_config() const { return config_as<SurrogateBaseNodeConfig>(); }
  const ModelFamily& family() const { return *family_; }
  // What the node trained or restored last, until an invalidation; null
  // before. The endpoints answer from it.
  const TrainedSurrogatePtr& trained() const { return trained_; }

  // Drops the trained surrogate, then the node's own invalidation.
  awaitable<void> invalidate() override;
  PortSchema get_input_schema() const override;
  PortSchema get_output_schema() const override;

  // The node model's execution, then the trained surrogate restored from a
  // cached result.
  awaitable<NodeOutputs> execute(const NodeInputs& input_data) override;

  // ---- Endpoint handlers -------------------------------------------------
  EvaluationChoicesResponse get_evaluation_choices(WorkflowView& workflow);
  InputChoicesResponse get_input_choices(WorkflowView& workflow);
  OutputVariablesResponse get_output_variables();
  InputChoicesResponse get_input_variables();
  // Predicts the designs in blocks of `kEvaluateBlockRows` (a block's answers
  // equal those of its designs alone).
  EvaluationResponse evaluate(const EvaluationRequest& request);
  // The `evaluate` endpoint: a batch of more than `kEvaluateOnLoopRows`
  // designs is predicted and its answer written on the compute pool, so that
  // the event loop goes on serving other requests.
  awaitable<WrittenRecord<EvaluationResponse>> evaluate_endpoint(const EvaluationRequest& request);
  static constexpr std::size_t kEvaluateBlockRows = endpoints::kEvaluateBlockRows;
  static constexpr std::size_t kEvaluateOnLoopRows = 2048;
  PredictedVsActualResponse get_predicted_vs_actual(WorkflowView& workflow);

  // Restores the node model's state, then the trained surrogate from the
  // output's (or the first cache entry's) Surrogate.
  awaitable<void> set_custom_state(const json::object& state) override;
  // The trained surrogate rebuilt from a stored one; prints a warning and
  // keeps no models when they cannot be read.
  void _restore_state_from_surrogate(std::shared_ptr<const Surrogate> surrogate);

  static std::vector<NodeEndpointDefinition> get_custom_endpoints();
  static const NodeOperations& get_operations();

  // The configured evaluations as the service-wide listing shows them.
  std::vector<EvaluationParameterInfo> listed_evaluation_parameters() const;

 protected:
  awaitable<NodeOutputs> _execute_impl(const NodeInputs& input_data) override;
  std::set<std::string> _invalidating_fields() const override;

  void _validate_datasets(const DataSet& train, const DataSet& val) const;
  void _validate_test_dataset(const DataSet& test, const DataSet& train) const;
  // The family's model type, recorded as the Surrogate's `model_type`.
  std::string _get_model_type_identifier() const { return family_->model_type(); }
  // The family's training on the compute pool, with the task's cancellation
  // and progress; one model for every configured evaluation.
  awaitable<std::shared_ptr<const TrainingResult>> _train_models(std::shared_ptr<const TrainingData> data);

  // The output's metadata; none by default. fill_metadata() fills the fields
  // of SurrogateMetadataBase for records derived from it.
  virtual awaitable<std::shared_ptr<const NodeMetadataBase>> _build_metadata(const TrainingRun& run);
  void fill_metadata(SurrogateMetadataBase& metadata, const TrainingRun& run) const;

 private:
  // Steps of a training up to the family's: the input and data-set checks,
  // input selection, names and bounds, normalisation (printing as it goes).
  TrainingRun _prepare_training(const NodeInputs& input_data);
  // The steps after them: the Surrogate, the trained surrogate kept unless
  // the node was invalidated meanwhile, the closing lines and the output.
  NodeOutputs _finish_training(const TrainingRun& run, std::shared_ptr<const NodeMetadataBase> metadata,
                               bool still_valid);
  Surrogate _build_surrogate(const TrainingRun& run) const;
  IdMap<NormalizationParams> _extract_normalization_params(const DataSet& train,
                                                           const std::vector<std::int64_t>& variable_ids) const;
  std::shared_ptr<const DataSet> _get_upstream_dataset(const std::string& input_key, WorkflowView& workflow) const;
  // The training data set upstream of the node, for the two choices handlers.
  std::shared_ptr<const DataSet> connected_training_dataset(WorkflowView& workflow, const std::string& wanted) const;

  ModelFamilyPtr family_;
  TrainedSurrogatePtr trained_;
  // The registry of the training data set that the last training read (from
  // its input selection on, whether it then succeeded or not), until a
  // restore or an invalidation; the listing names the evaluations by it.
  std::shared_ptr<ParameterRegistry> training_registry_;
  // Counts invalidations: a training during which one came leaves no trained
  // surrogate behind.
  std::uint64_t invalidations_ = 0;
};

// The base of a node type of family `Family` (default-constructible): the
// node is made with the family, and the class offers it without a node for
// the family table (TARNOVA_SURROGATE_NODE_CLASS).
template <class Family>
class SurrogateNode : public SurrogateBaseNode {
 public:
  SurrogateNode(std::string node_id, std::shared_ptr<const NodeConfig> config,
                std::optional<std::string> workflow_id = std::nullopt)
      : SurrogateBaseNode(std::move(node_id), std::move(config), std::move(workflow_id), model_family()) {}

  static ModelFamilyPtr model_family() {
    static const ModelFamilyPtr family = std::make_shared<const Family>();
    return family;
  }
};

}  // namespace tarnova::surrogate_base
