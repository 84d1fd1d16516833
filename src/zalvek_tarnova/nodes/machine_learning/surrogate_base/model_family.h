#pragma once
// A model family: the code that trains one model per evaluation, predicts with
// it and turns it into bytes and back. The surrogate base node runs the family
// around its own pipeline (checks, input selection, normalisation, the
// `Surrogate`), and a stored `Surrogate` is put to use by its family alone,
// found by the surrogate's `model_type`, without any node.
//
// A family is stateless and shared: everything a training yields comes back
// in its TrainingResult, and every operation is const and safe to call from
// several threads at once (the models are read only).
//
//   class FitFamily : public ModelFamily {
//     std::string model_type() const override { return "fit"; }
//     TrainingResult train(const TrainingData& data, const ComputeContext& context) const override;
//     Eigen::VectorXd predict(const SurrogateModel& model, const DataMatrix& X, std::int64_t) const override;
//     std::vector<std::uint8_t> serialize(const SurrogateModel& model) const override;
//     SurrogateModelPtr deserialize(std::span<const std::uint8_t> bytes) const override;
//   };
#include <Eigen/Core>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zalvek_tarnova/models/dataset.h"
#include "zalvek_tarnova/models/surrogate.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/training_data.h"
#include "zalvek_tarnova/nodes/node_base.h"
#include "zalvek_tarnova/tasks/compute.h"

namespace tarnova::surrogate_base {

// ---------------------------------------------------------------------------
// Configuration

// What every surrogate node type's configuration holds; a family reads its
// own fields from a record derived from it.
struct SurrogateBaseNodeConfig : ConfigRecord<SurrogateBaseNodeConfig> {
  std::vector<std::int64_t> evaluation_param_ids;
  std::vector<std::int64_t> input_param_ids;
  std::int64_t cv_folds = 5;
  static const records::RecordDef<SurrogateBaseNodeConfig>& record_def();
};

// Base of a concrete node type's configuration; its record_def() starts with
// `.base<SurrogateBaseNodeConfig>()`.
template <class Derived>
using SurrogateConfigRecord = ConfigRecord<Derived, SurrogateBaseNodeConfig>;

// ---------------------------------------------------------------------------
// Models

// A trained model of a family; only the family that made it reads it.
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
// Training

// The columns of parameters `param_ids` of a data set, rows in its order,
// columns in the order of the ids; KeyError when it lacks one.
DataMatrix selected_columns(const DataSet& dataset, const std::vector<std::int64_t>& param_ids);

// What a family trains from, read only (also on a compute thread): the node's
// configuration as it was when the training began, the data sets, the inputs
// chosen, the normalisation derived from the training data set and each
// evaluation's complete designs.
struct TrainingData {
  std::shared_ptr<const NodeConfig> config;
  std::shared_ptr<const DataSet> train, val;
  std::shared_ptr<const DataSet> test;  // null without a test data set
  // The inputs, in input order (the order of the model inputs).
  std::vector<std::int64_t> variable_param_ids;
  // One model per entry, in this order.
  std::vector<std::int64_t> evaluation_param_ids;
  // Per evaluation, where the training data is normalised.
  IdMap<NormalizationParams> normalization;

  // The configuration as the family's own record; TypeError when it is another.
  template <class C>
  const C& config_as() const {
    auto p = dynamic_cast<const C*>(config.get());
    if (!p) throw TypeError("The surrogate configuration is not a " + C::record_def().name());
    return *p;
  }
  // The selected input columns of any data set, rows in its order, columns in
  // input order; KeyError when it lacks one.
  DataMatrix selected_X(const DataSet& dataset) const { return selected_columns(dataset, variable_param_ids); }
  // Each evaluation's complete designs (no NaN in an input or the target),
  // in evaluation order; raises what their extraction raised (ValueError for
  // an evaluation without a complete training design).
  const std::vector<EvaluationData>& complete_evaluation_data() const;

  // Extracts the complete designs from the data sets, once the members above
  // are set. The training data's owner does it where the data sets were made:
  // on the event loop the copies take memory the loop's allocator arena has
  // free, while on a compute thread they grew that thread's arena (a
  // 100,000-design training peaked 35 MB higher and kept 30 MB more after
  // it). A failure is kept for complete_evaluation_data(), so that a family
  // that never asks never fails by it.
  void extract_complete_designs();

 private:
  std::vector<EvaluationData> complete_;
  std::exception_ptr complete_error_;
};

// What a training yields besides the models: the figures and histories the
// family has, stored in the Surrogate as they are.
struct TrainingResult {
  SurrogateModels models;
  // Measured per model; a model without an entry is reported with the design
  // counts and metrics 0.0 named "N/A".
  IdMap<tarnova::SurrogateTrainingMetrics> metrics;
  json::object hyperparameters;
  std::optional<std::vector<json::object>> loss_history;
  std::optional<std::vector<json::object>> tuning_history;
  std::optional<std::vector<json::object>> candidate_models_data;
};

// ---------------------------------------------------------------------------
// The family

class ModelFamily {
 public:
  virtual ~ModelFamily();

  // A short name of the family; recorded as the Surrogate's `model_type`,
  // by which a stored surrogate finds its family again.
  virtual std::string model_type() const = 0;

  // One model per entry of `data.evaluation_param_ids`, in the space of the
  // stored data. Runs on a compute thread: calls context.check_cancellation()
  // now and then and may report progress with context.update_progress().
  virtual TrainingResult train(const TrainingData& data, const ComputeContext& context) const = 0;

  // One prediction per row of X (rows designs, columns the inputs in input
  // order), in the stored spaces.
  virtual Eigen::VectorXd predict(const SurrogateModel& model, const DataMatrix& X,
                                  std::int64_t eval_param_id) const = 0;
  // Means and, for a family that has them, predictive standard deviations;
  // by default the means of predict() and no deviations.
  virtual ComparisonPrediction predict_with_std(const SurrogateModel& model, const DataMatrix& X,
                                                std::int64_t eval_param_id) const;
  // Whether a prediction of several rows at once equals, bit for bit, the
  // predictions of each row alone; a batch is then predicted in one call
  // instead of one per design.
  virtual bool predicts_rows_independently() const { return false; }
  // The model conditioned on further designs with its hyperparameters kept
  // (rows of X and targets y, in the stored spaces): what a batch of
  // proposals believes about designs not yet evaluated. Null for a family
  // that cannot, the default.
  virtual SurrogateModelPtr condition(const SurrogateModel& model, const DataMatrix& X,
                                      const Eigen::VectorXd& y) const;
  // Held-out predictions (means and, where the family has them, deviations)
  // of each of the model's own training designs, in the stored output space
  // and in the order of the evaluation's complete training designs, computed
  // in closed form at the fitted hyperparameters; nullopt for a family that
  // cannot (its cross-validation refits on folds instead), the default.
  virtual std::optional<ComparisonPrediction> leave_one_out(const SurrogateModel& model) const;
  // Whether a model without leave-one-out predictions is cross-validated by
  // training the family again on folds; false for a model whose training is
  // too long to repeat per fold (its cross-validation is then left out). Yes
  // by default.
  virtual bool cross_validates_by_refitting(const SurrogateModel&) const { return true; }

  virtual std::vector<std::uint8_t> serialize(const SurrogateModel& model) const = 0;
  // A model that predicts as the serialised one did; raises on bytes it cannot read.
  virtual SurrogateModelPtr deserialize(std::span<const std::uint8_t> bytes) const = 0;
};

using ModelFamilyPtr = std::shared_ptr<const ModelFamily>;

// The family's training on the compute pool, with the current task's
// cancellation and progress.
async::awaitable<std::shared_ptr<const TrainingResult>> train_off_loop(ModelFamilyPtr family,
                                                                      std::shared_ptr<const TrainingData> data);

// ---------------------------------------------------------------------------
// Finding a family

// Enters the family of a surrogate node class. A plug-in does it when it
// declares the class (TARNOVA_SURROGATE_NODE_CLASS, surrogate_base/plugin.h);
// a node class registered by hand is declared with it.
void declare_model_family(const NodeClass& node_class, ModelFamilyPtr family);

struct FoundFamily {
  ModelFamilyPtr family;
  std::string node_type;  // the registry key of the node type that trains it
};

// The family of the first registered node type, in registration order, whose
// declared family trains models of `model_type`; nullopt when none does.
std::optional<FoundFamily> find_model_family(const std::string& model_type);

}  // namespace tarnova::surrogate_base
