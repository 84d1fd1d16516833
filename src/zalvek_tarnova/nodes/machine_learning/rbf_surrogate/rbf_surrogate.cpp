// RBF surrogate: one radial basis function interpolant per evaluation. Fast to
// train (one dense solve) and exact at the training designs unless smoothed;
// with auto_select it tries every kernel at several smoothings and keeps the
// one with the smallest validation error.
#include <cmath>

#include "rbf_model.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/node_base.h"
#include "zalvek_tarnova/nodes/plugin.h"
#include "zalvek_tarnova/tasks/compute.h"

// Pairs each kernel with the text that stands for it in records. The specialisation has to come
// before RbfSurrogateConfig, whose record definition uses the enum as a field type. A kernel added
// to the enum needs an entry here, and one in kAllKernels before auto_select tries it.
template <>
struct tarnova::records::EnumTraits<tarnova::rbf::Kernel> {
  using K = tarnova::rbf::Kernel;
  static constexpr std::string_view name = "RbfKernel";
  static constexpr std::array values = {
      std::pair{K::thin_plate_spline, std::string_view("thin_plate_spline")},
      std::pair{K::cubic, std::string_view("cubic")},
      std::pair{K::quintic, std::string_view("quintic")},
      std::pair{K::multiquadric, std::string_view("multiquadric")},
      std::pair{K::inverse_multiquadric, std::string_view("inverse_multiquadric")},
      std::pair{K::gaussian, std::string_view("gaussian")},
  };
};

namespace tarnova::builtin::rbf_surrogate {

using namespace tarnova::surrogate_base;
using rbf::RbfModel;

// The saddle-point system is dense: beyond this it would take hundreds of
// megabytes and most of a minute to solve.
constexpr Eigen::Index kMaxTrainingDesigns = 5000;
// The smoothings auto_select tries with every kernel.
constexpr double kCandidateSmoothings[] = {0.0, 1e-6, 1e-4, 1e-2};

// The options of the node. Each rule below checks one field on its own, so epsilon must be valid
// even for a kernel that has no shape parameter: epsilon 0 is refused with cubic too.
struct RbfSurrogateConfig : SurrogateConfigRecord<RbfSurrogateConfig> {
  rbf::Kernel kernel = rbf::Kernel::thin_plate_spline;
  double epsilon = 1.0;
  std::int64_t degree = 1;
  double smoothing = 0.0;
  // Replaces only kernel and smoothing by a search; epsilon and degree still apply to every
  // candidate.
  bool auto_select = false;

  static const records::RecordDef<RbfSurrogateConfig>& record_def() {
    using C = RbfSurrogateConfig;
    static const auto def =
        records::RecordDef<C>("RbfSurrogateConfig", "Radial basis function interpolation per evaluation.")
            .base<SurrogateBaseNodeConfig>()
            .field("kernel", &C::kernel,
                   {.description = "Radial basis function: thin_plate_spline, cubic, quintic, multiquadric, "
                                   "inverse_multiquadric or gaussian"})
            .field("epsilon", &C::epsilon,
                   {.description = "Shape parameter of multiquadric, inverse_multiquadric and gaussian, in inverse "
                                   "units of the training designs' range per input (larger: narrower functions)",
                    .rules = {[](const double& e) {
                      // Written as a negated comparison so that NaN, which compares false with
                      // everything, is refused; infinity passes the comparison and is stopped by
                      // isfinite.
                      if (!(e > 0) || !std::isfinite(e)) throw ValueError("epsilon must be a finite number > 0");
                    }},
                    .extra_schema = {{"exclusiveMinimum", 0}}})
            .field("degree", &C::degree,
                   {.description = "Degree of the polynomial tail: -1 (none), 0 (constant) or 1 (linear)",
                    .rules = {[](const std::int64_t& d) {
                      // This range also makes the later narrowing of degree to int lossless.
                      if (d < -1 || d > 1) throw ValueError("degree must be -1, 0 or 1");
                    }},
                    .extra_schema = {{"minimum", -1}, {"maximum", 1}}})
            .field("smoothing", &C::smoothing,
                   {.description = "Added to the diagonal of the system: 0 interpolates the training designs "
                                   "exactly, larger values give a smoother surface that no longer passes through them",
                    .rules = {[](const double& s) {
                      if (!(s >= 0) || !std::isfinite(s)) throw ValueError("smoothing must be a finite number >= 0");
                    }},
                    .extra_schema = {{"minimum", 0}}})
            .field("auto_select", &C::auto_select,
                   {.description = "Try every kernel with smoothing 0, 1e-6, 1e-4 and 1e-2 and keep the one with the "
                                   "smallest validation RMSE (kernel and smoothing above are then ignored)"});
    return def;
  }
};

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

// Gives an RbfModel the common SurrogateModel base, so that the node can hand it out through
// shared pointers and get it back with model_as.
struct RbfSurrogateModel : SurrogateModel {
  explicit RbfSurrogateModel(RbfModel m) : model(std::move(m)) {}
  RbfModel model;
};

// One kernel and smoothing pair tried by auto_select. When fit_rbf throws a ValueError, both
// errors stay empty and the text of the exception is kept instead.
struct Candidate {
  rbf::Kernel kernel;
  double smoothing;
  std::optional<double> train_rmse, val_rmse;
  std::string error;
};

// The result for one evaluation. Without auto_select, candidates stays empty and chosen has no
// meaning; otherwise chosen is the index in candidates of the fit that model holds.
struct Trained {
  std::int64_t eval_id = 0;
  std::shared_ptr<const RbfSurrogateModel> model;
  FitQuality train, val;
  std::vector<Candidate> candidates;
  std::size_t chosen = 0;
};

// A plain copy of the options, so that the work run off the loop does not read the node's
// configuration.
struct Settings {
  rbf::Kernel kernel;
  double epsilon, smoothing;
  int degree;
  bool auto_select;
};

// Fits one evaluation, either once with the configured kernel and smoothing or by a search over 6
// kernels times 4 smoothings, 24 fits in all. Both ways end in the same quality measurement, and a
// model is set whenever the function returns.
Trained train_one(const EvaluationData& job, const Settings& s, const ComputeContext& context) {
  Trained t;
  t.eval_id = job.eval_id;
  if (!s.auto_select) {
    t.model = std::make_shared<const RbfSurrogateModel>(
        rbf::fit_rbf(job.X_train, job.y_train, s.kernel, s.epsilon, s.degree, s.smoothing, context.cancel_flag()));
  } else {
    // Without validation rows the candidates cannot be ranked, so this fails before any fit is
    // spent.
    if (job.X_val.rows() == 0)
      throw ValueError("auto_select chooses by the validation error, but evaluation " + std::to_string(job.eval_id) +
                       " has no complete validation design");
    double best = INFINITY;
    for (rbf::Kernel k : rbf::kAllKernels) {
      for (double smoothing : kCandidateSmoothings) {
        // Checked between candidates; the flag passed to fit_rbf covers a cancellation during a
        // solve.
        context.check_cancellation();
        Candidate c{k, smoothing, std::nullopt, std::nullopt, ""};
        try {
          auto m = std::make_shared<const RbfSurrogateModel>(
              rbf::fit_rbf(job.X_train, job.y_train, k, s.epsilon, s.degree, smoothing, context.cancel_flag()));
          // The training error is only reported. It takes no part in the choice, since an
          // interpolant without smoothing passes through its own designs.
          c.train_rmse = fit_quality(job.y_train, m->model.predict(job.X_train), job.y_scale).rmse;
          c.val_rmse = fit_quality(job.y_val, m->model.predict(job.X_val), job.y_scale).rmse;
          // The strict comparison keeps the earlier candidate on a tie: if index 0 and index 4
          // both score 0.12, index 0 stays chosen. A candidate with an error that is not finite
          // can never win.
          if (std::isfinite(*c.val_rmse) && *c.val_rmse < best) {
            best = *c.val_rmse;
            t.model = std::move(m);
            // The candidate is appended only after this block, so the current size is the index it
            // will get. Cubic at 1e-4, for example, gets 1 * 4 + 2 = 6.
            t.chosen = t.candidates.size();
          }
        } catch (const ValueError& e) {
          // A candidate that cannot be solved (duplicates without smoothing) is
          // listed with its reason; the others still compete.
          c.error = e.what();
        }
        // Appended outside the try block so that failed candidates are listed too, which keeps the
        // indices in step with chosen.
        t.candidates.push_back(std::move(c));
      }
    }
    if (!t.model)
      throw ValueError("No radial basis function candidate could be fitted for evaluation " +
                       std::to_string(job.eval_id) + ": " + t.candidates.front().error);
  }
  // Measured again on the model that was kept, as the search stores only RMSE values per
  // candidate. Without auto_select the validation matrix may have no rows here.
  t.train = fit_quality(job.y_train, t.model->model.predict(job.X_train), job.y_scale);
  t.val = fit_quality(job.y_val, t.model->model.predict(job.X_val), job.y_scale);
  return t;
}

// Connects the RBF fit to the surrogate base node. _train_models fills hyper_ and candidates_, and
// the two getters below return them, so they describe the latest training that completed.
class RbfSurrogateNode : public SurrogateBaseNode {
 public:
  using SurrogateBaseNode::SurrogateBaseNode;

 protected:
  // Adds to the base class's set each option that this node defines, as they all influence the
  // fit. A new option that changes the model belongs here as well.
  std::set<std::string> _invalidating_fields() const override {
    auto fields = SurrogateBaseNode::_invalidating_fields();
    fields.insert({"kernel", "epsilon", "degree", "smoothing", "auto_select"});
    return fields;
  }

  std::string _get_model_type_identifier() const override { return "rbf"; }

  // The data sets are taken as shared pointers by value, which keeps them alive while the
  // coroutine is suspended. The third one, unnamed, is not used for training.
  awaitable<SurrogateModels> _train_models(std::shared_ptr<const DataSet> train, std::shared_ptr<const DataSet> val,
                                           std::shared_ptr<const DataSet>) override {
    const auto& c = config_as<RbfSurrogateConfig>();
    std::vector<EvaluationData> jobs = _complete_evaluation_data(*train, *val);
    // Every evaluation is checked before any is trained, so a single oversized one refuses the
    // whole run at once. The size counts 8 bytes per entry of an n by n matrix: 6000 designs give
    // 288,000,000 bytes, reported as 274 MiB.
    for (const EvaluationData& job : jobs)
      if (job.X_train.rows() > kMaxTrainingDesigns)
        throw ValueError("Radial basis function interpolation of " + std::to_string(job.X_train.rows()) +
                         " training designs needs a dense system of " +
                         std::to_string(job.X_train.rows() * job.X_train.rows() * 8 / (1024 * 1024)) +
                         " MiB; at most " + std::to_string(kMaxTrainingDesigns) + " designs are allowed");
    const Settings settings{c.kernel, c.epsilon, c.smoothing, static_cast<int>(c.degree), c.auto_select};
    // The closure owns the jobs and the settings, so it needs nothing from the node or from this
    // frame while it runs; jobs must not be read here afterwards.
    auto work = [jobs = std::move(jobs), settings](const ComputeContext& context) {
      std::vector<Trained> out;
      for (std::size_t k = 0; k < jobs.size(); ++k) {
        context.check_cancellation();
        out.push_back(train_one(jobs[k], settings, context));
        // Counts finished models, so four evaluations report 25, 50, 75 and 100 percent.
        context.update_progress(100.0 * static_cast<double>(k + 1) / static_cast<double>(jobs.size()),
                                "Trained " + std::to_string(k + 1) + " of " + std::to_string(jobs.size()) + " models");
      }
      return out;
    };
    // The members are changed only after this point; an exception raised here leaves the results
    // of the previous training in place.
    std::vector<Trained> trained = co_await run_off_loop(std::move(work));

    SurrogateModels models;
    // Entries are appended below, so those of an earlier training have to go first.
    candidates_.clear();
    json::object per_model;
    for (auto& t : trained) {
      const RbfModel& m = t.model->model;
      _measured_metrics.insert_or_assign(t.eval_id, rmse_metrics(t.eval_id, t.train, t.val));
      // Taken from the fitted model rather than the settings, so it shows what auto_select chose
      // for this evaluation.
      per_model[std::to_string(t.eval_id)] =
          json::object{{"kernel", rbf::kernel_name(m.kernel)}, {"smoothing", m.smoothing}};
      for (std::size_t i = 0; i < t.candidates.size(); ++i) {
        const Candidate& cand = t.candidates[i];
        json::object e;
        e["param_id"] = t.eval_id;
        e["kernel"] = rbf::kernel_name(cand.kernel);
        e["smoothing"] = cand.smoothing;
        e["epsilon"] = settings.epsilon;
        e["degree"] = settings.degree;
        // An error that was not computed is left out of the entry instead of being written as
        // null.
        if (cand.train_rmse) e["train_rmse"] = *cand.train_rmse;
        if (cand.val_rmse) e["val_rmse"] = *cand.val_rmse;
        if (!cand.error.empty()) e["error"] = cand.error;
        e["selected"] = i == t.chosen;
        candidates_.push_back(std::move(e));
      }
      models.insert_or_assign(t.eval_id, std::move(t.model));
    }
    // The top level repeats the configured values; the kernel and smoothing in use per evaluation
    // are under "models".
    hyper_ = json::object{{"kernel", rbf::kernel_name(settings.kernel)},
                          {"epsilon", settings.epsilon},
                          {"degree", settings.degree},
                          {"smoothing", settings.smoothing},
                          {"auto_select", settings.auto_select},
                          {"models", std::move(per_model)}};
    co_return models;
  }

  Eigen::VectorXd _predict_single_model(const SurrogateModel& model, const DataMatrix& X, std::int64_t) const override {
    return model_as<RbfSurrogateModel>(model).model.predict(X);
  }

  // Holds because RbfModel::predict computes each row alone and in a fixed order; a batched
  // shortcut there would break this promise.
  bool _predicts_rows_independently() const override { return true; }

  std::vector<std::uint8_t> _serialize_model(const SurrogateModel& model) const override {
    return rbf::to_bytes(model_as<RbfSurrogateModel>(model).model);
  }

  SurrogateModelPtr _deserialize_model(std::span<const std::uint8_t> data) const override {
    return std::make_shared<const RbfSurrogateModel>(rbf::from_bytes(data));
  }

  json::object _get_hyperparameters() const override { return hyper_; }
  // Gives no value, rather than an empty list, when no search has run.
  std::optional<std::vector<json::object>> _get_candidate_data() const override {
    if (candidates_.empty()) return std::nullopt;
    return candidates_;
  }

  // The base fields come from fill_metadata, the rest from the configuration. The choices made by
  // auto_select are not copied here; they are found in the hyperparameters.
  awaitable<std::shared_ptr<const NodeMetadataBase>> _build_metadata(std::shared_ptr<const DataSet> train,
                                                                     std::shared_ptr<const DataSet> val,
                                                                     const SurrogateModels& trained,
                                                                     std::shared_ptr<const DataSet> test) override {
    const auto& c = config_as<RbfSurrogateConfig>();
    auto m = std::make_shared<RbfSurrogateMetadata>();
    fill_metadata(*m, *train, *val, trained, test.get());
    m->kernel = rbf::kernel_name(c.kernel);
    m->epsilon = c.epsilon;
    m->degree = c.degree;
    m->smoothing = c.smoothing;
    m->auto_select = c.auto_select;
    co_return m;
  }

 private:
  json::object hyper_;
  // One flat list over all evaluations, told apart by param_id: three evaluations searched give 72
  // entries.
  std::vector<json::object> candidates_;
};

TARNOVA_CONFIG_CLASS(RbfSurrogateConfig);
TARNOVA_NODE_CLASS(RbfSurrogateNode);
TARNOVA_METADATA_CLASS(RbfSurrogateMetadata);

}  // namespace tarnova::builtin::rbf_surrogate
