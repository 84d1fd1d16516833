#pragma once
// Checks an expression of either language as it is typed, against the
// columns the node's input will carry: what is wrong and where (start and end
// in code points, as the tokenizers count), in words that name the column or
// token, and what may be written (columns, functions, constants, keywords)
// for completion.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zalvek_tarnova/platform/records.h"

namespace tarnova::expression_check {

struct ExpressionFinding {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::string message;
  static const records::RecordDef<ExpressionFinding>& record_def();
};

struct ExpressionCheckRequest {
  std::string expression;
  static const records::RecordDef<ExpressionCheckRequest>& record_def();
};

struct ExpressionCheckResponse {
  bool valid = true;
  std::vector<ExpressionFinding> findings;
  // Whether the input's columns were known, so that names were checked.
  bool columns_known = false;
  std::string columns_message;
  std::vector<std::string> columns;
  std::vector<std::string> functions;
  std::vector<std::string> constants;
  std::vector<std::string> keywords;
  static const records::RecordDef<ExpressionCheckResponse>& record_def();
};

// The longest expression checked; a longer one is one finding.
inline constexpr std::size_t kMaxCheckedChars = 100'000;

// `columns` are the input's parameter names; with `columns_known` false the
// names are not checked (the input has not run yet).
ExpressionCheckResponse check_calculator(std::string_view expression, const std::vector<std::string>& columns,
                                         bool columns_known);
// `levels` holds the level names of the categorical columns, by column name:
// a text compared with such a column must name one of them.
ExpressionCheckResponse check_filter(std::string_view expression, const std::vector<std::string>& columns,
                                     bool columns_known,
                                     const std::map<std::string, std::vector<std::string>>& levels = {});

}  // namespace tarnova::expression_check
