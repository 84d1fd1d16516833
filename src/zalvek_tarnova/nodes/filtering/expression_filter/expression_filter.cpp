// Expression Filter: the filter language over a data set, either keeping the
// selected designs or adding a flag column that marks them.
#include "zalvek_tarnova/lib/expression_check/expression_check.h"
#include "zalvek_tarnova/lib/expression_filter/expression_filter.h"
#include "zalvek_tarnova/nodes/builtin_common.h"
#include "zalvek_tarnova/nodes/operations.h"
#include "zalvek_tarnova/nodes/plugin.h"
#include "zalvek_tarnova/platform/quoting.h"
#include "zalvek_tarnova/tasks/compute.h"

namespace tarnova::builtin::expression_filter_node {

// The text forms used in configurations stand in the EnumTraits specialisation below; a new mode
// needs an entry there too.
enum class FilterMode { KEEP_SELECTED, ADD_FLAG };

}  // namespace tarnova::builtin::expression_filter_node

// A specialisation must stand in a namespace enclosing its template and before its first use,
// which is why the node's namespace is closed here and opened again for the configuration.
template <>
struct tarnova::records::EnumTraits<tarnova::builtin::expression_filter_node::FilterMode> {
  using M = tarnova::builtin::expression_filter_node::FilterMode;
  static constexpr std::string_view name = "FilterMode";
  static constexpr std::array values = {
      std::pair{M::KEEP_SELECTED, std::string_view("keep_selected")},
      std::pair{M::ADD_FLAG, std::string_view("add_flag")},
  };
};

namespace tarnova::builtin::expression_filter_node {

struct ExpressionFilterConfig : ConfigRecord<ExpressionFilterConfig> {
  std::string expression;
  FilterMode mode = FilterMode::KEEP_SELECTED;
  std::string flag_name = "selected";

  static const records::RecordDef<ExpressionFilterConfig>& record_def() {
    static const auto def =
        records::RecordDef<ExpressionFilterConfig>("ExpressionFilterConfig", "Design selection by a filter expression")
            .base<NodeConfig>()
            .field("expression", &ExpressionFilterConfig::expression,
                   {.required = true,
                    .description = "Filter expression, e.g. \"branin < 10 AND x1 IN [-5..0]\"; an empty expression "
                                   "selects every design"})
            .field("mode", &ExpressionFilterConfig::mode,
                   {.description = "keep_selected: the output holds only the selected designs; add_flag: every "
                                   "design, with a flag column that is 1 for the selected ones and 0 otherwise"})
            .field("flag_name", &ExpressionFilterConfig::flag_name,
                   {.description = "Name of the flag column in add_flag mode",
                    .rules = {[](const std::string& s) {
                      // The rule sees the string alone, not the mode, so a blank name is refused
                      // in keep_selected mode as well.
                      if (blank(s)) throw ValueError("Flag name must not be empty");
                    }}});
    return def;
  }
};

// The node's failure for the expression's errors, at the run as when it is set.
ValueError expression_failure(const std::string& expression, const std::vector<std::string>& errors) {
  // The expression is cut to a fixed length so that a long one does not bury the errors that
  // follow it.
  return ValueError("Filter expression '" + quoting::cut(expression, quoting::kExpressionChars) + "': " +
                    join(errors));
}

class ExpressionFilterNode : public BuiltinNode {
 public:
  using BuiltinNode::BuiltinNode;

  PortSchema get_input_schema() const override { return {{"dataset", port::DataSet()}}; }
  PortSchema get_output_schema() const override { return {{"output", port::DataSet()}}; }

  // An expression that cannot parse is refused when it is set, not at the run.
  void check_configuration() const override {
    // Only the syntax can be judged here, as there is no data set yet. Errors that depend on the
    // data come from the evaluation in _execute_impl.
    const auto& c = config_as<ExpressionFilterConfig>();
    if (const auto errors = expression_filter::syntax_errors(c.expression); !errors.empty())
      throw expression_failure(c.expression, errors);
  }

  // The handler name must match the operation listed in get_operations, which ties it to the
  // member function.
  static std::vector<NodeEndpointDefinition> get_custom_endpoints() {
    return {{.path = "check-expression",
             .method = "POST",
             .handler_name = "check_expression",
             .response_model = &expression_check::ExpressionCheckResponse::record_def(),
             .request_model = &expression_check::ExpressionCheckRequest::record_def(),
             .summary = "Check a filter expression",
             .description = "Finds what is wrong with a filter and where, against the columns of the node's input "
                            "once its source has run, and lists the columns and keywords"}};
  }
  static const NodeOperations& get_operations() {
    static const NodeOperations ops{TARNOVA_NODE_OPERATION(ExpressionFilterNode, check_expression)};
    return ops;
  }
  expression_check::ExpressionCheckResponse check_expression(const expression_check::ExpressionCheckRequest& request,
                                                             WorkflowView& workflow) {
    // Besides the column names this carries whether they are known and a message about them. The
    // checker does not take the message, so it is copied into the response afterwards.
    const InputColumnNames input = input_column_names(*this, workflow);
    auto r = expression_check::check_filter(request.expression, input.names, input.known, input.levels);
    r.columns_message = input.message;
    return r;
  }

 protected:
  awaitable<NodeOutputs> _execute_impl(const NodeInputs& input_data) override {
    const auto& c = config_as<ExpressionFilterConfig>();
    auto input = input_dataset(input_data);
    // Checked before the evaluation, so a name clash fails at once and not after the filter has
    // gone over the whole data set.
    if (c.mode == FilterMode::ADD_FLAG && column_named(*input, c.flag_name) > 0)
      throw ValueError("Column '" + c.flag_name + "' already exists; choose another flag_name");

    update_progress(0.0, "Evaluating filter");
    // The input and the expression are captured by value, so the work off the event loop holds no
    // reference to the configuration.
    auto work = [input, expression = c.expression](const std::atomic<bool>& cancelled) {
      auto result = expression_filter::evaluate_expression(std::string_view(expression), *input, &cancelled);
      // A cancelled evaluation may have an incomplete mask; throwing inside the work keeps that
      // result from reaching the code below.
      if (result.cancelled) throw CancelledException();
      return result;
    };
    expression_filter::EvaluationResult result = co_await run_off_loop(std::move(work));
    // Catches a cancellation that arrived after the evaluation had already finished.
    check_cancellation();
    // Tested before the mask is used in either mode; a failed evaluation gives no output at all.
    if (!result.errors.empty())
      throw expression_failure(c.expression, result.errors);

    if (c.mode == FilterMode::KEEP_SELECTED)
      co_return single_output(std::make_shared<const DataSet>(input->filter_designs(result.mask)));
    // The flag column changes the data set and its registry, while the input is still shared with
    // whoever else holds it. So the column goes into a separate set under the same name, with a
    // registry of its own.
    DataSet out = with_own_registry(*input, input->name);
    out.add_flag(c.flag_name, result.mask);
    co_return single_output(std::make_shared<const DataSet>(std::move(out)));
  }
};

TARNOVA_CONFIG_CLASS(ExpressionFilterConfig);
TARNOVA_NODE_CLASS(ExpressionFilterNode);

}  // namespace tarnova::builtin::expression_filter_node
