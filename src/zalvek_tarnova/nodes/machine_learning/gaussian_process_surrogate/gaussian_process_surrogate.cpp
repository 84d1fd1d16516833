// Gaussian process surrogate: one Gaussian process per evaluation, its
// hyperparameters chosen by the log marginal likelihood. Accurate on smooth
// responses with few designs, and the only built-in family that says how sure
// it is: predicted-versus-actual carries a standard deviation per design.
#include <cmath>

#include "gp_model.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/node_base.h"
#include "zalvek_tarnova/nodes/plugin.h"
#include "zalvek_tarnova/tasks/compute.h"

// Trains one Gaussian process per evaluation and supplies the surrogate base class with
// predictions, stored bytes and reports of the training. _train_models gathers the data and
// settings on the event loop, runs all fits one after another in a single compute task, and
// returns the models. Each fit may use several threads for its starts. Back on the loop it fills
// the member reports that the hyperparameter and history getters hand out later, so those are
// empty until a training has finished in this node.
template <>
struct tarnova::records::EnumTraits<tarnova::gp::Kernel> {
  using K = tarnova::gp::Kernel;
  static constexpr std::string_view name = "GaussianProcessKernel";
  static constexpr std::array values = {
      std::pair{K::matern52, std::string_view("matern52")},
      std::pair{K::matern32, std::string_view("matern32")},
      std::pair{K::squared_exponential, std::string_view("squared_exponential")},
  };
};

// Must be seen before the configuration's record_def, which uses these names for the mean field.
template <>
struct tarnova::records::EnumTraits<tarnova::gp::Mean> {
  using M = tarnova::gp::Mean;
  static constexpr std::string_view name = "GaussianProcessMean";
  static constexpr std::array values = {
      std::pair{M::constant, std::string_view("constant")},
      std::pair{M::zero, std::string_view("zero")},
  };
};

namespace tarnova::builtin::gaussian_process_surrogate {

using namespace tarnova::surrogate_base;
using gp::GpModel;

// The kernel matrix grows with the square of the designs and its
// factorisation with the cube: beyond this a training would take minutes and
// gigabytes.
constexpr Eigen::Index kMaxTrainingDesigns = 3000;
// Memory the parallel starts may take together; fewer starts run at once when
// each needs more.
constexpr double kStartMemoryBudget = 2.0 * 1024 * 1024 * 1024;
// Square matrices one start keeps: kernel, its derivative factor, Cholesky
// factor, inverse factor and inverse.
constexpr double kMatricesPerStart = 5;

// The negated comparison also catches NaN, and isfinite catches infinity. The caller passes the
// field name because a field rule receives only the value.
void positive_finite(const double& v, const char* what) {
  if (!(v > 0) || !std::isfinite(v)) throw ValueError(std::string(what) + " must be a finite number > 0");
}

struct GaussianProcessSurrogateConfig : SurrogateConfigRecord<GaussianProcessSurrogateConfig> {
  gp::Kernel kernel = gp::Kernel::matern52;
  // Decides how many length scales a model has: one per input when true, a single shared one
  // otherwise.
  bool ard = true;
  gp::Mean mean = gp::Mean::constant;
  // Counts the random starts only; the default start comes on top, so 5 means 6 searches per
  // evaluation.
  std::int64_t n_restarts = 5;
  std::int64_t seed = 0;
  double length_scale_lower = 0.01;
  double length_scale_upper = 100.0;
  double noise_variance_lower = 1e-10;
  double noise_variance_upper = 1.0;
  std::int64_t max_evaluations = 400;

  // What field rules cannot see: bounds in order.
  void check() const {
    // The length scale needs a real interval, so equal bounds are refused. The negation also
    // refuses NaN.
    if (!(length_scale_lower < length_scale_upper))
      throw ValueError("length_scale_lower must be below length_scale_upper");
    // Equal noise bounds are allowed, which fixes the noise variance at that value.
    if (!(noise_variance_lower <= noise_variance_upper))
      throw ValueError("noise_variance_lower must not exceed noise_variance_upper");
  }

  static const records::RecordDef<GaussianProcessSurrogateConfig>& record_def() {
    using C = GaussianProcessSurrogateConfig;
    static const auto def =
        records::RecordDef<C>("GaussianProcessSurrogateConfig", "Gaussian process regression per evaluation.")
            .base<SurrogateBaseNodeConfig>()
            .field("kernel", &C::kernel,
                   {.description = "Covariance kernel: matern52 (twice differentiable responses), matern32 (rougher "
                                   "ones) or squared_exponential (very smooth ones)"})
            .field("ard", &C::ard,
                   {.description = "One length scale per input (automatic relevance determination); otherwise one "
                                   "for all inputs"})
            .field("mean", &C::mean, {.description = "Prior mean: constant (the training mean) or zero"})
            .field("n_restarts", &C::n_restarts,
                   {.description = "Random starts of the hyperparameter search besides the default one",
                    .rules = {[](const std::int64_t& n) {
                      // 0 is valid and leaves the default start as the only search. The same
                      // limits stand in extra_schema, so change both together.
                      if (n < 0 || n > 50) throw ValueError("n_restarts must be between 0 and 50");
                    }},
                    .extra_schema = {{"minimum", 0}, {"maximum", 50}}})
            .field("seed", &C::seed, {.description = "Seed of the random starts; the same seed gives the same model"})
            .field("length_scale_lower", &C::length_scale_lower,
                   {.description = "Smallest length scale, in units of the training designs' range per input",
                    .rules = {[](const double& v) { positive_finite(v, "length_scale_lower"); }},
                    .extra_schema = {{"exclusiveMinimum", 0}}})
            .field("length_scale_upper", &C::length_scale_upper,
                   {.description = "Largest length scale, in units of the training designs' range per input",
                    .rules = {[](const double& v) { positive_finite(v, "length_scale_upper"); }},
                    .extra_schema = {{"exclusiveMinimum", 0}}})
            .field("noise_variance_lower", &C::noise_variance_lower,
                   {.description = "Smallest white-noise variance, relative to the targets' variance; tiny for "
                                   "interpolation of noise-free data",
                    .rules = {[](const double& v) { positive_finite(v, "noise_variance_lower"); }},
                    .extra_schema = {{"exclusiveMinimum", 0}}})
            .field("noise_variance_upper", &C::noise_variance_upper,
                   {.description = "Largest white-noise variance, relative to the targets' variance",
                    .rules = {[](const double& v) { positive_finite(v, "noise_variance_upper"); }},
                    .extra_schema = {{"exclusiveMinimum", 0}}})
            .field("max_evaluations", &C::max_evaluations,
                   {.description = "Likelihood evaluations allowed per start of the search",
                    .rules = {[](const std::int64_t& n) {
                      // Kept in step with the minimum and maximum in extra_schema below; the upper
                      // limit also lets the value fit the int it is cast to for the fit.
                      if (n < 10 || n > 100000) throw ValueError("max_evaluations must be between 10 and 100000");
                    }},
                    .extra_schema = {{"minimum", 10}, {"maximum", 100000}}});
    return def;
  }
};

// Stores kernel and mean as text and not as enum values. The five fields are required, so
// _build_metadata has to set them all.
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

// Wraps the plain GpModel so that the base class can hold it as a SurrogateModel; model_as gets it
// back in the predict and serialise methods.
struct GaussianProcessSurrogateModel : SurrogateModel {
  explicit GaussianProcessSurrogateModel(GpModel m) : model(std::move(m)) {}
  GpModel model;
};

// What one evaluation's fit brings back from the compute task. The task fills these records
// instead of the node's members, which are then changed only after the wait.
struct Trained {
  std::int64_t eval_id = 0;
  std::shared_ptr<const GaussianProcessSurrogateModel> model;
  std::vector<gp::StartRecord> starts;
  // Index into starts.
  std::size_t best_start = 0;
  // Pairs of evaluation number and negative log marginal likelihood.
  std::vector<std::pair<int, double>> loss_history;
  FitQuality train, val;
};

// Pairs names with values up to the shorter list, so a start without a result gives an empty
// object instead of a read past the end. Values are passed on as they are, without converting them
// back from logarithms.
json::object named_values(const std::vector<std::string>& names, const std::vector<double>& log_values) {
  json::object o;
  for (std::size_t i = 0; i < names.size() && i < log_values.size(); ++i) o[names[i]] = log_values[i];
  return o;
}

class GaussianProcessSurrogateNode : public SurrogateBaseNode {
 public:
  using SurrogateBaseNode::SurrogateBaseNode;

 protected:
  // Lists every configuration field that is copied into FitOptions, on top of the base's fields. A
  // new fit setting belongs here too, or changing it would not count as invalidating.
  std::set<std::string> _invalidating_fields() const override {
    auto fields = SurrogateBaseNode::_invalidating_fields();
    fields.insert({"kernel", "ard", "mean", "n_restarts", "seed", "length_scale_lower", "length_scale_upper",
                   "noise_variance_lower", "noise_variance_upper", "max_evaluations"});
    return fields;
  }

  std::string _get_model_type_identifier() const override { return "gaussian_process"; }

  awaitable<SurrogateModels> _train_models(std::shared_ptr<const DataSet> train, std::shared_ptr<const DataSet> val,
                                           std::shared_ptr<const DataSet>) override {
    const auto& c = config_as<GaussianProcessSurrogateConfig>();
    // Bounds are compared here because a field rule sees one value at a time.
    c.check();
    std::vector<EvaluationData> jobs = _complete_evaluation_data(*train, *val);
    // All jobs are checked before any fit begins, so an oversized one does not surface after
    // others have trained. For 4000 designs the message gives 4000 x 4000 x 8 bytes, which is 122
    // MiB per matrix.
    for (const EvaluationData& job : jobs)
      if (job.X_train.rows() > kMaxTrainingDesigns)
        throw ValueError("A Gaussian process on " + std::to_string(job.X_train.rows()) +
                         " training designs would need a kernel matrix of " +
                         std::to_string(job.X_train.rows() * job.X_train.rows() * 8 / (1024 * 1024)) +
                         " MiB per matrix and take very long to train; at most " + std::to_string(kMaxTrainingDesigns) +
                         " designs are allowed (sample fewer or use the rbf_surrogate)");
    gp::FitOptions options;
    options.kernel = c.kernel;
    options.ard = c.ard;
    options.mean = c.mean;
    // The field rule keeps this at 50 or less, so the cast to int loses nothing.
    options.n_restarts = static_cast<int>(c.n_restarts);
    // A negative seed wraps to a large unsigned number, which is well defined and gives the same
    // starts each time.
    options.seed = static_cast<std::uint64_t>(c.seed);
    options.length_scale_min = c.length_scale_lower;
    options.length_scale_max = c.length_scale_upper;
    options.noise_variance_min = c.noise_variance_lower;
    options.noise_variance_max = c.noise_variance_upper;
    options.max_evaluations = static_cast<int>(c.max_evaluations);
    const int pool = static_cast<int>(compute_pool_size());
    // Taken before the wait: the configuration may be replaced meanwhile.
    json::object header{{"kernel", gp::kernel_name(c.kernel)},
                        {"ard", c.ard},
                        {"mean", gp::mean_name(c.mean)},
                        {"n_restarts", c.n_restarts},
                        {"seed", c.seed}};

    // The task owns the jobs and copies of the settings and does not touch the node. The
    // moved-from jobs must not be used after this line.
    auto work = [jobs = std::move(jobs), options, pool](const ComputeContext& context) {
      std::vector<Trained> out;
      const int starts_per_job = options.n_restarts + 1;
      // Progress is counted in searches over all evaluations: 3 jobs with 5 restarts make 18.
      const int total = starts_per_job * static_cast<int>(jobs.size());
      for (std::size_t k = 0; k < jobs.size(); ++k) {
        context.check_cancellation();
        const EvaluationData& job = jobs[k];
        // A copy per job, since the thread count depends on that job's number of designs.
        gp::FitOptions o = options;
        const double n = static_cast<double>(job.X_train.rows());
        const double per_start = kMatricesPerStart * n * n * 8.0;
        // Larger jobs run fewer starts at once. With 3000 designs a start needs 5 x 3000 x 3000 x
        // 8 bytes, or 360 MB, so the 2 GiB budget allows 5 at a time; with 1000 designs it allows
        // 53, and the pool size is then likely to be the tighter limit.
        o.threads = std::clamp(static_cast<int>(kStartMemoryBudget / per_start), 1, pool);
        gp::FitCallbacks cb;
        // Gives the fit the flag itself, so that it can stop during a job; the check at the top of
        // the loop only covers the gaps between jobs.
        cb.cancelled = &context.cancel_flag();
        // Searches finished in earlier jobs. In the second job with 6 starts each this is 6, so
        // its second finished search reports 8 of 18.
        const int done_before = starts_per_job * static_cast<int>(k);
        cb.start_finished = [&context, done_before, total](int finished, int) {
          context.update_progress(100.0 * (done_before + finished) / total,
                                  "Finished " + std::to_string(done_before + finished) + " of " +
                                      std::to_string(total) + " hyperparameter searches");
        };
        gp::FitResult fit = gp::fit_gp(job.X_train, job.y_train, o, cb);
        Trained t;
        t.eval_id = job.eval_id;
        t.starts = std::move(fit.starts);
        t.best_start = fit.best_start;
        t.loss_history = std::move(fit.loss_history);
        t.model = std::make_shared<const GaussianProcessSurrogateModel>(std::move(fit.model));
        Eigen::VectorXd p;
        // The null pointer asks for the mean only. The training quality is measured on the designs
        // the model was fitted to, so it says little about new ones.
        t.model->model.predict(job.X_train, p, nullptr);
        t.train = fit_quality(job.y_train, p, job.y_scale);
        t.model->model.predict(job.X_val, p, nullptr);
        // Done inside the task too, so the validation predictions do not hold up the event loop
        // either.
        t.val = fit_quality(job.y_val, p, job.y_scale);
        out.push_back(std::move(t));
      }
      return out;
    };
    std::vector<Trained> trained = co_await run_off_loop(std::move(work));

    SurrogateModels models;
    // The old reports are dropped only now: a fit that throws or is cancelled leaves through the
    // wait above and keeps them as they were.
    hyper_ = {};
    loss_history_.clear();
    tuning_history_.clear();
    json::object per_model;
    // Not const, because the model pointer is moved out at the end of each pass.
    for (auto& t : trained) {
      const GpModel& m = t.model->model;
      _measured_metrics.insert_or_assign(
          t.eval_id, rmse_metrics(t.eval_id, t.train, t.val,
                                  json::object{{"log_marginal_likelihood", m.log_marginal_likelihood}}));

      json::object h;
      json::array ls, ls_inputs;
      for (std::size_t k = 0; k < m.hyper.length_scales.size(); ++k) {
        ls.push_back(m.hyper.length_scales[k]);
        // Multiplying by the input's scale turns a relative length into input units: 0.5 on an
        // input with scale 20 becomes 10. Only separate length scales can be converted, since a
        // shared one belongs to several inputs with scales of their own.
        if (m.ard) ls_inputs.push_back(m.hyper.length_scales[k] * m.x_scale[k]);
      }
      h["length_scales"] = std::move(ls);
      if (m.ard) h["length_scales_in_input_units"] = std::move(ls_inputs);
      h["signal_variance"] = m.hyper.signal_variance;
      h["noise_variance"] = m.hyper.noise_variance;
      h["jitter"] = m.jitter;
      h["mean_value"] = m.y_mean;
      h["target_scale"] = m.y_scale;
      h["log_marginal_likelihood"] = m.log_marginal_likelihood;
      // JSON object keys are text, so the evaluation id is written as a string here, while the
      // history entries keep it as a number.
      per_model[std::to_string(t.eval_id)] = std::move(h);

      const auto names = gp::parameter_names(m.n_inputs, m.ard);
      for (std::size_t s = 0; s < t.starts.size(); ++s) {
        const gp::StartRecord& r = t.starts[s];
        json::object e;
        e["param_id"] = t.eval_id;
        e["restart"] = static_cast<std::int64_t>(s);
        e["start"] = named_values(names, r.start);
        e["result"] = named_values(names, r.result);
        // A failed start has no usable likelihood, so the entry is left out; its status and
        // evaluation count are still recorded.
        if (!r.failed) e["negative_log_marginal_likelihood"] = r.negative_log_marginal_likelihood;
        e["evaluations"] = r.evaluations;
        e["status"] = r.status;
        // Compares positions, so the starts must stay in the order the fit returned them.
        e["best"] = s == t.best_start;
        tuning_history_.push_back(std::move(e));
      }
      for (std::size_t i = 0; i < t.loss_history.size(); ++i) {
        json::object e;
        e["param_id"] = t.eval_id;
        e["iteration"] = static_cast<std::int64_t>(i);
        // The evaluation number comes from the fit and is separate from the iteration, which is
        // just the position in the list.
        e["evaluation"] = t.loss_history[i].first;
        e["negative_log_marginal_likelihood"] = t.loss_history[i].second;
        loss_history_.push_back(std::move(e));
      }
      // Comes last because the loop body reads through t.model up to here. The object itself lives
      // on in the returned map.
      models.insert_or_assign(t.eval_id, std::move(t.model));
    }
    // The settings in the header were taken before the wait, so they match the models now added to
    // them.
    header["models"] = std::move(per_model);
    hyper_ = std::move(header);
    co_return models;
  }

  // The evaluation id is not needed, since each model holds a single output. Skipping the standard
  // deviation saves work that ordinary predictions have no use for.
  Eigen::VectorXd _predict_single_model(const SurrogateModel& model, const DataMatrix& X, std::int64_t) const override {
    Eigen::VectorXd mean;
    model_as<GaussianProcessSurrogateModel>(model).model.predict(X, mean, nullptr);
    return mean;
  }

  // Same mean as _predict_single_model, plus the standard deviation, which the comparison output
  // can show per design.
  ComparisonPrediction _predict_for_comparison(const SurrogateModel& model, const DataMatrix& X,
                                               std::int64_t) const override {
    ComparisonPrediction out;
    Eigen::VectorXd sd;
    model_as<GaussianProcessSurrogateModel>(model).model.predict(X, out.mean, &sd);
    out.std = std::move(sd);
    return out;
  }

  // Holds because the mean and standard deviation at a point depend on the fitted model and that
  // point alone, not on the other rows in the call. It would have to change if predictions ever
  // used the whole batch.
  bool _predicts_rows_independently() const override { return true; }

  std::vector<std::uint8_t> _serialize_model(const SurrogateModel& model) const override {
    return gp::to_bytes(model_as<GaussianProcessSurrogateModel>(model).model);
  }

  // Reads what _serialize_model wrote, so both must keep to one format. Only the model comes back;
  // the hyperparameter report and histories are not rebuilt here.
  SurrogateModelPtr _deserialize_model(std::span<const std::uint8_t> data) const override {
    return std::make_shared<const GaussianProcessSurrogateModel>(gp::from_bytes(data));
  }

  json::object _get_hyperparameters() const override { return hyper_; }
  // An empty history is reported as absent, which tells a node without a recorded search from one
  // that has entries.
  std::optional<std::vector<json::object>> _get_loss_history() const override {
    if (loss_history_.empty()) return std::nullopt;
    return loss_history_;
  }
  std::optional<std::vector<json::object>> _get_tuning_history() const override {
    if (tuning_history_.empty()) return std::nullopt;
    return tuning_history_;
  }

  awaitable<std::shared_ptr<const NodeMetadataBase>> _build_metadata(std::shared_ptr<const DataSet> train,
                                                                     std::shared_ptr<const DataSet> val,
                                                                     const SurrogateModels& trained,
                                                                     std::shared_ptr<const DataSet> test) override {
    const auto& c = config_as<GaussianProcessSurrogateConfig>();
    auto m = std::make_shared<GaussianProcessSurrogateMetadata>();
    // Fills the part shared by all surrogates; the lines after it add the fields of this family.
    fill_metadata(*m, *train, *val, trained, test.get());
    m->kernel = gp::kernel_name(c.kernel);
    m->ard = c.ard;
    m->mean = gp::mean_name(c.mean);
    m->n_restarts = c.n_restarts;
    m->seed = c.seed;
    co_return m;
  }

 private:
  // The training settings plus a "models" object keyed by evaluation id; replaced as a whole at
  // the end of each training.
  json::object hyper_;
  // One flat list over all evaluations; param_id tells which one an entry belongs to.
  std::vector<json::object> loss_history_;
  // One entry per start and evaluation, failed starts included.
  std::vector<json::object> tuning_history_;
};

TARNOVA_CONFIG_CLASS(GaussianProcessSurrogateConfig);
TARNOVA_NODE_CLASS(GaussianProcessSurrogateNode);
TARNOVA_METADATA_CLASS(GaussianProcessSurrogateMetadata);

}  // namespace tarnova::builtin::gaussian_process_surrogate
