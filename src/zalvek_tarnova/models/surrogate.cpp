#include "zalvek_tarnova/models/surrogate.h"

#include "zalvek_tarnova/models/codec.h"
#include "zalvek_tarnova/models/json_fields.h"

namespace tarnova {

using namespace models_detail;

namespace {

boost::json::value opt_value(const std::optional<double>& v) {
  return v ? boost::json::value(*v) : boost::json::value(nullptr);
}
boost::json::value opt_value(const std::optional<std::int64_t>& v) {
  return v ? boost::json::value(*v) : boost::json::value(nullptr);
}

bool opt_bool(const json::object& o, std::string_view key, std::string_view where) {
  const auto* v = find(o, key);
  return v ? to_bool(*v, key, where) : false;
}

std::vector<double> number_list(const json::object& o, std::string_view key, std::string_view where) {
  const auto& list = expect_array(required(o, key, where), std::string(where) + " '" + std::string(key) + "'");
  std::vector<double> out;
  out.reserve(list.size());
  for (const auto& v : list) out.push_back(to_number(v, key, where));
  return out;
}

std::vector<std::int64_t> int_list(const json::object& o, std::string_view key, std::string_view where) {
  const auto& list = expect_array(required(o, key, where), std::string(where) + " '" + std::string(key) + "'");
  std::vector<std::int64_t> out;
  out.reserve(list.size());
  for (const auto& v : list) out.push_back(to_int(v, key, where));
  return out;
}

// A list of JSON objects, or absent when missing or null.
std::optional<boost::json::array> object_list(const json::object& o, std::string_view key, std::string_view where) {
  const auto* v = find(o, key);
  if (!v || v->is_null()) return std::nullopt;
  const std::string what = std::string(where) + " '" + std::string(key) + "'";
  const auto& list = expect_array(*v, what);
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_object()) {
      throw ValueError(what + ": entry " + std::to_string(i) + " must be an object, got " + std::string(kind(list[i])));
    }
  }
  return list;
}

template <class T, class Read>
IdMap<T> id_map(const json::value& v, std::string_view what, Read read) {
  IdMap<T> out;
  for (const auto& [k, item] : expect_object(v, what)) {
    const std::int64_t id = id_key(k, what);
    out.insert_or_assign(id, read(item, std::string(what) + "['" + std::string(k) + "']"));
  }
  return out;
}

void write_ids(json::Writer& w, const std::vector<std::int64_t>& ids) {
  w.begin_array();
  for (auto id : ids) w.integer(id);
  w.end_array();
}

void write_optional_list(json::Writer& w, const std::optional<boost::json::array>& a) {
  if (a) {
    w.value(*a);
  } else {
    w.null();
  }
}

}  // namespace

// ---- component records ------------------------------------------------------------

boost::json::object NormalizationParams::to_json() const {
  boost::json::object o;
  o["x_mean"] = boost::json::array(x_mean.begin(), x_mean.end());
  o["x_std"] = boost::json::array(x_std.begin(), x_std.end());
  o["y_mean"] = y_mean;
  o["y_std"] = y_std;
  return o;
}

NormalizationParams NormalizationParams::from_json(const json::value& v, std::string_view where) {
  const auto& o = expect_object(v, where);
  NormalizationParams p;
  p.x_mean = number_list(o, "x_mean", where);
  p.x_std = number_list(o, "x_std", where);
  p.y_mean = req_number(o, "y_mean", where);
  p.y_std = req_number(o, "y_std", where);
  return p;
}

boost::json::object SurrogateVariableInfo::to_json() const {
  boost::json::object o;
  o["param_id"] = param_id;
  o["name"] = name;
  o["lower_bound"] = opt_value(lower_bound);
  o["upper_bound"] = opt_value(upper_bound);
  o["dbid"] = opt_value(dbid);
  return o;
}

SurrogateVariableInfo SurrogateVariableInfo::from_json(const json::value& v, std::string_view where) {
  const auto& o = expect_object(v, where);
  SurrogateVariableInfo info;
  info.param_id = req_int(o, "param_id", where);
  info.name = req_text(o, "name", where);
  info.lower_bound = opt_number(o, "lower_bound", where);
  info.upper_bound = opt_number(o, "upper_bound", where);
  info.dbid = opt_int(o, "dbid", where);
  return info;
}

boost::json::object SurrogateEvaluationInfo::to_json() const {
  boost::json::object o;
  o["param_id"] = param_id;
  o["name"] = name;
  o["is_objective"] = is_objective;
  o["is_constraint"] = is_constraint;
  o["dbid"] = opt_value(dbid);
  return o;
}

SurrogateEvaluationInfo SurrogateEvaluationInfo::from_json(const json::value& v, std::string_view where) {
  const auto& o = expect_object(v, where);
  SurrogateEvaluationInfo info;
  info.param_id = req_int(o, "param_id", where);
  info.name = req_text(o, "name", where);
  info.is_objective = opt_bool(o, "is_objective", where);
  info.is_constraint = opt_bool(o, "is_constraint", where);
  info.dbid = opt_int(o, "dbid", where);
  return info;
}

boost::json::object SurrogateTrainingMetrics::to_json() const {
  boost::json::object o;
  o["param_id"] = param_id;
  o["n_training_samples"] = n_training_samples;
  o["n_validation_samples"] = n_validation_samples;
  o["train_metric"] = train_metric;
  o["val_metric"] = val_metric;
  o["metric_name"] = metric_name;
  o["additional_metrics"] = additional_metrics ? boost::json::value(*additional_metrics) : boost::json::value(nullptr);
  return o;
}

SurrogateTrainingMetrics SurrogateTrainingMetrics::from_json(const json::value& v, std::string_view where) {
  const auto& o = expect_object(v, where);
  SurrogateTrainingMetrics m;
  m.param_id = req_int(o, "param_id", where);
  m.n_training_samples = req_int(o, "n_training_samples", where);
  m.n_validation_samples = req_int(o, "n_validation_samples", where);
  m.train_metric = req_number(o, "train_metric", where);
  m.val_metric = req_number(o, "val_metric", where);
  if (const auto* name = find(o, "metric_name")) m.metric_name = to_text(*name, "metric_name", where);
  if (const auto* extra = find(o, "additional_metrics"); extra && !extra->is_null()) {
    m.additional_metrics = expect_object(*extra, std::string(where) + " 'additional_metrics'");
  }
  return m;
}

boost::json::value normalization_params_to_json(const std::optional<IdMap<NormalizationParams>>& m) {
  if (!m || m->empty()) return nullptr;
  boost::json::object o;
  for (const auto& [id, p] : *m) o[std::to_string(id)] = p.to_json();
  return o;
}

boost::json::object training_metrics_to_json(const IdMap<SurrogateTrainingMetrics>& m) {
  boost::json::object o;
  for (const auto& [id, t] : m) o[std::to_string(id)] = t.to_json();
  return o;
}

// ---- Surrogate -------------------------------------------------------------------------

std::vector<std::uint8_t> Surrogate::get_model_bytes(std::int64_t param_id) const {
  const std::string* text = serialized_models.find(param_id);
  if (!text) throw KeyError("No model found for param_id " + std::to_string(param_id));
  return decode_model(*text);
}

void Surrogate::set_model_bytes(std::int64_t param_id, std::span<const std::uint8_t> model_bytes) {
  serialized_models.insert_or_assign(param_id, encode_model(model_bytes));
  updated_date = tarnova::now();
}

std::pair<std::vector<double>, std::vector<double>> Surrogate::get_variable_bounds() const {
  std::pair<std::vector<double>, std::vector<double>> out;
  out.first.reserve(variables.size());
  out.second.reserve(variables.size());
  for (const auto& v : variables) {
    out.first.push_back(v.lower_bound.value_or(0.0));
    out.second.push_back(v.upper_bound.value_or(1.0));
  }
  return out;
}

boost::json::object Surrogate::summary() const {
  boost::json::object o;
  o["name"] = name;
  o["model_type"] = model_type;
  o["n_training_designs"] = n_training_designs;
  o["n_validation_designs"] = n_validation_designs;
  o["n_test_designs"] = opt_value(n_test_designs);
  o["n_variables"] = n_variables();
  o["n_evaluations"] = n_evaluations();
  o["n_models"] = n_models();
  boost::json::array vnames, enames;
  for (const auto& v : variables) vnames.emplace_back(v.name);
  for (const auto& e : evaluations) enames.emplace_back(e.name);
  o["variable_names"] = std::move(vnames);
  o["evaluation_names"] = std::move(enames);
  o["has_normalization"] = normalization_params.has_value();
  return o;
}

void Surrogate::write_json(json::Writer& w) const {
  w.begin_object();
  w.key("type");
  w.string("Surrogate");
  w.key("name");
  w.string(name);
  w.key("description");
  description ? w.string(*description) : w.null();
  w.key("created_date");
  w.string(format_local_iso(created_date));
  w.key("updated_date");
  w.string(format_local_iso(updated_date));
  w.key("model_type");
  w.string(model_type);
  w.key("n_training_designs");
  w.integer(n_training_designs);
  w.key("n_validation_designs");
  w.integer(n_validation_designs);
  w.key("n_test_designs");
  n_test_designs ? w.integer(*n_test_designs) : w.null();
  w.key("n_variables");
  w.integer(static_cast<std::int64_t>(n_variables()));
  w.key("n_evaluations");
  w.integer(static_cast<std::int64_t>(n_evaluations()));
  w.key("variables");
  w.begin_array();
  for (const auto& v : variables) w.value(v.to_json());
  w.end_array();
  w.key("variable_param_ids");
  write_ids(w, variable_param_ids);
  w.key("evaluations");
  w.begin_array();
  for (const auto& e : evaluations) w.value(e.to_json());
  w.end_array();
  w.key("evaluation_param_ids");
  write_ids(w, evaluation_param_ids);
  w.key("normalization_params");
  w.value(normalization_params_to_json(normalization_params));
  // Model texts can be large: written as they are, never copied into a document.
  w.key("serialized_models");
  w.begin_object();
  for (const auto& [id, text] : serialized_models) {
    w.key(std::to_string(id));
    w.string(text);
  }
  w.end_object();
  w.key("training_metrics");
  w.value(training_metrics_to_json(training_metrics));
  w.key("hyperparameters");
  w.value(hyperparameters);
  w.key("loss_history");
  write_optional_list(w, loss_history);
  w.key("tuning_history");
  write_optional_list(w, tuning_history);
  w.key("candidate_models_data");
  write_optional_list(w, candidate_models_data);
  w.key("registry");
  w.value(registry->to_json(RegistryForm::Surrogate));
  w.key("has_models");
  w.boolean(!serialized_models.empty());
  w.end_object();
}

std::string Surrogate::to_json(json::Style style) const {
  std::string out;
  json::Writer w(out, style);
  write_json(w);
  return out;
}

Surrogate Surrogate::from_json(const json::value& v) {
  constexpr std::string_view where = "Surrogate JSON";
  const auto& o = expect_object(v, where);
  Surrogate s;
  s.registry = ParameterRegistry::from_json(required(o, "registry", where), RegistryForm::Surrogate);
  const auto& vars = expect_array(required(o, "variables", where), "Surrogate JSON 'variables'");
  for (std::size_t i = 0; i < vars.size(); ++i) {
    s.variables.push_back(SurrogateVariableInfo::from_json(vars[i], "variables[" + std::to_string(i) + "]"));
  }
  const auto& evals = expect_array(required(o, "evaluations", where), "Surrogate JSON 'evaluations'");
  for (std::size_t i = 0; i < evals.size(); ++i) {
    s.evaluations.push_back(SurrogateEvaluationInfo::from_json(evals[i], "evaluations[" + std::to_string(i) + "]"));
  }
  if (const auto* n = find(o, "normalization_params");
      n && !n->is_null() && !(n->is_object() && n->get_object().empty())) {
    s.normalization_params = id_map<NormalizationParams>(*n, "normalization_params", NormalizationParams::from_json);
  }
  s.training_metrics =
      id_map<SurrogateTrainingMetrics>(required(o, "training_metrics", where), "training_metrics",
                                       SurrogateTrainingMetrics::from_json);
  s.serialized_models = id_map<std::string>(required(o, "serialized_models", where), "serialized_models",
                                            [](const json::value& t, const std::string& at) {
                                              if (!t.is_string()) {
                                                throw ValueError(at + " must be text, got " + std::string(kind(t)));
                                              }
                                              return std::string(t.get_string());
                                            });
  s.created_date = parse_local_iso(req_text(o, "created_date", where));
  s.updated_date = parse_local_iso(req_text(o, "updated_date", where));
  s.name = req_text(o, "name", where);
  s.model_type = req_text(o, "model_type", where);
  s.n_training_designs = req_int(o, "n_training_designs", where);
  s.n_validation_designs = req_int(o, "n_validation_designs", where);
  s.variable_param_ids = int_list(o, "variable_param_ids", where);
  s.evaluation_param_ids = int_list(o, "evaluation_param_ids", where);
  s.description = opt_text(o, "description", where);
  s.n_test_designs = opt_int(o, "n_test_designs", where);
  s.loss_history = object_list(o, "loss_history", where);
  s.tuning_history = object_list(o, "tuning_history", where);
  s.candidate_models_data = object_list(o, "candidate_models_data", where);
  if (const auto* h = find(o, "hyperparameters"); h && !h->is_null()) {
    s.hyperparameters = expect_object(*h, "Surrogate JSON 'hyperparameters'");
  }
  return s;
}

// ---- record declarations ----------------------------------------------------------------

const records::RecordDef<NormalizationParams>& NormalizationParams::record_def() {
  using N = NormalizationParams;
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
  static const auto def =
      records::RecordDef<V>("SurrogateVariableInfo", "One input variable of a surrogate.")
          .field("param_id", &V::param_id, {.required = true, .description = "Registry id of the variable"})
          .field("name", &V::name, {.required = true, .description = "Variable name"})
          .field("lower_bound", &V::lower_bound, {.description = "Lower bound"})
          .field("upper_bound", &V::upper_bound, {.description = "Upper bound"})
          .field("dbid", &V::dbid, {.description = "The variable's id in the ZALVEK application's database"});
  return def;
}

const records::RecordDef<SurrogateEvaluationInfo>& SurrogateEvaluationInfo::record_def() {
  using E = SurrogateEvaluationInfo;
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

const records::RecordDef<SurrogateParameterSchema>& SurrogateParameterSchema::record_def() {
  using P = SurrogateParameterSchema;
  static const auto def =
      records::RecordDef<P>("SurrogateParameterSchema", "One parameter of a surrogate's registry.")
          .field("id", &P::id, {.required = true, .description = "Registry id of the parameter"})
          .field("name", &P::name, {.required = true, .description = "Display name"})
          .field("type", &P::type,
                 {.required = true, .description = "The role: design_variable, evaluation or flag"})
          .field("lower_bound", &P::lower_bound, {.description = "Lower bound"})
          .field("upper_bound", &P::upper_bound, {.description = "Upper bound"})
          .field("is_objective", &P::is_objective,
                 {.required = true, .description = "Marks an evaluation as an optimisation objective"})
          .field("is_constraint", &P::is_constraint,
                 {.required = true, .description = "Marks an evaluation as a constraint"})
          .field("zalvek_dbid", &P::zalvek_dbid,
                 {.description = "The parameter's id in the ZALVEK application's database"});
  return def;
}

const records::RecordDef<SurrogateRegistrySchema>& SurrogateRegistrySchema::record_def() {
  using R = SurrogateRegistrySchema;
  static const auto def =
      records::RecordDef<R>("SurrogateRegistrySchema", "The parameter registry of a surrogate's training data.")
          .field("parameters", &R::parameters,
                 {.required = true, .description = "The parameters, in registry order"});
  return def;
}

// The encoded models and the normalisation parameters are carried by the JSON
// form but left out of the published record.
const records::RecordDef<SurrogateSchema>& SurrogateSchema::record_def() {
  using S = SurrogateSchema;
  static const auto def =
      records::RecordDef<S>("SurrogateSchema",
                            "A trained surrogate: one model per evaluation and what is needed to use and "
                            "explain it.")
          .field("type", &S::type,
                 {.description = "Always \"Surrogate\"", .extra_schema = {{"const", "Surrogate"}}})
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
          .field("n_variables", &S::n_variables, {.required = true, .description = "Number of input variables"})
          .field("n_evaluations", &S::n_evaluations,
                 {.required = true, .description = "Number of evaluations for which models were trained"})
          .field("variables", &S::variables, {.required = true, .description = "The input variables"})
          .field("variable_param_ids", &S::variable_param_ids,
                 {.required = true,
                  .description = "The input variables' ids; their order is the order of the model inputs"})
          .field("evaluations", &S::evaluations, {.required = true, .description = "The modelled evaluations"})
          .field("evaluation_param_ids", &S::evaluation_param_ids,
                 {.required = true, .description = "Ids of the evaluations for which models were trained"})
          .field("training_metrics", &S::training_metrics,
                 {.required = true, .description = "Metrics per evaluation, keyed by evaluation id"})
          .field("hyperparameters", &S::hyperparameters, {.description = "The hyperparameters used"})
          .field("registry", &S::registry,
                 {.required = true, .description = "The parameter registry of the training data set"})
          .field("loss_history", &S::loss_history, {.description = "Training loss history per evaluation"})
          .field("tuning_history", &S::tuning_history,
                 {.description = "Hyperparameter-tuning trial history per evaluation"})
          .field("candidate_models_data", &S::candidate_models_data,
                 {.description = "Validated candidate models, ranked by test RMSE"})
          .field("has_models", &S::has_models, {.description = "Whether at least one trained model is stored"});
  return def;
}

}  // namespace tarnova
