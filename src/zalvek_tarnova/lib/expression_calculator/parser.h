#pragma once
#include <string_view>

#include "zalvek_tarnova/lib/expression_calculator/types.h"

namespace tarnova::expression_calculator {

// Tokenizes and parses an expression. Errors are collected, not thrown: the
// result always holds a complete tree, with NaN literals where errors were met.
ParseResult parse(std::string_view expression);

}  // namespace tarnova::expression_calculator
