/*
 * Decodes UTF-8 and classifies and lower-cases characters for the calculator. Everything rests on
 * one decoder that accepts any bytes: an invalid byte becomes a marker value of its own and
 * scanning resumes at the next byte, so loops over the text always advance. ASCII is handled
 * directly, and letters beyond it go through a shared locale object.
 */
#include "zalvek_tarnova/lib/expression_calculator/unicode_text.h"

#include <locale.h>
#include <wctype.h>

namespace tarnova::expression_text {
namespace {

// The C library classifies non-ASCII characters only under a UTF-8 locale. A
// private locale object keeps the process-wide locale untouched, so callers on
// any thread see the same answers.
locale_t utf8_locale() {
  // Created once on first use, which C++ makes thread-safe, and kept for the life of the process.
  // If both spellings of the name fail it is null; then non-ASCII characters are not letters and
  // keep their case.
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (l == static_cast<locale_t>(nullptr)) {
      l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
    }
    return l;
  }();
  return loc;
}

// Excludes the surrogates, which are not characters and have no valid UTF-8 form.
bool is_unicode(char32_t c) { return c < 0x110000 && !(c >= 0xD800 && c <= 0xDFFF); }

// `c` must be a valid character. For é (0xE9) the two-byte branch gives 0xC0 | 3 = 0xC3 and 0x80 |
// 0x29 = 0xA9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes one character at `i`; returns its length in bytes (at least 1).
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len;
  char32_t c;
  // Smallest value that needs this length. The bytes C0 AF decode to 0x2F, below 0x80, and are
  // refused as an overlong form.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    // A stray continuation byte or a lead byte of F8 and above. The offset by kInvalidBase keeps
    // the byte's value; to_lower() relies on such results being at or above that base.
    out = kInvalidBase + b0;
    return 1;
  }
  // This check must come before the loop, which reads up to len - 1 bytes after the lead byte.
  if (i + len > s.size()) {
    out = kInvalidBase + b0;
    return 1;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      out = kInvalidBase + b0;
      return 1;
    }
    // Each continuation byte adds six bits: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || !is_unicode(c)) {
    out = kInvalidBase + b0;
    return 1;
  }
  out = c;
  return len;
}

}  // namespace

std::vector<CodePoint> decode_utf8(std::string_view text) {
  std::vector<CodePoint> out;
  // At most one entry per byte, plus the end entry.
  out.reserve(text.size() + 1);
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c;
    const std::size_t len = decode_one(text, i, c);
    out.push_back({c, i});
    i += len;
  }
  out.push_back({0, text.size()});
  return out;
}

// Gives the same count as decode_utf8() without its end entry, so an invalid byte counts as one.
std::size_t count_code_points(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) {
    char32_t c;
    i += decode_one(text, i, c);
  }
  return n;
}

bool is_letter(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // Keeps the marker values of invalid bytes away from the C library.
  if (!is_unicode(c)) return false;
  const locale_t loc = utf8_locale();
  return loc != static_cast<locale_t>(nullptr) && iswalpha_l(static_cast<wint_t>(c), loc) != 0;
}

bool is_letter_or_digit(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || is_letter(c);
  if (!is_unicode(c)) return false;
  const locale_t loc = utf8_locale();
  return loc != static_cast<locale_t>(nullptr) && iswalnum_l(static_cast<wint_t>(c), loc) != 0;
}

// Uses a fixed list and no locale, so the answer holds even when utf8_locale() is null.
bool is_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const locale_t loc = utf8_locale();
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += (b >= 'A' && b <= 'Z') ? static_cast<char>(b + ('a' - 'A')) : static_cast<char>(b);
      ++i;
      continue;
    }
    char32_t c;
    const std::size_t len = decode_one(text, i, c);
    if (c >= kInvalidBase || loc == static_cast<locale_t>(nullptr)) {
      // Invalid bytes are copied unchanged, since encoding their marker value would alter the
      // text.
      out.append(text.substr(i, len));
    } else {
      // Maps one character to one character, but the byte length may change, so the reserved size
      // is only an estimate.
      append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)));
    }
    i += len;
  }
  return out;
}

}  // namespace tarnova::expression_text
