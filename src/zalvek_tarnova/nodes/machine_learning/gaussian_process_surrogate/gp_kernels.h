#pragma once
// The per-design kernels of the Gaussian process models, exact and sparse:
// correlations of a design with the stored designs (scalar, vectorised, and
// with AVX2 where the processor has it), the packed triangular panel that
// gives means and variances four designs at a time, and the optimiser's
// status in words. One copy for both models, so that both predict a design
// the same alone or in a batch for the same reasons.
#include <immintrin.h>
#include <nlopt.h>

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <exception>
#include <thread>

#include "gp_model.h"
#include "zalvek_tarnova/platform/instruction_level.h"

namespace tarnova::gp::detail {

// Predicts `count` designs by calling rows(first, last) for parts of them. A
// large batch (`work` multiply-adds or more) is shared with a second thread:
// each design's sums run in the same order whichever thread takes it, so the
// answers do not change. Only batches of milliseconds: on a busy machine a
// new thread may wait a scheduler slice before it runs, which would make a
// small batch slower.
template <class Rows>
void predict_in_halves(Eigen::Index count, double work, Rows&& rows) {
  if (count < 512 || work < 4e6 || std::thread::hardware_concurrency() < 2) {
    rows(Eigen::Index{0}, count);
    return;
  }
  const Eigen::Index half = (count / 2 + 3) & ~Eigen::Index{3};
  std::exception_ptr failure;
  {
    std::jthread other([&] {
      try {
        rows(half, count);
      } catch (...) {
        failure = std::current_exception();
      }
    });
    rows(Eigen::Index{0}, half);
  }
  if (failure) std::rethrow_exception(failure);
}


constexpr double kSqrt5 = 2.23606797749978969641;
constexpr double kSqrt3 = 1.73205080756887729353;
constexpr double kLog2Pi = 1.83787706640934548356;

// The kernel's correlation at scaled distance r, and g(r) with
// d k / d log l_k = g(r) * (dx_k / l_k)^2 (no singularity at r = 0).
inline void correlation(Kernel kernel, double r2, double& k, double& g) {
  switch (kernel) {
    case Kernel::matern52: {
      const double r = std::sqrt(r2);
      const double e = std::exp(-kSqrt5 * r);
      k = (1.0 + kSqrt5 * r + (5.0 / 3.0) * r2) * e;
      g = (5.0 / 3.0) * (1.0 + kSqrt5 * r) * e;
      return;
    }
    case Kernel::matern32: {
      const double r = std::sqrt(r2);
      const double e = std::exp(-kSqrt3 * r);
      k = (1.0 + kSqrt3 * r) * e;
      g = 3.0 * e;
      return;
    }
    case Kernel::squared_exponential:
      k = std::exp(-0.5 * r2);
      g = k;
      return;
  }
}

// Correlations of one design (u: its inputs divided by the length scales)
// with every training design, into `out`. Vectorised over the training
// designs; `out` and `r2` always have the same alignment, so every element
// takes the same path whichever batch the design comes in.
inline void correlation_vector(Kernel kernel, const Matrix& X_by_length, const Eigen::VectorXd& u, Eigen::ArrayXd& r2,
                        Eigen::Map<Eigen::ArrayXd, Eigen::Aligned32> out) {
  const Eigen::Index n = out.size();
  // Without numeric inputs (every input categorical) every distance is 0.
  if (X_by_length.rows() == 0)
    r2.setZero(n);
  else
    r2 = (X_by_length.row(0).head(n).transpose().array() - u(0)).square();
  for (Eigen::Index k = 1; k < X_by_length.rows(); ++k)
    r2 += (X_by_length.row(k).head(n).transpose().array() - u(k)).square();
  switch (kernel) {
    case Kernel::matern52:
      out = (1.0 + kSqrt5 * r2.sqrt() + (5.0 / 3.0) * r2) * (-kSqrt5 * r2.sqrt()).exp();
      return;
    case Kernel::matern32:
      out = (1.0 + kSqrt3 * r2.sqrt()) * (-kSqrt3 * r2.sqrt()).exp();
      return;
    case Kernel::squared_exponential:
      out = (-0.5 * r2).exp();
      return;
  }
}

// The same with AVX2 and FMA, for processors that have them: the library
// exponential is scalar, and on a few hundred training designs it would cost
// more than the whole variance. exp(x) for x <= 0 as 2^k e^r, |r| <= ln 2 / 2,
// e^r by its Taylor polynomial of degree 12 (relative error about 2e-16);
// below -708 the correlation is 0. `out` holds whole vectors of four (the
// padding of X_by_length gives the extra entries, which nobody reads).
__attribute__((target("avx2,fma"))) inline __m256d exp_neg(__m256d v) {
  const __m256d too_small = _mm256_cmp_pd(v, _mm256_set1_pd(-708.0), _CMP_LT_OQ);
  v = _mm256_max_pd(v, _mm256_set1_pd(-708.0));
  const __m256d k = _mm256_round_pd(_mm256_mul_pd(v, _mm256_set1_pd(1.4426950408889634074)),
                                    _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256d r = _mm256_fnmadd_pd(k, _mm256_set1_pd(6.93147180369123816490e-01), v);
  r = _mm256_fnmadd_pd(k, _mm256_set1_pd(1.90821492927058770002e-10), r);
  static constexpr double c[13] = {
      1.0,        1.0,         1.0 / 2,      1.0 / 6,       1.0 / 24,       1.0 / 120,      1.0 / 720,
      1.0 / 5040, 1.0 / 40320, 1.0 / 362880, 1.0 / 3628800, 1.0 / 39916800, 1.0 / 479001600};
  __m256d p = _mm256_set1_pd(c[12]);
  for (int j = 11; j >= 0; --j) p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(c[j]));
  const __m128i ki = _mm256_cvtpd_epi32(k);
  const __m256i bits = _mm256_slli_epi64(_mm256_add_epi64(_mm256_cvtepi32_epi64(ki), _mm256_set1_epi64x(1023)), 52);
  return _mm256_andnot_pd(too_small, _mm256_mul_pd(p, _mm256_castsi256_pd(bits)));
}

__attribute__((target("avx2,fma"))) inline void correlation_vector_avx2(Kernel kernel, const Matrix& X_by_length,
                                                                 const Eigen::VectorXd& u, double* out) {
  const Eigen::Index d = X_by_length.rows(), ld = X_by_length.cols();
  const double* x = X_by_length.data();

  for (Eigen::Index i = 0; i < ld; i += 4) {
    __m256d r2 = _mm256_setzero_pd();
    for (Eigen::Index k = 0; k < d; ++k) {
      const __m256d diff = _mm256_sub_pd(_mm256_loadu_pd(x + k * ld + i), _mm256_set1_pd(u(k)));
      r2 = _mm256_fmadd_pd(diff, diff, r2);
    }
    __m256d c;
    switch (kernel) {
      case Kernel::matern52: {
        const __m256d r = _mm256_mul_pd(_mm256_sqrt_pd(r2), _mm256_set1_pd(kSqrt5));
        const __m256d poly = _mm256_fmadd_pd(r2, _mm256_set1_pd(5.0 / 3.0), _mm256_add_pd(_mm256_set1_pd(1.0), r));
        c = _mm256_mul_pd(poly, exp_neg(_mm256_sub_pd(_mm256_setzero_pd(), r)));
        break;
      }
      case Kernel::matern32: {
        const __m256d r = _mm256_mul_pd(_mm256_sqrt_pd(r2), _mm256_set1_pd(kSqrt3));
        c = _mm256_mul_pd(_mm256_add_pd(_mm256_set1_pd(1.0), r), exp_neg(_mm256_sub_pd(_mm256_setzero_pd(), r)));
        break;
      }
      default:
        c = exp_neg(_mm256_mul_pd(r2, _mm256_set1_pd(-0.5)));
    }
    _mm256_storeu_pd(out + i, c);
  }
}

inline bool has_avx2_fma() {
  static const InstructionLevel level = best_instruction_level();
  return level != InstructionLevel::sse2;
}

// Four doubles: one AVX register where the panel's AVX2 version runs, two
// SSE registers elsewhere. Every helper that takes or gives one is inlined
// into the panel, whichever version: called out of line, a default-target
// helper would expect the vector where the AVX2 version does not pass it
// (GCC 14 left them out of line, and the deviations came out as zero). The
// versions are chosen by an explicit test rather than by the compiler's
// function clones: a clone's resolver runs while the program is being linked
// at load time, before a sanitizer's run time is ready.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
using v4 = double __attribute__((vector_size(32)));

[[gnu::always_inline]] inline v4 load4(const double* p) {
  v4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

[[gnu::always_inline]] inline double hsum(v4 v) { return (v[0] + v[1]) + (v[2] + v[3]); }

// For four designs with correlation vectors k0..k3 (length n): mu[p] = alpha . kp
// and, unless q is null, q[p] += the squares of rows [row_begin, row_end) of
// L^-1 kp (L^-1 packed by rows; row_begin a multiple of three), so that over
// all rows q[p] = |L^-1 kp|^2. Three rows of L^-1 at a time share the loads of
// k, and the twelve sums stay in registers. Every design's sums run in the
// same order whichever slot it takes and however the rows are split, so a
// design predicts the same alone or in a batch.
[[gnu::always_inline]] inline void panel_body(const double* linv, const double* alpha, std::size_t n,
                                              const double* const k[4], double mu[4], double q[4],
                                              std::size_t row_begin, std::size_t row_end) {
  const double *k0 = k[0], *k1 = k[1], *k2 = k[2], *k3 = k[3];
  if (mu) {
    v4 m0 = {0, 0, 0, 0}, m1 = m0, m2 = m0, m3 = m0;
    std::size_t t = 0;
    for (; t + 4 <= n; t += 4) {
      const v4 a = load4(alpha + t);
      m0 += a * load4(k0 + t);
      m1 += a * load4(k1 + t);
      m2 += a * load4(k2 + t);
      m3 += a * load4(k3 + t);
    }
    double t0 = 0, t1 = 0, t2 = 0, t3 = 0;
    for (; t < n; ++t) {
      t0 += alpha[t] * k0[t];
      t1 += alpha[t] * k1[t];
      t2 += alpha[t] * k2[t];
      t3 += alpha[t] * k3[t];
    }
    mu[0] = hsum(m0) + t0;
    mu[1] = hsum(m1) + t1;
    mu[2] = hsum(m2) + t2;
    mu[3] = hsum(m3) + t3;
  }
  // Means alone skip the variance: a pass over L^-1 costs n^2 / 2 multiply-adds
  // per design, the means n.
  if (!q) return;
  double q0 = q[0], q1 = q[1], q2 = q[2], q3 = q[3];
  // Finishes row `l` of length `len` whose first `full` entries are summed in a0..a3.
  auto finish = [&](const double* l, std::size_t full, std::size_t len, v4 a0, v4 a1, v4 a2,
                    v4 a3) __attribute__((always_inline)) {
    double t0 = 0, t1 = 0, t2 = 0, t3 = 0;
    for (std::size_t s = full; s < len; ++s) {
      t0 += l[s] * k0[s];
      t1 += l[s] * k1[s];
      t2 += l[s] * k2[s];
      t3 += l[s] * k3[s];
    }
    const double v0 = hsum(a0) + t0, v1 = hsum(a1) + t1, v2 = hsum(a2) + t2, v3 = hsum(a3) + t3;
    q0 += v0 * v0;
    q1 += v1 * v1;
    q2 += v2 * v2;
    q3 += v3 * v3;
  };
  // Adds the full chunks [from, to) of row `l` to a0..a3.
  auto more = [&](const double* l, std::size_t from, std::size_t to, v4& a0, v4& a1, v4& a2,
                  v4& a3) __attribute__((always_inline)) {
    for (std::size_t t = from; t < to; t += 4) {
      const v4 lv = load4(l + t);
      a0 += lv * load4(k0 + t);
      a1 += lv * load4(k1 + t);
      a2 += lv * load4(k2 + t);
      a3 += lv * load4(k3 + t);
    }
  };
  for (std::size_t i = row_begin; i < row_end; i += 3) {
    // Rows i, i + 1 and i + 2 (lengths i + 1 to i + 3; a row past the end
    // repeats row i and is not counted) over the full chunks of four they have
    // in common, then each row's own further chunks and its tail.
    const std::size_t rows = std::min<std::size_t>(3, n - i);
    const double* a = linv + i * (i + 1) / 2;
    const double* b = rows > 1 ? linv + (i + 1) * (i + 2) / 2 : a;
    const double* c = rows > 2 ? linv + (i + 2) * (i + 3) / 2 : a;
    const std::size_t full_a = (i + 1) & ~std::size_t{3};
    v4 a0 = {0, 0, 0, 0}, a1 = a0, a2 = a0, a3 = a0, b0 = a0, b1 = a0, b2 = a0, b3 = a0, c0 = a0, c1 = a0, c2 = a0,
       c3 = a0;
    for (std::size_t t = 0; t < full_a; t += 4) {
      const v4 la = load4(a + t), lb = load4(b + t), lc = load4(c + t);
      v4 kv = load4(k0 + t);
      a0 += la * kv;
      b0 += lb * kv;
      c0 += lc * kv;
      kv = load4(k1 + t);
      a1 += la * kv;
      b1 += lb * kv;
      c1 += lc * kv;
      kv = load4(k2 + t);
      a2 += la * kv;
      b2 += lb * kv;
      c2 += lc * kv;
      kv = load4(k3 + t);
      a3 += la * kv;
      b3 += lb * kv;
      c3 += lc * kv;
    }
    finish(a, full_a, i + 1, a0, a1, a2, a3);
    if (rows > 1) {
      const std::size_t full_b = (i + 2) & ~std::size_t{3};
      more(b, full_a, full_b, b0, b1, b2, b3);
      finish(b, full_b, i + 2, b0, b1, b2, b3);
    }
    if (rows > 2) {
      const std::size_t full_c = (i + 3) & ~std::size_t{3};
      more(c, full_a, full_c, c0, c1, c2, c3);
      finish(c, full_c, i + 3, c0, c1, c2, c3);
    }
  }
  q[0] = q0;
  q[1] = q1;
  q[2] = q2;
  q[3] = q3;
}

__attribute__((target("avx2,fma"))) inline void panel_avx2(const double* linv, const double* alpha, std::size_t n,
                                                    const double* const k[4], double mu[4], double q[4],
                                                    std::size_t row_begin, std::size_t row_end) {
  panel_body(linv, alpha, n, k, mu, q, row_begin, row_end);
}

inline void panel_default(const double* linv, const double* alpha, std::size_t n, const double* const k[4], double mu[4],
                   double q[4], std::size_t row_begin, std::size_t row_end) {
  panel_body(linv, alpha, n, k, mu, q, row_begin, row_end);
}

inline void panel(const double* linv, const double* alpha, std::size_t n, const double* const k[4], double mu[4],
           double q[4], std::size_t row_begin, std::size_t row_end) {
  if (has_avx2_fma())
    panel_avx2(linv, alpha, n, k, mu, q, row_begin, row_end);
  else
    panel_default(linv, alpha, n, k, mu, q, row_begin, row_end);
}

#pragma GCC diagnostic pop

inline const char* status_text(nlopt_result r) {
  switch (r) {
    case NLOPT_SUCCESS:
    case NLOPT_STOPVAL_REACHED:
      return "converged";
    case NLOPT_FTOL_REACHED:
      return "converged (objective tolerance)";
    case NLOPT_XTOL_REACHED:
      return "converged (step tolerance)";
    case NLOPT_MAXEVAL_REACHED:
      return "evaluation limit reached";
    case NLOPT_MAXTIME_REACHED:
      return "time limit reached";
    case NLOPT_ROUNDOFF_LIMITED:
      return "stopped by rounding errors";
    case NLOPT_FORCED_STOP:
      return "stopped";
    case NLOPT_FAILURE:
      return "stopped (the line search made no progress)";
    default:
      return "stopped (the optimiser refused the problem)";
  }
}

}  // namespace tarnova::gp::detail
