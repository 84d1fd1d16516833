#pragma once
#include <string_view>
#include <vector>

#include "zalvek_tarnova/lib/expression_calculator/types.h"

namespace tarnova::expression_calculator {

// Splits an expression into tokens. Never fails; the list always ends with one
// EOF token whose start and end are the expression's length in code points.
std::vector<Token> tokenize(std::string_view expression);

}  // namespace tarnova::expression_calculator
