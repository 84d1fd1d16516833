#pragma once
// SurrogateBaseNode: the base of every surrogate-training node type. It checks
// the training, validation and optional test data sets, chooses the input
// variables, derives the normalisation parameters, hands the training itself
// to the concrete node type and packs the trained models with their context
// into a `Surrogate`. It answers the endpoints every surrogate node type
// offers (choices before training; inputs, outputs, evaluation and the
// predicted-versus-actual diagnostic after it) and rebuilds its training state
// from a `Surrogate` after a restart or a cache hit.
//
// A concrete node type provides the model family:
//
//   struct FitConfig : SurrogateConfigRecord<FitConfig> { ... };   // model fields
//   class FitNode : public SurrogateBaseNode {
//     std::string _get_model_type_identifier() const override;
//     awaitable<SurrogateModels> _train_models(...) override;        // off the loop
//     Eigen::VectorXd _predict_single_model(...) const override;
//     std::vector<std::uint8_t> _serialize_model(...) const override;
//     SurrogateModelPtr _deserialize_model(...) const override;
//   };
//
// and may override the hooks (_build_metadata, _get_training_metrics,
// _get_hyperparameters, the histories, _predict_for_comparison).
#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zalvek_tarnova/models/dataset.h"
#include "zalvek_tarnova/models/surrogate.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/evaluation_parameter.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/metadata_types.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/training_data.h"
#include "zalvek_tarnova/nodes/node_base.h"
#include "zalvek_tarnova/nodes/operations.h"
#include "zalvek_tarnova/nodes/workflow_view.h"
#include "zalvek_tarnova/platform/async/flow.h"

namespace tarnova::surrogate_base {

// ---------------------------------------------------------------------------
// Configuration

struct SurrogateBaseNodeConfig : ConfigRecord<SurrogateBaseNodeConfig> {
  std::vector<std::int64_t> evaluation_param_ids;
  std::vector<std::int64_t> input_param_ids;
  static const records::RecordDef<SurrogateBaseNodeConfig>& record_def();
};

// Base of a concrete node type's configuration; its record_def() starts with
// `.base<SurrogateBaseNodeConfig>()`.
template <class Derived>
using SurrogateConfigRecord = ConfigRecord<Derived, SurrogateBaseNodeConfig>;

// ---------------------------------------------------------------------------
// Endpoint records

struct EvaluationChoiceResponse {
  std::int64_t param_id = 0;
  std::string name;
  bool is_objective = false;
  bool is_constraint = false;
  static const records::RecordDef<EvaluationChoiceResponse>& record_def();
};

struct EvaluationChoicesResponse {
  std::vector<EvaluationChoiceResponse> evaluations;
  std::int64_t n_evaluations = 0;
  static const records::RecordDef<EvaluationChoicesResponse>& record_def();
};

struct InputChoiceResponse {
  std::int64_t param_id = 0;
  std::string name;
  std::optional<double> lower_bound;
  std::optional<double> upper_bound;
  std::optional<std::int64_t> dbid;
  static const records::RecordDef<InputChoiceResponse>& record_def();
};

struct InputChoicesResponse {
  std::vector<InputChoiceResponse> variables;
  std::int64_t n_variables = 0;
  static const records::RecordDef<InputChoicesResponse>& record_def();
};

struct OutputVariableResponse {
  std::int64_t param_id = 0;
  std::string name;
  std::optional<std::int64_t> dbid;
  static const records::RecordDef<OutputVariableResponse>& record_def();
};

struct OutputVariablesResponse {
  std::vector<OutputVariableResponse> variables;
  std::int64_t n_variables = 0;
  static const records::RecordDef<OutputVariablesResponse>& record_def();
};

// Values keyed by parameter id, for one design or for a batch of designs.
// In JSON one object (`{"3": 0.5}`) or an array of such objects, the ids
// written as decimal text.
struct DesignValues {
  std::vector<IdMap<double>> designs;
  bool is_batch = false;
};

struct EvaluationRequest {
  DesignValues variables;
  static const records::RecordDef<EvaluationRequest>& record_def();
};

struct EvaluationResponse {
  DesignValues predictions;
  bool is_batch = false;
  static const records::RecordDef<EvaluationResponse>& record_def();
};

struct PredictedVsActualEntry {
  double actual = 0.0;
  double predicted = 0.0;
  std::optional<double> std;
  std::string split;  // "train", "val" or "test"
  static const records::RecordDef<PredictedVsActualEntry>& record_def();
};

struct PredictedVsActualParam {
  std::int64_t eval_param_id = 0;
  std::string eval_param_name;
  std::vector<PredictedVsActualEntry> entries;
  std::optional<double> r2;
  std::optional<double> rmse;
  static const records::RecordDef<PredictedVsActualParam>& record_def();
};

struct PredictedVsActualResponse {
  std::vector<PredictedVsActualParam> params;
  std::int64_t n_train = 0;
  std::int64_t n_val = 0;
  std::int64_t n_test = 0;
  static const records::RecordDef<PredictedVsActualResponse>& record_def();
};

// ---------------------------------------------------------------------------
// Models

// A trained model of a concrete node type; the base class only keeps it and
// hands it back to the type's own operations.
class SurrogateModel {
 public:
  virtual ~SurrogateModel();
};
using SurrogateModelPtr = std::shared_ptr<const SurrogateModel>;
// One model per evaluation id.
using SurrogateModels = IdMap<SurrogateModelPtr>;

// The model as its concrete type; TypeError when it is another.
template <class M>
const M& model_as(const SurrogateModel& model) {
  auto p = dynamic_cast<const M*>(&model);
  if (!p) throw TypeError("The model is not of this node type's model family");
  return *p;
}

// Predictions for stored inputs: means and, for families that have them,
// predictive standard deviations, both in the stored output space.
struct ComparisonPrediction {
  Eigen::VectorXd mean;
  std::optional<Eigen::VectorXd> std;
};

// ---------------------------------------------------------------------------
// The base node

class SurrogateBaseNode : public WorkflowNode {
 public:
  SurrogateBaseNode(std::string node_id, std::shared_ptr<const NodeConfig> config,
                    std::optional<std::string> workflow_id = std::nullopt);
  ~SurrogateBaseNode() override;

  const SurrogateBaseNodeConfig& surrogate_config() const { return config_as<SurrogateBaseNodeConfig>(); }
  // Clears the training state, then the node's own invalidation.
  awaitable<void> invalidate() override;
  PortSchema get_input_schema() const override;
  PortSchema get_output_schema() const override;

  // Input values of evaluation id `eval_param_id`'s model: (x - x_mean) / x_std
  // per column when the evaluation has normalisation parameters.
  DataMatrix _normalize_input(DataMatrix X, std::int64_t eval_param_id) const;
  // p * y_std + y_mean when the evaluation has normalisation parameters.
  Eigen::VectorXd _denormalize_output(Eigen::VectorXd predictions, std::int64_t eval_param_id) const;
  // The selected input columns of any data set, in input order; fails when
  // the data set lacks one.
  DataMatrix _get_selected_X(const DataSet& dataset) const;

  // Means and, when `with_std` and the family has them, predictive standard
  // deviations of evaluation `eval_param_id` for designs in the user's units
  // (rows designs, columns the inputs in input order): normalised, predicted
  // and de-normalised as `evaluate` does, one call for the batch when the
  // family predicts rows independently, else one call per design.
  ComparisonPrediction predict_designs(std::int64_t eval_param_id, const DataMatrix& X, bool with_std) const;
  // The model family's name, recorded as the Surrogate's `model_type`.
  std::string model_type_identifier() const { return _get_model_type_identifier(); }

  // The node model's execution, then the training state restored from a
  // cached result.
  awaitable<NodeOutputs> execute(const NodeInputs& input_data) override;

  // ---- Endpoint handlers -------------------------------------------------
  EvaluationChoicesResponse get_evaluation_choices(WorkflowView& workflow);
  InputChoicesResponse get_input_choices(WorkflowView& workflow);
  OutputVariablesResponse get_output_variables();
  InputChoicesResponse get_input_variables();
  // Predicts the designs in blocks of `kEvaluateBlockRows` (a block's answers
  // equal those of its designs alone); safe on a compute thread while the
  // node's training state stays as it is.
  EvaluationResponse evaluate(const EvaluationRequest& request);
  // The `evaluate` endpoint: a batch of more than `kEvaluateOnLoopRows`
  // designs is predicted and its answer written on the compute pool, so that
  // the event loop goes on serving other requests.
  awaitable<WrittenRecord<EvaluationResponse>> evaluate_endpoint(const EvaluationRequest& request);
  static constexpr std::size_t kEvaluateBlockRows = 16384;
  static constexpr std::size_t kEvaluateOnLoopRows = 2048;
  PredictedVsActualResponse get_predicted_vs_actual(WorkflowView& workflow);

  // Restores the node model's state, then the training state from the
  // output's (or the first cache entry's) Surrogate.
  awaitable<void> set_custom_state(const json::object& state) override;
  // Prints a warning and keeps no models when they cannot be rebuilt.
  void _restore_state_from_surrogate(const Surrogate& surrogate);

  static std::vector<NodeEndpointDefinition> get_custom_endpoints();
  static const NodeOperations& get_operations();

  // The configured evaluations as the service-wide listing shows them.
  std::vector<EvaluationParameterInfo> listed_evaluation_parameters() const;

  // ---- Training state, read-only ----------------------------------------
  const SurrogateModels& models() const { return _models; }
  const std::vector<std::int64_t>& variable_param_ids() const { return _variable_param_ids; }
  const IdMap<NormalizationParams>& normalization_params() const { return _normalization_params; }

 protected:
  awaitable<NodeOutputs> _execute_impl(const NodeInputs& input_data) override;
  std::set<std::string> _invalidating_fields() const override;

  void _extract_normalization_params(const DataSet& train);
  void _validate_datasets(const DataSet& train, const DataSet& val) const;
  void _validate_test_dataset(const DataSet& test, const DataSet& train) const;
  Surrogate _build_surrogate(const DataSet& train, const DataSet& val, const DataSet* test) const;
  IdMap<std::string> _serialize_all_models(const SurrogateModels& models) const;
  SurrogateModels _deserialize_all_models(const IdMap<std::string>& serialized) const;

  // ---- What a concrete node type provides --------------------------------
  virtual std::string _get_model_type_identifier() const = 0;
  // One model per configured evaluation id, in the space of the stored data.
  // Long work belongs on the compute pool (run_off_loop with a
  // ComputeContext, checking cancellation and reporting progress there).
  virtual awaitable<SurrogateModels> _train_models(std::shared_ptr<const DataSet> train,
                                                   std::shared_ptr<const DataSet> val,
                                                   std::shared_ptr<const DataSet> test) = 0;
  // One prediction per row of X (rows designs, columns the inputs in input order).
  virtual Eigen::VectorXd _predict_single_model(const SurrogateModel& model, const DataMatrix& X,
                                                std::int64_t eval_param_id) const = 0;
  virtual std::vector<std::uint8_t> _serialize_model(const SurrogateModel& model) const = 0;
  // Raises on bytes it cannot read.
  virtual SurrogateModelPtr _deserialize_model(std::span<const std::uint8_t> data) const = 0;

  // ---- Hooks with a default ----------------------------------------------
  // The output's metadata; none by default. fill_metadata() fills the
  // fields of SurrogateMetadataBase for records derived from it.
  virtual awaitable<std::shared_ptr<const NodeMetadataBase>> _build_metadata(
      std::shared_ptr<const DataSet> train, std::shared_ptr<const DataSet> val, const SurrogateModels& trained_models,
      std::shared_ptr<const DataSet> test);
  // Default: per trained model the measured metrics, else the design counts
  // with metrics 0.0 named "N/A".
  virtual IdMap<tarnova::SurrogateTrainingMetrics> _get_training_metrics(const DataSet& train, const DataSet& val,
                                                                         const SurrogateModels& trained_models) const;
  virtual json::object _get_hyperparameters() const { return {}; }
  virtual std::optional<std::vector<json::object>> _get_loss_history() const { return std::nullopt; }
  virtual std::optional<std::vector<json::object>> _get_tuning_history() const { return std::nullopt; }
  virtual std::optional<std::vector<json::object>> _get_candidate_data() const { return std::nullopt; }
  virtual ComparisonPrediction _predict_for_comparison(const SurrogateModel& model, const DataMatrix& X,
                                                       std::int64_t eval_param_id) const;
  // Whether a prediction of several rows at once equals, bit for bit, the
  // predictions of each row alone; `evaluate` then predicts a batch in one
  // call per evaluation instead of one per design.
  virtual bool _predicts_rows_independently() const { return false; }

  // Each configured evaluation's complete designs, for a family's fit;
  // fails for an evaluation without a complete training design.
  std::vector<EvaluationData> _complete_evaluation_data(const DataSet& train, const DataSet& val) const;

  void fill_metadata(SurrogateMetadataBase& metadata, const DataSet& train, const DataSet& val,
                     const SurrogateModels& trained_models, const DataSet* test) const;

  // ---- Training state -----------------------------------------------------
  SurrogateModels _models;
  std::vector<std::int64_t> _variable_param_ids;
  std::vector<std::string> _variable_names;
  IdMap<std::pair<std::optional<double>, std::optional<double>>> _variable_bounds;
  IdMap<std::string> _evaluation_names;
  std::shared_ptr<ParameterRegistry> _parameter_registry;
  IdMap<NormalizationParams> _normalization_params;
  std::shared_ptr<const DataSet> _test_dataset;
  // Metrics a family measured while it trained; the default
  // _get_training_metrics reports them for the models they cover. Emptied
  // before each training.
  IdMap<tarnova::SurrogateTrainingMetrics> _measured_metrics;

 private:
  std::shared_ptr<const DataSet> _get_upstream_dataset(const std::string& input_key, WorkflowView& workflow) const;
  std::optional<PredictedVsActualParam> _compute_pva_for_eval(std::int64_t eval_param_id, const DataSet& train,
                                                              const DataSet& val, const DataSet* test) const;
  // The training data set upstream of the node, for the two choices handlers.
  std::shared_ptr<const DataSet> connected_training_dataset(WorkflowView& workflow, const std::string& wanted) const;
  std::string evaluation_name(std::int64_t id) const;
  std::optional<std::int64_t> recorded_dbid(std::int64_t id) const;
  void clear_training_state();
  // The Surrogate the training state was last built from or restored from: a
  // cache hit on another one restores from that one.
  std::shared_ptr<const Surrogate> state_source_;

  // Large evaluations read the training state on a compute thread: whatever
  // replaces or clears that state (an execution, an invalidation, a restore)
  // first waits until none is running.
  awaitable<void> wait_for_off_loop_evaluations();
  std::size_t off_loop_evaluations_ = 0;
  std::shared_ptr<async::Signal> off_loop_evaluations_done_;
};

}  // namespace tarnova::surrogate_base

template <>
struct tarnova::records::Codec<tarnova::surrogate_base::DesignValues> {
  static bool parse(const json::value& v, surrogate_base::DesignValues& out, Context& cx);
  static void write(json::Writer& w, const surrogate_base::DesignValues& d);
  static json::object schema(SchemaContext& sc);
};
