/*
 * Rebuilds a stored surrogate's models through the family registered for its model type, then
 * predicts from them and matches data set columns to its inputs. Construction does the lookup, the
 * restore and the checks, so a predictor that exists has a model for each evaluation the surrogate
 * lists. The two free functions serve callers around it: one takes the surrogate from a node's
 * inputs, the other gives the column order in which designs must be laid out for a prediction.
 */
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/predictor.h"

#include "zalvek_tarnova/platform/errors.h"

namespace tarnova::surrogate_base {

SurrogatePredictor::SurrogatePredictor(std::shared_ptr<const Surrogate> surrogate) {
  if (!surrogate) throw ValueError("No surrogate to predict with");
  std::optional<FoundFamily> found = find_model_family(surrogate->model_type);
  if (!found)
    throw ValueError("No registered surrogate node type trains models of type '" + surrogate->model_type + "'");
  // A restored surrogate may lack a model, so the loop below turns a gap into an error here,
  // before a caller asks for a prediction.
  trained_ = restore_trained_surrogate(surrogate, found->family);
  node_type_ = std::move(found->node_type);
  for (std::int64_t id : surrogate->evaluation_param_ids)
    if (!trained_->model(id))
      throw ValueError("The surrogate's model for evaluation " + std::to_string(id) + " cannot be read by node type '" +
                       node_type_ + "'");
  // Only the first evaluation is probed and its answer stands for all of them; with no evaluations
  // has_std_ stays false.
  if (!surrogate->evaluation_param_ids.empty()) {
    // Whether the family has deviations shows in one prediction.
    const DataMatrix probe = DataMatrix::Zero(1, static_cast<Eigen::Index>(surrogate->variable_param_ids.size()));
    try {
      has_std_ = trained_->predict(surrogate->evaluation_param_ids.front(), probe, true).std.has_value();
    } catch (const std::exception&) {
      has_std_ = false;  // a family that cannot predict at the origin shows its failures where designs are given
    }
  }
}

ComparisonPrediction SurrogatePredictor::predict(std::int64_t eval_param_id, const DataMatrix& X, bool with_std) const {
  if (!trained_->model(eval_param_id))
    throw ValueError("The surrogate has no model for evaluation " + std::to_string(eval_param_id));
  return trained_->predict(eval_param_id, X, with_std);
}

std::shared_ptr<const Surrogate> input_surrogate(const NodeInputs& inputs, std::string_view key) {
  const NodeValue* v = inputs.find(std::string(key));
  std::shared_ptr<const Surrogate> s = v ? v->as_surrogate() : nullptr;
  if (!s) throw ValueError("Input '" + std::string(key) + "' needs a trained surrogate; connect one");
  return s;
}

std::vector<Eigen::Index> surrogate_input_columns(const DataSet& ds, const Surrogate& s) {
  const auto& ids = ds.column_ids();
  auto column = [&](auto&& matches) -> Eigen::Index {
    // The search starts at 1, so column 0 is never matched to an input.
    for (std::size_t c = 1; c < ids.size(); ++c)
      if (matches(ids[c])) return static_cast<Eigen::Index>(c);
    return -1;
  };
  std::vector<Eigen::Index> cols;
  std::vector<std::string> missing;
  for (std::int64_t id : s.variable_param_ids) {
    std::string name = "param_" + std::to_string(id);
    std::optional<std::int64_t> dbid;
    for (const auto& v : s.variables)
      if (v.param_id == id) name = v.name, dbid = v.dbid;
    // The same id is the same variable only when the data set comes from the
    // same registry: another registry numbers its parameters from 1 as well.
    const Parameter* same_id = ds.registry()->get_parameter(id);
    // Without a recorded dbid only the name can confirm the id. If input 3 is "span" but the data
    // set's parameter 3 is "chord" with another dbid, the id is rejected and the search by name
    // below looks for "span".
    const bool same_variable = same_id && same_id->type == ParameterType::DESIGN_VARIABLE &&
                               (same_id->name == name || (dbid && same_id->zalvek_dbid == dbid));
    Eigen::Index col = same_variable ? column([&](std::int64_t c) { return c == id; }) : -1;
    if (col < 0)
      col = column([&](std::int64_t c) {
        const Parameter* p = ds.registry()->get_parameter(c);
        return p && p->name == name;
      });
    // Missing inputs are gathered rather than thrown at once, so that one error names them all;
    // cols is returned only when it has an entry for every input.
    if (col < 0)
      missing.push_back("'" + name + "' (id " + std::to_string(id) + ")");
    else
      cols.push_back(col);
  }
  if (!missing.empty()) {
    std::string list;
    for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
    throw ValueError("The data set lacks the surrogate's input variables " + list +
                     ": no column has their parameter id or name");
  }
  return cols;
}

}  // namespace tarnova::surrogate_base
