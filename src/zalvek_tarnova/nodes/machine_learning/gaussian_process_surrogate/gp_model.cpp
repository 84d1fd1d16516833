#include "gp_model.h"

#include <immintrin.h>
#include <nlopt.h>

#include <Eigen/Cholesky>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "gp_kernels.h"
#include "zalvek_tarnova/lib/dense/dense.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/model_bytes.h"
#include "zalvek_tarnova/platform/errors.h"
#include "zalvek_tarnova/platform/instruction_level.h"
#include "zalvek_tarnova/platform/records.h"
#include "zalvek_tarnova/tasks/progress.h"

namespace tarnova::gp {

using namespace detail;

std::string_view kernel_name(Kernel k) { return records::to_text(k); }

std::string_view mean_name(Mean m) { return records::to_text(m); }

InputKinds InputKinds::of(const std::vector<std::uint32_t>& levels, int n_inputs) {
  InputKinds k;
  for (int j = 0; j < n_inputs; ++j) {
    const bool categorical = static_cast<std::size_t>(j) < levels.size() && levels[static_cast<std::size_t>(j)] > 0;
    (categorical ? k.categorical : k.numeric).push_back(j);
  }
  return k;
}

std::vector<std::string> parameter_names(int n_inputs, bool ard, const std::vector<std::uint32_t>& input_levels,
                                         bool level_scales) {
  const InputKinds kinds = InputKinds::of(input_levels, n_inputs);
  std::vector<std::string> out;
  if (ard)
    for (int k : kinds.numeric) out.push_back("log_length_scale_" + std::to_string(k));
  else
    out.push_back("log_length_scale");
  out.push_back("log_signal_variance");
  out.push_back("log_noise_variance");
  for (int k : kinds.categorical) {
    out.push_back("log_category_decay_" + std::to_string(k));
    if (level_scales)
      for (std::uint32_t a = 1; a < input_levels[static_cast<std::size_t>(k)]; ++a)
        out.push_back("log_level_scale_" + std::to_string(k) + "_" + std::to_string(a));
  }
  return out;
}

namespace {






// Rows j + 1 .. n - 1 of column j of the kernel matrix (times s2f) and of g,
// from the designs one input per column (`cols`, n rows each), four rows at a
// time with AVX2; the last few rows by the scalar functions.
__attribute__((target("avx2,fma"))) void kernel_column_avx2(Kernel kernel, const double* cols, Eigen::Index n,
                                                             Eigen::Index d, const double* inv_l2, bool ard,
                                                             double s2f, Eigen::Index j, double* kout,
                                                             double* gout) {
  const __m256d scale = _mm256_set1_pd(s2f), one = _mm256_set1_pd(1.0);
  Eigen::Index i = j + 1;
  for (; i + 4 <= n; i += 4) {
    __m256d r2 = _mm256_setzero_pd();
    for (Eigen::Index k = 0; k < d; ++k) {
      const __m256d diff = _mm256_sub_pd(_mm256_loadu_pd(cols + k * n + i), _mm256_set1_pd(cols[k * n + j]));
      r2 = _mm256_fmadd_pd(_mm256_mul_pd(diff, diff), _mm256_set1_pd(inv_l2[ard ? k : 0]), r2);
    }
    __m256d c, g;
    switch (kernel) {
      case Kernel::matern52: {
        const __m256d r = _mm256_mul_pd(_mm256_sqrt_pd(r2), _mm256_set1_pd(kSqrt5));
        const __m256d e = exp_neg(_mm256_sub_pd(_mm256_setzero_pd(), r));
        const __m256d poly = _mm256_fmadd_pd(r2, _mm256_set1_pd(5.0 / 3.0), _mm256_add_pd(one, r));
        c = _mm256_mul_pd(poly, e);
        g = _mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(5.0 / 3.0), _mm256_add_pd(one, r)), e);
        break;
      }
      case Kernel::matern32: {
        const __m256d r = _mm256_mul_pd(_mm256_sqrt_pd(r2), _mm256_set1_pd(kSqrt3));
        const __m256d e = exp_neg(_mm256_sub_pd(_mm256_setzero_pd(), r));
        c = _mm256_mul_pd(_mm256_add_pd(one, r), e);
        g = _mm256_mul_pd(_mm256_set1_pd(3.0), e);
        break;
      }
      default:
        c = exp_neg(_mm256_mul_pd(r2, _mm256_set1_pd(-0.5)));
        g = c;
    }
    _mm256_storeu_pd(kout + i, _mm256_mul_pd(scale, c));
    if (gout) _mm256_storeu_pd(gout + i, _mm256_mul_pd(scale, g));
  }
  for (; i < n; ++i) {
    double r2 = 0.0;
    for (Eigen::Index k = 0; k < d; ++k) {
      const double diff = cols[k * n + i] - cols[k * n + j];
      r2 += diff * diff * inv_l2[ard ? k : 0];
    }
    double c = 0.0, g = 0.0;
    correlation(kernel, r2, c, g);
    kout[i] = s2f * c;
    if (gout) gout[i] = s2f * g;
  }
}

// The sums of the gradient over rows j + 1 .. n - 1 of column j, four rows
// at a time with AVX2 (the last few rows one by one): sums[nl] gets
// sum_i w_i K_ij and sums[k] sum_i w_i G_ij dx_ik^2 (times 1 / l_k^2 for each
// of the nl <= 64 length scales), where w_i = 2 (alpha_i alpha_j - Kinv_ij).
__attribute__((target("avx2,fma"))) void gradient_column_avx2(const double* alpha, const double* kinv,
                                                               const double* kcol, const double* gcol,
                                                               const double* cols, Eigen::Index n, Eigen::Index d,
                                                               Eigen::Index j, const double* inv_l2, int nl,
                                                               double* sums) {
  __m256d acc_signal = _mm256_setzero_pd();
  __m256d acc[64];
  for (int k = 0; k < nl; ++k) acc[k] = _mm256_setzero_pd();
  const __m256d aj = _mm256_set1_pd(alpha[j]), two = _mm256_set1_pd(2.0);
  const bool ard = nl > 1;
  Eigen::Index i = j + 1;
  for (; i + 4 <= n; i += 4) {
    const __m256d w =
        _mm256_mul_pd(two, _mm256_fmsub_pd(_mm256_loadu_pd(alpha + i), aj, _mm256_loadu_pd(kinv + i)));
    acc_signal = _mm256_fmadd_pd(w, _mm256_loadu_pd(kcol + i), acc_signal);
    const __m256d wg = _mm256_mul_pd(w, _mm256_loadu_pd(gcol + i));
    if (ard) {
      for (Eigen::Index k = 0; k < d; ++k) {
        const __m256d dx = _mm256_sub_pd(_mm256_loadu_pd(cols + k * n + i), _mm256_set1_pd(cols[k * n + j]));
        acc[k] = _mm256_fmadd_pd(wg, _mm256_mul_pd(dx, dx), acc[k]);
      }
    } else {
      __m256d r2 = _mm256_setzero_pd();
      for (Eigen::Index k = 0; k < d; ++k) {
        const __m256d dx = _mm256_sub_pd(_mm256_loadu_pd(cols + k * n + i), _mm256_set1_pd(cols[k * n + j]));
        r2 = _mm256_fmadd_pd(dx, dx, r2);
      }
      acc[0] = _mm256_fmadd_pd(wg, r2, acc[0]);
    }
  }
  auto hsum4 = [](__m256d v) __attribute__((target("avx2,fma"))) {
    alignas(32) double t[4];
    _mm256_store_pd(t, v);
    return (t[0] + t[1]) + (t[2] + t[3]);
  };
  double signal = hsum4(acc_signal);
  double len[64];
  for (int k = 0; k < nl; ++k) len[k] = hsum4(acc[k]);
  for (; i < n; ++i) {
    const double w = 2.0 * (alpha[i] * alpha[j] - kinv[i]);
    signal += w * kcol[i];
    const double wg = w * gcol[i];
    double r2 = 0.0;
    for (Eigen::Index k = 0; k < d; ++k) {
      const double dx = cols[k * n + i] - cols[k * n + j];
      if (ard)
        len[k] += wg * dx * dx;
      else
        r2 += dx * dx;
    }
    if (!ard) len[0] += wg * r2;
  }
  sums[nl] += signal;
  for (int k = 0; k < nl; ++k) sums[k] += len[k] * inv_l2[k];
}

// Columns of the kernel matrix per task of a team: enough work per task to
// share, few enough tasks for a few hundred designs.
constexpr Eigen::Index kColumnsPerTask = 32;

std::ptrdiff_t column_tasks(Eigen::Index n) { return (n + kColumnsPerTask - 1) / kColumnsPerTask; }

// Fills the lower triangle of the kernel matrix (without the diagonal's
// noise) and of g; K(i, i) = s2f. `columns` holds the designs one input per
// column; each column of K is computed alone, vectorised over its rows, so
// the matrix is the same whichever thread of the team computes it.
void kernel_matrix(Kernel kernel, const Eigen::MatrixXd& columns, const std::vector<double>& inv_l2, double s2f,
                   Eigen::MatrixXd& K, Eigen::MatrixXd* G, dense::Team* team, const std::atomic<bool>* cancelled) {
  const Eigen::Index n = columns.rows(), d = columns.cols();
  const bool ard = inv_l2.size() > 1;
  const bool avx2 = has_avx2_fma();
  std::atomic<bool> gave_up{false};
  auto block = [&](std::ptrdiff_t b) {
    if (cancelled && cancelled->load()) {
      gave_up = true;
      return;
    }
    Eigen::ArrayXd r2, r, e;
    for (Eigen::Index j = b * kColumnsPerTask; j < std::min(n, (b + 1) * kColumnsPerTask); ++j) {
      K(j, j) = s2f;
      if (G) (*G)(j, j) = 0.0;
      const Eigen::Index len = n - j - 1;
      if (len == 0) continue;
      if (avx2) {
        kernel_column_avx2(kernel, columns.data(), n, d, inv_l2.data(), ard, s2f, j, K.col(j).data(),
                           G ? G->col(j).data() : nullptr);
        continue;
      }
      if (d == 0)
        r2.setZero(len);
      else
        r2 = (columns.col(0).tail(len).array() - columns(j, 0)).square() * inv_l2[0];
      for (Eigen::Index k = 1; k < d; ++k)
        r2 += (columns.col(k).tail(len).array() - columns(j, k)).square() * inv_l2[ard ? static_cast<std::size_t>(k) : 0];
      auto kc = K.col(j).tail(len).array();
      switch (kernel) {
        case Kernel::matern52:
          r = kSqrt5 * r2.sqrt();
          e = (-r).exp();
          kc = s2f * (1.0 + r + (5.0 / 3.0) * r2) * e;
          if (G) G->col(j).tail(len).array() = s2f * (5.0 / 3.0) * (1.0 + r) * e;
          break;
        case Kernel::matern32:
          r = kSqrt3 * r2.sqrt();
          e = (-r).exp();
          kc = s2f * (1.0 + r) * e;
          if (G) G->col(j).tail(len).array() = s2f * 3.0 * e;
          break;
        case Kernel::squared_exponential:
          e = (-0.5 * r2).exp();
          kc = s2f * e;
          if (G) G->col(j).tail(len).array() = s2f * e;
          break;
      }
    }
  };
  dense::for_each_block(team, column_tasks(n), block);
  if (gave_up) throw CancelledException();
}

// Cholesky of K + (noise + jitter) I in `L` (lower). Starts from `jitter` and
// raises it tenfold from a small multiple of the diagonal until the matrix
// factorises; false when even a large jitter does not help.
bool factorise(const Eigen::MatrixXd& K, double noise, double& jitter, Eigen::MatrixXd& L,
               const dense::Options& options) {
  const double diag = K(0, 0) + noise;
  for (int attempt = 0; attempt < 10; ++attempt) {
    L.triangularView<Eigen::Lower>() = K.triangularView<Eigen::Lower>();
    L.diagonal().array() += noise + jitter;
    const dense::Outcome outcome = dense::cholesky(dense::view(L), options);
    if (outcome == dense::Outcome::cancelled) throw CancelledException();
    if (outcome == dense::Outcome::done && L.diagonal().allFinite()) return true;
    jitter = jitter == 0.0 ? 1e-10 * diag : jitter * 10.0;
  }
  return false;
}

// The inverse of the lower factor L into W (upper triangle zero).
void inverse_factor(const Eigen::MatrixXd& L, Eigen::MatrixXd& W, const dense::Options& options) {
  if (dense::invert_lower(dense::view(const_cast<Eigen::MatrixXd&>(L)), dense::view(W), options) ==
      dense::Outcome::cancelled)
    throw CancelledException();
}

// The categorical factor of the kernel between a design with codes `a` and
// one with codes `b` (one entry per categorical input): the product of the
// levels' scales and exp(-sum of the decays of the inputs whose levels differ).
template <class A, class B>
double category_factor(const A& a, const B& b, const std::vector<double>& decays,
                       const std::vector<std::vector<double>>& scales) {
  double s = 0.0, f = 1.0;
  for (std::size_t c = 0; c < decays.size(); ++c) {
    const auto ia = static_cast<std::size_t>(a(static_cast<Eigen::Index>(c)));
    const auto ib = static_cast<std::size_t>(b(static_cast<Eigen::Index>(c)));
    if (ia != ib) s += decays[c];
    f *= scales[c][ia] * scales[c][ib];
  }
  return f * std::exp(-s);
}

// K and G times the categorical factor, below the diagonal and on it (codes:
// one categorical input per column): the product kernel, and the factor of
// its length-scale derivatives, which the categorical factor multiplies
// unchanged.
void apply_categories(const Eigen::MatrixXd& codes, const std::vector<double>& decays,
                      const std::vector<std::vector<double>>& scales, Eigen::MatrixXd& K, Eigen::MatrixXd* G,
                      dense::Team* team) {
  if (codes.cols() == 0) return;
  const Eigen::Index n = K.rows();
  auto block = [&](std::ptrdiff_t b) {
    for (Eigen::Index j = b * kColumnsPerTask; j < std::min(n, (b + 1) * kColumnsPerTask); ++j) {
      const auto cj = codes.row(j);
      K(j, j) *= category_factor(cj, cj, decays, scales);
      for (Eigen::Index i = j + 1; i < n; ++i) {
        const double f = category_factor(codes.row(i), cj, decays, scales);
        K(i, j) *= f;
        if (G) (*G)(i, j) *= f;
      }
    }
  };
  dense::for_each_block(team, column_tasks(n), block);
}

void check_hyper(const GpModel& m) {
  const std::size_t want = m.ard ? m.kinds.numeric.size() : 1;
  if (m.hyper.length_scales.size() != want)
    throw ValueError("Gaussian process model has the wrong number of length scales");
  for (double l : m.hyper.length_scales)
    if (!(l > 0) || !std::isfinite(l)) throw ValueError("Gaussian process length scales must be finite and positive");
  if (m.hyper.category_decays.size() != m.kinds.categorical.size())
    throw ValueError("Gaussian process model has the wrong number of category decays");
  for (double c : m.hyper.category_decays)
    if (!(c > 0) || !std::isfinite(c)) throw ValueError("Gaussian process category decays must be finite and positive");
  if (m.hyper.level_scales.size() != m.kinds.categorical.size())
    throw ValueError("Gaussian process model has the wrong number of level scales");
  for (std::size_t c = 0; c < m.kinds.categorical.size(); ++c) {
    if (m.hyper.level_scales[c].size() != m.input_levels[static_cast<std::size_t>(m.kinds.categorical[c])])
      throw ValueError("Gaussian process model has the wrong number of level scales");
    for (double v : m.hyper.level_scales[c])
      if (!(v > 0) || !std::isfinite(v)) throw ValueError("Gaussian process level scales must be finite and positive");
  }
  if (!(m.hyper.signal_variance > 0) || !std::isfinite(m.hyper.signal_variance) || !(m.hyper.noise_variance >= 0) ||
      !std::isfinite(m.hyper.noise_variance) || !(m.jitter >= 0) || !std::isfinite(m.jitter))
    throw ValueError("Gaussian process variances must be finite and not negative");
}


}  // namespace

void GpModel::derive_inputs() {
  if (!input_levels.empty() && input_levels.size() != static_cast<std::size_t>(n_inputs))
    throw ValueError("Gaussian process model has the wrong number of input level counts");
  kinds = InputKinds::of(input_levels, n_inputs);
  const Eigen::Index n = X.rows();
  codes.resize(n, static_cast<Eigen::Index>(kinds.categorical.size()));
  for (std::size_t c = 0; c < kinds.categorical.size(); ++c) {
    const int j = kinds.categorical[c];
    const auto k = static_cast<double>(input_levels[static_cast<std::size_t>(j)]);
    for (Eigen::Index i = 0; i < n; ++i) {
      const double v = X(i, j);
      if (!(v >= 0 && v < k && std::trunc(v) == v))
        throw ValueError("Gaussian process training design " + std::to_string(i + 1) + " holds " + std::to_string(v) +
                         " in categorical input " + std::to_string(j + 1) + ", which is not one of its " +
                         std::to_string(static_cast<long long>(k)) + " level codes");
      codes(i, static_cast<Eigen::Index>(c)) = v;
    }
  }
}

void build_posterior(GpModel& m, dense::Team* team) {
  const Eigen::Index n = m.X.rows(), d = m.X.cols();
  if (n == 0 || d != m.n_inputs) throw ValueError("Gaussian process model has no training designs");
  m.derive_inputs();
  check_hyper(m);
  std::vector<double> inv_l2;
  for (double l : m.hyper.length_scales) inv_l2.push_back(1.0 / (l * l));
  Eigen::MatrixXd K(n, n), L(n, n);
  Eigen::MatrixXd numeric(n, static_cast<Eigen::Index>(m.kinds.numeric.size()));
  for (std::size_t t = 0; t < m.kinds.numeric.size(); ++t)
    numeric.col(static_cast<Eigen::Index>(t)) = m.X.col(m.kinds.numeric[t]);
  kernel_matrix(m.kernel, numeric, inv_l2, m.hyper.signal_variance, K, nullptr, team, nullptr);
  apply_categories(m.codes, m.hyper.category_decays, m.hyper.level_scales, K, nullptr, team);
  const dense::Options options{.team = team, .cancelled = nullptr, .level = {}};
  if (!factorise(K, m.hyper.noise_variance, m.jitter, L, options))
    throw ValueError("The Gaussian process kernel matrix is not positive definite even with added jitter");
  const auto Lt = L.triangularView<Eigen::Lower>();
  m.alpha = L.transpose().triangularView<Eigen::Upper>().solve(Lt.solve(m.y));
  Eigen::MatrixXd& Li = K;  // the kernel matrix is no longer needed
  inverse_factor(L, Li, options);
  m.l_inverse.resize(static_cast<std::size_t>(n * (n + 1) / 2));
  for (Eigen::Index i = 0, at = 0; i < n; ++i)
    for (Eigen::Index j = 0; j <= i; ++j) m.l_inverse[static_cast<std::size_t>(at++)] = Li(i, j);
  // Rows padded with zeros to a multiple of four designs, for whole vectors.
  const auto d_numeric = static_cast<Eigen::Index>(m.kinds.numeric.size());
  m.X_by_length = Matrix::Zero(d_numeric, (n + 3) & ~Eigen::Index{3});
  for (Eigen::Index t = 0; t < d_numeric; ++t)
    m.X_by_length.row(t).head(n) =
        m.X.col(m.kinds.numeric[static_cast<std::size_t>(t)]).transpose() /
        m.hyper.length_scales[m.ard ? static_cast<std::size_t>(t) : 0];
  m.log_marginal_likelihood =
      -0.5 * m.y.dot(m.alpha) - L.diagonal().array().log().sum() - 0.5 * static_cast<double>(n) * kLog2Pi;
  if (!m.alpha.allFinite() || !std::isfinite(m.log_marginal_likelihood))
    throw ValueError("The Gaussian process posterior is not finite (the training targets may be too large)");
}

double GpModel::apply_query_categories(const Eigen::Ref<const Eigen::RowVectorXd>& xq, double* k) const {
  const auto n = n_train();
  Eigen::VectorXd q(static_cast<Eigen::Index>(kinds.categorical.size()));
  for (std::size_t c = 0; c < kinds.categorical.size(); ++c) {
    const double v = xq(kinds.categorical[c]);
    if (std::isnan(v)) {
      for (Eigen::Index i = 0; i < n; ++i) k[i] = v;
      return v;
    }
    q(static_cast<Eigen::Index>(c)) = v;
  }
  for (Eigen::Index i = 0; i < n; ++i) k[i] *= category_factor(codes.row(i), q, hyper.category_decays, hyper.level_scales);
  return category_factor(q, q, hyper.category_decays, hyper.level_scales);
}

void GpModel::predict(const Matrix& Xq, Eigen::VectorXd& mean_out, Eigen::VectorXd* std_out) const {
  if (Xq.cols() != n_inputs)
    throw ValueError("The model takes " + std::to_string(n_inputs) + " inputs, got " + std::to_string(Xq.cols()));
  for (int j : kinds.categorical) {
    const double k = input_levels[static_cast<std::size_t>(j)];
    for (Eigen::Index r = 0; r < Xq.rows(); ++r) {
      const double v = Xq(r, j);
      if (!std::isnan(v) && !(v >= 0 && v < k && std::trunc(v) == v))
        throw ValueError("Input " + std::to_string(j + 1) + " is categorical with " +
                         std::to_string(static_cast<long long>(k)) + " levels: its value must be a level's code 0 to " +
                         std::to_string(static_cast<long long>(k) - 1) + ", got " + std::to_string(v));
    }
  }
  const Eigen::Index m = Xq.rows();
  const auto n = static_cast<std::size_t>(n_train());
  mean_out.resize(m);
  if (std_out) std_out->resize(m);
  // Designs in groups of four, up to kGroups groups at a time; their
  // variances pass over L^-1 a block of rows at a time, each block small
  // enough to stay in the processor's cache while every group uses it. A
  // large L^-1 is then read from memory once per kGroups groups rather than
  // once per group.
  constexpr std::size_t kGroups = 16;
  const std::size_t block_rows = std::max<std::size_t>(3, (32768 / std::max<std::size_t>(n, 1)) / 3 * 3);
  // Rows [from, to), from a multiple of four.
  auto rows = [&](Eigen::Index from, Eigen::Index to) {
    // Slots whose starts share one alignment.
    const std::size_t stride = (n + 3) & ~std::size_t{3};
    std::vector<double, Eigen::aligned_allocator<double>> buffer(4 * kGroups * stride + 4, 0.0);
    double* base = buffer.data();
    while (reinterpret_cast<std::uintptr_t>(base) % 32 != 0) ++base;
    Eigen::VectorXd u(static_cast<Eigen::Index>(kinds.numeric.size()));
    // Each design's prior variance: the signal variance, times its levels'
    // squared scales.
    double prior[4 * kGroups];
    Eigen::ArrayXd r2(static_cast<Eigen::Index>(n));
    const bool avx2 = has_avx2_fma();
    for (Eigen::Index chunk = from; chunk < to; chunk += static_cast<Eigen::Index>(4 * kGroups)) {
      const Eigen::Index in_chunk = std::min<Eigen::Index>(static_cast<Eigen::Index>(4 * kGroups), to - chunk);
      const auto groups = static_cast<std::size_t>((in_chunk + 3) / 4);
      for (Eigen::Index p = 0; p < static_cast<Eigen::Index>(4 * groups); ++p) {
        double* slot_data = base + p * static_cast<Eigen::Index>(stride);
        Eigen::Map<Eigen::ArrayXd, Eigen::Aligned32> slot(slot_data, static_cast<Eigen::Index>(n));
        if (p >= in_chunk) {
          slot.setZero();
          continue;
        }
        for (std::size_t t = 0; t < kinds.numeric.size(); ++t) {
          const auto sj = static_cast<std::size_t>(kinds.numeric[t]);
          u(static_cast<Eigen::Index>(t)) =
              (Xq(chunk + p, kinds.numeric[t]) - x_offset[sj]) / x_scale[sj] / hyper.length_scales[ard ? t : 0];
        }
        if (avx2)
          correlation_vector_avx2(kernel, X_by_length, u, slot_data);
        else
          correlation_vector(kernel, X_by_length, u, r2, slot);
        slot *= hyper.signal_variance;
        prior[p] = hyper.signal_variance;
        if (has_categorical()) prior[p] *= apply_query_categories(Xq.row(chunk + p), slot_data);
      }
      double mu[kGroups][4], q[kGroups][4] = {};
      auto slots = [&](std::size_t g, const double* k[4]) {
        for (std::size_t p = 0; p < 4; ++p) k[p] = base + (4 * g + p) * stride;
      };
      for (std::size_t g = 0; g < groups; ++g) {
        const double* k[4];
        slots(g, k);
        panel(l_inverse.data(), alpha.data(), n, k, mu[g], nullptr, 0, 0);
      }
      if (std_out) {
        for (std::size_t r0 = 0; r0 < n; r0 += block_rows) {
          const std::size_t r1 = std::min(n, r0 + block_rows);
          for (std::size_t g = 0; g < groups; ++g) {
            const double* k[4];
            slots(g, k);
            panel(l_inverse.data(), alpha.data(), n, k, nullptr, q[g], r0, r1);
          }
        }
      }
      for (Eigen::Index p = 0; p < in_chunk; ++p) {
        const auto g = static_cast<std::size_t>(p / 4), s = static_cast<std::size_t>(p % 4);
        mean_out(chunk + p) = y_mean + y_scale * mu[g][s];
        if (std_out)
          (*std_out)(chunk + p) = y_scale * std::sqrt(std::max(prior[p] - q[g][s], 0.0));
      }
    }
  };
  detail::predict_in_halves(m, static_cast<double>(m) * static_cast<double>(n) * (std_out ? static_cast<double>(n) / 8 : 1.0),
                            rows);
}

// ---------------------------------------------------------------------------
// Fitting

namespace {

// Where the categorical hyperparameters sit among the log hyperparameters,
// after the noise variance: per categorical input its decay, then with level
// scales the scales of its levels after the first.
struct CategoryLayout {
  std::vector<int> decay, first_scale;  // indices; first_scale -1 without scales
  std::vector<std::uint32_t> levels;    // per categorical input
  int end = 0;                          // one past the last index

  CategoryLayout(int first, std::vector<std::uint32_t> level_counts, bool scaled) : levels(std::move(level_counts)) {
    int at = first;
    for (std::uint32_t k : levels) {
      decay.push_back(at++);
      first_scale.push_back(scaled ? at : -1);
      if (scaled) at += static_cast<int>(k) - 1;
    }
    end = at;
  }
  void unpack(const double* p, std::vector<double>& decays, std::vector<std::vector<double>>& scales) const {
    decays.resize(levels.size());
    scales.resize(levels.size());
    for (std::size_t c = 0; c < levels.size(); ++c) {
      decays[c] = std::exp(p[decay[c]]);
      scales[c].assign(levels[c], 1.0);
      if (first_scale[c] >= 0)
        for (std::uint32_t a = 1; a < levels[c]; ++a) scales[c][a] = std::exp(p[first_scale[c] + static_cast<int>(a) - 1]);
    }
  }
};

// What one objective evaluation needs, reused across evaluations of a start.
struct Workspace {
  Eigen::MatrixXd K, G, L, W, Kinv;
};

struct Objective {
  const Matrix* X = nullptr;
  Eigen::MatrixXd columns;  // X's numeric inputs, one per column
  Eigen::MatrixXd codes;    // X's categorical inputs, one per column
  std::optional<CategoryLayout> layout;  // with categorical inputs
  const Eigen::VectorXd* y = nullptr;
  Kernel kernel = Kernel::matern52;
  bool ard = true;
  const std::atomic<bool>* cancelled = nullptr;
  dense::Team* team = nullptr;
  Workspace ws;
  int evaluations = 0;
  // One entry per accepted step: every evaluation that lowered the objective
  // (the trial points of a line search that overshoot are left out).
  std::vector<std::pair<int, double>> history;
  std::vector<double> best_x;
  double best_f = std::numeric_limits<double>::infinity();
  std::exception_ptr error;
  nlopt_opt opt = nullptr;
};

// The negative log marginal likelihood at log hyperparameters p, and its gradient.
double negative_lml(Objective& o, const double* p, double* grad) {
  const Matrix& X = *o.X;
  const Eigen::VectorXd& y = *o.y;
  const Eigen::Index n = X.rows(), d = o.columns.cols();
  const int nl = o.ard ? static_cast<int>(d) : 1;
  const auto n_cat = static_cast<int>(o.codes.cols());
  const int n_params = o.layout ? o.layout->end : nl + 2;
  std::vector<double> decays;
  std::vector<std::vector<double>> scales;
  if (o.layout) o.layout->unpack(p, decays, scales);
  std::vector<double> inv_l2(static_cast<std::size_t>(nl));
  // As build_posterior computes them, so that both see the same kernel matrix.
  for (int k = 0; k < nl; ++k) {
    const double l = std::exp(p[k]);
    inv_l2[static_cast<std::size_t>(k)] = 1.0 / (l * l);
  }
  const double s2f = std::exp(p[nl]), s2n = std::exp(p[nl + 1]);
  Workspace& ws = o.ws;
  kernel_matrix(o.kernel, o.columns, inv_l2, s2f, ws.K, &ws.G, o.team, o.cancelled);
  apply_categories(o.codes, decays, scales, ws.K, &ws.G, o.team);
  double jitter = 0.0;
  const dense::Options options{.team = o.team, .cancelled = o.cancelled, .level = {}};
  if (!factorise(ws.K, s2n, jitter, ws.L, options)) {
    // Out of reach: a large value turns the line search back.
    if (grad) std::fill(grad, grad + n_params, 0.0);
    return 1e25;
  }
  const auto Lt = ws.L.triangularView<Eigen::Lower>();
  const Eigen::VectorXd alpha = ws.L.transpose().triangularView<Eigen::Upper>().solve(Lt.solve(y));
  const double f = 0.5 * y.dot(alpha) + ws.L.diagonal().array().log().sum() + 0.5 * static_cast<double>(n) * kLog2Pi;
  if (!grad) return f;
  // On a large training set one evaluation takes long: look at the flag
  // between its cubic steps too (the objective's caller stops the search).
  auto check = [&] {
    if (o.cancelled && o.cancelled->load()) throw CancelledException();
  };
  check();

  // W = alpha alpha^T - K^-1 (lower triangle); d f / d p = -1/2 tr(W dK/dp).
  inverse_factor(ws.L, ws.W, options);
  Eigen::MatrixXd& Kinv = ws.Kinv;
  if (dense::lower_gram(dense::view(ws.W), dense::view(Kinv), options) == dense::Outcome::cancelled)
    throw CancelledException();
  double trace_w = 0.0;
  for (Eigen::Index i = 0; i < n; ++i) trace_w += alpha(i) * alpha(i) - Kinv(i, i);
  // Below the diagonal, by blocks of columns with a partial sum each, added
  // in block order: the same sums whichever thread takes a block.
  const std::ptrdiff_t tasks = column_tasks(n);
  const auto width = static_cast<std::size_t>(nl + 1);
  std::vector<double> partial(static_cast<std::size_t>(tasks) * width, 0.0);
  const bool avx2 = has_avx2_fma() && nl <= 64;
  std::atomic<bool> gave_up{false};
  auto block = [&](std::ptrdiff_t b) {
    if (o.cancelled && o.cancelled->load()) {
      gave_up = true;
      return;
    }
    double* sums = partial.data() + static_cast<std::size_t>(b) * width;
    Eigen::ArrayXd w, wg, r2;
    for (Eigen::Index j = b * kColumnsPerTask; j < std::min(n, (b + 1) * kColumnsPerTask); ++j) {
      const Eigen::Index len = n - j - 1;
      if (len == 0) continue;
      if (avx2) {
        gradient_column_avx2(alpha.data(), Kinv.col(j).data(), ws.K.col(j).data(), ws.G.col(j).data(),
                             o.columns.data(), n, d, j, inv_l2.data(), nl, sums);
        continue;
      }
      w = 2.0 * (alpha.tail(len).array() * alpha(j) - Kinv.col(j).tail(len).array());
      sums[nl] += (w * ws.K.col(j).tail(len).array()).sum();
      wg = w * ws.G.col(j).tail(len).array();
      if (o.ard) {
        for (Eigen::Index k = 0; k < d; ++k)
          sums[k] += (wg * (o.columns.col(k).tail(len).array() - o.columns(j, k)).square()).sum() *
                     inv_l2[static_cast<std::size_t>(k)];
      } else if (d > 0) {
        r2 = (o.columns.col(0).tail(len).array() - o.columns(j, 0)).square();
        for (Eigen::Index k = 1; k < d; ++k) r2 += (o.columns.col(k).tail(len).array() - o.columns(j, k)).square();
        sums[0] += (wg * r2).sum() * inv_l2[0];
      }
    }
  };
  dense::for_each_block(o.team, tasks, block);
  if (gave_up) throw CancelledException();
  double g_signal = s2f * trace_w;
  std::vector<double> g_len(static_cast<std::size_t>(nl), 0.0);
  for (std::ptrdiff_t b = 0; b < tasks; ++b) {
    const double* sums = partial.data() + static_cast<std::size_t>(b) * width;
    for (int k = 0; k < nl; ++k) g_len[static_cast<std::size_t>(k)] += sums[k];
    g_signal += sums[nl];
  }
  if (n_cat > 0) {
    // Level scales make the diagonal vary: d K_ii / d log s2f = K_ii.
    g_signal -= s2f * trace_w;
    for (Eigen::Index i = 0; i < n; ++i) g_signal += (alpha(i) * alpha(i) - Kinv(i, i)) * ws.K(i, i);
  }
  for (int k = 0; k < nl; ++k) grad[k] = -0.5 * g_len[static_cast<std::size_t>(k)];
  grad[nl] = -0.5 * g_signal;
  grad[nl + 1] = -0.5 * s2n * trace_w;
  // The categorical hyperparameters, with the same weights: d K_ij / d log
  // decay_c = -decay_c K_ij where the designs' levels of c differ; d K_ij /
  // d log s_ca = K_ij times how many of the two designs have level a (twice
  // on the diagonal). Summed by blocks of columns added in block order.
  if (n_cat > 0) {
    const CategoryLayout& layout = *o.layout;
    const int first = nl + 2, count = layout.end - first;
    std::vector<double> cat_partial(static_cast<std::size_t>(tasks * count), 0.0);
    auto scale_index = [&](int c, double code) {
      const auto a = static_cast<int>(code);
      const int f0 = layout.first_scale[static_cast<std::size_t>(c)];
      return f0 < 0 || a == 0 ? -1 : f0 + a - 1 - first;
    };
    auto cat_block = [&](std::ptrdiff_t b) {
      double* sums = cat_partial.data() + static_cast<std::size_t>(b * count);
      for (Eigen::Index j = b * kColumnsPerTask; j < std::min(n, (b + 1) * kColumnsPerTask); ++j) {
        const double dj = 2.0 * (alpha(j) * alpha(j) - Kinv(j, j)) * ws.K(j, j);
        for (int c = 0; c < n_cat; ++c)
          if (const int sj = scale_index(c, o.codes(j, c)); sj >= 0) sums[sj] += dj;
        for (Eigen::Index i = j + 1; i < n; ++i) {
          const double wk = 2.0 * (alpha(i) * alpha(j) - Kinv(i, j)) * ws.K(i, j);
          for (int c = 0; c < n_cat; ++c) {
            const double ci = o.codes(i, c), cj = o.codes(j, c);
            if (ci != cj) sums[layout.decay[static_cast<std::size_t>(c)] - first] += wk;
            if (const int si = scale_index(c, ci); si >= 0) sums[si] += wk;
            if (const int sj = scale_index(c, cj); sj >= 0) sums[sj] += wk;
          }
        }
      }
    };
    dense::for_each_block(o.team, tasks, cat_block);
    std::vector<double> total(static_cast<std::size_t>(count), 0.0);
    for (std::ptrdiff_t b = 0; b < tasks; ++b)
      for (int t = 0; t < count; ++t) total[static_cast<std::size_t>(t)] += cat_partial[static_cast<std::size_t>(b * count + t)];
    for (int t = 0; t < count; ++t) grad[first + t] = -0.5 * total[static_cast<std::size_t>(t)];
    for (int c = 0; c < n_cat; ++c) {
      const int at = layout.decay[static_cast<std::size_t>(c)];
      grad[at] = 0.5 * decays[static_cast<std::size_t>(c)] * total[static_cast<std::size_t>(at - first)];
    }
  }
  return f;
}

double nlopt_objective(unsigned, const double* p, double* grad, void* data) {
  auto& o = *static_cast<Objective*>(data);
  if (o.cancelled && o.cancelled->load()) {
    nlopt_force_stop(o.opt);
    return 0.0;
  }
  try {
    const double f = negative_lml(o, p, grad);
    ++o.evaluations;
    if (f < o.best_f) {
      o.history.emplace_back(o.evaluations, f);
      o.best_f = f;
      o.best_x.assign(p, p + o.best_x.size());
    }
    return f;
  } catch (...) {
    o.error = std::current_exception();
    nlopt_force_stop(o.opt);
    return 0.0;
  }
}


struct StartOutcome {
  StartRecord record;
  std::vector<std::pair<int, double>> history;
  bool usable = false;
};

StartOutcome run_start(const Matrix& X, const InputKinds& kinds, const Eigen::VectorXd& y, const FitOptions& opt,
                       const std::vector<double>& lo, const std::vector<double>& hi, std::vector<double> x0,
                       const std::atomic<bool>* cancelled, dense::Team* team) {
  const auto P = static_cast<unsigned>(x0.size());
  const Eigen::Index n = X.rows();
  Objective o;
  o.X = &X;
  o.columns.resize(n, static_cast<Eigen::Index>(kinds.numeric.size()));
  for (std::size_t t = 0; t < kinds.numeric.size(); ++t)
    o.columns.col(static_cast<Eigen::Index>(t)) = X.col(kinds.numeric[t]);
  o.codes.resize(n, static_cast<Eigen::Index>(kinds.categorical.size()));
  for (std::size_t t = 0; t < kinds.categorical.size(); ++t)
    o.codes.col(static_cast<Eigen::Index>(t)) = X.col(kinds.categorical[t]);
  if (!kinds.categorical.empty()) {
    std::vector<std::uint32_t> levels;
    for (int j : kinds.categorical) levels.push_back(opt.input_levels[static_cast<std::size_t>(j)]);
    const int nl = opt.ard ? static_cast<int>(kinds.numeric.size()) : 1;
    o.layout.emplace(nl + 2, std::move(levels), opt.level_scales);
  }
  o.y = &y;
  o.kernel = opt.kernel;
  o.ard = opt.ard;
  o.cancelled = cancelled;
  o.team = team;
  o.ws.K.resize(n, n);
  o.ws.G.resize(n, n);
  o.ws.L.resize(n, n);
  o.ws.W.resize(n, n);
  o.ws.Kinv.resize(n, n);
  o.best_x = x0;
  StartOutcome out;
  out.record.start = x0;
  o.opt = nlopt_create(NLOPT_LD_LBFGS, P);
  if (!o.opt) throw ValueError("The optimiser could not be created");
  nlopt_set_lower_bounds(o.opt, lo.data());
  nlopt_set_upper_bounds(o.opt, hi.data());
  nlopt_set_min_objective(o.opt, nlopt_objective, &o);
  nlopt_set_ftol_rel(o.opt, 1e-9);
  // A step of 1e-5 in the log hyperparameters moves a length scale by a
  // thousandth of a percent, far below what changes a prediction; a tighter
  // tolerance only spends a fifth more evaluations on the last digits.
  nlopt_set_xtol_rel(o.opt, 1e-5);
  nlopt_set_maxeval(o.opt, opt.max_evaluations);
  double f = 0.0;
  const nlopt_result r = nlopt_optimize(o.opt, x0.data(), &f);
  nlopt_destroy(o.opt);
  if (o.error) std::rethrow_exception(o.error);
  if (cancelled && cancelled->load()) throw CancelledException();
  out.record.result = o.best_x;
  out.record.negative_log_marginal_likelihood = o.best_f;
  out.record.evaluations = o.evaluations;
  out.record.status = status_text(r);
  out.usable = std::isfinite(o.best_f) && o.best_f < 1e24;
  out.history = std::move(o.history);
  return out;
}

}  // namespace

TrainingScaling scale_training(const Matrix& X_in, const Eigen::VectorXd& y_in, Mean mean) {
  const Eigen::Index n = X_in.rows(), d = X_in.cols();
  if (n == 0) throw ValueError("No complete design to fit the Gaussian process on");
  if (!X_in.allFinite() || !y_in.allFinite()) throw ValueError("The training designs hold values that are not finite");
  TrainingScaling t;
  t.x_offset.resize(static_cast<std::size_t>(d));
  t.x_scale.resize(static_cast<std::size_t>(d));
  t.X.resize(n, d);
  for (Eigen::Index k = 0; k < d; ++k) {
    const double lo = X_in.col(k).minCoeff(), hi = X_in.col(k).maxCoeff();
    // A constant input carries no information: any scale will do.
    const double span = hi - lo;
    t.x_offset[static_cast<std::size_t>(k)] = lo;
    t.x_scale[static_cast<std::size_t>(k)] = span > 0 && std::isfinite(span) ? span : 1.0;
    t.X.col(k) = (X_in.col(k).array() - lo) / t.x_scale[static_cast<std::size_t>(k)];
  }
  if (mean == Mean::constant) {
    t.y_mean = y_in.mean();
    const double sd = std::sqrt((y_in.array() - t.y_mean).square().mean());
    t.y_scale = sd > 0 && std::isfinite(sd) ? sd : 1.0;
  } else {
    const double rms = std::sqrt(y_in.array().square().mean());
    t.y_scale = rms > 0 && std::isfinite(rms) ? rms : 1.0;
  }
  if (!std::isfinite(t.y_mean) || !std::isfinite(t.y_scale))
    throw ValueError("The training targets are too large to scale");
  t.y = (y_in.array() - t.y_mean) / t.y_scale;
  return t;
}

SearchStarts search_starts(int nl, double length_scale_min, double length_scale_max, double signal_variance_min,
                           double signal_variance_max, double noise_variance_min, double noise_variance_max,
                           int n_restarts, std::uint64_t seed) {
  SearchStarts out;
  std::vector<double>&lo = out.lower, &hi = out.upper;
  for (int k = 0; k < nl; ++k) {
    lo.push_back(std::log(length_scale_min));
    hi.push_back(std::log(length_scale_max));
  }
  lo.push_back(std::log(signal_variance_min));
  hi.push_back(std::log(signal_variance_max));
  lo.push_back(std::log(noise_variance_min));
  hi.push_back(std::log(noise_variance_max));
  auto clip = [&](std::vector<double> x) {
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::clamp(x[i], lo[i], hi[i]);
    return x;
  };
  {
    std::vector<double> x(static_cast<std::size_t>(nl), std::log(0.5));
    x.push_back(0.0);
    x.push_back(std::log(1e-4));
    out.starts.push_back(clip(std::move(x)));
  }
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto log_uniform = [&](double a, double b) { return std::log(a) + unit(rng) * (std::log(b) - std::log(a)); };
  for (int s = 0; s < n_restarts; ++s) {
    std::vector<double> x;
    for (int k = 0; k < nl; ++k) x.push_back(log_uniform(0.05, 5.0));
    x.push_back(log_uniform(0.1, 10.0));
    x.push_back(log_uniform(1e-8, 1e-2));
    out.starts.push_back(clip(std::move(x)));
  }
  return out;
}

FitResult fit_gp(const Matrix& X_in, const Eigen::VectorXd& y_in, const FitOptions& opt, const FitCallbacks& cb) {
  const Eigen::Index d = X_in.cols();
  TrainingScaling scaled = scale_training(X_in, y_in, opt.mean);
  GpModel m;
  m.kernel = opt.kernel;
  m.ard = opt.ard;
  m.mean = opt.mean;
  m.n_inputs = static_cast<int>(d);
  m.x_offset = std::move(scaled.x_offset);
  m.x_scale = std::move(scaled.x_scale);
  m.y_mean = scaled.y_mean;
  m.y_scale = scaled.y_scale;
  m.X = std::move(scaled.X);
  m.y = std::move(scaled.y);
  // A categorical input keeps its codes: the kernel compares levels, it
  // measures no distance between them.
  if (!opt.input_levels.empty()) {
    if (opt.input_levels.size() != static_cast<std::size_t>(d))
      throw ValueError("The Gaussian process was given level counts for " + std::to_string(opt.input_levels.size()) +
                       " inputs, but the designs have " + std::to_string(d));
    m.input_levels = opt.input_levels;
    for (Eigen::Index k = 0; k < d; ++k)
      if (opt.input_levels[static_cast<std::size_t>(k)] > 0) {
        m.x_offset[static_cast<std::size_t>(k)] = 0.0;
        m.x_scale[static_cast<std::size_t>(k)] = 1.0;
        m.X.col(k) = X_in.col(k);
      }
    if (!InputKinds::of(m.input_levels, m.n_inputs).categorical.empty()) m.derive_inputs();
    else m.input_levels.clear();
  }
  const InputKinds kinds = InputKinds::of(m.input_levels, m.n_inputs);
  const auto n_cat = static_cast<int>(kinds.categorical.size());

  const int nl = opt.ard ? static_cast<int>(kinds.numeric.size()) : 1;
  SearchStarts search = search_starts(nl, opt);
  std::vector<std::uint32_t> cat_levels;
  for (int j : kinds.categorical) cat_levels.push_back(m.input_levels[static_cast<std::size_t>(j)]);
  const CategoryLayout layout(nl + 2, cat_levels, opt.level_scales);
  if (n_cat > 0) {
    // Appended after the others, drawn from their own sequence: a model
    // without categorical inputs starts where it always did.
    std::mt19937_64 rng(opt.seed ^ 0x9e3779b97f4a7c15ull);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double lo_c = std::log(opt.category_decay_min), hi_c = std::log(opt.category_decay_max);
    const double range = std::log(std::max(opt.level_scale_range, 1.0 + 1e-9));
    for (int t = nl + 2; t < layout.end; ++t) {
      const bool decay = std::find(layout.decay.begin(), layout.decay.end(), t) != layout.decay.end();
      search.lower.push_back(decay ? lo_c : -range);
      search.upper.push_back(decay ? hi_c : range);
    }
    for (std::size_t s = 0; s < search.starts.size(); ++s)
      for (int t = nl + 2; t < layout.end; ++t) {
        const bool decay = std::find(layout.decay.begin(), layout.decay.end(), t) != layout.decay.end();
        // The default start: levels correlated e^-1 and scaled alike; the
        // others between e^-0.05 (alike) and e^-5 (nearly unrelated), and
        // scales within a factor of two.
        double x = 0.0;
        if (s > 0)
          x = decay ? std::log(0.05) + unit(rng) * (std::log(5.0) - std::log(0.05))
                    : (2.0 * unit(rng) - 1.0) * std::log(2.0);
        const auto at = static_cast<std::size_t>(t);
        search.starts[s].push_back(std::clamp(x, search.lower[at], search.upper[at]));
      }
  }
  const std::vector<double>&lo = search.lower, &hi = search.upper;
  const std::vector<std::vector<double>>& starts = search.starts;

  const int total = static_cast<int>(starts.size());
  std::vector<StartOutcome> outcomes(starts.size());
  std::vector<std::exception_ptr> errors(starts.size());
  std::atomic<int> next{0}, finished{0};
  // As many starts at once as there are threads; a start's matrix work takes
  // the threads the starts leave over.
  const int threads = std::clamp(std::min(opt.threads, opt.max_parallel_starts), 1, total);
  const int team_size = std::max(1, opt.threads / threads);
  auto worker = [&] {
    dense::Team team(team_size);
    for (int s = next++; s < total; s = next++) {
      try {
        outcomes[static_cast<std::size_t>(s)] =
            run_start(m.X, kinds, m.y, opt, lo, hi, starts[static_cast<std::size_t>(s)], cb.cancelled, &team);
      } catch (...) {
        errors[static_cast<std::size_t>(s)] = std::current_exception();
      }
      const int done = ++finished;
      if (cb.start_finished) cb.start_finished(done, total);
    }
  };
  {
    std::vector<std::jthread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(worker);
    worker();
  }
  if (cb.cancelled && cb.cancelled->load()) throw CancelledException();

  FitResult result;
  std::exception_ptr first_error;
  bool found = false;
  for (std::size_t s = 0; s < outcomes.size(); ++s) {
    if (errors[s]) {
      if (!first_error) first_error = errors[s];
      StartRecord r;
      r.start = starts[s];
      r.failed = true;
      try {
        std::rethrow_exception(errors[s]);
      } catch (const std::exception& e) {
        r.status = std::string("failed: ") + e.what();
      }
      result.starts.push_back(std::move(r));
      continue;
    }
    result.starts.push_back(outcomes[s].record);
    if (outcomes[s].usable && (!found || outcomes[s].record.negative_log_marginal_likelihood <
                                             outcomes[result.best_start].record.negative_log_marginal_likelihood)) {
      result.best_start = s;
      found = true;
    }
  }
  if (!found) {
    if (first_error) std::rethrow_exception(first_error);
    throw ValueError(
        "No start of the hyperparameter search gave a positive definite kernel matrix (duplicate designs with "
        "different targets need a larger noise bound)");
  }
  const std::vector<double>& best = outcomes[result.best_start].record.result;
  for (int k = 0; k < nl; ++k) m.hyper.length_scales.push_back(std::exp(best[static_cast<std::size_t>(k)]));
  m.hyper.signal_variance = std::exp(best[static_cast<std::size_t>(nl)]);
  m.hyper.noise_variance = std::exp(best[static_cast<std::size_t>(nl + 1)]);
  if (n_cat > 0) layout.unpack(best.data(), m.hyper.category_decays, m.hyper.level_scales);
  m.jitter = 0.0;
  {
    dense::Team team(std::max(1, opt.threads));
    build_posterior(m, &team);
  }
  result.loss_history = std::move(outcomes[result.best_start].history);
  result.model = std::move(m);
  return result;
}

// ---------------------------------------------------------------------------
// Bytes: "TGPR", u32 version, u8 kernel, u8 ard, u8 mean, u32 n_inputs,
// u32 n_train, (version 2: u32 level count per input, 0 for a numeric one),
// then binary64 values: x offsets, x scales, y mean, y scale, length scales
// (one per numeric input with ard, else 1), signal variance, noise variance,
// jitter, (version 2: one decay per categorical input, then per categorical
// input one scale per level), the unit-box designs
// row by row, the scaled targets. All little-endian. A model over numeric
// inputs only is written as version 1, the form every older model has. The
// factorisation is rebuilt on reading: same numbers, same code, same bits.

namespace {

constexpr std::string_view kMagic = "TGPR";
constexpr std::uint32_t kVersion = 1, kMixedVersion = 2;
constexpr std::uint32_t kMaxLevels = 100000;
// Far beyond what the node trains on, small enough to refuse a corrupt count
// before the kernel matrix is allocated.
constexpr std::uint32_t kMaxStoredDesigns = 20000;

}  // namespace

std::vector<std::uint8_t> to_bytes(const GpModel& m) {
  const bool mixed = m.has_categorical();
  surrogate_base::ModelBytesWriter out(kMagic, mixed ? kMixedVersion : kVersion);
  out.put(static_cast<std::uint8_t>(m.kernel));
  out.put(static_cast<std::uint8_t>(m.ard));
  out.put(static_cast<std::uint8_t>(m.mean));
  out.put(static_cast<std::uint32_t>(m.n_inputs));
  out.put(static_cast<std::uint32_t>(m.X.rows()));
  if (mixed)
    for (std::uint32_t k : m.input_levels) out.put(k);
  for (double v : m.x_offset) out.put(v);
  for (double v : m.x_scale) out.put(v);
  out.put(m.y_mean);
  out.put(m.y_scale);
  for (double v : m.hyper.length_scales) out.put(v);
  out.put(m.hyper.signal_variance);
  out.put(m.hyper.noise_variance);
  out.put(m.jitter);
  if (mixed) {
    for (double v : m.hyper.category_decays) out.put(v);
    for (const auto& scales : m.hyper.level_scales)
      for (double v : scales) out.put(v);
  }
  for (Eigen::Index i = 0; i < m.X.size(); ++i) out.put(m.X.data()[i]);
  for (Eigen::Index i = 0; i < m.y.size(); ++i) out.put(m.y(i));
  return out.take();
}

GpModel from_bytes(std::span<const std::uint8_t> bytes) {
  surrogate_base::ModelBytesReader in(bytes, kMagic, kVersion, kMixedVersion, "Gaussian process");
  GpModel m;
  const auto kernel = in.get<std::uint8_t>();
  const auto ard = in.get<std::uint8_t>();
  const auto mean = in.get<std::uint8_t>();
  const auto d = in.get<std::uint32_t>();
  const auto n = in.get<std::uint32_t>();
  if (kernel > 2 || ard > 1 || mean > 1) in.corrupt();
  const std::size_t left = in.remaining();
  // Every design takes d + 1 values; a count the bytes cannot hold is refused
  // before anything is allocated.
  if (d == 0 || n == 0 || n > kMaxStoredDesigns || d > left / 8 || n > left / (8ull * (d + 1)))
    in.corrupt();
  m.kernel = static_cast<Kernel>(kernel);
  m.ard = ard == 1;
  m.mean = static_cast<Mean>(mean);
  m.n_inputs = static_cast<int>(d);
  if (in.version() == kMixedVersion) {
    m.input_levels.resize(d);
    for (std::uint32_t& k : m.input_levels)
      if ((k = in.get<std::uint32_t>()) > kMaxLevels) in.corrupt("a categorical input's level count");
  }
  const InputKinds kinds = InputKinds::of(m.input_levels, m.n_inputs);
  if (in.version() == kMixedVersion && kinds.categorical.empty()) in.corrupt("no categorical input");
  m.x_offset.resize(d);
  m.x_scale.resize(d);
  for (double& v : m.x_offset) v = in.finite();
  for (double& v : m.x_scale) {
    v = in.finite();
    if (!(v > 0)) in.corrupt("an input scale is not positive");
  }
  m.y_mean = in.finite();
  m.y_scale = in.finite();
  if (!(m.y_scale > 0)) in.corrupt("the target scale is not positive");
  m.hyper.length_scales.resize(m.ard ? kinds.numeric.size() : 1);
  for (double& v : m.hyper.length_scales) v = in.finite();
  m.hyper.signal_variance = in.finite();
  m.hyper.noise_variance = in.finite();
  m.jitter = in.finite();
  m.hyper.category_decays.resize(kinds.categorical.size());
  for (double& v : m.hyper.category_decays) v = in.finite();
  for (int j : kinds.categorical) {
    std::vector<double> scales(m.input_levels[static_cast<std::size_t>(j)]);
    for (double& v : scales) v = in.finite();
    m.hyper.level_scales.push_back(std::move(scales));
  }
  m.X.resize(n, d);
  for (Eigen::Index i = 0; i < m.X.size(); ++i) m.X.data()[i] = in.finite();
  m.y.resize(n);
  for (Eigen::Index i = 0; i < m.y.size(); ++i) m.y(i) = in.finite();
  in.expect_end();
  build_posterior(m);
  return m;
}

}  // namespace tarnova::gp
