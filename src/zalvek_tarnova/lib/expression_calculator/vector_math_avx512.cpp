// Compiled with -mavx512f (see the library's build file). Uses nothing of
// the standard library: an inline function instantiated here would be
// compiled for AVX-512 and could be the copy the linker keeps for everyone.
#include "zalvek_tarnova/lib/expression_calculator/vector_math_kernels.h"

#if defined(__x86_64__)
// GCC 12 reports the intrinsics' deliberately undefined registers as
// possibly uninitialised once they are inlined here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#include <sleef.h>

namespace tarnova::expression_calculator::vector_math::detail {

namespace {

// A short tail goes through the same function, padded, so that every design
// gets the same answer wherever it falls in a block.
template <class F>
void loop(F f, const double* a, double* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm512_storeu_pd(out + i, f(_mm512_loadu_pd(a + i)));
  if (i < n) {
    alignas(64) double t[8] = {};
    for (std::size_t j = 0; i + j < n; ++j) t[j] = a[i + j];
    _mm512_store_pd(t, f(_mm512_load_pd(t)));
    for (std::size_t j = 0; i + j < n; ++j) out[i + j] = t[j];
  }
}

inline __m256d load4(const double* p, std::size_t stride) {
  const __m128d lo = _mm_loadh_pd(_mm_load_sd(p), p + stride);
  const __m128d hi = _mm_loadh_pd(_mm_load_sd(p + 2 * stride), p + 3 * stride);
  return _mm256_insertf128_pd(_mm256_castpd128_pd256(lo), hi, 1);
}

// Stride 1 reads consecutive values, 0 repeats one, a larger one reads every
// stride-th (a column of a row-major matrix) without a pass to gather it.
inline __m512d load(const double* p, std::size_t stride) {
  if (stride == 1) return _mm512_loadu_pd(p);
  if (stride == 0) return _mm512_set1_pd(*p);
  return _mm512_insertf64x4(_mm512_castpd256_pd512(load4(p, stride)), load4(p + 4 * stride, stride), 1);
}

template <class F>
void loop(F f, const double* a, std::size_t as, const double* b, std::size_t bs, double* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm512_storeu_pd(out + i, f(load(a + i * as, as), load(b + i * bs, bs)));
  if (i < n) {
    alignas(64) double ta[8] = {};
    alignas(64) double tb[8] = {};
    for (std::size_t j = 0; i + j < n; ++j) {
      ta[j] = a[(i + j) * as];
      tb[j] = b[(i + j) * bs];
    }
    _mm512_store_pd(ta, f(_mm512_load_pd(ta), _mm512_load_pd(tb)));
    for (std::size_t j = 0; i + j < n; ++j) out[i + j] = ta[j];
  }
}

template <class F>
void loop(F f, const double* a, std::size_t as, double* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm512_storeu_pd(out + i, f(load(a + i * as, as)));
  if (i < n) {
    alignas(64) double t[8] = {};
    for (std::size_t j = 0; i + j < n; ++j) t[j] = a[(i + j) * as];
    _mm512_store_pd(t, f(_mm512_load_pd(t)));
    for (std::size_t j = 0; i + j < n; ++j) out[i + j] = t[j];
  }
}

template <class F>
void loop(F f, const double* a, std::size_t as, const double* b, std::size_t bs, const double* c, std::size_t cs,
          double* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm512_storeu_pd(out + i, f(load(a + i * as, as), load(b + i * bs, bs), load(c + i * cs, cs)));
  }
  if (i < n) {
    alignas(64) double ta[8] = {};
    alignas(64) double tb[8] = {};
    alignas(64) double tc[8] = {};
    for (std::size_t j = 0; i + j < n; ++j) {
      ta[j] = a[(i + j) * as];
      tb[j] = b[(i + j) * bs];
      tc[j] = c[(i + j) * cs];
    }
    _mm512_store_pd(ta, f(_mm512_load_pd(ta), _mm512_load_pd(tb), _mm512_load_pd(tc)));
    for (std::size_t j = 0; i + j < n; ++j) out[i + j] = ta[j];
  }
}

// Set where a value is true: not equal to zero, or unordered (NaN).
inline __mmask8 truth(__m512d v) { return _mm512_cmp_pd_mask(v, _mm512_setzero_pd(), _CMP_NEQ_UQ); }
inline __m512d one_where(__mmask8 mask) { return _mm512_maskz_mov_pd(mask, _mm512_set1_pd(1.0)); }

}  // namespace

// The ordered, quiet predicates are C's comparisons (false with a NaN); not
// equal is the unordered one (true with a NaN).
template <int kPredicate>
void compare_loop(const double* a, std::size_t as, const double* b, std::size_t bs, double* out, std::size_t n) {
  loop([](__m512d x, __m512d y) { return one_where(_mm512_cmp_pd_mask(x, y, kPredicate)); }, a, as, b, bs, out, n);
}

void compare_avx512(Compare op, const double* a, std::size_t as, const double* b, std::size_t bs, double* out,
                    std::size_t n) {
  switch (op) {
    case Compare::Lt: return compare_loop<_CMP_LT_OQ>(a, as, b, bs, out, n);
    case Compare::Le: return compare_loop<_CMP_LE_OQ>(a, as, b, bs, out, n);
    case Compare::Gt: return compare_loop<_CMP_GT_OQ>(a, as, b, bs, out, n);
    case Compare::Ge: return compare_loop<_CMP_GE_OQ>(a, as, b, bs, out, n);
    case Compare::Eq: return compare_loop<_CMP_EQ_OQ>(a, as, b, bs, out, n);
    case Compare::Ne: return compare_loop<_CMP_NEQ_UQ>(a, as, b, bs, out, n);
  }
}

void logical_not_avx512(const double* a, std::size_t as, double* out, std::size_t n) {
  loop([](__m512d v) { return one_where(_mm512_cmp_pd_mask(v, _mm512_setzero_pd(), _CMP_EQ_OQ)); }, a, as, out, n);
}

void logical_avx512(Logic op, const double* a, std::size_t as, const double* b, std::size_t bs, double* out,
                    std::size_t n) {
  switch (op) {
    case Logic::And:
      return loop([](__m512d x, __m512d y) { return one_where(static_cast<__mmask8>(truth(x) & truth(y))); }, a, as,
                  b, bs, out, n);
    case Logic::Or:
      return loop([](__m512d x, __m512d y) { return one_where(static_cast<__mmask8>(truth(x) | truth(y))); }, a, as,
                  b, bs, out, n);
    case Logic::Xor:
      return loop([](__m512d x, __m512d y) { return one_where(static_cast<__mmask8>(truth(x) ^ truth(y))); }, a, as,
                  b, bs, out, n);
  }
}

// vmaxpd(lo, v) is lo > v ? lo : v and vminpd(hi, m) is hi < m ? hi : m: the
// selections of the definition, zeros of either sign included.
void clamp_avx512(const double* v, std::size_t vs, const double* lo, std::size_t ls, const double* hi,
                  std::size_t hs, double* out, std::size_t n) {
  loop(
      [](__m512d x, __m512d l, __m512d h) {
        const __m512d r = _mm512_min_pd(h, _mm512_max_pd(l, x));
        const __mmask8 nan = static_cast<__mmask8>(_mm512_cmp_pd_mask(x, l, _CMP_UNORD_Q) |
                                                   _mm512_cmp_pd_mask(h, h, _CMP_UNORD_Q));
        return _mm512_mask_blend_pd(nan, r, _mm512_set1_pd(__builtin_nan("")));
      },
      v, vs, lo, ls, hi, hs, out, n);
}

void apply_avx512(Fn1 f, const double* a, double* out, std::size_t n) {
  switch (f) {
    case Fn1::Sin: return loop(Sleef_sind8_u10avx512f, a, out, n);
    case Fn1::Cos: return loop(Sleef_cosd8_u10avx512f, a, out, n);
    case Fn1::Tan: return loop(Sleef_tand8_u10avx512f, a, out, n);
    case Fn1::Asin: return loop(Sleef_asind8_u10avx512f, a, out, n);
    case Fn1::Acos: return loop(Sleef_acosd8_u10avx512f, a, out, n);
    case Fn1::Atan: return loop(Sleef_atand8_u10avx512f, a, out, n);
    case Fn1::Exp: return loop(Sleef_expd8_u10avx512f, a, out, n);
    case Fn1::Log: return loop(Sleef_logd8_u10avx512f, a, out, n);
    case Fn1::Log10: break;  // never asked for: the library computes it
    case Fn1::Log2: return loop(Sleef_log2d8_u10avx512f, a, out, n);
    case Fn1::Sqrt: return loop([](__m512d v) { return _mm512_sqrt_pd(v); }, a, out, n);
    case Fn1::Floor: return loop([](__m512d v) { return _mm512_roundscale_pd(v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }, a, out, n);
    case Fn1::Ceil: return loop([](__m512d v) { return _mm512_roundscale_pd(v, _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC); }, a, out, n);
    case Fn1::Round:
      return loop([](__m512d v) { return _mm512_roundscale_pd(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }, a, out, n);
  }
}

void apply_avx512(Fn2 f, const double* a, std::size_t as, const double* b, std::size_t bs, double* out,
                std::size_t n) {
  if (f == Fn2::Atan2) return loop(Sleef_atan2d8_u10avx512f, a, as, b, bs, out, n);
  return loop(Sleef_powd8_u10avx512f, a, as, b, bs, out, n);
}

}  // namespace tarnova::expression_calculator::vector_math::detail
#endif
