#include "zalvek_tarnova/lib/expression_filter/evaluator.h"

// The per-block loops below are the whole cost of an evaluation. GCC's -O2
// vectoriser only takes loops that need no scalar remainder, which excludes
// all of them (the block length is not a constant), so ask for its full cost model.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic")
#endif
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "zalvek_tarnova/lib/expression_calculator/unicode_text.h"
#include "zalvek_tarnova/lib/expression_filter/parser.h"
#include "zalvek_tarnova/lib/expression_filter/tokenizer.h"
#include "zalvek_tarnova/models/dataset.h"
#include "zalvek_tarnova/models/domain.h"
#include "zalvek_tarnova/platform/json.h"
#include "zalvek_tarnova/platform/quoting.h"

namespace tarnova::expression_filter {

namespace {

// Writes the text of v into `buf` (at least 32 characters) for finite values
// in the positional range; returns the length, or 0 when the general rule
// must write it. Integral values below 1e15 and decimals with at most six
// places below 1e9 have at most 15 significant digits, so that decimal
// (without trailing zeros) is the shortest text that reads back as v (15-digit
// decimals never share a double): no shortest-digits search is needed.
std::size_t short_value_text(char* buf, double v) {
  char* o = buf;
  const double a = std::fabs(v);
  if (!(a < 1e15)) return 0;  // NaN too
  // Below 1e15 the integer conversion is exact for integral values, and
  // cheaper than a call to trunc.
  const auto whole = static_cast<std::int64_t>(v);
  if (static_cast<double>(whole) == v) {
    if (v == 0.0 && std::signbit(v)) return 0;
    o = std::to_chars(o, buf + 24, whole).ptr;
    *o++ = '.';
    *o++ = '0';
    return static_cast<std::size_t>(o - buf);
  }
  if (!(a >= 1e-4 && a < 1e9)) return 0;
  // Round to an integer by the 2^52 trick (a * 1e6 < 2^52): how ties go does
  // not matter, as a tie can never divide back to a.
  constexpr double kRound = 4503599627370496.0;
  const double scaled = (a * 1e6 + kRound) - kRound;
  if (scaled / 1e6 != a) return 0;  // more places: the shortest-digits search decides
  auto r = static_cast<std::uint64_t>(scaled);
  int places = 6;
  while (r % 10 == 0) r /= 10, --places;  // not integral, so places stays above 0
  char digits[24];
  const int nd = static_cast<int>(std::to_chars(digits, digits + sizeof digits, r).ptr - digits);
  if (v < 0) *o++ = '-';
  if (nd <= places) {
    *o++ = '0';
    *o++ = '.';
    for (int i = nd; i < places; ++i) *o++ = '0';
    std::memcpy(o, digits, static_cast<std::size_t>(nd));
    o += nd;
  } else {
    std::memcpy(o, digits, static_cast<std::size_t>(nd - places));
    o += nd - places;
    *o++ = '.';
    std::memcpy(o, digits + nd - places, static_cast<std::size_t>(places));
    o += places;
  }
  return static_cast<std::size_t>(o - buf);
}

}  // namespace

// The text form of any value into `buf` (at least json::kDoubleRoom
// characters, the bytes after the text used as scratch); returns its length.
std::size_t value_text(char* buf, double v) {
  if (v != v) {
    std::memcpy(buf, "nan", 3);
    return 3;
  }
  if (std::isinf(v)) {
    std::memcpy(buf, v > 0 ? "inf" : "-inf", v > 0 ? 3 : 4);
    return v > 0 ? 3 : 4;
  }
  if (const std::size_t len = short_value_text(buf, v)) return len;
  return static_cast<std::size_t>(json::write_double(buf, v) - buf);
}

void append_value_text(std::string& out, double v) {
  char buf[32];
  if (std::isnan(v)) {
    out += "nan";
  } else if (std::isinf(v)) {
    out += v > 0 ? "inf" : "-inf";
  } else if (const std::size_t len = short_value_text(buf, v)) {
    out.append(buf, len);
  } else {
    json::append_double(out, v);
  }
}

namespace {

// Matches one code point against a set starting after '['; returns the
// position after the closing ']', or npos when the set is not closed (then
// the '[' is an ordinary character).
std::size_t match_set(const std::vector<expression_text::CodePoint>& p, std::size_t i, char32_t c, bool& matched) {
  const std::size_t n = p.size() - 1;
  bool negate = false;
  if (i < n && p[i].value == '!') {
    negate = true;
    ++i;
  }
  bool hit = false;
  bool first = true;
  while (i < n) {
    const char32_t lo = p[i].value;
    if (lo == ']' && !first) {
      matched = hit != negate;
      return i + 1;
    }
    first = false;
    if (i + 2 < n && p[i + 1].value == '-' && p[i + 2].value != ']') {
      const char32_t hi = p[i + 2].value;
      if (lo <= c && c <= hi) hit = true;
      i += 3;
    } else {
      if (c == lo) hit = true;
      ++i;
    }
  }
  return std::string::npos;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  const auto p = expression_text::decode_utf8(pattern);
  const auto t = expression_text::decode_utf8(text);
  const std::size_t pn = p.size() - 1;
  const std::size_t tn = t.size() - 1;
  std::size_t pi = 0;
  std::size_t ti = 0;
  std::size_t star = std::string::npos;  // pattern index after the last '*'
  std::size_t star_t = 0;                // text index that '*' is tried up to
  while (ti < tn) {
    bool advanced = false;
    if (pi < pn) {
      const char32_t pc = p[pi].value;
      if (pc == '*') {
        star = ++pi;
        star_t = ti;
        continue;
      }
      if (pc == '?') {
        ++pi;
        ++ti;
        advanced = true;
      } else if (pc == '[') {
        bool matched = false;
        const std::size_t next = match_set(p, pi + 1, t[ti].value, matched);
        if (next == std::string::npos) {
          if (t[ti].value == '[') {
            ++pi;
            ++ti;
            advanced = true;
          }
        } else if (matched) {
          pi = next;
          ++ti;
          advanced = true;
        }
      } else if (pc == t[ti].value) {
        ++pi;
        ++ti;
        advanced = true;
      }
    }
    if (advanced) continue;
    if (star == std::string::npos) return false;
    pi = star;
    ti = ++star_t;
  }
  while (pi < pn && p[pi].value == '*') ++pi;
  return pi == pn;
}

std::string level_refusal(std::string_view value, std::string_view column, const std::vector<std::string>& levels) {
  std::string names;
  for (const auto& l : levels) names += (names.empty() ? "" : ", ") + l;
  return "'" + quoting::cut(value, quoting::kExpressionChars) + "' is not a level of '" + std::string(column) +
         "'; its levels are " + quoting::cut(names, quoting::kExpressionChars);
}

void build_design_ids(const DataSet& dataset, std::vector<double>& ids) {
  const std::vector<std::int64_t> design_ids = dataset.design_ids();
  ids.assign(design_ids.begin(), design_ids.end());
}

std::vector<ColumnDescriptor> build_columns(const DataSet& dataset, std::vector<double>* ids) {
  std::vector<ColumnDescriptor> cols;
  const double* id_values = nullptr;
  if (ids) {
    build_design_ids(dataset, *ids);
    id_values = ids->data();
  }
  cols.push_back(ColumnDescriptor{"design_id", "id", id_values, 1, true});
  const auto& column_ids = dataset.column_ids();
  const ParameterRegistry* reg = dataset.registry().get();
  const std::size_t stride = static_cast<std::size_t>(dataset.n_columns());
  for (std::size_t c = 1; c < column_ids.size(); ++c) {
    const Parameter* p = reg ? reg->get_parameter(column_ids[c]) : nullptr;
    if (!p) continue;
    const std::size_t bar = p->name.rfind('|');
    std::string short_name = bar == std::string::npos ? p->name : p->name.substr(bar + 1);
    cols.push_back(ColumnDescriptor{p->name, std::move(short_name), dataset.data().data() + c, stride, false});
    try {
      cols.back().levels = domain_of(*p).levels;
    } catch (const ValueError&) {
      // Metadata that is no domain leaves the column a plain number column.
    }
  }
  return cols;
}

namespace {

struct EvalError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Thrown when the cancel flag is seen; not an error, so no std::exception.
struct Stopped {};

// Masks are bytes (0 or 1) while evaluating, so the loops vectorise.
using Mask = std::vector<std::uint8_t>;

// Designs are evaluated in blocks of this many (a multiple of 64): every node
// still computes its mask in one tight loop, but over a block that stays in
// cache instead of over a vector as long as the data set.
constexpr std::size_t kBlock = 4096;

// Sets bits [begin, begin + len) of `out` from a byte mask. Setting bits one by
// one through vector<bool> references costs more than the comparisons, so with
// libstdc++ whole words are written (element i is bit i % 64 of word i / 64).
void store_bits(std::vector<bool>& out, std::size_t begin, const std::uint8_t* src, std::size_t len) {
#if defined(__GLIBCXX__)
  static_assert(sizeof(std::_Bit_type) == sizeof(std::uint64_t));
  std::_Bit_type* words = out.begin()._M_p + begin / 64;  // begin is a multiple of 64
  std::size_t w = 0;
  for (; (w + 1) * 64 <= len; ++w) {
    std::uint64_t bits = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time: a byte that is not 0 gives one bit.
    const __m128i zero = _mm_setzero_si128();
    for (unsigned j = 0; j < 4; ++j) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + w * 64 + j * 16));
      const auto m = static_cast<std::uint64_t>(~_mm_movemask_epi8(_mm_cmpeq_epi8(b, zero)) & 0xffff);
      bits |= m << (16 * j);
    }
#else
    for (unsigned j = 0; j < 64; ++j) bits |= static_cast<std::uint64_t>(src[w * 64 + j] & 1) << j;
#endif
    words[w] = bits;
  }
  for (std::size_t i = w * 64; i < len; ++i) out[begin + i] = src[i] != 0;
#else
  for (std::size_t i = 0; i < len; ++i) out[begin + i] = src[i] != 0;
#endif
}

enum class Op { Lt, Lte, Gt, Gte, Eq, Neq };

// Substring test for the short texts of values (at most 24 characters): a
// plain loop beats the library search's calls for such short haystacks.
bool contains_text(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  const std::size_t last = hay.size() - needle.size();
  for (std::size_t i = 0; i <= last; ++i) {
    std::size_t k = 0;
    while (k < needle.size() && hay[i + k] == needle[k]) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

// Searches value texts for one needle. Each text (at most 24 characters)
// stands in a slot of 64 bytes whose bytes after the text are zero (pad()); no
// needle holds a zero, so the probe's windows reaching past the end never
// match. Sixteen starting positions are tried per step, each compared with
// every needle character at once.
class TextProbe {
 public:
  static constexpr std::size_t kSlot = 64;
  static_assert(kSlot >= json::kDoubleRoom, "a slot holds the number writer's scratch space");
  static constexpr std::size_t kMaxText = 24;

  explicit TextProbe(std::string_view needle) : needle_(needle) {
#if defined(__SSE2__)
    for (std::size_t k = 0; k < needle.size() && k < 16; ++k) chars_[k] = _mm_set1_epi8(needle[k]);
#endif
  }

  static void pad(char* slot, std::size_t len) {
#if defined(__SSE2__)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(slot + len), _mm_setzero_si128());
    _mm_storeu_si128(reinterpret_cast<__m128i*>(slot + len + 16), _mm_setzero_si128());
#else
    std::memset(slot + len, 0, 32);
#endif
  }

  bool contains(const char* slot, std::size_t len) const {
#if defined(__SSE2__)
    if (needle_.size() <= 16) {
      for (std::size_t base = 0; base < len; base += 16) {
        __m128i eq = _mm_set1_epi8(-1);
        for (std::size_t k = 0; k < needle_.size(); ++k) {
          const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(slot + base + k));
          eq = _mm_and_si128(eq, _mm_cmpeq_epi8(h, chars_[k]));
        }
        if (_mm_movemask_epi8(eq) != 0) return true;
      }
      return false;
    }
#endif
    return contains_text(std::string_view(slot, len), needle_);
  }

 private:
  std::string_view needle_;
#if defined(__SSE2__)
  __m128i chars_[16];  // each needle character in every byte
#endif
};

// A value compared with a bound; on two values at once (SSE2), all ones in
// each lane where the comparison on one value is true. NaN compares false,
// except with `neq`, as with the scalar operators.
template <Op kOp>
struct Compare {
  double x;
  bool operator()(double v) const {
    switch (kOp) {
      case Op::Lt: return v < x;
      case Op::Lte: return v <= x;
      case Op::Gt: return v > x;
      case Op::Gte: return v >= x;
      case Op::Eq: return v == x;
      case Op::Neq: return v != x;
    }
    return false;
  }
#if defined(__SSE2__)
  __m128d operator()(__m128d v) const {
    const __m128d b = _mm_set1_pd(x);
    switch (kOp) {
      case Op::Lt: return _mm_cmplt_pd(v, b);
      case Op::Lte: return _mm_cmple_pd(v, b);
      case Op::Gt: return _mm_cmpgt_pd(v, b);
      case Op::Gte: return _mm_cmpge_pd(v, b);
      case Op::Eq: return _mm_cmpeq_pd(v, b);
      case Op::Neq: return _mm_cmpneq_pd(v, b);
    }
    return _mm_setzero_pd();
  }
#endif
};

// A value within two bounds, each inclusive or not; NaN never is.
template <bool kLowIn, bool kHighIn>
struct InRange {
  double lo;
  double hi;
  bool operator()(double v) const { return (kLowIn ? v >= lo : v > lo) & (kHighIn ? v <= hi : v < hi); }
#if defined(__SSE2__)
  __m128d operator()(__m128d v) const {
    const __m128d l = _mm_set1_pd(lo);
    const __m128d h = _mm_set1_pd(hi);
    return _mm_and_pd(kLowIn ? _mm_cmpge_pd(v, l) : _mm_cmpgt_pd(v, l), kHighIn ? _mm_cmple_pd(v, h) : _mm_cmplt_pd(v, h));
  }
#endif
};

class Evaluator {
 public:
  Evaluator(const DataSet& ds, const std::atomic<bool>* cancel)
      : ds_(ds), n_(static_cast<std::size_t>(ds.n_designs())), cancel_(cancel) {
    columns_ = build_columns(ds, nullptr);
    if (ds.n_columns() > 0) {
      // The design ids are read where the data set keeps them (column 0) and
      // converted a block at a time, never as a whole vector.
      columns_[0].values = ds.data().data();
      columns_[0].stride = static_cast<std::size_t>(ds.n_columns());
      ids_in_place_ = true;
    }
    for (const ColumnDescriptor& c : columns_) {
      lower_names_.push_back(expression_text::to_lower(c.name));
      lower_shorts_.push_back(expression_text::to_lower(c.short_name));
    }
  }

  std::vector<bool> run(const Node* root) {
    // Failures depend only on the tree: find the first before computing, and
    // resolve every column reference once.
    check(root);
    std::vector<bool> out(n_, false);
    for (std::size_t b = 0; b < n_; b += kBlock) {
      begin_ = b;
      len_ = std::min(kBlock, n_ - b);
      Mask m = eval(root);
      store_bits(out, b, m.data(), len_);
      release(std::move(m));
    }
    return out;
  }

 private:
  Mask acquire() {
    if (pool_.empty()) return Mask(kBlock);
    Mask m = std::move(pool_.back());
    pool_.pop_back();
    return m;
  }
  void release(Mask m) { pool_.push_back(std::move(m)); }
  Mask filled(std::uint8_t v) {
    Mask m = acquire();
    std::fill(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(len_), v);
    return m;
  }

  void poll() const {
    if (cancel_ && cancel_->load(std::memory_order_relaxed)) throw Stopped{};
  }

  // The design ids are converted only when an expression reads them.
  void need_ids() {
    if (columns_[0].values == nullptr && !ids_in_place_) {
      build_design_ids(ds_, ids_);
      columns_[0].values = ids_.data();
    }
  }

  static Op parse_op(const std::string& op) {
    if (op == "lt") return Op::Lt;
    if (op == "lte") return Op::Lte;
    if (op == "gt") return Op::Gt;
    if (op == "gte") return Op::Gte;
    if (op == "eq") return Op::Eq;
    if (op == "neq") return Op::Neq;
    throw EvalError("Unknown comparison operator: " + quoting::cut(op, quoting::kExpressionChars));
  }

  void check(const Node* node) {
    if (++depth_ > kMaxTreeDepth + 1) throw EvalError(std::string(kNestingMessage));
    struct Leave {
      std::size_t& d;
      ~Leave() { --d; }
    } leave{depth_};
    if (node == nullptr) throw EvalError("Unknown AST node type: null");
    if (auto* c = dynamic_cast<const ComparisonNode*>(node)) {
      parse_op(c->op);
      const auto& cols = resolved_.emplace(node, resolve(c->column)).first->second;
      check_level(cols, c->value);
    } else if (auto* r = dynamic_cast<const RangeNode*>(node)) {
      const auto& cols = resolved_.emplace(node, resolve(r->column)).first->second;
      check_level(cols, r->low);
      check_level(cols, r->high);
    } else if (auto* j = dynamic_cast<const JunctionNode*>(node)) {
      const std::vector<const JunctionNode*> chain = left_chain(*j);
      check(chain.back()->left.get());
      for (auto link = chain.rbegin(); link != chain.rend(); ++link) check((*link)->right.get());
    } else if (auto* x = dynamic_cast<const NotNode*>(node)) {
      check(x->operand.get());
    } else if (dynamic_cast<const TextSearchNode*>(node)) {
      need_ids();
    } else {
      throw EvalError("Unknown AST node type: " + quoting::cut(node->type(), quoting::kExpressionChars));
    }
  }

  // Every node's work is bounded by one block (text search polls again per
  // design), so polling the cancel flag here bounds the work done after it is
  // set, however large the tree.
  Mask eval(const Node* node) {
    poll();
    if (auto* c = dynamic_cast<const ComparisonNode*>(node)) return comparison(*c);
    if (auto* r = dynamic_cast<const RangeNode*>(node)) return range(*r);
    if (auto* j = dynamic_cast<const JunctionNode*>(node)) {
      // The innermost left operand first, then each link's right operand, as
      // recursion would, without its depth.
      const std::vector<const JunctionNode*> chain = left_chain(*j);
      Mask l = eval(chain.back()->left.get());
      for (auto link = chain.rbegin(); link != chain.rend(); ++link) {
        Mask r = eval((*link)->right.get());
        if ((*link)->is_or())
          for (std::size_t i = 0; i < len_; ++i) l[i] |= r[i];
        else
          for (std::size_t i = 0; i < len_; ++i) l[i] &= r[i];
        release(std::move(r));
      }
      return l;
    }
    if (auto* x = dynamic_cast<const NotNode*>(node)) {
      Mask m = eval(x->operand.get());
      for (std::size_t i = 0; i < len_; ++i) m[i] ^= 1;
      return m;
    }
    return text_search(static_cast<const TextSearchNode&>(*node));  // check() admitted nothing else
  }

  // `node` and the junctions down its left operands, outermost first.
  static std::vector<const JunctionNode*> left_chain(const JunctionNode& node) {
    std::vector<const JunctionNode*> chain{&node};
    while (auto* next = dynamic_cast<const JunctionNode*>(chain.back()->left.get())) chain.push_back(next);
    return chain;
  }

  // The value a column is compared with: the code of a level of that name
  // in a categorical column, else the value's number (none for a text).
  static std::optional<double> value_for(const ColumnDescriptor& col, const ValueNode& value) {
    for (std::size_t k = 0; k < col.levels.size(); ++k)
      if (col.levels[k] == value.string_value) return static_cast<double>(k);
    return value.numeric_value;
  }

  // A text compared with categorical columns must name a level of one.
  static void check_level(const std::vector<const ColumnDescriptor*>& cols, const ValueNode& value) {
    if (value.numeric_value) return;
    const ColumnDescriptor* categorical = nullptr;
    for (const ColumnDescriptor* c : cols) {
      if (c->levels.empty()) continue;
      if (value_for(*c, value)) return;
      categorical = categorical ? categorical : c;
    }
    if (!categorical) return;
    throw EvalError(level_refusal(value.string_value, categorical->name, categorical->levels));
  }

  std::vector<const ColumnDescriptor*> resolve(const ColumnRef& ref) {
    std::vector<const ColumnDescriptor*> out = resolve_names(ref);
    if (!out.empty() && out[0] == &columns_[0]) need_ids();
    return out;
  }

  std::vector<const ColumnDescriptor*> resolve_names(const ColumnRef& ref) const {
    std::vector<const ColumnDescriptor*> out;
    const std::string key = expression_text::to_lower(ref.raw);
    if (ref.is_wildcard) {
      for (std::size_t c = 0; c < columns_.size(); ++c) {
        if (glob_match(key, lower_names_[c]) || glob_match(key, lower_shorts_[c])) out.push_back(&columns_[c]);
      }
      return out;
    }
    for (std::string_view alias : DESIGN_ID_ALIASES) {
      if (key == alias) return {&columns_[0]};
    }
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      if (lower_names_[c] == key) out.push_back(&columns_[c]);
    }
    if (!out.empty()) return out;
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      if (lower_shorts_[c] == key) out.push_back(&columns_[c]);
    }
    return out;
  }

  // The current block of a column: its values in place (`stride` apart), or
  // for the design ids read in place, their integer values in `id_block_`.
  const double* block_values(const ColumnDescriptor& col, std::size_t& stride) {
    if (!(col.is_design_id && ids_in_place_)) {
      stride = col.stride;
      return col.values + begin_ * col.stride;
    }
    if (id_block_begin_ != begin_ || id_block_.empty()) {
      id_block_.resize(kBlock);
      const double* v = col.values + begin_ * col.stride;
      for (std::size_t i = 0; i < len_; ++i) id_block_[i] = design_id_value(v[i * col.stride]);
      id_block_begin_ = begin_;
    }
    stride = 1;
    return id_block_.data();
  }

  // A design id as the data set reports it (truncated toward zero to an
  // integer, saturating; NaN as the smallest integer), as a double.
  static double design_id_value(double v) {
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    if (v != v || v <= -kLimit) return -kLimit;
    if (v >= kLimit) return kLimit;
    return static_cast<double>(static_cast<std::int64_t>(v));
  }

  // Sets (the first column) or ORs (the others) `pred(value)` over the
  // current block of a column into the mask: one pass over that column alone.
  template <class Pred>
  void or_column(Mask& m, const ColumnDescriptor& col, bool first, Pred pred) {
    std::size_t s = 1;
    const double* v = block_values(col, s);
    if (s == 1) {
      if (first) {
        compare_block<true, true>(m.data(), v, 1, len_, pred);
      } else {
        compare_block<false, true>(m.data(), v, 1, len_, pred);
      }
    } else if (first) {
      compare_block<true, false>(m.data(), v, s, len_, pred);
    } else {
      compare_block<false, false>(m.data(), v, s, len_, pred);
    }
  }

  // Eight values at a time: two per comparison instruction, their outcomes
  // gathered as bits and spread to eight mask bytes by one table lookup (the
  // compiler does not vectorise a strided read feeding bytes by itself).
  template <bool kSet, bool kContiguous, class Pred>
  static void compare_block(std::uint8_t* __restrict o, const double* __restrict v, std::size_t s, std::size_t n,
                            Pred pred) {
    std::size_t i = 0;
#if defined(__SSE2__)
    static constexpr auto kSpread = [] {
      std::array<std::uint64_t, 256> t{};
      for (unsigned b = 0; b < 256; ++b) {
        for (unsigned j = 0; j < 8; ++j) t[b] |= static_cast<std::uint64_t>((b >> j) & 1) << (8 * j);
      }
      return t;
    }();
    for (; i + 8 <= n; i += 8) {
      unsigned bits = 0;
      for (unsigned j = 0; j < 8; j += 2) {
        const __m128d two = kContiguous ? _mm_loadu_pd(v + i + j)
                                        : _mm_loadh_pd(_mm_load_sd(v + (i + j) * s), v + (i + j + 1) * s);
        bits |= static_cast<unsigned>(_mm_movemask_pd(pred(two))) << j;
      }
      std::uint64_t bytes = kSpread[bits];
      if (!kSet) {
        std::uint64_t before;
        std::memcpy(&before, o + i, 8);
        bytes |= before;
      }
      std::memcpy(o + i, &bytes, 8);
    }
#endif
    for (; i < n; ++i) {
      const auto hit = static_cast<std::uint8_t>(pred(v[i * s]));
      o[i] = kSet ? hit : static_cast<std::uint8_t>(o[i] | hit);
    }
  }

  [[gnu::noinline]] Mask comparison(const ComparisonNode& node) {
    const auto& cols = resolved_.at(&node);
    if (cols.empty()) return filled(0);
    const Op op = parse_op(node.op);
    Mask m = acquire();
    bool first = true;
    for (const ColumnDescriptor* c : cols) {
      const std::optional<double> value = value_for(*c, node.value);
      if (!value) {
        // Every column value's text form reads back as a number, so a text that
        // has no numeric reading equals none of them: `eq` matches nothing and
        // `neq` everything; the ordering operators never match text.
        if (op == Op::Neq || first)
          std::fill(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(len_), op == Op::Neq ? 1 : 0);
        first = false;
        continue;
      }
      const double x = *value;
      switch (op) {
        case Op::Lt: or_column(m, *c, first, Compare<Op::Lt>{x}); break;
        case Op::Lte: or_column(m, *c, first, Compare<Op::Lte>{x}); break;
        case Op::Gt: or_column(m, *c, first, Compare<Op::Gt>{x}); break;
        case Op::Gte: or_column(m, *c, first, Compare<Op::Gte>{x}); break;
        case Op::Eq: or_column(m, *c, first, Compare<Op::Eq>{x}); break;
        case Op::Neq: or_column(m, *c, first, Compare<Op::Neq>{x}); break;
      }
      first = false;
    }
    return m;
  }

  [[gnu::noinline]] Mask range(const RangeNode& node) {
    const auto& cols = resolved_.at(&node);
    if (cols.empty()) return filled(0);
    Mask m = filled(0);
    bool first = true;
    for (const ColumnDescriptor* c : cols) {
      const std::optional<double> low = value_for(*c, node.low), high = value_for(*c, node.high);
      if (!low || !high) continue;
      const double lo = *low, hi = *high;
      if (node.low_inclusive && node.high_inclusive) {
        or_column(m, *c, first, InRange<true, true>{lo, hi});
      } else if (node.low_inclusive) {
        or_column(m, *c, first, InRange<true, false>{lo, hi});
      } else if (node.high_inclusive) {
        or_column(m, *c, first, InRange<false, true>{lo, hi});
      } else {
        or_column(m, *c, first, InRange<false, false>{lo, hi});
      }
      first = false;
    }
    return m;
  }

  // Column by column over the block, a chunk of values at a time: first
  // their texts are written, each once and only while its design is not yet
  // selected, into slots reused for the whole evaluation; then they are
  // searched. (Searching each text straight after writing it would read it
  // back before the writes have settled, which costs more than writing it.)
  [[gnu::noinline]] Mask text_search(const TextSearchNode& node) {
    const std::string needle = expression_text::to_lower(node.text);
    if (needle.empty()) return filled(1);
    Mask m = filled(0);
    // Value texts use only these characters; any other character in the
    // search text cannot occur in any of them.
    if (needle.find_first_not_of("0123456789.-+eainf") != std::string::npos) return m;
    if (needle.size() > TextProbe::kMaxText) return m;  // longer than any value's text
    // Letters other than the exponent's 'e' occur only in "nan", "inf", "-inf".
    const bool non_finite_only = needle.find_first_of("ainf") != std::string::npos;
    const TextProbe probe(needle);
    constexpr std::size_t kChunk = 256;
    text_slots_.resize(kChunk * TextProbe::kSlot);
    char* const slots = text_slots_.data();
    std::uint8_t lens[kChunk];
    std::uint8_t* o = m.data();
    for (const ColumnDescriptor& c : columns_) {
      poll();  // a block of one column is a bounded amount of work
      std::size_t s = 1;
      const double* v = block_values(c, s);
      for (std::size_t c0 = 0; c0 < len_; c0 += kChunk) {
        const std::size_t n = std::min(kChunk, len_ - c0);
        for (std::size_t j = 0; j < n; ++j) {
          const double x = v[(c0 + j) * s];
          lens[j] = 0;
          if (o[c0 + j] || (non_finite_only && std::isfinite(x))) continue;
          char* slot = slots + j * TextProbe::kSlot;
          const std::size_t len = value_text(slot, x);
          TextProbe::pad(slot, len);
          lens[j] = static_cast<std::uint8_t>(len);
        }
        for (std::size_t j = 0; j < n; ++j) {
          if (lens[j]) o[c0 + j] = probe.contains(slots + j * TextProbe::kSlot, lens[j]);
        }
      }
    }
    return m;
  }

  const DataSet& ds_;
  std::size_t n_;
  std::vector<double> ids_;
  bool ids_in_place_ = false;
  std::vector<double> id_block_;  // the design ids of the block starting at id_block_begin_
  std::size_t id_block_begin_ = 0;
  std::vector<char> text_slots_;  // value texts being searched
  std::vector<ColumnDescriptor> columns_;
  std::vector<std::string> lower_names_;
  std::vector<std::string> lower_shorts_;
  std::unordered_map<const Node*, std::vector<const ColumnDescriptor*>> resolved_;
  std::vector<Mask> pool_;
  std::size_t depth_ = 0;
  std::size_t begin_ = 0;  // the block being computed
  std::size_t len_ = 0;
  const std::atomic<bool>* cancel_;
};

bool is_blank(std::string_view s) {
  const auto cps = expression_text::decode_utf8(s);
  for (std::size_t i = 0; i + 1 < cps.size(); ++i) {
    if (!expression_text::is_space(cps[i].value)) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  const auto cps = expression_text::decode_utf8(s);
  std::size_t b = 0;
  std::size_t e = cps.size() - 1;
  while (b < e && expression_text::is_space(cps[b].value)) ++b;
  while (e > b && expression_text::is_space(cps[e - 1].value)) --e;
  return s.substr(cps[b].byte, cps[e].byte - cps[b].byte);
}

EvaluationResult uniform(const DataSet& ds, bool selected, std::vector<std::string> errors = {}) {
  EvaluationResult r;
  r.mask.assign(static_cast<std::size_t>(ds.n_designs()), selected);
  r.errors = std::move(errors);
  return r;
}

}  // namespace

EvaluationResult evaluate(const Node* ast, const DataSet& dataset, const std::atomic<bool>* cancel) {
  try {
    EvaluationResult r;
    r.mask = Evaluator(dataset, cancel).run(ast);
    return r;
  } catch (const Stopped&) {
    EvaluationResult r = uniform(dataset, false);
    r.cancelled = true;
    return r;
  } catch (const std::exception& e) {
    return uniform(dataset, false, {e.what()});
  } catch (...) {
    return uniform(dataset, false, {"Unknown error"});
  }
}

namespace {

std::vector<std::string> error_texts(ParseResult& parsed) {
  std::vector<std::string> errors;
  for (ParseError& e : parsed.errors) errors.push_back(std::move(e.message));
  if (parsed.omitted_errors) errors.push_back(quoting::and_more(parsed.omitted_errors));
  return errors;
}

}  // namespace

std::vector<std::string> syntax_errors(std::string_view expression) {
  if (is_blank(expression)) return {};
  // Positions in the text as given, before the trim the parser reads.
  const std::size_t lead = expression.size() - std::string_view(expression).substr(expression.find_first_not_of(" \t\r\n")).size();
  ParseResult parsed = parse(tokenize(trim(expression)));
  for (ParseError& e : parsed.errors) e.message += " at position " + std::to_string(lead + e.start);
  return error_texts(parsed);
}

EvaluationResult evaluate_expression(std::string_view expression, const DataSet& dataset,
                                     const std::atomic<bool>* cancel) {
  if (is_blank(expression)) return uniform(dataset, true);
  ParseResult parsed = parse(tokenize(trim(expression)));
  if (!parsed.errors.empty()) return uniform(dataset, false, error_texts(parsed));
  if (!parsed.ast) return uniform(dataset, true);
  return evaluate(parsed.ast.get(), dataset, cancel);
}

EvaluationResult evaluate_expression(const char* expression, const DataSet& dataset,
                                     const std::atomic<bool>* cancel) {
  if (expression == nullptr) return uniform(dataset, true);
  return evaluate_expression(std::string_view(expression), dataset, cancel);
}

}  // namespace tarnova::expression_filter
