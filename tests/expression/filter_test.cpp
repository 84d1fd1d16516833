/*
 * Checks the design filter from its text to its result: the text is cut into tokens, the tokens
 * are parsed into a tree, and the tree is evaluated against a data set into a mask with one flag
 * per design. Token and parser tests look at the stages by themselves, while the mask tests go
 * through evaluate_expression by way of two helpers, one for filters that must work and one for
 * filters that must fail. Small cases use a shared fixture of four designs with masks written by
 * hand. Large ones build their own data and work out the expected mask design by design in plain
 * C++.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/cancel.h"
#include "expression/test_dataset.h"
#include "zalvek_tarnova/lib/expression_filter/expression_filter.h"
#include "zalvek_tarnova/platform/json.h"

namespace flt = tarnova::expression_filter;
using Kind = flt::TokenKind;
using tarnova::testing::kNaN;

namespace {

// For filters that must evaluate without errors. The expectation is not fatal, so the mask comes
// back even after a failure and the caller's comparison still runs and reports.
std::vector<bool> mask_of(const std::string& expr, const tarnova::DataSet& ds = tarnova::testing::fixture()) {
  flt::EvaluationResult r = flt::evaluate_expression(expr, ds);
  EXPECT_THAT(r.errors, ::testing::IsEmpty()) << expr;
  return r.mask;
}

// For filters that must fail. It also checks that a failing filter selects none of the four
// fixture designs, so callers need to compare the messages alone.
std::vector<std::string> filter_errors_of(const std::string& expr) {
  flt::EvaluationResult r = flt::evaluate_expression(expr, tarnova::testing::fixture());
  if (!r.errors.empty()) {
    EXPECT_EQ(r.mask, std::vector<bool>(4, false)) << expr;
  }
  return r.errors;
}

// What a character means depends on its neighbours. A minus belongs to the number after an
// operator, a bracket or '..', so "x > -5" holds the number -5, but at the start or after a name
// it is an error token followed by 5. Names may contain dots and pipes, so "a..5" is one
// identifier, whereas "1..5" is a number, '..' and a number.
TEST(FilterTokenizer, Kinds) {
  struct Case {
    std::string input;
    std::vector<std::pair<Kind, std::string>> tokens;  // white space and EOF left out
  };
  const std::vector<Case> cases = {
      {"x = 5", {{Kind::Identifier, "x"}, {Kind::Error, "="}, {Kind::NumberLiteral, "5"}}},
      {"x > -5", {{Kind::Identifier, "x"}, {Kind::Gt, ">"}, {Kind::NumberLiteral, "-5"}}},
      {"-5", {{Kind::Error, "-"}, {Kind::NumberLiteral, "5"}}},
      {"x -5", {{Kind::Identifier, "x"}, {Kind::Error, "-"}, {Kind::NumberLiteral, "5"}}},
      {"[-5..-1.5e3)", {{Kind::LBracket, "["}, {Kind::NumberLiteral, "-5"}, {Kind::DotDot, ".."},
                        {Kind::NumberLiteral, "-1.5e3"}, {Kind::RParen, ")"}}},
      {"1..5", {{Kind::NumberLiteral, "1"}, {Kind::DotDot, ".."}, {Kind::NumberLiteral, "5"}}},
      {"a..5 g|p len* _x", {{Kind::Identifier, "a..5"}, {Kind::Identifier, "g|p"},
                            {Kind::WildcardPattern, "len*"}, {Kind::Identifier, "_x"}}},
      {"\"*width\" \"a b\" \"open", {{Kind::WildcardPattern, "\"*width\""}, {Kind::QuotedString, "\"a b\""},
                                     {Kind::QuotedString, "\"open"}}},
      {"and Or NOT in", {{Kind::And, "and"}, {Kind::Or, "Or"}, {Kind::Not, "NOT"}, {Kind::In, "in"}}},
      {"x||y | <= >= == != < > ( ) [ ]",
       {{Kind::Identifier, "x||y"}, {Kind::Pipe, "|"}, {Kind::Lte, "<="}, {Kind::Gte, ">="},
        {Kind::Eq, "=="}, {Kind::Neq, "!="}, {Kind::Lt, "<"}, {Kind::Gt, ">"},
        {Kind::LParen, "("}, {Kind::RParen, ")"}, {Kind::LBracket, "["}, {Kind::RBracket, "]"}}},
      {"*x ! & . 5.", {{Kind::Error, "*"}, {Kind::Identifier, "x"}, {Kind::Error, "!"},
                       {Kind::Error, "&"}, {Kind::Error, "."}, {Kind::NumberLiteral, "5"},
                       {Kind::Error, "."}}},
  };
  for (const Case& c : cases) {
    std::vector<flt::Token> all = flt::tokenize(c.input);
    std::vector<flt::Token> tokens;
    for (const flt::Token& t : all) {
      if (t.kind != Kind::Whitespace && t.kind != Kind::Eof) tokens.push_back(t);
    }
    // Has to be fatal: the loop below indexes both lists by the same i and would run past the end
    // of the shorter one.
    ASSERT_EQ(tokens.size(), c.tokens.size()) << c.input;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      EXPECT_EQ(tokens[i].kind, c.tokens[i].first) << c.input << " #" << i;
      EXPECT_EQ(tokens[i].value, c.tokens[i].second) << c.input << " #" << i;
    }
    // Looked up in the unfiltered list, since the loop above dropped the end marker from the other
    // one.
    EXPECT_EQ(all.back().kind, Kind::Eof);
  }
}

// Positions count code points, not bytes. "Länge" ends at 5 although it takes six bytes, and the
// space, tab and no-break space form one token from 5 to 8. Then come '>' at 8, a space at 9 and
// '1' at 10, which puts the end marker at 11.
TEST(FilterTokenizer, WhitespaceRunsAndCodePointPositions) {
  std::vector<flt::Token> t = flt::tokenize("Länge \t\u00a0> 1");
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(t[0].end, 5u);
  EXPECT_EQ(t[1].kind, Kind::Whitespace);
  EXPECT_EQ(t[1].value, " \t\u00a0");
  EXPECT_EQ(t[1].end, 8u);
  EXPECT_EQ(t[2].start, 8u);
  EXPECT_EQ(t[5].kind, Kind::Eof);
  EXPECT_EQ(t[5].start, 11u);
  EXPECT_EQ(flt::token_kind_name(Kind::Eof), "EOF");
}

TEST(FilterParser, NumericReading) {
  const std::vector<std::pair<std::string, double>> numbers = {
      {"5", 5}, {"-1.5", -1.5}, {" 2e3 ", 2000}, {".5", 0.5}, {"5.", 5}, {"+7", 7}, {"-Infinity", -INFINITY},
      {"inf", INFINITY}};
  for (const auto& [text, v] : numbers) EXPECT_EQ(flt::read_numeric(text), v) << text;
  // NaN is unequal to itself, so it cannot stand in the table above, which compares with ==.
  EXPECT_TRUE(std::isnan(*flt::read_numeric("NaN")));
  // The whole text has to be a number: a valid start as in "1e" or "1 2" is not enough, and
  // hexadecimal, which strtod would take, is refused.
  for (const char* text : {"", "abc", "1e", "1..5", "0x10", "1 2", "-", "."}) {
    EXPECT_FALSE(flt::read_numeric(text).has_value()) << text;
  }
}

TEST(FilterParser, ErrorsWithPositions) {
  struct Case {
    std::string expr;
    std::vector<flt::ParseError> errors;
  };
  // Spans are start and end in characters, the end exclusive. When something expected is missing,
  // the token found in its place is reported a second time as unexpected; at the end of the input
  // there is no such token, so "x >" gives one error with the empty span 3-3. In "x IN [a..5]" the
  // name swallows the dots and covers 6 to 10, so the missing '..' is noticed at the ']' at 10.
  const std::vector<Case> cases = {
      {"x = 5", {{"Unexpected token: =", 2, 3}}},
      {"x > 1 y < 2", {{"Unexpected token: y", 6, 7}}},
      {"x > 1 || y < 2", {{"Unexpected token: |", 7, 8}}},
      {"-5", {{"Unexpected token: -", 0, 1}}},
      {"AND", {{"Unexpected token: AND", 0, 3}}},
      {"x >", {{"Expected value after >", 3, 3}}},
      {"x >= len*", {{"Expected value after >=", 5, 9}, {"Unexpected token: len*", 5, 9}}},
      {"(x > 1 y)", {{"Expected RParen, got Identifier", 7, 8}, {"Unexpected token: y", 7, 8}}},
      {"x IN 5", {{"Expected [ or ( after IN", 5, 6}, {"Unexpected token: 5", 5, 6}}},
      {"x IN [..5]", {{"Expected number for range lower bound", 6, 8}, {"Unexpected token: ..", 6, 8}}},
      {"x IN [a..5]", {{"Expected .. in range expression", 10, 11}, {"Unexpected token: ]", 10, 11}}},
      {"x IN [1..]", {{"Expected number for range upper bound", 9, 10}, {"Unexpected token: ]", 9, 10}}},
      {"x IN [1..5", {{"Expected ] or ) to close range", 10, 10}}},
  };
  for (const Case& c : cases) {
    flt::ParseResult r = flt::parse(flt::tokenize(c.expr));
    EXPECT_EQ(r.errors, c.errors) << c.expr;
  }
  // evaluate_expression reports the messages alone.
  EXPECT_EQ(filter_errors_of("x IN [a..5]"),
            (std::vector<std::string>{"Expected .. in range expression", "Unexpected token: ]"}));
}

// NOT binds tighter than AND, and AND tighter than '|', so the root is the OR with the AND on its
// left. A term without a comparison, such as len* or 12, becomes a text search. The raw pointers
// look into the tree that r owns, and each one that is followed further is asserted first.
TEST(FilterParser, Trees) {
  flt::ParseResult r = flt::parse(flt::tokenize("\"g1|p\" IN (0..1] AND NOT len* | 12"));
  ASSERT_TRUE(r.errors.empty());
  auto* top = dynamic_cast<flt::OrNode*>(r.ast.get());
  ASSERT_NE(top, nullptr);
  auto* conj = dynamic_cast<flt::AndNode*>(top->left.get());
  ASSERT_NE(conj, nullptr);
  auto* range = dynamic_cast<flt::RangeNode*>(conj->left.get());
  ASSERT_NE(range, nullptr);
  EXPECT_EQ(range->column, (flt::ColumnRef{"g1|p", false}));
  EXPECT_FALSE(range->low_inclusive);
  EXPECT_TRUE(range->high_inclusive);
  EXPECT_EQ(range->low.numeric_value, 0.0);
  auto* neg = dynamic_cast<flt::NotNode*>(conj->right.get());
  ASSERT_NE(neg, nullptr);
  EXPECT_EQ(dynamic_cast<flt::TextSearchNode*>(neg->operand.get())->text, "len*");
  EXPECT_EQ(dynamic_cast<flt::TextSearchNode*>(top->right.get())->text, "12");
  EXPECT_EQ(top->type(), "or");

  // Assigning to r frees the previous tree, so top, conj, range and neg must not be used from here
  // on.
  r = flt::parse(flt::tokenize("x == abc"));
  auto* cmp = dynamic_cast<flt::ComparisonNode*>(r.ast.get());
  ASSERT_NE(cmp, nullptr);
  EXPECT_EQ(cmp->op, "eq");
  EXPECT_FALSE(cmp->value.numeric_value.has_value());
  EXPECT_EQ(cmp->value.string_value, "abc");

  // Input with no complete term gives a null tree and no error. Evaluation takes that as no
  // restriction: the Masks test expects these same texts to select all four designs.
  for (const char* nothing : {"NOT", "(", "", "  "}) {
    r = flt::parse(flt::tokenize(nothing));
    EXPECT_EQ(r.ast, nullptr) << nothing;
    EXPECT_TRUE(r.errors.empty()) << nothing;
  }
}

// Fixture: ids 1, 2, 12, 120; x = 0.125, -2, 3.5, NaN; y = 2, 0, NaN, 4;
// g1|p = -1, 5, 0, NaN; g2|p = 1, -5, NaN, 0; id = 100..400; grp|Width = 0.5, 1.25, 2, 1e-05.
TEST(Filter, Masks) {
  using M = std::vector<bool>;
  // The bare name id means the design id, not the data column of that name: "id > 150" selects
  // nothing because the ids end at 120, while the pattern "*id" does reach the column and finds
  // its 200. A short name such as p stands for both g1|p and g2|p, and one match is enough. A
  // missing value fails comparisons other than !=, and NOT flips the finished mask, so design 4
  // passes "NOT x > 0". An unknown column selects nothing, even with !=.
  const std::vector<std::pair<std::string, M>> cases = {
      {"x > 0", {1, 0, 1, 0}},
      {"x >= -2 AND y < 3", {1, 1, 0, 0}},
      {"x >= -2 and y < 3", {1, 1, 0, 0}},
      {"x > 1 | y > 3", {0, 0, 1, 1}},
      {"x > 1 OR y > 3", {0, 0, 1, 1}},
      {"NOT x > 0", {0, 1, 0, 1}},
      {"NOT NOT x > 0", {1, 0, 1, 0}},
      {"x > 0 AND y > 0 OR x < 0", {1, 1, 0, 0}},
      {"x < 0 OR x > 0 AND y > 0", {1, 1, 0, 0}},
      {"(x < 0 OR x > 0) AND y >= 0", {1, 1, 0, 0}},
      {"x == 3.5", {0, 0, 1, 0}},
      {"x != 5", {1, 1, 1, 1}},
      {"x == nan", {0, 0, 0, 0}},
      {"x > -5", {1, 1, 1, 0}},
      {"X <= 0.125", {1, 1, 0, 0}},
      {"p > 0", {1, 1, 0, 0}},
      {"P > 0", {1, 1, 0, 0}},
      {"g1|p > 0", {0, 1, 0, 0}},
      {"\"G2|P\" > 0", {1, 0, 0, 0}},
      {"ID == 12", {0, 0, 1, 0}},
      {"design_id == 12", {0, 0, 1, 0}},
      {"id > 150", {0, 0, 0, 0}},
      {"\"*width\" > 1", {0, 1, 1, 0}},
      {"\"*WIDTH\" > 1", {0, 1, 1, 0}},
      {"gr*th > 1", {0, 1, 1, 0}},
      {"\"*id\" >= 120", {0, 1, 1, 1}},
      {"\"g?|p*\" < 0", {1, 1, 0, 0}},
      {"\"[xy]*\" > 3", {0, 0, 1, 1}},
      {"\"[a-h]*|p\" > 0", {1, 1, 0, 0}},
      {"\"g[!1]|*\" > 0", {1, 0, 0, 0}},
      {"\"g?|p\" < 0", {0, 0, 0, 0}},  // without '*' quoted text is a plain name
      {"\"*\" == 0", {0, 1, 1, 1}},
      {"x IN [-2..0.125]", {1, 1, 0, 0}},
      {"x IN (-2..0.125]", {1, 0, 0, 0}},
      {"x IN [-2..0.125)", {0, 1, 0, 0}},
      {"x IN (-2..0.125)", {0, 0, 0, 0}},
      {"x IN [1..5]", {0, 0, 1, 0}},
      {"x IN [1 .. 5]", {0, 0, 1, 0}},
      {"x IN [1.0..5.0]", {0, 0, 1, 0}},
      {"x IN [5..1]", {0, 0, 0, 0}},
      {"x IN [a .. 5]", {0, 0, 0, 0}},
      {"x IN [\"-inf\"..inf]", {1, 1, 1, 0}},
      {"p IN [4..6]", {0, 1, 0, 0}},
      {"x == abc", {0, 0, 0, 0}},
      {"x != abc", {1, 1, 1, 1}},
      {"x < abc", {0, 0, 0, 0}},
      {"nosuch > 1", {0, 0, 0, 0}},
      {"nosuch != abc", {0, 0, 0, 0}},
      {"\"nosuch*\" > 1", {0, 0, 0, 0}},
      {"x > 1 AND", {0, 0, 1, 0}},
      {"x > 1 OR", {0, 0, 1, 0}},
      {"(x > 1", {0, 0, 1, 0}},
      {"x > 1 AND NOT", {0, 0, 1, 0}},
      {"NOT", {1, 1, 1, 1}},
      {"(", {1, 1, 1, 1}},
      {"", {1, 1, 1, 1}},
      {" \t ", {1, 1, 1, 1}},
  };
  // Since mask_of expects no errors, the unfinished forms in the table are accepted filters: "x >
  // 1 AND" and "(x > 1" act like "x > 1".
  for (const auto& [expr, expected] : cases) EXPECT_EQ(mask_of(expr), expected) << expr;
}

TEST(Filter, TextSearch) {
  using M = std::vector<bool>;
  // A bare term is looked for as a substring, ignoring letter case, in the text of the design's
  // values, and a hit in one value selects the design. Empty text is contained in each value, so
  // it selects them all.
  const std::vector<std::pair<std::string, M>> cases = {
      {"12", {1, 0, 1, 1}},       // 0.125, id 12.0, id 120.0
      {"nan", {0, 0, 1, 1}},      // missing values
      {"NaN", {0, 0, 1, 1}},
      {"1e-05", {0, 0, 0, 1}},
      {"\"E-05\"", {0, 0, 0, 1}},
      {"\"-5.0\"", {0, 1, 0, 0}},
      {"200", {0, 1, 0, 0}},
      {"2.0", {1, 1, 1, 0}},      // y 2.0, id 2.0, Width 2.0
      {"\"\"", {1, 1, 1, 1}},
      {"len*", {0, 0, 0, 0}},     // a literal '*', not a pattern
      {"\"1*\"", {0, 0, 0, 0}},
      {"width", {0, 0, 0, 0}},    // names are not searched
      {"x", {0, 0, 0, 0}},
      {"\".125\"", {1, 0, 0, 0}},
  };
  for (const auto& [expr, expected] : cases) EXPECT_EQ(mask_of(expr), expected) << expr;

  // The value text form: shortest round trip, positional between 1e-4 and 1e16.
  const std::vector<std::pair<double, std::string>> forms = {
      {3, "3.0"}, {12, "12.0"}, {-0.0, "-0.0"}, {0.0, "0.0"}, {0.0001, "0.0001"}, {1e15, "1000000000000000.0"},
      {1e-05, "1e-05"}, {1.5e-07, "1.5e-07"}, {1e16, "1e+16"}, {2.5e300, "2.5e+300"}, {0.1, "0.1"},
      {kNaN, "nan"}, {INFINITY, "inf"}, {-INFINITY, "-inf"}, {-123456789012345.0, "-123456789012345.0"},
      {9007199254740993.0, "9007199254740992.0"}};
  // The function appends, hence a fresh string for each value. Comparing texts also tells -0.0
  // from 0.0, which == on doubles would not. The last entry is 2^53 + 1, which a double cannot
  // hold, so it already reads ...992 before it is formatted.
  for (const auto& [v, text] : forms) {
    std::string out;
    flt::append_value_text(out, v);
    EXPECT_EQ(out, text) << v;
  }
}

TEST(Filter, ValueTextAgreesWithTheSharedNumberRule) {
  // The text search formats integral and short decimal values itself; every
  // finite value must read exactly as the service-wide rule writes it.
  std::mt19937_64 rng(7);
  std::vector<double> values = {0.1, 0.0001, 0.00011, 999999999.999999, 123456.5, 1e-5, 0.3, 2.675, 1e9, 5e-324};
  // Two kinds of value per round. The first is an integer from -10^9 up to just below 10^9 divided
  // by 1 to 10^7, such as 123456789 / 1000 = 123456.789; the cast to a signed type must come
  // before the subtraction, or it would wrap. The second scales 53 random bits, which a double
  // holds exactly, by a power of two from -60 to 19, giving long digit strings and sizes beyond
  // 1e16.
  for (int i = 0; i < 20000; ++i) {
    const int places = static_cast<int>(rng() % 8);
    const double scale = std::pow(10.0, places);
    values.push_back(static_cast<double>(static_cast<std::int64_t>(rng() % 2000000000) - 1000000000) / scale);
    values.push_back(std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 80) - 60));
  }
  for (double v : values) {
    for (double w : {v, -v}) {
      std::string ours;
      flt::append_value_text(ours, w);
      ASSERT_EQ(ours, tarnova::json::format_double(w)) << w;
    }
  }
}

TEST(Filter, Glob) {
  // The pattern must cover the whole text, so "a*b*c" fails on "axxbyy". A ']' straight after the
  // opening bracket is a member of the set, and a '[' that is not closed stands for itself.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"*", "", true},          {"*width", "grp|width", true}, {"g?|p", "g1|p", true}, {"g?|p", "g10|p", false},
      {"[ab]c", "bc", true},    {"[!ab]c", "bc", false},       {"[a-c]", "b", true},   {"[]]", "]", true},
      {"[a", "[a", true},       {"a*b*c", "axxbyyc", true},    {"a*b*c", "axxbyy", false}, {"*ä", "bä", true},
  };
  for (const auto& [pattern, text, expected] : cases) {
    EXPECT_EQ(flt::glob_match(pattern, text), expected) << pattern << " ~ " << text;
  }
}

TEST(Filter, FailuresSelectNothing) {
  EXPECT_EQ(filter_errors_of("x = 5"), std::vector<std::string>{"Unexpected token: ="});
  EXPECT_EQ(filter_errors_of("-5"), std::vector<std::string>{"Unexpected token: -"});
  EXPECT_EQ(filter_errors_of("AND"), std::vector<std::string>{"Unexpected token: AND"});

  const tarnova::DataSet ds = tarnova::testing::fixture();
  // A node type the evaluator does not know. It must give an error and an all-false mask, not a
  // partial result.
  struct Custom : flt::Node {
    std::string_view type() const override { return "custom"; }
  };
  Custom custom;
  flt::EvaluationResult r = flt::evaluate(&custom, ds);
  EXPECT_EQ(r.errors, std::vector<std::string>{"Unknown AST node type: custom"});
  EXPECT_EQ(r.mask, std::vector<bool>(4, false));

  // A null pointer acts like empty text and selects every design. The cast gives the null the type
  // of a C string.
  auto all = flt::evaluate_expression(static_cast<const char*>(nullptr), ds);
  EXPECT_EQ(all.mask, std::vector<bool>(4, true));
}

// Messages quote at most a window of the input and list a few errors, so a
// huge filter gives a short answer; characters are never cut in half.
TEST(Filter, ErrorsOfHugeInputsStayShort) {
  const std::size_t n = 10u << 20;
  std::string e70;
  for (int i = 0; i < 70; ++i) e70 += "é";
  struct Case {
    std::string expr;
    std::string first;
    std::string last;
  };
  // Ten errors are listed and the rest are counted in one closing line, hence the limit of 11
  // below. Quoted input is cut after 60 characters: in the last case the opening quote is one of
  // them, which leaves 59 of the two-byte "é", or 118 bytes.
  const std::vector<Case> cases = {
      {std::string(n, '@'), "Unexpected token: @", "and " + std::to_string(n - 10) + " more"},
      {"x > 1 " + std::string(1000, 'a'), "Unexpected token: " + std::string(60, 'a') + "…",
       "Unexpected token: " + std::string(60, 'a') + "…"},
      {"x > 1 \"" + e70 + "\"", "Unexpected token: \"" + e70.substr(0, 59 * 2) + "…",
       "Unexpected token: \"" + e70.substr(0, 59 * 2) + "…"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> errors = filter_errors_of(c.expr);
    ASSERT_FALSE(errors.empty()) << c.first;
    EXPECT_LE(errors.size(), 11u) << c.first;
    std::size_t length = 0;
    for (const std::string& e : errors) length += e.size() + 2;
    EXPECT_LT(length, 4096u) << c.first;
    EXPECT_EQ(errors.front(), c.first);
    EXPECT_EQ(errors.back(), c.last);
  }
}

TEST(Filter, WideChainsOfAndOrAreNotNesting) {
  // Long chains are wide, not deep: they parse, evaluate and tear down
  // whatever their length, with AND before OR as written.
  const std::size_t n = 100000;
  std::string ands = "x > 1", ors = "x > 100", mixed = "x > 100";
  for (std::size_t i = 0; i < n; ++i) {
    ands += " AND x > 1";
    ors += " OR x > 100";
    mixed += " OR x > 100 AND x > 1";
  }
  // No x in the fixture exceeds 3.5, so "x > 100" is false throughout and the long OR chain
  // selects nothing until its last term adds designs 1 and 2. Likewise the final "AND x < 0"
  // clears the one design that the AND chain keeps. Losing the end of either chain would show.
  EXPECT_EQ(mask_of(ands), mask_of("x > 1"));
  EXPECT_EQ(mask_of(ors + " OR x < 2"), mask_of("x < 2"));
  EXPECT_EQ(mask_of(mixed + " OR x > 1 AND x < 3"), mask_of("x > 1 AND x < 3"));
  EXPECT_EQ(mask_of(ands + " AND x < 0"), std::vector<bool>(4, false));
}

TEST(Filter, DeepNestingIsAParseError) {
  const std::size_t n = 20000;
  std::string nots;
  for (std::size_t i = 0; i < n; ++i) nots += "NOT ";
  nots += "x > 1";
  // The open brackets are no error in themselves, as "(x > 1" is accepted, so depth alone causes
  // the failure. It must be the single error, with no message about left-over tokens and no
  // partial tree.
  for (const std::string& in : {std::string(n, '(') + "x > 1", nots}) {
    flt::ParseResult r = flt::parse(flt::tokenize(in));
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].message, "Expression nested too deeply");
    EXPECT_EQ(r.ast, nullptr);
    EXPECT_EQ(filter_errors_of(in), std::vector<std::string>{"Expression nested too deeply"});
  }
  // Moderate nesting still has to work: a hundred levels are within the limit.
  EXPECT_EQ(mask_of(std::string(100, '(') + "x > 1" + std::string(100, ')')), (std::vector<bool>{0, 0, 1, 0}));
}

TEST(Filter, LargeDataSetMatchesPerDesignTests) {
  // Thousands of designs, not a multiple of 64: evaluation works through the
  // designs in pieces and packs the mask word by word.
  const std::size_t n = 9001;
  std::vector<double> ids(n), x(n), y(n);
  // x runs from 0.0 to 10.0 in tenths with a NaN in every eleventh design, and y from -14 to 14.
  // Design 1, for example, gets x = 3.7 and y = -1.
  for (std::size_t i = 0; i < n; ++i) {
    ids[i] = static_cast<double>(i);
    x[i] = (i % 11 == 5) ? kNaN : static_cast<double>((i * 37) % 101) / 10.0;
    y[i] = static_cast<double>((i * 13) % 29) - 14.0;
  }
  const tarnova::DataSet ds = tarnova::testing::make_dataset(ids, {{"x", x}, {"y", y}});
  // The last clause matters at the edge: 9001 is 140 * 64 + 41, so design 9000 is the last one in
  // a partly filled word. Its x is 0.3 and its text holds no 77, so the id comparison alone
  // selects it.
  const std::vector<bool> got = mask_of("x > 5 AND NOT y IN [-3..3) OR 77 OR id == 9000", ds);
  ASSERT_EQ(got.size(), n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string text;
    bool has77 = false;
    for (double v : {ids[i], x[i], y[i]}) {
      text.clear();
      flt::append_value_text(text, v);
      has77 |= text.find("77") != std::string::npos;
    }
    const bool expected = (x[i] > 5 && !(y[i] >= -3 && y[i] < 3)) || has77 || i == 9000;
    ASSERT_EQ(got[i], expected) << i;
  }
}

TEST(Filter, TextSearchAndDesignIdsOverEveryKindOfValue) {
  // Several blocks of designs whose values take every text shape: long
  // shortest digits, short decimals, exponent forms, signed zeros, NaN and
  // infinities; design ids that are not integers, NaN or beyond 64 bits
  // (they read as the data set reports them). Each search and id comparison
  // against the texts and ids written one by one.
  const std::size_t n = 9100;
  std::mt19937_64 rng(31);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::vector<double> ids(n), a(n), b(n), c(n);
  const double specials[] = {kNaN, INFINITY, -INFINITY, 0.0, -0.0, 5e-324, 1e16, 1e-5, -123456789012345.0};
  for (std::size_t i = 0; i < n; ++i) {
    const double k = static_cast<double>(i);
    // The first condition that holds decides: 108 fits both the NaN and the 1e19 rule and becomes
    // NaN. Of the first few designs, 1 gets 1.75, 2 gets -2, 3 gets -1e19, 5 gets 1e19 and 7 gets
    // NaN.
    ids[i] = i % 101 == 7 ? kNaN : i % 103 == 5 ? 1e19 : i % 107 == 3 ? -1e19 : i % 13 == 1 ? k + 0.75 : i % 17 == 2 ? -k : k;
    a[i] = unit(rng) * std::pow(10.0, static_cast<double>(rng() % 30) - 10.0);
    b[i] = static_cast<double>(static_cast<std::int64_t>(rng() % 20001) - 10000) / 1000.0;
    c[i] = specials[rng() % std::size(specials)];
  }
  const tarnova::DataSet ds = tarnova::testing::make_dataset(ids, {{"a", a}, {"b", b}, {"c", c}});
  // Expected results start from the ids as the data set reports them, as 64-bit integers, and not
  // from the doubles above, because the filter reads the reported ones.
  const std::vector<std::int64_t> reported = ds.design_ids();
  std::vector<std::vector<std::string>> texts(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (double v : {static_cast<double>(reported[i]), a[i], b[i], c[i]}) {
      std::string t;
      flt::append_value_text(t, v);
      texts[i].push_back(t);
    }
  }
  for (const std::string needle : {"123", "0.5", "e-0", "e+", "-", ".0", "nan", "inf", "-inf", "00", "5e-324",
                                   "9.223372036854776e+18", "-9.223372036854776e+18", "12345678901234567890123"}) {
    // The quotes make the needle plain text; bare, a '-' would be an error token.
    const std::vector<bool> got = mask_of("\"" + needle + "\"", ds);
    ASSERT_EQ(got.size(), n);
    std::size_t hits = 0;
    for (std::size_t i = 0; i < n; ++i) {
      bool want = false;
      for (const std::string& t : texts[i]) want |= t.find(needle) != std::string::npos;
      hits += want;
      ASSERT_EQ(got[i], want) << needle << " design " << i << ": " << texts[i][0] << " " << texts[i][1] << " "
                              << texts[i][2] << " " << texts[i][3];
    }
    // The shortest form of a double has at most 17 significant digits, so this run of 23 cannot
    // occur and is there to find nothing.
    if (needle != "12345678901234567890123") {
      EXPECT_GT(hits, 0u) << needle;  // the case is not vacuous
    }
  }
  struct IdCase {
    std::string expr;
    std::function<bool(double)> want;
  };
  // The data set has only the columns a, b and c, so the pattern "*id" can reach nothing but the
  // design ids.
  const std::vector<IdCase> id_cases = {
      {"id > 100", [](double v) { return v > 100; }},
      {"id IN [10..20)", [](double v) { return v >= 10 && v < 20; }},
      {"design_id == -9223372036854775808", [](double v) { return v == -9223372036854775808.0; }},
      {"ID >= 9e18 AND id != 40", [](double v) { return v >= 9e18 && v != 40; }},
      {"\"*id\" < -5", [](double v) { return v < -5; }},
  };
  for (const IdCase& k : id_cases) {
    const std::vector<bool> got = mask_of(k.expr, ds);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(got[i], k.want(static_cast<double>(reported[i]))) << k.expr << " design " << i << " id " << ids[i];
    }
  }
  // A pattern naming several columns: a design matches where any does; NaN
  // only ever matches `!=`.
  struct AnyCase {
    std::string expr;
    std::string columns;
    std::function<bool(double)> want;
  };
  // The letters repeat by hand which columns the pattern names, so the expected result does not
  // depend on glob matching. With != one differing column is enough: a design with b = 0 and c =
  // NaN passes "[bc]*" != 0. The lambdas need no special case, as C++ compares NaN the same way.
  const std::vector<AnyCase> any_column = {
      {"\"[abc]*\" >= 0.5", "abc", [](double v) { return v >= 0.5; }},
      {"\"[bc]*\" != 0", "bc", [](double v) { return v != 0; }},
      {"\"[abc]*\" IN (-1..1]", "abc", [](double v) { return v > -1 && v <= 1; }},
      {"\"[ac]*\" == 0", "ac", [](double v) { return v == 0; }},
  };
  for (const AnyCase& k : any_column) {
    const std::vector<bool> got = mask_of(k.expr, ds);
    for (std::size_t i = 0; i < n; ++i) {
      bool want = false;
      for (char col : k.columns) want |= k.want(col == 'a' ? a[i] : col == 'b' ? b[i] : c[i]);
      ASSERT_EQ(got[i], want) << k.expr << " design " << i;
    }
  }
}

// A set cancel flag stops an evaluation that would run for minutes, whether
// it was set before the call or while the evaluation ran; that is no error.
TEST(Filter, ACancelFlagStopsTheEvaluation) {
  const std::size_t n = 200000;
  std::vector<double> ids(n), x(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = x[i] = static_cast<double>(i) / 7.0;
  const tarnova::DataSet ds = tarnova::testing::make_dataset(ids, {{"x", x}});
  // Text search writes every value of a design as text, once per term.
  std::string expr = "98765432";
  // 901 terms over 200,000 designs make about 180 million searches, enough work for the flag to be
  // set while the evaluation is still running.
  for (int i = 0; i < 900; ++i) expr += " OR 98765432";
  for (bool while_running : {false, true}) {
    SCOPED_TRACE(while_running);
    const flt::EvaluationResult r = tarnova::test_support::run_cancelled(
        while_running, [&](const std::atomic<bool>* cancel) { return flt::evaluate_expression(expr, ds, cancel); });
    EXPECT_TRUE(r.cancelled);
    EXPECT_THAT(r.errors, ::testing::IsEmpty());
    // The mask keeps its full length with all flags false, just like a filter that matches
    // nothing, so callers have to look at cancelled to tell the two apart.
    EXPECT_EQ(r.mask, std::vector<bool>(n, false));
  }
  // A flag that is passed but not set must leave the result unchanged.
  std::atomic<bool> idle{false};
  const flt::EvaluationResult r = flt::evaluate_expression("x > 0", tarnova::testing::fixture(), &idle);
  EXPECT_FALSE(r.cancelled);
  EXPECT_EQ(r.mask, (std::vector<bool>{1, 0, 1, 0}));
}

// With no designs the mask is empty for each form, including the empty filter that otherwise
// selects everything, and that counts as success.
TEST(Filter, EmptyDataSet) {
  const tarnova::DataSet empty = tarnova::testing::make_dataset({}, {{"x", {}}});
  for (const char* expr : {"x > 1", "12", "", "x IN [1..2]"}) {
    flt::EvaluationResult r = flt::evaluate_expression(expr, empty);
    EXPECT_TRUE(r.mask.empty()) << expr;
    EXPECT_TRUE(r.errors.empty()) << expr;
  }
}

}  // namespace
