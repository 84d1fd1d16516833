// Compiled with -mavx2 -mfma (see the library's build file). Uses nothing of
// the standard library: an inline function instantiated here would be
// compiled for AVX2 and could be the copy the linker keeps for everyone.
#include "zalvek_tarnova/lib/expression_calculator/vector_math_kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>
#include <sleef.h>

namespace tarnova::expression_calculator::vector_math::detail {

namespace {

// A short tail goes through the same function, padded, so that every design
// gets the same answer wherever it falls in a block.
template <class F>
void loop(F f, const double* a, double* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) _mm256_storeu_pd(out + i, f(_mm256_loadu_pd(a + i)));
  if (i < n) {
    alignas(32) double t[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t j = 0; i + j < n; ++j) t[j] = a[i + j];
    _mm256_store_pd(t, f(_mm256_load_pd(t)));
    for (std::size_t j = 0; i + j < n; ++j) out[i + j] = t[j];
  }
}

// Stride 1 reads consecutive values, 0 repeats one, a larger one reads every
// stride-th (a column of a row-major matrix) without a pass to gather it.
inline __m256d load(const double* p, std::size_t stride) {
  if (stride == 1) return _mm256_loadu_pd(p);
  if (stride == 0) return _mm256_broadcast_sd(p);
  const __m128d lo = _mm_loadh_pd(_mm_load_sd(p), p + stride);
  const __m128d hi = _mm_loadh_pd(_mm_load_sd(p + 2 * stride), p + 3 * stride);
  return _mm256_insertf128_pd(_mm256_castpd128_pd256(lo), hi, 1);
}

template <class F>
void loop(F f, const double* a, std::size_t as, const double* b, std::size_t bs, double* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) _mm256_storeu_pd(out + i, f(load(a + i * as, as), load(b + i * bs, bs)));
  if (i < n) {
    alignas(32) double ta[4] = {0.0, 0.0, 0.0, 0.0};
    alignas(32) double tb[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t j = 0; i + j < n; ++j) {
      ta[j] = a[(i + j) * as];
      tb[j] = b[(i + j) * bs];
    }
    _mm256_store_pd(ta, f(_mm256_load_pd(ta), _mm256_load_pd(tb)));
    for (std::size_t j = 0; i + j < n; ++j) out[i + j] = ta[j];
  }
}

template <class F>
void loop(F f, const double* a, std::size_t as, double* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) _mm256_storeu_pd(out + i, f(load(a + i * as, as)));
  if (i < n) {
    alignas(32) double t[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t j = 0; i + j < n; ++j) t[j] = a[(i + j) * as];
    _mm256_store_pd(t, f(_mm256_load_pd(t)));
    for (std::size_t j = 0; i + j < n; ++j) out[i + j] = t[j];
  }
}

template <class F>
void loop(F f, const double* a, std::size_t as, const double* b, std::size_t bs, const double* c, std::size_t cs,
          double* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    _mm256_storeu_pd(out + i, f(load(a + i * as, as), load(b + i * bs, bs), load(c + i * cs, cs)));
  }
  if (i < n) {
    alignas(32) double ta[4] = {0.0, 0.0, 0.0, 0.0};
    alignas(32) double tb[4] = {0.0, 0.0, 0.0, 0.0};
    alignas(32) double tc[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t j = 0; i + j < n; ++j) {
      ta[j] = a[(i + j) * as];
      tb[j] = b[(i + j) * bs];
      tc[j] = c[(i + j) * cs];
    }
    _mm256_store_pd(ta, f(_mm256_load_pd(ta), _mm256_load_pd(tb), _mm256_load_pd(tc)));
    for (std::size_t j = 0; i + j < n; ++j) out[i + j] = ta[j];
  }
}

// All ones where a value is true: not equal to zero, or unordered (NaN).
inline __m256d truth(__m256d v) { return _mm256_cmp_pd(v, _mm256_setzero_pd(), _CMP_NEQ_UQ); }
inline __m256d one_where(__m256d mask) { return _mm256_and_pd(mask, _mm256_set1_pd(1.0)); }

}  // namespace

// The ordered, quiet predicates are C's comparisons (false with a NaN); not
// equal is the unordered one (true with a NaN).
template <int kPredicate>
void compare_loop(const double* a, std::size_t as, const double* b, std::size_t bs, double* out, std::size_t n) {
  loop([](__m256d x, __m256d y) { return one_where(_mm256_cmp_pd(x, y, kPredicate)); }, a, as, b, bs, out, n);
}

void compare_avx2(Compare op, const double* a, std::size_t as, const double* b, std::size_t bs, double* out,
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

void logical_not_avx2(const double* a, std::size_t as, double* out, std::size_t n) {
  loop([](__m256d v) { return one_where(_mm256_cmp_pd(v, _mm256_setzero_pd(), _CMP_EQ_OQ)); }, a, as, out, n);
}

void logical_avx2(Logic op, const double* a, std::size_t as, const double* b, std::size_t bs, double* out,
                  std::size_t n) {
  switch (op) {
    case Logic::And:
      return loop([](__m256d x, __m256d y) { return one_where(_mm256_and_pd(truth(x), truth(y))); }, a, as, b, bs,
                  out, n);
    case Logic::Or:
      return loop([](__m256d x, __m256d y) { return one_where(_mm256_or_pd(truth(x), truth(y))); }, a, as, b, bs,
                  out, n);
    case Logic::Xor:
      return loop([](__m256d x, __m256d y) { return one_where(_mm256_xor_pd(truth(x), truth(y))); }, a, as, b, bs,
                  out, n);
  }
}

// vmaxpd(lo, v) is lo > v ? lo : v and vminpd(hi, m) is hi < m ? hi : m: the
// selections of the definition, zeros of either sign included.
void clamp_avx2(const double* v, std::size_t vs, const double* lo, std::size_t ls, const double* hi, std::size_t hs,
                double* out, std::size_t n) {
  loop(
      [](__m256d x, __m256d l, __m256d h) {
        const __m256d r = _mm256_min_pd(h, _mm256_max_pd(l, x));
        const __m256d nan = _mm256_or_pd(_mm256_cmp_pd(x, l, _CMP_UNORD_Q), _mm256_cmp_pd(h, h, _CMP_UNORD_Q));
        return _mm256_blendv_pd(r, _mm256_set1_pd(__builtin_nan("")), nan);
      },
      v, vs, lo, ls, hi, hs, out, n);
}

void apply_avx2(Fn1 f, const double* a, double* out, std::size_t n) {
  switch (f) {
    case Fn1::Sin: return loop(Sleef_sind4_u10avx2, a, out, n);
    case Fn1::Cos: return loop(Sleef_cosd4_u10avx2, a, out, n);
    case Fn1::Tan: return loop(Sleef_tand4_u10avx2, a, out, n);
    case Fn1::Asin: return loop(Sleef_asind4_u10avx2, a, out, n);
    case Fn1::Acos: return loop(Sleef_acosd4_u10avx2, a, out, n);
    case Fn1::Atan: return loop(Sleef_atand4_u10avx2, a, out, n);
    case Fn1::Exp: return loop(Sleef_expd4_u10avx2, a, out, n);
    case Fn1::Log: return loop(Sleef_logd4_u10avx2, a, out, n);
    case Fn1::Log10: break;  // never asked for: the library computes it
    case Fn1::Log2: return loop(Sleef_log2d4_u10avx2, a, out, n);
    case Fn1::Sqrt: return loop([](__m256d v) { return _mm256_sqrt_pd(v); }, a, out, n);
    case Fn1::Floor: return loop([](__m256d v) { return _mm256_round_pd(v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }, a, out, n);
    case Fn1::Ceil: return loop([](__m256d v) { return _mm256_round_pd(v, _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC); }, a, out, n);
    case Fn1::Round:
      return loop([](__m256d v) { return _mm256_round_pd(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC); }, a, out, n);
  }
}

void apply_avx2(Fn2 f, const double* a, std::size_t as, const double* b, std::size_t bs, double* out,
                std::size_t n) {
  if (f == Fn2::Atan2) return loop(Sleef_atan2d4_u10avx2, a, as, b, bs, out, n);
  return loop(Sleef_powd4_u10avx2, a, as, b, bs, out, n);
}

}  // namespace tarnova::expression_calculator::vector_math::detail
#endif
