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

// ---- published schema records ----------------------------------------------------------

namespace {

boost::json::object prop(std::string_view type, std::string_view title) { return {{"type", type}, {"title", title}}; }

boost::json::object nullable(boost::json::object inner, std::string_view title, boost::json::value def = nullptr) {
  boost::json::object o;
  o["anyOf"] = boost::json::array{std::move(inner), boost::json::object{{"type", "null"}}};
  o["default"] = std::move(def);
  o["title"] = title;
  return o;
}

boost::json::object list_of(boost::json::object items, std::string_view title) {
  return {{"items", std::move(items)}, {"type", "array"}, {"title", title}};
}

boost::json::object ref(std::string_view name) { return {{"$ref", "#/$defs/" + std::string(name)}}; }

boost::json::object record(std::string_view title, boost::json::object properties,
                           std::initializer_list<std::string_view> required) {
  boost::json::array req;
  for (auto r : required) req.emplace_back(r);
  return {{"properties", std::move(properties)}, {"required", std::move(req)}, {"title", title}, {"type", "object"}};
}

boost::json::object variable_info_schema() {
  boost::json::object p;
  p["param_id"] = prop("integer", "Param Id");
  p["name"] = prop("string", "Name");
  p["lower_bound"] = nullable({{"type", "number"}}, "Lower Bound");
  p["upper_bound"] = nullable({{"type", "number"}}, "Upper Bound");
  p["dbid"] = nullable({{"type", "integer"}}, "Dbid");
  return record("SurrogateVariableInfo", std::move(p), {"param_id", "name"});
}

boost::json::object evaluation_info_schema() {
  boost::json::object p;
  p["param_id"] = prop("integer", "Param Id");
  p["name"] = prop("string", "Name");
  p["is_objective"] = {{"default", false}, {"title", "Is Objective"}, {"type", "boolean"}};
  p["is_constraint"] = {{"default", false}, {"title", "Is Constraint"}, {"type", "boolean"}};
  p["dbid"] = nullable({{"type", "integer"}}, "Dbid");
  return record("SurrogateEvaluationInfo", std::move(p), {"param_id", "name"});
}

boost::json::object training_metrics_schema() {
  boost::json::object p;
  p["param_id"] = prop("integer", "Param Id");
  p["n_training_samples"] = prop("integer", "N Training Samples");
  p["n_validation_samples"] = prop("integer", "N Validation Samples");
  p["train_metric"] = prop("number", "Train Metric");
  p["val_metric"] = prop("number", "Val Metric");
  p["metric_name"] = {{"default", "MSE"}, {"title", "Metric Name"}, {"type", "string"}};
  p["additional_metrics"] = nullable({{"type", "object"}}, "Additional Metrics");
  return record("SurrogateTrainingMetrics", std::move(p),
                {"param_id", "n_training_samples", "n_validation_samples", "train_metric", "val_metric"});
}

}  // namespace

boost::json::object SurrogateParameterSchema::json_schema() {
  boost::json::object p;
  p["id"] = prop("integer", "Id");
  p["name"] = prop("string", "Name");
  p["type"] = prop("string", "Type");
  p["lower_bound"] = nullable({{"type", "number"}}, "Lower Bound");
  p["upper_bound"] = nullable({{"type", "number"}}, "Upper Bound");
  p["is_objective"] = prop("boolean", "Is Objective");
  p["is_constraint"] = prop("boolean", "Is Constraint");
  p["zalvek_dbid"] = nullable({{"type", "integer"}}, "Zalvek Dbid");
  return record("ParameterSchema", std::move(p), {"id", "name", "type", "is_objective", "is_constraint"});
}

boost::json::object SurrogateRegistrySchema::json_schema() {
  boost::json::object p;
  p["parameters"] = list_of(ref("SurrogateParameterSchema"), "Parameters");
  auto o = record("RegistrySchema", std::move(p), {"parameters"});
  o["$defs"] = boost::json::object{{"SurrogateParameterSchema", SurrogateParameterSchema::json_schema()}};
  return o;
}

boost::json::object SurrogateSchema::json_schema() {
  boost::json::object p;
  p["type"] = {{"const", "Surrogate"}, {"default", "Surrogate"}, {"title", "Type"}, {"type", "string"}};
  p["name"] = prop("string", "Name");
  p["description"] = nullable({{"type", "string"}}, "Description");
  p["created_date"] = prop("string", "Created Date");
  p["updated_date"] = prop("string", "Updated Date");
  p["model_type"] = prop("string", "Model Type");
  p["n_training_designs"] = prop("integer", "N Training Designs");
  p["n_validation_designs"] = prop("integer", "N Validation Designs");
  p["n_test_designs"] = nullable({{"type", "integer"}}, "N Test Designs");
  p["n_variables"] = prop("integer", "N Variables");
  p["n_evaluations"] = prop("integer", "N Evaluations");
  p["variables"] = list_of(ref("SurrogateVariableInfo"), "Variables");
  p["variable_param_ids"] = list_of({{"type", "integer"}}, "Variable Param Ids");
  p["evaluations"] = list_of(ref("SurrogateEvaluationInfo"), "Evaluations");
  p["evaluation_param_ids"] = list_of({{"type", "integer"}}, "Evaluation Param Ids");
  p["training_metrics"] = {
      {"additionalProperties", ref("SurrogateTrainingMetrics")}, {"title", "Training Metrics"}, {"type", "object"}};
  p["hyperparameters"] = {{"default", boost::json::object{}}, {"title", "Hyperparameters"}, {"type", "object"}};
  p["registry"] = ref("SurrogateRegistrySchema");
  p["loss_history"] = nullable(list_of({{"type", "object"}}, "Loss History"), "Loss History");
  p["tuning_history"] = nullable(list_of({{"type", "object"}}, "Tuning History"), "Tuning History");
  p["candidate_models_data"] =
      nullable(list_of({{"type", "object"}}, "Candidate Models Data"), "Candidate Models Data");
  p["has_models"] = {{"default", true}, {"title", "Has Models"}, {"type", "boolean"}};
  auto o = record("SurrogateSchema", std::move(p),
                  {"name", "created_date", "updated_date", "model_type", "n_training_designs", "n_validation_designs",
                   "n_variables", "n_evaluations", "variables", "variable_param_ids", "evaluations",
                   "evaluation_param_ids", "training_metrics", "registry"});
  auto registry = SurrogateRegistrySchema::json_schema();
  registry.erase("$defs");
  o["$defs"] = boost::json::object{{"SurrogateEvaluationInfo", evaluation_info_schema()},
                                   {"SurrogateParameterSchema", SurrogateParameterSchema::json_schema()},
                                   {"SurrogateRegistrySchema", std::move(registry)},
                                   {"SurrogateTrainingMetrics", training_metrics_schema()},
                                   {"SurrogateVariableInfo", variable_info_schema()}};
  return o;
}

}  // namespace tarnova
