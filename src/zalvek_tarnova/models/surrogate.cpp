/*
 * Gives a trained surrogate its model access, its bounds, a short summary and the record
 * declarations behind its JSON form. Models are held as encoded text keyed by evaluation id:
 * set_model_bytes encodes on the way in and get_model_bytes decodes on the way out. The Surrogate
 * record holds the smaller records declared before it, for variables, evaluations, metrics and
 * normalisation. The helpers at the top replace the usual reading or writing of members for which
 * null and an empty object mean the same.
 */
#include "zalvek_tarnova/models/surrogate.h"

#include "zalvek_tarnova/models/codec.h"

namespace tarnova {

namespace {

// Keeps the key present with a null when there is no value. Both branches are built as JSON values
// because the conditional needs one common type.
boost::json::value opt_value(const std::optional<std::int64_t>& v) {
  return v ? boost::json::value(*v) : boost::json::value(nullptr);
}

// The normalisation parameters count only when present and not empty; they
// are written as null otherwise.
bool no_surrogate_normalization(const std::optional<IdMap<NormalizationParams>>& m) { return !m || m->empty(); }

// An absent map and an empty one come out alike, so an empty map reads back as absent.
void write_surrogate_normalization(json::Writer& w, const std::optional<IdMap<NormalizationParams>>& m) {
  if (no_surrogate_normalization(m))
    w.null();
  else
    records::Codec<IdMap<NormalizationParams>>::write(w, *m);
}

// The counterpart of write_surrogate_normalization: null and {} both clear the member and succeed.
// Anything else goes to the map codec, which turns a key such as "12" into id 12 and reports a key
// that is not an integer through cx.
bool parse_surrogate_normalization(const json::value& v, std::optional<IdMap<NormalizationParams>>& out,
                         records::Context& cx) {
  // The is_object test has to come first, since get_object does not check the type itself.
  if (v.is_null() || (v.is_object() && v.get_object().empty())) {
    out.reset();
    return true;
  }
  return records::Codec<std::optional<IdMap<NormalizationParams>>>::parse(v, out, cx);
}

// A missing or null object reads as empty.
bool parse_object_or_null(const json::value& v, boost::json::object& out, records::Context& cx) {
  // Null is caught before the object codec sees it, and clearing makes sure nothing that out held
  // earlier survives.
  if (v.is_null()) {
    out.clear();
    return true;
  }
  return records::Codec<boost::json::object>::parse(v, out, cx);
}

}  // namespace

// ---- Surrogate -------------------------------------------------------------------------

std::vector<std::uint8_t> Surrogate::get_model_bytes(std::int64_t param_id) const {
  // The lookup yields a pointer to the stored text, so a missing id is told apart from a stored
  // model before any decoding starts.
  const std::string* text = serialized_models.find(param_id);
  if (!text) throw KeyError("No model found for param_id " + std::to_string(param_id));
  // Decoded afresh on each call, and the caller owns the bytes. decode_model must stay the inverse
  // of the encode_model used in set_model_bytes.
  return decode_model(*text);
}

// Replaces a model already stored under the id. Metrics, normalisation parameters and the list of
// evaluations are left as they are, so a caller that swaps in a retrained model must update those
// as well.
void Surrogate::set_model_bytes(std::int64_t param_id, std::span<const std::uint8_t> model_bytes) {
  serialized_models.insert_or_assign(param_id, encode_model(model_bytes));
  // Set last, so the date stays unchanged if encoding or storing throws.
  updated_date = tarnova::now();
}

// Returns two parallel vectors, lower bounds first, in the order of variables; index i in both
// belongs to variables[i].
std::pair<std::vector<double>, std::vector<double>> Surrogate::get_variable_bounds() const {
  std::pair<std::vector<double>, std::vector<double>> out;
  out.first.reserve(variables.size());
  out.second.reserve(variables.size());
  for (const auto& v : variables) {
    // Each side falls back on its own, to 0 below and 1 above. A variable bounded by 0.5 and 2
    // followed by one without bounds gives lowers {0.5, 0} and uppers {2, 1}.
    out.first.push_back(v.lower_bound.value_or(0.0));
    out.second.push_back(v.upper_bound.value_or(1.0));
  }
  return out;
}

// An overview for display: it holds counts and names but neither the models nor their metrics.
boost::json::object Surrogate::summary() const {
  boost::json::object o;
  o["name"] = name;
  o["model_type"] = model_type;
  o["n_training_designs"] = n_training_designs;
  o["n_validation_designs"] = n_validation_designs;
  // Null here says there was no test count, which is different from a count of 0.
  o["n_test_designs"] = opt_value(n_test_designs);
  o["n_variables"] = n_variables();
  o["n_evaluations"] = n_evaluations();
  o["n_models"] = n_models();
  boost::json::array vnames, enames;
  // The names keep the order of their vectors, so a position in the list matches the position in
  // variables or evaluations.
  for (const auto& v : variables) vnames.emplace_back(v.name);
  for (const auto& e : evaluations) enames.emplace_back(e.name);
  o["variable_names"] = std::move(vnames);
  o["evaluation_names"] = std::move(enames);
  o["has_normalization"] = normalization_params.has_value();
  return o;
}

// ---- record declarations ----------------------------------------------------------------

const records::RecordDef<NormalizationParams>& NormalizationParams::record_def() {
  using N = NormalizationParams;
  // All four members are required, because a prediction needs each of them. As described below,
  // with x_mean 10 and x_std 2 an input of 14 enters the model as 2; with y_mean 100 and y_std 5 a
  // model output of 1.5 becomes 107.5.
  static const auto def =
      records::RecordDef<N>("NormalizationParams",
                            "What a prediction of one evaluation needs to undo the normalisation.")
          .field("x_mean", &N::x_mean,
                 {.required = true, .description = "Per input variable, in input order: the value subtracted"})
          .field("x_std", &N::x_std, {.required = true, .description = "Per input variable: the divisor"})
          .field("y_mean", &N::y_mean, {.required = true, .description = "Output offset"})
          .field("y_std", &N::y_std, {.required = true, .description = "Output scale"});
  return def;
}

const records::RecordDef<SurrogateVariableInfo>& SurrogateVariableInfo::record_def() {
  using V = SurrogateVariableInfo;
  // Only the id and the name must be present. A missing domain has a meaning of its own, a
  // continuous variable, which variable_domain and set_domain rely on.
  static const auto def =
      records::RecordDef<V>("SurrogateVariableInfo", "One input variable of a surrogate.")
          .field("param_id", &V::param_id, {.required = true, .description = "Registry id of the variable"})
          .field("name", &V::name, {.required = true, .description = "Variable name"})
          .field("lower_bound", &V::lower_bound, {.description = "Lower bound"})
          .field("upper_bound", &V::upper_bound, {.description = "Upper bound"})
          .field("dbid", &V::dbid, {.description = "The variable's id in the ZALVEK application's database"})
          .field("domain", &V::domain,
                 {.description = "integer or categorical for a discrete variable; absent for a continuous one"})
          .field("levels", &V::levels,
                 {.description = "A categorical variable's level names; its inputs are the levels' indices from 0"});
  return def;
}

// Builds the domain from the two optional members; the inverse of set_domain.
VariableDomain SurrogateVariableInfo::variable_domain() const {
  VariableDomain d;
  // Nothing stored means continuous, and the default-constructed domain stands for that.
  if (!domain) return d;
  d.kind = *domain;
  // Levels are taken only for a categorical variable, so any stored beside another kind are
  // ignored. A categorical one without levels gets an empty list. With levels "steel" and "brass",
  // an input of 1 means "brass".
  if (d.kind == DomainKind::categorical) d.levels = levels.value_or(std::vector<std::string>{});
  return d;
}

void SurrogateVariableInfo::set_domain(const VariableDomain& d) {
  // Both members are cleared before anything is set; otherwise a variable changed from categorical
  // to integer would keep its old levels.
  domain.reset();
  levels.reset();
  // Continuous is stored as the absence of both members, so there is nothing further to write.
  if (d.is_continuous()) return;
  domain = d.kind;
  if (d.kind == DomainKind::categorical) levels = d.levels;
}

const records::RecordDef<SurrogateEvaluationInfo>& SurrogateEvaluationInfo::record_def() {
  using E = SurrogateEvaluationInfo;
  // The id ties the entry to the maps keyed by evaluation id, such as the models and the metrics,
  // which is why it is required along with the name.
  static const auto def =
      records::RecordDef<E>("SurrogateEvaluationInfo", "One evaluation modelled by a surrogate.")
          .field("param_id", &E::param_id, {.required = true, .description = "Registry id of the evaluation"})
          .field("name", &E::name, {.required = true, .description = "Evaluation name"})
          .field("is_objective", &E::is_objective, {.description = "The evaluation is an objective"})
          .field("is_constraint", &E::is_constraint, {.description = "The evaluation is a constraint"})
          .field("dbid", &E::dbid, {.description = "The evaluation's id in the ZALVEK application's database"});
  return def;
}

const records::RecordDef<SurrogateTrainingMetrics>& SurrogateTrainingMetrics::record_def() {
  using M = SurrogateTrainingMetrics;
  // The sample counts and the two main metrics are required, while the metric's name and the
  // further metrics may be missing when read.
  static const auto def =
      records::RecordDef<M>("SurrogateTrainingMetrics", "The training result of one evaluation's model.")
          .field("param_id", &M::param_id, {.required = true, .description = "The evaluation"})
          .field("n_training_samples", &M::n_training_samples,
                 {.required = true, .description = "Designs used for training"})
          .field("n_validation_samples", &M::n_validation_samples,
                 {.required = true, .description = "Designs used for validation"})
          .field("train_metric", &M::train_metric,
                 {.required = true, .description = "Metric on the training designs"})
          .field("val_metric", &M::val_metric, {.required = true, .description = "Metric on the validation designs"})
          .field("metric_name", &M::metric_name, {.description = "Name of the metric"})
          .field("additional_metrics", &M::additional_metrics,
                 {.description = "Further metrics of the model family"});
  return def;
}

// The encoded models and the normalisation parameters are carried by the JSON
// form but left out of the published record.
const records::RecordDef<Surrogate>& Surrogate::record_def() {
  using S = Surrogate;
  using Registry = SurrogateRegistrySchema;
  using Count = std::int64_t;
  // One declaration serves writing and reading, so renaming a member here also changes which
  // stored files can be read. The computed members come from lambdas over the surrogate: the type
  // text, the two counts and has_models. The order of variable_param_ids is the order of the model
  // inputs and must not be rearranged without the models. normalization_params has its own write
  // and parse, which must keep agreeing on what null means. The registry passes through of_shared,
  // which dereferences the pointer, so it must be set before a surrogate is written.
  static const auto def =
      records::RecordDef<S>("SurrogateSchema",
                            "A trained surrogate: one model per evaluation and what is needed to use and "
                            "explain it.")
          .computed<std::string>("type", [](const S&) { return std::string("Surrogate"); },
                                 {.description = "Always \"Surrogate\"",
                                  .extra_schema = {{"const", "Surrogate"}, {"default", "Surrogate"}}})
          .field("name", &S::name, {.required = true, .description = "Surrogate name"})
          .field("description", &S::description, {.description = "Description"})
          .field("created_date", &S::created_date,
                 {.required = true, .description = "Creation time, ISO 8601 local wall-clock time without zone"})
          .field("updated_date", &S::updated_date,
                 {.required = true, .description = "Last change, ISO 8601 local wall-clock time without zone"})
          .field("model_type", &S::model_type,
                 {.required = true, .description = "Identifier of the model family, chosen by the node type"})
          .field("n_training_designs", &S::n_training_designs,
                 {.required = true, .description = "Designs in the training data set"})
          .field("n_validation_designs", &S::n_validation_designs,
                 {.required = true, .description = "Designs in the validation data set"})
          .field("n_test_designs", &S::n_test_designs,
                 {.description = "Designs in the test data set, when there was one"})
          .computed<Count>("n_variables", [](const S& s) { return static_cast<Count>(s.n_variables()); },
                           {.description = "Number of input variables", .always_written = true})
          .computed<Count>("n_evaluations", [](const S& s) { return static_cast<Count>(s.n_evaluations()); },
                           {.description = "Number of evaluations for which models were trained",
                            .always_written = true})
          .field("variables", &S::variables, {.required = true, .description = "The input variables"})
          .field("variable_param_ids", &S::variable_param_ids,
                 {.required = true,
                  .description = "The input variables' ids; their order is the order of the model inputs"})
          .field("evaluations", &S::evaluations, {.required = true, .description = "The modelled evaluations"})
          .field("evaluation_param_ids", &S::evaluation_param_ids,
                 {.required = true, .description = "Ids of the evaluations for which models were trained"})
          .field("normalization_params", &S::normalization_params,
                 {.description = "Normalisation parameters per evaluation, keyed by evaluation id",
                  .publish = false,
                  .write = write_surrogate_normalization,
                  .parse = parse_surrogate_normalization})
          .field("serialized_models", &S::serialized_models,
                 {.required = true, .description = "Each evaluation's model, encoded", .publish = false})
          .field("training_metrics", &S::training_metrics,
                 {.required = true, .description = "Metrics per evaluation, keyed by evaluation id"})
          .field("hyperparameters", &S::hyperparameters,
                 {.description = "The hyperparameters used", .parse = parse_object_or_null})
          .field("loss_history", &S::loss_history, {.description = "Training loss history per evaluation"})
          .field("tuning_history", &S::tuning_history,
                 {.description = "Hyperparameter-tuning trial history per evaluation"})
          .field("candidate_models_data", &S::candidate_models_data,
                 {.description = "Validated candidate models, ranked by test RMSE"})
          .field_as<Registry>("registry", &S::registry, Registry::of_shared, Registry::to_shared,
                              {.required = true, .description = "The parameter registry of the training data set"})
          .computed<bool>("has_models", [](const S& s) { return !s.serialized_models.empty(); },
                          {.description = "Whether at least one trained model is stored",
                           .extra_schema = {{"default", true}}});
  // The declaration is a function-local static: built on the first call, with initialisation that
  // is thread-safe by the language rules, and shared by later calls.
  return def;
}

}  // namespace tarnova
