#pragma once
// A surrogate node type with a known closed form, for exact checks of what
// the base node does around the model: the model of every evaluation predicts
// w times the sum of its (stored) inputs, with a constant predictive
// deviation; training learns nothing but w from the configuration.
#include <atomic>
#include <cstring>

#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/node_base.h"
#include "zalvek_tarnova/nodes/registry.h"

namespace tarnova::surrogate_test {

using namespace tarnova::surrogate_base;

struct ProbeSurrogateConfig : SurrogateConfigRecord<ProbeSurrogateConfig> {
  double weight = 1.0;
  static const records::RecordDef<ProbeSurrogateConfig>& record_def() {
    // Chains the fields of the base configuration, so a probe takes the common surrogate settings
    // as well as its weight.
    static const auto def = records::RecordDef<ProbeSurrogateConfig>("ProbeSurrogateConfig")
                                .base<SurrogateBaseNodeConfig>()
                                .field("weight", &ProbeSurrogateConfig::weight);
    return def;
  }
};

struct SumModel : SurrogateModel {
  explicit SumModel(double w) : weight(w) {}
  double weight;
};

class ProbeFamily : public ModelFamily {
 public:
  // The deviation the comparison reports in the stored space; NaN: none.
  inline static double comparison_std = 0.25;
  // Counted from every thread that predicts.
  inline static std::atomic<int> predict_calls = 0;

  std::string model_type() const override { return "probe_sum"; }
  TrainingResult train(const TrainingData& data, const ComputeContext&) const override {
    TrainingResult r;
    for (std::int64_t id : data.evaluation_param_ids)
      r.models.insert_or_assign(id, std::make_shared<const SumModel>(data.config_as<ProbeSurrogateConfig>().weight));
    return r;
  }
  Eigen::VectorXd predict(const SurrogateModel& model, const DataMatrix& X, std::int64_t) const override {
    ++predict_calls;
    return (X.rowwise().sum() * model_as<SumModel>(model).weight).eval();
  }
  ComparisonPrediction predict_with_std(const SurrogateModel& model, const DataMatrix& X,
                                        std::int64_t id) const override {
    ComparisonPrediction p{predict(model, X, id), std::nullopt};
    if (!std::isnan(comparison_std)) p.std = Eigen::VectorXd::Constant(X.rows(), comparison_std);
    return p;
  }
  std::vector<std::uint8_t> serialize(const SurrogateModel& model) const override {
    std::vector<std::uint8_t> out(sizeof(double));
    const double w = model_as<SumModel>(model).weight;
    std::memcpy(out.data(), &w, sizeof w);
    return out;
  }
  SurrogateModelPtr deserialize(std::span<const std::uint8_t> data) const override {
    if (data.size() != sizeof(double)) throw ValueError("a probe model is 8 bytes, got " + std::to_string(data.size()));
    double w;
    std::memcpy(&w, data.data(), sizeof w);
    return std::make_shared<const SumModel>(w);
  }
};

class ProbeSurrogateNode : public SurrogateNode<ProbeFamily> {
 public:
  ProbeSurrogateNode(std::string node_id, std::shared_ptr<const NodeConfig> config,
                     std::optional<std::string> workflow_id = std::nullopt)
      : SurrogateNode(std::move(node_id), std::move(config), std::move(workflow_id)) {
    ++constructed;
  }
  // Nodes made so far: predicting from a stored surrogate makes none.
  inline static int constructed = 0;
  inline static double& comparison_std = ProbeFamily::comparison_std;
  inline static std::atomic<int>& predict_calls = ProbeFamily::predict_calls;
};

inline void register_probe(NodeRegistry& reg) {
  NodeMetadata m;
  m.node_type = "probe_surrogate";
  m.name = "Probe surrogate";
  m.description = "Predicts a weighted sum of its inputs";
  m.group = NodeGroup::SURROGATE;
  const NodeClass& cls = node_class<ProbeSurrogateNode>("ProbeSurrogateNode");
  reg.register_node("probe_surrogate", cls, config_class<ProbeSurrogateConfig>(), m);
  declare_model_family(cls, ProbeSurrogateNode::model_family());
}

}  // namespace tarnova::surrogate_test
