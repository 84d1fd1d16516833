#include "zalvek_tarnova/platform/quoting.h"

namespace tarnova::quoting {

namespace {
bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }
}  // namespace

std::string cut(std::string_view text, std::size_t max_chars) {
  std::size_t end = 0;
  for (std::size_t chars = 0; end < text.size(); ++chars) {
    if (chars == max_chars) return std::string(text.substr(0, end)) + "…";
    // A character is its first byte and at most three continuation bytes, so
    // malformed text is cut within four bytes per character as well.
    std::size_t next = end + 1;
    while (next < text.size() && next - end < 4 && continuation(static_cast<unsigned char>(text[next]))) ++next;
    end = next;
  }
  return std::string(text);
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += !continuation(c);
  return n;
}

std::string and_more(std::size_t omitted) { return "and " + std::to_string(omitted) + " more"; }

}  // namespace tarnova::quoting
