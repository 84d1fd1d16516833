/*
 * Exercises the expression calculator through its public calls, from splitting text into tokens,
 * through the parse tree, to one double per design or a list of error messages. Most tests hand a
 * string and a data set to evaluate_expression by way of small helpers: one insists on no errors,
 * one reduces a constant expression to a single number and one returns the messages. Expected
 * values are either written out by hand or recomputed by a plain reference inside the test. The
 * larger tests use thousands of designs, so that evaluation in blocks, buffer reuse and cancelling
 * are covered as well.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <functional>
#include <chrono>
#include <cmath>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "support/cancel.h"
#include "expression/test_dataset.h"
#include "zalvek_tarnova/lib/expression_calculator/expression_calculator.h"

namespace calc = tarnova::expression_calculator;
using calc::TokenKind;
using tarnova::testing::kInf;
using tarnova::testing::kNaN;
using ::testing::ElementsAre;
using ::testing::NanSensitiveDoubleEq;
using ::testing::Pointwise;

namespace {

// The check on the errors is non-fatal, so the values come back even after a failure and the
// caller must not rely on their count. Callers that index the result assert its size first or
// compare whole vectors.
std::vector<double> eval_ok(const std::string& expr, const tarnova::DataSet& ds = tarnova::testing::fixture()) {
  calc::EvaluationResult r = calc::evaluate_expression(expr, ds);
  EXPECT_THAT(r.errors, ::testing::IsEmpty()) << expr;
  return r.values;
}

// A constant expression over the fixture: every design holds the same value.
double scalar(const std::string& expr) {
  // Only the first design is looked at. The size check does not end the function, so the empty
  // case has to be caught before v[0] is read; NaN then stands in for the value.
  std::vector<double> v = eval_ok(expr);
  EXPECT_EQ(v.size(), 4u);
  return v.empty() ? kNaN : v[0];
}

// Returns the messages, an empty list when the expression evaluates. Along the way it checks the
// rule for failures: a failed evaluation still gives one value per design, and each of them is
// NaN. Every error case in the tests below that goes through here checks that rule too.
std::vector<std::string> errors_of(const std::string& expr) {
  const tarnova::DataSet ds = tarnova::testing::fixture();
  calc::EvaluationResult r = calc::evaluate_expression(expr, ds);
  if (!r.errors.empty()) {
    EXPECT_EQ(r.values.size(), 4u) << expr;
    for (double v : r.values) EXPECT_TRUE(std::isnan(v)) << expr;
  }
  return r.errors;
}

TEST(CalculatorTokenizer, KindsValuesAndPositions) {
  struct Case {
    std::string input;
    std::vector<std::pair<TokenKind, std::string>> tokens;  // EOF left out
  };
  // Tokens are cut greedily from the left. In "1.2.3" the second point cannot belong to "1.2", so
  // ".3" starts a new number. In "2exp(1)" the number takes the e although no digits follow, which
  // leaves "xp" as a name. A bar inside a name belongs to it, so "a||b" is one identifier, while
  // "||" standing alone is an operator. "=" and "==" give the same kind and differ only in their
  // text.
  const std::vector<Case> cases = {
      {"1.2.3", {{TokenKind::Number, "1.2"}, {TokenKind::Number, ".3"}}},
      {"5. .5 1e5 2E-3 7e+1", {{TokenKind::Number, "5."}, {TokenKind::Number, ".5"}, {TokenKind::Number, "1e5"},
                               {TokenKind::Number, "2E-3"}, {TokenKind::Number, "7e+1"}}},
      {"group|param a.b x2 _u a||b", {{TokenKind::Identifier, "group|param"}, {TokenKind::Identifier, "a.b"},
                                      {TokenKind::Identifier, "x2"}, {TokenKind::Identifier, "_u"},
                                      {TokenKind::Identifier, "a||b"}}},
      {"<= >= == != <> && || = < >", {{TokenKind::Lte, "<="}, {TokenKind::Gte, ">="}, {TokenKind::EqEq, "=="},
                                      {TokenKind::Neq, "!="}, {TokenKind::Neq, "<>"}, {TokenKind::And, "&&"},
                                      {TokenKind::Or, "||"}, {TokenKind::EqEq, "="}, {TokenKind::Lt, "<"},
                                      {TokenKind::Gt, ">"}}},
      {"+-*/^%!?:(),", {{TokenKind::Plus, "+"}, {TokenKind::Minus, "-"}, {TokenKind::Star, "*"},
                        {TokenKind::Slash, "/"}, {TokenKind::Caret, "^"}, {TokenKind::Percent, "%"},
                        {TokenKind::Not, "!"}, {TokenKind::Question, "?"}, {TokenKind::Colon, ":"},
                        {TokenKind::LParen, "("}, {TokenKind::RParen, ")"}, {TokenKind::Comma, ","}}},
      {"$ & |", {{TokenKind::Error, "$"}, {TokenKind::Error, "&"}, {TokenKind::Error, "|"}}},
      {"2exp(1)", {{TokenKind::Number, "2e"}, {TokenKind::Identifier, "xp"}, {TokenKind::LParen, "("},
                   {TokenKind::Number, "1"}, {TokenKind::RParen, ")"}}},
  };
  for (const Case& c : cases) {
    std::vector<calc::Token> tokens = calc::tokenize(c.input);
    // One more token than listed, for the Eof at the end. This has to be an ASSERT because the
    // loop below indexes tokens by the length of the expected list.
    ASSERT_EQ(tokens.size(), c.tokens.size() + 1) << c.input;
    for (std::size_t i = 0; i < c.tokens.size(); ++i) {
      EXPECT_EQ(tokens[i].kind, c.tokens[i].first) << c.input << " #" << i;
      EXPECT_EQ(tokens[i].value, c.tokens[i].second) << c.input << " #" << i;
    }
    EXPECT_EQ(tokens.back().kind, TokenKind::Eof);
    EXPECT_EQ(tokens.back().value, "");
  }
}

TEST(CalculatorTokenizer, PositionsCountCodePoints) {
  // "é" is two bytes but one character; the EOF sits at the length in characters.
  std::vector<calc::Token> tokens = calc::tokenize("Länge + \xCE\xB2|w");
  // In characters the input is "Länge" at 0 to 5, a space, "+" at 6, a space and a three-character
  // name at 8 to 11. Counted in bytes the first end would already be 6, and everything after it
  // would shift. The end is exclusive, so the Eof both starts and ends at 11.
  ASSERT_EQ(tokens.size(), 4u);
  EXPECT_EQ(tokens[0].value, "Länge");
  EXPECT_EQ(tokens[0].start, 0u);
  EXPECT_EQ(tokens[0].end, 5u);
  EXPECT_EQ(tokens[1].start, 6u);
  EXPECT_EQ(tokens[2].kind, TokenKind::Identifier);
  EXPECT_EQ(tokens[2].start, 8u);
  EXPECT_EQ(tokens[2].end, 11u);
  EXPECT_EQ(tokens[3].start, 11u);
  EXPECT_EQ(tokens[3].end, 11u);
  EXPECT_EQ(calc::token_kind_name(TokenKind::Eof), "EOF");
  EXPECT_EQ(calc::token_kind_name(TokenKind::RParen), "RParen");
}

// Each pair is chosen so that a wrong grouping mostly changes the number. "-2^2" is -(2^2) = -4,
// and "2^3^2" is 2^9 = 512, not 8^2 = 64. "0 and 0 xor 1" gives 1 only if "and" binds tighter than
// "xor", and "1 or 1 xor 1" gives 1 only if "xor" binds tighter than "or". "not 0 + 1" is (not 0)
// + 1 = 2, so negation binds tighter than the sum.
TEST(Calculator, PrecedenceAndAssociativity) {
  const std::vector<std::pair<std::string, double>> cases = {
      {"1 + 2 * 3", 7},         {"(1 + 2) * 3", 9},       {"10 - 4 - 3", 3},       {"12 / 3 / 2", 2},
      {"-2^2", -4},             {"2^3^2", 512},           {"2^-1", 0.5},           {"- -3", 3},
      {"2 * -3", -6},           {"1 + 2 > 2", 1},         {"1 || 0 && 0", 1},      {"0 and 0 xor 1", 1},
      {"1 or 1 xor 1", 1},      {"1 xor 1 or 0", 0},      {"not 0 + 1", 2},        {"!0 * 5", 5},
      {"0 ? 1 : 0 ? 2 : 3", 3}, {"1 ? 4 : 0 ? 2 : 3", 4}, {"1 + 1 ? 7 : 8", 7},   {"7 % 4 * 2", 6},
      {"3 = 3", 1},             {"3 <> 3", 0},            {"2 <= 2", 1},           {"2 >= 3", 0},
      {"1 AND 1", 1},           {"0 Or 1", 1},            {"NOT 1", 0},            {"1 && 0", 0},
  };
  for (const auto& [expr, expected] : cases) EXPECT_EQ(scalar(expr), expected) << expr;
}

// Several rules differ from plain floating-point habits. Division by zero gives NaN, not infinity,
// whereas "0^-1" and "10^400" do give infinity. The remainder takes the sign of the dividend, so
// "-7 % 3" is -1. Truth means "not equal to zero": NaN is therefore true, "!nan" is 0 and "1 xor
// nan" is 0 because both sides are true, while -0 is false. Names of constants ignore case.
TEST(Calculator, ArithmeticNaNAndTruthRules) {
  const std::vector<std::pair<std::string, double>> cases = {
      {"-7 % 3", -1},         {"7 % -3", 1},         {"5.5 % 2", 1.5},       {"1 / 0", kNaN},
      {"1 / -0", kNaN},       {"0 / 0", kNaN},       {"3 % 0", kNaN},        {"(-8)^(1/3)", kNaN},
      {"0^-1", kInf},         {"10^400", kInf},      {"nan == nan", 0},      {"nan != nan", 1},
      {"nan < 1", 0},         {"!nan", 0},           {"nan ? 1 : 2", 1},     {"nan && 1", 1},
      {"-0 ? 1 : 2", 2},      {"inf ? 1 : 2", 1},    {"1 xor nan", 0},       {"PI", std::numbers::pi},
      {"Pi", std::numbers::pi}, {"E", std::numbers::e}, {"TRUE", 1},        {"false", 0},
      {"-inf", -kInf},        {"NaN", kNaN},         {"1e400", kInf},        {"5e-324 > 0", 1},
  };
  for (const auto& [expr, expected] : cases) {
    // The value is wrapped in a one-element vector because the matcher without an argument
    // compares pairs, which Pointwise supplies. It accepts NaN against NaN and a few units in the
    // last place, which the plain == of the precedence test would not.
    EXPECT_THAT(std::vector<double>{scalar(expr)}, Pointwise(NanSensitiveDoubleEq(), {expected})) << expr;
  }
}

// Halves round to the even neighbour, so 0.5 gives 0 and both 1.5 and 2.5 give 2. When the bounds
// of clamp cross, the upper one wins: "clamp(5, 3, 1)" keeps 5 against the lower bound 3 and is
// then cut to 1. NaN in any of the three operands of clamp gives NaN. "SIN(0, 5)" shows that
// function names ignore case and that a surplus argument is accepted here.
TEST(Calculator, Functions) {
  const double pi = std::numbers::pi;
  const std::vector<std::pair<std::string, double>> cases = {
      {"round(0.5)", 0},      {"round(1.5)", 2},      {"round(2.5)", 2},        {"round(-2.5)", -2},
      {"round(2.6)", 3},      {"clamp(5, 3, 1)", 1},  {"clamp(2, 0, 1)", 1},    {"clamp(-1, 0, 1)", 0},
      {"clamp(nan, 0, 1)", kNaN}, {"clamp(0.5, nan, 1)", kNaN}, {"clamp(0.5, 0, nan)", kNaN},
      {"sign(-3)", -1},       {"sign(0)", 0},         {"sign(2)", 1},           {"sign(nan)", kNaN},
      {"cbrt(-8)", -2},       {"atan2(1, 0)", pi / 2}, {"atan2(0, -1)", pi},    {"pow(2, 10)", 1024},
      {"log(0)", -kInf},      {"sqrt(-1)", kNaN},     {"asin(2)", kNaN},        {"deg2rad(180)", pi},
      {"rad2deg(pi)", 180},   {"logn(e)", 1},         {"log10(1000)", 3},       {"log2(8)", 3},
      {"abs(-2)", 2},         {"ceil(1.2)", 2},       {"floor(-1.2)", -2},      {"exp(0)", 1},
      {"SIN(0, 5)", 0},       {"cosh(0)", 1},         {"tanh(0)", 0},           {"Sqrt(16)", 4},
  };
  for (const auto& [expr, expected] : cases) {
    EXPECT_THAT(std::vector<double>{scalar(expr)}, Pointwise(NanSensitiveDoubleEq(), {expected})) << expr;
  }
}

TEST(Calculator, ColumnsAndShortNames) {
  EXPECT_THAT(eval_ok("x * 2"), Pointwise(NanSensitiveDoubleEq(), {0.25, -4.0, 7.0, kNaN}));
  EXPECT_THAT(eval_ok("p"), Pointwise(NanSensitiveDoubleEq(), {-1.0, 5.0, 0.0, kNaN}));  // first g?|p wins
  EXPECT_THAT(eval_ok("g2|p"), Pointwise(NanSensitiveDoubleEq(), {1.0, -5.0, kNaN, 0.0}));
  EXPECT_THAT(eval_ok("Width + 1"), Pointwise(NanSensitiveDoubleEq(), {1.5, 2.25, 3.0, 1.00001}));
  EXPECT_THAT(eval_ok("id"), ElementsAre(100, 200, 300, 400));  // the parameter, never the design id
  EXPECT_THAT(eval_ok("x > 0 ? sqrt(x) : nan"), Pointwise(NanSensitiveDoubleEq(), {std::sqrt(0.125), kNaN, std::sqrt(3.5), kNaN}));
  // Only the first design has two usable operands, 0.125 / 2 = 0.0625. The second divides by zero
  // and the other two have a NaN on one side, so all three give NaN.
  EXPECT_THAT(eval_ok("x / y"), Pointwise(NanSensitiveDoubleEq(), {0.0625, kNaN, kNaN, kNaN}));
  // The last design holds NaN in x, and NaN differs from everything, so it counts as 1 as well.
  EXPECT_THAT(eval_ok("x != 1"), ElementsAre(1, 1, 1, 1));

  // A full name wins over an equal short name, whichever comes first.
  for (bool p_first : {true, false}) {
    // The single design holds 1 under the qualified name and 2 under the bare one. Swapping the
    // columns runs both orders, and the answer must be 2 each time, so a lookup that stops at the
    // first column matching by its short name would fail in one of them.
    std::vector<std::pair<std::string, std::vector<double>>> cols = {{"g1|p", {1}}, {"p", {2}}};
    if (p_first) std::swap(cols[0], cols[1]);
    EXPECT_THAT(eval_ok("p", tarnova::testing::make_dataset({7}, cols)), ElementsAre(2.0));
  }
  // Constants shadow columns.
  EXPECT_THAT(eval_ok("E", tarnova::testing::make_dataset({7}, {{"E", {5}}})), ElementsAre(std::numbers::e));
}

// The number of arguments decides the meaning. With one argument the function runs over the
// designs, skips NaN and gives every design the same result. With several it works within each
// design, across the arguments. There min, max, sum and avg pass a NaN on, while median, std and
// var leave it out.
TEST(Calculator, Aggregates) {
  // x = 0.125, -2, 3.5, NaN; y = 2, 0, NaN, 4
  const double mean = (0.125 - 2 + 3.5) / 3;
  // The sum of squares is divided by the number of values present, 3 here, and not by one less.
  const double var = ((0.125 - mean) * (0.125 - mean) + (-2 - mean) * (-2 - mean) + (3.5 - mean) * (3.5 - mean)) / 3;
  struct Case {
    std::string expr;
    std::vector<double> expected;
  };
  // For "var(x, y)" the first design has 0.125 and 2: the mean is 1.0625, both deviations are
  // 0.9375 and the variance is 0.87890625. The third design has only 3.5 besides a NaN, and one
  // value has variance 0. "median(x, y, 0)" in the last design is left with 4 and 0 and gives 2.
  // With no values left, "sum(nan)" is 0 but "min(nan)" is NaN. "sum(1)" counts the designs.
  const std::vector<Case> cases = {
      {"min(x)", {-2, -2, -2, -2}},
      {"MAX(x)", {3.5, 3.5, 3.5, 3.5}},
      {"sum(x)", {1.625, 1.625, 1.625, 1.625}},
      {"avg(x)", {mean, mean, mean, mean}},
      {"mean(x)", {mean, mean, mean, mean}},
      {"median(x)", {0.125, 0.125, 0.125, 0.125}},
      {"median(y)", {2, 2, 2, 2}},
      {"var(x)", {var, var, var, var}},
      {"std(x)", {std::sqrt(var), std::sqrt(var), std::sqrt(var), std::sqrt(var)}},
      {"sum(1)", {4, 4, 4, 4}},
      {"sum(nan)", {0, 0, 0, 0}},
      {"min(nan)", {kNaN, kNaN, kNaN, kNaN}},
      {"x - min(x)", {2.125, 0, 5.5, kNaN}},
      {"min(x, y)", {0.125, -2, kNaN, kNaN}},
      {"max(x, y)", {2, 0, kNaN, kNaN}},
      {"sum(x, y, 1)", {3.125, -1, kNaN, kNaN}},
      {"avg(x, y)", {1.0625, -1, kNaN, kNaN}},
      {"median(x, y, 0)", {0.125, 0, 1.75, 2}},
      {"median(x, y)", {1.0625, -1, 3.5, 4}},
      {"median(nan, nan)", {kNaN, kNaN, kNaN, kNaN}},
      {"std(x, y)", {0.9375, 1, 0, 0}},
      {"var(x, y)", {0.87890625, 1, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_THAT(eval_ok(c.expr), Pointwise(NanSensitiveDoubleEq(), c.expected)) << c.expr;
}

TEST(Calculator, MedianOfFewArgumentsMatchesTheMiddleOfTheValuesPresent) {
  // Every combination of NaN, infinities, signed zeros, ties and plain values
  // for two and three columns, against the middle of the sorted values that
  // are not NaN (the mean of the two middle ones for an even count).
  const std::vector<double> values = {kNaN, -INFINITY, -1.5, -0.0, 0.0, 2.0, 2.0, 7.25, INFINITY};
  std::vector<double> a, b, c, ids;
  for (double x : values)
    for (double y : values)
      for (double z : values) {
        // Every ordered triple becomes one design, 9 * 9 * 9 = 729 in all, with ids counting up
        // from 1. The value 2.0 is listed twice so that ties between separate entries occur.
        a.push_back(x);
        b.push_back(y);
        c.push_back(z);
        ids.push_back(static_cast<double>(ids.size() + 1));
      }
  const auto ds = tarnova::testing::make_dataset(ids, {{"a", a}, {"b", b}, {"c", c}});
  auto reference = [](std::vector<double> v) {
    // NaN has to go before the sort, because it compares false with everything and would break the
    // ordering std::sort requires.
    std::erase_if(v, [](double x) { return std::isnan(x); });
    if (v.empty()) return kNaN;
    std::sort(v.begin(), v.end());
    const std::size_t h = v.size() / 2;
    // With three values h is 1, the middle one; with two it is also 1 and the mean of v[0] and
    // v[1] is taken. For -infinity and +infinity that mean is NaN, which is one reason the
    // comparison below must accept NaN against NaN.
    return v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2.0;
  };
  const std::vector<double> three = eval_ok("median(a, b, c)", ds), two = eval_ok("median(a, b)", ds);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_THAT(three[i], NanSensitiveDoubleEq(reference({a[i], b[i], c[i]}))) << a[i] << " " << b[i] << " " << c[i];
    EXPECT_THAT(two[i], NanSensitiveDoubleEq(reference({a[i], b[i]}))) << a[i] << " " << b[i];
  }
}

TEST(Calculator, MinAndMaxOfSeveralArgumentsFollowTheLeftFold) {
  // min and max of two to seven arguments against the rule applied left to
  // right, bit for bit: the first NaN wins (two NaNs of different sign tell
  // which one), and of equal values the first (0.0 against -0.0). Columns
  // and constants mix, as they take different paths.
  const double neg_nan = -kNaN;
  // Eight values in four columns give 8^4 = 4096 designs, so each ordered choice of four appears
  // once. The two NaNs differ only in their sign bit.
  const std::vector<double> values = {kNaN, neg_nan, -INFINITY, -1.5, -0.0, 0.0, 2.0, INFINITY};
  std::vector<double> a, b, c, d, ids;
  for (double w : values)
    for (double x : values)
      for (double y : values)
        for (double z : values) {
          a.push_back(w), b.push_back(x), c.push_back(y), d.push_back(z);
          ids.push_back(static_cast<double>(ids.size() + 1));
        }
  const auto ds = tarnova::testing::make_dataset(ids, {{"a", a}, {"b", b}, {"c", c}, {"d", d}});
  auto fold = [](const std::vector<double>& args, bool is_min) {
    double acc = args[0];
    for (std::size_t j = 1; j < args.size(); ++j) {
      const double y = args[j];
      // The test acc != acc holds only for NaN, so once acc is NaN it stays. If y is NaN, the
      // comparison is false and y is taken. Folding min over 1, NaN, 0 thus goes 1, NaN, NaN. The
      // "or equal" keeps the earlier of two equal values, which matters only for 0.0 against -0.0.
      // Swapping the operands or using a strict comparison would change the expected bits.
      acc = is_min ? ((acc <= y || acc != acc) ? acc : y) : ((acc >= y || acc != acc) ? acc : y);
    }
    return acc;
  };
  struct Case {
    std::string args;
    // Gives the argument values of one design in the order the expression lists them, constants
    // included. The order matters, since the fold depends on it. The lambdas refer to the local
    // column vectors and must not outlive them.
    std::function<std::vector<double>(std::size_t)> row;
  };
  const std::vector<Case> cases = {
      {"a, b", [&](std::size_t i) { return std::vector<double>{a[i], b[i]}; }},
      {"a, b, c", [&](std::size_t i) { return std::vector<double>{a[i], b[i], c[i]}; }},
      {"a, b, c, d", [&](std::size_t i) { return std::vector<double>{a[i], b[i], c[i], d[i]}; }},
      {"a, -0, b, 0, c", [&](std::size_t i) { return std::vector<double>{a[i], -0.0, b[i], 0.0, c[i]}; }},
      {"d, c, b, a, 2, nan", [&](std::size_t i) { return std::vector<double>{d[i], c[i], b[i], a[i], 2.0, kNaN}; }},
      {"a, b, c, d, a, -1.5, d", [&](std::size_t i) { return std::vector<double>{a[i], b[i], c[i], d[i], a[i], -1.5, d[i]}; }},
  };
  for (const Case& k : cases) {
    for (bool is_min : {true, false}) {
      const std::string expr = std::string(is_min ? "min(" : "max(") + k.args + ")";
      const std::vector<double> got = eval_ok(expr, ds);
      ASSERT_EQ(got.size(), ids.size());
      for (std::size_t i = 0; i < ids.size(); ++i) {
        const double want = fold(k.row(i), is_min);
        // Compared as bit patterns, because == treats 0.0 and -0.0 as equal and never accepts a
        // NaN, and both distinctions are what this test is about.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(got[i]), std::bit_cast<std::uint64_t>(want))
            << expr << " design " << i << ": " << got[i] << " vs " << want;
      }
    }
  }
  EXPECT_EQ(std::bit_cast<std::uint64_t>(scalar("min(0, -0, 1)")), std::bit_cast<std::uint64_t>(0.0));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(scalar("max(-0, 0)")), std::bit_cast<std::uint64_t>(-0.0));
}

TEST(Calculator, ElementaryFunctionsOfColumnsMatchTheLibraryOverBlocks) {
  // More designs than one block, NaN among them: the vectorised functions
  // give the library's answer to within one unit in the last place (exactly
  // for the square root and the roundings) in every design, constants too.
  const std::size_t n = 5003;
  std::vector<double> ids(n), x(n), y(n);
  for (std::size_t i = 0; i < n; ++i) {
    ids[i] = static_cast<double>(i);
    // x runs from about -7.5 to 7.5. That keeps x / 8 inside the domain of asin and acos, gives
    // the logarithms negative inputs whose answer is NaN, and takes "exp(x * 100)" to overflow at
    // one end and to zero at the other. Every 97th design holds a NaN.
    x[i] = (i % 97 == 13) ? kNaN : (static_cast<double>(i) - 2500.0) / 333.0;
    // A scattered order of values from 0.001 to 9.991. They stay above zero, so the logarithms and
    // powers of y are defined, and y - 5 has both signs, which gives atan2 all four quadrants.
    y[i] = static_cast<double>((i * 7919) % 1000) / 100.0 + 0.001;
  }
  const auto ds = tarnova::testing::make_dataset(ids, {{"x", x}, {"y", y}});
  // Counted as positions in the ordered doubles of one sign.
  auto within_ulp = [](double got, double want, double allowed) {
    if (std::isnan(want) || std::isnan(got)) return std::isnan(want) && std::isnan(got);
    // Values of different sign never match, not even 0.0 and -0.0. After this the sign bit can be
    // dropped: the bit patterns of non-negative doubles, read as integers, rise with the value, so
    // neighbouring doubles differ by exactly 1 and the difference cannot overflow.
    if (std::signbit(got) != std::signbit(want)) return false;
    const auto g = static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(std::fabs(got)));
    const auto w = static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(std::fabs(want)));
    return static_cast<double>(g > w ? g - w : w - g) <= allowed;
  };
  struct Case {
    const char* expr;
    // Each reference receives both x and y of a design and ignores what it does not need. As plain
    // function pointers, the lambdas cannot capture anything.
    double (*reference)(double, double);
    double allowed;
  };
  const Case cases[] = {
      {"sin(x)", [](double u, double) { return std::sin(u); }, 1},
      {"cos(x * 100)", [](double u, double) { return std::cos(u * 100); }, 1},
      {"tan(x)", [](double u, double) { return std::tan(u); }, 1},
      {"asin(x / 8)", [](double u, double) { return std::asin(u / 8); }, 1},
      {"acos(x / 8)", [](double u, double) { return std::acos(u / 8); }, 1},
      {"atan(x)", [](double u, double) { return std::atan(u); }, 1},
      {"exp(x * 100)", [](double u, double) { return std::exp(u * 100); }, 1},
      {"log(x)", [](double u, double) { return std::log(u); }, 1},
      {"logn(y)", [](double, double v) { return std::log(v); }, 1},
      {"log10(y)", [](double, double v) { return std::log10(v); }, 1},
      {"log2(x)", [](double u, double) { return std::log2(u); }, 1},
      {"sqrt(x)", [](double u, double) { return std::sqrt(u); }, 0},
      {"floor(x)", [](double u, double) { return std::floor(u); }, 0},
      {"ceil(x)", [](double u, double) { return std::ceil(u); }, 0},
      {"round(x * 2)", [](double u, double) { return std::nearbyint(u * 2); }, 0},
      {"atan2(x, y - 5)", [](double u, double v) { return std::atan2(u, v - 5); }, 1},
      {"pow(y, x)", [](double u, double v) { return std::pow(v, u); }, 1},
      {"x ^ 3", [](double u, double) { return std::pow(u, 3.0); }, 1},
      {"2 ^ x", [](double u, double) { return std::pow(2.0, u); }, 1},
      {"pow(x, 0.5)", [](double u, double) { return std::pow(u, 0.5); }, 1},
      {"sin(2) + x * 0", [](double u, double) { return std::sin(2.0) + u * 0; }, 1},
  };
  for (const Case& c : cases) {
    const std::vector<double> got = eval_ok(c.expr, ds);
    ASSERT_EQ(got.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      const double want = c.reference(x[i], y[i]);
      ASSERT_TRUE(within_ulp(got[i], want, c.allowed)) << c.expr << " design " << i << ": " << got[i] << " vs " << want;
    }
  }
}

TEST(Calculator, Errors) {
  struct Case {
    std::string expr;
    std::vector<std::string> errors;
  };
  // Positions count characters, and an error at the end names the length of the input. After a
  // missing token the parser consumes the one it found instead and goes on: in "(1 2)" the 2 is
  // taken in place of the parenthesis, so the real ")" is then left over at position 4. In "1 ? 2
  // , 3" the comma is taken for the colon and 3 completes the expression, so one error remains.
  // Comparisons do not chain, which leaves the second "<" over.
  const std::vector<Case> cases = {
      {"", {"Empty expression"}},
      {" \t\n", {"Empty expression"}},
      {"1 +", {"Unexpected token '' at position 3"}},
      {"(1", {"Expected RParen, got '' at position 2"}},
      {"(1 2)", {"Expected RParen, got '2' at position 3", "Unexpected token ')' after expression at position 4"}},
      {"1 ? 2", {"Expected Colon, got '' at position 5", "Unexpected token '' at position 5"}},
      {"1 ? 2 , 3", {"Expected Colon, got ',' at position 6"}},
      {"a < b < c", {"Unexpected token '<' after expression at position 6"}},
      {"+a", {"Unexpected token '+' at position 0", "Unexpected token 'a' after expression at position 1"}},
      {"1 2 3", {"Unexpected token '2' after expression at position 2"}},
      {"é + $", {"Unexpected token '$' at position 4"}},
      {"x ^^ y", {"Unexpected token '^' at position 3", "Unexpected token 'y' after expression at position 5"}},
      {"f(1,", {"Unexpected token '' at position 4", "Expected RParen, got '' at position 4"}},
      {"2e + 1", {"Invalid number '2e' at position 0"}},
      {"x||y", {"Unknown variable: 'x||y'"}},
      {"design_id", {"Unknown variable: 'design_id'"}},
      {"X", {"Unknown variable: 'X'"}},
      {"sin()", {"Function 'sin' called with wrong number of arguments"}},
      {"Clamp(1, 2)", {"Function 'Clamp' called with wrong number of arguments"}},
      {"sum()", {"Function 'sum' called with wrong number of arguments"}},
      {"foo(bar)", {"Unknown variable: 'bar'"}},
      {"Foo(x)", {"Unknown function: 'Foo'"}},
      {"1 + foo(1) + bar", {"Unknown function: 'foo'"}},
  };
  for (const Case& c : cases) EXPECT_EQ(errors_of(c.expr), c.errors) << c.expr;
  // With spaces the bars are an operator between two columns; without them, as in the table above,
  // the text is a single unknown name. Variable names also keep their case, unlike function names.
  EXPECT_EQ(errors_of("x || y"), std::vector<std::string>{});
  // A null C string is answered like an empty text.
  EXPECT_EQ(calc::evaluate_expression(static_cast<const char*>(nullptr), tarnova::testing::fixture()).errors,
            std::vector<std::string>{"Empty expression"});
}

// Messages quote at most a window of the input and list a few errors, so a
// huge expression gives a short answer; characters are never cut in half.
TEST(Calculator, ErrorsOfHugeInputsStayShort) {
  // Each "$," adds two characters and one error. The loop ends at 2^20 characters, and the closing
  // "1)" completes the call, so the only errors are those of the dollars.
  std::string dollars = "f(";  // an error per argument
  while (dollars.size() < (1u << 20)) dollars += "$,";
  dollars += "1)";
  // Sixty characters but 120 bytes. Doubled in the last case, it shows that the quoted window is
  // 60 characters: cutting at 60 bytes would leave only 30 of them.
  const std::string e60 = [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += "é";
    return s;
  }();
  struct Case {
    std::string expr;
    std::string first;
    std::string last;
  };
  // The text of dollars is "f(", k pairs and "1)", so half its size is k + 2. Ten errors are
  // listed and the rest are counted, k - 10, hence the 12 subtracted. With k = 524287 the last
  // entry reads "and 524277 more". The other inputs give a single error, so their first and last
  // messages are the same.
  const std::vector<Case> cases = {
      {std::string(10u << 20, 'a'), "Unknown variable: '" + std::string(60, 'a') + "…'",
       "Unknown variable: '" + std::string(60, 'a') + "…'"},
      {dollars, "Unexpected token '$' at position 2", "and " + std::to_string(dollars.size() / 2 - 12) + " more"},
      {"(1 " + std::string(1000, 'b'), "Expected RParen, got '" + std::string(60, 'b') + "…' at position 3",
       "Expected RParen, got '" + std::string(60, 'b') + "…' at position 3"},
      {e60 + e60 + "(1)", "Unknown function: '" + e60 + "…'", "Unknown function: '" + e60 + "…'"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> errors = errors_of(c.expr);
    ASSERT_FALSE(errors.empty()) << c.first;
    // Ten messages and the closing count of the others.
    EXPECT_LE(errors.size(), 11u) << c.first;
    std::size_t length = 0;
    for (const std::string& e : errors) length += e.size() + 2;
    EXPECT_LT(length, 4096u) << c.first;
    EXPECT_EQ(errors.front(), c.first);
    EXPECT_EQ(errors.back(), c.last);
  }
}

TEST(Calculator, ParseBuildsTreeEvenWithErrors) {
  calc::ParseResult r = calc::parse("a < b < c");
  ASSERT_NE(r.ast, nullptr);
  auto* cmp = dynamic_cast<calc::BinaryOpNode*>(r.ast.get());
  ASSERT_NE(cmp, nullptr);
  EXPECT_EQ(cmp->op, "<");

  // Assigning to r replaces the tree it owns, so cmp is no longer valid from here on. The same
  // holds for conj and neg after the next parse. The word operators are stored in their symbol
  // form, which is why "and" and "not" are looked up as "&&" and "!".
  r = calc::parse("x and not y");
  auto* conj = dynamic_cast<calc::BinaryOpNode*>(r.ast.get());
  ASSERT_NE(conj, nullptr);
  EXPECT_EQ(conj->op, "&&");
  auto* neg = dynamic_cast<calc::UnaryOpNode*>(conj->right.get());
  ASSERT_NE(neg, nullptr);
  EXPECT_EQ(neg->op, "!");

  // Keywords are names where an operand stands.
  r = calc::parse("and + or");
  EXPECT_TRUE(r.errors.empty());
  auto* sum = dynamic_cast<calc::BinaryOpNode*>(r.ast.get());
  ASSERT_NE(sum, nullptr);
  EXPECT_EQ(dynamic_cast<calc::IdentifierNode*>(sum->left.get())->name, "and");
}

// Trees built by hand can hold operators and node types the parser does not produce. evaluate has
// to report them by name and still return one value per design. It is given raw pointers, so the
// trees stay owned by the test, and custom may live on the stack.
TEST(Calculator, HandBuiltTrees) {
  const tarnova::DataSet ds = tarnova::testing::fixture();
  struct Custom : calc::Node {
    std::string type_name() const override { return "Custom"; }
  };
  auto bin = std::make_unique<calc::BinaryOpNode>("**", std::make_unique<calc::NumberNode>(1),
                                                  std::make_unique<calc::NumberNode>(2));
  EXPECT_EQ(calc::evaluate(bin.get(), ds).errors, std::vector<std::string>{"Unknown binary operator: '**'"});
  auto un = std::make_unique<calc::UnaryOpNode>("~", std::make_unique<calc::NumberNode>(1));
  EXPECT_EQ(calc::evaluate(un.get(), ds).errors, std::vector<std::string>{"Unknown unary operator: '~'"});
  Custom custom;
  calc::EvaluationResult r = calc::evaluate(&custom, ds);
  EXPECT_EQ(r.errors, std::vector<std::string>{"Unknown AST node type: Custom"});
  EXPECT_EQ(r.values.size(), 4u);
}

TEST(Calculator, WideChainsOfOperatorsAreNotNesting) {
  // Long sums and logical chains are wide, not deep: they parse, evaluate and
  // tear down whatever their length, left to right as written.
  auto chain = [](const std::string& first, const std::string& link, std::size_t n) {
    std::string s = first;
    for (std::size_t i = 0; i < n; ++i) s += link;
    return s;
  };
  const std::size_t n = 100000;
  // The literals and partial sums are whole numbers small enough for a double, so the result can
  // be compared exactly.
  EXPECT_EQ(scalar(chain("1", "+1", n)), 100001.0);
  // Adding 0.1 ten times does not give exactly 1, and another order of additions may round
  // differently. The C++ sum also groups from the left, so equality shows that the calculator does
  // the same.
  EXPECT_EQ(scalar(chain("0.1", "+0.1", 9)), 0.1 + 0.1 + 0.1 + 0.1 + 0.1 + 0.1 + 0.1 + 0.1 + 0.1 + 0.1);
  // Each link takes away 1 * 2 / 2 = 1, which leaves 900000. Were the subtraction to bind tighter
  // than the product, the chain would give something else entirely.
  EXPECT_EQ(scalar(chain("1e6", " - 1 * 2 / 2", n)), 1e6 - 1e5);
  EXPECT_EQ(scalar(chain("0", " or 0 and 1", n) + " or 1"), 1.0);
  EXPECT_EQ(scalar(chain("1", " xor 1", n)), 1.0);  // an even number of flips
  // A thousand times x less 999 times x leaves x. The fixture's values are short binary fractions,
  // so nothing is lost to rounding, and the NaN design stays NaN.
  EXPECT_THAT(eval_ok(chain("x", " + x", 999) + " - 999 * x"),
              Pointwise(NanSensitiveDoubleEq(), eval_ok("x")));
  // An unknown name deep in the chain is still found, and named.
  EXPECT_EQ(errors_of(chain("1", "+1", n) + "+nope"), std::vector<std::string>{"Unknown variable: 'nope'"});
}

TEST(Calculator, DeepNestingIsAParseError) {
  const std::size_t n = 20000;
  const std::vector<std::string> inputs = {
      std::string(n, '(') + "1" + std::string(n, ')'), std::string(n, '-') + "1", std::string(n, '!') + "1",
      [&] {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += "not ";
        return s + "1";
      }(),
      [&] {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += "1?";
        return s + "1";
      }(),
      std::string(n, 'f') + "(" + [&] {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += "f(";
        return s;
      }(),
  };
  for (const std::string& in : inputs) {
    calc::ParseResult r = calc::parse(in);
    // Exactly one error, although the last input never closes its calls. Once the limit is hit, no
    // follow-up messages about missing parentheses or operands may be added.
    ASSERT_EQ(r.errors.size(), 1u) << in.substr(0, 20);
    EXPECT_EQ(r.errors[0].message, "Expression nested too deeply");
    EXPECT_GT(r.errors[0].position, 0u);
  }
  // Moderate nesting still works.
  EXPECT_EQ(scalar(std::string(100, '(') + "2" + std::string(100, ')')), 2);
  // An even number of minus signs cancels out.
  EXPECT_EQ(scalar(std::string(150, '-') + "2"), 2);

  // A hand-built tree deeper than the parser allows fails instead of recursing away.
  calc::NodePtr deep = std::make_unique<calc::NumberNode>(1);
  for (int i = 0; i < 5000; ++i) deep = std::make_unique<calc::UnaryOpNode>("-", std::move(deep));
  EXPECT_EQ(calc::evaluate(deep, tarnova::testing::fixture()).errors,
            std::vector<std::string>{"Expression nested too deeply"});
  // Tear down iteratively: the default destructor recursion is what the bound protects.
  while (auto* u = dynamic_cast<calc::UnaryOpNode*>(deep.get())) deep = std::move(u->operand);

  // Just within the bound, the deepest recursion (nested calls and binary
  // operators) must fit on the stack, also in instrumented builds.
  calc::NodePtr nested = std::make_unique<calc::IdentifierNode>("x");
  // The identifier is the first level and the loop adds one level per turn, kMaxTreeDepth - 1 of
  // them, so the tree has exactly the permitted depth. The steps alternate between max with 1 and
  // subtracting 0. After the first max neither changes the value any more, so the result is max(x,
  // 1) in each design: 1, 1, 3.5 and NaN.
  for (std::size_t i = 0; i + 1 < calc::kMaxTreeDepth; ++i) {
    if (i % 2 == 0) {
      std::vector<calc::NodePtr> args;
      // The nodes are owned by unique pointers, which an initializer list could only copy, so the
      // arguments are moved in one at a time.
      args.push_back(std::move(nested));
      args.push_back(std::make_unique<calc::NumberNode>(1));
      nested = std::make_unique<calc::FunctionCallNode>("max", std::move(args));
    } else {
      nested = std::make_unique<calc::BinaryOpNode>("-", std::move(nested), std::make_unique<calc::NumberNode>(0));
    }
  }
  EXPECT_THAT(calc::evaluate(nested, tarnova::testing::fixture()).values,
              Pointwise(NanSensitiveDoubleEq(), {1.0, 1.0, 3.5, kNaN}));
}

TEST(Calculator, LargeDataSetMatchesPerDesignArithmetic) {
  // Thousands of designs: evaluation works through the designs in pieces, and
  // aggregates must still see every design.
  const std::size_t n = 5001;
  std::vector<double> ids(n), x(n), y(n);
  for (std::size_t i = 0; i < n; ++i) {
    ids[i] = static_cast<double>(i);
    x[i] = (i % 7 == 3) ? kNaN : static_cast<double>((i * 37) % 101) / 10.0;
    y[i] = static_cast<double>((i * 13) % 29) - 14.0;
  }
  const tarnova::DataSet ds = tarnova::testing::make_dataset(ids, {{"x", x}, {"y", y}});
  // The one-argument min and sum skip NaN, so the reference does too. Both run over all designs,
  // and a block that saw only its own designs would give a different number.
  double min_x = kInf, sum_x = 0.0;
  for (double v : x) {
    if (!std::isnan(v)) min_x = std::min(min_x, v), sum_x += v;
  }
  const std::vector<double> got = eval_ok("x * 2 - min(x) + (y > 0 ? sum(x) : median(x, y, 1)) + sum(1)", ds);
  ASSERT_EQ(got.size(), n);
  for (std::size_t i = 0; i < n; ++i) {
    double third;
    if (y[i] > 0) {
      third = sum_x;
    } else {
      // The median of several arguments leaves NaN out, so a design without x has two values and
      // takes their mean. Such a design ends as NaN all the same, through x * 2.
      std::vector<double> row = {y[i], 1.0};
      if (!std::isnan(x[i])) row.push_back(x[i]);
      std::sort(row.begin(), row.end());
      third = row.size() == 3 ? row[1] : (row[0] + row[1]) / 2;
    }
    const double expected = x[i] * 2 - min_x + third + static_cast<double>(n);
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(got[i])) << i;
    } else {
      // The tolerance is relative. The 5001 contributed by sum(1) keeps the expected value far
      // from zero, so the permitted error does not shrink to nothing.
      EXPECT_NEAR(got[i], expected, 1e-9 * std::fabs(expected)) << i;
    }
  }
}

TEST(Calculator, ComparisonsTruthOperationsAndClampOverBlocksFollowTheirDefinitions) {
  // Every triple of the special values across three blocks and a short one,
  // operands as columns (read with a stride), computed buffers and
  // constants; some intermediate values are used twice or three times,
  // so that a block handed back too early, or written in place while still
  // read, shows up as a wrong design.
  const double specials[] = {kNaN, kInf, -kInf, 0.0, -0.0, 1.0, -1.0, 0.5, 5.0, 6.0, 2.0, -3.0};
  const std::size_t k = std::size(specials);
  // Twelve special values give 12^3 = 1728 triples, and 6181 designs go through all of them more
  // than three times. x changes with every design, y every 12 and z every 144. As 1728 does not
  // divide 2048, the triples fall at other places in each block.
  const std::size_t n = 3 * 2048 + 37;
  std::vector<double> ids(n), x(n), y(n), z(n), w(n);
  for (std::size_t i = 0; i < n; ++i) {
    ids[i] = static_cast<double>(i);
    x[i] = specials[i % k];
    y[i] = specials[(i / k) % k];
    z[i] = specials[(i / (k * k)) % k];
    w[i] = static_cast<double>(i % 11);
  }
  const auto ds = tarnova::testing::make_dataset(ids, {{"x", x}, {"y", y}, {"z", z}, {"w", w}});
  // Truth as the calculator sees it: NaN is true, and both zeros are false.
  auto t = [](double v) { return v != 0.0; };
  auto b = [](bool v) { return v ? 1.0 : 0.0; };
  // The lower bound is applied first and the upper one last, so crossed bounds give hi: clamp(5,
  // 6, -1) goes to 6 and then to -1. The comparisons are strict, so a value equal to a bound is
  // kept as it is, including the sign of a zero, which the bitwise comparison below would notice.
  auto clamp = [](double v, double lo, double hi) {
    if (v != v || lo != lo || hi != hi) return kNaN;
    const double m = v < lo ? lo : v;
    return hi < m ? hi : m;
  };
  struct Case {
    const char* expr;
    std::function<double(double, double, double, double)> want;
  };
  // In the sum of comparisons each has its own power of two, so a wrong total shows which of the
  // six failed. The repeated subexpressions, such as x - y written five times, are there to be
  // shared between operations. "(x + 1) xor (x + 1)" must be 0 everywhere, as both sides have the
  // same truth value, even for NaN.
  const Case cases[] = {
      {"not (x >= y) xor w <= 5", [&](double u, double v, double, double q) { return b(t(b(!(u >= v))) != (q <= 5)); }},
      {"x && y || not z", [&](double u, double v, double s, double) { return b((t(u) && t(v)) || s == 0.0); }},
      {"(x == y) + (x != y) * 2 + (x < y) * 4 + (x <= 0) * 8 + (0 > y) * 16 + (z >= x) * 32",
       [&](double u, double v, double s, double) {
         return b(u == v) + b(u != v) * 2 + b(u < v) * 4 + b(u <= 0) * 8 + b(0 > v) * 16 + b(s >= u) * 32;
       }},
      {"clamp(x, y, z)", [&](double u, double v, double s, double) { return clamp(u, v, s); }},
      {"clamp(x * 1, y, 2)", [&](double u, double v, double, double) { return clamp(u * 1, v, 2); }},
      {"clamp(-1, y + 0, z)", [&](double, double v, double s, double) { return clamp(-1, v + 0, s); }},
      {"clamp(x, -0, 0) xor 0", [&](double u, double, double, double) { return b(t(clamp(u, -0.0, 0.0))); }},
      {"(x + 1) xor (x + 1)", [&](double, double, double, double) { return 0.0; }},
      {"clamp(x - y, x - y, (x - y) * 2) + ((x - y) && not (x - y))",
       [&](double u, double v, double, double) {
         const double d = u - v;
         return clamp(d, d, d * 2) + b(t(d) && d == 0.0);
       }},
      {"clamp(x, y, z) * not clamp(x, y, z) + (clamp(x, y, z) || y)",
       [&](double u, double v, double s, double) {
         const double c = clamp(u, v, s);
         return c * b(c == 0.0) + b(t(c) || t(v));
       }},
      {"(x > y ? x : y) xor clamp(z, z, z)",
       [&](double u, double v, double s, double) { return b(t(u > v ? u : v) != t(clamp(s, s, s))); }},
  };
  for (const Case& c : cases) {
    const std::vector<double> got = eval_ok(c.expr, ds);
    ASSERT_EQ(got.size(), n) << c.expr;
    for (std::size_t i = 0; i < n; ++i) {
      const double want = c.want(x[i], y[i], z[i], w[i]);
      // NaN is the quiet NaN from clamp itself; other NaNs only need to be NaN.
      const bool same = std::isnan(want) ? std::isnan(got[i]) : std::bit_cast<std::uint64_t>(got[i]) ==
                                                                    std::bit_cast<std::uint64_t>(want);
      ASSERT_TRUE(same) << c.expr << " design " << i << " (x " << x[i] << ", y " << y[i] << ", z " << z[i]
                        << ", w " << w[i] << "): " << got[i] << ", want " << want;
    }
  }
  // clamp's NaN is the quiet NaN whichever operand brought one in.
  const std::vector<double> nan = eval_ok("clamp(x, y, z)", ds);
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(nan[i])) {
      ASSERT_EQ(std::bit_cast<std::uint64_t>(nan[i]), std::bit_cast<std::uint64_t>(kNaN)) << i;
    }
  }
}

// A set cancel flag stops an evaluation that would run for minutes, whether
// it was set before the call or while the evaluation ran; that is no error.
TEST(Calculator, ACancelFlagStopsTheEvaluation) {
  // 200000 designs times 5000 sines make a thousand million evaluations, enough for the flag to be
  // raised well before the end.
  const std::size_t n = 200000;
  std::vector<double> ids(n), x(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = x[i] = static_cast<double>(i);
  const tarnova::DataSet ds = tarnova::testing::make_dataset(ids, {{"x", x}});
  std::string expr = "max(sin(x)";
  for (int i = 1; i < 5000; ++i) expr += ", sin(x + " + std::to_string(i) + ")";
  expr += ")";
  for (bool while_running : {false, true}) {
    SCOPED_TRACE(while_running);
    // The flag belongs to the helper and reaches the evaluation as a pointer. A cancelled result
    // has no errors and still holds n values, so a caller can tell it from a finished one only by
    // its cancelled member.
    const calc::EvaluationResult r = tarnova::test_support::run_cancelled(
        while_running, [&](const std::atomic<bool>* cancel) { return calc::evaluate_expression(expr, ds, cancel); });
    EXPECT_TRUE(r.cancelled);
    EXPECT_THAT(r.errors, ::testing::IsEmpty());
    EXPECT_EQ(r.values.size(), n);
  }
  // A flag that is passed but never set must change nothing about the result.
  std::atomic<bool> idle{false};
  const calc::EvaluationResult r = calc::evaluate_expression("x * 2", tarnova::testing::fixture(), &idle);
  EXPECT_FALSE(r.cancelled);
  EXPECT_THAT(r.values, Pointwise(NanSensitiveDoubleEq(), {0.25, -4.0, 7.0, kNaN}));
}

TEST(Calculator, EmptyDataSet) {
  const tarnova::DataSet empty = tarnova::testing::make_dataset({}, {{"x", {}}});
  for (const char* expr : {"x + 1", "sum(x)", "median(x)", "x > 0 ? 1 : 2", "pi"}) {
    calc::EvaluationResult r = calc::evaluate_expression(expr, empty);
    EXPECT_TRUE(r.values.empty()) << expr;
    EXPECT_TRUE(r.errors.empty()) << expr;
  }
  // Without any designs min and max have no value to give and report an error, even for a
  // constant. That differs from "min(nan)" over the four designs of the fixture, which is NaN
  // without an error, and from sum and median, which return an empty result above.
  for (const char* expr : {"min(x)", "max(1)"}) {
    calc::EvaluationResult r = calc::evaluate_expression(expr, empty);
    EXPECT_TRUE(r.values.empty()) << expr;
    EXPECT_EQ(r.errors.size(), 1u) << expr;
  }
}

TEST(Calculator, DoesNotModifyTheDataSet) {
  const tarnova::DataSet ds = tarnova::testing::fixture();
  // Taken by value before the evaluation, so that it keeps the old numbers to compare with.
  const tarnova::DataMatrix before = ds.data();
  // In-place buffer reuse must never write through a column view.
  eval_ok("-x * 2 + sqrt(abs(y)) - (x > 0 ? x : y) + clamp(x, y, 3) + median(x, y, p)", ds);
  for (Eigen::Index r = 0; r < before.rows(); ++r) {
    for (Eigen::Index c = 0; c < before.cols(); ++c) {
      const double a = before(r, c);
      const double b = ds.data()(r, c);
      // The fixture contains NaN, which is not equal to itself, so two NaNs in the same place
      // count as unchanged.
      EXPECT_TRUE(a == b || (std::isnan(a) && std::isnan(b)));
    }
  }
}

}  // namespace
