/*
 * Turns setting text into typed values: one function reads a variable and parses it strictly as a
 * byte count, the other splits a string its caller already holds.
 */
#include "zalvek_tarnova/platform/environment.h"

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zalvek_tarnova/platform/errors.h"

namespace tarnova {

std::optional<std::uint64_t> byte_count_from_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  const std::string_view text(v);
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character it cannot use, so the end check is what refuses
  // "10MB"; a sign, a leading blank, an overflow and zero fail here too.
  if (ec != std::errc() || end != text.data() + text.size() || n == 0)
    throw ValueError(std::string(name) + " must be a positive whole number of bytes, got '" + std::string(text) + "'");
  return n;
}

std::vector<std::string> comma_list(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const auto comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace tarnova
