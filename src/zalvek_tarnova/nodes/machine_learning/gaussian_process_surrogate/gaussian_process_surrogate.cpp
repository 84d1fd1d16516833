// Gaussian process surrogate: one Gaussian process per evaluation, its
// hyperparameters chosen by the log marginal likelihood. Accurate on smooth
// responses with few designs, and the only built-in family that says how sure
// it is: predicted-versus-actual carries a standard deviation per design. The
// family is gaussian_process_family.h.
#include "gaussian_process_family.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/plugin.h"

namespace tarnova::builtin::gaussian_process_surrogate {

struct GaussianProcessSurrogateMetadata : MetadataRecord<GaussianProcessSurrogateMetadata, SurrogateMetadataBase> {
  std::string kernel;
  bool ard = true;
  std::string mean;
  std::int64_t n_restarts = 0;
  std::int64_t seed = 0;

  static const records::RecordDef<GaussianProcessSurrogateMetadata>& record_def() {
    using M = GaussianProcessSurrogateMetadata;
    static const auto def =
        records::RecordDef<M>("GaussianProcessSurrogateMetadata", "A Gaussian process surrogate training.")
            .base<SurrogateMetadataBase>()
            .field("kernel", &M::kernel, {.required = true})
            .field("ard", &M::ard, {.required = true})
            .field("mean", &M::mean, {.required = true})
            .field("n_restarts", &M::n_restarts, {.required = true})
            .field("seed", &M::seed, {.required = true})
            .extra(records::Extra::Forbid);
    return def;
  }
};

class GaussianProcessSurrogateNode : public SurrogateNode<GaussianProcessFamily> {
 public:
  using SurrogateNode::SurrogateNode;

 protected:
  std::set<std::string> _invalidating_fields() const override {
    auto fields = SurrogateBaseNode::_invalidating_fields();
    fields.insert({"kernel", "ard", "mean", "n_restarts", "seed", "length_scale_lower", "length_scale_upper",
                   "noise_variance_lower", "noise_variance_upper", "max_evaluations"});
    return fields;
  }

  awaitable<std::shared_ptr<const NodeMetadataBase>> _build_metadata(const TrainingRun& run) override {
    const auto& c = run.data->config_as<GaussianProcessSurrogateConfig>();
    auto m = std::make_shared<GaussianProcessSurrogateMetadata>();
    fill_metadata(*m, run);
    m->kernel = gp::kernel_name(c.kernel);
    m->ard = c.ard;
    m->mean = gp::mean_name(c.mean);
    m->n_restarts = c.n_restarts;
    m->seed = c.seed;
    co_return m;
  }
};

TARNOVA_CONFIG_CLASS(GaussianProcessSurrogateConfig);
TARNOVA_SURROGATE_NODE_CLASS(GaussianProcessSurrogateNode);
TARNOVA_METADATA_CLASS(GaussianProcessSurrogateMetadata);

}  // namespace tarnova::builtin::gaussian_process_surrogate
