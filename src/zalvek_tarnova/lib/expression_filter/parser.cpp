/*
 * Turns a filter's token list into a syntax tree by recursive descent, one method per precedence
 * level: OR (or '|') binds loosest, then AND, then NOT, then single tests and parentheses. The
 * methods share one cursor into the list and hand partial trees upward together with their depth.
 * A null node means that nothing usable was parsed, and the junction that asked for it keeps its
 * left side. Messages are collected separately, so a tree and errors can come back together; only
 * excessive nesting discards the tree.
 */
#include "zalvek_tarnova/lib/expression_filter/parser.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <locale.h>

#include "zalvek_tarnova/lib/expression_calculator/unicode_text.h"
#include "zalvek_tarnova/platform/quoting.h"

namespace tarnova::expression_filter {

std::string strip_quotes(std::string_view text) {
  // The length check leaves a lone quote alone, since it is both the first and the last character.
  // An unclosed "abc keeps its opening quote.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  return std::string(text);
}

namespace {

bool ascii_iequals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A token's text as messages quote it.
std::string quote(const Token& t) { return quoting::cut(t.value, quoting::kExpressionChars); }

}  // namespace

std::optional<double> read_numeric(std::string_view text) {
  // Trim white space in the Unicode sense.
  const auto cps = expression_text::decode_utf8(text);
  std::size_t b = 0;
  // Relies on the decoded list having one extra entry whose byte offset ends the text, so e works
  // as an exclusive end and blank text gives an empty s.
  std::size_t e = cps.size() - 1;
  while (b < e && expression_text::is_space(cps[b].value)) ++b;
  while (e > b && expression_text::is_space(cps[e - 1].value)) --e;
  std::string_view s = text.substr(cps[b].byte, cps[e].byte - cps[b].byte);
  if (s.empty()) return std::nullopt;

  std::size_t i = 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    ++i;
  }
  const std::string_view body = s.substr(i);
  if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (ascii_iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // The shape is checked by hand because strtod also takes forms the language does not, such as
  // hexadecimal: "0x10" stops at the x and is refused. "5." and ".5" pass, "." fails for want of a
  // digit and "1e" for want of an exponent.
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // strtod under a fixed "C" locale, independent of the process locale.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // strtod_l needs a terminated string, which a view does not promise. A number too large for a
  // double comes out as infinity, not as absent.
  const std::string copy(s);
  return strtod_l(copy.c_str(), nullptr, c_locale);
}

namespace {

class Parser {
 public:
  // Keeps pointers into `all`, so the caller's list must outlive the parser.
  explicit Parser(const std::vector<Token>& all) {
    for (const Token& t : all) {
      if (t.kind == TokenKind::Eof) {
        end_pos_ = t.start;
      } else if (t.kind != TokenKind::Whitespace) {
        tokens_.push_back(&t);
      }
    }
    if (!tokens_.empty()) end_pos_ = std::max(end_pos_, tokens_.back()->end);
  }

  ParseResult run() {
    ParseResult result;
    if (tokens_.empty()) return result;
    Parsed root = or_expr();
    // Parsing stops at the first token that cannot continue the expression: in "a b" the search
    // for a is kept and b is reported.
    if (!aborted_ && !at_end()) error("Unexpected token: " + quote(cur()));
    result.ast = std::move(root.node);
    result.errors = std::move(errors_);
    result.omitted_errors = omitted_errors_;
    if (aborted_) result.ast.reset();
    return result;
  }

 private:
  struct Parsed {
    NodePtr node;
    std::size_t depth = 0;
  };

  // Counts recursion through or-expressions (parentheses) and NOT.
  class Nest {
   public:
    explicit Nest(Parser& p) : p_(p) {
      // The outermost or_expr takes one level itself, so with a limit of 200 it is the 200th
      // nested parenthesis that aborts. The count goes up even then, because the destructor lowers
      // it regardless.
      if (++p_.nesting_ > kMaxNesting && !p_.aborted_) p_.abort();
    }
    ~Nest() { --p_.nesting_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;

   private:
    Parser& p_;
  };

  bool at_end() const { return pos_ >= tokens_.size(); }
  const Token& cur() const { return *tokens_[pos_]; }
  bool at(TokenKind k) const { return !at_end() && cur().kind == k; }
  void advance() {
    if (!at_end()) ++pos_;
  }

  // Errors name the current token, or the end of the input.
  void error(std::string message) {
    const std::size_t start = at_end() ? end_pos_ : cur().start;
    const std::size_t end = at_end() ? end_pos_ : cur().end;
    quoting::add_bounded(errors_, omitted_errors_, ParseError{std::move(message), start, end});
  }
  void abort() {
    // The message is added while the cursor still marks the place; the flag then lets the calls
    // unwind without adding more.
    error(std::string(kNestingMessage));
    aborted_ = true;
  }

  // The left operand continues a chain, which evaluation walks in a loop, so
  // only the right operand adds to the depth.
  Parsed join(bool is_or, Parsed left, Parsed right) {
    // Single tests have depth 1, so a AND b AND c stays at max(2, 1 + 1) = 2 however long the
    // chain grows, while a OR (b OR (c OR d)) reaches 4.
    const std::size_t d = std::max(left.depth, right.depth + 1);
    if (d > kMaxTreeDepth && !aborted_) abort();
    if (is_or) return Parsed{std::make_unique<OrNode>(std::move(left.node), std::move(right.node)), d};
    return Parsed{std::make_unique<AndNode>(std::move(left.node), std::move(right.node)), d};
  }

  Parsed or_expr() {
    Nest nest(*this);
    if (aborted_) return {};
    Parsed left = and_expr();
    if (!left.node) return left;
    while (!aborted_ && (at(TokenKind::Or) || at(TokenKind::Pipe))) {
      advance();
      Parsed right = and_expr();
      if (!right.node) return left;  // a dangling operator is dropped
      left = join(true, std::move(left), std::move(right));
    }
    return left;
  }

  Parsed and_expr() {
    Parsed left = not_expr();
    if (!left.node) return left;
    while (!aborted_ && at(TokenKind::And)) {
      advance();
      Parsed right = not_expr();
      // An operand that failed with an error, such as a broken range, is dropped in the same way
      // and the left side survives.
      if (!right.node) return left;
      left = join(false, std::move(left), std::move(right));
    }
    return left;
  }

  Parsed not_expr() {
    if (at(TokenKind::Not)) {
      Nest nest(*this);
      if (aborted_) return {};
      advance();
      Parsed operand = not_expr();
      if (!operand.node) return {};
      const std::size_t d = operand.depth + 1;
      if (d > kMaxTreeDepth && !aborted_) abort();
      return Parsed{std::make_unique<NotNode>(std::move(operand.node)), d};
    }
    return primary();
  }

  static bool is_value(TokenKind k) {
    return k == TokenKind::NumberLiteral || k == TokenKind::Identifier || k == TokenKind::QuotedString;
  }

  static ValueNode value_of(const Token& t) {
    ValueNode v;
    v.string_value = strip_quotes(t.value);
    // Read after the quotes are gone, so a quoted "5" is a number too, and -inf, which the
    // tokenizer does not form unquoted, can be given in quotes.
    v.numeric_value = read_numeric(v.string_value);
    return v;
  }

  // Parses one test or a parenthesised group. Tokens that can start neither are reported and
  // skipped, so in "AND a" the AND gives an error and a is still parsed.
  Parsed primary() {
    while (!at_end() && !aborted_) {
      const Token& t = cur();
      switch (t.kind) {
        case TokenKind::LParen: {
          advance();
          Parsed inner = or_expr();
          if (at(TokenKind::RParen)) {
            advance();
          } else if (!at_end() && !aborted_) {
            error("Expected RParen, got " + std::string(token_kind_name(cur().kind)));
          }
          return inner;
        }
        case TokenKind::Identifier:
        case TokenKind::QuotedString:
        case TokenKind::WildcardPattern: {
          advance();
          ColumnRef column{strip_quotes(t.value), t.kind == TokenKind::WildcardPattern};
          if (at(TokenKind::In)) return range(std::move(column));
          if (const char* op = comparison_op()) {
            const Token& op_tok = cur();
            advance();
            auto node = std::make_unique<ComparisonNode>();
            node->column = std::move(column);
            node->op = op;
            if (!at_end() && is_value(cur().kind)) {
              node->value = value_of(cur());
              advance();
            } else {
              // Unlike a dangling AND, a missing value is an error even at the end of the input;
              // the comparison stays in the tree with an empty value.
              error("Expected value after " + quote(op_tok));
            }
            return Parsed{std::move(node), 1};
          }
          // With neither IN nor a comparison after it, the token is text to search for, and the
          // wildcard flag is not passed on.
          return Parsed{std::make_unique<TextSearchNode>(std::move(column.raw)), 1};
        }
        case TokenKind::NumberLiteral:
          advance();
          return Parsed{std::make_unique<TextSearchNode>(t.value), 1};
        default:
          // Reported before advancing, since error() takes its position from the current token.
          error("Unexpected token: " + quote(t));
          advance();
          break;
      }
    }
    return {};
  }

  const char* comparison_op() const {
    if (at_end()) return nullptr;
    switch (cur().kind) {
      case TokenKind::Lt: return "lt";
      case TokenKind::Lte: return "lte";
      case TokenKind::Gt: return "gt";
      case TokenKind::Gte: return "gte";
      case TokenKind::Eq: return "eq";
      case TokenKind::Neq: return "neq";
      default: return nullptr;
    }
  }

  // Each bracket sets its own side: IN (1..5] leaves 1 out and keeps 5. A missing piece gives up
  // the whole range and leaves the offending token in place, so "a IN [1 2]" reports the 2 here
  // and again in run().
  Parsed range(ColumnRef column) {
    advance();  // IN
    auto node = std::make_unique<RangeNode>();
    node->column = std::move(column);
    if (at(TokenKind::LBracket) || at(TokenKind::LParen)) {
      node->low_inclusive = cur().kind == TokenKind::LBracket;
      advance();
    } else {
      error("Expected [ or ( after IN");
      return {};
    }
    if (!at_end() && is_value(cur().kind)) {
      node->low = value_of(cur());
      advance();
    } else {
      error("Expected number for range lower bound");
      return {};
    }
    if (at(TokenKind::DotDot)) {
      advance();
    } else {
      error("Expected .. in range expression");
      return {};
    }
    if (!at_end() && is_value(cur().kind)) {
      node->high = value_of(cur());
      advance();
    } else {
      error("Expected number for range upper bound");
      return {};
    }
    if (at(TokenKind::RBracket) || at(TokenKind::RParen)) {
      node->high_inclusive = cur().kind == TokenKind::RBracket;
      advance();
    } else {
      error("Expected ] or ) to close range");
      return {};
    }
    return Parsed{std::move(node), 1};
  }

  std::vector<const Token*> tokens_;
  std::size_t pos_ = 0;
  std::size_t end_pos_ = 0;
  std::vector<ParseError> errors_;
  std::size_t omitted_errors_ = 0;
  std::size_t nesting_ = 0;
  bool aborted_ = false;
};

}  // namespace

ParseResult parse(const std::vector<Token>& tokens) { return Parser(tokens).run(); }

}  // namespace tarnova::expression_filter
