#pragma once
#include <array>
#include <atomic>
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
// the single error. `cancel`, when given, is polled between blocks of designs:
// once it is set the evaluation stops, with NaN in every design, no error and
// `cancelled` set.
EvaluationResult evaluate(const Node* ast, const DataSet& dataset, const std::atomic<bool>* cancel = nullptr);
inline EvaluationResult evaluate(const NodePtr& ast, const DataSet& dataset,
                                 const std::atomic<bool>* cancel = nullptr) {
  return evaluate(ast.get(), dataset, cancel);
}

// The entry for callers: parses and evaluates, reporting empty input and parse
// errors ("{message} at position {position}") in the result.
// What evaluate_expression would report about the expression's text alone
// (empty, a token or the grammar), with positions; empty when it parses.
std::vector<std::string> syntax_errors(std::string_view expression);

EvaluationResult evaluate_expression(std::string_view expression, const DataSet& dataset,
                                     const std::atomic<bool>* cancel = nullptr);
// A null pointer is an absent expression.
EvaluationResult evaluate_expression(const char* expression, const DataSet& dataset,
                                     const std::atomic<bool>* cancel = nullptr);

}  // namespace tarnova::expression_calculator
