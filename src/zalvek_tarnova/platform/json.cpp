#include "zalvek_tarnova/platform/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "zalvek_tarnova/platform/shortest_decimal.h"

namespace tarnova::json {

// ---------------------------------------------------------------------------
// Numbers

void append_int(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

namespace {

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// 10^0 ... 10^18.
constexpr auto kPow10 = [] {
  std::array<std::uint64_t, 19> p{};
  p[0] = 1;
  for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
  return p;
}();

// The eight digits of v < 10^8 as byte values 0..9, most significant in the
// lowest byte (the first in memory), computed in one register (two 4-digit
// halves, then pairs, then single digits per lane): no table, no dependent
// divisions.
inline std::uint64_t eight_digit_values(std::uint32_t v) {
  const std::uint64_t halves = (v / 10000) | (std::uint64_t{v % 10000} << 32);
  const std::uint64_t hundreds_hi = ((halves * 10486) >> 20) & ((std::uint64_t{0x7F} << 32) | 0x7F);
  const std::uint64_t pairs = ((halves - 100 * hundreds_hi) << 16) + hundreds_hi;
  std::uint64_t tens = (pairs * 103) >> 10;
  tens &= (std::uint64_t{0xF} << 48) | (std::uint64_t{0xF} << 32) | (std::uint64_t{0xF} << 16) | 0xF;
  return tens + ((pairs - 10 * tens) << 8);
}

constexpr std::uint64_t kAsciiZeros = 0x3030303030303030u;

// Decimal digits of v < 10^18 (none for 0).
inline int count_digits(std::uint64_t v) {
  const int t = ((64 - std::countl_zero(v)) * 1233) >> 12;
  return t + (v >= kPow10[t]);
}

// The shortest digits of a finite |v| (as bits without the sign): integers
// below 2^53 are their own (design ids, counts, flags: no search needed);
// zero gives a zero significand.
[[gnu::always_inline]] inline Decimal decimal_of(std::uint64_t magnitude_bits) {
  const double a = std::bit_cast<double>(magnitude_bits);
  if (a < 9007199254740992.0) {
    const auto i = static_cast<std::int64_t>(a);
    if (a == static_cast<double>(i)) return {static_cast<std::uint64_t>(i), 0};
  }
  return shortest_decimal_unstripped(magnitude_bits);
}

// A decimal's digits as text, ready to lay out: the significand scaled to
// exactly 17 digits puts the first digit and the 16 after it at fixed places
// (ASCII, in memory order, in two registers); then the number of significant
// digits (counted in those registers, so trailing zeros left by the search
// do not count) and the decimal exponent of the first digit.
struct DigitText {
  std::uint64_t head;  // digits 2..9
  std::uint64_t tail;  // digits 10..17
  int lead;            // digit 1
  int significant;
  int exp;
};

[[gnu::always_inline]] inline DigitText digit_text(Decimal d) {
  const int raw_digits = count_digits(d.significand);
  // 10^16 <= scaled < 10^17; zero stays zero, and its exponent -1 lays it out as "0.0".
  const std::uint64_t scaled = d.significand * kPow10[17 - raw_digits];
  // Two independent divisions rather than a chain of them.
  const std::uint64_t first = scaled / 10000000000000000u;
  const std::uint64_t nine = scaled / 100000000;
  const auto hi = static_cast<std::uint32_t>(nine - first * 100000000);  // digits 2..9
  const auto lo = static_cast<std::uint32_t>(scaled - nine * 100000000);  // digits 10..17
#if defined(__SSE2__)
  // Both groups of eight at once, in 16-bit lanes: each 4-digit quarter
  // spread over four lanes, divided there by 1000, 100, 10 and 1 with
  // fixed-point multiplications (the quarter pre-scaled by 4 for precision),
  // each lane minus ten times its left neighbour leaving one digit.
  const __m128i eights = _mm_set_epi64x(lo, hi);
  const __m128i upper4 = _mm_srli_epi64(_mm_mul_epu32(eights, _mm_set1_epi64x(0xD1B71759)), 45);  // / 10000
  const __m128i lower4 = _mm_sub_epi32(eights, _mm_mul_epu32(upper4, _mm_set1_epi64x(10000)));
  // 32-bit lanes: hi's upper and lower quarter, lo's upper and lower quarter; times 4.
  const __m128i quarters = _mm_slli_epi32(_mm_or_si128(upper4, _mm_slli_epi64(lower4, 32)), 2);
  const __m128i ordered = _mm_shuffle_epi32(quarters, _MM_SHUFFLE(3, 1, 2, 0));  // hi.u, lo.u, hi.l, lo.l
  const __m128i spread_hi = _mm_shufflehi_epi16(_mm_shufflelo_epi16(ordered, 0x00), 0x00);
  const __m128i spread_lo = _mm_shufflehi_epi16(_mm_shufflelo_epi16(ordered, 0xAA), 0xAA);
  const __m128i divisors = _mm_setr_epi16(8389, 5243, 13108, -32768, 8389, 5243, 13108, -32768);
  const __m128i shifts = _mm_setr_epi16(1 << 7, 1 << 11, 1 << 13, -32768, 1 << 7, 1 << 11, 1 << 13, -32768);
  const __m128i ten = _mm_set1_epi16(10);
  const auto digits_of = [&](__m128i spread) {
    const __m128i prefixes = _mm_mulhi_epu16(_mm_mulhi_epu16(spread, divisors), shifts);  // a, ab, abc, abcd
    return _mm_sub_epi16(prefixes, _mm_slli_epi64(_mm_mullo_epi16(prefixes, ten), 16));
  };
  const __m128i digits = _mm_packus_epi16(digits_of(spread_hi), digits_of(spread_lo));  // digits 2..17, one per byte
  const unsigned nonzero = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(digits, _mm_setzero_si128())));
  // The first digit, then up to the last nonzero one.
  const int significant = std::bit_width(((nonzero & 0xFFFF) << 1) | 1);
  const __m128i ascii = _mm_add_epi8(digits, _mm_set1_epi8('0'));
  return {static_cast<std::uint64_t>(_mm_cvtsi128_si64(ascii)),
          static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(ascii, ascii))),
          static_cast<int>('0' + first), significant, d.exponent + raw_digits - 1};
#else
  const std::uint64_t head = eight_digit_values(hi);
  const std::uint64_t tail = eight_digit_values(lo);
  const int significant = tail ? 17 - std::countl_zero(tail) / 8 : head ? 9 - std::countl_zero(head) / 8 : 1;
  return {head + kAsciiZeros, tail + kAsciiZeros, static_cast<int>('0' + first), significant,
          d.exponent + raw_digits - 1};
#endif
}

// The text of digit_text's result at p, by the rule declared with
// write_double; returns its end. Stores whole registers: up to 24 bytes from
// p may be written.
[[gnu::always_inline]] inline char* lay_out(char* p, const DigitText& t) {
  const int exp = t.exp;
  const int nd = t.significant;
  if (static_cast<unsigned>(exp) < 16) {
    // Positional, |v| >= 1: the point after exp digits of head:tail, the
    // digits from there on moved up one byte. Past the significant digits the
    // digits are zeros: an integral value gets its ".0" (and the zeros of its
    // integer part) from there. In 64-bit halves with masks, not branches.
    const std::uint64_t in_head = std::uint64_t{0} - (exp < 8);  // the point falls in the head
    const unsigned shift = 8 * (static_cast<unsigned>(exp) & 7);
    const std::uint64_t below = (std::uint64_t{1} << shift) - 1;
    const std::uint64_t dot = std::uint64_t{'.'} << shift;
    const std::uint64_t head_below = below | ~in_head;  // the head stays where it is when the point is in the tail
    const std::uint64_t tail_below = below & ~in_head;
    const std::uint64_t head_above = t.head & ~head_below;
    const std::uint64_t tail_above = t.tail & ~tail_below;
    const std::uint64_t text_head = (t.head & head_below) | (dot & in_head) | (head_above << 8);
    const std::uint64_t text_tail =
        (t.tail & tail_below) | (dot & ~in_head) | (tail_above << 8) | (head_above >> 56);
    p[0] = static_cast<char>(t.lead);
    std::memcpy(p + 1, &text_head, 8);
    std::memcpy(p + 9, &text_tail, 8);
    p[17] = static_cast<char>(t.tail >> 56);
    return p + std::max(nd + 1, exp + 3);
  }
  if (exp < 0 && exp >= -4) {
    std::memcpy(p, "0.000000", 8);
    p[1 - exp] = static_cast<char>(t.lead);
    std::memcpy(p + 2 - exp, &t.head, 8);
    std::memcpy(p + 10 - exp, &t.tail, 8);
    return p + 1 - exp + nd;
  }
  p[0] = static_cast<char>(t.lead);
  p[1] = '.';
  std::memcpy(p + 2, &t.head, 8);
  std::memcpy(p + 10, &t.tail, 8);
  p += nd > 1 ? nd + 1 : 1;
  p[0] = 'e';
  p[1] = exp < 0 ? '-' : '+';
  const unsigned x = static_cast<unsigned>(exp < 0 ? -exp : exp);
  if (x >= 100) {
    p[2] = static_cast<char>('0' + x / 100);
    std::memcpy(p + 3, kDigitPairs + 2 * (x % 100), 2);
    return p + 5;
  }
  std::memcpy(p + 2, kDigitPairs + 2 * x, 2);
  return p + 4;
}

constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
constexpr std::uint64_t kExponentBits = 0x7FF0000000000000u;

}  // namespace

char* write_double(char* out, double v) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
  if ((bits & kExponentBits) == kExponentBits) {
    const std::string_view text = (bits & 0x000FFFFFFFFFFFFFu) ? "NaN" : (bits >> 63) ? "-Infinity" : "Infinity";
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
  }
  *out = '-';
  return lay_out(out + (bits >> 63), digit_text(decimal_of(bits & ~kSign)));
}

void append_double(std::string& out, double v) {
  char buf[kDoubleRoom];
  out.append(buf, write_double(buf, v));
}

std::string format_double(double v) {
  std::string s;
  append_double(s, v);
  return s;
}

// ---------------------------------------------------------------------------
// Strings

namespace {

const char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned cp) {
  char b[6] = {'\\', 'u', kHex[(cp >> 12) & 15], kHex[(cp >> 8) & 15], kHex[(cp >> 4) & 15], kHex[cp & 15]};
  out.append(b, 6);
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i.
// Malformed input yields U+FFFD for one byte.
unsigned decode_utf8(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int n = 0;
  unsigned cp = 0;
  unsigned min = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 1, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 2, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 3, cp = c & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + n >= s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k <= n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += n + 1;
  return cp;
}

// Bytes that need attention in a string: quote, backslash, controls, and
// (for the ASCII-only styles) anything from 0x7F up.
struct EscapeTable {
  bool compact[256];
  bool ascii[256];
  constexpr EscapeTable() : compact(), ascii() {
    for (int c = 0; c < 256; ++c) {
      compact[c] = c < 0x20 || c == '"' || c == '\\';
      ascii[c] = compact[c] || c >= 0x7F;
    }
  }
};
constexpr EscapeTable kEscape;

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t at = i;
    // U+FFFD itself is well-formed; only a decoding failure yields it from other bytes.
    if (decode_utf8(text, i) == 0xFFFD && text.substr(at, 3) != "\xEF\xBF\xBD") return false;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out += text[i++];
      continue;
    }
    if (decode_utf8(text, i) == 0xFFFD && text.substr(at, 3) != "\xEF\xBF\xBD")
      out += "\xEF\xBF\xBD";
    else
      out.append(text.substr(at, i - at));
  }
  return out;
}

void append_string(std::string& out, std::string_view s, Style style) {
  const bool ascii = style != Style::Compact;
  const bool* table = ascii ? kEscape.ascii : kEscape.compact;
  out.push_back('"');
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    std::size_t start = i;
    while (i < n && !table[static_cast<unsigned char>(s[i])]) ++i;
    if (i > start) out.append(s.data() + start, i - start);
    if (i >= n) break;
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      default: break;
    }
    if (c < 0x80) {
      append_u_escape(out, c);
      ++i;
      continue;
    }
    unsigned cp = decode_utf8(s, i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      append_u_escape(out, 0xD800 + (cp >> 10));
      append_u_escape(out, 0xDC00 + (cp & 0x3FF));
    } else {
      append_u_escape(out, cp);
    }
  }
  out.push_back('"');
}

// ---------------------------------------------------------------------------
// Document serialisation

namespace {

void write_value(std::string& out, const value& v, Style style);

void write_styled_double(std::string& out, double d, Style style) {
  if (style == Style::Compact && !std::isfinite(d)) {
    out += "null";
    return;
  }
  append_double(out, d);
}

void write_object(std::string& out, const object& o, Style style) {
  const char* sep = style == Style::Compact ? "," : ", ";
  const char* colon = style == Style::Compact ? ":" : ": ";
  out.push_back('{');
  if (style == Style::Canonical && o.size() > 1) {
    std::vector<const object::value_type*> members;
    members.reserve(o.size());
    for (const auto& kv : o) members.push_back(&kv);
    // UTF-8 byte order is code-point order.
    std::sort(members.begin(), members.end(),
              [](auto* a, auto* b) { return a->key() < b->key(); });
    bool first = true;
    for (auto* kv : members) {
      if (!first) out += sep;
      first = false;
      append_string(out, kv->key(), style);
      out += colon;
      write_value(out, kv->value(), style);
    }
  } else {
    bool first = true;
    for (const auto& kv : o) {
      if (!first) out += sep;
      first = false;
      append_string(out, kv.key(), style);
      out += colon;
      write_value(out, kv.value(), style);
    }
  }
  out.push_back('}');
}

void write_value(std::string& out, const value& v, Style style) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: append_int(out, v.get_int64()); break;
    case boost::json::kind::uint64: append_uint(out, v.get_uint64()); break;
    case boost::json::kind::double_: write_styled_double(out, v.get_double(), style); break;
    case boost::json::kind::string: append_string(out, v.get_string(), style); break;
    case boost::json::kind::array: {
      const char* sep = style == Style::Compact ? "," : ", ";
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += sep;
        first = false;
        write_value(out, e, style);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: write_object(out, v.get_object(), style); break;
  }
}

}  // namespace

void serialize_to(std::string& out, const value& v, Style style) { write_value(out, v, style); }

std::string serialize(const value& v, Style style) {
  std::string out;
  write_value(out, v, style);
  return out;
}

// ---------------------------------------------------------------------------
// Streaming writer

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_items_.empty()) {
    if (has_items_.back()) out_ += style_ == Style::Compact ? "," : ", ";
    has_items_.back() = 1;
  }
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  has_items_.push_back(0);
}
void Writer::end_object() {
  out_.push_back('}');
  has_items_.pop_back();
}
void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  has_items_.push_back(0);
}
void Writer::end_array() {
  out_.push_back(']');
  has_items_.pop_back();
}
void Writer::key(std::string_view k) {
  before_value();
  append_string(out_, k, style_);
  out_ += style_ == Style::Compact ? ":" : ": ";
  after_key_ = true;
}
void Writer::null() {
  before_value();
  out_ += "null";
}
void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}
void Writer::number(double d) {
  before_value();
  write_styled_double(out_, d, style_);
}
void Writer::integer(std::int64_t i) {
  before_value();
  append_int(out_, i);
}
void Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s, style_);
}
void Writer::value(const json::value& v) {
  before_value();
  write_value(out_, v, style_);
}
void Writer::raw(std::string_view text) {
  before_value();
  out_ += text;
}
void Writer::large(std::shared_ptr<LargeValue> v) {
  before_value();
  if (pieces_) {
    pieces_->push_back({std::move(out_), std::move(v)});
    out_.clear();
    return;
  }
  while (!v->write_some(out_, std::numeric_limits<std::size_t>::max())) {
  }
}

// ---------------------------------------------------------------------------
// Text in pieces

std::size_t Pieces::size_hint() const {
  std::size_t n = 0;
  for (const auto& part : parts) n += part.text.size() + (part.then ? part.then->size_hint() : 0);
  return n;
}

std::string Pieces::join() const {
  std::string out;
  out.reserve(size_hint());
  for (const auto& part : parts) {
    out += part.text;
    if (part.then)
      while (!part.then->write_some(out, std::numeric_limits<std::size_t>::max())) {
      }
  }
  return out;
}

MatrixText::MatrixText(const double* values, std::size_t rows, std::size_t cols, Style style,
                       std::shared_ptr<const void> owner)
    : values_(values), rows_(rows), cols_(cols), style_(style), owner_(std::move(owner)) {}

std::size_t MatrixText::size_hint() const {
  // Full-precision values take about 20 bytes with their separator.
  return 2 + rows_ * (cols_ * 20 + 3);
}

namespace {
// Numbers per pass of the matrix writer: enough to overlap, few enough to stay in registers and L1.
constexpr std::size_t kBatch = 16;
}  // namespace

bool MatrixText::write_some(std::string& out, std::size_t budget) {
  const bool compact = style_ == Style::Compact;
  const std::size_t sep = compact ? 1 : 2;
  // The most one row can take: every number at its longest with its separator,
  // the row's brackets and separator, and the scratch room of the last number.
  const std::size_t row_room = cols_ * (24 + sep) + 2 + sep + kDoubleRoom;
  std::size_t used = out.size();
  if (budget == std::numeric_limits<std::size_t>::max()) out.reserve(used + size_hint() + kDoubleRoom);
  if (!opened_) {
    out.push_back('[');
    ++used;
    opened_ = true;
  }
  // At least one row per call.
  const std::size_t goal =
      budget > std::numeric_limits<std::size_t>::max() - used ? std::numeric_limits<std::size_t>::max() : used + budget;
  // The string is grown in steps and filled through a pointer: no check per
  // number, and the zero fill of growing happens once per step, not per row.
  while (next_row_ < rows_ && used < goal) {
    if (out.size() - used < row_room) out.resize(used + std::max<std::size_t>(row_room, std::size_t{1} << 16));
    char* p = out.data() + used;
    if (next_row_) {
      *p++ = ',';
      if (!compact) *p++ = ' ';
    }
    *p++ = '[';
    const double* row = values_ + next_row_ * cols_;
    // A row in batches, each in three passes: the digit search, the digits,
    // the text. Each pass is a short loop whose iterations do not wait on one
    // another, so the processor overlaps several numbers; done in one pass
    // per number, every number's long chain of multiplications ended in the
    // length that the next number's place depends on.
    for (std::size_t c0 = 0; c0 < cols_; c0 += kBatch) {
      const std::size_t n = std::min(kBatch, cols_ - c0);
      Decimal decimals[kBatch];
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(row[c0 + i]) & ~kSign;
        decimals[i] = (bits & kExponentBits) == kExponentBits ? Decimal{0, 0} : decimal_of(bits);
      }
      DigitText texts[kBatch];
      for (std::size_t i = 0; i < n; ++i) texts[i] = digit_text(decimals[i]);
      for (std::size_t i = 0; i < n; ++i) {
        if (c0 + i) {
          *p++ = ',';
          if (!compact) *p++ = ' ';
        }
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(row[c0 + i]);
        // NaN always, infinities in the compact style: JSON has no literal for them.
        if ((bits & kExponentBits) == kExponentBits) [[unlikely]] {
          p = compact || (bits & 0x000FFFFFFFFFFFFFu) ? std::copy_n("null", 4, p) : write_double(p, row[c0 + i]);
          continue;
        }
        *p = '-';
        p = lay_out(p + (bits >> 63), texts[i]);
      }
    }
    *p++ = ']';
    used = static_cast<std::size_t>(p - out.data());
    ++next_row_;
  }
  const bool done = next_row_ == rows_;
  if (done) {
    if (out.size() < used + 1) out.resize(used + 1);
    out[used++] = ']';
  }
  out.resize(used);
  return done;
}

// ---------------------------------------------------------------------------
// Reader

namespace {

std::string position_text(std::string_view text, std::size_t byte_pos, std::size_t& line,
                          std::size_t& column, std::size_t& pos) {
  // Positions count code points, as a reader of decoded text would.
  line = 1;
  std::size_t cp = 0, line_start_cp = 0;
  for (std::size_t i = 0; i < byte_pos && i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) == 0x80) continue;
    if (c == '\n') {
      ++line;
      line_start_cp = cp + 1;
    }
    ++cp;
  }
  pos = cp;
  column = cp - line_start_cp + 1;
  return {};
}

[[noreturn]] void fail_in(std::string_view text, std::string msg, std::size_t at) {
  std::size_t line, column, pos;
  position_text(text, at, line, column, pos);
  throw ParseError(std::move(msg), line, column, pos);
}

class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& opt, std::size_t start = 0) : s_(text), opt_(opt), i_(start) {}

  value parse_document() {
    skip_ws();
    value v = parse_value(0);
    skip_ws();
    if (i_ != s_.size()) fail("Extra data", i_);
    return v;
  }

  // One value from the current position; positions stay those of the whole text.
  value parse_one() { return parse_value(0); }
  std::size_t position() const { return i_; }

 private:
  [[noreturn]] void fail(const char* msg, std::size_t at) { fail(std::string(msg), at); }
  [[noreturn]] void fail(std::string msg, std::size_t at) { fail_in(s_, std::move(msg), at); }

  void skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t')
        ++i_;
      else
        break;
    }
  }

  bool match(std::string_view word) {
    if (s_.substr(i_, word.size()) == word) {
      i_ += word.size();
      return true;
    }
    return false;
  }

  value parse_value(std::size_t depth) {
    if (i_ >= s_.size()) fail("Expecting value", i_);
    char c = s_[i_];
    switch (c) {
      case '{': return parse_object(depth + 1);
      case '[': return parse_array(depth + 1);
      case '"': {
        value v(boost::json::string_kind);
        parse_string(v.get_string());
        return v;
      }
      case 't':
        if (match("true")) return value(true);
        break;
      case 'f':
        if (match("false")) return value(false);
        break;
      case 'n':
        if (match("null")) return value(nullptr);
        break;
      case 'N':
        if (opt_.allow_non_finite && match("NaN")) return value(std::numeric_limits<double>::quiet_NaN());
        break;
      case 'I':
        if (opt_.allow_non_finite && match("Infinity")) return value(std::numeric_limits<double>::infinity());
        break;
      case '-':
        if (opt_.allow_non_finite && s_.substr(i_, 9) == "-Infinity") {
          i_ += 9;
          return value(-std::numeric_limits<double>::infinity());
        }
        return parse_number();
      default:
        if (c >= '0' && c <= '9') return parse_number();
        break;
    }
    fail("Expecting value", i_);
  }

  value parse_number() {
    std::size_t start = i_;
    if (s_[i_] == '-') ++i_;
    if (i_ >= s_.size() || !(s_[i_] >= '0' && s_[i_] <= '9')) fail("Expecting value", start);
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    bool is_float = false;
    if (i_ + 1 < s_.size() && s_[i_] == '.' && s_[i_ + 1] >= '0' && s_[i_ + 1] <= '9') {
      is_float = true;
      i_ += 2;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      std::size_t j = i_ + 1;
      if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
      if (j < s_.size() && s_[j] >= '0' && s_[j] <= '9') {
        is_float = true;
        while (j < s_.size() && s_[j] >= '0' && s_[j] <= '9') ++j;
        i_ = j;
      }
    }
    const char* b = s_.data() + start;
    const char* e = s_.data() + i_;
    if (!is_float) {
      std::int64_t iv;
      auto r = std::from_chars(b, e, iv);
      if (r.ec == std::errc() && r.ptr == e) return value(iv);
      std::uint64_t uv;
      auto r2 = std::from_chars(b, e, uv);
      if (r2.ec == std::errc() && r2.ptr == e) return value(uv);
    }
    double d;
    auto r = std::from_chars(b, e, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Overflow reads as infinity, underflow as zero, like strtod.
      d = std::strtod(std::string(b, e).c_str(), nullptr);
    } else if (r.ec != std::errc() || r.ptr != e) {
      fail("Expecting value", start);
    }
    return value(d);
  }

  static int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool read_hex4(std::size_t at, unsigned& out) {
    if (at + 4 > s_.size()) return false;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hexval(s_[at + k]);
      if (h < 0) return false;
      v = v * 16 + static_cast<unsigned>(h);
    }
    out = v;
    return true;
  }

  template <class Text>
  static void put_utf8(Text& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Reads a string literal starting at the opening quote into `out` (a
  // std::string for keys, the value's own string otherwise: a long text is
  // held once, not copied from a buffer).
  template <class Text>
  void parse_string(Text& out) {
    std::size_t begin = i_;
    ++i_;
    while (true) {
      std::size_t run = i_;
      while (i_ < s_.size()) {
        auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c >= 0x80) {
          std::size_t j = i_;
          if (decode_utf8(s_, j) == 0xFFFD && !(s_.substr(i_, 3) == "\xEF\xBF\xBD")) {
            out.append(std::string_view(s_.data() + run, i_ - run));
            fail("Invalid UTF-8 byte", i_);
          }
          i_ = j;
          continue;
        }
        ++i_;
      }
      out.append(std::string_view(s_.data() + run, i_ - run));
      if (i_ >= s_.size()) fail("Unterminated string starting at", begin);
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return;
      }
      if (c != '\\') fail("Invalid control character at", i_);
      // escape
      if (i_ + 1 >= s_.size()) fail("Unterminated string starting at", begin);
      char e = s_[i_ + 1];
      switch (e) {
        case '"': out.push_back('"'); i_ += 2; continue;
        case '\\': out.push_back('\\'); i_ += 2; continue;
        case '/': out.push_back('/'); i_ += 2; continue;
        case 'b': out.push_back('\b'); i_ += 2; continue;
        case 'f': out.push_back('\f'); i_ += 2; continue;
        case 'n': out.push_back('\n'); i_ += 2; continue;
        case 'r': out.push_back('\r'); i_ += 2; continue;
        case 't': out.push_back('\t'); i_ += 2; continue;
        case 'u': {
          unsigned cp;
          if (!read_hex4(i_ + 2, cp)) fail("Invalid \\uXXXX escape", i_ + 1);
          std::size_t next = i_ + 6;
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(next, 2) == "\\u") {
            unsigned lo;
            if (!read_hex4(next + 2, lo)) fail("Invalid \\uXXXX escape", next + 1);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              next += 6;
            }
          }
          // A lone surrogate cannot be held in UTF-8.
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          put_utf8(out, cp);
          i_ = next;
          continue;
        }
        default: {
          std::string msg = "Invalid \\escape: '";
          msg += e;
          msg += "'";
          fail(msg, i_);
        }
      }
    }
  }

  value parse_object(std::size_t depth) {
    if (depth > opt_.max_depth) fail("Maximum nesting depth exceeded", i_);
    ++i_;
    object obj;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return value(std::move(obj));
    }
    std::string key;
    while (true) {
      if (i_ >= s_.size() || s_[i_] != '"') fail("Expecting property name enclosed in double quotes", i_);
      key.clear();
      parse_string(key);
      skip_ws();
      if (i_ >= s_.size() || s_[i_] != ':') fail("Expecting ':' delimiter", i_);
      ++i_;
      skip_ws();
      value v = parse_value(depth);
      // A repeated key keeps its first place and takes the last value.
      obj[key] = std::move(v);
      skip_ws();
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        return value(std::move(obj));
      }
      if (i_ >= s_.size() || s_[i_] != ',') fail("Expecting ',' delimiter", i_);
      ++i_;
      skip_ws();
    }
  }

  // A short array's elements gather on one stack shared by the whole
  // document and the array is made at its exact size when it closes: arrays
  // grown by doubling would leave up to half of every row of a data set
  // unused. A long array moves to a growing array of its own instead, so the
  // stack never holds a second copy of a huge one.
  value parse_array(std::size_t depth) {
    constexpr std::size_t kShortArray = 4096;
    if (depth > opt_.max_depth) fail("Maximum nesting depth exceeded", i_);
    ++i_;
    skip_ws();
    array arr;
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return value(std::move(arr));
    }
    const std::size_t base = stack_.size();
    auto move_stacked = [&] {
      arr.reserve(arr.size() + stack_.size() - base);
      for (std::size_t k = base; k < stack_.size(); ++k) arr.emplace_back(std::move(stack_[k]));
      stack_.resize(base);
    };
    bool long_array = false;
    while (true) {
      if (long_array) {
        arr.push_back(parse_value(depth));
      } else {
        stack_.push_back(parse_value(depth));
        if (stack_.size() - base == kShortArray) {
          move_stacked();
          long_array = true;
        }
      }
      skip_ws();
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        if (!long_array) move_stacked();
        return value(std::move(arr));
      }
      if (i_ >= s_.size() || s_[i_] != ',') fail("Expecting ',' delimiter", i_);
      ++i_;
      skip_ws();
    }
  }

  std::string_view s_;
  const ParseOptions& opt_;
  std::size_t i_ = 0;
  std::vector<value> stack_;
};

}  // namespace

ParseError::ParseError(std::string msg, std::size_t line, std::size_t column, std::size_t pos)
    : ValueError(msg + ": line " + std::to_string(line) + " column " + std::to_string(column) + " (char " +
                 std::to_string(pos) + ")"),
      reason_(std::move(msg)),
      line_(line),
      column_(column),
      pos_(pos) {}

value parse(std::string_view text, const ParseOptions& options) {
  Parser p(text, options);
  return p.parse_document();
}

// ---------------------------------------------------------------------------
// TextCursor

void TextCursor::skip_ws() {
  while (i_ < s_.size()) {
    const char c = s_[i_];
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
    ++i_;
  }
}

bool TextCursor::eat(char c) {
  if (i_ < s_.size() && s_[i_] == c) {
    ++i_;
    return true;
  }
  return false;
}

bool TextCursor::eat_word(std::string_view word) {
  if (s_.substr(i_, word.size()) == word) {
    i_ += word.size();
    return true;
  }
  return false;
}

void TextCursor::fail_at(const std::string& reason, std::size_t at) const { fail_in(s_, reason, at); }

std::string TextCursor::read_key() {
  if (peek() != '"') fail("Expecting property name enclosed in double quotes");
  const std::size_t start = i_;
  std::size_t j = i_ + 1;
  // Escapes, control characters and bytes beyond ASCII go through the full
  // reader, which decodes the one and refuses what is not valid JSON text.
  bool plain = true;
  while (j < s_.size() && s_[j] != '"') {
    const auto c = static_cast<unsigned char>(s_[j]);
    if (c < 0x20 || c >= 0x80) plain = false;
    if (c == '\\') {
      plain = false;
      ++j;
    }
    ++j;
  }
  if (j >= s_.size()) fail_at("Unterminated string starting at", start);
  if (plain) {
    i_ = j + 1;
    return std::string(s_.substr(start + 1, j - start - 1));
  }
  value v = read_value();
  return std::string(v.get_string());
}

value TextCursor::read_value() {
  Parser p(s_, options_, i_);
  value v = p.parse_one();
  i_ = p.position();
  return v;
}

void TextCursor::skip_value() { (void)read_value(); }

// ---------------------------------------------------------------------------

const object& as_object(const value& v, std::string_view what) {
  if (!v.is_object()) throw TypeError(std::string(what) + " must be a JSON object");
  return v.get_object();
}

double as_double(const value& v, std::string_view what) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  throw TypeError(std::string(what) + " must be a number");
}

}  // namespace tarnova::json
