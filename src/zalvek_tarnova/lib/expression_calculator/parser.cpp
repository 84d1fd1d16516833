/*
 * Turns the token list into a syntax tree by recursive descent, with one method per precedence
 * level, from conditional (loosest) down to primary (tightest). The levels share one cursor into
 * the tokens, and each returns its node together with the node's depth, so that both nesting and
 * tree height can be limited while parsing. A syntax error is recorded and a NaN literal or the
 * operand already read stands in, so parsing goes on. Only too deep nesting sets aborted_, after
 * which the levels return early and the recursion unwinds.
 */
#include "zalvek_tarnova/lib/expression_calculator/parser.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>

#include "zalvek_tarnova/lib/expression_calculator/tokenizer.h"
#include "zalvek_tarnova/platform/quoting.h"

namespace tarnova::expression_calculator {
namespace {

constexpr double kParsedNaN = std::numeric_limits<double>::quiet_NaN();

// A token's text as messages quote it.
std::string quote(const Token& t) { return quoting::cut(t.value, quoting::kExpressionChars); }

// Only `a` is folded, so `b` must already be lower case, as the keyword literals passed here are.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// A number token holds digits with at most one '.', then optionally an
// exponent marker, sign and digits. Only the marker without digits is invalid.
bool read_number(const std::string& text, double& out) {
  const std::size_t e = text.find_first_of("eE");
  if (e != std::string::npos) {
    std::size_t d = e + 1;
    // For "1e+" the marker is at 1, the sign moves d to 3, which is the size, so the number is
    // refused; "2e5" leaves a digit at 2 and passes.
    if (d < text.size() && (text[d] == '+' || text[d] == '-')) ++d;
    if (d >= text.size()) return false;
  }
  // strtod under a fixed "C" locale: the decimal point must not depend on the
  // process locale.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // A number too large for a double, such as 1e999, becomes infinity and is not reported as an
  // error.
  out = strtod_l(text.c_str(), nullptr, c_locale);
  return true;
}

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  ParseResult run() {
    Parsed root = conditional();
    // After an abort the cursor stands in the middle of the input, so this check would add a
    // second, misleading error.
    if (!aborted_ && cur().kind != TokenKind::Eof) {
      error("Unexpected token '" + quote(cur()) + "' after expression", cur());
    }
    ParseResult result;
    result.ast = std::move(root.node);
    result.errors = std::move(errors_);
    result.omitted_errors = omitted_errors_;
    return result;
  }

 private:
  // A leaf has depth 1 and make adds one to its children's depth, so depth is at least 1 and
  // make_binary can subtract 1 without wrapping round.
  struct Parsed {
    NodePtr node;
    std::size_t depth = 1;
  };

  // Counts recursion (a conditional inside parentheses, arguments or branches;
  // a prefix operator; an exponent) and stops the whole parse when too deep.
  class Nest {
   public:
    explicit Nest(Parser& p) : p_(p) {
      // The 201st open level aborts. The count goes up even then, because the destructor takes it
      // down in every case. Whoever creates a Nest must test aborted_ right after it.
      if (++p_.nesting_ > kMaxNesting && !p_.aborted_) p_.abort(p_.cur());
    }
    ~Nest() { --p_.nesting_; }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;

   private:
    Parser& p_;
  };

  // Clamps to the last token, the EOF that tokenize puts there; an empty list would make size() -
  // 1 wrap round. The references stay valid after advance, since tokens_ is not changed while
  // parsing.
  const Token& cur() const { return tokens_[std::min(pos_, tokens_.size() - 1)]; }
  const Token& peek(std::size_t ahead) const { return tokens_[std::min(pos_ + ahead, tokens_.size() - 1)]; }
  void advance() {
    if (cur().kind != TokenKind::Eof) ++pos_;
  }
  bool at_keyword(std::string_view kw) const {
    return cur().kind == TokenKind::Identifier && ascii_iequals(cur().value, kw);
  }

  void error(std::string message, const Token& at) {
    quoting::add_bounded(errors_, omitted_errors_, ParseError{std::move(message), at.start});
  }
  void abort(const Token& at) {
    error(std::string(kNestingMessage), at);
    aborted_ = true;
  }

  static Parsed nan_leaf() { return Parsed{std::make_unique<NumberNode>(kParsedNaN), 1}; }

  // Builds a node over children of the given depths; refuses trees deeper than
  // evaluation and destruction can walk safely.
  Parsed make(NodePtr node, std::size_t child_depth, const Token& at) {
    // Checked apart from kMaxNesting, since right operands at several precedence levels add depth
    // within one nesting level. The node is built even when refused, so the tree stays complete.
    if (child_depth + 1 > kMaxTreeDepth && !aborted_) abort(at);
    return Parsed{std::move(node), child_depth + 1};
  }

  // A binary node: its left operand continues a chain, which evaluation walks
  // in a loop, so only the right operand adds to the depth.
  Parsed make_binary(std::string op, Parsed left, Parsed right, const Token& at) {
    // For a + b + c the first sum has depth max(1 - 1, 1) + 1 = 2, and the second max(2 - 1, 1) +
    // 1 = 2 again, so a long chain does not reach the limit.
    const std::size_t d = std::max(left.depth - 1, right.depth);
    return make(std::make_unique<BinaryOpNode>(std::move(op), std::move(left.node), std::move(right.node)), d, at);
  }

  void expect(TokenKind kind) {
    if (aborted_) return;
    if (cur().kind != kind) {
      error("Expected " + std::string(token_kind_name(kind)) + ", got '" + quote(cur()) + "'", cur());
    }
    // A wrong token is consumed in place of the expected one: "(1 2" gives one error at the 2, and
    // then the input is at its end.
    advance();
  }

  Parsed conditional() {
    Nest nest(*this);
    if (aborted_) return nan_leaf();
    Parsed cond = logical_or();
    if (aborted_ || cur().kind != TokenKind::Question) return cond;
    const Token& q = cur();
    advance();
    // Both branches recurse into this level, so a ? b : c ? d : e groups as a ? b : (c ? d : e).
    Parsed t = conditional();
    expect(TokenKind::Colon);
    Parsed f = conditional();
    const std::size_t d = std::max({cond.depth, t.depth, f.depth});
    return make(std::make_unique<TernaryNode>(std::move(cond.node), std::move(t.node), std::move(f.node)), d, q);
  }

  template <class Next, class IsOp>
  Parsed left_fold(Next next, IsOp is_op, std::string_view op_name) {
    Parsed left = (this->*next)();
    while (!aborted_) {
      // is_op must look at the current token before advance moves on; an empty view ends the
      // chain. Folding to the left makes 10 - 4 - 3 equal (10 - 4) - 3 = 3.
      const std::string_view op = is_op();
      if (op.empty()) break;
      const Token& at = cur();
      advance();
      Parsed right = (this->*next)();
      left = make_binary(std::string(op_name.empty() ? op : op_name), std::move(left), std::move(right), at);
    }
    return left;
  }

  Parsed logical_or() {
    return left_fold(&Parser::logical_xor,
                     [&]() -> std::string_view {
                       // The word and the symbol give the same op text, so the tree holds one
                       // spelling for both.
                       return cur().kind == TokenKind::Or || at_keyword("or") ? "||" : "";
                     },
                     "");
  }
  Parsed logical_xor() {
    return left_fold(&Parser::logical_and, [&]() -> std::string_view { return at_keyword("xor") ? "xor" : ""; },
                     "");
  }
  Parsed logical_and() {
    return left_fold(&Parser::comparison,
                     [&]() -> std::string_view {
                       return cur().kind == TokenKind::And || at_keyword("and") ? "&&" : "";
                     },
                     "");
  }

  Parsed comparison() {
    // Takes at most one operator instead of folding: in 1 < 2 < 3 the second "<" is left over and
    // run reports it.
    Parsed left = additive();
    if (aborted_) return left;
    std::string_view op;
    switch (cur().kind) {
      case TokenKind::Lt: op = "<"; break;
      case TokenKind::Lte: op = "<="; break;
      case TokenKind::Gt: op = ">"; break;
      case TokenKind::Gte: op = ">="; break;
      case TokenKind::EqEq: op = "=="; break;
      case TokenKind::Neq: op = "!="; break;
      default: return left;
    }
    const Token& at = cur();
    advance();
    Parsed right = additive();
    return make_binary(std::string(op), std::move(left), std::move(right), at);
  }

  Parsed additive() {
    return left_fold(&Parser::multiplicative,
                     [&]() -> std::string_view {
                       if (cur().kind == TokenKind::Plus) return "+";
                       if (cur().kind == TokenKind::Minus) return "-";
                       return "";
                     },
                     "");
  }

  Parsed multiplicative() {
    return left_fold(&Parser::prefix,
                     [&]() -> std::string_view {
                       if (cur().kind == TokenKind::Star) return "*";
                       if (cur().kind == TokenKind::Slash) return "/";
                       if (cur().kind == TokenKind::Percent) return "%";
                       return "";
                     },
                     "");
  }

  Parsed prefix() {
    const Token& at = cur();
    std::string op;
    if (at.kind == TokenKind::Minus) {
      op = "-";
    } else if (at.kind == TokenKind::Not || at_keyword("not")) {
      op = "!";
    } else {
      // An operand without a prefix operator goes to power, which binds tighter, so -2^2 is -(2^2)
      // = -4.
      return power();
    }
    Nest nest(*this);
    if (aborted_) return nan_leaf();
    advance();
    Parsed operand = prefix();
    return make(std::make_unique<UnaryOpNode>(std::move(op), std::move(operand.node)), operand.depth, at);
  }

  Parsed power() {
    Parsed base = primary();
    if (aborted_ || cur().kind != TokenKind::Caret) return base;
    const Token& at = cur();
    Nest nest(*this);
    if (aborted_) return base;
    advance();
    // Reading the exponent through prefix allows 2^-1 and groups to the right: 2^3^2 is 2^(3^2) =
    // 512.
    Parsed exponent = prefix();
    return make_binary("^", std::move(base), std::move(exponent), at);
  }

  Parsed primary() {
    const Token& tok = cur();
    switch (tok.kind) {
      case TokenKind::Number: {
        advance();
        double v = kParsedNaN;
        if (!read_number(tok.value, v)) error("Invalid number '" + quote(tok) + "'", tok);
        return Parsed{std::make_unique<NumberNode>(v), 1};
      }
      case TokenKind::Identifier: {
        // A name directly followed by "(" is a call, otherwise a plain identifier. Whether the
        // name exists or the argument count fits is not checked here.
        if (peek(1).kind != TokenKind::LParen) {
          advance();
          return Parsed{std::make_unique<IdentifierNode>(tok.value), 1};
        }
        advance();
        advance();
        std::vector<NodePtr> args;
        std::size_t d = 0;
        if (cur().kind != TokenKind::RParen) {
          Parsed a = conditional();
          d = std::max(d, a.depth);
          args.push_back(std::move(a.node));
          while (!aborted_ && cur().kind == TokenKind::Comma) {
            advance();
            Parsed b = conditional();
            d = std::max(d, b.depth);
            args.push_back(std::move(b.node));
          }
        }
        expect(TokenKind::RParen);
        return make(std::make_unique<FunctionCallNode>(tok.value, std::move(args)), d, tok);
      }
      case TokenKind::LParen: {
        advance();
        Parsed inner = conditional();
        expect(TokenKind::RParen);
        // Parentheses leave no node of their own; they count towards the nesting but not the tree
        // depth.
        return inner;
      }
      default:
        error("Unexpected token '" + quote(tok) + "'", tok);
        // Skipping the offending token keeps the parse moving; at EOF advance does nothing.
        advance();
        return nan_leaf();
    }
  }

  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  std::vector<ParseError> errors_;
  std::size_t omitted_errors_ = 0;
  // Number of Nest objects now alive.
  std::size_t nesting_ = 0;
  // Once set it stays set, which also keeps the nesting message from being reported twice.
  bool aborted_ = false;
};

}  // namespace

ParseResult parse(std::string_view expression) { return Parser(tokenize(expression)).run(); }

}  // namespace tarnova::expression_calculator
