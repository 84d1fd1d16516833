#pragma once
#include <atomic>
#include <string_view>
#include <vector>

#include "zalvek_tarnova/lib/expression_filter/types.h"

namespace tarnova {
class DataSet;
}

namespace tarnova::expression_filter {

// The columns a filter can refer to: the design-id column, then every column
// whose parameter the registry knows. `ids` receives the design ids as
// doubles and must outlive the descriptors; without it the design-id column
// has no values yet (fill them with build_design_ids).
std::vector<ColumnDescriptor> build_columns(const DataSet& dataset, std::vector<double>* ids);
void build_design_ids(const DataSet& dataset, std::vector<double>& ids);

// Evaluates a tree over every design. Never throws: a failure selects no
// design and gives its message as the single error. `cancel`, when given, is
// polled between blocks of designs: once it is set the evaluation stops,
// selecting no design, with no error and `cancelled` set.
EvaluationResult evaluate(const Node* ast, const DataSet& dataset, const std::atomic<bool>* cancel = nullptr);
inline EvaluationResult evaluate(const NodePtr& ast, const DataSet& dataset,
                                 const std::atomic<bool>* cancel = nullptr) {
  return evaluate(ast.get(), dataset, cancel);
}

// The entry for callers: empty input selects every design; parse errors
// select none and come back as their messages.
// What evaluate_expression would report about the expression's text alone
// (a token or the grammar; a blank filter keeps every design), each with the
// position in the text where it was found; empty when it parses.
std::vector<std::string> syntax_errors(std::string_view expression);

EvaluationResult evaluate_expression(std::string_view expression, const DataSet& dataset,
                                     const std::atomic<bool>* cancel = nullptr);
// A null pointer is an absent expression.
EvaluationResult evaluate_expression(const char* expression, const DataSet& dataset,
                                     const std::atomic<bool>* cancel = nullptr);

// The text form of a value in text search: shortest round-trip digits,
// positional from 1e-4 up to 1e16 with ".0" on integral values, exponent form
// otherwise; "nan", "inf", "-inf".
void append_value_text(std::string& out, double v);

// Why `value` compared with the categorical column `column` is refused: it
// names none of the column's `levels`.
std::string level_refusal(std::string_view value, std::string_view column, const std::vector<std::string>& levels);

// Whole-text glob match: '*' any run, '?' one character, '[...]' / '[!...]'
// a set; compares code points.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace tarnova::expression_filter
