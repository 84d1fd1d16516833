/*
 * Registers a node type whose training copies the configured weight into one model per requested
 * evaluation. Prediction and comparison read that weight back from the model, and serialization
 * reduces the model to the raw bytes of the weight. Two static members, the comparison deviation
 * and the call counter, are shared by all nodes of the type and keep their values from one test to
 * the next, so a test that depends on them has to set them first.
 */
#pragma once
// A surrogate node type with a known closed form, for exact checks of what
// the base node does around the model: the model of every evaluation predicts
// w times the sum of its (stored) inputs, with a constant predictive
// deviation; training learns nothing but w from the configuration.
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

class ProbeSurrogateNode : public SurrogateBaseNode {
 public:
  using SurrogateBaseNode::SurrogateBaseNode;
  // The deviation the comparison reports in the stored space; NaN: none.
  inline static double comparison_std = 0.25;
  // Counts calls, not rows: a batch predicted in one call adds 1. Comparisons add to it too, since
  // they go through the same method.
  inline static int predict_calls = 0;

  using SurrogateBaseNode::_normalization_params;
  using SurrogateBaseNode::_variable_param_ids;

 protected:
  std::string _get_model_type_identifier() const override { return "probe_sum"; }
  awaitable<SurrogateModels> _train_models(std::shared_ptr<const DataSet>, std::shared_ptr<const DataSet>,
                                           std::shared_ptr<const DataSet>) override {
    SurrogateModels models;
    // The data sets are ignored; the ids alone decide which models exist, and no ids give an empty
    // map.
    for (std::int64_t id : surrogate_config().evaluation_param_ids)
      models.insert_or_assign(id, std::make_shared<const SumModel>(config_as<ProbeSurrogateConfig>().weight));
    co_return models;
  }
  Eigen::VectorXd _predict_single_model(const SurrogateModel& model, const DataMatrix& X,
                                        std::int64_t) const override {
    ++predict_calls;
    // One value per row: with weight 2, the row (1, 0.5) gives 3.
    return (X.rowwise().sum() * model_as<SumModel>(model).weight).eval();
  }
  ComparisonPrediction _predict_for_comparison(const SurrogateModel& model, const DataMatrix& X,
                                               std::int64_t id) const override {
    ComparisonPrediction p{_predict_single_model(model, X, id), std::nullopt};
    // NaN compares unequal even to itself, hence isnan; in that case std stays empty.
    if (!std::isnan(comparison_std)) p.std = Eigen::VectorXd::Constant(X.rows(), comparison_std);
    return p;
  }
  std::vector<std::uint8_t> _serialize_model(const SurrogateModel& model) const override {
    std::vector<std::uint8_t> out(sizeof(double));
    const double w = model_as<SumModel>(model).weight;
    // The bytes are the double as this machine holds it, with no header or version, so exactly the
    // same weight comes back.
    std::memcpy(out.data(), &w, sizeof w);
    return out;
  }
  SurrogateModelPtr _deserialize_model(std::span<const std::uint8_t> data) const override {
    // The length is checked before the copy below, which would otherwise read past the end of
    // shorter data. Any 8 bytes are accepted as a weight.
    if (data.size() != sizeof(double)) throw ValueError("a probe model is 8 bytes, got " + std::to_string(data.size()));
    double w;
    std::memcpy(&w, data.data(), sizeof w);
    return std::make_shared<const SumModel>(w);
  }
};

inline void register_probe(NodeRegistry& reg) {
  NodeMetadata m;
  m.node_type = "probe_surrogate";
  m.name = "Probe surrogate";
  m.description = "Predicts a weighted sum of its inputs";
  m.group = NodeGroup::SURROGATE;
  // The type string is both the registry key and the node_type of the metadata, so a rename has to
  // change both.
  reg.register_node("probe_surrogate", node_class<ProbeSurrogateNode>("ProbeSurrogateNode"),
                    config_class<ProbeSurrogateConfig>(), m);
}

}  // namespace tarnova::surrogate_test
