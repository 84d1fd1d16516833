// The browser front end highlights expressions with its own tokenizers; both
// sides answer the cases of token_cases.json, so the highlighting never
// disagrees with what the service parses.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zalvek_tarnova/lib/expression_calculator/expression_calculator.h"
#include "zalvek_tarnova/lib/expression_filter/expression_filter.h"
#include "zalvek_tarnova/platform/json.h"

namespace {

tarnova::json::value token_cases() {
  std::ifstream in(TARNOVA_TOKEN_CASES);
  EXPECT_TRUE(in.good()) << "cannot read " << TARNOVA_TOKEN_CASES;
  std::stringstream text;
  text << in.rdbuf();
  return tarnova::json::parse(text.str());
}

// Tokens as [kind, value, start, end] rows, the form of the table.
template <typename TokenT, typename NameFn>
std::string rows(const std::vector<TokenT>& tokens, NameFn kind_name) {
  tarnova::json::array out;
  for (const TokenT& t : tokens) {
    out.push_back(tarnova::json::array{tarnova::json::string(kind_name(t.kind)), tarnova::json::string(t.value),
                                       static_cast<std::int64_t>(t.start), static_cast<std::int64_t>(t.end)});
  }
  return tarnova::json::serialize(out);
}

template <typename Tokenize, typename NameFn>
void check_language(const char* language, Tokenize tokenize, NameFn kind_name) {
  const tarnova::json::value all = token_cases();
  const auto& cases = all.as_object().at(language).as_array();
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const auto& o = c.as_object();
    const std::string input(o.at("input").as_string());
    EXPECT_EQ(rows(tokenize(input), kind_name), tarnova::json::serialize(o.at("tokens"))) << language << ": " << input;
  }
}

TEST(SharedTokenTable, Filter) {
  check_language("filter", tarnova::expression_filter::tokenize, tarnova::expression_filter::token_kind_name);
}

TEST(SharedTokenTable, Calculator) {
  check_language("calculator", tarnova::expression_calculator::tokenize,
                 tarnova::expression_calculator::token_kind_name);
}

}  // namespace
