/*
 * Runs a model family inside a node: it checks the input data sets, picks the inputs, derives each
 * parameter's shift and scale, has the family train on the compute pool, cross-validates if
 * configured and packs the outcome into a Surrogate. A TrainingRun carries names, bounds, data and
 * results through these stages. The endpoints that describe or use the models answer from
 * trained_, which a finished training, a cache hit or a restored state sets and invalidate()
 * clears. An execution compares invalidations_ before and after its waits, so a result whose node
 * was invalidated meanwhile is still returned but does not become trained_. The two choices
 * endpoints read the connected source's output instead and need no training.
 */
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/node_base.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "zalvek_tarnova/platform/errors.h"
#include "zalvek_tarnova/tasks/compute.h"

namespace tarnova::surrogate_base {

// ---------------------------------------------------------------------------
// Helpers

namespace {

// Writes to stdout without flushing. _prepare_training() and _finish_training() flush after each
// block of lines, so a log being followed shows a stage before the long work that comes next.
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

// The data set gives column positions, which are mapped to parameter ids here. The ids keep the
// data set's column order, and _prepare_training() makes that the order of the model inputs.
std::vector<std::int64_t> variable_ids(const DataSet& ds) {
  std::vector<std::int64_t> out;
  for (Eigen::Index c : ds.get_variable_columns()) out.push_back(ds.column_ids()[static_cast<std::size_t>(c)]);
  return out;
}

// The (shift, scale) pair of one parameter's statistics.
std::pair<double, double> shift_and_scale(const ParameterNormalizationStats* stats, bool zscore) {
  // A stored value v stands for v * scale + shift. Without statistics the pair is the identity, so
  // v is taken to be in the parameter's own units already.
  if (!stats) return {0.0, 1.0};
  if (zscore) return {stats->mean.value_or(0.0), stats->std.value_or(1.0)};
  // Missing limits default to 0 and 1, which again gives the identity pair. With a minimum of 2
  // and a maximum of 10 the pair is (2, 8), so a stored 0.5 stands for 0.5 * 8 + 2 = 6.
  const double lo = stats->min_val.value_or(0.0);
  const double hi = stats->max_val.value_or(1.0);
  // A constant column has no range, and a scale of 0 would make a later division by it fail. With
  // both limits at 5 the pair is (5, 1), so a stored 0 still maps back to 5.
  return {lo, hi == lo ? 1.0 : hi - lo};
}

}  // namespace

// ---------------------------------------------------------------------------
// A training run

std::string TrainingRun::evaluation_name(std::int64_t id) const {
  // _prepare_training() enters a name just for the evaluations the training registry knows; an id
  // it does not know gets a placeholder such as "param_12".
  const std::string* name = evaluation_names.find(id);
  return name ? *name : "param_" + id_text(id);
}

// Builds one entry per trained model in three layers: the family's own figures or a placeholder,
// then the extremes of the training targets, then the cross-validation figures. It dereferences
// `result`, so it may be called once training has returned. Each call computes the entries anew;
// _build_surrogate() and fill_metadata() both do so.
IdMap<tarnova::SurrogateTrainingMetrics> TrainingRun::training_metrics() const {
  IdMap<tarnova::SurrogateTrainingMetrics> out;
  for (const auto& [id, model] : result->models) {
    tarnova::SurrogateTrainingMetrics m;
    if (const auto* measured = result->metrics.find(id)) {
      m = *measured;
    } else {
      m.param_id = id;
      m.n_training_samples = data->train->n_designs();
      m.n_validation_samples = data->val->n_designs();
      m.metric_name = "N/A";
    }
    // The best training values in the evaluation's own units: what an infill
    // search improves on when it is given no evaluated designs.
    if (has_column(*data->train, id)) {
      // Starting from an inverted range makes the empty case recognisable: if the column holds no
      // finite value, lo stays +infinity and hi -infinity, the test lo <= hi below fails and no
      // extremes are recorded.
      double lo = std::numeric_limits<double>::infinity(), hi = -lo;
      for (double v : data->train->get_parameter_values(id))
        if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
      if (lo <= hi) {
        // The data set may hold normalised targets, so the extremes are mapped back. With y_mean
        // 100 and y_std 20, stored extremes of -1.5 and 2 become 70 and 140. An evaluation without
        // an entry is in its own units already and is left as it is.
        if (const NormalizationParams* norm = data->normalization.find(id)) {
          lo = lo * norm->y_std + norm->y_mean, hi = hi * norm->y_std + norm->y_mean;
          // A negative scale turns the order round; swapping keeps training_min at or below
          // training_max.
          if (lo > hi) std::swap(lo, hi);
        }
        // The family may have measured additional metrics of its own. The map is created if it is
        // absent, so those entries stay next to the ones added here.
        if (!m.additional_metrics) m.additional_metrics.emplace();
        (*m.additional_metrics)["training_min"] = lo;
        (*m.additional_metrics)["training_max"] = hi;
      }
    }
    // cross_validation is empty when cv_folds is not positive, and it may lack this evaluation;
    // the entry then keeps the figures gathered so far. Where there are results, a figure with the
    // same key as an earlier one replaces it.
    if (const CrossValidation* cv = cross_validation ? cross_validation->find(id) : nullptr) {
      if (!m.additional_metrics) m.additional_metrics.emplace();
      for (const auto& [key, value] : cv->metrics()) (*m.additional_metrics)[key] = value;
    }
    out.insert_or_assign(id, std::move(m));
  }
  return out;
}

// ---------------------------------------------------------------------------
// The node

SurrogateBaseNode::SurrogateBaseNode(std::string node_id, std::shared_ptr<const NodeConfig> config,
                                     std::optional<std::string> workflow_id, ModelFamilyPtr family)
    : WorkflowNode(std::move(node_id), std::move(config), std::move(workflow_id)), family_(std::move(family)) {
  // The message reads this->node_id because the parameter of the same name has been moved from by
  // now. Rejecting a null family here lets the other methods dereference family_ without a check.
  if (!family_) throw TypeError("Surrogate node '" + this->node_id + "' has no model family");
  // Saved caches name the metadata record they hold; the base record is
  // known once any surrogate node exists.
  static const bool registered = [] {
    // The initialiser of a function-local static runs once, however many nodes are constructed,
    // and C++ guards it against constructors running at the same time.
    register_metadata_type<SurrogateMetadataBase>(SurrogateMetadataBase::kQualifiedName);
    return true;
  }();
  (void)registered;
}

SurrogateBaseNode::~SurrogateBaseNode() = default;

// These keys are the ones _prepare_training() and the endpoints look up, so a renamed port has to
// be renamed there too. The optional test port matches the null test data set that the rest of the
// pipeline accepts.
PortSchema SurrogateBaseNode::get_input_schema() const {
  return {{"train_dataset", port::DataSet()},
          {"val_dataset", port::DataSet()},
          {"test_dataset", PortType::optional(port::DataSet())}};
}

PortSchema SurrogateBaseNode::get_output_schema() const { return {{"output", port::Surrogate()}}; }

// The node's name is left out on purpose: a rename does not change the models, and
// _build_surrogate() reads the name when the training ends.
std::set<std::string> SurrogateBaseNode::_invalidating_fields() const {
  return {"evaluation_param_ids", "input_param_ids", "cv_folds"};
}

awaitable<void> SurrogateBaseNode::invalidate() {
  // Evaluations under way on the compute pool hold the trained surrogate
  // themselves: dropping it here does not pull it from under them.
  ++invalidations_;
  // Both members are dropped, and the counter above raised, before the first suspension point. No
  // other coroutine on the loop can therefore run in between and still find the old model, and an
  // execution waiting in _execute_impl() sees the new count when it resumes.
  trained_.reset();
  training_registry_.reset();
  co_await WorkflowNode::invalidate();
}

// Gives one entry per configured evaluation that has statistics. The input shifts and scales are
// the same in each entry and follow `variable_ids`, which has to be the order of the model's
// columns. An empty map means that predictions are not mapped back, and _build_surrogate() then
// leaves normalization_params unset.
IdMap<NormalizationParams> SurrogateBaseNode::_extract_normalization_params(
    const DataSet& train, const std::vector<std::int64_t>& variable_ids) const {
  IdMap<NormalizationParams> out;
  const auto& info = train.normalization_info;
  if (!info || !info->is_normalized) {
    say("Note: Dataset is not normalized. Denormalization will not be applied during prediction.");
    return out;
  }
  // These two methods come down to one shift and one scale per parameter, which is all that
  // NormalizationParams holds.
  if (info->method != "zscore" && info->method != "minmax") {
    say("Warning: Normalization method '" + info->method + "' not supported for denormalization.");
    return out;
  }
  const bool zscore = info->method == "zscore";
  for (std::int64_t eval_id : surrogate_config().evaluation_param_ids) {
    const ParameterNormalizationStats* y_stats = info->evaluation_stats.find(eval_id);
    if (!y_stats) {
      say("Warning: No normalization stats for evaluation param " + id_text(eval_id));
      // Just this evaluation goes without an entry; the others still get theirs.
      continue;
    }
    NormalizationParams params;
    for (std::int64_t var_id : variable_ids) {
      // An input without statistics gets the pair (0, 1) instead of being skipped, so x_mean and
      // x_std keep one element per input and element i belongs to input i.
      auto [shift, scale] = shift_and_scale(info->variable_stats.find(var_id), zscore);
      params.x_mean.push_back(shift);
      params.x_std.push_back(scale);
    }
    std::tie(params.y_mean, params.y_std) = shift_and_scale(y_stats, zscore);
    out.insert_or_assign(eval_id, std::move(params));
  }
  say("Extracted normalization params for " + std::to_string(out.size()) + " evaluations from dataset");
  return out;
}

// Throws at the first check that fails. _prepare_training() calls it before it changes any member,
// so rejected data leaves the node's state as it was. The limits are inclusive: 10 training
// designs pass and 9 do not, 5 validation designs pass and 4 do not.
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
    // Finding a column is not enough, since design variables have columns too. The registry tells
    // whether the id stands for an evaluation.
    if (!train.registry()->is_evaluation(id))
      throw ValueError("Parameter '" + name_in(*train.registry(), id) + "' (ID=" + id_text(id) +
                       ") is not an evaluation parameter");
  }
}

void SurrogateBaseNode::_validate_test_dataset(const DataSet& test, const DataSet& train) const {
  // A test set takes no part in fitting, so a single design is enough here, unlike the 10 and 5
  // asked of the training and validation data.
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
  NodeOutputs result = co_await WorkflowNode::execute(input_data);
  // A run that really trained has set trained_ in _finish_training(). On a cache hit that step did
  // not happen, so trained_ may be empty or belong to another result.
  if (status == NodeStatus::CACHED) {
    const NodeOutput* out = result.find("output");
    // The comparison below is by pointer: if trained_ was built around this very Surrogate object,
    // it is current and need not be restored again.
    std::shared_ptr<const Surrogate> cached = out ? out->data.as_surrogate() : nullptr;
    // A node without a trained surrogate, or one trained otherwise, takes the
    // cached Surrogate's: the endpoints then answer for the output the node shows.
    if (cached && (!trained_ || trained_->surrogate_ptr() != cached)) _restore_state_from_surrogate(cached);
  }
  co_return result;
}

awaitable<std::shared_ptr<const TrainingResult>> SurrogateBaseNode::_train_models(std::shared_ptr<const TrainingData> data) {
  return train_off_loop(family_, std::move(data));
}

// A plain function and not a coroutine: it cannot be suspended, so nothing else on the event loop
// changes the node between the checks and the copies made for the compute thread. What it returns
// holds everything the training needs, and `result` and `cross_validation` are filled in by
// _execute_impl().
TrainingRun SurrogateBaseNode::_prepare_training(const NodeInputs& input_data) {
  const NodeValue* train_value = input_data.find("train_dataset");
  const NodeValue* val_value = input_data.find("val_dataset");
  if (!train_value || !val_value) throw ValueError("Surrogate node requires 'train_dataset' and 'val_dataset' inputs");
  std::shared_ptr<const DataSet> train = train_value->as_dataset();
  std::shared_ptr<const DataSet> val = val_value->as_dataset();
  if (!train || !val) throw ValueError("Inputs must be DataSet instances");
  std::shared_ptr<const DataSet> test;
  // A missing input and a null value both mean that there is no test set. A value of another type
  // is an error and is not ignored.
  if (const NodeValue* t = input_data.find("test_dataset"); t && !t->is_null()) {
    test = t->as_dataset();
    if (!test) throw ValueError("'test_dataset' input must be a DataSet instance");
  }
  // The configuration the family trains with, whatever happens to the node's meanwhile.
  const std::shared_ptr<const NodeConfig> config_used = config;
  const auto& cfg = surrogate_config();

  say("");
  say(kRule);
  say("Surrogate Node Execution Started: " + node_id);
  say(kRule);
  std::fflush(stdout);

  _validate_datasets(*train, *val);
  if (test) _validate_test_dataset(*test, *train);

  // Set after the checks and before the training, so listed_evaluation_parameters() can name the
  // parameters of this data set even if the training then fails.
  training_registry_ = train->registry();
  const ParameterRegistry& registry = *training_registry_;

  std::vector<std::int64_t> available = variable_ids(*train);
  std::vector<std::int64_t> selected;
  if (cfg.input_param_ids.empty()) {
    selected = available;
  } else {
    // Each configured id has to be a variable of the training data; a stale id stops the run
    // instead of silently training on fewer inputs.
    for (std::int64_t pid : cfg.input_param_ids)
      if (std::find(available.begin(), available.end(), pid) == available.end())
        throw ValueError("Input param ID " + id_text(pid) + " not found in dataset variables");
    // Going through the available ids, not the configured ones, gives the data set's order and
    // drops duplicates. With columns 3, 7, 9 and a configured list of 9, 3, 9 the selection is 3,
    // 9.
    for (std::int64_t id : available)
      if (std::find(cfg.input_param_ids.begin(), cfg.input_param_ids.end(), id) != cfg.input_param_ids.end())
        selected.push_back(id);
  }
  TrainingRun run;
  for (std::int64_t id : selected) {
    const Parameter* p = registry.get_parameter(id);
    run.variable_names.push_back(p ? p->name : "param_" + id_text(id));
    // Each selected id gets an entry even if the registry does not know it or it has no bounds;
    // the limits are then nullopt, meaning unbounded or unknown.
    run.variable_bounds.insert_or_assign(id,
                                         std::pair{p ? p->lower_bound : std::nullopt, p ? p->upper_bound : std::nullopt});
  }
  for (std::int64_t id : cfg.evaluation_param_ids)
    if (const Parameter* p = registry.get_parameter(id)) run.evaluation_names.insert_or_assign(id, p->name);

  say("");
  say("Dataset Information:");
  say("  - Training designs: " + std::to_string(train->n_designs()));
  say("  - Validation designs: " + std::to_string(val->n_designs()));
  if (test) say("  - Test designs: " + std::to_string(test->n_designs()));
  say("  - Input variables: " + std::to_string(selected.size()));
  say("  - Evaluations to train: " + std::to_string(cfg.evaluation_param_ids.size()));

  auto data = std::make_shared<TrainingData>();
  data->normalization = _extract_normalization_params(*train, selected);
  std::fflush(stdout);
  data->config = config_used;
  data->train = train;
  data->val = val;
  data->test = test;
  // Moved from here on: the counts logged above and the normalisation both read `selected`, so
  // this has to stay after them.
  data->variable_param_ids = std::move(selected);
  data->evaluation_param_ids = cfg.evaluation_param_ids;
  // Reads the data sets and id lists assigned above, so it comes last. It runs here, before the
  // data goes to the compute thread as a pointer to const, which could not fill it in.
  data->extract_complete_designs();
  run.data = data;
  return run;
}

awaitable<NodeOutputs> SurrogateBaseNode::_execute_impl(const NodeInputs& input_data) {
  // Read before the first co_await, so that an invalidation during the training or any later wait
  // shows as a difference at the end.
  const std::uint64_t invalidations_before = invalidations_;
  TrainingRun run = _prepare_training(input_data);
  run.result = co_await _train_models(run.data);
  // Checks each requested evaluation before anything dereferences its model, because
  // cross-validation and serialisation both work on the models themselves. A null pointer counts
  // as missing.
  for (std::int64_t id : run.data->evaluation_param_ids) {
    const SurrogateModelPtr* m = run.result->models.find(id);
    if (!m || !*m) throw ValueError("Training gave no model for evaluation parameter " + id_text(id));
  }
  // Zero or a negative number of folds turns cross-validation off. It comes before the metadata
  // and the Surrogate, since both take their metrics from the run.
  if (surrogate_config().cv_folds > 0) {
    update_progress(0.0, "Cross-validation");
    run.cross_validation = co_await cross_validate_off_loop(family_, run.data, run.result, surrogate_config().cv_folds);
  }
  std::shared_ptr<const NodeMetadataBase> metadata = co_await _build_metadata(run);
  // The counts are compared after the last co_await, and _finish_training() does not suspend, so
  // the answer still holds when trained_ is set.
  co_return _finish_training(run, std::move(metadata), invalidations_ == invalidations_before);
}

NodeOutputs SurrogateBaseNode::_finish_training(const TrainingRun& run, std::shared_ptr<const NodeMetadataBase> metadata,
                                                bool still_valid) {
  // One object serves both as the node's output and inside trained_. execute() relies on this when
  // it compares pointers to decide whether a cached output needs restoring.
  auto surrogate = std::make_shared<const Surrogate>(_build_surrogate(run));
  // Invalidated meanwhile, the node shows this result no longer (it stays in
  // the cache under its key): a cache hit on it restores it.
  if (still_valid) trained_ = std::make_shared<const TrainedSurrogate>(surrogate, family_, run.result->models);

  say("");
  say("Training Complete!");
  say("  - Models trained: " + std::to_string(run.result->models.size()));
  say(kRule);
  say("");
  std::fflush(stdout);

  NodeOutputs out;
  out["output"] = NodeOutput{.data = NodeValue(surrogate), .metadata = std::move(metadata)};
  return out;
}

// By default there is no metadata. A node type with a metadata record of its own builds it in its
// override, where fill_metadata() can supply the common part; the co_return makes this a coroutine
// although it waits for nothing.
awaitable<std::shared_ptr<const NodeMetadataBase>> SurrogateBaseNode::_build_metadata(const TrainingRun&) {
  co_return nullptr;
}

// Fills the part that all surrogate nodes share. The lists are cleared or assigned first, so a
// record that was filled before ends up with this run's values and no leftovers. It needs
// run.result, so it belongs after the training.
void SurrogateBaseNode::fill_metadata(SurrogateMetadataBase& m, const TrainingRun& run) const {
  const TrainingData& data = *run.data;
  const ParameterRegistry& registry = *data.train->registry();
  m.n_training_designs = data.train->n_designs();
  m.n_validation_designs = data.val->n_designs();
  m.n_variables = static_cast<std::int64_t>(data.variable_param_ids.size());
  m.variable_names = run.variable_names;
  m.variables.clear();
  for (std::size_t i = 0; i < data.variable_param_ids.size(); ++i) {
    const std::int64_t id = data.variable_param_ids[i];
    const Parameter* p = registry.get_parameter(id);
    SurrogateVariableInfo v;
    v.param_id = id;
    // variable_names was built in the same loop order as variable_param_ids, so one index serves
    // both.
    v.name = run.variable_names[i];
    if (const auto* b = run.variable_bounds.find(id)) std::tie(v.lower_bound, v.upper_bound) = *b;
    if (p) {
      v.dbid = p->zalvek_dbid;
      v.set_domain(domain_of(*p));
    }
    m.variables.push_back(std::move(v));
  }
  m.n_models_trained = static_cast<std::int64_t>(run.result->models.size());
  m.evaluation_param_ids = data.evaluation_param_ids;
  m.evaluation_names.clear();
  for (std::int64_t id : m.evaluation_param_ids) m.evaluation_names.push_back(run.evaluation_name(id));
  m.training_metrics = {};
  // Copies just the basic figures, keyed by the id as text. The additional metrics, such as the
  // training extremes and the cross-validation results, are not copied here; they go into the
  // Surrogate.
  for (const auto& [id, metrics] : run.training_metrics()) {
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
  // Lists the evaluation columns of the training data whether or not a model was trained for them,
  // unlike evaluation_param_ids above.
  for (Eigen::Index c : data.train->get_evaluation_columns()) {
    const std::int64_t id = data.train->column_ids()[static_cast<std::size_t>(c)];
    const Parameter* p = registry.get_parameter(id);
    m.available_evaluations.push_back(
        {id, p ? p->name : "param_" + id_text(id), p && p->is_objective, p && p->is_constraint});
  }
  // nullopt tells a run without a test set apart from a count.
  m.n_test_designs = data.test ? std::optional<std::int64_t>(data.test->n_designs()) : std::nullopt;
}

// Collects what is needed to use the models without this node: their bytes, the order of the
// inputs, the normalisation, the metrics and the registry. It reads the run and not the node's
// configuration, apart from the name, so a configuration edited during the training does not mix
// into the result.
Surrogate SurrogateBaseNode::_build_surrogate(const TrainingRun& run) const {
  const TrainingData& data = *run.data;
  Surrogate s;
  // The node's name as it is now: a rename while the training ran is not an
  // invalidation, and the result is the node's output.
  s.name = records::fit_stored_name(config->name);
  s.description = "Surrogate model trained from node " + node_id;
  // A stored Surrogate finds its family again by this string through find_model_family(), so
  // changing what it returns cuts off the Surrogates stored before.
  s.model_type = _get_model_type_identifier();
  s.n_training_designs = data.train->n_designs();
  s.n_validation_designs = data.val->n_designs();
  if (data.test) s.n_test_designs = data.test->n_designs();
  const ParameterRegistry& registry = *data.train->registry();
  for (std::size_t i = 0; i < data.variable_param_ids.size(); ++i) {
    const std::int64_t id = data.variable_param_ids[i];
    tarnova::SurrogateVariableInfo v;
    v.param_id = id;
    v.name = i < run.variable_names.size() && !run.variable_names[i].empty() ? run.variable_names[i]
                                                                             : "param_" + id_text(id);
    if (const auto* b = run.variable_bounds.find(id)) std::tie(v.lower_bound, v.upper_bound) = *b;
    if (const Parameter* p = registry.get_parameter(id)) {
      v.dbid = p->zalvek_dbid;
      v.set_domain(domain_of(*p));
    }
    s.variables.push_back(std::move(v));
  }
  s.variable_param_ids = data.variable_param_ids;
  for (std::int64_t id : data.evaluation_param_ids) {
    tarnova::SurrogateEvaluationInfo e;
    e.param_id = id;
    e.name = run.evaluation_name(id);
    if (const Parameter* p = registry.get_parameter(id)) {
      e.is_objective = p->is_objective;
      e.is_constraint = p->is_constraint;
      e.dbid = p->zalvek_dbid;
    }
    s.evaluations.push_back(std::move(e));
  }
  s.evaluation_param_ids = data.evaluation_param_ids;
  // Left unset when there is nothing to map back, so data in its own units is not described as
  // normalised.
  if (!data.normalization.empty()) s.normalization_params = data.normalization;
  s.serialized_models = TrainedSurrogate::serialize_models(*family_, run.result->models);
  s.training_metrics = run.training_metrics();
  s.hyperparameters = run.result->hyperparameters;
  s.loss_history = run.result->loss_history;
  s.tuning_history = run.result->tuning_history;
  s.candidate_models_data = run.result->candidate_models_data;
  // The registry is shared with the training data set. After a restore,
  // listed_evaluation_parameters() takes names and database ids from it.
  s.registry = data.train->registry();
  return s;
}

// ---------------------------------------------------------------------------
// Endpoints

std::vector<NodeEndpointDefinition> SurrogateBaseNode::get_custom_endpoints() {
  // Each handler_name has to match a name in get_operations(), which binds it to the member that
  // answers. Two routes answer with the same record from different sources: input-choices reads
  // the connected data set, while input-variables reads the trained surrogate.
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
       .tags = tags,
       .body_query_model = &EvaluateQuery::record_def()},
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
  // The table is built once and shared by all nodes of the class. "evaluate" is bound explicitly
  // because its route goes to evaluate_endpoint(), while the member called evaluate() is the
  // synchronous form.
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
  // Follows the connection from the input to the source node and on to that node's output, with a
  // message of its own for each missing link. `wanted` appears just in the first message, to say
  // what the user was about to see. If several sources are connected, the first one counts.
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

std::shared_ptr<const DataSet> SurrogateBaseNode::_get_upstream_dataset(const std::string& input_key,
                                                                        WorkflowView& workflow) const {
  // The same walk as connected_training_dataset(), for any input key. It throws for an unconnected
  // input too, which get_predicted_vs_actual() uses to detect that there is no test set.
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

EvaluationChoicesResponse SurrogateBaseNode::get_evaluation_choices(WorkflowView& workflow) {
  return endpoints::evaluation_choices(*connected_training_dataset(workflow, "evaluation parameters"));
}

InputChoicesResponse SurrogateBaseNode::get_input_choices(WorkflowView& workflow) {
  return endpoints::input_choices(*connected_training_dataset(workflow, "input variables"));
}

OutputVariablesResponse SurrogateBaseNode::get_output_variables() {
  require_completed_execution(
      *this, "Surrogate model has not been executed. Execute the node first to access output variables.");
  return endpoints::output_variables(trained_.get(), surrogate_config().evaluation_param_ids);
}

InputChoicesResponse SurrogateBaseNode::get_input_variables() {
  require_completed_execution(
      *this, "Surrogate model has not been executed. Execute the node first to access input variables.");
  return endpoints::input_variables(trained_.get());
}

EvaluationResponse SurrogateBaseNode::evaluate(const EvaluationRequest& request) {
  require_completed_execution(*this, "Surrogate model has not been executed. Execute the node first to evaluate.");
  return endpoints::evaluate(trained_.get(), surrogate_config().evaluation_param_ids, request);
}

awaitable<WrittenRecord<EvaluationResponse>> SurrogateBaseNode::evaluate_endpoint(const EvaluationRequest& request) {
  require_completed_execution(*this, "Surrogate model has not been executed. Execute the node first to evaluate.");
  // Small requests, up to and including kEvaluateOnLoopRows designs, are answered right here,
  // which spares the hand-over to a thread. Larger ones would hold up the event loop for as long
  // as they predict.
  if (request.variables.designs.size() <= kEvaluateOnLoopRows)
    co_return WrittenRecord<EvaluationResponse>{records::to_text(evaluate(request))};
  // The work holds the trained surrogate and the configured evaluations
  // itself, so that the node may be retrained or invalidated meanwhile. The
  // endpoint keeps the request until this returns (nothing cancels a
  // request's wait outside a background task).
  auto work = [trained = trained_, eval_ids = surrogate_config().evaluation_param_ids, &request]() {
    // Writing the answer as text is part of the work, so for a large request that also happens off
    // the loop.
    return WrittenRecord<EvaluationResponse>{records::to_text(endpoints::evaluate(trained.get(), eval_ids, request))};
  };
  co_return co_await run_off_loop(std::move(work));
}

PredictedVsActualResponse SurrogateBaseNode::get_predicted_vs_actual(WorkflowView& workflow) {
  require_completed_execution(*this, "Surrogate model has not been executed. Execute the node first.");
  // The actual values come from what the source nodes hold now, not from the data sets of the
  // training, so the sources must still have their outputs.
  auto train = _get_upstream_dataset("train_dataset", workflow);
  auto val = _get_upstream_dataset("val_dataset", workflow);
  std::shared_ptr<const DataSet> test;
  // The test set is optional: whether it is unconnected, not executed yet or of another type, the
  // comparison goes on without it. Missing training or validation data, by contrast, makes the
  // request fail above.
  try {
    test = _get_upstream_dataset("test_dataset", workflow);
  } catch (const std::exception&) {
    test = nullptr;
  }
  return endpoints::predicted_vs_actual(trained_.get(), surrogate_config().evaluation_param_ids, *train, *val,
                                        test.get());
}

// ---------------------------------------------------------------------------
// Restore

awaitable<void> SurrogateBaseNode::set_custom_state(const json::object& state) {
  // The base has to go first, because the lines below look at the outputs and the cache.
  co_await WorkflowNode::set_custom_state(state);
  std::shared_ptr<const Surrogate> surrogate;
  if (const NodeOutput* out = outputs.find("output")) surrogate = out->data.as_surrogate();
  // Without a Surrogate among the outputs, the first cache entry that holds one is used. Its
  // outputs become the node's as well, so that what the node shows and what trained_ answers are
  // the same result. If there is none, trained_ is left alone.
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
  if (surrogate) _restore_state_from_surrogate(std::move(surrogate));
}

void SurrogateBaseNode::_restore_state_from_surrogate(std::shared_ptr<const Surrogate> surrogate) {
  trained_ = restore_trained_surrogate(std::move(surrogate), family_);
  // This registry may stem from another training. Without it, listed_evaluation_parameters() turns
  // to the registry stored in the restored Surrogate.
  training_registry_.reset();
}

// Follows the configured ids in their order and gives an entry for each, known or not. The
// registry of the last training takes precedence over the trained surrogate; with neither, as
// after invalidate(), an entry has the placeholder name and no dbid.
std::vector<EvaluationParameterInfo> SurrogateBaseNode::listed_evaluation_parameters() const {
  std::vector<EvaluationParameterInfo> out;
  for (std::int64_t id : surrogate_config().evaluation_param_ids) {
    EvaluationParameterInfo info{id, "param_" + id_text(id), std::nullopt};
    const ParameterRegistry* registry = nullptr;
    if (training_registry_) {
      // The last training's registry, whether or not that training succeeded.
      registry = training_registry_.get();
    } else if (trained_) {
      info.name = trained_->evaluation_name(id);
      registry = trained_->surrogate().registry.get();
    }
    if (const Parameter* p = registry ? registry->get_parameter(id) : nullptr) {
      info.dbid = p->zalvek_dbid;
      // A real name from the trained surrogate is kept; the registry's name replaces just an empty
      // one or the placeholder. With training_registry_ set, the name is still the placeholder at
      // this point, so for id 12 "param_12" gives way to the registry's name.
      if (info.name.empty() || info.name == "param_" + id_text(id)) info.name = p->name;
    }
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace tarnova::surrogate_base
