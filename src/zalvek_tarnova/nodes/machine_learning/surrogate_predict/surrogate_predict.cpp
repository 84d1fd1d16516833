// Surrogate Predict: a trained surrogate applied to the designs of a data set.
// Each evaluation's prediction becomes a column "{name} (predicted)" (and, for
// families with a predictive deviation, "{name} (std)"), computed as the
// surrogate's own evaluate endpoint computes it. The surrogate's inputs are
// found by parameter id, else by name; designs with a missing input value get
// NaN predictions.
#include <cmath>

#include "zalvek_tarnova/nodes/builtin_common.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/predictor.h"
#include "zalvek_tarnova/nodes/plugin.h"
#include "zalvek_tarnova/tasks/compute.h"

namespace tarnova::builtin::surrogate_predict {

using surrogate_base::SurrogatePredictor;
using surrogate_base::surrogate_input_columns;

// Runs a trained surrogate over a data set and returns a data set widened by the prediction
// columns. The node first fixes the evaluations and the list of new columns, then computes the
// values off the event loop in predict_all, and finally places them in a copy of the input matrix.
// The column list and the computed vectors are built separately and matched only by position, so
// both must walk the evaluations in the same order, mean before deviation. The metadata record
// tells which columns were read and written and how many designs were complete.
struct SurrogatePredictConfig : ConfigRecord<SurrogatePredictConfig> {
  std::vector<std::int64_t> evaluation_param_ids;
  bool include_std = true;

  // The definition is a function-local static, built on the first call and shared afterwards. It
  // starts from the NodeConfig fields, so name, caching and the other base settings are parsed
  // along with the two fields here.
  static const records::RecordDef<SurrogatePredictConfig>& record_def() {
    using C = SurrogatePredictConfig;
    static const auto def =
        records::RecordDef<C>("SurrogatePredictConfig", "Predictions of a trained surrogate")
            .base<NodeConfig>()
            .field("evaluation_param_ids", &C::evaluation_param_ids,
                   {.description = "Evaluations to predict (the surrogate's parameter ids); empty: all of them"})
            .field("include_std", &C::include_std,
                   {.description = "Add a \"{name} (std)\" column per evaluation for model families that give a "
                                   "predictive standard deviation"});
    return def;
  }
};

// Describes one run. Extra::Forbid makes parsing refuse unknown fields, so a new member also needs
// an entry in record_def.
struct SurrogatePredictMetadata : MetadataRecord<SurrogatePredictMetadata> {
  std::string model_type;
  std::int64_t n_designs = 0;
  // Counts designs, not design and evaluation pairs: a design with complete inputs counts once
  // however many evaluations are predicted.
  std::int64_t n_predicted = 0;
  std::vector<std::string> input_columns;
  std::vector<std::string> predicted_columns;

  static const records::RecordDef<SurrogatePredictMetadata>& record_def() {
    using M = SurrogatePredictMetadata;
    static const auto def =
        records::RecordDef<M>("SurrogatePredictMetadata", "A surrogate's predictions for a data set")
            .base<NodeMetadataBase>()
            .field("model_type", &M::model_type, {.required = true, .description = "The surrogate's model family"})
            .field("n_designs", &M::n_designs, {.required = true})
            .field("n_predicted", &M::n_predicted,
                   {.required = true, .description = "Designs with every input value (the others get NaN)"})
            .field("input_columns", &M::input_columns,
                   {.required = true, .description = "The data set's columns used as the surrogate's inputs, in input order"})
            .field("predicted_columns", &M::predicted_columns, {.required = true})
            .extra(records::Extra::Forbid);
    return def;
  }
};

// Plan for one output column, made before any prediction runs. Position k in the plan belongs to
// position k in Predictions::columns.
struct NewColumn {
  std::int64_t eval_id = 0;
  std::string name;
  bool is_std = false;
  bool is_objective = false;
  bool is_constraint = false;
};

// Rows predicted per call: small enough for prompt cancellation and progress.
constexpr Eigen::Index kBlock = 16384;

// Stateless between runs: all that a run needs comes from the configuration and the inputs, and
// the input data set is copied rather than written to.
class SurrogatePredictNode : public BuiltinNode {
 public:
  using BuiltinNode::BuiltinNode;

  PortSchema get_input_schema() const override {
    return {{"surrogate", port::Surrogate()}, {"dataset", port::DataSet()}};
  }
  PortSchema get_output_schema() const override { return {{"output", port::DataSet()}}; }

 protected:
  awaitable<NodeOutputs> _execute_impl(const NodeInputs& input_data) override {
    const auto& c = config_as<SurrogatePredictConfig>();
    std::shared_ptr<const Surrogate> surrogate = surrogate_base::input_surrogate(input_data);
    auto input = input_dataset(input_data);
    auto predictor = std::make_shared<const SurrogatePredictor>(surrogate);

    // The order of the requested ids is kept and decides the order of the new columns; an empty
    // request takes the surrogate's own order.
    std::vector<std::int64_t> eval_ids = c.evaluation_param_ids.empty() ? surrogate->evaluation_param_ids
                                                                        : c.evaluation_param_ids;
    // Every id is checked before any work starts, so an unknown evaluation fails the run at once
    // and not after part of the predictions.
    for (std::int64_t id : eval_ids)
      if (std::find(surrogate->evaluation_param_ids.begin(), surrogate->evaluation_param_ids.end(), id) ==
          surrogate->evaluation_param_ids.end())
        throw ValueError("The surrogate has no model for evaluation " + std::to_string(id));

    const std::vector<Eigen::Index> input_cols = surrogate_input_columns(*input, *surrogate);
    // Deviations need both the user's request and a model family that offers them. The same flag
    // goes to predict_all, which keeps its vectors in step with the column plan.
    const bool with_std = c.include_std && predictor->has_std();
    std::vector<NewColumn> columns;
    for (std::int64_t id : eval_ids) {
      const SurrogateEvaluationInfo* info = nullptr;
      for (const auto& e : surrogate->evaluations)
        if (e.param_id == id) info = &e;
      // Without an info entry the column name falls back to the id: evaluation 7 becomes "param_7
      // (predicted)", and it is marked neither objective nor constraint.
      const std::string name = info ? info->name : "param_" + std::to_string(id);
      columns.push_back({id, name + " (predicted)", false, info && info->is_objective, info && info->is_constraint});
      // A deviation column never inherits the objective or constraint role; only the mean stands
      // in for the evaluation.
      if (with_std) columns.push_back({id, name + " (std)", true, false, false});
    }

    update_progress(0.0, "Predicting " + std::to_string(eval_ids.size()) + " evaluations");
    // The closure captures by value, so the work holds its own copies and shared owners and does
    // not refer to locals of this coroutine while it runs off the loop.
    auto work = [input, input_cols, predictor, eval_ids, with_std](const ComputeContext& context) {
      return predict_all(*input, input_cols, *predictor, eval_ids, with_std, context);
    };
    Predictions predictions = co_await run_off_loop(std::move(work));
    // A cancellation that arrived while the work was finishing stops the run here, before the
    // output is assembled.
    check_cancellation();

    // This object supplies the name and the registry in which the new parameters are created; the
    // result built below takes both, together with the widened matrix.
    DataSet output = with_own_registry(*input, input->name);
    ParameterRegistry& registry = *output.registry();
    // Starts as the input's ids and grows by one per added column, so an id's position is also its
    // matrix column. With 5 input columns and a new mean and deviation, the targets are 5 and 6
    // and the matrix gets 7 columns.
    std::vector<std::int64_t> column_ids = input->column_ids();
    std::vector<Eigen::Index> targets;
    for (const NewColumn& col : columns) {
      const Eigen::Index existing = column_named(*input, col.name);
      if (existing > 0) {
        targets.push_back(existing);  // predicting again replaces the earlier predictions
        continue;
      }
      ParameterArgs args;
      args.is_objective = col.is_objective;
      args.is_constraint = col.is_constraint;
      column_ids.push_back(registry.add_parameter(col.name, ParameterType::EVALUATION, args));
      targets.push_back(static_cast<Eigen::Index>(column_ids.size()) - 1);
    }
    DataMatrix m(input->n_designs(), static_cast<Eigen::Index>(column_ids.size()));
    // The input values must be copied before the predictions are written, since a target may be
    // one of these left columns and would otherwise get its old values back.
    m.leftCols(input->n_columns()) = input->data();
    for (std::size_t k = 0; k < columns.size(); ++k) m.col(targets[k]) = predictions.columns[k];

    auto meta = std::make_shared<SurrogatePredictMetadata>();
    meta->model_type = surrogate->model_type;
    meta->n_designs = input->n_designs();
    meta->n_predicted = predictions.n_predicted;
    for (Eigen::Index col : input_cols) meta->input_columns.push_back(column_name(*input, col));
    for (const NewColumn& col : columns) meta->predicted_columns.push_back(col.name);
    // Description and normalization info are carried over from the input, while the column ids and
    // registry include the new parameters.
    auto result = std::make_shared<const DataSet>(output.name, std::make_shared<const DataMatrix>(std::move(m)),
                                                  std::move(column_ids), output.registry(), input->description,
                                                  std::nullopt, std::nullopt, input->normalization_info);
    NodeOutputs outputs;
    outputs["output"] = NodeOutput{.data = NodeValue(result), .metadata = std::move(meta)};
    co_return outputs;
  }

 private:
  struct Predictions {
    std::vector<Eigen::VectorXd> columns;  // in the order of the new columns
    std::int64_t n_predicted = 0;
  };

  // Returns one full-length vector per planned column: the mean for each evaluation, followed by
  // its deviation when with_std is set. Rows with incomplete inputs are left out of the model
  // calls and keep NaN.
  static Predictions predict_all(const DataSet& ds, const std::vector<Eigen::Index>& input_cols,
                                 const SurrogatePredictor& predictor, const std::vector<std::int64_t>& eval_ids,
                                 bool with_std, const ComputeContext& context) {
    const Eigen::Index n = ds.n_designs();
    std::vector<Eigen::Index> rows;  // designs with every input value
    for (Eigen::Index r = 0; r < n; ++r) {
      bool complete = true;
      // Only NaN marks a value as missing; an infinite input counts as present and reaches the
      // predictor.
      for (Eigen::Index col : input_cols) complete = complete && !std::isnan(ds.data()(r, col));
      if (complete) rows.push_back(r);
    }
    const auto n_rows = static_cast<Eigen::Index>(rows.size());
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    Predictions out;
    out.n_predicted = n_rows;
    // Progress is counted in pairs of evaluation and complete row. For 3 evaluations and 20000
    // complete rows the total is 60000; each evaluation takes blocks of 16384 and 3616 rows, and
    // the first block brings progress to about 27.3 percent.
    const double total = static_cast<double>(eval_ids.size()) * static_cast<double>(std::max<Eigen::Index>(n_rows, 1));
    double done = 0.0;
    for (std::int64_t eval_id : eval_ids) {
      // Starting from NaN means that only predicted rows need writing, and with no complete row at
      // all the whole column stays NaN without a call to the predictor.
      Eigen::VectorXd mean = Eigen::VectorXd::Constant(n, kNaN);
      Eigen::VectorXd sd = Eigen::VectorXd::Constant(with_std ? n : 0, kNaN);
      for (Eigen::Index start = 0; start < n_rows; start += kBlock) {
        context.check_cancellation();
        const Eigen::Index len = std::min(kBlock, n_rows - start);
        DataMatrix X(len, static_cast<Eigen::Index>(input_cols.size()));
        // Packs the block densely: row i of X is design rows[start + i], and column j follows the
        // surrogate's input order, not the data set's column order.
        for (Eigen::Index i = 0; i < len; ++i)
          for (std::size_t j = 0; j < input_cols.size(); ++j)
            X(i, static_cast<Eigen::Index>(j)) = ds.data()(rows[static_cast<std::size_t>(start + i)], input_cols[j]);
        const surrogate_base::ComparisonPrediction p = predictor.predict(eval_id, X, with_std);
        for (Eigen::Index i = 0; i < len; ++i) {
          // Maps the block row back to its design. If rows is {0, 2, 5}, the second prediction of
          // the first block goes to design 2.
          const Eigen::Index r = rows[static_cast<std::size_t>(start + i)];
          mean(r) = p.mean(i);
          // The predictor may return no deviation even when asked; the column then still exists,
          // filled with NaN, so the positions stay aligned.
          if (with_std && p.std) sd(r) = (*p.std)(i);
        }
        done += static_cast<double>(len);
        context.update_progress(100.0 * done / total, "Predicted " + std::to_string(static_cast<long long>(done)) +
                                                          " of " + std::to_string(static_cast<long long>(total)));
      }
      // This order, mean and then deviation within each evaluation, must match the order in which
      // the column plan was filled.
      out.columns.push_back(std::move(mean));
      if (with_std) out.columns.push_back(std::move(sd));
    }
    return out;
  }
};

TARNOVA_CONFIG_CLASS(SurrogatePredictConfig);
TARNOVA_NODE_CLASS(SurrogatePredictNode);
TARNOVA_METADATA_CLASS(SurrogatePredictMetadata);

}  // namespace tarnova::builtin::surrogate_predict
