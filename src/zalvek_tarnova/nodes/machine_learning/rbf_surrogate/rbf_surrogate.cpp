// RBF surrogate: one radial basis function interpolant per evaluation. Fast to
// train (one dense solve) and exact at the training designs unless smoothed;
// with auto_select it tries every kernel at several smoothings and keeps the
// one with the smallest validation error. The family is rbf_family.h.
#include "rbf_family.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/plugin.h"

namespace tarnova::builtin::rbf_surrogate {

struct RbfSurrogateMetadata : MetadataRecord<RbfSurrogateMetadata, SurrogateMetadataBase> {
  // Held as text and filled from the configuration, so under auto_select it can differ from the
  // kernel of the trained models.
  std::string kernel;
  double epsilon = 1.0;
  std::int64_t degree = 1;
  double smoothing = 0.0;
  bool auto_select = false;

  static const records::RecordDef<RbfSurrogateMetadata>& record_def() {
    using M = RbfSurrogateMetadata;
    static const auto def = records::RecordDef<M>("RbfSurrogateMetadata", "A radial basis function surrogate training.")
                                .base<SurrogateMetadataBase>()
                                .field("kernel", &M::kernel,
                                       {.required = true,
                                        .description = "Kernel configured (auto_select: see "
                                                       "the hyperparameters for the choice)"})
                                .field("epsilon", &M::epsilon, {.required = true})
                                .field("degree", &M::degree, {.required = true})
                                .field("smoothing", &M::smoothing, {.required = true})
                                .field("auto_select", &M::auto_select, {.required = true})
                                .extra(records::Extra::Forbid);
    return def;
  }
};

class RbfSurrogateNode : public SurrogateNode<RbfFamily> {
 public:
  using SurrogateNode::SurrogateNode;

 protected:
  // Adds to the base class's set each option that this node defines, as they all influence the
  // fit. A new option that changes the model belongs here as well.
  std::set<std::string> _invalidating_fields() const override {
    auto fields = SurrogateBaseNode::_invalidating_fields();
    fields.insert({"kernel", "epsilon", "degree", "smoothing", "auto_select"});
    return fields;
  }

  awaitable<std::shared_ptr<const NodeMetadataBase>> _build_metadata(const TrainingRun& run) override {
    const auto& c = run.data->config_as<RbfSurrogateConfig>();
    auto m = std::make_shared<RbfSurrogateMetadata>();
    fill_metadata(*m, run);
    m->kernel = rbf::kernel_name(c.kernel);
    m->epsilon = c.epsilon;
    m->degree = c.degree;
    m->smoothing = c.smoothing;
    m->auto_select = c.auto_select;
    co_return m;
  }
};

TARNOVA_CONFIG_CLASS(RbfSurrogateConfig);
TARNOVA_SURROGATE_NODE_CLASS(RbfSurrogateNode);
TARNOVA_METADATA_CLASS(RbfSurrogateMetadata);

}  // namespace tarnova::builtin::rbf_surrogate
