#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zalvek_tarnova/lib/expression_filter/types.h"

namespace tarnova::expression_filter {

// Parses a token list (white space and EOF tokens are dropped). Errors are
// collected, not thrown; a dangling AND / OR / NOT or a missing ')' at the end
// of the input is tolerated.
ParseResult parse(const std::vector<Token>& tokens);

// A name or value token's text without its surrounding double quotes.
std::string strip_quotes(std::string_view text);

// The numeric reading of a value text: a decimal number (optional sign, digits
// with optional fraction, optional exponent) or inf / infinity / nan in any
// letter case with optional sign, surrounding white space ignored.
std::optional<double> read_numeric(std::string_view text);

}  // namespace tarnova::expression_filter
