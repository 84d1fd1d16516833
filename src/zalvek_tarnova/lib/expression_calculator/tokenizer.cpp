/*
 * Cuts an expression into tokens in one pass from left to right. The text is first decoded to code
 * points, and at each position the scanner tries whitespace, number, identifier, two-character
 * operator and single character, in that order. Positions count code points, while each token's
 * text is copied from the original bytes. Characters that fit nowhere become Error tokens, which
 * leaves reporting them to the parser.
 */
#include "zalvek_tarnova/lib/expression_calculator/tokenizer.h"

#include "zalvek_tarnova/lib/expression_calculator/unicode_text.h"

namespace tarnova::expression_calculator {

std::string_view token_kind_name(TokenKind kind) {
  switch (kind) {
    case TokenKind::Number: return "Number";
    case TokenKind::Identifier: return "Identifier";
    case TokenKind::Plus: return "Plus";
    case TokenKind::Minus: return "Minus";
    case TokenKind::Star: return "Star";
    case TokenKind::Slash: return "Slash";
    case TokenKind::Caret: return "Caret";
    case TokenKind::Percent: return "Percent";
    case TokenKind::Lt: return "Lt";
    case TokenKind::Lte: return "Lte";
    case TokenKind::Gt: return "Gt";
    case TokenKind::Gte: return "Gte";
    case TokenKind::EqEq: return "EqEq";
    case TokenKind::Neq: return "Neq";
    case TokenKind::And: return "And";
    case TokenKind::Or: return "Or";
    case TokenKind::Not: return "Not";
    case TokenKind::Question: return "Question";
    case TokenKind::Colon: return "Colon";
    case TokenKind::LParen: return "LParen";
    case TokenKind::RParen: return "RParen";
    case TokenKind::Comma: return "Comma";
    case TokenKind::Error: return "Error";
    case TokenKind::Eof: return "EOF";
  }
  return "Error";
}

namespace {

// ASCII digits only, which are the ones strtod can read later.
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }

// `found` carries the answer; the returned kind means nothing when it is false.
TokenKind two_char_kind(char32_t a, char32_t b, bool& found) {
  found = true;
  if (a == '<' && b == '=') return TokenKind::Lte;
  if (a == '>' && b == '=') return TokenKind::Gte;
  if (a == '=' && b == '=') return TokenKind::EqEq;
  if (a == '!' && b == '=') return TokenKind::Neq;
  if (a == '<' && b == '>') return TokenKind::Neq;
  if (a == '&' && b == '&') return TokenKind::And;
  if (a == '|' && b == '|') return TokenKind::Or;
  found = false;
  return TokenKind::Error;
}

TokenKind one_char_kind(char32_t c) {
  switch (c) {
    case '+': return TokenKind::Plus;
    case '-': return TokenKind::Minus;
    case '*': return TokenKind::Star;
    case '/': return TokenKind::Slash;
    case '^': return TokenKind::Caret;
    case '%': return TokenKind::Percent;
    case '<': return TokenKind::Lt;
    case '>': return TokenKind::Gt;
    case '!': return TokenKind::Not;
    // A single '=' compares just like "==". A lone '&' or '|' has no case here and becomes an
    // Error token.
    case '=': return TokenKind::EqEq;
    case '?': return TokenKind::Question;
    case ':': return TokenKind::Colon;
    case '(': return TokenKind::LParen;
    case ')': return TokenKind::RParen;
    case ',': return TokenKind::Comma;
    default: return TokenKind::Error;
  }
}

}  // namespace

std::vector<Token> tokenize(std::string_view expression) {
  const std::vector<expression_text::CodePoint> cps = expression_text::decode_utf8(expression);
  const std::size_t n = cps.size() - 1;  // the last entry marks the end
  std::vector<Token> tokens;
  // Reads past the end give 0, which matches no character tested for, so lookahead needs no bounds
  // check.
  auto at = [&](std::size_t i) -> char32_t { return i < n ? cps[i].value : 0; };
  auto push = [&](TokenKind kind, std::size_t b, std::size_t e) {
    // `e` may equal n, because the end entry holds the text's byte length. In "é+1" the '+' is
    // code point 1 but starts at byte 2.
    tokens.push_back(Token{kind, std::string(expression.substr(cps[b].byte, cps[e].byte - cps[b].byte)), b, e});
  };

  std::size_t i = 0;
  while (i < n) {
    const char32_t c = cps[i].value;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    // ".5" and "5." are both numbers, while a '.' without a digit after it becomes an Error token.
    if (is_digit(c) || (c == '.' && is_digit(at(i + 1)))) {
      const std::size_t b = i;
      bool seen_dot = false;
      // A second dot ends the number, so "1.2.3" gives "1.2" and ".3".
      while (i < n && (is_digit(cps[i].value) || (cps[i].value == '.' && !seen_dot))) {
        if (cps[i].value == '.') seen_dot = true;
        ++i;
      }
      // The marker is taken even without digits after it: "2exp" gives the number "2e" and the
      // identifier "xp". The parser then rejects "2e".
      if (at(i) == 'e' || at(i) == 'E') {
        ++i;
        if (at(i) == '+' || at(i) == '-') ++i;
        while (i < n && is_digit(cps[i].value)) ++i;
      }
      push(TokenKind::Number, b, i);
      continue;
    }
    if (c == '_' || expression_text::is_letter(c)) {
      const std::size_t b = i;
      ++i;
      while (i < n) {
        const char32_t d = cps[i].value;
        // '|' and '.' may continue a name but not start one, so "a|b.c" is a single identifier.
        // The same holds for "a||b"; the operator needs a space before it, as in "a || b".
        if (d == '_' || d == '|' || d == '.' || expression_text::is_letter_or_digit(d)) {
          ++i;
        } else {
          break;
        }
      }
      push(TokenKind::Identifier, b, i);
      continue;
    }
    // Pairs go first, or "<=" would split into '<' and '='.
    if (i + 1 < n) {
      bool found;
      const TokenKind k = two_char_kind(c, cps[i + 1].value, found);
      if (found) {
        push(k, i, i + 2);
        i += 2;
        continue;
      }
    }
    push(one_char_kind(c), i, i + 1);
    ++i;
  }
  tokens.push_back(Token{TokenKind::Eof, std::string(), n, n});
  return tokens;
}

}  // namespace tarnova::expression_calculator
