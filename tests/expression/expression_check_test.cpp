// Expressions checked as they are typed: each finding's span and words, for
// both languages, with the input's columns known and not yet known.
#include <gtest/gtest.h>

#include "zalvek_tarnova/lib/expression_check/expression_check.h"

using namespace tarnova::expression_check;

namespace {

std::string described(const ExpressionCheckResponse& r) {
  std::string out;
  for (const auto& f : r.findings)
    out += (out.empty() ? "" : " | ") + std::to_string(f.start) + "-" + std::to_string(f.end) + " " + f.message;
  return out;
}

const std::vector<std::string> kColumns = {"x1", "x2", "Mass|kg", "branin"};

}  // namespace

TEST(ExpressionCheck, CalculatorFindingsNameTheTokenAndWhereItIs) {
  const struct {
    const char* expression;
    bool columns_known;
    const char* findings;
  } cases[] = {
      {"(x2 - 5.1*x1^2)^2 + cos(x1) + pi", true, ""},
      {"x1 * 2 +", true, "8-8 The expression ends where a value, a column or a '(' is expected"},
      {"2 * (x1", true, "7-7 A closing ')' is missing at the end"},
      {"x1 > 0 ? 1", true, "10-10 The ':' of a condition (c ? a : b) is missing at the end"},
      {"x1 +* 2", true, "4-5 Unexpected token '*' | 6-7 Unexpected token '2' after expression"},
      {"x1 # 2", true, "3-4 The character '#' is not part of the language"},
      {"nosuch * 2 + x1", true, "0-6 'nosuch' is not a column of the input"},
      {"X1 + 1", true, "0-2 'X1' is not a column of the input; names are case-sensitive: did you mean 'x1'?"},
      // Until the input is known only the functions are checked.
      {"nosuch * frob(2)", false, "9-13 There is no function 'frob'"},
      {"", false, "0-0 The expression is empty"},
      // Positions count characters, not bytes.
      {"\xc3\xa9t\xc3\xa9 + ", true, "0-3 '\xc3\xa9t\xc3\xa9' is not a column of the input | 6-6 The expression ends where a value, a column or a '(' is expected"},
  };
  for (const auto& c : cases) {
    const auto r = check_calculator(c.expression, kColumns, c.columns_known);
    EXPECT_EQ(described(r), c.findings) << c.expression;
    EXPECT_EQ(r.valid, std::string(c.findings).empty()) << c.expression;
    EXPECT_EQ(r.columns_known, c.columns_known);
  }
  const auto r = check_calculator("x1", kColumns, true);
  EXPECT_EQ(r.columns, kColumns);
  EXPECT_NE(std::find(r.functions.begin(), r.functions.end(), "sqrt"), r.functions.end());
  EXPECT_NE(std::find(r.constants.begin(), r.constants.end(), "pi"), r.constants.end());
  EXPECT_TRUE(check_calculator("x1", kColumns, false).columns.empty());
}

TEST(ExpressionCheck, FilterFindingsNameTheColumnAndWhereItIs) {
  const struct {
    const char* expression;
    const char* findings;
  } cases[] = {
      {"branin < 50 AND x1 IN [-5..5]", ""},
      // A column by the part of its name after '|', in any letter case, and the design id.
      {"kg <= 3 OR BRANIN > 1 OR id == 4", ""},
      {"", ""},
      {"brannin < 50", "0-7 'brannin' is not a column of the input"},
      {"\"no such\" == 1 AND x2 > 0", "0-9 'no such' is not a column of the input"},
  };
  for (const auto& c : cases) {
    const auto r = check_filter(c.expression, kColumns, true);
    EXPECT_EQ(described(r), c.findings) << c.expression;
    EXPECT_EQ(r.valid, std::string(c.findings).empty()) << c.expression;
  }
  // Syntax errors carry the parser's span; unknown names are not checked before the input is known.
  const auto bad = check_filter(" x = 1", kColumns, false);
  ASSERT_FALSE(bad.findings.empty());
  EXPECT_EQ(bad.findings[0].start, 3);
  EXPECT_EQ(bad.findings[0].end, 4);
  EXPECT_TRUE(check_filter("brannin < 50", kColumns, false).valid);
  EXPECT_EQ(check_filter("x", kColumns, true).keywords, (std::vector<std::string>{"AND", "OR", "NOT", "IN"}));
}

// A text compared with a categorical column must be one of its levels, in a
// comparison or either end of a range, with the message the filter fails with.
TEST(ExpressionCheck, FilterFindsLevelNamesThatAreNoLevel) {
  const std::vector<std::string> columns = {"material", "x1"};
  const std::map<std::string, std::vector<std::string>> levels = {{"material", {"steel", "alu"}}};
  const struct {
    const char* expression;
    const char* findings;
  } cases[] = {
      {"material == \"steel\" AND x1 > 0", ""},
      {"material != alu OR material == 1", ""},
      {"material == \"titanium\"", "12-22 'titanium' is not a level of 'material'; its levels are steel, alu"},
      {"material IN [\"steel\"..wood]", "22-26 'wood' is not a level of 'material'; its levels are steel, alu"},
      {"x1 == \"steel\"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(described(check_filter(c.expression, columns, true, levels)), c.findings) << c.expression;
}

TEST(ExpressionCheck, AnExpressionTooLongToCheckIsOneFinding) {
  const auto r = check_calculator(std::string(kMaxCheckedChars + 1, 'a'), kColumns, true);
  ASSERT_EQ(r.findings.size(), 1u);
  EXPECT_EQ(r.findings[0].message, "The expression is longer than 100000 characters");
  EXPECT_FALSE(check_filter(std::string(kMaxCheckedChars + 1, 'a'), kColumns, true).valid);
}
