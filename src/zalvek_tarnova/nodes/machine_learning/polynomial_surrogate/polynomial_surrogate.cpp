// Polynomial surrogate: one polynomial regression per evaluation (degree 1 to
// 3, with or without interaction terms, a small ridge penalty). Exact on data
// that a polynomial of its degree describes, fast to train, and a baseline
// that other model families must beat. The family is polynomial_family.h.
#include "polynomial_family.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/plugin.h"

namespace tarnova::builtin::polynomial_surrogate {

// Copies the settings next to n_terms, the one added field that comes out of the training rather
// than the configuration.
struct PolynomialSurrogateMetadata : MetadataRecord<PolynomialSurrogateMetadata, SurrogateMetadataBase> {
  std::int64_t degree = 0;
  bool interaction_terms = true;
  double alpha = 0.0;
  std::int64_t n_terms = 0;

  static const records::RecordDef<PolynomialSurrogateMetadata>& record_def() {
    using M = PolynomialSurrogateMetadata;
    static const auto def = records::RecordDef<M>("PolynomialSurrogateMetadata", "A polynomial surrogate training.")
                                .base<SurrogateMetadataBase>()
                                .field("degree", &M::degree, {.required = true})
                                .field("interaction_terms", &M::interaction_terms, {.required = true})
                                .field("alpha", &M::alpha, {.required = true})
                                .field("n_terms", &M::n_terms, {.required = true})
                                .extra(records::Extra::Forbid);
    return def;
  }
};

class PolynomialSurrogateNode : public SurrogateNode<PolynomialFamily> {
 public:
  using SurrogateNode::SurrogateNode;

 protected:
  // These three settings each change the fitted coefficients, so they join the base class's set. A
  // new setting that alters the fit belongs here as well.
  std::set<std::string> _invalidating_fields() const override {
    auto fields = SurrogateBaseNode::_invalidating_fields();
    fields.insert({"degree", "interaction_terms", "alpha"});
    return fields;
  }

  awaitable<std::shared_ptr<const NodeMetadataBase>> _build_metadata(const TrainingRun& run) override {
    const auto& c = run.data->config_as<PolynomialSurrogateConfig>();
    auto m = std::make_shared<PolynomialSurrogateMetadata>();
    fill_metadata(*m, run);
    m->degree = c.degree;
    m->interaction_terms = c.interaction_terms;
    m->alpha = c.alpha;
    m->n_terms = run.result->hyperparameters.at("n_terms").as_int64();
    co_return m;
  }
};

TARNOVA_CONFIG_CLASS(PolynomialSurrogateConfig);
TARNOVA_SURROGATE_NODE_CLASS(PolynomialSurrogateNode);
TARNOVA_METADATA_CLASS(PolynomialSurrogateMetadata);

}  // namespace tarnova::builtin::polynomial_surrogate
