#pragma once
// Input quoted in messages. A message that quotes what it was given (an
// expression, one of its tokens, a cell or header of a file, a column name)
// quotes a bounded piece of it, and a message that lists findings lists a few:
// a huge input must not make a huge answer, nor spill a file into error texts.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnova::quoting {

// How much of an expression or one of its tokens a message quotes, in characters.
inline constexpr std::size_t kExpressionChars = 60;
// How much of a cell or a header of a file a message quotes, in characters.
inline constexpr std::size_t kCellChars = 80;
// How much of a text of an outside application (an error body, an address it
// answered with) a message quotes, in characters: at four bytes a character
// at most, such a message with its prefixes stays within 4 KiB.
inline constexpr std::size_t kOutsideTextChars = 960;
// How many findings a message lists before it only counts the others.
inline constexpr std::size_t kMaxListed = 10;

// The first `max_chars` characters (UTF-8 sequences; a stray byte counts as
// one) of `text`, followed by "…" when the text is longer.
std::string cut(std::string_view text, std::size_t max_chars);

// The number of characters (code points) of UTF-8 text, as a user counts them.
std::size_t char_count(std::string_view text);

// Appends `item` while `list` holds fewer than kMaxListed items, and counts it
// in `omitted` otherwise.
template <class T>
void add_bounded(std::vector<T>& list, std::size_t& omitted, T item) {
  if (list.size() < kMaxListed)
    list.push_back(std::move(item));
  else
    ++omitted;
}

// "and 3 more": the last entry of a list of messages that left some out.
std::string and_more(std::size_t omitted);

}  // namespace tarnova::quoting
