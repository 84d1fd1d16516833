/*
 * Applies elementary functions, comparisons, truth operations and clamp to whole arrays of
 * doubles. Each public operation picks an implementation by Level: the AVX-512 or AVX2 kernels in
 * detail, the SSE2 loops here, or a plain loop over the scalar library functions, which is also
 * what every level falls back to when not built for x86-64. The scalar functions define the
 * results for NaN and signed zeros that the SSE2 comparisons, truth operations and clamp
 * reproduce. The level is not checked against the processor, so callers must take it from
 * best_level or supported_levels.
 */
#include "zalvek_tarnova/lib/expression_calculator/vector_math.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

#include "zalvek_tarnova/lib/expression_calculator/vector_math_kernels.h"
#include "zalvek_tarnova/platform/instruction_level.h"

#if defined(__x86_64__)
#include <emmintrin.h>
#include <sleef.h>
#endif

namespace tarnova::expression_calculator::vector_math {

namespace {

double library(Fn1 f, double x) {
  switch (f) {
    case Fn1::Sin: return std::sin(x);
    case Fn1::Cos: return std::cos(x);
    case Fn1::Tan: return std::tan(x);
    case Fn1::Asin: return std::asin(x);
    case Fn1::Acos: return std::acos(x);
    case Fn1::Atan: return std::atan(x);
    case Fn1::Exp: return std::exp(x);
    case Fn1::Log: return std::log(x);
    case Fn1::Log10: return std::log10(x);
    case Fn1::Log2: return std::log2(x);
    case Fn1::Sqrt: return std::sqrt(x);
    case Fn1::Floor: return std::floor(x);
    case Fn1::Ceil: return std::ceil(x);
    // nearbyint rounds ties to even under the default rounding mode.
    case Fn1::Round: return std::nearbyint(x);
  }
  // Reached only by a value outside the enumeration, which passes its argument through.
  return x;
}

// For Atan2, a is the y coordinate and b the x coordinate; for a power, a is the base and b the
// exponent.
double library(Fn2 f, double a, double b) { return f == Fn2::Atan2 ? std::atan2(a, b) : std::pow(a, b); }

// The definitions of the truth operations and of clamp, one design at a time.
bool truth(double x) { return x != 0.0; }
// NaN is not equal to zero, so it counts as true and its negation is 0.
double library_not(double a) { return a == 0.0 ? 1.0 : 0.0; }
double library(Logic op, double a, double b) {
  switch (op) {
    case Logic::And: return truth(a) && truth(b) ? 1.0 : 0.0;
    case Logic::Or: return truth(a) || truth(b) ? 1.0 : 0.0;
    // Compares truth values, not numbers: 2 xor 3 is 0 because both are true.
    case Logic::Xor: return truth(a) != truth(b) ? 1.0 : 0.0;
  }
  return 0.0;
}
// With a NaN on either side every comparison gives 0 except Ne, which gives 1.
double library(Compare op, double a, double b) {
  switch (op) {
    case Compare::Lt: return a < b ? 1.0 : 0.0;
    case Compare::Le: return a <= b ? 1.0 : 0.0;
    case Compare::Gt: return a > b ? 1.0 : 0.0;
    case Compare::Ge: return a >= b ? 1.0 : 0.0;
    case Compare::Eq: return a == b ? 1.0 : 0.0;
    case Compare::Ne: return a != b ? 1.0 : 0.0;
  }
  return 0.0;
}
double library_clamp(double v, double lo, double hi) {
  // Needed because comparisons with NaN are false: a NaN bound would otherwise be ignored without
  // a trace.
  if (std::isnan(v) || std::isnan(lo) || std::isnan(hi)) return std::numeric_limits<double>::quiet_NaN();
  const double m = v < lo ? lo : v;
  // The upper bound is applied last and wins when the bounds are crossed: v = 5, lo = 10, hi = 3
  // gives m = 10 and then 3.
  return hi < m ? hi : m;
}

#if defined(__x86_64__)
// Two doubles at a time with the instructions every x86-64 processor has.
template <class F>
void sse2_loop(F f, const double* a, double* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) _mm_storeu_pd(out + i, f(_mm_loadu_pd(a + i)));
  // An odd last element is loaded alone into the low lane, so nothing is read or written past the
  // end. For n = 5 the loop handles indices 0 to 3 and this line index 4.
  if (i < n) out[i] = _mm_cvtsd_f64(f(_mm_set_sd(a[i])));
}

// Stride 1 reads consecutive values, 0 repeats one, a larger one reads every
// stride-th (a column of a row-major matrix) without a pass to gather it.
__m128d sse2_load(const double* p, std::size_t stride) {
  if (stride == 1) return _mm_loadu_pd(p);
  if (stride == 0) return _mm_set1_pd(*p);
  // Low lane p[0], high lane p[stride]: with stride 3 the first pair is elements 0 and 3, and the
  // next starts at 6.
  return _mm_loadh_pd(_mm_load_sd(p), p + stride);
}

template <class F>
void sse2_loop(F f, const double* a, std::size_t as, const double* b, std::size_t bs, double* out, std::size_t n) {
  std::size_t i = 0;
  // The pointer moves by i * stride, so a stride of 0 stays on the same value for the whole array.
  for (; i + 2 <= n; i += 2) _mm_storeu_pd(out + i, f(sse2_load(a + i * as, as), sse2_load(b + i * bs, bs)));
  if (i < n) out[i] = _mm_cvtsd_f64(f(_mm_set_sd(a[i * as]), _mm_set_sd(b[i * bs])));
}

// The u10 in a SLEEF name stands for an error bound of 1.0 ULP; square root, floor, ceil and round
// are exact. Round takes ties to even like the scalar version, so 2.5 gives 2. The Log10 case
// would leave `out` unwritten.
void apply_sse2(Fn1 f, const double* a, double* out, std::size_t n) {
  switch (f) {
    case Fn1::Sin: return sse2_loop(Sleef_sind2_u10sse2, a, out, n);
    case Fn1::Cos: return sse2_loop(Sleef_cosd2_u10sse2, a, out, n);
    case Fn1::Tan: return sse2_loop(Sleef_tand2_u10sse2, a, out, n);
    case Fn1::Asin: return sse2_loop(Sleef_asind2_u10sse2, a, out, n);
    case Fn1::Acos: return sse2_loop(Sleef_acosd2_u10sse2, a, out, n);
    case Fn1::Atan: return sse2_loop(Sleef_atand2_u10sse2, a, out, n);
    case Fn1::Exp: return sse2_loop(Sleef_expd2_u10sse2, a, out, n);
    case Fn1::Log: return sse2_loop(Sleef_logd2_u10sse2, a, out, n);
    case Fn1::Log10: break;  // never asked for: the library computes it (see apply)
    case Fn1::Log2: return sse2_loop(Sleef_log2d2_u10sse2, a, out, n);
    case Fn1::Sqrt: return sse2_loop([](__m128d v) { return _mm_sqrt_pd(v); }, a, out, n);
    case Fn1::Floor: return sse2_loop(Sleef_floord2_sse2, a, out, n);
    case Fn1::Ceil: return sse2_loop(Sleef_ceild2_sse2, a, out, n);
    case Fn1::Round: return sse2_loop(Sleef_rintd2_sse2, a, out, n);
  }
}

void apply_sse2(Fn2 f, const double* a, std::size_t as, const double* b, std::size_t bs, double* out,
                std::size_t n) {
  if (f == Fn2::Atan2) return sse2_loop(Sleef_atan2d2_u10sse2, a, as, b, bs, out, n);
  return sse2_loop(Sleef_powd2_u10sse2, a, as, b, bs, out, n);
}

// The three-operand form of the loop, with a separate stride for each input and a packed output.
template <class F>
void sse2_loop(F f, const double* a, std::size_t as, const double* b, std::size_t bs, const double* c, std::size_t cs,
               double* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    _mm_storeu_pd(out + i, f(sse2_load(a + i * as, as), sse2_load(b + i * bs, bs), sse2_load(c + i * cs, cs)));
  }
  if (i < n) out[i] = _mm_cvtsd_f64(f(_mm_set_sd(a[i * as]), _mm_set_sd(b[i * bs]), _mm_set_sd(c[i * cs])));
}

// All ones where a value is true: not equal to zero, or unordered (NaN).
__m128d sse2_truth(__m128d v) { return _mm_cmpneq_pd(v, _mm_setzero_pd()); }

void compare_sse2(Compare op, const double* a, std::size_t as, const double* b, std::size_t bs, double* out,
                  std::size_t n) {
  // A comparison yields all ones or all zeros per lane; masking the bits of 1.0 with that gives
  // 1.0 or 0.0 without a branch.
  const auto one = [](__m128d mask) { return _mm_and_pd(mask, _mm_set1_pd(1.0)); };
  const auto run = [&](auto cmp) {
    sse2_loop([&](__m128d x, __m128d y) { return one(cmp(x, y)); }, a, as, b, bs, out, n);
  };
  switch (op) {
    case Compare::Lt: return run([](__m128d x, __m128d y) { return _mm_cmplt_pd(x, y); });
    case Compare::Le: return run([](__m128d x, __m128d y) { return _mm_cmple_pd(x, y); });
    case Compare::Gt: return run([](__m128d x, __m128d y) { return _mm_cmpgt_pd(x, y); });
    case Compare::Ge: return run([](__m128d x, __m128d y) { return _mm_cmpge_pd(x, y); });
    case Compare::Eq: return run([](__m128d x, __m128d y) { return _mm_cmpeq_pd(x, y); });
    case Compare::Ne: return run([](__m128d x, __m128d y) { return _mm_cmpneq_pd(x, y); });  // true with a NaN
  }
}

void logical_not_sse2(const double* a, std::size_t as, double* out, std::size_t n) {
  // The comparison is false for NaN, which gives 0 as in library_not. For an odd last element the
  // unused high lane holds zero and would give 1.0, but only the low lane is stored.
  const auto f = [](__m128d v) { return _mm_and_pd(_mm_cmpeq_pd(v, _mm_setzero_pd()), _mm_set1_pd(1.0)); };
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) _mm_storeu_pd(out + i, f(sse2_load(a + i * as, as)));
  if (i < n) out[i] = _mm_cvtsd_f64(f(_mm_set_sd(a[i * as])));
}

void logical_sse2(Logic op, const double* a, std::size_t as, const double* b, std::size_t bs, double* out,
                  std::size_t n) {
  const auto one = [](__m128d mask) { return _mm_and_pd(mask, _mm_set1_pd(1.0)); };
  switch (op) {
    case Logic::And:
      // Both operands become masks before they are combined. A bitwise AND of the raw values would
      // be wrong: 1.0 and 2.0 share no set bits, so two true values would give 0.
      return sse2_loop([&](__m128d x, __m128d y) { return one(_mm_and_pd(sse2_truth(x), sse2_truth(y))); }, a, as,
                       b, bs, out, n);
    case Logic::Or:
      return sse2_loop([&](__m128d x, __m128d y) { return one(_mm_or_pd(sse2_truth(x), sse2_truth(y))); }, a, as, b,
                       bs, out, n);
    case Logic::Xor:
      // Two full masks cancel out, so two true operands give 0.
      return sse2_loop([&](__m128d x, __m128d y) { return one(_mm_xor_pd(sse2_truth(x), sse2_truth(y))); }, a, as,
                       b, bs, out, n);
  }
}

// maxpd(lo, v) is lo > v ? lo : v and minpd(hi, m) is hi < m ? hi : m: the
// selections of the definition, zeros of either sign included.
void clamp_sse2(const double* v, std::size_t vs, const double* lo, std::size_t ls, const double* hi, std::size_t hs,
                double* out, std::size_t n) {
  sse2_loop(
      [](__m128d x, __m128d l, __m128d h) {
        const __m128d r = _mm_min_pd(h, _mm_max_pd(l, x));
        // maxpd and minpd return their second operand when either is NaN, so a NaN in l or h would
        // vanish from r. Comparing h with itself is unordered just when h is NaN.
        const __m128d nan = _mm_or_pd(_mm_cmpunord_pd(x, l), _mm_cmpunord_pd(h, h));
        // Selects per lane with and/andnot/or, because SSE2 has no blend instruction: NaN where
        // the mask is set, r elsewhere.
        return _mm_or_pd(_mm_and_pd(nan, _mm_set1_pd(std::numeric_limits<double>::quiet_NaN())),
                         _mm_andnot_pd(nan, r));
      },
      v, vs, lo, ls, hi, hs, out, n);
}

// Every level other than sse2 counts as having AVX2 and FMA, avx512 included, so a new lower level
// would have to be excluded here.
bool has_avx2_fma() { return best_instruction_level() != InstructionLevel::sse2; }
bool has_avx512() { return best_instruction_level() == InstructionLevel::avx512; }
#endif

}  // namespace

// Tests the widest level first, since an AVX-512 processor also passes the AVX2 test.
Level best_level() {
#if defined(__x86_64__)
  if (has_avx512()) return Level::Avx512;
  return has_avx2_fma() ? Level::Avx2 : Level::Sse2;
#else
  return Level::Library;
#endif
}

// Lists the levels in ascending order, starting with Library, which works on any processor.
std::vector<Level> supported_levels() {
  std::vector<Level> out{Level::Library};
#if defined(__x86_64__)
  out.push_back(Level::Sse2);
  if (has_avx2_fma()) out.push_back(Level::Avx2);
  if (has_avx512()) out.push_back(Level::Avx512);
#endif
  return out;
}

// The returned strings are literals, so the caller need not copy or free them.
const char* level_name(Level level) {
  switch (level) {
    case Level::Library: return "library";
    case Level::Sse2: return "sse2";
    case Level::Avx2: return "avx2";
    case Level::Avx512: return "avx512";
  }
  return "?";
}

namespace {

// Runs the chosen kernel without the corrections for Log10 and Tan. Callers outside this namespace
// go through apply, which adds them and keeps Log10 away from the SSE2 switch.
void apply_vector(Fn1 f, const double* a, double* out, std::size_t n, Level level) {
#if defined(__x86_64__)
  if (level == Level::Avx512) return detail::apply_avx512(f, a, out, n);
  if (level == Level::Avx2) return detail::apply_avx2(f, a, out, n);
  if (level == Level::Sse2) return apply_sse2(f, a, out, n);
#endif
  for (std::size_t i = 0; i < n; ++i) out[i] = library(f, a[i]);
}

// The fixes below work a chunk at a time on the stack.
constexpr std::size_t kChunk = 256;

// The base-10 logarithm as the C library computes it, from the natural
// logarithm of the mantissa: y log10(2) + log(m) / ln(10) with x = 2^y m, the
// mantissa in [1, 2), or in [0.5, 1) for x below 1. The vectorised one and
// the library's each err by up to about a unit, in different places, so they
// can differ by two, and so can this formula around the vectorised natural
// logarithm; around the library's (one call, about half the cost of its
// base-10 logarithm) it gives the library's answer.
void log10_from_log(const double* a, double* out, std::size_t n) {
  constexpr double kInvLn10 = 4.34294481903251816668e-01;
  constexpr double kLog10Of2Hi = 3.01029995663611771306e-01;  // trailing bits zero: y * hi is exact
  // The part of log10(2) that the shortened high constant leaves out; their sum carries more
  // digits than one double.
  constexpr double kLog10Of2Lo = 3.69423907715893078616e-13;
  for (std::size_t i = 0; i < n; ++i) {
    double x = a[i];
    // The negated test also catches NaN, for which x > 0.0 is false. Here both logarithms agree:
    // minus infinity for zero, NaN for negatives, infinity for infinity.
    if (!(x > 0.0) || std::isinf(x)) {  // NaN, zeros, negatives, infinity: the logarithm's own answer
      out[i] = std::log(x);
      continue;
    }
    int k = 0;
    if (x < DBL_MIN) {  // subnormal: scale into the normal range first
      // Multiplying by a power of two is exact, and k = -54 takes the scaling back out of the
      // exponent. Even the smallest subnormal, 2^-1074, becomes 2^-1020, which is normal.
      x *= 0x1p54;
      k = -54;
    }
    std::uint64_t bits = std::bit_cast<std::uint64_t>(x);
    // x is positive, so the sign bit is clear and the shift leaves just the biased exponent.
    k += static_cast<int>(bits >> 52) - 1023;
    // Below 1 the mantissa is taken from [0.5, 1) and the exponent raised by one. For 0.99 this
    // gives y = 0 and m = 0.99, instead of -1 and 1.98, whose two terms would nearly cancel and
    // lose digits.
    const int below = k < 0 ? 1 : 0;
    bits = (bits & 0x000fffffffffffffULL) | (static_cast<std::uint64_t>(0x3ff - below) << 52);
    const double y = static_cast<double>(k + below);
    // For x = 1000, k = 9 and m = 1.953125: z is about 0.29073, and adding 9 * 0.30103 = 2.70927
    // gives 3. The large exact product is added last, after the small terms are summed.
    const double z = y * kLog10Of2Lo + kInvLn10 * std::log(std::bit_cast<double>(bits));
    out[i] = z + y * kLog10Of2Hi;
  }
}

// The vectorised tangent flushes subnormal arguments to zero; below 2^-27 the
// tangent of x rounds to x itself, which is what the library answers.
void tan_keeping_tiny(const double* a, double* out, std::size_t n, Level level) {
  // Keeps the arguments readable after the kernel has written its results, even if `out` is the
  // same array as `a`. It takes 256 * 8 = 2048 bytes of stack.
  double in[kChunk];
  for (std::size_t c = 0; c < n; c += kChunk) {
    // The last chunk may be short: n = 600 runs as 256, 256 and 88.
    const std::size_t len = std::min(kChunk, n - c);
    std::copy(a + c, a + c + len, in);
    // Must call apply_vector, because apply would send Tan straight back here without end.
    apply_vector(Fn1::Tan, in, out + c, len, level);
    for (std::size_t i = 0; i < len; ++i) {
      // Copying the argument also preserves the sign of a negative zero. NaN fails the test and
      // keeps the kernel's result.
      if (std::fabs(in[i]) < 0x1p-27) out[c + i] = in[i];
    }
  }
}

}  // namespace

// The Library level skips both corrections, since its results are what they aim to match. Inputs
// and outputs are consecutive here; there is no stride.
void apply(Fn1 f, const double* a, double* out, std::size_t n, Level level) {
  if (level != Level::Library && f == Fn1::Log10) return log10_from_log(a, out, n);
  if (level != Level::Library && f == Fn1::Tan) return tan_keeping_tiny(a, out, n, level);
  apply_vector(f, a, out, n, level);
}

// Element i is computed from a[i * a_stride] and b[i * b_stride] and written to out[i]. With
// stride 3 and n = 4 the indices read are 0, 3, 6 and 9; a stride of 0 needs just one value.
void apply(Fn2 f, const double* a, std::size_t a_stride, const double* b, std::size_t b_stride, double* out,
           std::size_t n, Level level) {
#if defined(__x86_64__)
  if (level == Level::Avx512) return detail::apply_avx512(f, a, a_stride, b, b_stride, out, n);
  if (level == Level::Avx2) return detail::apply_avx2(f, a, a_stride, b, b_stride, out, n);
  if (level == Level::Sse2) return apply_sse2(f, a, a_stride, b, b_stride, out, n);
#endif
  for (std::size_t i = 0; i < n; ++i) out[i] = library(f, a[i * a_stride], b[i * b_stride]);
}

// The results are doubles, 1.0 or 0.0, so they can be fed straight into the other operations as
// operands.
void compare(Compare op, const double* a, std::size_t a_stride, const double* b, std::size_t b_stride, double* out,
             std::size_t n, Level level) {
#if defined(__x86_64__)
  if (level == Level::Avx512) return detail::compare_avx512(op, a, a_stride, b, b_stride, out, n);
  if (level == Level::Avx2) return detail::compare_avx2(op, a, a_stride, b, b_stride, out, n);
  if (level == Level::Sse2) return compare_sse2(op, a, a_stride, b, b_stride, out, n);
#endif
  for (std::size_t i = 0; i < n; ++i) out[i] = library(op, a[i * a_stride], b[i * b_stride]);
}

void logical_not(const double* a, std::size_t a_stride, double* out, std::size_t n, Level level) {
#if defined(__x86_64__)
  if (level == Level::Avx512) return detail::logical_not_avx512(a, a_stride, out, n);
  if (level == Level::Avx2) return detail::logical_not_avx2(a, a_stride, out, n);
  if (level == Level::Sse2) return logical_not_sse2(a, a_stride, out, n);
#endif
  for (std::size_t i = 0; i < n; ++i) out[i] = library_not(a[i * a_stride]);
}

// Both operands are read for every element whatever the first one holds; there is no short circuit
// across the arrays.
void logical(Logic op, const double* a, std::size_t a_stride, const double* b, std::size_t b_stride, double* out,
             std::size_t n, Level level) {
#if defined(__x86_64__)
  if (level == Level::Avx512) return detail::logical_avx512(op, a, a_stride, b, b_stride, out, n);
  if (level == Level::Avx2) return detail::logical_avx2(op, a, a_stride, b, b_stride, out, n);
  if (level == Level::Sse2) return logical_sse2(op, a, a_stride, b, b_stride, out, n);
#endif
  for (std::size_t i = 0; i < n; ++i) out[i] = library(op, a[i * a_stride], b[i * b_stride]);
}

// Each bound has its own stride, so constant limits can be passed as pointers to single values
// with stride 0, while limits that vary by element use stride 1 or more.
void clamp(const double* v, std::size_t v_stride, const double* lo, std::size_t lo_stride, const double* hi,
           std::size_t hi_stride, double* out, std::size_t n, Level level) {
#if defined(__x86_64__)
  if (level == Level::Avx512) return detail::clamp_avx512(v, v_stride, lo, lo_stride, hi, hi_stride, out, n);
  if (level == Level::Avx2) return detail::clamp_avx2(v, v_stride, lo, lo_stride, hi, hi_stride, out, n);
  if (level == Level::Sse2) return clamp_sse2(v, v_stride, lo, lo_stride, hi, hi_stride, out, n);
#endif
  for (std::size_t i = 0; i < n; ++i) out[i] = library_clamp(v[i * v_stride], lo[i * lo_stride], hi[i * hi_stride]);
}

}  // namespace tarnova::expression_calculator::vector_math
