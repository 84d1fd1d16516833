#pragma once
// Tokens, syntax tree and result records of the filter language.
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnova::expression_filter {

// `Eof` is written "EOF" (the C library reserves that name for a macro).
enum class TokenKind {
  Identifier,
  QuotedString,
  NumberLiteral,
  WildcardPattern,
  Lt,
  Lte,
  Gt,
  Gte,
  Eq,
  Neq,
  And,
  Or,
  Not,
  In,
  Pipe,
  DotDot,
  LParen,
  RParen,
  LBracket,
  RBracket,
  Whitespace,
  Error,
  Eof,
};

std::string_view token_kind_name(TokenKind kind);

struct Token {
  TokenKind kind;
  std::string value;  // exact text, quotes included; empty for EOF
  std::size_t start;  // in code points
  std::size_t end;    // one past the last code point
  bool operator==(const Token&) const = default;
};

struct ColumnRef {
  std::string raw;  // surrounding quotes removed
  bool is_wildcard = false;
  bool operator==(const ColumnRef&) const = default;
};

struct ValueNode {
  std::optional<double> numeric_value;  // absent when the text is not a number
  std::string string_value;             // surrounding quotes removed
};

// Syntax tree. `type` is the record's fixed kind text ("comparison", "range",
// ...); trees built by hand may carry kinds the evaluator does not know.
struct Node {
  virtual ~Node() = default;
  virtual std::string_view type() const = 0;
};
using NodePtr = std::unique_ptr<Node>;

struct ComparisonNode final : Node {
  ColumnRef column;
  std::string op;  // lt, lte, gt, gte, eq, neq (the record's `operator`)
  ValueNode value;
  std::string_view type() const override { return "comparison"; }
};

struct RangeNode final : Node {
  ColumnRef column;
  ValueNode low;
  ValueNode high;
  bool low_inclusive = true;
  bool high_inclusive = true;
  std::string_view type() const override { return "range"; }
};

// AND or OR of two tests. A chain a AND b OR c ... hangs off `left`, as long
// as the expression is wide: it is taken apart in a loop, not by recursion.
struct JunctionNode : Node {
  NodePtr left;
  NodePtr right;
  JunctionNode(NodePtr l, NodePtr r) : left(std::move(l)), right(std::move(r)) {}
  ~JunctionNode() override {
    while (auto* next = dynamic_cast<JunctionNode*>(left.get())) {
      NodePtr rest = std::move(next->left);
      left = std::move(rest);
    }
  }
  virtual bool is_or() const = 0;
};

struct AndNode final : JunctionNode {
  using JunctionNode::JunctionNode;
  bool is_or() const override { return false; }
  std::string_view type() const override { return "and"; }
};

struct OrNode final : JunctionNode {
  using JunctionNode::JunctionNode;
  bool is_or() const override { return true; }
  std::string_view type() const override { return "or"; }
};

struct NotNode final : Node {
  NodePtr operand;
  explicit NotNode(NodePtr x) : operand(std::move(x)) {}
  std::string_view type() const override { return "not"; }
};

struct TextSearchNode final : Node {
  std::string text;
  explicit TextSearchNode(std::string t = {}) : text(std::move(t)) {}
  std::string_view type() const override { return "textSearch"; }
};

struct ParseError {
  std::string message;
  std::size_t start = 0;  // the offending token's indices
  std::size_t end = 0;
  bool operator==(const ParseError&) const = default;
};

struct ParseResult {
  NodePtr ast;  // null when nothing could be parsed
  std::vector<ParseError> errors;  // the first few, in input order
  std::size_t omitted_errors = 0;  // found beyond those
};

struct EvaluationResult {
  std::vector<bool> mask;  // one per design, in row order
  std::vector<std::string> errors;
  bool cancelled = false;  // stopped by its cancel flag: the mask means nothing
};

// A column as the evaluator sees it: the design-id column first (`design_id`,
// short name `id`), then every column whose parameter the registry knows.
struct ColumnDescriptor {
  std::string name;
  std::string short_name;
  const double* values;  // one per design, `stride` apart
  std::size_t stride;
  bool is_design_id;
  // A categorical variable's level names by code: a comparison with one of
  // them compares with its code.
  std::vector<std::string> levels{};
};

inline constexpr std::array<std::string_view, 2> DESIGN_ID_ALIASES = {"id", "design_id"};

// Nesting beyond this depth (parentheses, NOT) is refused: parsing,
// evaluating and destroying a tree recurse over its depth and must not run out
// of stack. A chain of AND / OR nests along its left operands, which are
// walked in loops: its length does not count.
inline constexpr std::size_t kMaxNesting = 200;
inline constexpr std::size_t kMaxTreeDepth = 1000;
inline constexpr std::string_view kNestingMessage = "Expression nested too deeply";

}  // namespace tarnova::expression_filter
