#pragma once
// An example model family: the prediction for a design is the target of the
// nearest training design (Euclidean distance in the stored inputs).
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/model_family.h"

namespace nearest {

using namespace tarnova;
using namespace tarnova::surrogate_base;

struct NearestModel : SurrogateModel {
  DataMatrix X;       // training inputs, one row per design
  Eigen::VectorXd y;  // their targets
};

class NearestFamily : public ModelFamily {
 public:
  std::string model_type() const override { return "nearest"; }
  TrainingResult train(const TrainingData& data, const ComputeContext& context) const override;
  Eigen::VectorXd predict(const SurrogateModel& model, const DataMatrix& X, std::int64_t) const override;
  std::vector<std::uint8_t> serialize(const SurrogateModel& model) const override;
  SurrogateModelPtr deserialize(std::span<const std::uint8_t> bytes) const override;
};

}  // namespace nearest
