#pragma once
#include <string_view>
#include <vector>

#include "zalvek_tarnova/lib/expression_filter/types.h"

namespace tarnova::expression_filter {

// Splits a filter into tokens, white space included. Never fails; the list
// always ends with one EOF token at the input's length in code points.
std::vector<Token> tokenize(std::string_view input);

}  // namespace tarnova::expression_filter
