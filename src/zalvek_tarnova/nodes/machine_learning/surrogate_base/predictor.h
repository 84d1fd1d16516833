#pragma once
// SurrogatePredictor: a trained `Surrogate` put to use away from the node that
// trained it. Its models are rebuilt once by the surrogate's model family,
// found by the surrogate's model type among the registered node types'
// families (built in or a plug-in), and predict with the normalisation the
// training recorded; no node is built.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zalvek_tarnova/models/dataset.h"
#include "zalvek_tarnova/models/surrogate.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/trained_surrogate.h"
#include "zalvek_tarnova/nodes/node_base.h"

namespace tarnova::surrogate_base {

class SurrogatePredictor {
 public:
  // Fails with a ValueError when no registered node type trains the
  // surrogate's model family, or when its models cannot be read.
  explicit SurrogatePredictor(std::shared_ptr<const Surrogate> surrogate);

  const Surrogate& surrogate() const { return trained_->surrogate(); }
  const TrainedSurrogate& trained() const { return *trained_; }
  const TrainedSurrogatePtr& trained_ptr() const { return trained_; }
  // The registry key of the node type whose family rebuilt the models.
  const std::string& node_type() const { return node_type_; }
  // Whether the family gives a predictive standard deviation.
  bool has_std() const { return has_std_; }

  // Predictions of evaluation `eval_param_id` for designs in the user's units
  // (columns: the surrogate's inputs in input order). Safe to call from
  // several threads at once: the models are read only.
  ComparisonPrediction predict(std::int64_t eval_param_id, const DataMatrix& X, bool with_std) const;

 private:
  TrainedSurrogatePtr trained_;
  std::string node_type_;
  bool has_std_ = false;
};

// The trained surrogate on input port `key`; fails asking for one when the
// port holds none.
std::shared_ptr<const Surrogate> input_surrogate(const NodeInputs& inputs, std::string_view key = "surrogate");

// The data set's column for each of the surrogate's inputs, in input order:
// the column of the same parameter id when it holds the same variable (a
// design variable of the same name or database id), else the first column of
// the same name. Fails naming the inputs it lacks.
std::vector<Eigen::Index> surrogate_input_columns(const DataSet& dataset, const Surrogate& surrogate);

}  // namespace tarnova::surrogate_base
