#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/node_base.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "zalvek_tarnova/models/codec.h"
#include "zalvek_tarnova/platform/errors.h"
#include "zalvek_tarnova/tasks/compute.h"

namespace tarnova::surrogate_base {

// ---------------------------------------------------------------------------
// Records

namespace {

// A number the answer may hold as null: JSON has no literal for NaN or
// infinity, so the compact writer writes them as null.
json::object number_or_null(records::SchemaContext&) {
  return json::object{{"anyOf", json::array{json::object{{"type", "number"}}, json::object{{"type", "null"}}}}};
}

}  // namespace

const records::RecordDef<SurrogateBaseNodeConfig>& SurrogateBaseNodeConfig::record_def() {
  using C = SurrogateBaseNodeConfig;
  static const auto def =
      records::RecordDef<C>("SurrogateBaseNodeConfig", "Configuration common to every surrogate node type.")
          .base<NodeConfig>()
          .field("evaluation_param_ids", &C::evaluation_param_ids,
                 {.description = "List of evaluation parameter IDs to train surrogate models for"})
          .field("input_param_ids", &C::input_param_ids,
                 {.description = "List of input variable parameter IDs to use. Empty = use all variables from "
                                 "dataset."});
  return def;
}

const records::RecordDef<EvaluationChoiceResponse>& EvaluationChoiceResponse::record_def() {
  using R = EvaluationChoiceResponse;
  static const auto def =
      records::RecordDef<R>("EvaluationChoiceResponse", "An evaluation the training data set offers.")
          .field("param_id", &R::param_id, {.required = true})
          .field("name", &R::name, {.required = true})
          .field("is_objective", &R::is_objective, {.required = true})
          .field("is_constraint", &R::is_constraint, {.required = true});
  return def;
}

const records::RecordDef<EvaluationChoicesResponse>& EvaluationChoicesResponse::record_def() {
  using R = EvaluationChoicesResponse;
  static const auto def =
      records::RecordDef<R>("EvaluationChoicesResponse", "The evaluations the training data set offers.")
          .field("evaluations", &R::evaluations, {.required = true})
          .field("n_evaluations", &R::n_evaluations, {.required = true});
  return def;
}

const records::RecordDef<InputChoiceResponse>& InputChoiceResponse::record_def() {
  using R = InputChoiceResponse;
  static const auto def = records::RecordDef<R>("InputChoiceResponse", "An input variable.")
                              .field("param_id", &R::param_id, {.required = true})
                              .field("name", &R::name, {.required = true})
                              .field("lower_bound", &R::lower_bound, {.always_written = true})
                              .field("upper_bound", &R::upper_bound, {.always_written = true})
                              .field("dbid", &R::dbid, {.always_written = true});
  return def;
}

const records::RecordDef<InputChoicesResponse>& InputChoicesResponse::record_def() {
  using R = InputChoicesResponse;
  static const auto def = records::RecordDef<R>("InputChoicesResponse", "Input variables.")
                              .field("variables", &R::variables, {.required = true})
                              .field("n_variables", &R::n_variables, {.required = true});
  return def;
}

const records::RecordDef<OutputVariableResponse>& OutputVariableResponse::record_def() {
  using R = OutputVariableResponse;
  static const auto def = records::RecordDef<R>("OutputVariableResponse", "An evaluation the node was trained for.")
                              .field("param_id", &R::param_id, {.required = true})
                              .field("name", &R::name, {.required = true})
                              .field("dbid", &R::dbid, {.always_written = true});
  return def;
}

const records::RecordDef<OutputVariablesResponse>& OutputVariablesResponse::record_def() {
  using R = OutputVariablesResponse;
  static const auto def = records::RecordDef<R>("OutputVariablesResponse", "The evaluations the node was trained for.")
                              .field("variables", &R::variables, {.required = true})
                              .field("n_variables", &R::n_variables, {.required = true});
  return def;
}

const records::RecordDef<EvaluationRequest>& EvaluationRequest::record_def() {
  using R = EvaluationRequest;
  static const auto def =
      records::RecordDef<R>("EvaluationRequest", "Designs to evaluate the trained models on.")
          .field("variables", &R::variables,
                 {.required = true,
                  .description = "One design (an object mapping input variable ids to values) or an array of "
                                 "designs"});
  return def;
}

const records::RecordDef<EvaluationResponse>& EvaluationResponse::record_def() {
  using R = EvaluationResponse;
  static const auto def =
      records::RecordDef<R>("EvaluationResponse", "Predictions of the trained models.")
          .field("predictions", &R::predictions,
                 {.required = true,
                  .description = "One object mapping evaluation ids to predictions per design, an array for a "
                                 "batch; a prediction that is not a finite number is null",
                  .schema =
                      [](records::SchemaContext& sc) {
                        json::object design{{"additionalProperties", number_or_null(sc)}, {"type", "object"}};
                        json::object batch{{"items", design}, {"type", "array"}};
                        return json::object{{"anyOf", json::array{design, batch}}};
                      }})
          .field("is_batch", &R::is_batch, {.required = true, .description = "Whether the request held an array"});
  return def;
}

const records::RecordDef<PredictedVsActualEntry>& PredictedVsActualEntry::record_def() {
  using R = PredictedVsActualEntry;
  static const auto def =
      records::RecordDef<R>("PredictedVsActualEntry", "One design's known and predicted value.")
          .field("actual", &R::actual, {.required = true, .schema = number_or_null})
          .field("predicted", &R::predicted,
                 {.required = true, .description = "Null when the model predicts no finite number",
                  .schema = number_or_null})
          .field("std", &R::std,
                 {.description = "Predictive standard deviation, for model families that have one",
                  .always_written = true})
          .field("split", &R::split, {.required = true, .description = "train, val or test"});
  return def;
}

const records::RecordDef<PredictedVsActualParam>& PredictedVsActualParam::record_def() {
  using R = PredictedVsActualParam;
  static const auto def =
      records::RecordDef<R>("PredictedVsActualParam", "Known against predicted values of one evaluation.")
          .field("eval_param_id", &R::eval_param_id, {.required = true})
          .field("eval_param_name", &R::eval_param_name, {.required = true})
          .field("entries", &R::entries, {.required = true})
          .field("r2", &R::r2,
                 {.description = "Coefficient of determination; null when the actual values do not vary or it is "
                                 "not a finite number",
                  .always_written = true})
          .field("rmse", &R::rmse,
                 {.description = "Root mean square error; null without entries or when it is not a finite number",
                  .always_written = true});
  return def;
}

const records::RecordDef<PredictedVsActualResponse>& PredictedVsActualResponse::record_def() {
  using R = PredictedVsActualResponse;
  static const auto def =
      records::RecordDef<R>("PredictedVsActualResponse", "Known against predicted values of every trained evaluation.")
          .field("params", &R::params, {.required = true})
          .field("n_train", &R::n_train, {.required = true})
          .field("n_val", &R::n_val, {.required = true})
          .field("n_test", &R::n_test, {.always_written = true});
  return def;
}

SurrogateModel::~SurrogateModel() = default;

// ---------------------------------------------------------------------------
// Helpers

namespace {

void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
}

const std::string kRule(80, '=');

std::string id_text(std::int64_t id) { return std::to_string(id); }

// A parameter's name in a registry, or "ID={id}" when it does not know it.
std::string name_in(const ParameterRegistry& registry, std::int64_t id) {
  const Parameter* p = registry.get_parameter(id);
  return p ? p->name : "ID=" + id_text(id);
}

bool has_column(const DataSet& ds, std::int64_t id) {
  const auto& ids = ds.column_ids();
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

Eigen::Index column_index(const DataSet& ds, std::int64_t id) {
  const auto& ids = ds.column_ids();
  auto it = std::find(ids.begin(), ids.end(), id);
  if (it == ids.end()) throw KeyError("Parameter " + id_text(id) + " is not a column of data set '" + ds.name + "'");
  return static_cast<Eigen::Index>(it - ids.begin());
}

std::vector<std::int64_t> variable_ids(const DataSet& ds) {
  std::vector<std::int64_t> out;
  for (Eigen::Index c : ds.get_variable_columns()) out.push_back(ds.column_ids()[static_cast<std::size_t>(c)]);
  return out;
}

std::optional<double> finite(double v) {
  if (std::isfinite(v)) return v;
  return std::nullopt;
}

// The (shift, scale) pair of one parameter's statistics.
std::pair<double, double> shift_and_scale(const ParameterNormalizationStats* stats, bool zscore) {
  if (!stats) return {0.0, 1.0};
  if (zscore) return {stats->mean.value_or(0.0), stats->std.value_or(1.0)};
  const double lo = stats->min_val.value_or(0.0);
  const double hi = stats->max_val.value_or(1.0);
  return {lo, hi == lo ? 1.0 : hi - lo};
}

}  // namespace

// ---------------------------------------------------------------------------
// The node

SurrogateBaseNode::SurrogateBaseNode(std::string node_id, std::shared_ptr<const NodeConfig> config,
                                     std::optional<std::string> workflow_id)
    : WorkflowNode(std::move(node_id), std::move(config), std::move(workflow_id)) {
  // Saved caches name the metadata record they hold; the base record is
  // known once any surrogate node exists.
  static const bool registered = [] {
    register_metadata_type<SurrogateMetadataBase>(SurrogateMetadataBase::kQualifiedName);
    return true;
  }();
  (void)registered;
}

SurrogateBaseNode::~SurrogateBaseNode() = default;

PortSchema SurrogateBaseNode::get_input_schema() const {
  return {{"train_dataset", port::DataSet()},
          {"val_dataset", port::DataSet()},
          {"test_dataset", PortType::optional(port::DataSet())}};
}

PortSchema SurrogateBaseNode::get_output_schema() const { return {{"output", port::Surrogate()}}; }

std::set<std::string> SurrogateBaseNode::_invalidating_fields() const {
  return {"evaluation_param_ids", "input_param_ids"};
}

void SurrogateBaseNode::clear_training_state() {
  _models = {};
  _variable_param_ids.clear();
  _variable_names.clear();
  _variable_bounds = {};
  _evaluation_names = {};
  _parameter_registry.reset();
  _normalization_params = {};
  _test_dataset.reset();
  state_source_.reset();
}

awaitable<void> SurrogateBaseNode::wait_for_off_loop_evaluations() {
  while (off_loop_evaluations_ > 0) {
    if (!off_loop_evaluations_done_) off_loop_evaluations_done_ = std::make_shared<async::Signal>();
    const auto done = off_loop_evaluations_done_;
    co_await done->wait();
  }
}

awaitable<void> SurrogateBaseNode::invalidate() {
  co_await wait_for_off_loop_evaluations();
  clear_training_state();
  co_await WorkflowNode::invalidate();
}

void SurrogateBaseNode::_extract_normalization_params(const DataSet& train) {
  _normalization_params = {};
  const auto& info = train.normalization_info;
  if (!info || !info->is_normalized) {
    say("Note: Dataset is not normalized. Denormalization will not be applied during prediction.");
    return;
  }
  if (info->method != "zscore" && info->method != "minmax") {
    say("Warning: Normalization method '" + info->method + "' not supported for denormalization.");
    return;
  }
  const bool zscore = info->method == "zscore";
  for (std::int64_t eval_id : surrogate_config().evaluation_param_ids) {
    const ParameterNormalizationStats* y_stats = info->evaluation_stats.find(eval_id);
    if (!y_stats) {
      say("Warning: No normalization stats for evaluation param " + id_text(eval_id));
      continue;
    }
    NormalizationParams params;
    for (std::int64_t var_id : _variable_param_ids) {
      auto [shift, scale] = shift_and_scale(info->variable_stats.find(var_id), zscore);
      params.x_mean.push_back(shift);
      params.x_std.push_back(scale);
    }
    std::tie(params.y_mean, params.y_std) = shift_and_scale(y_stats, zscore);
    _normalization_params.insert_or_assign(eval_id, std::move(params));
  }
  say("Extracted normalization params for " + std::to_string(_normalization_params.size()) +
      " evaluations from dataset");
}

DataMatrix SurrogateBaseNode::_normalize_input(DataMatrix X, std::int64_t eval_param_id) const {
  const NormalizationParams* p = _normalization_params.find(eval_param_id);
  if (!p) return X;
  if (p->x_mean.size() != static_cast<std::size_t>(X.cols()) || p->x_std.size() != static_cast<std::size_t>(X.cols()))
    throw ValueError("Normalization parameters of evaluation " + id_text(eval_param_id) + " cover " +
                     std::to_string(p->x_mean.size()) + " inputs, the design has " + std::to_string(X.cols()));
  for (Eigen::Index j = 0; j < X.cols(); ++j) {
    const double mean = p->x_mean[static_cast<std::size_t>(j)];
    const double sd = p->x_std[static_cast<std::size_t>(j)];
    // A constant training column was scaled to 0 (a stored deviation of 0):
    // its inputs map to 0 as well, not to a division by zero.
    if (sd == 0.0)
      X.col(j).setZero();
    else
      X.col(j) = (X.col(j).array() - mean) / sd;
  }
  return X;
}

Eigen::VectorXd SurrogateBaseNode::_denormalize_output(Eigen::VectorXd predictions, std::int64_t eval_param_id) const {
  const NormalizationParams* p = _normalization_params.find(eval_param_id);
  if (!p) return predictions;
  return (predictions.array() * p->y_std + p->y_mean).matrix();
}

DataMatrix SurrogateBaseNode::_get_selected_X(const DataSet& dataset) const {
  std::vector<Eigen::Index> cols;
  cols.reserve(_variable_param_ids.size());
  for (std::int64_t id : _variable_param_ids) cols.push_back(column_index(dataset, id));
  const DataMatrix& data = dataset.data();
  DataMatrix X(data.rows(), static_cast<Eigen::Index>(cols.size()));
  for (Eigen::Index r = 0; r < data.rows(); ++r)
    for (std::size_t j = 0; j < cols.size(); ++j) X(r, static_cast<Eigen::Index>(j)) = data(r, cols[j]);
  return X;
}

void SurrogateBaseNode::_validate_datasets(const DataSet& train, const DataSet& val) const {
  if (train.n_designs() < 10)
    throw ValueError("Insufficient training data: need at least 10 designs, got " + std::to_string(train.n_designs()));
  if (val.n_designs() < 5)
    throw ValueError("Insufficient validation data: need at least 5 designs, got " + std::to_string(val.n_designs()));
  const std::size_t n_train = train.get_variable_columns().size();
  const std::size_t n_val = val.get_variable_columns().size();
  if (n_train == 0) throw ValueError("Training dataset must have at least one design variable");
  if (n_val == 0) throw ValueError("Validation dataset must have at least one design variable");
  if (n_train != n_val)
    throw ValueError("Train and validation datasets must have same number of variables. Train has " +
                     std::to_string(n_train) + ", validation has " + std::to_string(n_val));
  const auto& ids = surrogate_config().evaluation_param_ids;
  if (ids.empty())
    throw ValueError(
        "No evaluation parameters configured. Please set 'evaluation_param_ids' in the node configuration before "
        "executing.");
  for (std::int64_t id : ids) {
    if (!has_column(train, id))
      throw ValueError("Evaluation parameter '" + name_in(*train.registry(), id) + "' (ID=" + id_text(id) +
                       ") not found in training dataset");
    if (!has_column(val, id))
      throw ValueError("Evaluation parameter '" + name_in(*val.registry(), id) + "' (ID=" + id_text(id) +
                       ") not found in validation dataset");
    if (!train.registry()->is_evaluation(id))
      throw ValueError("Parameter '" + name_in(*train.registry(), id) + "' (ID=" + id_text(id) +
                       ") is not an evaluation parameter");
  }
}

void SurrogateBaseNode::_validate_test_dataset(const DataSet& test, const DataSet& train) const {
  if (test.n_designs() < 1) throw ValueError("Test dataset must have at least 1 design");
  const std::size_t n_train = train.get_variable_columns().size();
  const std::size_t n_test = test.get_variable_columns().size();
  if (n_test != n_train)
    throw ValueError("Test dataset must have same number of variables as training dataset. Train has " +
                     std::to_string(n_train) + ", test has " + std::to_string(n_test));
  for (std::int64_t id : surrogate_config().evaluation_param_ids)
    if (!has_column(test, id))
      throw ValueError("Evaluation parameter '" + name_in(*train.registry(), id) + "' (ID=" + id_text(id) +
                       ") not found in test dataset");
}

awaitable<NodeOutputs> SurrogateBaseNode::execute(const NodeInputs& input_data) {
  co_await wait_for_off_loop_evaluations();
  NodeOutputs result = co_await WorkflowNode::execute(input_data);
  if (status == NodeStatus::CACHED) {
    const NodeOutput* out = result.find("output");
    std::shared_ptr<const Surrogate> cached = out ? out->data.as_surrogate() : nullptr;
    // A node without state, or one whose state came from another training,
    // takes its state from the cached Surrogate: the endpoints then answer
    // for the output the node shows.
    if (cached && (_variable_param_ids.empty() || state_source_ != cached)) {
      _restore_state_from_surrogate(*cached);
      state_source_ = cached;
    }
  }
  co_return result;
}

awaitable<NodeOutputs> SurrogateBaseNode::_execute_impl(const NodeInputs& input_data) {
  const NodeValue* train_value = input_data.find("train_dataset");
  const NodeValue* val_value = input_data.find("val_dataset");
  if (!train_value || !val_value) throw ValueError("Surrogate node requires 'train_dataset' and 'val_dataset' inputs");
  std::shared_ptr<const DataSet> train = train_value->as_dataset();
  std::shared_ptr<const DataSet> val = val_value->as_dataset();
  if (!train || !val) throw ValueError("Inputs must be DataSet instances");
  std::shared_ptr<const DataSet> test;
  if (const NodeValue* t = input_data.find("test_dataset"); t && !t->is_null()) {
    test = t->as_dataset();
    if (!test) throw ValueError("'test_dataset' input must be a DataSet instance");
  }
  _test_dataset = test;
  const auto& cfg = surrogate_config();

  say("");
  say(kRule);
  say("Surrogate Node Execution Started: " + node_id);
  say(kRule);
  std::fflush(stdout);

  _validate_datasets(*train, *val);
  if (test) _validate_test_dataset(*test, *train);

  _parameter_registry = train->registry();
  const ParameterRegistry& registry = *_parameter_registry;

  std::vector<std::int64_t> available = variable_ids(*train);
  std::vector<std::int64_t> selected;
  if (cfg.input_param_ids.empty()) {
    selected = available;
  } else {
    for (std::int64_t pid : cfg.input_param_ids)
      if (std::find(available.begin(), available.end(), pid) == available.end())
        throw ValueError("Input param ID " + id_text(pid) + " not found in dataset variables");
    for (std::int64_t id : available)
      if (std::find(cfg.input_param_ids.begin(), cfg.input_param_ids.end(), id) != cfg.input_param_ids.end())
        selected.push_back(id);
  }
  _variable_param_ids = selected;
  _variable_names.clear();
  _variable_bounds = {};
  for (std::int64_t id : selected) {
    const Parameter* p = registry.get_parameter(id);
    _variable_names.push_back(p ? p->name : "param_" + id_text(id));
    _variable_bounds.insert_or_assign(id, std::pair{p ? p->lower_bound : std::nullopt, p ? p->upper_bound : std::nullopt});
  }
  _evaluation_names = {};
  for (std::int64_t id : cfg.evaluation_param_ids)
    if (const Parameter* p = registry.get_parameter(id)) _evaluation_names.insert_or_assign(id, p->name);

  say("");
  say("Dataset Information:");
  say("  - Training designs: " + std::to_string(train->n_designs()));
  say("  - Validation designs: " + std::to_string(val->n_designs()));
  if (test) say("  - Test designs: " + std::to_string(test->n_designs()));
  say("  - Input variables: " + std::to_string(selected.size()));
  say("  - Evaluations to train: " + std::to_string(cfg.evaluation_param_ids.size()));

  _extract_normalization_params(*train);
  std::fflush(stdout);

  _measured_metrics = {};
  SurrogateModels trained = co_await _train_models(train, val, test);
  for (std::int64_t id : cfg.evaluation_param_ids) {
    const SurrogateModelPtr* m = trained.find(id);
    if (!m || !*m) throw ValueError("Training gave no model for evaluation parameter " + id_text(id));
  }
  _models = std::move(trained);

  std::shared_ptr<const NodeMetadataBase> metadata = co_await _build_metadata(train, val, _models, test);
  auto surrogate = std::make_shared<const Surrogate>(_build_surrogate(*train, *val, test.get()));
  state_source_ = surrogate;

  say("");
  say("Training Complete!");
  say("  - Models trained: " + std::to_string(_models.size()));
  say(kRule);
  say("");
  std::fflush(stdout);

  NodeOutputs out;
  out["output"] = NodeOutput{.data = NodeValue(surrogate), .metadata = std::move(metadata)};
  co_return out;
}

awaitable<std::shared_ptr<const NodeMetadataBase>> SurrogateBaseNode::_build_metadata(
    std::shared_ptr<const DataSet>, std::shared_ptr<const DataSet>, const SurrogateModels&,
    std::shared_ptr<const DataSet>) {
  co_return nullptr;
}

void SurrogateBaseNode::fill_metadata(SurrogateMetadataBase& m, const DataSet& train, const DataSet& val,
                                      const SurrogateModels& trained_models, const DataSet* test) const {
  const ParameterRegistry& registry = *train.registry();
  m.n_training_designs = train.n_designs();
  m.n_validation_designs = val.n_designs();
  m.n_variables = static_cast<std::int64_t>(_variable_param_ids.size());
  m.variable_names = _variable_names;
  m.variables.clear();
  for (std::size_t i = 0; i < _variable_param_ids.size(); ++i) {
    const std::int64_t id = _variable_param_ids[i];
    const Parameter* p = registry.get_parameter(id);
    SurrogateVariableInfo v;
    v.param_id = id;
    v.name = _variable_names[i];
    if (const auto* b = _variable_bounds.find(id)) std::tie(v.lower_bound, v.upper_bound) = *b;
    if (p) v.dbid = p->zalvek_dbid;
    m.variables.push_back(std::move(v));
  }
  m.n_models_trained = static_cast<std::int64_t>(trained_models.size());
  m.evaluation_param_ids = surrogate_config().evaluation_param_ids;
  m.evaluation_names.clear();
  for (std::int64_t id : m.evaluation_param_ids) m.evaluation_names.push_back(evaluation_name(id));
  m.training_metrics = {};
  for (const auto& [id, metrics] : _get_training_metrics(train, val, trained_models)) {
    SurrogateTrainingMetrics t;
    t.param_id = metrics.param_id;
    t.n_training_samples = metrics.n_training_samples;
    t.n_validation_samples = metrics.n_validation_samples;
    t.train_metric = metrics.train_metric;
    t.val_metric = metrics.val_metric;
    t.metric_name = metrics.metric_name;
    m.training_metrics[id_text(id)] = std::move(t);
  }
  m.available_evaluations.clear();
  for (Eigen::Index c : train.get_evaluation_columns()) {
    const std::int64_t id = train.column_ids()[static_cast<std::size_t>(c)];
    const Parameter* p = registry.get_parameter(id);
    m.available_evaluations.push_back(
        {id, p ? p->name : "param_" + id_text(id), p && p->is_objective, p && p->is_constraint});
  }
  m.n_test_designs = test ? std::optional<std::int64_t>(test->n_designs()) : std::nullopt;
}

IdMap<tarnova::SurrogateTrainingMetrics> SurrogateBaseNode::_get_training_metrics(
    const DataSet& train, const DataSet& val, const SurrogateModels& trained_models) const {
  IdMap<tarnova::SurrogateTrainingMetrics> out;
  for (const auto& [id, model] : trained_models) {
    if (const auto* measured = _measured_metrics.find(id)) {
      out.insert_or_assign(id, *measured);
      continue;
    }
    tarnova::SurrogateTrainingMetrics m;
    m.param_id = id;
    m.n_training_samples = train.n_designs();
    m.n_validation_samples = val.n_designs();
    m.metric_name = "N/A";
    out.insert_or_assign(id, std::move(m));
  }
  return out;
}

std::vector<EvaluationData> SurrogateBaseNode::_complete_evaluation_data(const DataSet& train,
                                                                         const DataSet& val) const {
  const DataMatrix X_train = _get_selected_X(train);
  const DataMatrix X_val = _get_selected_X(val);
  auto complete = [](const DataMatrix& X_all, const DataSet& ds, std::int64_t eval_id, DataMatrix& X,
                     Eigen::VectorXd& y) {
    const Eigen::VectorXd target = ds.get_parameter_values(eval_id);
    std::vector<Eigen::Index> rows;
    for (Eigen::Index r = 0; r < X_all.rows(); ++r)
      if (!std::isnan(target(r)) && !X_all.row(r).array().isNaN().any()) rows.push_back(r);
    X.resize(static_cast<Eigen::Index>(rows.size()), X_all.cols());
    y.resize(static_cast<Eigen::Index>(rows.size()));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      X.row(static_cast<Eigen::Index>(i)) = X_all.row(rows[i]);
      y(static_cast<Eigen::Index>(i)) = target(rows[i]);
    }
  };
  std::vector<EvaluationData> out;
  for (std::int64_t eval_id : surrogate_config().evaluation_param_ids) {
    EvaluationData d;
    d.eval_id = eval_id;
    complete(X_train, train, eval_id, d.X_train, d.y_train);
    complete(X_val, val, eval_id, d.X_val, d.y_val);
    if (d.X_train.rows() == 0)
      throw ValueError("Evaluation parameter " + id_text(eval_id) + " has no complete training design");
    if (const NormalizationParams* p = _normalization_params.find(eval_id)) d.y_scale = p->y_std;
    out.push_back(std::move(d));
  }
  return out;
}

ComparisonPrediction SurrogateBaseNode::_predict_for_comparison(const SurrogateModel& model, const DataMatrix& X,
                                                                std::int64_t eval_param_id) const {
  return {_predict_single_model(model, X, eval_param_id), std::nullopt};
}

std::string SurrogateBaseNode::evaluation_name(std::int64_t id) const {
  const std::string* name = _evaluation_names.find(id);
  return name ? *name : "param_" + id_text(id);
}

std::optional<std::int64_t> SurrogateBaseNode::recorded_dbid(std::int64_t id) const {
  if (!_parameter_registry) return std::nullopt;
  const Parameter* p = _parameter_registry->get_parameter(id);
  return p ? p->zalvek_dbid : std::nullopt;
}

Surrogate SurrogateBaseNode::_build_surrogate(const DataSet& train, const DataSet& val, const DataSet* test) const {
  Surrogate s;
  s.name = records::fit_stored_name(config->name);
  s.description = "Surrogate model trained from node " + node_id;
  s.model_type = _get_model_type_identifier();
  s.n_training_designs = train.n_designs();
  s.n_validation_designs = val.n_designs();
  if (test) s.n_test_designs = test->n_designs();
  const ParameterRegistry& registry = *train.registry();
  for (std::size_t i = 0; i < _variable_param_ids.size(); ++i) {
    const std::int64_t id = _variable_param_ids[i];
    tarnova::SurrogateVariableInfo v;
    v.param_id = id;
    v.name = i < _variable_names.size() && !_variable_names[i].empty() ? _variable_names[i] : "param_" + id_text(id);
    if (const auto* b = _variable_bounds.find(id)) std::tie(v.lower_bound, v.upper_bound) = *b;
    if (const Parameter* p = registry.get_parameter(id)) v.dbid = p->zalvek_dbid;
    s.variables.push_back(std::move(v));
  }
  s.variable_param_ids = _variable_param_ids;
  for (std::int64_t id : surrogate_config().evaluation_param_ids) {
    tarnova::SurrogateEvaluationInfo e;
    e.param_id = id;
    e.name = evaluation_name(id);
    if (const Parameter* p = registry.get_parameter(id)) {
      e.is_objective = p->is_objective;
      e.is_constraint = p->is_constraint;
      e.dbid = p->zalvek_dbid;
    }
    s.evaluations.push_back(std::move(e));
  }
  s.evaluation_param_ids = surrogate_config().evaluation_param_ids;
  if (!_normalization_params.empty()) s.normalization_params = _normalization_params;
  s.serialized_models = _serialize_all_models(_models);
  s.training_metrics = _get_training_metrics(train, val, _models);
  s.hyperparameters = _get_hyperparameters();
  s.loss_history = _get_loss_history();
  s.tuning_history = _get_tuning_history();
  s.candidate_models_data = _get_candidate_data();
  s.registry = train.registry();
  return s;
}

IdMap<std::string> SurrogateBaseNode::_serialize_all_models(const SurrogateModels& models) const {
  IdMap<std::string> out;
  for (const auto& [id, model] : models) out.insert_or_assign(id, encode_model(_serialize_model(*model)));
  return out;
}

SurrogateModels SurrogateBaseNode::_deserialize_all_models(const IdMap<std::string>& serialized) const {
  SurrogateModels out;
  for (const auto& [id, text] : serialized) {
    std::vector<std::uint8_t> bytes = decode_model(text);
    SurrogateModelPtr model = _deserialize_model(bytes);
    if (!model) throw ValueError("No model rebuilt for evaluation parameter " + id_text(id));
    out.insert_or_assign(id, std::move(model));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Endpoints

std::vector<NodeEndpointDefinition> SurrogateBaseNode::get_custom_endpoints() {
  const std::vector<std::string> tags = {"Surrogate Node"};
  return {
      {.path = "evaluation-choices",
       .method = "GET",
       .handler_name = "get_evaluation_choices",
       .response_model = &EvaluationChoicesResponse::record_def(),
       .summary = "Get available evaluation parameters for selection",
       .description = "Returns evaluation parameters from the connected training dataset that can be used for training",
       .tags = tags},
      {.path = "input-choices",
       .method = "GET",
       .handler_name = "get_input_choices",
       .response_model = &InputChoicesResponse::record_def(),
       .summary = "Get available input variables",
       .description = "Returns input variables from the connected training dataset",
       .tags = tags},
      {.path = "input-variables",
       .method = "GET",
       .handler_name = "get_input_variables",
       .response_model = &InputChoicesResponse::record_def(),
       .summary = "Get input variable information",
       .description = "Returns the list of input variables (design variables) used for training the surrogate models",
       .tags = tags},
      {.path = "output-variables",
       .method = "GET",
       .handler_name = "get_output_variables",
       .response_model = &OutputVariablesResponse::record_def(),
       .summary = "Get output variable information",
       .description = "Returns the list of evaluation parameters for which surrogate models were trained",
       .tags = tags},
      {.path = "evaluate",
       .method = "POST",
       .handler_name = "evaluate",
       .response_model = &EvaluationResponse::record_def(),
       .request_model = &EvaluationRequest::record_def(),
       .summary = "Evaluate surrogate models",
       .description = "Evaluate trained surrogate models on new design variable values",
       .tags = tags},
      {.path = "predicted-vs-actual",
       .method = "GET",
       .handler_name = "get_predicted_vs_actual",
       .response_model = &PredictedVsActualResponse::record_def(),
       .summary = "Get predicted vs actual values",
       .description = "Returns actual and predicted values for all training data points, separated by train/val split",
       .tags = tags},
  };
}

const NodeOperations& SurrogateBaseNode::get_operations() {
  static const NodeOperations ops{TARNOVA_NODE_OPERATION(SurrogateBaseNode, get_evaluation_choices),
                                  TARNOVA_NODE_OPERATION(SurrogateBaseNode, get_input_choices),
                                  TARNOVA_NODE_OPERATION(SurrogateBaseNode, get_input_variables),
                                  TARNOVA_NODE_OPERATION(SurrogateBaseNode, get_output_variables),
                                  node_operation<&SurrogateBaseNode::evaluate_endpoint>("evaluate"),
                                  TARNOVA_NODE_OPERATION(SurrogateBaseNode, get_predicted_vs_actual)};
  return ops;
}

std::shared_ptr<const DataSet> SurrogateBaseNode::connected_training_dataset(WorkflowView& workflow,
                                                                             const std::string& wanted) const {
  const auto* sources = inputs.find("train_dataset");
  if (!sources || sources->empty())
    throw ValueError(
        "Node is not connected to a training dataset. Connect a data source node to this node's 'train_dataset' "
        "input to see available " +
        wanted + ".");
  const NodeInput& source = sources->front();
  WorkflowNode* node = workflow.find_node(source.source_node_id);
  if (!node) throw ValueError("Source node '" + source.source_node_id + "' not found in workflow");
  const NodeOutput* out = node->outputs.find(source.output_key);
  if (!out)
    throw ValueError("Source node '" + source.source_node_id +
                     "' has not been executed yet. Execute the source node first to make its dataset available.");
  auto ds = out->data.as_dataset();
  if (!ds) throw ValueError("Source node output is not a DataSet");
  return ds;
}

EvaluationChoicesResponse SurrogateBaseNode::get_evaluation_choices(WorkflowView& workflow) {
  auto ds = connected_training_dataset(workflow, "evaluation parameters");
  EvaluationChoicesResponse r;
  const ParameterRegistry& registry = *ds->registry();
  for (std::int64_t id : ds->column_ids()) {
    const Parameter* p = registry.get_parameter(id);
    if (!p || p->type != ParameterType::EVALUATION) continue;
    r.evaluations.push_back({id, p->name, p->is_objective, p->is_constraint});
  }
  if (r.evaluations.empty()) throw ValueError("No evaluation parameters found in the connected dataset");
  r.n_evaluations = static_cast<std::int64_t>(r.evaluations.size());
  return r;
}

InputChoicesResponse SurrogateBaseNode::get_input_choices(WorkflowView& workflow) {
  auto ds = connected_training_dataset(workflow, "input variables");
  InputChoicesResponse r;
  const ParameterRegistry& registry = *ds->registry();
  for (std::int64_t id : ds->column_ids()) {
    const Parameter* p = registry.get_parameter(id);
    if (!p || p->type != ParameterType::DESIGN_VARIABLE || id == 0) continue;
    r.variables.push_back({id, p->name, p->lower_bound, p->upper_bound, std::nullopt});
  }
  if (r.variables.empty()) throw ValueError("No input variables found in the connected dataset");
  r.n_variables = static_cast<std::int64_t>(r.variables.size());
  return r;
}

OutputVariablesResponse SurrogateBaseNode::get_output_variables() {
  require_completed_execution(
      *this, "Surrogate model has not been executed. Execute the node first to access output variables.");
  const auto& ids = surrogate_config().evaluation_param_ids;
  if (ids.empty()) throw ValueError("No evaluation parameters configured for this node");
  OutputVariablesResponse r;
  for (std::int64_t id : ids) r.variables.push_back({id, evaluation_name(id), recorded_dbid(id)});
  r.n_variables = static_cast<std::int64_t>(r.variables.size());
  return r;
}

InputChoicesResponse SurrogateBaseNode::get_input_variables() {
  require_completed_execution(
      *this, "Surrogate model has not been executed. Execute the node first to access input variables.");
  if (_variable_param_ids.empty()) throw ValueError("No input variables available for this node");
  InputChoicesResponse r;
  for (std::size_t i = 0; i < _variable_param_ids.size(); ++i) {
    const std::int64_t id = _variable_param_ids[i];
    InputChoiceResponse v;
    v.param_id = id;
    v.name = i < _variable_names.size() && !_variable_names[i].empty() ? _variable_names[i] : "param_" + id_text(id);
    if (const auto* b = _variable_bounds.find(id)) std::tie(v.lower_bound, v.upper_bound) = *b;
    v.dbid = recorded_dbid(id);
    r.variables.push_back(std::move(v));
  }
  r.n_variables = static_cast<std::int64_t>(r.variables.size());
  return r;
}

ComparisonPrediction SurrogateBaseNode::predict_designs(std::int64_t eval_id, const DataMatrix& X,
                                                       bool with_std) const {
  const SurrogateModelPtr* model = _models.find(eval_id);
  if (!model || !*model) throw KeyError(id_text(eval_id));
  const NormalizationParams* norm = _normalization_params.find(eval_id);
  auto predict = [&](const DataMatrix& rows) {
    const DataMatrix Xn = _normalize_input(rows, eval_id);
    ComparisonPrediction p = with_std ? _predict_for_comparison(**model, Xn, eval_id)
                                      : ComparisonPrediction{_predict_single_model(**model, Xn, eval_id), std::nullopt};
    if (p.mean.size() != rows.rows() || (p.std && p.std->size() != rows.rows()))
      throw ValueError("The model gave " + std::to_string(p.mean.size()) + " predictions for " +
                       std::to_string(rows.rows()) + " designs");
    return p;
  };
  ComparisonPrediction out;
  if (_predicts_rows_independently() || X.rows() <= 1) {
    out = predict(X);
  } else {
    out.mean.resize(X.rows());
    for (Eigen::Index r = 0; r < X.rows(); ++r) {
      ComparisonPrediction p = predict(X.row(r));
      out.mean(r) = p.mean(0);
      if (p.std) {
        if (!out.std) out.std = Eigen::VectorXd::Constant(X.rows(), std::numeric_limits<double>::quiet_NaN());
        (*out.std)(r) = (*p.std)(0);
      }
    }
  }
  out.mean = _denormalize_output(std::move(out.mean), eval_id);
  if (norm && out.std) *out.std = (out.std->array() * std::abs(norm->y_std)).matrix();
  return out;
}

EvaluationResponse SurrogateBaseNode::evaluate(const EvaluationRequest& request) {
  require_completed_execution(*this, "Surrogate model has not been executed. Execute the node first to evaluate.");
  const auto& designs = request.variables.designs;
  const auto n_inputs = static_cast<Eigen::Index>(_variable_param_ids.size());
  const auto n_designs = static_cast<Eigen::Index>(designs.size());
  DataMatrix X(n_designs, n_inputs);
  for (Eigen::Index r = 0; r < n_designs; ++r) {
    const IdMap<double>& design = designs[static_cast<std::size_t>(r)];
    for (Eigen::Index j = 0; j < n_inputs; ++j) {
      const std::int64_t id = _variable_param_ids[static_cast<std::size_t>(j)];
      const double* v = design.find(id);
      if (!v) throw ValueError("Missing required variable with param_id '" + id_text(id) + "' in prediction request");
      X(r, j) = *v;
    }
  }

  const auto& eval_ids = surrogate_config().evaluation_param_ids;
  std::vector<IdMap<double>> predictions(designs.size());
  for (std::int64_t eval_id : eval_ids) {
    const SurrogateModelPtr* model = _models.find(eval_id);
    if (!model || !*model) throw KeyError(id_text(eval_id));
  }
  // In blocks: a large batch's normalised copy and predictions stay small.
  const auto block = static_cast<Eigen::Index>(kEvaluateBlockRows);
  for (Eigen::Index start = 0; start < n_designs; start += block) {
    const Eigen::Index rows = std::min(block, n_designs - start);
    const DataMatrix part = X.middleRows(start, rows);
    for (std::int64_t eval_id : eval_ids) {
      const Eigen::VectorXd y = predict_designs(eval_id, part, false).mean;
      for (Eigen::Index r = 0; r < rows; ++r)
        predictions[static_cast<std::size_t>(start + r)].insert_or_assign(eval_id, y(r));
    }
  }
  EvaluationResponse out;
  out.is_batch = request.variables.is_batch;
  out.predictions.is_batch = request.variables.is_batch;
  out.predictions.designs = std::move(predictions);
  return out;
}

awaitable<WrittenRecord<EvaluationResponse>> SurrogateBaseNode::evaluate_endpoint(const EvaluationRequest& request) {
  require_completed_execution(*this, "Surrogate model has not been executed. Execute the node first to evaluate.");
  if (request.variables.designs.size() <= kEvaluateOnLoopRows)
    co_return WrittenRecord<EvaluationResponse>{records::to_text(evaluate(request))};
  // The endpoint keeps the node and the request until this returns (nothing
  // cancels a request's wait outside a background task); the training state
  // stays as it is meanwhile (see wait_for_off_loop_evaluations).
  ++off_loop_evaluations_;
  struct Done {
    SurrogateBaseNode& node;
    ~Done() {
      if (--node.off_loop_evaluations_ == 0 && node.off_loop_evaluations_done_) {
        node.off_loop_evaluations_done_->set();
        node.off_loop_evaluations_done_.reset();
      }
    }
  } done{*this};
  auto work = [this, &request]() { return WrittenRecord<EvaluationResponse>{records::to_text(evaluate(request))}; };
  co_return co_await run_off_loop(std::move(work));
}

std::shared_ptr<const DataSet> SurrogateBaseNode::_get_upstream_dataset(const std::string& input_key,
                                                                        WorkflowView& workflow) const {
  const auto* sources = inputs.find(input_key);
  if (!sources || sources->empty()) throw ValueError("Node is not connected to a '" + input_key + "' input.");
  const NodeInput& source = sources->front();
  WorkflowNode* node = workflow.find_node(source.source_node_id);
  if (!node) throw ValueError("Source node '" + source.source_node_id + "' not found in workflow");
  const NodeOutput* out = node->outputs.find(source.output_key);
  if (!out) throw ValueError("Source node '" + source.source_node_id + "' has not been executed yet.");
  auto ds = out->data.as_dataset();
  if (!ds) throw ValueError("Source node output for '" + input_key + "' is not a DataSet");
  return ds;
}

std::optional<PredictedVsActualParam> SurrogateBaseNode::_compute_pva_for_eval(std::int64_t eval_id,
                                                                               const DataSet& train,
                                                                               const DataSet& val,
                                                                               const DataSet* test) const {
  const SurrogateModelPtr* model = _models.find(eval_id);
  if (!model || !*model) return std::nullopt;
  const NormalizationParams* norm = _normalization_params.find(eval_id);
  PredictedVsActualParam result;
  result.eval_param_id = eval_id;
  result.eval_param_name = evaluation_name(eval_id);

  auto add_split = [&](const DataSet& ds, const char* split) {
    const DataMatrix X_all = _get_selected_X(ds);
    const Eigen::Index y_col = column_index(ds, eval_id);
    std::vector<Eigen::Index> rows;
    for (Eigen::Index r = 0; r < X_all.rows(); ++r)
      if (!std::isnan(ds.data()(r, y_col)) && !X_all.row(r).array().isNaN().any()) rows.push_back(r);
    if (rows.empty()) return;
    DataMatrix X(static_cast<Eigen::Index>(rows.size()), X_all.cols());
    for (std::size_t i = 0; i < rows.size(); ++i) X.row(static_cast<Eigen::Index>(i)) = X_all.row(rows[i]);
    ComparisonPrediction p = _predict_for_comparison(**model, X, eval_id);
    if (p.mean.size() != X.rows() || (p.std && p.std->size() != X.rows()))
      throw ValueError("The model gave " + std::to_string(p.mean.size()) + " predictions for " +
                       std::to_string(X.rows()) + " designs");
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto k = static_cast<Eigen::Index>(i);
      PredictedVsActualEntry e;
      e.actual = ds.data()(rows[i], y_col);
      e.predicted = p.mean(k);
      if (p.std) e.std = (*p.std)(k);
      if (norm) {
        e.actual = e.actual * norm->y_std + norm->y_mean;
        e.predicted = e.predicted * norm->y_std + norm->y_mean;
        if (e.std) *e.std *= norm->y_std;
      }
      if (e.std && !std::isfinite(*e.std)) e.std.reset();
      e.split = split;
      result.entries.push_back(std::move(e));
    }
  };
  add_split(train, "train");
  add_split(val, "val");
  if (test && has_column(*test, eval_id)) add_split(*test, "test");

  const std::size_t n = result.entries.size();
  double mean_actual = 0.0;
  for (const auto& e : result.entries) mean_actual += e.actual;
  mean_actual = n ? mean_actual / static_cast<double>(n) : std::numeric_limits<double>::quiet_NaN();
  double ss_res = 0.0, ss_tot = 0.0;
  for (const auto& e : result.entries) {
    const double r = e.actual - e.predicted;
    ss_res += r * r;
    ss_tot += (e.actual - mean_actual) * (e.actual - mean_actual);
  }
  if (ss_tot > 0) result.r2 = finite(1.0 - ss_res / ss_tot);
  if (n) result.rmse = finite(std::sqrt(ss_res / static_cast<double>(n)));
  return result;
}

PredictedVsActualResponse SurrogateBaseNode::get_predicted_vs_actual(WorkflowView& workflow) {
  require_completed_execution(*this, "Surrogate model has not been executed. Execute the node first.");
  auto train = _get_upstream_dataset("train_dataset", workflow);
  auto val = _get_upstream_dataset("val_dataset", workflow);
  std::shared_ptr<const DataSet> test;
  try {
    test = _get_upstream_dataset("test_dataset", workflow);
  } catch (const std::exception&) {
    test = nullptr;
  }
  PredictedVsActualResponse r;
  for (std::int64_t id : surrogate_config().evaluation_param_ids)
    if (auto p = _compute_pva_for_eval(id, *train, *val, test.get())) r.params.push_back(std::move(*p));
  r.n_train = train->n_designs();
  r.n_val = val->n_designs();
  r.n_test = test ? test->n_designs() : 0;
  return r;
}

// ---------------------------------------------------------------------------
// Restore

awaitable<void> SurrogateBaseNode::set_custom_state(const json::object& state) {
  co_await wait_for_off_loop_evaluations();
  co_await WorkflowNode::set_custom_state(state);
  std::shared_ptr<const Surrogate> surrogate;
  if (const NodeOutput* out = outputs.find("output")) surrogate = out->data.as_surrogate();
  if (!surrogate) {
    for (const auto& [key, entry] : cache().entries()) {
      const NodeOutput* out = entry.outputs.find("output");
      if (out && out->data.as_surrogate()) {
        surrogate = out->data.as_surrogate();
        outputs = entry.outputs;
        break;
      }
    }
  }
  if (surrogate) {
    _restore_state_from_surrogate(*surrogate);
    state_source_ = surrogate;
  }
}

void SurrogateBaseNode::_restore_state_from_surrogate(const Surrogate& s) {
  _variable_param_ids = s.variable_param_ids;
  _variable_names.clear();
  _variable_bounds = {};
  for (const auto& v : s.variables) {
    _variable_names.push_back(v.name);
    _variable_bounds.insert_or_assign(v.param_id, std::pair{v.lower_bound, v.upper_bound});
  }
  _evaluation_names = {};
  for (const auto& e : s.evaluations) _evaluation_names.insert_or_assign(e.param_id, e.name);
  _parameter_registry = s.registry;
  _normalization_params = s.normalization_params ? *s.normalization_params : IdMap<NormalizationParams>{};
  _models = {};
  if (!s.serialized_models.empty()) {
    try {
      _models = _deserialize_all_models(s.serialized_models);
    } catch (const std::exception& e) {
      say(std::string("Warning: Failed to deserialize models from cache: ") + e.what());
      std::fflush(stdout);
      _models = {};
    }
  }
}

std::vector<EvaluationParameterInfo> SurrogateBaseNode::listed_evaluation_parameters() const {
  std::vector<EvaluationParameterInfo> out;
  for (std::int64_t id : surrogate_config().evaluation_param_ids) {
    EvaluationParameterInfo info{id, evaluation_name(id), std::nullopt};
    const Parameter* p = _parameter_registry ? _parameter_registry->get_parameter(id) : nullptr;
    if (p) {
      info.dbid = p->zalvek_dbid;
      if (info.name.empty() || info.name == "param_" + id_text(id)) info.name = p->name;
    }
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace tarnova::surrogate_base

// ---------------------------------------------------------------------------
// Design values codec

namespace tarnova::records {

using surrogate_base::DesignValues;

bool Codec<DesignValues>::parse(const json::value& v, DesignValues& out, Context& cx) {
  DesignValues result;
  if (v.is_object()) {
    IdMap<double> design;
    if (!Codec<IdMap<double>>::parse(v, design, cx)) return false;
    result.designs.push_back(std::move(design));
  } else if (v.is_array()) {
    result.is_batch = true;
    const auto& items = v.get_array();
    result.designs.reserve(items.size());
    bool ok = true;
    for (std::size_t i = 0; i < items.size(); ++i) {
      cx.push(static_cast<std::int64_t>(i));
      IdMap<double> design;
      if (Codec<IdMap<double>>::parse(items[i], design, cx))
        result.designs.push_back(std::move(design));
      else
        ok = false;
      cx.pop();
    }
    if (!ok) return false;
  } else {
    cx.fail("dict_type", "Input should be a valid dictionary or a list of dictionaries", v);
    return false;
  }
  out = std::move(result);
  return true;
}

void Codec<DesignValues>::write(json::Writer& w, const DesignValues& d) {
  if (d.is_batch) {
    w.begin_array();
    for (const auto& design : d.designs) Codec<IdMap<double>>::write(w, design);
    w.end_array();
  } else if (!d.designs.empty()) {
    Codec<IdMap<double>>::write(w, d.designs.front());
  } else {
    w.begin_object();
    w.end_object();
  }
}

json::object Codec<DesignValues>::schema(SchemaContext&) {
  json::object design{{"additionalProperties", json::object{{"type", "number"}}}, {"type", "object"}};
  json::object batch{{"items", design}, {"type", "array"}};
  return json::object{{"anyOf", json::array{design, batch}}};
}

}  // namespace tarnova::records
