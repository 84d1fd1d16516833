#pragma once
// Code-point level text helpers shared by both expression languages: their
// token positions count code points, names may be written in any script, and
// the filter compares names and text without regard to letter case.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnova::expression_text {

// One decoded character of a UTF-8 text and the byte where it starts.
struct CodePoint {
  char32_t value;
  std::size_t byte;
};

// A byte that does not start a well-formed UTF-8 sequence decodes to one
// character outside the Unicode range (kInvalidBase + byte), so malformed input
// still advances one character per byte and never reads as a letter or space.
inline constexpr char32_t kInvalidBase = 0x110000;

// Decodes `text`; the result has one entry per character plus a final entry
// {0, text.size()} marking the end.
std::vector<CodePoint> decode_utf8(std::string_view text);

std::size_t count_code_points(std::string_view text);

bool is_letter(char32_t c);
bool is_letter_or_digit(char32_t c);
// White space in the Unicode sense (what a general-purpose isspace says).
bool is_space(char32_t c);

// Lower-cases every character; malformed bytes are kept as they are.
std::string to_lower(std::string_view text);

}  // namespace tarnova::expression_text
