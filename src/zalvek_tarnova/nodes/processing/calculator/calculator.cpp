// Calculator: evaluates a calculator-language expression for every design and
// writes the result into a new column (or over an existing one).
#include "zalvek_tarnova/lib/expression_calculator/expression_calculator.h"
#include "zalvek_tarnova/lib/expression_check/expression_check.h"
#include "zalvek_tarnova/models/domain.h"
#include "zalvek_tarnova/nodes/builtin_common.h"
#include "zalvek_tarnova/nodes/operations.h"
#include "zalvek_tarnova/nodes/plugin.h"
#include "zalvek_tarnova/platform/quoting.h"
#include "zalvek_tarnova/tasks/compute.h"

namespace tarnova::builtin::calculator {

// A computed column's settings. The role and unit matter only when a new column is added;
// replacing an existing column reads neither, since that column keeps its parameter.
struct CalculatorConfig : ConfigRecord<CalculatorConfig> {
  std::string expression;
  std::string column_name;
  ColumnRole role = ColumnRole::EVALUATION;
  bool overwrite = false;
  std::optional<std::string> unit;

  // Built once, on the first call, and shared by every configuration of this type after that.
  static const records::RecordDef<CalculatorConfig>& record_def() {
    static const auto def =
        records::RecordDef<CalculatorConfig>("CalculatorConfig", "A computed column")
            .base<NodeConfig>()
            .field("expression", &CalculatorConfig::expression,
                   {.required = true,
                    .description = "Calculator expression over the columns of a design, e.g. "
                                   "\"(x2 - 5.1/(4*pi^2)*x1^2 + 5/pi*x1 - 6)^2 + 10\"",
                    .rules = {[](const std::string& s) { refuse_blank_text(s, "Expression"); }}})
            .field("column_name", &CalculatorConfig::column_name,
                   {.required = true,
                    .description = "Name of the column that receives the results",
                    .rules = {[](const std::string& s) { refuse_blank_text(s, "Column name"); }}})
            .field("role", &CalculatorConfig::role,
                   {.description = "Role of a new column: evaluation, objective, constraint or design_variable"})
            .field("overwrite", &CalculatorConfig::overwrite,
                   {.description = "Replace the values of an existing column of that name (it keeps its role); "
                                   "without it an existing name fails the node"})
            .field("unit", &CalculatorConfig::unit, {.description = "Unit of a new column"});
    return def;
  }
};

// The node's failure for the expression's errors, at the run as when it is set.
ValueError expression_failure(const std::string& expression, const std::vector<std::string>& errors) {
  // The quoted expression is cut to kExpressionChars, so a very long one does not swamp the
  // reasons that follow it.
  return ValueError("Expression '" + quoting::cut(expression, quoting::kExpressionChars) + "': " + join(errors));
}

// The check's findings in plain words ("'nosuch' is not a column of the
// input") with where they are, rather than the parser's token talk; the
// evaluator's own errors where the check finds nothing.
std::vector<std::string> plain_errors(const std::string& expression, const std::vector<std::string>& columns,
                                      bool columns_known, const std::vector<std::string>& fallback) {
  // The detailed check runs only on expressions up to its own length limit; a longer one is
  // reported with the caller's errors as they are.
  if (expression.size() > expression_check::kMaxCheckedChars) return fallback;
  const auto checked = expression_check::check_calculator(expression, columns, columns_known);
  // Callers come here only once the parser or evaluator has failed, so no findings must not turn
  // into a failure without a reason.
  if (checked.findings.empty()) return fallback;
  std::vector<std::string> out;
  // A finding "'nosuch' is not a column of the input" that starts at 5 reads "'nosuch' is not a
  // column of the input (at position 5)".
  for (const auto& f : checked.findings) out.push_back(f.message + " (at position " + std::to_string(f.start) + ")");
  return out;
}

// The expression is judged at three moments: check_configuration looks at its syntax alone,
// check_expression compares it with the input's columns as far as they are known, and
// _execute_impl evaluates it on the data. The first and last word their failures through the same
// two helpers, so a user reads the same kind of message from both.
class CalculatorNode : public BuiltinNode {
 public:
  using BuiltinNode::BuiltinNode;

  PortSchema get_input_schema() const override { return {{"dataset", port::DataSet()}}; }
  PortSchema get_output_schema() const override { return {{"output", port::DataSet()}}; }

  // An expression that cannot parse is refused when it is set, not at the run;
  // an empty one is taken (the node is configured step by step) and fails the run.
  void check_configuration() const override {
    const auto& c = config_as<CalculatorConfig>();
    if (c.expression.empty()) return;
    // No input is at hand here, so the column list is empty and marked as unknown; a name that may
    // prove to be a column later must not be refused now.
    if (const auto errors = expression_calculator::syntax_errors(c.expression); !errors.empty())
      throw expression_failure(c.expression, plain_errors(c.expression, {}, false, errors));
  }

  // The handler name has to agree with the operation listed in get_operations.
  static std::vector<NodeEndpointDefinition> get_custom_endpoints() {
    return {{.path = "check-expression",
             .method = "POST",
             .handler_name = "check_expression",
             .response_model = &expression_check::ExpressionCheckResponse::record_def(),
             .request_model = &expression_check::ExpressionCheckRequest::record_def(),
             .summary = "Check a calculator expression",
             .description = "Finds what is wrong with an expression and where, against the columns of the node's "
                            "input once its source has run, and lists the columns, functions and constants"}};
  }
  static const NodeOperations& get_operations() {
    static const NodeOperations ops{TARNOVA_NODE_OPERATION(CalculatorNode, check_expression)};
    return ops;
  }
  expression_check::ExpressionCheckResponse check_expression(const expression_check::ExpressionCheckRequest& request,
                                                             WorkflowView& workflow) {
    // The names come with a flag that tells whether they are known, and the check needs both: an
    // empty list with known false is not an input without columns.
    const InputColumnNames input = input_column_names(*this, workflow);
    auto r = expression_check::check_calculator(request.expression, input.names, input.known);
    // Set after the check, which sees only names and the flag and not the message that goes with
    // them.
    r.columns_message = input.message;
    return r;
  }

 protected:
  awaitable<NodeOutputs> _execute_impl(const NodeInputs& input_data) override {
    const auto& c = config_as<CalculatorConfig>();
    // Here the empty expression that check_configuration lets through is stopped, before the input
    // is touched.
    require_text(c.expression, "Expression");
    require_text(c.column_name, "Column name");
    auto input = input_dataset(input_data);
    // Column 0 holds the design ids, so only an index above 0 counts as an existing column. The
    // same index later chooses between replacing and adding.
    const Eigen::Index existing = column_named(*input, c.column_name);
    if (existing > 0 && !c.overwrite)
      throw ValueError("Column '" + c.column_name + "' already exists; set overwrite to replace its values");

    update_progress(0.0, "Evaluating expression");
    // The closure holds the input's shared pointer and its own copy of the expression, so both
    // last as long as the work does; the string_view passed on points into that copy.
    auto work = [input, expression = c.expression](const std::atomic<bool>& cancelled) {
      auto result = expression_calculator::evaluate_expression(std::string_view(expression), *input, &cancelled);
      // A cancelled evaluation leaves by exception, so its result is never taken for a finished
      // column.
      if (result.cancelled) throw CancelledException();
      return result;
    };
    expression_calculator::EvaluationResult result = co_await run_off_loop(std::move(work));
    // Cancellation may also arrive once the evaluation is done; it is checked again before any
    // output is built.
    check_cancellation();
    if (!result.errors.empty()) {
      std::vector<std::string> names;
      // Starts at 1 to leave out the design ids. With the real names and known set to true, an
      // unknown column can now be reported, which check_configuration could not do.
      for (Eigen::Index col = 1; col < input->n_columns(); ++col) names.push_back(column_name(*input, col));
      throw expression_failure(c.expression, plain_errors(c.expression, names, true, result.errors));
    }

    // The output gets its own registry because add_parameter below changes it, and the input's
    // must not gain the new parameter.
    DataSet out = with_own_registry(*input, input->name);
    if (existing > 0) {
      // The column keeps its domain, so its new values must be of it: whole
      // numbers for an integer variable, level codes for a categorical one.
      const Parameter* p = input->registry()->get_parameter(input->column_ids()[static_cast<std::size_t>(existing)]);
      // A column without a parameter gets the default domain, which is continuous and so skips the
      // check below.
      const VariableDomain domain = p ? domain_of(*p) : VariableDomain{};
      // The first design that does not fit fails the node before the matrix is copied. NaN passes,
      // as a missing value. With three levels the allowed codes are 0 to 2; an integer variable
      // refuses 2.5.
      if (!domain.is_continuous())
        for (std::size_t r = 0; r < result.values.size(); ++r)
          if (const double v = result.values[r]; !std::isnan(v) && !domain.admits(v))
            throw ValueError("Column '" + c.column_name + "' is " + std::string(records::to_text(domain.kind)) +
                             (domain.kind == DomainKind::categorical
                                  ? " and takes level codes 0 to " + std::to_string(domain.levels.size() - 1)
                                  : " and takes whole numbers") +
                             "; design " + std::to_string(input->design_ids()[r]) + " would get " + num_text(v));
      // A new array: the input's stays as it is.
      DataMatrix m = input->data();
      for (Eigen::Index r = 0; r < m.rows(); ++r) m(r, existing) = result.values[static_cast<std::size_t>(r)];
      out = DataSet(input->name, std::make_shared<const DataMatrix>(std::move(m)), input->column_ids(),
                    out.registry(), input->description, std::nullopt, std::nullopt, input->normalization_info);
    } else {
      // Arguments and type are both derived from the same role and must stay so, or the
      // parameter's marks would contradict its type.
      ParameterArgs args = parameter_args_of(c.role);
      args.unit = c.unit;
      // Keeps the formula with the column: "x1 + x2" is stored as "= x1 + x2".
      args.description = "= " + c.expression;
      // The parameter is registered first, as the column is attached under the id this returns.
      const std::int64_t id = out.registry()->add_parameter(c.column_name, parameter_type_of(c.role), std::move(args));
      out.add_column(id, result.values);
    }
    co_return single_output(std::make_shared<const DataSet>(std::move(out)));
  }
};

TARNOVA_CONFIG_CLASS(CalculatorConfig);
TARNOVA_NODE_CLASS(CalculatorNode);

}  // namespace tarnova::builtin::calculator
