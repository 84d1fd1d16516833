// Gaussian process surrogate: one Gaussian process per evaluation, its
// hyperparameters chosen by the log marginal likelihood. Accurate on smooth
// responses with few designs, and the only built-in family that says how sure
// it is: predicted-versus-actual carries a standard deviation per design.
// Beyond a few thousand designs it trains a sparse model on inducing points.
// The family is gaussian_process_family.h.
#include "gaussian_process_family.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/plugin.h"

namespace tarnova::builtin::gaussian_process_surrogate {

struct GaussianProcessSurrogateMetadata : MetadataRecord<GaussianProcessSurrogateMetadata, SurrogateMetadataBase> {
  std::string kernel;
  bool ard = true;
  std::string mean;
  std::int64_t n_restarts = 0;
  std::int64_t seed = 0;
  // Not required when read: outputs cached before the sparse method keep
  // their metadata (they were all exact).
  std::string method = "exact";
  std::int64_t n_inducing = 512;
  std::string inducing_selection = "kmeans++";
  std::string sparse_approximation = "vfe";
  // Per trained evaluation, in evaluation order: "exact" or "sparse".
  std::vector<std::string> methods_used;
  // With categorical inputs only: how the exact model correlates their levels.
  std::optional<std::string> categorical_kernel;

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
            .field("method", &M::method, {.description = "The configured method: exact, sparse or auto"})
            .field("n_inducing", &M::n_inducing, {.description = "The configured inducing points of a sparse model"})
            .field("inducing_selection", &M::inducing_selection,
                   {.description = "Where a sparse model's inducing points start: kmeans++ or greedy_variance"})
            .field("sparse_approximation", &M::sparse_approximation,
                   {.description = "A sparse model's objective: vfe or fitc"})
            .field("methods_used", &M::methods_used,
                   {.description = "The method each trained evaluation used (exact or sparse), in evaluation order"})
            .field("categorical_kernel", &M::categorical_kernel,
                   {.description = "Present when an input is categorical: the factor of the kernel over its levels, "
                                   "exchangeable or scaled_exchangeable (the configured categorical_kernel)",
                    .omit_when = [](const std::optional<std::string>& v) { return !v.has_value(); }})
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
                   "noise_variance_lower", "noise_variance_upper", "max_evaluations", "method", "n_inducing",
                   "sparse_max_evaluations", "inducing_selection", "sparse_approximation", "memory_budget_mib",
                   "categorical_kernel"});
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
    m->method = records::to_text(c.method);
    m->n_inducing = c.n_inducing;
    m->inducing_selection = sgp::inducing_selection_name(c.inducing_selection);
    m->sparse_approximation = sgp::approximation_name(c.sparse_approximation);
    if (run.result)
      if (const auto* k = run.result->hyperparameters.if_contains("categorical_kernel"))
        m->categorical_kernel = std::string(k->as_string());
    if (run.result) {
      const auto& models = run.result->hyperparameters.at("models").as_object();
      for (std::int64_t id : run.data->evaluation_param_ids)
        if (auto it = models.find(std::to_string(id)); it != models.end())
          m->methods_used.emplace_back(it->value().at("method").as_string());
    }
    co_return m;
  }
};

TARNOVA_CONFIG_CLASS(GaussianProcessSurrogateConfig);
TARNOVA_SURROGATE_NODE_CLASS(GaussianProcessSurrogateNode);
TARNOVA_METADATA_CLASS(GaussianProcessSurrogateMetadata);

}  // namespace tarnova::builtin::gaussian_process_surrogate
