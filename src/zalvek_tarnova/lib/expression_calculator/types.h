#pragma once
// Tokens, syntax tree and result records of the calculator language.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnova::expression_calculator {

// `Eof` is written "EOF" (the C library reserves that name for a macro).
enum class TokenKind {
  Number,
  Identifier,
  Plus,
  Minus,
  Star,
  Slash,
  Caret,
  Percent,
  Lt,
  Lte,
  Gt,
  Gte,
  EqEq,
  Neq,
  And,
  Or,
  Not,
  Question,
  Colon,
  LParen,
  RParen,
  Comma,
  Error,
  Eof,
};

// The kind's name as it appears in messages ("RParen", "EOF").
std::string_view token_kind_name(TokenKind kind);

struct Token {
  TokenKind kind;
  std::string value;  // exact text; empty for EOF
  std::size_t start;  // in code points
  std::size_t end;    // one past the last code point
  bool operator==(const Token&) const = default;
};

// Syntax tree. Every node owns its children. `type_name` names the record in
// the "Unknown AST node type" message, so trees built by hand with node kinds
// of their own fail readably.
struct Node {
  virtual ~Node() = default;
  virtual std::string type_name() const = 0;
};
using NodePtr = std::unique_ptr<Node>;

struct NumberNode final : Node {
  double value = 0.0;
  explicit NumberNode(double v) : value(v) {}
  std::string type_name() const override { return "NumberNode"; }
};

struct IdentifierNode final : Node {
  std::string name;
  explicit IdentifierNode(std::string n) : name(std::move(n)) {}
  std::string type_name() const override { return "IdentifierNode"; }
};

struct UnaryOpNode final : Node {
  std::string op;  // "-" or "!"
  NodePtr operand;
  UnaryOpNode(std::string o, NodePtr x) : op(std::move(o)), operand(std::move(x)) {}
  std::string type_name() const override { return "UnaryOpNode"; }
};

struct BinaryOpNode final : Node {
  // + - * / % ^ > >= < <= == != && || xor
  std::string op;
  NodePtr left;
  NodePtr right;
  BinaryOpNode(std::string o, NodePtr l, NodePtr r)
      : op(std::move(o)), left(std::move(l)), right(std::move(r)) {}
  // A chain a + b + c + ... hangs off `left`, as long as the expression is
  // wide: it is taken apart in a loop, not by recursion.
  ~BinaryOpNode() override {
    while (auto* next = dynamic_cast<BinaryOpNode*>(left.get())) {
      NodePtr rest = std::move(next->left);
      left = std::move(rest);
    }
  }
  std::string type_name() const override { return "BinaryOpNode"; }
};

struct TernaryNode final : Node {
  NodePtr condition;
  NodePtr true_expr;
  NodePtr false_expr;
  TernaryNode(NodePtr c, NodePtr t, NodePtr f)
      : condition(std::move(c)), true_expr(std::move(t)), false_expr(std::move(f)) {}
  std::string type_name() const override { return "TernaryNode"; }
};

struct FunctionCallNode final : Node {
  std::string name;
  std::vector<NodePtr> args;
  FunctionCallNode(std::string n, std::vector<NodePtr> a) : name(std::move(n)), args(std::move(a)) {}
  std::string type_name() const override { return "FunctionCallNode"; }
};

struct ParseError {
  std::string message;
  std::size_t position = 0;  // start of the token where the error was found
  bool operator==(const ParseError&) const = default;
};

struct ParseResult {
  NodePtr ast;  // always present after parse(), also when there are errors
  std::vector<ParseError> errors;  // the first few, in input order
  std::size_t omitted_errors = 0;  // found beyond those
};

struct EvaluationResult {
  std::vector<double> values;  // one per design, in row order
  std::vector<std::string> errors;
  bool cancelled = false;  // stopped by its cancel flag: the values mean nothing
};

// Nesting beyond this depth (parentheses, prefix operators, conditionals,
// function arguments) is refused: parsing, evaluating and destroying a tree
// recurse over its depth and must not run out of stack. A chain of binary
// operators (a + b - c * d ...) nests along its left operands, which are
// walked in loops: its length does not count.
inline constexpr std::size_t kMaxNesting = 200;
inline constexpr std::size_t kMaxTreeDepth = 1000;
inline constexpr std::string_view kNestingMessage = "Expression nested too deeply";

}  // namespace tarnova::expression_calculator
