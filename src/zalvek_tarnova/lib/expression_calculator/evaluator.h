#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "zalvek_tarnova/lib/expression_calculator/types.h"

namespace tarnova {
class DataSet;
}

namespace tarnova::expression_calculator {

// Named constants, looked up by the lower-cased identifier.
struct Constant {
  std::string_view name;
  double value;
};
extern const std::array<Constant, 6> CONSTANTS;
std::optional<double> find_constant(std::string_view lower_name);

// Functions, looked up by the lower-cased name; `min_args` is the number of
// arguments the function uses (the aggregates take one or more).
struct FunctionInfo {
  std::string_view name;
  std::size_t min_args;
  bool aggregate;
};
extern const std::array<FunctionInfo, 34> FUNCTIONS;

// Evaluates a tree over every design of the data set, one whole vector per
// node. Never throws: a failure gives NaN in every design and its message as
// the single error.
EvaluationResult evaluate(const Node* ast, const DataSet& dataset);
inline EvaluationResult evaluate(const NodePtr& ast, const DataSet& dataset) { return evaluate(ast.get(), dataset); }

// The entry for callers: parses and evaluates, reporting empty input and parse
// errors ("{message} at position {position}") in the result.
EvaluationResult evaluate_expression(std::string_view expression, const DataSet& dataset);
// A null pointer is an absent expression.
EvaluationResult evaluate_expression(const char* expression, const DataSet& dataset);

}  // namespace tarnova::expression_calculator
