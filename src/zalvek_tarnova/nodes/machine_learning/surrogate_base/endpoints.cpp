/*
 * Answers questions about a surrogate node: which inputs and evaluations it offers, what its
 * models predict for given designs, and how those predictions compare with known values. A
 * request's JSON goes through the codecs at the end into numbers and level names per design;
 * evaluate checks these against the recorded domains, fills one matrix, predicts in blocks and
 * returns values that the codecs write in the shape of the request. The record definitions at the
 * top give the fields and schema of what goes in and out. Most answers also accept a node without
 * a trained surrogate, passed as a null pointer.
 */
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/endpoints.h"

#include <algorithm>
#include <cmath>
#include <charconv>
#include <limits>

#include "zalvek_tarnova/platform/errors.h"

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

// The definition is a function-local static: built on the first call, once even when several
// threads arrive together, and the same object afterwards, so the returned reference stays valid.
// The other record_def functions here work the same way.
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

// domain and levels are left out of the JSON when they hold no value, so a client tells a
// continuous variable by the missing keys and not by a null.
const records::RecordDef<InputChoiceResponse>& InputChoiceResponse::record_def() {
  using R = InputChoiceResponse;
  static const auto def = records::RecordDef<R>("InputChoiceResponse", "An input variable.")
                              .field("param_id", &R::param_id, {.required = true})
                              .field("name", &R::name, {.required = true})
                              .field("lower_bound", &R::lower_bound, {.always_written = true})
                              .field("upper_bound", &R::upper_bound, {.always_written = true})
                              .field("dbid", &R::dbid, {.always_written = true})
                              .field("domain", &R::domain,
                                     {.description = "integer or categorical for a discrete variable (evaluate "
                                                     "takes whole numbers, or a level's name or index); absent for "
                                                     "a continuous one",
                                      .omit_when = [](const std::optional<DomainKind>& v) { return !v; }})
                              .field("levels", &R::levels,
                                     {.description = "A categorical variable's level names, in the order of their "
                                                     "indices from 0",
                                      .omit_when = [](const std::optional<std::vector<std::string>>& v) { return !v; }});
  return def;
}

// Both fields are cleared first, so a response object can be given a new domain without keeping
// the old one's levels. Continuous leaves both empty, integer sets only the kind, categorical sets
// the kind and the level names in code order.
void InputChoiceResponse::set_domain(const VariableDomain& d) {
  domain.reset();
  levels.reset();
  if (d.is_continuous()) return;
  domain = d.kind;
  if (d.kind == DomainKind::categorical) levels = d.levels;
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
                                 "designs. A categorical input takes the name of one of its levels (a string) or "
                                 "the level's index 0 to k-1 (a number); an integer input takes a whole number, "
                                 "a fractional value is refused, not rounded"})
          .field("include_std", &R::include_std, {.publish = false});
  return def;
}

// evaluate() takes no such record: it reads include_std from EvaluationRequest, so a flag given
// here has an effect only once it is carried over into the request.
const records::RecordDef<EvaluateQuery>& EvaluateQuery::record_def() {
  using R = EvaluateQuery;
  static const auto def = records::RecordDef<R>("EvaluateQuery", "How evaluate answers.")
                              .field("include_std", &R::include_std,
                                     {.description = "Answer the predictive standard deviations as `std` beside the "
                                                     "predictions (same keys), for model families that have them"});
  return def;
}

// predictions and std bring their own schema because the codec's schema for DesignValues promises
// plain numbers, whereas a model may give NaN or infinity for a design, which reaches the client
// as null. Both fields use the same shape, one object or an array of objects, so they can be read
// side by side.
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
          .field("is_batch", &R::is_batch, {.required = true, .description = "Whether the request held an array"})
          .field("std", &R::std,
                 {.description = "With include_std: the predictive standard deviations in the form of the "
                                 "predictions, for the evaluations whose model family gives them",
                  .schema =
                      [](records::SchemaContext& sc) {
                        json::object design{{"additionalProperties", number_or_null(sc)}, {"type", "object"}};
                        json::object batch{{"items", design}, {"type", "array"}};
                        return json::object{{"anyOf", json::array{design, batch}}};
                      },
                  .omit_when = [](const std::optional<DesignValues>& v) { return !v.has_value(); }});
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
          .field("split", &R::split,
                 {.required = true,
                  .description = "train, val or test; cv: a training design's cross-validated (held-out) "
                                 "prediction, for families that give it in closed form"});
  return def;
}

// r2 and rmse cover the train, val and test entries taken together. The cv entries sit in the same
// list but do not count towards them, so anyone recomputing the figures from entries has to skip
// that split.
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

// ---------------------------------------------------------------------------
// Answers

namespace endpoints {

namespace {

std::string endpoint_id_text(std::int64_t id) { return std::to_string(id); }

bool has_column(const DataSet& ds, std::int64_t id) {
  const auto& ids = ds.column_ids();
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The linear search gives the column's position in the data matrix, which follows the order of
// column_ids. An absent id throws instead of returning a marker, so callers that accept a missing
// column ask has_column first.
Eigen::Index column_index(const DataSet& ds, std::int64_t id) {
  const auto& ids = ds.column_ids();
  auto it = std::find(ids.begin(), ids.end(), id);
  if (it == ids.end())
    throw KeyError("Parameter " + endpoint_id_text(id) + " is not a column of data set '" + ds.name + "'");
  return static_cast<Eigen::Index>(it - ids.begin());
}

std::optional<double> finite(double v) {
  if (std::isfinite(v)) return v;
  return std::nullopt;
}

// Without a trained surrogate there is no recorded name, so id 12 is shown as param_12.
std::string evaluation_name(const TrainedSurrogate* trained, std::int64_t id) {
  return trained ? trained->evaluation_name(id) : "param_" + endpoint_id_text(id);
}

// Builds one evaluation's comparison in three steps: entries per split, then r2 and rmse over
// them, then the cross-validated entries. The order matters, since appending the last group
// earlier would mix it into the figures. Gives nullopt when the surrogate has no model for the
// evaluation, and throws KeyError when the training or validation set lacks its column.
std::optional<PredictedVsActualParam> pva_for_eval(const TrainedSurrogate& trained, std::int64_t eval_id,
                                                   const DataSet& train, const DataSet& val, const DataSet* test) {
  const SurrogateModel* model = trained.model(eval_id);
  if (!model) return std::nullopt;
  const NormalizationParams* norm = trained.normalization().find(eval_id);
  PredictedVsActualParam result;
  result.eval_param_id = eval_id;
  result.eval_param_name = trained.evaluation_name(eval_id);

  // Works in the units the data set is stored in up to the prediction, and converts each entry to
  // the evaluation's own units only at the end. Captures result by reference, so repeated calls
  // append to one list in the order train, val, test.
  auto add_split = [&](const DataSet& ds, const char* split) {
    const DataMatrix X_all = trained.selected_X(ds);
    const Eigen::Index y_col = column_index(ds, eval_id);
    // A design takes part only if its known value and all its selected inputs are present; one NaN
    // among the inputs is enough to drop it. A split with nothing left adds no entries and never
    // reaches the model.
    std::vector<Eigen::Index> rows;
    for (Eigen::Index r = 0; r < X_all.rows(); ++r)
      if (!std::isnan(ds.data()(r, y_col)) && !X_all.row(r).array().isNaN().any()) rows.push_back(r);
    if (rows.empty()) return;
    // The kept designs are packed without gaps, so row i of X and of the prediction stands for row
    // rows[i] of the data set. With design 1 of 0..3 dropped, rows is 0, 2, 3 and prediction 1
    // belongs to design 2.
    DataMatrix X(static_cast<Eigen::Index>(rows.size()), X_all.cols());
    for (std::size_t i = 0; i < rows.size(); ++i) X.row(static_cast<Eigen::Index>(i)) = X_all.row(rows[i]);
    const ComparisonPrediction p = trained.predict_stored(*model, X, eval_id);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto k = static_cast<Eigen::Index>(i);
      PredictedVsActualEntry e;
      e.actual = ds.data()(rows[i], y_col);
      e.predicted = p.mean(k);
      if (p.std) e.std = (*p.std)(k);
      // With mean 10 and deviation 4, a stored value of 0.5 becomes 12. A predictive deviation is
      // a width, so it is scaled but not shifted: 0.25 becomes 1.
      if (norm) {
        e.actual = e.actual * norm->y_std + norm->y_mean;
        e.predicted = e.predicted * norm->y_std + norm->y_mean;
        if (e.std) *e.std *= norm->y_std;
      }
      // A deviation that is not finite counts as not given. The predicted value is kept even when
      // it is NaN, so the entry stays in the list and its prediction is written as null.
      if (e.std && !std::isfinite(*e.std)) e.std.reset();
      e.split = split;
      result.entries.push_back(std::move(e));
    }
  };
  add_split(train, "train");
  add_split(val, "val");
  // Only the test set may lack the evaluation's column, in which case it is passed over. The two
  // calls above have no such check and let column_index throw.
  if (test && has_column(*test, eval_id)) add_split(*test, "test");

  // Taken before the cross-validated entries are appended. For actual values 1, 2, 3 and
  // predictions 1, 2, 4 the residual sum is 1 and the total sum 2, which gives r2 = 0.5 and rmse =
  // 0.577.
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
  // Constant actual values or an empty list leave ss_tot at 0 and r2 unset, which avoids a
  // division by zero. A single NaN prediction makes ss_res NaN, and finite() then turns both
  // figures into null.
  if (ss_tot > 0) result.r2 = finite(1.0 - ss_res / ss_tot);
  if (n) result.rmse = finite(std::sqrt(ss_res / static_cast<double>(n)));

  // The cross-validated predictions of the training designs, for a family
  // that holds them out in closed form; apart from the figures above.
  if (const auto loo = trained.family().leave_one_out(*model)) {
    // The actual values are copied out first because the loop below appends to result.entries, and
    // growing that vector while iterating over it would invalidate the iterators.
    std::vector<double> trained_on;
    for (const auto& e : result.entries)
      if (e.split == "train") trained_on.push_back(e.actual);
    // Closed-form predictions carry no row ids and are paired with the training entries by
    // position. If the counts differ, for instance because the training set has gained or lost
    // rows since the fit, no cv entries are added.
    if (static_cast<Eigen::Index>(trained_on.size()) == loo->mean.size()) {
      const double scale = norm ? norm->y_std : 1.0, shift = norm ? norm->y_mean : 0.0;
      for (std::size_t i = 0; i < trained_on.size(); ++i) {
        const auto k = static_cast<Eigen::Index>(i);
        PredictedVsActualEntry e;
        // Already in the evaluation's own units, since it comes from a finished entry; only the
        // closed-form mean and deviation still need converting.
        e.actual = trained_on[i];
        e.predicted = loo->mean(k) * scale + shift;
        if (loo->std && std::isfinite((*loo->std)(k))) e.std = (*loo->std)(k) * std::abs(scale);
        e.split = "cv";
        result.entries.push_back(std::move(e));
      }
    }
  }
  return result;
}

// The recorded domain of each input, in input order.
std::vector<VariableDomain> input_domains(const TrainedSurrogate& trained) {
  // The result has exactly one domain per input, so domains[j] belongs to variable_param_ids()[j]
  // and callers index both with the same j. An input without a matching record keeps a
  // default-constructed domain; with several matches the first one counts.
  std::vector<VariableDomain> out;
  for (std::int64_t id : trained.variable_param_ids()) {
    VariableDomain d;
    for (const auto& v : trained.surrogate().variables)
      if (v.param_id == id) {
        d = v.variable_domain();
        break;
      }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

// Lists evaluations in column order. Columns the registry does not know are passed over, and a
// data set with no evaluation at all is reported as a ValueError, so a returned list is never
// empty.
EvaluationChoicesResponse evaluation_choices(const DataSet& ds) {
  EvaluationChoicesResponse r;
  const ParameterRegistry& registry = *ds.registry();
  for (std::int64_t id : ds.column_ids()) {
    const Parameter* p = registry.get_parameter(id);
    if (!p || p->type != ParameterType::EVALUATION) continue;
    r.evaluations.push_back({id, p->name, p->is_objective, p->is_constraint});
  }
  if (r.evaluations.empty()) throw ValueError("No evaluation parameters found in the connected dataset");
  r.n_evaluations = static_cast<std::int64_t>(r.evaluations.size());
  return r;
}

InputChoicesResponse input_choices(const DataSet& ds) {
  InputChoicesResponse r;
  const ParameterRegistry& registry = *ds.registry();
  for (std::int64_t id : ds.column_ids()) {
    const Parameter* p = registry.get_parameter(id);
    // Column id 0 is left out even when the registry has it as a design variable.
    if (!p || p->type != ParameterType::DESIGN_VARIABLE || id == 0) continue;
    // The last three values are dbid, domain and levels. dbid stays empty in this answer, while
    // set_domain fills the other two where the parameter is not continuous.
    InputChoiceResponse v{id, p->name, p->lower_bound, p->upper_bound, std::nullopt, std::nullopt, std::nullopt};
    v.set_domain(domain_of(*p));
    r.variables.push_back(std::move(v));
  }
  if (r.variables.empty()) throw ValueError("No input variables found in the connected dataset");
  r.n_variables = static_cast<std::int64_t>(r.variables.size());
  return r;
}

// Follows the configured ids, not the trained models, so a node answers before it has been
// trained: names then take the param_ form and dbid is empty. An empty id list is an error.
OutputVariablesResponse output_variables(const TrainedSurrogate* trained, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) throw ValueError("No evaluation parameters configured for this node");
  OutputVariablesResponse r;
  for (std::int64_t id : ids)
    r.variables.push_back({id, evaluation_name(trained, id), trained ? trained->recorded_dbid(id) : std::nullopt});
  r.n_variables = static_cast<std::int64_t>(r.variables.size());
  return r;
}

// Unlike output_variables this needs a trained surrogate, because the inputs, their bounds and
// their domains are read from what it recorded.
InputChoicesResponse input_variables(const TrainedSurrogate* trained) {
  if (!trained || trained->variable_param_ids().empty())
    throw ValueError("No input variables available for this node");
  InputChoicesResponse r;
  const auto& ids = trained->variable_param_ids();
  const std::vector<VariableDomain> domains = input_domains(*trained);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    InputChoiceResponse v;
    v.param_id = ids[i];
    // The name is looked up by the input's position, the bounds and dbid by its parameter id; both
    // come from the same list, so the parts describe one input.
    v.name = trained->variable_name(i);
    std::tie(v.lower_bound, v.upper_bound) = trained->variable_bounds(ids[i]);
    v.dbid = trained->recorded_dbid(ids[i]);
    v.set_domain(domains[i]);
    r.variables.push_back(std::move(v));
  }
  r.n_variables = static_cast<std::int64_t>(r.variables.size());
  return r;
}

namespace {

// Levels a and b give 'a', 'b' with the quotes included; the separator goes before every level but
// the first. No levels give an empty text.
std::string quoted_levels(const VariableDomain& d) {
  std::string out;
  for (std::size_t i = 0; i < d.levels.size(); ++i) out += (i ? ", '" : "'") + d.levels[i] + "'";
  return out;
}

// The shortest text that reads back as v.
std::string number_text(double v) {
  // The shortest form of a double needs at most 24 characters, as in -1.7976931348623157e+308, so
  // 32 are enough. to_chars writes no terminating zero, hence the string is built from the range
  // up to its end pointer.
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  return std::string(buf, end);
}

// "Variable 'material' (param_id '3')".
std::string variable_text(const TrainedSurrogate& trained, std::size_t input) {
  // input is the position among the trained inputs, not a parameter id. level_code relies on the
  // text starting with a capital V.
  return "Variable '" + trained.variable_name(input) + "' (param_id '" +
         endpoint_id_text(trained.variable_param_ids()[input]) + "')";
}

// The cell of input `j` given as a number, checked against its domain.
double checked_number(const TrainedSurrogate& trained, std::size_t j, const VariableDomain& d, double v) {
  // Returns the number unchanged or throws; it never rounds or clamps. For an integer input 3.0
  // passes and 3.5 is refused, as is NaN, which compares unequal to its own truncation. A
  // continuous input takes any number.
  switch (d.kind) {
    case DomainKind::continuous:
      return v;
    case DomainKind::integer:
      if (std::trunc(v) != v)
        throw ValueError(variable_text(trained, j) + " takes whole numbers only: " + number_text(v) + " is not one");
      return v;
    case DomainKind::categorical:
      if (!d.admits(v))
        throw ValueError(variable_text(trained, j) + " is categorical: " + number_text(v) +
                         " is not the index of one of its levels (0 to " + std::to_string(d.levels.size() - 1) +
                         ": " + quoted_levels(d) + ")");
      return v;
  }
  return v;
}

// The cell of input `j` given as a level's name.
double level_code(const TrainedSurrogate& trained, std::size_t j, const VariableDomain& d, const std::string& name) {
  // Only a categorical input has names to look up. Text for any other kind is refused even when it
  // looks like a number, so "2.5" for a continuous input is an error and is not converted.
  if (d.kind != DomainKind::categorical)
    throw ValueError(variable_text(trained, j) + " is " + std::string(records::to_text(d.kind)) +
                     ": give it a number, not '" + name + "'");
  if (auto code = d.level_code(name)) return static_cast<double>(*code);
  // variable_text begins with "Variable", so dropping its first letter and supplying a small v
  // lets the same text stand in the middle of the sentence.
  throw ValueError("Unknown level '" + name + "' of categorical v" + variable_text(trained, j).substr(1) +
                   ": its levels are " + quoted_levels(d) + " (or their indices 0 to " +
                   std::to_string(d.levels.size() - 1) + ")");
}

}  // namespace

// Checks the whole request before predicting, so one bad design fails the call and no partial
// answer is returned. Inputs are checked first and evaluation ids second. With trained null there
// are no inputs to check, and the first requested evaluation id throws KeyError. Ids in a design
// that are not inputs of the surrogate are ignored.
EvaluationResponse evaluate(const TrainedSurrogate* trained, const std::vector<std::int64_t>& eval_ids,
                            const EvaluationRequest& request) {
  static const std::vector<std::int64_t> no_inputs;
  const auto& designs = request.variables.designs;
  const auto& names = request.variables.level_names;
  const auto& input_ids = trained ? trained->variable_param_ids() : no_inputs;
  const auto n_inputs = static_cast<Eigen::Index>(input_ids.size());
  const auto n_designs = static_cast<Eigen::Index>(designs.size());
  const std::vector<VariableDomain> domains = trained ? input_domains(*trained) : std::vector<VariableDomain>{};
  // When all inputs are continuous there is nothing to check, and the fill loop copies numbers
  // without a call per cell.
  bool any_domain = false;
  for (const auto& d : domains) any_domain = any_domain || !d.is_continuous();
  DataMatrix X(n_designs, n_inputs);
  for (Eigen::Index r = 0; r < n_designs; ++r) {
    const auto sr = static_cast<std::size_t>(r);
    const IdMap<double>& design = designs[sr];
    // level_names can be shorter than designs, since the parser extends it only as far as the last
    // design that has a name, so the index is tested before use. A null pointer means that this
    // design gives numbers only.
    const IdMap<std::string>* named = sr < names.size() && !names[sr].empty() ? &names[sr] : nullptr;
    for (Eigen::Index j = 0; j < n_inputs; ++j) {
      const auto sj = static_cast<std::size_t>(j);
      const std::int64_t id = input_ids[sj];
      // A number is looked for first, then a level name; an input with neither ends the request.
      // trained can be dereferenced in this loop because a null one gives no inputs and the body
      // does not run.
      if (const double* v = design.find(id)) {
        X(r, j) = any_domain ? checked_number(*trained, sj, domains[sj], *v) : *v;
      } else if (const std::string* name = named ? named->find(id) : nullptr) {
        X(r, j) = level_code(*trained, sj, domains[sj], *name);
      } else {
        throw ValueError("Missing required variable with param_id '" + endpoint_id_text(id) +
                         "' in prediction request");
      }
    }
  }

  std::vector<IdMap<double>> predictions(designs.size()), deviations(designs.size());
  bool any_deviation = false;
  // Tested ahead of the block loop, so an unknown id also fails for an empty batch, where that
  // loop would not run.
  for (std::int64_t eval_id : eval_ids)
    if (!trained || !trained->model(eval_id)) throw KeyError(endpoint_id_text(eval_id));
  const auto block = static_cast<Eigen::Index>(kEvaluateBlockRows);
  // Each predict call gets at most one block of rows, which bounds its working size for large
  // batches. If a block were 1000 rows, 2500 designs would go through as 1000, 1000 and 500, and
  // start + r leads back to the design's place in the request.
  for (Eigen::Index start = 0; start < n_designs; start += block) {
    const Eigen::Index rows = std::min(block, n_designs - start);
    const DataMatrix part = X.middleRows(start, rows);
    for (std::int64_t eval_id : eval_ids) {
      const ComparisonPrediction p = trained->predict(eval_id, part, request.include_std);
      for (Eigen::Index r = 0; r < rows; ++r)
        predictions[static_cast<std::size_t>(start + r)].insert_or_assign(eval_id, p.mean(r));
      // Deviations are kept per evaluation, so when only some families give them, a design's std
      // object holds fewer keys than its predictions object.
      if (p.std) {
        any_deviation = true;
        for (Eigen::Index r = 0; r < rows; ++r)
          deviations[static_cast<std::size_t>(start + r)].insert_or_assign(eval_id, (*p.std)(r));
      }
    }
  }
  EvaluationResponse out;
  out.is_batch = request.variables.is_batch;
  // The flag is needed twice: the response shows it as a field of its own, and the codec reads it
  // from the values to choose between an array and a single object.
  out.predictions.is_batch = request.variables.is_batch;
  out.predictions.designs = std::move(predictions);
  // Only where a family gives deviations; an empty batch has none to give.
  if (request.include_std && any_deviation)
    out.std = DesignValues{.designs = std::move(deviations), .is_batch = request.variables.is_batch};
  return out;
}

PredictedVsActualResponse predicted_vs_actual(const TrainedSurrogate* trained, const std::vector<std::int64_t>& ids,
                                              const DataSet& train, const DataSet& val, const DataSet* test) {
  // An evaluation without a model is left out silently, so params can be shorter than ids, and it
  // is empty when nothing has been trained.
  PredictedVsActualResponse r;
  if (trained)
    for (std::int64_t id : ids)
      if (auto p = pva_for_eval(*trained, id, train, val, test)) r.params.push_back(std::move(*p));
  // These count the designs of whole data sets. The entries can be fewer, as designs with missing
  // values were dropped there, and 0 stands for an absent test set as well as an empty one.
  r.n_train = train.n_designs();
  r.n_val = val.n_designs();
  r.n_test = test ? test->n_designs() : 0;
  return r;
}

}  // namespace endpoints

}  // namespace tarnova::surrogate_base

// ---------------------------------------------------------------------------
// Design values codec

namespace tarnova::records {

using surrogate_base::DesignValues;

namespace {

// One design (an object) or a batch (an array of them): `design(v)` reads
// each, under its index in a batch; false once any failed.
template <class Design>
bool parse_designs(const json::value& v, bool& is_batch, Context& cx, Design design) {
  // is_batch is written only for an array, so a single object leaves it as the caller initialised
  // it. An empty array is accepted as a batch without designs.
  if (v.is_object()) return design(v);
  if (!v.is_array()) {
    cx.fail("dict_type", "Input should be a valid dictionary or a list of dictionaries", v);
    return false;
  }
  is_batch = true;
  bool ok = true;
  const auto& items = v.get_array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    cx.push(static_cast<std::int64_t>(i));
    // design() stands on the left of && so that it runs even after an earlier item failed; one
    // parse thus reports the errors of the whole batch. Swapping the operands would stop at the
    // first bad design.
    ok = design(items[i]) && ok;
    cx.pop();
  }
  return ok;
}

// One design's inputs: numbers, and the level names given as strings.
bool parse_design_inputs(const json::value& v, IdMap<double>& numbers, IdMap<std::string>& names, Context& cx) {
  bool has_text = false;
  if (v.is_object())
    for (const auto& kv : v.get_object()) has_text = has_text || kv.value().is_string();
  // Without any string the value goes to the number codec as it is. That includes values that are
  // not objects, so the codec reports those and get_object below is reached only for an object.
  if (!has_text) return Codec<IdMap<double>>::parse(v, numbers, cx);
  json::object numeric, text;
  // Sorted by JSON type alone: {"1": 2.5, "3": "steel"} gives numbers {1: 2.5} and names {3:
  // "steel"}. A null or a boolean lands among the numbers, where the number codec judges it.
  for (const auto& kv : v.get_object()) (kv.value().is_string() ? text : numeric)[kv.key()] = kv.value();
  // Both halves are parsed before the results are combined, so errors in the names are reported
  // even when the numbers have failed.
  const bool numbers_ok = Codec<IdMap<double>>::parse(numeric, numbers, cx);
  const bool names_ok = Codec<IdMap<std::string>>::parse(text, names, cx);
  return numbers_ok && names_ok;
}

}  // namespace

bool Codec<DesignValues>::parse(const json::value& v, DesignValues& out, Context& cx) {
  // Parsing fills a local value that is moved to out only on success, so a failed parse leaves the
  // caller's object as it was.
  DesignValues result;
  const bool ok = parse_designs(v, result.is_batch, cx, [&](const json::value& item) {
    IdMap<double> design;
    if (!Codec<IdMap<double>>::parse(item, design, cx)) return false;
    result.designs.push_back(std::move(design));
    return true;
  });
  if (!ok) return false;
  out = std::move(result);
  return true;
}

bool Codec<surrogate_base::DesignInputs>::parse(const json::value& v, surrogate_base::DesignInputs& out, Context& cx) {
  surrogate_base::DesignInputs result;
  const bool ok = parse_designs(v, result.is_batch, cx, [&](const json::value& item) {
    IdMap<double> numbers;
    IdMap<std::string> names;
    if (!parse_design_inputs(item, numbers, names, cx)) return false;
    if (!names.empty()) {
      // Has to run before this design is appended, while designs.size() is still its index. If
      // designs 0 and 1 have no names and design 2 has, the list grows to two empty maps and the
      // new one lands at index 2.
      result.level_names.resize(result.designs.size());
      result.level_names.push_back(std::move(names));
    }
    result.designs.push_back(std::move(numbers));
    return true;
  });
  if (!ok) return false;
  out = std::move(result);
  return true;
}

// Numbers are written before level names, so a design that mixes them can come back with its keys
// in another order than it was sent. Designs beyond the end of level_names have numbers only.
void Codec<surrogate_base::DesignInputs>::write(json::Writer& w, const surrogate_base::DesignInputs& d) {
  auto design = [&](std::size_t i) {
    w.begin_object();
    for (const auto& [id, value] : d.designs[i]) {
      w.key(std::to_string(id));
      Codec<double>::write(w, value);
    }
    if (i < d.level_names.size())
      for (const auto& [id, name] : d.level_names[i]) {
        w.key(std::to_string(id));
        Codec<std::string>::write(w, name);
      }
    w.end_object();
  };
  if (d.is_batch) {
    w.begin_array();
    for (std::size_t i = 0; i < d.designs.size(); ++i) design(i);
    w.end_array();
  } else if (!d.designs.empty()) {
    // Without the batch flag only the first design is written; with no design at all the answer is
    // an empty object, so the output is valid JSON either way.
    design(0);
  } else {
    w.begin_object();
    w.end_object();
  }
}

json::object Codec<surrogate_base::DesignInputs>::schema(SchemaContext&) {
  // Each input accepts a number or a string here, as a categorical one may be given by its level's
  // name. Whether a string fits a particular input is decided later, in evaluate.
  json::object value{{"anyOf", json::array{json::object{{"type", "number"}}, json::object{{"type", "string"}}}}};
  json::object design{{"additionalProperties", value}, {"type", "object"}};
  json::object batch{{"items", design}, {"type", "array"}};
  return json::object{{"anyOf", json::array{design, batch}}};
}

// The batch flag and not the number of designs decides the shape: a batch of one is written as an
// array with one object, and an empty batch as an empty array.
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
  // Allows numbers only; fields that can hold null, such as those of EvaluationResponse, replace
  // this schema with their own.
  json::object design{{"additionalProperties", json::object{{"type", "number"}}}, {"type", "object"}};
  json::object batch{{"items", design}, {"type", "array"}};
  return json::object{{"anyOf", json::array{design, batch}}};
}

}  // namespace tarnova::records
