// Both languages' parsers find the syntax errors with their positions; names
// are checked here against the columns, since the evaluators only meet an
// unknown name when they run over data.
#include "zalvek_tarnova/lib/expression_check/expression_check.h"

#include <algorithm>
#include <optional>

#include "zalvek_tarnova/lib/expression_calculator/expression_calculator.h"
#include "zalvek_tarnova/lib/expression_calculator/unicode_text.h"
#include "zalvek_tarnova/lib/expression_filter/expression_filter.h"
#include "zalvek_tarnova/platform/quoting.h"

namespace tarnova::expression_check {

// A finding covers the half-open range [start, end) counted in code points, so equal values mark a
// place and not a stretch of text. check_calculator uses this for errors at the end of the input.
const records::RecordDef<ExpressionFinding>& ExpressionFinding::record_def() {
  using F = ExpressionFinding;
  // A function-local static is built on the first call, with concurrent first calls made to wait,
  // and the returned reference stays valid for later callers.
  static const auto def =
      records::RecordDef<F>("ExpressionFinding", "What is wrong with an expression, and where.")
          .field("start", &F::start, {.required = true, .description = "First character (code point) concerned"})
          .field("end", &F::end, {.required = true, .description = "One past the last character concerned"})
          .field("message", &F::message, {.required = true});
  return def;
}

const records::RecordDef<ExpressionCheckRequest>& ExpressionCheckRequest::record_def() {
  static const auto def = records::RecordDef<ExpressionCheckRequest>("ExpressionCheckRequest", "An expression to check.")
                              .field("expression", &ExpressionCheckRequest::expression, {.required = true});
  return def;
}

// Both checks fill this one record: the calculator's leaves `keywords` empty, the filter's leaves
// `functions` empty. Neither sets `columns_message`.
const records::RecordDef<ExpressionCheckResponse>& ExpressionCheckResponse::record_def() {
  using R = ExpressionCheckResponse;
  static const auto def =
      records::RecordDef<R>("ExpressionCheckResponse", "An expression checked against the node's input columns.")
          .field("valid", &R::valid, {.required = true, .description = "Whether the expression has no finding"})
          .field("findings", &R::findings, {.required = true, .description = "In text order"})
          .field("columns_known", &R::columns_known,
                 {.required = true, .description = "Whether the input's columns were known, so names were checked"})
          .field("columns_message", &R::columns_message,
                 {.required = true, .description = "Where the columns come from, or why they are not known"})
          .field("columns", &R::columns, {.required = true, .description = "The input's columns, for completion"})
          .field("functions", &R::functions, {.required = true})
          .field("constants", &R::constants, {.required = true})
          .field("keywords", &R::keywords, {.required = true});
  return def;
}

namespace {

using expression_text::to_lower;

// The quotes go on after the cut, so a shortened text still has its closing one.
std::string quoted(std::string_view text) { return "'" + quoting::cut(text, quoting::kExpressionChars) + "'"; }

// The known name that differs from `name` only in letter case.
std::optional<std::string> same_but_case(std::string_view name, const std::vector<std::string>& known) {
  const std::string lower = to_lower(name);
  // The first match in column order wins. The caller has already ruled out an exact match, so
  // whatever is found here does differ in case.
  for (const auto& k : known)
    if (to_lower(k) == lower) return k;
  return std::nullopt;
}

// On true the finding is already recorded, and the caller must finish and return before any
// tokenizing, which bounds the work done on huge input. A text of exactly the limit passes.
bool too_long(std::string_view expression, ExpressionCheckResponse& r) {
  if (expression.size() <= kMaxCheckedChars) return false;
  // The span is the whole text, converted from bytes to code points like other positions: a
  // two-byte "é" counts as one.
  r.findings.push_back({0, static_cast<std::int64_t>(expression_text::count_code_points(expression)),
                        "The expression is longer than " + std::to_string(kMaxCheckedChars) + " characters"});
  return true;
}

// Must run after the last finding is added, on early returns too, because `valid` is taken from
// the findings as they stand.
void finish(ExpressionCheckResponse& r, const std::vector<std::string>& columns, bool columns_known) {
  r.valid = r.findings.empty();
  r.columns_known = columns_known;
  if (columns_known) r.columns = columns;
}

}  // namespace

// Parser errors come first, reworded for the reader, then the names are checked token by token,
// even when parsing failed, so one call reports both kinds. With `columns_known` false, unknown
// functions are still reported but plain names are not.
ExpressionCheckResponse check_calculator(std::string_view expression, const std::vector<std::string>& columns,
                                         bool columns_known) {
  namespace calc = expression_calculator;
  ExpressionCheckResponse r;
  // Filled before the early returns, so completion has its names even for an empty or overlong
  // expression.
  for (const auto& f : calc::FUNCTIONS) r.functions.emplace_back(f.name);
  for (const auto& c : calc::CONSTANTS) r.constants.emplace_back(c.name);
  if (too_long(expression, r)) {
    finish(r, columns, columns_known);
    return r;
  }
  const std::vector<calc::Token> tokens = calc::tokenize(expression);
  // Finds the token that starts exactly at an error's position, which supplies the error's end and
  // its text. Null means none starts there, and is treated below as the end of the input.
  const auto token_at = [&](std::size_t position) -> const calc::Token* {
    for (const auto& t : tokens)
      if (t.start == position) return &t;
    return nullptr;
  };
  // A lone token is the end marker, so there is nothing to parse.
  if (tokens.size() == 1) {
    r.findings.push_back({0, 0, "The expression is empty"});
    finish(r, columns, columns_known);
    return r;
  }
  const calc::ParseResult parsed = calc::parse(expression);
  for (const auto& e : parsed.errors) {
    const calc::Token* t = token_at(e.position);
    // The null test comes first, and `t` is dereferenced further down only where `at_end` is
    // false.
    const bool at_end = t == nullptr || t->kind == calc::TokenKind::Eof;
    std::string message = e.message;
    // The end of the input is the token '' in the parser's words.
    if (at_end) {
      // These prefixes must match the parser's wording. If that changes, the message falls back to
      // the general one below.
      if (e.message.starts_with("Expected RParen"))
        message = "A closing ')' is missing at the end";
      else if (e.message.starts_with("Expected Colon"))
        message = "The ':' of a condition (c ? a : b) is missing at the end";
      else
        message = "The expression ends where a value, a column or a '(' is expected";
    } else if (t->kind == calc::TokenKind::Error) {
      message = "The character " + quoted(t->value) + " is not part of the language";
    }
    const auto start = static_cast<std::int64_t>(e.position);
    // At the end of the input the first thing missing is the one to say.
    if (at_end && !r.findings.empty() && r.findings.back().start == start) continue;
    r.findings.push_back({start, at_end ? start : static_cast<std::int64_t>(t->end), std::move(message)});
  }
  // Names: a function where '(' follows, else a constant or a column.
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const calc::Token& t = tokens[i];
    if (t.kind != calc::TokenKind::Identifier) continue;
    const std::string lower = to_lower(t.value);
    // Only the very next token decides: `foo(` is looked up among the functions, `foo` alone among
    // constants and columns.
    const bool call = i + 1 < tokens.size() && tokens[i + 1].kind == calc::TokenKind::LParen;
    const auto span = [&](std::string message) {
      r.findings.push_back({static_cast<std::int64_t>(t.start), static_cast<std::int64_t>(t.end), std::move(message)});
    };
    if (call) {
      bool known = false;
      // The table is compared with the lower-cased name, so `SIN` is accepted wherever `sin` is;
      // columns below need the exact case.
      for (const auto& f : calc::FUNCTIONS) known = known || f.name == lower;
      if (!known) span("There is no function " + quoted(t.value));
      continue;
    }
    // Constants are tried before columns, so a constant's name is never reported, whatever the
    // columns are.
    if (calc::find_constant(lower) || !columns_known) continue;
    bool is_column = false;
    for (const auto& c : columns) is_column = is_column || c == t.value;
    if (is_column) continue;
    if (auto other = same_but_case(t.value, columns))
      span(quoted(t.value) + " is not a column of the input; names are case-sensitive: did you mean " + quoted(*other) +
           "?");
    else
      span(quoted(t.value) + " is not a column of the input");
  }
  // Name findings were appended after the parser's, so the two runs are merged by start. Stability
  // keeps the parser's message first where both start together.
  std::stable_sort(r.findings.begin(), r.findings.end(),
                   [](const ExpressionFinding& a, const ExpressionFinding& b) { return a.start < b.start; });
  finish(r, columns, columns_known);
  return r;
}

// Parser errors are reported as they come. Names and categorical texts are checked only with
// `columns_known`; otherwise `levels` goes unused.
ExpressionCheckResponse check_filter(std::string_view expression, const std::vector<std::string>& columns,
                                     bool columns_known,
                                     const std::map<std::string, std::vector<std::string>>& levels) {
  namespace flt = expression_filter;
  ExpressionCheckResponse r;
  r.keywords = {"AND", "OR", "NOT", "IN"};
  for (auto alias : flt::DESIGN_ID_ALIASES) r.constants.emplace_back(alias);
  if (too_long(expression, r)) {
    finish(r, columns, columns_known);
    return r;
  }
  const std::vector<flt::Token> tokens = flt::tokenize(expression);
  const flt::ParseResult parsed = flt::parse(tokens);
  for (const auto& e : parsed.errors)
    r.findings.push_back({static_cast<std::int64_t>(e.start), static_cast<std::int64_t>(e.end), e.message});
  if (columns_known) {
    // A name compared or ranged is a column: as written, or its part after
    // the last '|', in any letter case, or the design id.
    const auto next_significant = [&](std::size_t i) {
      for (std::size_t j = i + 1; j < tokens.size(); ++j)
        if (tokens[j].kind != flt::TokenKind::Whitespace) return tokens[j].kind;
      return flt::TokenKind::Eof;
    };
    // For a column `x|y|Mass` this holds `x|y|mass` and `mass`. The aliases go in unchanged, so
    // they match only if already lower case.
    std::vector<std::string> names;
    for (const auto& c : columns) {
      names.push_back(to_lower(c));
      const auto bar = c.rfind('|');
      if (bar != std::string::npos) names.push_back(to_lower(c.substr(bar + 1)));
    }
    for (auto alias : flt::DESIGN_ID_ALIASES) names.emplace_back(alias);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      const flt::Token& t = tokens[i];
      if (t.kind != flt::TokenKind::Identifier && t.kind != flt::TokenKind::QuotedString) continue;
      // The operator after a name is what makes it a column: in `c = red AND d < 2`, `c` and `d`
      // are checked as columns and `red` is not.
      switch (next_significant(i)) {
        case flt::TokenKind::Lt:
        case flt::TokenKind::Lte:
        case flt::TokenKind::Gt:
        case flt::TokenKind::Gte:
        case flt::TokenKind::Eq:
        case flt::TokenKind::Neq:
        case flt::TokenKind::In:
          break;
        default:
          continue;
      }
      const std::string name = flt::strip_quotes(t.value);
      const std::string lower = to_lower(name);
      bool known = false;
      for (const auto& k : names) known = known || k == lower;
      if (!known)
        r.findings.push_back({static_cast<std::int64_t>(t.start), static_cast<std::int64_t>(t.end),
                              quoted(name) + " is not a column of the input"});
      // The texts compared with a categorical column, up to the range's end.
      const auto categorical = levels.find(name);
      if (categorical == levels.end()) continue;
      std::size_t j = i + 1;
      while (j < tokens.size() && tokens[j].kind == flt::TokenKind::Whitespace) ++j;
      const bool range = j < tokens.size() && tokens[j].kind == flt::TokenKind::In;
      // Starts just past the operator. In `c IN ['a'..'b']` the bracket and dots are skipped, both
      // texts are checked, and the closing bracket ends the scan. Numbers pass without a finding.
      for (++j; j < tokens.size(); ++j) {
        const flt::Token& v = tokens[j];
        if (v.kind == flt::TokenKind::Whitespace || v.kind == flt::TokenKind::LBracket ||
            v.kind == flt::TokenKind::LParen || v.kind == flt::TokenKind::DotDot)
          continue;
        if (v.kind == flt::TokenKind::Identifier || v.kind == flt::TokenKind::QuotedString) {
          const std::string text = flt::strip_quotes(v.value);
          const auto& names_of = categorical->second;
          if (std::find(names_of.begin(), names_of.end(), text) == names_of.end())
            r.findings.push_back({static_cast<std::int64_t>(v.start), static_cast<std::int64_t>(v.end),
                                  flt::level_refusal(text, name, names_of)});
        } else if (v.kind != flt::TokenKind::NumberLiteral) {
          break;
        }
        // A plain comparison has one value, so only `IN` reads on.
        if (!range) break;
      }
    }
    // Parser findings were added first, so they are merged with the name findings by position
    // here.
    std::stable_sort(r.findings.begin(), r.findings.end(),
                     [](const ExpressionFinding& a, const ExpressionFinding& b) { return a.start < b.start; });
  }
  finish(r, columns, columns_known);
  return r;
}

}  // namespace tarnova::expression_check
