// Polynomial surrogate: one polynomial regression per evaluation (degree 1 to
// 3, with or without interaction terms, a small ridge penalty). Exact on data
// that a polynomial of its degree describes, fast to train, and a baseline
// that other model families must beat.
#include <cmath>

#include "polynomial_model.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/node_base.h"
#include "zalvek_tarnova/nodes/plugin.h"
#include "zalvek_tarnova/tasks/compute.h"

namespace tarnova::builtin::polynomial_surrogate {

using namespace tarnova::surrogate_base;
using polynomial::PolynomialModel;

// A model too large to fit in memory is refused before it is built.
constexpr std::size_t kMaxTerms = 2000;

// The settings that shape the fit. The range of degree is the one polynomial::from_bytes accepts,
// so widening it here alone would train models that cannot be read back.
struct PolynomialSurrogateConfig : SurrogateConfigRecord<PolynomialSurrogateConfig> {
  std::int64_t degree = 2;
  bool interaction_terms = true;
  double alpha = 1e-12;

  static const records::RecordDef<PolynomialSurrogateConfig>& record_def() {
    using C = PolynomialSurrogateConfig;
    // Built on the first call and shared by reference afterwards; initialisation of a local static
    // is thread-safe.
    static const auto def =
        records::RecordDef<C>("PolynomialSurrogateConfig", "Polynomial regression per evaluation.")
            .base<SurrogateBaseNodeConfig>()
            .field("degree", &C::degree,
                   {.description = "Highest total degree of the polynomial terms (1 to 3)",
                    .rules = {[](const std::int64_t& d) {
                      // The same limits stand in extra_schema below and must change together with
                      // this rule.
                      if (d < 1 || d > 3) throw ValueError("degree must be between 1 and 3");
                    }},
                    .extra_schema = {{"minimum", 1}, {"maximum", 3}}})
            .field("interaction_terms", &C::interaction_terms,
                   {.description = "Whether products of different inputs are terms too (otherwise only powers of "
                                   "single inputs)"})
            .field("alpha", &C::alpha,
                   {.description = "Ridge penalty on the standardised terms; the small default keeps an exact fit "
                                   "exact while guarding against nearly collinear terms",
                    .rules = {[](const double& a) {
                      // Written as !(a >= 0) so that NaN, which fails every comparison, is refused
                      // too. Zero is allowed and makes fit_polynomial take its column-pivoting
                      // branch.
                      if (!(a >= 0) || !std::isfinite(a)) throw ValueError("alpha must be a finite number >= 0");
                    }},
                    .extra_schema = {{"minimum", 0}}});
    return def;
  }
};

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

// Carries a PolynomialModel under the base class's model type; the prediction and serialisation
// overrides cast back to it.
struct PolynomialSurrogateModel : SurrogateModel {
  explicit PolynomialSurrogateModel(PolynomialModel m) : model(std::move(m)) {}
  PolynomialModel model;
};

// What the background work hands back for one evaluation. Results travel in this struct so that
// the work need not write to the node.
struct Trained {
  std::int64_t eval_id = 0;
  std::shared_ptr<const PolynomialSurrogateModel> model;
  FitQuality train, val;
};

class PolynomialSurrogateNode : public SurrogateBaseNode {
 public:
  using SurrogateBaseNode::SurrogateBaseNode;

 protected:
  // These three settings each change the fitted coefficients, so they join the base class's set. A
  // new setting that alters the fit belongs here as well.
  std::set<std::string> _invalidating_fields() const override {
    auto fields = SurrogateBaseNode::_invalidating_fields();
    fields.insert({"degree", "interaction_terms", "alpha"});
    return fields;
  }

  std::string _get_model_type_identifier() const override { return "polynomial"; }

  // Refuses an oversized polynomial first, then fits one model per job away from the event loop,
  // and finally records metrics and models by evaluation id. The third data set is not used in
  // training.
  awaitable<SurrogateModels> _train_models(std::shared_ptr<const DataSet> train, std::shared_ptr<const DataSet> val,
                                           std::shared_ptr<const DataSet>) override {
    const auto& c = config_as<PolynomialSurrogateConfig>();
    // Counted by formula, without building the terms. With interactions, degree 3 passes for 20
    // inputs (1770 terms) and is refused for 21 (2023 terms).
    const std::size_t n_terms =
        count_terms(static_cast<int>(_variable_param_ids.size()), static_cast<int>(c.degree), c.interaction_terms);
    if (n_terms > kMaxTerms)
      throw ValueError("A polynomial of degree " + std::to_string(c.degree) + " in " +
                       std::to_string(_variable_param_ids.size()) + " inputs has " + std::to_string(n_terms) +
                       " terms; at most " + std::to_string(kMaxTerms) +
                       " are allowed (select fewer inputs, lower the degree or leave out interaction terms)");
    std::vector<EvaluationData> jobs = _complete_evaluation_data(*train, *val);
    // The closure owns the jobs and copies of the settings and does not capture `this`, so it
    // depends on neither the node nor `c` while it runs.
    auto work = [jobs = std::move(jobs), degree = static_cast<int>(c.degree), interactions = c.interaction_terms,
                 alpha = c.alpha](const ComputeContext& context) {
      std::vector<Trained> out;
      for (std::size_t k = 0; k < jobs.size(); ++k) {
        // Checked between jobs; within a job fit_polynomial polls the same context's flag.
        context.check_cancellation();
        const EvaluationData& job = jobs[k];
        Trained t;
        t.eval_id = job.eval_id;
        t.model = std::make_shared<const PolynomialSurrogateModel>(
            polynomial::fit_polynomial(job.X_train, job.y_train, degree, interactions, alpha, context.cancel_flag()));
        // Both qualities use the job's y_scale. The validation rows take no part in the fit, so
        // only the second figure tests the model on designs it has not seen.
        t.train = fit_quality(job.y_train, t.model->model.predict(job.X_train), job.y_scale);
        t.val = fit_quality(job.y_val, t.model->model.predict(job.X_val), job.y_scale);
        out.push_back(std::move(t));
        // Uses k + 1 because job k is finished by now: four jobs report 25, 50, 75 and 100
        // percent. With no jobs the loop body, and so the division, is never reached.
        context.update_progress(100.0 * static_cast<double>(k + 1) / static_cast<double>(jobs.size()),
                                "Trained " + std::to_string(k + 1) + " of " + std::to_string(jobs.size()) + " models");
      }
      return out;
    };
    // The node's members are changed only after this await, in the coroutine itself.
    std::vector<Trained> trained = co_await run_off_loop(std::move(work));
    SurrogateModels models;
    // Reset first, so that a training without jobs does not keep the count of an earlier one.
    n_terms_ = 0;
    for (auto& t : trained) {
      // Read before t.model is moved into the map below, which leaves the pointer null. The count
      // depends only on the number of inputs, the degree and the interaction flag, so keeping the
      // last model's value is enough.
      n_terms_ = static_cast<std::int64_t>(t.model->model.n_terms());
      _measured_metrics.insert_or_assign(t.eval_id, rmse_metrics(t.eval_id, t.train, t.val));
      models.insert_or_assign(t.eval_id, std::move(t.model));
    }
    co_return models;
  }

  // The evaluation id is ignored because the model already holds everything the prediction needs.
  Eigen::VectorXd _predict_single_model(const SurrogateModel& model, const DataMatrix& X,
                                        std::int64_t) const override {
    return model_as<PolynomialSurrogateModel>(model).model.predict(X);
  }

  // True because PolynomialModel::predict works out each row from that row and the stored model
  // alone. It would have to change if rows ever influenced one another.
  bool _predicts_rows_independently() const override { return true; }

  std::vector<std::uint8_t> _serialize_model(const SurrogateModel& model) const override {
    return polynomial::to_bytes(model_as<PolynomialSurrogateModel>(model).model);
  }

  SurrogateModelPtr _deserialize_model(std::span<const std::uint8_t> data) const override {
    return std::make_shared<const PolynomialSurrogateModel>(polynomial::from_bytes(data));
  }

  // Besides the settings this reports n_terms_, which stays 0 until _train_models has set it.
  json::object _get_hyperparameters() const override {
    const auto& c = config_as<PolynomialSurrogateConfig>();
    return json::object{{"degree", c.degree},
                        {"interaction_terms", c.interaction_terms},
                        {"alpha", c.alpha},
                        {"n_terms", n_terms_}};
  }

  awaitable<std::shared_ptr<const NodeMetadataBase>> _build_metadata(std::shared_ptr<const DataSet> train,
                                                                     std::shared_ptr<const DataSet> val,
                                                                     const SurrogateModels& trained,
                                                                     std::shared_ptr<const DataSet> test) override {
    const auto& c = config_as<PolynomialSurrogateConfig>();
    auto m = std::make_shared<PolynomialSurrogateMetadata>();
    // train and val are dereferenced and must not be null, whereas test is handed on as a pointer.
    fill_metadata(*m, *train, *val, trained, test.get());
    m->degree = c.degree;
    m->interaction_terms = c.interaction_terms;
    m->alpha = c.alpha;
    m->n_terms = n_terms_;
    co_return m;
  }

 private:
  // Must agree with the number of vectors polynomial_terms returns, since the size limit relies on
  // it. For 2 inputs and degree 2 the count goes 1, 3, 6, and taking off the constant leaves 5.
  static std::size_t count_terms(int n_inputs, int degree, bool interactions) {
    if (!interactions) return static_cast<std::size_t>(n_inputs) * static_cast<std::size_t>(degree);
    // Monomials of total degree 1..d in n variables: C(n + d, d) - 1.
    double count = 1.0;
    // After step k the count is the binomial C(n + k, k), a whole number; the double only needs
    // rounding afterwards.
    for (int k = 1; k <= degree; ++k) count = count * (n_inputs + k) / k;
    return static_cast<std::size_t>(std::llround(count)) - 1;
  }

  // Set by _train_models and read by _get_hyperparameters and _build_metadata, so training has to
  // come first.
  std::int64_t n_terms_ = 0;
};

TARNOVA_CONFIG_CLASS(PolynomialSurrogateConfig);
TARNOVA_NODE_CLASS(PolynomialSurrogateNode);
TARNOVA_METADATA_CLASS(PolynomialSurrogateMetadata);

}  // namespace tarnova::builtin::polynomial_surrogate
