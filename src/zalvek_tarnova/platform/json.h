#pragma once
// JSON: one reader (RFC 8259 plus NaN/Infinity/-Infinity, bounded depth) into
// boost::json::value, and writers in three styles sharing one number rule.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zalvek_tarnova/platform/errors.h"

namespace tarnova::json {

using value = boost::json::value;
using object = boost::json::object;
using array = boost::json::array;
using string = boost::json::string;

// A document that does not parse. what() reads like
// "Expecting value: line 1 column 1 (char 0)"; positions count code points.
class ParseError : public ValueError {
 public:
  ParseError(std::string msg, std::size_t line, std::size_t column, std::size_t pos);
  const std::string& reason() const { return reason_; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }
  std::size_t pos() const { return pos_; }

 private:
  std::string reason_;
  std::size_t line_, column_, pos_;
};

struct ParseOptions {
  std::size_t max_depth = 512;     // deeper nesting is an error, never a stack overflow
  bool allow_non_finite = true;    // NaN, Infinity, -Infinity
};

// Parses a whole document; trailing non-blank text is "Extra data".
value parse(std::string_view text, const ParseOptions& options = {});

// A reading position in JSON text, for readers that take some members of a
// document straight from the text (a large matrix) and leave the rest to the
// ordinary parser. Failures are ParseErrors with positions in the whole text.
class TextCursor {
 public:
  explicit TextCursor(std::string_view text, ParseOptions options = {}) : s_(text), options_(options) {}

  std::string_view text() const { return s_; }
  std::size_t pos() const { return i_; }
  bool at_end() const { return i_ >= s_.size(); }
  // The next character, or '\0' at the end.
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void advance(std::size_t n) { i_ += n; }
  void seek(std::size_t pos) { i_ = pos; }
  void skip_ws();
  bool eat(char c);
  // Consumes `word` when the text continues with it.
  bool eat_word(std::string_view word);
  // A member name (escapes decoded), at its opening quote.
  std::string read_key();
  // The next value, parsed by the ordinary parser (depth-limited, checked).
  value read_value();
  // Steps over the next value, checking it, without building it.
  void skip_value();
  [[noreturn]] void fail(const std::string& reason) const { fail_at(reason, i_); }
  [[noreturn]] void fail_at(const std::string& reason, std::size_t at) const;

 private:
  std::string_view s_;
  ParseOptions options_;
  std::size_t i_ = 0;
};

enum class Style {
  // HTTP answers: "," and ":" separators, UTF-8 as is, non-finite numbers as null.
  Compact,
  // What the service writes itself (event stream, log lines, stored columns):
  // ", " and ": ", every non-ASCII character as \u escapes (surrogate pairs),
  // NaN / Infinity / -Infinity written as such.
  Service,
  // Service form with object members sorted by key (code-point order) at every level.
  Canonical,
};

std::string serialize(const value& v, Style style = Style::Compact);
void serialize_to(std::string& out, const value& v, Style style = Style::Compact);

// The one number-to-text rule for doubles: shortest round-trip digits;
// positional for 1e-4 <= |v| < 1e16 with ".0" on integral values, else
// exponent form with sign and at least two digits ("1e-05", "1e+16").
// Non-finite values give "NaN", "Infinity", "-Infinity".
void append_double(std::string& out, double v);
std::string format_double(double v);
// Room that write_double needs at `out`: the text takes at most 24 bytes, and
// the bytes after it, up to this bound, may be used as scratch space.
inline constexpr std::size_t kDoubleRoom = 64;
// The same text written at `out` (kDoubleRoom bytes available); returns its end.
// For writers that fill a buffer of their own instead of appending to a string.
char* write_double(char* out, double v);
void append_int(std::string& out, std::int64_t v);
void append_uint(std::string& out, std::uint64_t v);

// Whether `text` is well-formed UTF-8 (text from outside, such as a request
// path, may not be, and every answer must be).
bool is_valid_utf8(std::string_view text);
// The text with each byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// A JSON string literal (with quotes) in the given style.
void append_string(std::string& out, std::string_view s, Style style = Style::Compact);

// A large value whose text is produced piece by piece, so that an answer that
// carries it can go out while it is being written instead of being held whole.
class LargeValue {
 public:
  virtual ~LargeValue() = default;
  // Appends the next part of the text to `out`, at least about `budget` bytes
  // unless the value ends first; true once the whole value has been written.
  virtual bool write_some(std::string& out, std::size_t budget) = 0;
  // About how many bytes the whole text takes.
  virtual std::size_t size_hint() const = 0;
};

// JSON text in parts: each part's text, then (except for the last part) a
// large value still to be written after it.
struct Pieces {
  struct Part {
    std::string text;
    std::shared_ptr<LargeValue> then;
  };
  std::vector<Part> parts;
  // About how many bytes the whole text takes.
  std::size_t size_hint() const;
  // The whole text.
  std::string join() const;
};

// A row-major matrix of doubles as a list of rows, each a list of numbers:
// NaN as null; infinities as null in the Compact style, else as numbers by
// the style. `owner` keeps the values alive while the text is written.
class MatrixText : public LargeValue {
 public:
  MatrixText(const double* values, std::size_t rows, std::size_t cols, Style style,
             std::shared_ptr<const void> owner = nullptr);
  bool write_some(std::string& out, std::size_t budget) override;
  std::size_t size_hint() const override;

 private:
  const double* values_;
  std::size_t rows_, cols_;
  Style style_;
  std::shared_ptr<const void> owner_;
  std::size_t next_row_ = 0;
  bool opened_ = false;
};

// Streaming writer for large payloads (rows of a matrix...): writes straight
// into `out` without a document model. Separators and commas are handled here.
class Writer {
 public:
  explicit Writer(std::string& out, Style style = Style::Compact) : out_(out), style_(style) {}
  // A writer that leaves large values to be written later: the text written
  // so far becomes a part of `pieces` at each of them (the rest stays in `out`).
  Writer(std::string& out, Style style, std::vector<Pieces::Part>& pieces)
      : out_(out), style_(style), pieces_(&pieces) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);
  void null();
  void boolean(bool b);
  void number(double d);          // non-finite: null in Compact, NaN/Infinity otherwise
  void integer(std::int64_t i);
  void string(std::string_view s);
  void value(const json::value& v);  // a document-model value (Canonical sorts keys)
  // Already-formatted JSON text for the next value.
  void raw(std::string_view text);
  // A large value: left for later when the writer collects pieces, else written here.
  void large(std::shared_ptr<LargeValue> v);

  std::string& out() { return out_; }
  Style style() const { return style_; }

 private:
  void before_value();
  std::string& out_;
  Style style_;
  // Per open container: whether a member or element has been written yet.
  std::string has_items_;
  bool after_key_ = false;
  std::vector<Pieces::Part>* pieces_ = nullptr;
};

// Convenience accessors that throw TypeError with a readable message.
const object& as_object(const value& v, std::string_view what);
double as_double(const value& v, std::string_view what);  // int or double

}  // namespace tarnova::json
