/*
 * Holds what surrogate model families share: the common node configuration, default answers for
 * optional abilities, preparation of training rows, training away from the event loop, and the
 * table that leads from a model type to its family. Training data is prepared once by
 * extract_complete_designs, which stores either the rows per evaluation or the error it met;
 * complete_evaluation_data later hands out the one or throws the other. Families enter the table
 * through declare_model_family, and find_model_family sees those whose node class the registry
 * currently lists.
 */
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/model_family.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "zalvek_tarnova/nodes/registry.h"
#include "zalvek_tarnova/platform/errors.h"

namespace tarnova::surrogate_base {

const records::RecordDef<SurrogateBaseNodeConfig>& SurrogateBaseNodeConfig::record_def() {
  using C = SurrogateBaseNodeConfig;
  static const auto def =
      records::RecordDef<C>("SurrogateBaseNodeConfig", "Configuration common to every surrogate node type.")
          .base<NodeConfig>()
          .field("evaluation_param_ids", &C::evaluation_param_ids,
                 {.description = "List of evaluation parameter IDs to train surrogate models for"})
          .field("input_param_ids", &C::input_param_ids,
                 {.description = "List of input variable parameter IDs to use. Empty = use all variables from "
                                 "dataset."})
          .field("cv_folds", &C::cv_folds,
                 {.description = "Folds of the cross-validation reported with the training metrics (families "
                                 "with a closed-form leave-one-out, the Gaussian process, hold out every design "
                                 "instead); 0: none",
                  .rules = {[](const std::int64_t& k) {
                    // The schema's range of 0 to 100 would let 1 through, but one fold leaves no
                    // designs to train on, so this rule refuses it: 0, 2 and 100 pass, 1 and 101
                    // throw.
                    if (k != 0 && (k < 2 || k > 100)) throw ValueError("cv_folds must be 0 or between 2 and 100");
                  }},
                  .extra_schema = {{"minimum", 0}, {"maximum", 100}}});
  return def;
}

SurrogateModel::~SurrogateModel() = default;
ModelFamily::~ModelFamily() = default;

// Default for a family that does not override it: callers must check for null before using the
// result.
SurrogateModelPtr ModelFamily::condition(const SurrogateModel&, const DataMatrix&, const Eigen::VectorXd&) const {
  return nullptr;
}

std::optional<ComparisonPrediction> ModelFamily::leave_one_out(const SurrogateModel&) const { return std::nullopt; }

// Falls back on the plain prediction with no deviation, so a family without one need not override
// this, and callers must expect the deviation to be absent.
ComparisonPrediction ModelFamily::predict_with_std(const SurrogateModel& model, const DataMatrix& X,
                                                   std::int64_t eval_param_id) const {
  return {predict(model, X, eval_param_id), std::nullopt};
}

// ---------------------------------------------------------------------------
// Training data

DataMatrix selected_columns(const DataSet& dataset, const std::vector<std::int64_t>& param_ids) {
  // Columns come out in the order of param_ids, not that of the data set: with column ids 7, 3, 9
  // and a request for 9, 7, cols becomes 2, 0. NaN values are copied as they are.
  const auto& ids = dataset.column_ids();
  std::vector<Eigen::Index> cols;
  cols.reserve(param_ids.size());
  for (std::int64_t id : param_ids) {
    auto it = std::find(ids.begin(), ids.end(), id);
    if (it == ids.end())
      throw KeyError("Parameter " + std::to_string(id) + " is not a column of data set '" + dataset.name + "'");
    cols.push_back(static_cast<Eigen::Index>(it - ids.begin()));
  }
  const DataMatrix& data = dataset.data();
  DataMatrix X(data.rows(), static_cast<Eigen::Index>(cols.size()));
  for (Eigen::Index r = 0; r < data.rows(); ++r)
    for (std::size_t j = 0; j < cols.size(); ++j) X(r, static_cast<Eigen::Index>(j)) = data(r, cols[j]);
  return X;
}

// Nothing is thrown from here: a failure is kept for complete_evaluation_data to raise. Clearing
// both members first lets it run again without leftovers.
void TrainingData::extract_complete_designs() {
  complete_.clear();
  complete_error_ = nullptr;
  try {
    const DataMatrix X_train = selected_X(*train);
    const DataMatrix X_val = selected_X(*val);
    // Keeps the rows whose target and inputs all hold a value. With targets 1, NaN, 3 and a NaN
    // input in the last row, only row 0 stays. Row numbers are gathered first so that X and y can
    // be sized exactly.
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
    // Rows are filtered per evaluation, since a design may lack one target and hold another; row
    // counts can therefore differ between evaluations.
    for (std::int64_t eval_id : evaluation_param_ids) {
      EvaluationData d;
      d.eval_id = eval_id;
      complete(X_train, *train, eval_id, d.X_train, d.y_train);
      complete(X_val, *val, eval_id, d.X_val, d.y_val);
      // Only the training rows must not be empty; an evaluation without complete validation
      // designs is accepted.
      if (d.X_train.rows() == 0)
        throw ValueError("Evaluation parameter " + std::to_string(eval_id) + " has no complete training design");
      // Without a normalisation entry, y_scale keeps its initial value.
      if (const NormalizationParams* p = normalization.find(eval_id)) d.y_scale = p->y_std;
      complete_.push_back(std::move(d));
    }
  } catch (...) {
    // Drops the evaluations already extracted, so that a failure on a later one never leaves a
    // partial list.
    complete_.clear();
    complete_error_ = std::current_exception();
  }
}

const std::vector<EvaluationData>& TrainingData::complete_evaluation_data() const {
  // The stored exception is thrown again on every call until a new extraction succeeds. The
  // returned reference is to the member itself, whose contents the next extraction replaces.
  if (complete_error_) std::rethrow_exception(complete_error_);
  return complete_;
}

async::awaitable<std::shared_ptr<const TrainingResult>> train_off_loop(ModelFamilyPtr family,
                                                                      std::shared_ptr<const TrainingData> data) {
  // The closure owns both shared pointers, so the family and the data stay alive while the work
  // runs, even if the caller lets go of them.
  auto work = [family = std::move(family), data = std::move(data)](const ComputeContext& context) {
    return std::make_shared<const TrainingResult>(family->train(*data, context));
  };
  std::shared_ptr<const TrainingResult> result = co_await run_off_loop(std::move(work));
  co_return result;
}

// ---------------------------------------------------------------------------
// The family table

namespace {

// Keyed by the node class, so that what the registry holds decides: a class
// that discovery passed over, or a registry emptied by a test, finds nothing.
std::map<const NodeClass*, ModelFamilyPtr>& family_table() {
  // Created on first use, so a declaration made during static initialisation of another source
  // file still finds a constructed table.
  static std::map<const NodeClass*, ModelFamilyPtr> table;
  return table;
}

}  // namespace

void declare_model_family(const NodeClass& node_class, ModelFamilyPtr family) {
  // Refusing null here lets find_model_family dereference each entry unchecked.
  if (!family) throw TypeError("Node class " + node_class.name + " declares no model family");
  // Declaring a class again replaces its family. The key is the object's address, so node_class
  // must be the very object the registry returns, not a copy.
  family_table().insert_or_assign(&node_class, std::move(family));
}

std::optional<FoundFamily> find_model_family(const std::string& model_type) {
  const NodeRegistry& registry = get_node_registry();
  const auto& table = family_table();
  // Follows the registry's listing order, so if two node types share a model type, the first one
  // listed wins.
  for (const std::string& type : registry.list_nodes()) {
    auto it = table.find(&registry.get_node_class(type));
    if (it != table.end() && it->second->model_type() == model_type) return FoundFamily{it->second, type};
  }
  return std::nullopt;
}

}  // namespace tarnova::surrogate_base
