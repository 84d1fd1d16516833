/*
 * Cuts a filter's text into tokens in one pass from left to right, trying in turn white space,
 * quoted text, two-character operators, single ones, numbers and words. Each branch consumes at
 * least one character, and the tokens adjoin without gaps; a character that fits nowhere becomes
 * an Error token, which the parser then reports. Positions count code points and are turned into
 * byte offsets only to copy a token's text.
 */
#include "zalvek_tarnova/lib/expression_filter/tokenizer.h"

#include "zalvek_tarnova/lib/expression_calculator/unicode_text.h"

namespace tarnova::expression_filter {

// The parser puts these names in its messages. With no default case, compilers can warn about a
// kind missing here; the final return serves values outside the enum.
std::string_view token_kind_name(TokenKind kind) {
  switch (kind) {
    case TokenKind::Identifier: return "Identifier";
    case TokenKind::QuotedString: return "QuotedString";
    case TokenKind::NumberLiteral: return "NumberLiteral";
    case TokenKind::WildcardPattern: return "WildcardPattern";
    case TokenKind::Lt: return "Lt";
    case TokenKind::Lte: return "Lte";
    case TokenKind::Gt: return "Gt";
    case TokenKind::Gte: return "Gte";
    case TokenKind::Eq: return "Eq";
    case TokenKind::Neq: return "Neq";
    case TokenKind::And: return "And";
    case TokenKind::Or: return "Or";
    case TokenKind::Not: return "Not";
    case TokenKind::In: return "In";
    case TokenKind::Pipe: return "Pipe";
    case TokenKind::DotDot: return "DotDot";
    case TokenKind::LParen: return "LParen";
    case TokenKind::RParen: return "RParen";
    case TokenKind::LBracket: return "LBracket";
    case TokenKind::RBracket: return "RBracket";
    case TokenKind::Whitespace: return "Whitespace";
    case TokenKind::Error: return "Error";
    case TokenKind::Eof: return "EOF";
  }
  return "Error";
}

namespace {

bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }

bool token_iequals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Whether a '-' here may start a negative number: only after a comparison
// operator, '..', '[' or '(' (white space between does not count).
bool after_operator(const std::vector<Token>& tokens) {
  // Anywhere else a minus becomes an Error token: "a > -5" holds the number -5, while "-5" at the
  // start of a filter gives an Error token and the number 5.
  for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
    if (it->kind == TokenKind::Whitespace) continue;
    switch (it->kind) {
      case TokenKind::Lt:
      case TokenKind::Lte:
      case TokenKind::Gt:
      case TokenKind::Gte:
      case TokenKind::Eq:
      case TokenKind::Neq:
      case TokenKind::DotDot:
      case TokenKind::LBracket:
      case TokenKind::LParen: return true;
      default: return false;
    }
  }
  return false;
}

}  // namespace

std::vector<Token> tokenize(std::string_view input) {
  const std::vector<expression_text::CodePoint> cps = expression_text::decode_utf8(input);
  // The decoder's last entry is relied on as an end mark: cps[n].byte closes the final token, and
  // empty input gives n = 0.
  const std::size_t n = cps.size() - 1;
  std::vector<Token> tokens;
  // Gives 0 past the end, which is no digit, sign or point, so looking ahead needs no bounds
  // check.
  auto at = [&](std::size_t i) -> char32_t { return i < n ? cps[i].value : 0; };
  auto text = [&](std::size_t b, std::size_t e) {
    return std::string(input.substr(cps[b].byte, cps[e].byte - cps[b].byte));
  };
  auto push = [&](TokenKind kind, std::size_t b, std::size_t e) { tokens.push_back(Token{kind, text(b, e), b, e}); };

  std::size_t i = 0;
  while (i < n) {
    const char32_t c = cps[i].value;
    const std::size_t b = i;
    if (expression_text::is_space(c)) {
      while (i < n && expression_text::is_space(cps[i].value)) ++i;
      push(TokenKind::Whitespace, b, i);
      continue;
    }
    if (c == '"') {
      ++i;
      bool star = false;
      while (i < n && cps[i].value != '"') star |= cps[i++].value == '*';
      if (i < n) ++i;  // the closing quote, when there is one
      push(star ? TokenKind::WildcardPattern : TokenKind::QuotedString, b, i);
      continue;
    }
    // Pairs are tried before single characters, or "<=" would split into '<' and an Error token.
    if (i + 1 < n) {
      const char32_t d = cps[i + 1].value;
      TokenKind k = TokenKind::Error;
      if (c == '.' && d == '.') k = TokenKind::DotDot;
      else if (c == '<' && d == '=') k = TokenKind::Lte;
      else if (c == '>' && d == '=') k = TokenKind::Gte;
      else if (c == '=' && d == '=') k = TokenKind::Eq;
      else if (c == '!' && d == '=') k = TokenKind::Neq;
      if (k != TokenKind::Error) {
        push(k, i, i + 2);
        i += 2;
        continue;
      }
    }
    TokenKind single = TokenKind::Error;
    switch (c) {
      case '<': single = TokenKind::Lt; break;
      case '>': single = TokenKind::Gt; break;
      case '(': single = TokenKind::LParen; break;
      case ')': single = TokenKind::RParen; break;
      case '[': single = TokenKind::LBracket; break;
      case ']': single = TokenKind::RBracket; break;
      case '|': single = TokenKind::Pipe; break;
      default: break;
    }
    if (single != TokenKind::Error) {
      push(single, i, i + 1);
      ++i;
      continue;
    }
    if (is_digit(c) || (c == '-' && is_digit(at(i + 1)) && after_operator(tokens))) {
      if (c == '-') ++i;
      while (i < n && is_digit(cps[i].value)) ++i;
      // A fraction needs digits after the point, so "1..5" keeps its "..".
      if (at(i) == '.' && is_digit(at(i + 1))) {
        i += 2;
        while (i < n && is_digit(cps[i].value)) ++i;
      }
      // An exponent is taken only when a digit follows: "5e3" is one number, while "5e" is the
      // number 5 and the word e.
      if (at(i) == 'e' || at(i) == 'E') {
        std::size_t j = i + 1;
        if (at(j) == '+' || at(j) == '-') ++j;
        if (is_digit(at(j))) {
          i = j;
          while (i < n && is_digit(cps[i].value)) ++i;
        }
      }
      push(TokenKind::NumberLiteral, b, i);
      continue;
    }
    if (c == '_' || expression_text::is_letter(c)) {
      bool star = false;
      ++i;
      while (i < n) {
        const char32_t d = cps[i].value;
        // '|' and '.' belong to a word once it has begun, so "a|b" is one name while "a | b" is an
        // OR, and a word used as a lower bound needs a space before '..' or quotes. A pattern that
        // starts with '*' must be quoted.
        if (d == '_' || d == '|' || d == '.' || d == '*' || expression_text::is_letter_or_digit(d)) {
          star |= d == '*';
          ++i;
        } else {
          break;
        }
      }
      const std::string word = text(b, i);
      TokenKind k = star ? TokenKind::WildcardPattern : TokenKind::Identifier;
      // Keywords match whole words in any letter case: "Android" stays an identifier, and a quoted
      // "and" never gets here.
      if (token_iequals(word, "and")) k = TokenKind::And;
      else if (token_iequals(word, "or")) k = TokenKind::Or;
      else if (token_iequals(word, "not")) k = TokenKind::Not;
      else if (token_iequals(word, "in")) k = TokenKind::In;
      tokens.push_back(Token{k, word, b, i});
      continue;
    }
    push(TokenKind::Error, i, i + 1);
    ++i;
  }
  tokens.push_back(Token{TokenKind::Eof, std::string(), n, n});
  return tokens;
}

}  // namespace tarnova::expression_filter
