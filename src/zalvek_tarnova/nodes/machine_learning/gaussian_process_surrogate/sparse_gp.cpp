/*
 * Fits, predicts and stores a sparse Gaussian process that summarises n designs by m inducing
 * inputs, under the VFE or FITC approximation. A fit scales the data, picks starting inducing
 * inputs, scores the hyperparameter starts, then moves hyperparameters and inducing inputs
 * together with L-BFGS. Evaluator does the numerical work: pass1 must succeed before value, beta
 * or gradient may use its factors. build_sparse_posterior turns the best point into mean weights
 * and a packed triangular factor, so prediction no longer needs the designs. Work over designs
 * runs in chunks reduced in a fixed order, which keeps results independent of the thread count.
 */
#include "sparse_gp.h"

#include <immintrin.h>
#include <nlopt.h>

#include <Eigen/Cholesky>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <numeric>
#include <random>
#include <thread>

#include "gp_kernels.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/model_bytes.h"
#include "zalvek_tarnova/platform/errors.h"
#include "zalvek_tarnova/platform/records.h"
#include "zalvek_tarnova/tasks/progress.h"

namespace tarnova::sgp {

std::string_view approximation_name(Approximation a) { return records::to_text(a); }
std::string_view inducing_selection_name(InducingSelection s) { return records::to_text(s); }

namespace {

using ColMatrix = Eigen::MatrixXd;

using namespace gp::detail;
// On the inducing kernel matrix's diagonal, relative to the signal variance,
// while the inducing inputs move: without it two inputs drawn together make
// the matrix singular and the search stops there.
constexpr double kFitJitter = 1e-6;
// The greedy selection runs on at most this many designs (seeded draw): it
// keeps an n x m factor, and more candidates barely change what it picks.
constexpr Eigen::Index kGreedyCandidates = 10000;

// ---------------------------------------------------------------------------
// Kernel blocks

// Rows of X (b x d, unit box) against the inducing inputs scaled by their
// length scales (Zl: d x m, one input per row): K = s2f c(r), and when G is
// given G = s2f g(r), with d c / d log l_k = g (dx_k / l_k)^2.
void cross_kernel(Kernel kernel, const double* X, Eigen::Index b, Eigen::Index d, const std::vector<double>& inv_l,
                  const Matrix& Zl, double s2f, Matrix& K, Matrix* G) {
  // The width of Zl is taken as the number of inducing inputs, so it must be built without
  // padding; padded columns would count as extra inputs at the origin.
  const Eigen::Index m = Zl.cols();
  K.resize(b, m);
  for (Eigen::Index i = 0; i < b; ++i) {
    // K's own storage first holds the squared scaled distances, which saves a second b x m block.
    // The innermost loop runs along a row of K and a row of Zl, both contiguous.
    double* r2 = K.data() + i * m;
    std::fill(r2, r2 + m, 0.0);
    for (Eigen::Index k = 0; k < d; ++k) {
      const double xi = X[i * d + k] * inv_l[static_cast<std::size_t>(k)];
      const double* z = Zl.data() + k * Zl.cols();
      for (Eigen::Index j = 0; j < m; ++j) {
        const double diff = xi - z[j];
        r2[j] += diff * diff;
      }
    }
  }
  // This is a view of K, not a copy. Each case below must therefore finish with r, e and G before
  // it writes K, or they would be computed from kernel values instead of distances.
  auto r2 = K.array();
  if (G) G->resize(b, m);
  switch (kernel) {
    case Kernel::matern52: {
      // With r = sqrt(5) times the distance, (5/3) r2 equals r^2 / 3, the last term of the Matérn
      // 5/2 polynomial. Being declared as arrays, r and e are evaluated here, before K is
      // overwritten.
      const Eigen::ArrayXXd r = r2.sqrt() * kSqrt5;
      const Eigen::ArrayXXd e = (-r).exp() * s2f;
      if (G) G->array() = (5.0 / 3.0) * (1.0 + r) * e;
      K.array() = (1.0 + r + (5.0 / 3.0) * r2) * e;
      return;
    }
    case Kernel::matern32: {
      const Eigen::ArrayXXd r = r2.sqrt() * kSqrt3;
      const Eigen::ArrayXXd e = (-r).exp() * s2f;
      if (G) G->array() = 3.0 * e;
      K.array() = (1.0 + r) * e;
      return;
    }
    case Kernel::squared_exponential:
      K.array() = (-0.5 * r2).exp() * s2f;
      // For this kernel the derivative factor g equals the correlation itself, so G is a copy of K
      // taken after K is final.
      if (G) *G = K;
      return;
  }
}

// Z / l with one input per row, padded with zeros to whole vectors of four.
Matrix scaled_transpose(const Matrix& Z, const std::vector<double>& inv_l, bool pad) {
  const Eigen::Index m = Z.rows(), d = Z.cols();
  // Padding rounds m up to a multiple of four: 5 inducing inputs give 8 columns, 8 stay 8. The
  // extra columns stay zero.
  Matrix Zl = Matrix::Zero(d, pad ? (m + 3) & ~Eigen::Index{3} : m);
  for (Eigen::Index k = 0; k < d; ++k) Zl.row(k).head(m) = Z.col(k).transpose() * inv_l[static_cast<std::size_t>(k)];
  return Zl;
}

std::vector<double> inverse_lengths(const Hyperparameters& h, bool ard, int d) {
  std::vector<double> inv(static_cast<std::size_t>(d));
  // Without ard the single length scale is repeated for each input, so callers can index the
  // result by input in both cases.
  for (int k = 0; k < d; ++k) inv[static_cast<std::size_t>(k)] = 1.0 / h.length_scales[ard ? static_cast<std::size_t>(k) : 0];
  return inv;
}

// ---------------------------------------------------------------------------
// Chunks of rows: their size depends on n and m only, and their results are
// summed in chunk order, so the figures are the same on any number of threads.

struct Chunks {
  // Splits n designs into consecutive row ranges. With m = 512 the budget gives 2^26 / 2^18 = 256
  // rows, so n = 1000 makes 4 chunks, the last of 1000 - 768 = 232 rows. The thread count must
  // stay out of this: other boundaries would change the rounding of the sums.
  Eigen::Index n = 0, rows = 0, count = 0;
  Chunks(Eigen::Index n_, Eigen::Index m) : n(n_) {
    // At most about 2^26 multiply-adds of the m^2-cost products per chunk
    // (tens of milliseconds): the cancel flag is looked at that often. At
    // most 512 rows, so that small inducing sets still share the designs out.
    rows = std::clamp<Eigen::Index>((Eigen::Index{1} << 26) / std::max<Eigen::Index>(m * m, 1), 64, 512);
    count = (n + rows - 1) / rows;
  }
  Eigen::Index begin(Eigen::Index c) const { return c * rows; }
  Eigen::Index size(Eigen::Index c) const { return std::min(rows, n - c * rows); }
};

void check_cancelled(const std::atomic<bool>* cancelled) {
  // A null flag means the caller cannot cancel. The exception unwinds through the evaluation, and
  // during the search it is caught in nlopt_objective and rethrown once the optimiser is
  // destroyed.
  if (cancelled && cancelled->load()) throw CancelledException();
}

// Runs work(chunk, slot) over every chunk, `threads` chunks at a time, and
// after each wave reduce(chunk, slot) in chunk order; slot < threads names
// the per-thread scratch. Cancellation is checked before every chunk.
template <class Work, class Reduce>
void for_chunks(const Chunks& chunks, int threads, const std::atomic<bool>* cancelled, Work&& work, Reduce&& reduce) {
  // There is no point in more slots than chunks, and at least one is kept so the arithmetic holds
  // with no chunks. Callers size their scratch with the same clamp, so a slot number stays inside
  // their vector.
  const int t = std::clamp<int>(threads, 1, static_cast<int>(std::max<Eigen::Index>(chunks.count, 1)));
  for (Eigen::Index first = 0; first < chunks.count; first += t) {
    // The flag is read on the calling thread between waves, so a cancel waits for the chunks
    // already running. Ten chunks on 4 threads run as waves of 4, 4 and 2.
    check_cancelled(cancelled);
    const int wave = static_cast<int>(std::min<Eigen::Index>(t, chunks.count - first));
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(wave));
    auto run = [&](int s) {
      // An exception leaving a thread's function would end the process, so each slot stores its
      // own for the calling thread to rethrow.
      try {
        work(first + s, s);
      } catch (...) {
        errors[static_cast<std::size_t>(s)] = std::current_exception();
      }
    };
    {
      // The calling thread takes slot 0 itself. The closing brace of this block destroys the pool,
      // which joins its threads; only after that may the errors and the slots be read.
      std::vector<std::jthread> pool;
      for (int s = 1; s < wave; ++s) pool.emplace_back(run, s);
      run(0);
    }
    // The lowest failing slot wins, and nothing of a failed wave is reduced.
    for (auto& e : errors)
      if (e) std::rethrow_exception(e);
    // Floating-point addition depends on order, so the partial sums are added here one after the
    // other rather than as threads finish.
    for (int s = 0; s < wave; ++s) reduce(first + s, s);
  }
  check_cancelled(cancelled);
}

// Lower Cholesky factor in `L`; false when not positive definite.
bool cholesky(const ColMatrix& A, ColMatrix& L) {
  // The factorisation works in place on L and reads the lower triangle only, so callers may pass a
  // matrix whose upper half is not filled in. On failure L holds a partial result that must not be
  // used.
  L = A;
  Eigen::LLT<Eigen::Ref<ColMatrix>, Eigen::Lower> llt(L);
  // The diagonal is tested besides Eigen's status, so that a NaN or infinite pivot also counts as
  // a failure.
  if (llt.info() != Eigen::Success || !L.diagonal().allFinite() || !(L.diagonal().array() > 0).all()) return false;
  L.triangularView<Eigen::StrictlyUpper>().setZero();
  return true;
}

// ---------------------------------------------------------------------------
// The objective

struct Params {
  // A point of the search in natural units: the inducing inputs are in the unit box, one per row,
  // and not yet divided by the length scales.
  Hyperparameters hyper;
  Matrix Z;
};

// Pass 1 of an evaluation: the factors every later step needs.
struct Pass1 {
  // Kuu includes the jitter and Guu is its derivative factor from cross_kernel. With V = Lm^-1
  // Kuf, B = I + V D^-1 V^T and LB is its Cholesky factor, so only m x m systems are ever solved.
  ColMatrix Kuu, Guu, Lm, B, LB;
  Eigen::VectorXd cv;   // V D^-1 y
  // In order: log det D, y^T D^-1 y, and the trace of Kfu Kuu^-1 Kuf, the signal variance that the
  // inducing inputs explain summed over the designs.
  double sum_log_d = 0, sum_y2_d = 0, sum_q = 0;
  // Stays false on an early return, when some of the factors above are unset; value, beta and
  // gradient may be called only when it is true.
  bool ok = false;
};

// Evaluates the approximate likelihood and its gradient at any Params for one fixed data set. It
// keeps no result between calls: pass1 returns the factors, and the caller hands them back with
// the same Params.
class Evaluator {
 public:
  Evaluator(const Matrix& X, const Eigen::VectorXd& y, Kernel kernel, bool ard, Approximation approx, int threads,
            const std::atomic<bool>* cancelled)
      : X_(X), y_(y), kernel_(kernel), ard_(ard), approx_(approx), threads_(threads), cancelled_(cancelled) {}

  // Kuu, its factor and the sums over the designs; ok false when a matrix
  // does not factorise.
  Pass1 pass1(const Params& p, double jitter) const {
    const Eigen::Index n = X_.rows(), d = X_.cols(), m = p.Z.rows();
    const double s2f = p.hyper.signal_variance, s2n = p.hyper.noise_variance;
    const auto inv_l = inverse_lengths(p.hyper, ard_, static_cast<int>(d));
    const Matrix Zl = scaled_transpose(p.Z, inv_l, false);
    Pass1 r;
    {
      Matrix K, G;
      cross_kernel(kernel_, p.Z.data(), m, d, inv_l, Zl, s2f, K, &G);
      r.Kuu = K;
      r.Guu = G;
    }
    // The jitter is a multiple of s2f, so the whole of Kuu is proportional to the signal variance.
    // The gradient relies on this when it uses Kuu itself as the derivative with respect to log
    // s2f.
    r.Kuu.diagonal().array() += jitter * s2f;
    if (!cholesky(r.Kuu, r.Lm)) return r;
    const Chunks chunks(n, m);
    const int t = std::clamp(threads_, 1, static_cast<int>(std::max<Eigen::Index>(chunks.count, 1)));
    // Scratch of one thread, kept between chunks to avoid allocating anew. Since a slot serves
    // several chunks, each chunk must reset its sums and Bc.
    struct Slot {
      Matrix K;
      ColMatrix V, Bc;
      Eigen::VectorXd cv;
      double log_d = 0, y2_d = 0, q = 0;
    };
    std::vector<Slot> slots(static_cast<std::size_t>(t));
    r.B = ColMatrix::Zero(m, m);
    r.cv = Eigen::VectorXd::Zero(m);
    const auto Lt = r.Lm.triangularView<Eigen::Lower>();
    for_chunks(
        chunks, t, cancelled_,
        [&](Eigen::Index c, int s) {
          Slot& w = slots[static_cast<std::size_t>(s)];
          const Eigen::Index a = chunks.begin(c), b = chunks.size(c);
          cross_kernel(kernel_, X_.data() + a * d, b, d, inv_l, Zl, s2f, w.K, nullptr);
          // Solving with Lm gives the chunk's columns of V; the squared norm of column i is then
          // k_i^T Kuu^-1 k_i, the variance of design i that the inducing inputs explain.
          w.V = Lt.solve(w.K.transpose());
          Eigen::VectorXd dinv(b);
          w.log_d = w.y2_d = w.q = 0;
          for (Eigen::Index i = 0; i < b; ++i) {
            const double q = w.V.col(i).squaredNorm();
            // VFE uses the noise alone, while FITC adds the variance left unexplained: with s2f =
            // 1, q = 0.9 and s2n = 0.01 the entry is 0.01 against 0.11. Rounding can push q just
            // above s2f, and the floor at zero keeps the entry at least s2n.
            const double di = approx_ == Approximation::vfe ? s2n : std::max(s2f - q, 0.0) + s2n;
            dinv(i) = 1.0 / di;
            w.log_d += std::log(di);
            w.y2_d += y_(a + i) * y_(a + i) * dinv(i);
            w.q += q;
          }
          // This product needs V unscaled, so it must come before the next line replaces V by V
          // D^-1/2.
          w.cv = w.V * (y_.segment(a, b).cwiseProduct(dinv));
          w.V = w.V * dinv.cwiseSqrt().asDiagonal();
          w.Bc.setZero(m, m);
          // With V already scaled by D^-1/2, its product with its own transpose is V D^-1 V^T.
          // Only the lower triangle is computed, and the reduction adds only that triangle.
          w.Bc.selfadjointView<Eigen::Lower>().rankUpdate(w.V);
        },
        [&](Eigen::Index, int s) {
          const Slot& w = slots[static_cast<std::size_t>(s)];
          r.B.triangularView<Eigen::Lower>() += w.Bc;
          r.cv += w.cv;
          r.sum_log_d += w.log_d;
          r.sum_y2_d += w.y2_d;
          r.sum_q += w.q;
        });
    // The identity is added once, after all chunks are summed; inside the chunks it would be
    // counted once per chunk.
    r.B.diagonal().array() += 1.0;
    // The factorisation does not need the upper half, but the VFE gradient uses B as a full
    // matrix.
    r.B.triangularView<Eigen::StrictlyUpper>() = r.B.transpose();
    if (!cholesky(r.B, r.LB)) return r;
    r.ok = true;
    return r;
  }

  // The negative objective (the approximation's log marginal likelihood).
  double value(const Pass1& r, const Params& p) const {
    const double n = static_cast<double>(X_.rows());
    const double s2f = p.hyper.signal_variance, s2n = p.hyper.noise_variance;
    const Eigen::VectorXd cB = r.LB.triangularView<Eigen::Lower>().solve(r.cv);
    // The n x n determinant and quadratic form reduced to m x m terms: log det(Q + D) = log det B
    // + log det D, and y^T (Q + D)^-1 y = y^T D^-1 y - |LB^-1 cv|^2, where Q = Kfu Kuu^-1 Kuf.
    const double L1 = 2.0 * r.LB.diagonal().array().log().sum() + r.sum_log_d + r.sum_y2_d - cB.squaredNorm();
    double f = 0.5 * n * kLog2Pi + 0.5 * L1;
    // The variational bound charges for signal variance the inducing inputs miss. With n = 100,
    // s2f = 1, sum_q = 98 and s2n = 0.01 it adds 0.5 * 2 / 0.01 = 100.
    if (approx_ == Approximation::vfe) f += 0.5 * (n * s2f - r.sum_q) / s2n;
    return f;
  }

  // P^-1 Kuf D^-1 y: the mean weights.
  Eigen::VectorXd beta(const Pass1& r) const {
    // P = Kuu + Kuf D^-1 Kfu equals Lm B Lm^T, so P^-1 is applied by three triangular solves: LB,
    // then its transpose, then the transpose of Lm. Their order cannot be changed.
    Eigen::VectorXd v = r.LB.triangularView<Eigen::Lower>().solve(r.cv);
    r.LB.transpose().triangularView<Eigen::Upper>().solveInPlace(v);
    r.Lm.transpose().triangularView<Eigen::Upper>().solveInPlace(v);
    return v;
  }

  // The gradient with respect to [log l, log s2f, log s2n, Z row by row].
  void gradient(const Pass1& r, const Params& p, double* grad) const {
    // Writes nl + 2 + m d values, in the layout that unpack reads. It first finds the derivatives
    // F and Fuu of the negative objective with respect to the entries of Kfu and Kuu, then applies
    // the chain rule to each parameter; r must come from pass1 at this same p.
    const Eigen::Index n = X_.rows(), d = X_.cols(), m = p.Z.rows();
    const double s2f = p.hyper.signal_variance, s2n = p.hyper.noise_variance;
    const auto inv_l = inverse_lengths(p.hyper, ard_, static_cast<int>(d));
    const Matrix Zl = scaled_transpose(p.Z, inv_l, false);
    const Eigen::VectorXd b = beta(r);
    // Binv = B^-1; Lm^-1 as a matrix for the m x m products.
    ColMatrix Binv = ColMatrix::Identity(m, m);
    r.LB.triangularView<Eigen::Lower>().solveInPlace(Binv);
    r.LB.transpose().triangularView<Eigen::Upper>().solveInPlace(Binv);
    check_cancelled(cancelled_);
    ColMatrix Lmi = ColMatrix::Identity(m, m);
    r.Lm.triangularView<Eigen::Lower>().solveInPlace(Lmi);
    check_cancelled(cancelled_);
    // Sandwich(M) = Lm^-T M Lm^-1.
    auto sandwich = [&](const ColMatrix& M) -> ColMatrix {
      ColMatrix T = Lmi.transpose() * M;
      return T * Lmi;
    };
    const bool vfe = approx_ == Approximation::vfe;
    ColMatrix BinvI = Binv;
    BinvI.diagonal().array() -= 1.0;
    // VFE: F = (Pinv - Kuu^-1) Kuf / s2n - beta r^T with C = Lm^-T (Binv - I) Lm^-1.
    // FITC: F = Pinv Kuf D^-1 - Kuu^-1 Kuf diag(w) - beta r^T.
    ColMatrix C, Pinv, Kuui;
    if (vfe) {
      // VFE needs Pinv - Kuu^-1 only as a difference, so one matrix C replaces two and each chunk
      // does one product with K. FITC weights the two parts differently per design and keeps them
      // apart.
      C = sandwich(BinvI);
    } else {
      Pinv = sandwich(Binv);
      Kuui = Lmi.transpose() * Lmi;
    }
    const Chunks chunks(n, m);
    const int t = std::clamp(threads_, 1, static_cast<int>(std::max<Eigen::Index>(chunks.count, 1)));
    struct Slot {
      Matrix K, G, F, H1, H2;
      ColMatrix ETX, Wc;
      Eigen::VectorXd ecol;
      Eigen::VectorXd sx;
      double s2f_term = 0, r2 = 0, gd = 0;
    };
    std::vector<Slot> slots(static_cast<std::size_t>(t));
    ColMatrix ETX = ColMatrix::Zero(m, d), W = vfe ? ColMatrix() : ColMatrix::Zero(m, m);
    Eigen::VectorXd ecol = Eigen::VectorXd::Zero(m), sx = Eigen::VectorXd::Zero(d);
    double s2f_term = 0, sum_r2 = 0, sum_gd = 0;
    for_chunks(
        chunks, t, cancelled_,
        [&](Eigen::Index c, int s) {
          Slot& w = slots[static_cast<std::size_t>(s)];
          const Eigen::Index a = chunks.begin(c), bs = chunks.size(c);
          const double* xc = X_.data() + a * d;
          cross_kernel(kernel_, xc, bs, d, inv_l, Zl, s2f, w.K, &w.G);
          // The residual divided by D equals (Q + D)^-1 y for these designs, which gives the
          // quadratic form's derivative without an n x n solve.
          const Eigen::VectorXd resid = y_.segment(a, bs) - w.K * b;
          w.r2 = w.gd = 0;
          if (vfe) {
            const Eigen::VectorXd rr = resid / s2n;
            w.F.noalias() = w.K * C;
            w.F /= s2n;
            w.F.noalias() -= rr * b.transpose();
            w.r2 = rr.squaredNorm();
          } else {
            w.H1.noalias() = w.K * Pinv;
            w.H2.noalias() = w.K * Kuui;
            Eigen::VectorXd rr(bs), gd(bs), dinv(bs);
            for (Eigen::Index i = 0; i < bs; ++i) {
              // H2 holds Kuu^-1 k_i in its rows, so this is the same explained variance that pass1
              // took from V, and D is rebuilt from it rather than stored for all designs.
              const double q = w.H2.row(i).dot(w.K.row(i));
              const double di = std::max(s2f - q, 0.0) + s2n;
              dinv(i) = 1.0 / di;
              rr(i) = resid(i) * dinv(i);
              const double sii = w.H1.row(i).dot(w.K.row(i));
              // Twice the derivative of the negative objective with respect to D_ii: the diagonal
              // entry of (Q + D)^-1 less the squared weighted residual. In FITC D depends on the
              // kernels too, so this weight also enters F and W.
              gd(i) = dinv(i) - sii * dinv(i) * dinv(i) - rr(i) * rr(i);
            }
            w.gd = gd.sum();
            w.F.noalias() = dinv.asDiagonal() * w.H1;
            w.F.noalias() -= gd.asDiagonal() * w.H2;
            w.F.noalias() -= rr * b.transpose();
            w.Wc.noalias() = w.H2.transpose() * (gd.asDiagonal() * w.H2);
          }
          // The kernel block is proportional to s2f, so its derivative with respect to log s2f is
          // the block itself.
          w.s2f_term = (w.F.array() * w.K.array()).sum();
          // From here G holds E, the product of F and the derivative factor. E is then reduced to
          // its sums against 1, x and x^2, which is all the length scale and inducing input
          // gradients need, so no block of n rows is kept.
          w.G.array() *= w.F.array();  // E
          const Eigen::Map<const Matrix> Xc(xc, bs, d);
          w.ETX.noalias() = w.G.transpose() * Xc;
          w.ecol = w.G.colwise().sum().transpose();
          const Eigen::VectorXd erow = w.G.rowwise().sum();
          w.sx = Xc.array().square().matrix().transpose() * erow;
        },
        [&](Eigen::Index, int s) {
          const Slot& w = slots[static_cast<std::size_t>(s)];
          ETX += w.ETX;
          ecol += w.ecol;
          sx += w.sx;
          s2f_term += w.s2f_term;
          sum_r2 += w.r2;
          sum_gd += w.gd;
          if (!vfe) W += w.Wc;
        });
    check_cancelled(cancelled_);
    // f_Kuu = 1/2 (Lm^-T (Binv - I) Lm^-1 + beta beta^T + Kuu^-1 Kuf diag(w) Kfu Kuu^-1).
    ColMatrix inner = BinvI;
    // In VFE each design has the same weight 1 / s2n in the trace term, so its share of the Kuu
    // derivative is already in B - I. FITC's weights differ by design, so it adds the accumulated
    // W instead.
    if (vfe) inner += r.B - ColMatrix::Identity(m, m);
    ColMatrix Fuu = sandwich(inner);
    if (!vfe) Fuu += W;
    Fuu.noalias() += b * b.transpose();
    Fuu *= 0.5;
    const int nl = ard_ ? static_cast<int>(d) : 1;
    std::vector<double> g_len(static_cast<std::size_t>(nl), 0.0);
    // The inducing input gradient is written straight into the caller's array, after the length
    // scales and the two variances.
    Eigen::Map<Matrix> gZ(grad + nl + 2, m, d);
    const ColMatrix Euu = Fuu.cwiseProduct(r.Guu);
    const ColMatrix EuuZ = Euu * p.Z;
    const Eigen::VectorXd euu_row = Euu.rowwise().sum();
    for (Eigen::Index k = 0; k < d; ++k) {
      const double il2 = inv_l[static_cast<std::size_t>(k)] * inv_l[static_cast<std::size_t>(k)];
      const Eigen::VectorXd z = p.Z.col(k);
      // Cross terms: sum_ij E_ij (x_ik - z_jk)^2.
      const double cross = sx(k) - 2.0 * z.dot(ETX.col(k)) + ecol.dot(z.cwiseProduct(z));
      // Inducing terms: sum_jl Euu_jl (z_jk - z_lk)^2 = 2 sum_j row_j z_j^2 - 2 z^T Euu z.
      const double self = 2.0 * euu_row.dot(z.cwiseProduct(z)) - 2.0 * z.dot(EuuZ.col(k));
      // With one shared length scale the contributions of all inputs add up in entry 0, hence the
      // sum instead of an assignment.
      g_len[static_cast<std::size_t>(ard_ ? k : 0)] += (cross + self) * il2;
      // Moving an inducing input changes one column of Kfu but both a row and a column of the
      // symmetric Kuu, hence the factor 2 on the second part.
      gZ.col(k) = il2 * (ETX.col(k) - ecol.cwiseProduct(z) + 2.0 * (EuuZ.col(k) - euu_row.cwiseProduct(z)));
    }
    for (int k = 0; k < nl; ++k) grad[k] = g_len[static_cast<std::size_t>(k)];
    double g_s2f = s2f_term + Fuu.cwiseProduct(r.Kuu).sum();
    double g_s2n;
    if (vfe) {
      // The trace of (Q + D)^-1 without forming it: (n - tr(I - B^-1)) / s2n, where tr(I - B^-1) =
      // m - tr(B^-1).
      const double tr_sinv = (static_cast<double>(n) - (static_cast<double>(m) - Binv.trace())) / s2n;
      const double gd = tr_sinv - sum_r2;
      const double T = (static_cast<double>(n) * s2f - r.sum_q) / s2n;
      g_s2f += 0.5 * static_cast<double>(n) * s2f / s2n;
      // The first part comes from the likelihood and the second from the trace penalty, which
      // shrinks as the noise grows. Multiplying by s2n turns the derivative into one with respect
      // to log s2n.
      g_s2n = s2n * (0.5 * gd - 0.5 * T / s2n);
    } else {
      // D_ii contains s2f directly besides through the kernel blocks, and this adds that direct
      // part. The noise enters D in the same way, so its gradient below has the same form.
      g_s2f += 0.5 * s2f * sum_gd;
      g_s2n = 0.5 * s2n * sum_gd;
    }
    grad[nl] = g_s2f;
    grad[nl + 1] = g_s2n;
  }

 private:
  // The data is held by reference, so X and y must outlive the evaluator. X is read through raw
  // row pointers, which relies on its row-major layout.
  const Matrix& X_;
  const Eigen::VectorXd& y_;
  Kernel kernel_;
  bool ard_;
  Approximation approx_;
  int threads_;
  const std::atomic<bool>* cancelled_;
};

Params unpack(const double* x, int nl, Eigen::Index m, Eigen::Index d) {
  // The optimiser's vector holds nl log length scales, log s2f, log s2n, then Z row by row: with
  // nl = 3, d = 3 and m = 50 it has 155 values and Z starts at index 5. Taking exponentials keeps
  // the hyperparameters positive. With m = 0 only the hyperparameters are read.
  Params p;
  for (int k = 0; k < nl; ++k) p.hyper.length_scales.push_back(std::exp(x[k]));
  p.hyper.signal_variance = std::exp(x[nl]);
  p.hyper.noise_variance = std::exp(x[nl + 1]);
  p.Z = Eigen::Map<const Matrix>(x + nl + 2, m, d);
  return p;
}

// ---------------------------------------------------------------------------
// Inducing inputs

Matrix kmeans_pp(const Matrix& X, Eigen::Index m, std::mt19937_64& rng, const std::atomic<bool>* cancelled) {
  // Draws each new centre with probability proportional to its squared distance from the nearest
  // centre so far, then refines the centres. Distances are in the unit box without length scales,
  // and fewer than m rows come back when there are fewer distinct designs.
  const Eigen::Index n = X.rows(), d = X.cols();
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  Matrix Z(m, d);
  Eigen::VectorXd dist = Eigen::VectorXd::Constant(n, std::numeric_limits<double>::infinity());
  std::vector<Eigen::Index> label(static_cast<std::size_t>(n), 0);
  // The cap guards against the scaled draw rounding up to n.
  Eigen::Index first = std::min<Eigen::Index>(static_cast<Eigen::Index>(unit(rng) * static_cast<double>(n)), n - 1);
  Eigen::Index found = 0;
  for (Eigen::Index c = 0; c < m; ++c) {
    if (c % 16 == 0) check_cancelled(cancelled);
    Eigen::Index pick = first;
    if (c > 0) {
      const double total = dist.sum();
      // Every design coincides with a centre already: fewer centres will do.
      if (!(total > 0)) break;
      // Walks the cumulative distances until the draw is used up. With distances 0, 1, 3 and u =
      // 2, the remainder goes 2, 1, -2 and design 2 is picked; a design lying on a centre
      // subtracts 0 and cannot turn it negative. If rounding leaves u at or above zero to the end,
      // the last design stands.
      double u = unit(rng) * total;
      pick = n - 1;
      for (Eigen::Index i = 0; i < n; ++i) {
        u -= dist(i);
        if (u < 0) {
          pick = i;
          break;
        }
      }
    }
    Z.row(c) = X.row(pick);
    ++found;
    for (Eigen::Index i = 0; i < n; ++i) {
      // Only the new centre can shorten a distance, so one comparison per design keeps both the
      // distance and the label of the nearest centre current. These labels are what the first
      // refinement step averages over.
      const double r = (X.row(i) - Z.row(c)).squaredNorm();
      if (r < dist(i)) {
        dist(i) = r;
        label[static_cast<std::size_t>(i)] = c;
      }
    }
  }
  Z.conservativeResize(found, d);
  // A few Lloyd steps move the centres to their clusters' means.
  for (int it = 0; it < 5; ++it) {
    check_cancelled(cancelled);
    Matrix sum = Matrix::Zero(found, d);
    Eigen::VectorXd count = Eigen::VectorXd::Zero(found);
    for (Eigen::Index i = 0; i < n; ++i) {
      sum.row(label[static_cast<std::size_t>(i)]) += X.row(i);
      count(label[static_cast<std::size_t>(i)]) += 1;
    }
    // A centre that has lost all its designs stays where it is; dividing by its zero count would
    // fill it with NaN.
    for (Eigen::Index c = 0; c < found; ++c)
      if (count(c) > 0) Z.row(c) = sum.row(c) / count(c);
    for (Eigen::Index i = 0; i < n; ++i) {
      if (i % 4096 == 0) check_cancelled(cancelled);
      double best = std::numeric_limits<double>::infinity();
      Eigen::Index at = 0;
      for (Eigen::Index c = 0; c < found; ++c) {
        const double r = (X.row(i) - Z.row(c)).squaredNorm();
        if (r < best) {
          best = r;
          at = c;
        }
      }
      label[static_cast<std::size_t>(i)] = at;
    }
  }
  return Z;
}

// Pivoted Cholesky of the kernel matrix: each next inducing input is the
// design whose variance given those chosen so far is largest.
Matrix greedy_variance(const Matrix& X_all, Eigen::Index m, Kernel kernel, const Hyperparameters& h, bool ard,
                       std::mt19937_64& rng, const std::atomic<bool>* cancelled) {
  // Works on a copy because a large set is replaced by a random subset. The shuffle takes its
  // order from the caller's generator, so the same seed gives the same candidates.
  Matrix X = X_all;
  if (X.rows() > kGreedyCandidates) {
    std::vector<Eigen::Index> idx(static_cast<std::size_t>(X_all.rows()));
    std::iota(idx.begin(), idx.end(), Eigen::Index{0});
    std::shuffle(idx.begin(), idx.end(), rng);
    X.resize(kGreedyCandidates, X_all.cols());
    for (Eigen::Index i = 0; i < kGreedyCandidates; ++i) X.row(i) = X_all.row(idx[static_cast<std::size_t>(i)]);
  }
  const Eigen::Index n = X.rows(), d = X.cols();
  m = std::min(m, n);
  const auto inv_l = inverse_lengths(h, ard, static_cast<int>(d));
  const Matrix Xl = scaled_transpose(X, inv_l, false);
  // Column c of L belongs to the c-th pick, and var holds what is left of each candidate's
  // variance. Only the picked columns of the n x n kernel matrix are ever computed.
  ColMatrix L = ColMatrix::Zero(n, m);
  Eigen::VectorXd var = Eigen::VectorXd::Constant(n, h.signal_variance);
  Matrix Z(m, d), kcol;
  Eigen::Index found = 0;
  for (Eigen::Index c = 0; c < m; ++c) {
    if (c % 16 == 0) check_cancelled(cancelled);
    Eigen::Index p = 0;
    const double best = var.maxCoeff(&p);
    // Once what is left is negligible, further picks would nearly repeat earlier ones and make the
    // inducing matrix close to singular, so fewer than m may be returned.
    if (!(best > 1e-10 * h.signal_variance)) break;
    Z.row(c) = X.row(p);
    ++found;
    cross_kernel(kernel, X.data() + p * d, 1, d, inv_l, Xl, h.signal_variance, kcol, nullptr);
    Eigen::VectorXd col = kcol.row(0).transpose();
    // Removes what the earlier picks already explain from the new kernel column. Example with s2f
    // = 1: a candidate correlated 0.8 with the first pick gets the entry 0.8 and keeps the
    // variance 1 - 0.64 = 0.36.
    if (c > 0) col.noalias() -= L.leftCols(c) * L.row(p).head(c).transpose();
    col /= std::sqrt(best);
    L.col(c) = col;
    var -= col.cwiseAbs2();
    // Set to exactly zero so that a rounding remainder cannot get the same design picked again.
    var(p) = 0.0;
  }
  Z.conservativeResize(found, d);
  return Z;
}

// ---------------------------------------------------------------------------
// The optimiser

struct Objective {
  // State shared with the optimiser's callback through a raw pointer, so it must stay in place
  // until nlopt_optimize returns. best_x and best_f are filled from the best scored start
  // beforehand.
  const Evaluator* ev = nullptr;
  int nl = 1;
  Eigen::Index m = 0, d = 0;
  const std::atomic<bool>* cancelled = nullptr;
  std::function<void(int, int)> progress;
  int max_evaluations = 0;
  int evaluations = 0;
  std::vector<std::pair<int, double>> history;
  std::vector<double> best_x;
  double best_f = std::numeric_limits<double>::infinity();
  std::exception_ptr error;
  nlopt_opt opt = nullptr;
};

double objective_at(Objective& o, const double* x, double* grad) {
  const auto P = static_cast<std::size_t>(o.nl + 2 + o.m * o.d);
  const Params p = unpack(x, o.nl, o.m, o.d);
  const Pass1 r = o.ev->pass1(p, kFitJitter);
  // A point whose matrices do not factorise gets a large finite value and a zero gradient, so the
  // search can step back from it instead of ending with an error.
  if (!r.ok) {
    if (grad) std::fill(grad, grad + P, 0.0);
    return 1e25;
  }
  const double f = o.ev->value(r, p);
  if (grad) o.ev->gradient(r, p, grad);
  return f;
}

double nlopt_objective(unsigned, const double* x, double* grad, void* data) {
  auto& o = *static_cast<Objective*>(data);
  // The returned number has no meaning after a forced stop; fit_sparse_gp checks the flag again
  // and throws.
  if (o.cancelled && o.cancelled->load()) {
    nlopt_force_stop(o.opt);
    return 0.0;
  }
  try {
    const double f = objective_at(o, x, grad);
    ++o.evaluations;
    // The best point is recorded here because the optimiser may stop, or be stopped, somewhere
    // worse. History therefore lists only evaluations that improved on the scored start.
    if (f < o.best_f && std::isfinite(f)) {
      o.history.emplace_back(o.evaluations, f);
      o.best_f = f;
      // The length comes from best_x itself, so best_x must already have the full parameter count
      // before the search starts.
      o.best_x.assign(x, x + o.best_x.size());
    }
    if (o.progress) o.progress(o.evaluations, o.max_evaluations);
    // Exceptions must not unwind through the optimiser's C code, so they are stored and the search
    // is stopped; non-finite values are likewise replaced before they reach it.
    return std::isfinite(f) ? f : 1e25;
  } catch (...) {
    o.error = std::current_exception();
    nlopt_force_stop(o.opt);
    return 0.0;
  }
}



void check_model(const SparseGpModel& m) {
  // Guards the sizes predict relies on without checking again; the packed factor of m = 3 inducing
  // inputs, for instance, must hold 3 * 4 / 2 = 6 values. The conditions are written as negations
  // so that NaN fails them too.
  const std::size_t want = m.ard ? static_cast<std::size_t>(m.n_inputs) : 1;
  if (m.n_inputs <= 0 || m.hyper.length_scales.size() != want || m.Z.rows() == 0 || m.Z.cols() != m.n_inputs ||
      m.beta.size() != m.Z.rows() ||
      m.t_factor.size() != static_cast<std::size_t>(m.Z.rows() * (m.Z.rows() + 1) / 2) ||
      m.x_offset.size() != static_cast<std::size_t>(m.n_inputs) ||
      m.x_scale.size() != static_cast<std::size_t>(m.n_inputs))
    throw ValueError("Sparse Gaussian process model fields do not fit together");
  for (double l : m.hyper.length_scales)
    if (!(l > 0) || !std::isfinite(l)) throw ValueError("Gaussian process length scales must be finite and positive");
  if (!(m.hyper.signal_variance > 0) || !std::isfinite(m.hyper.signal_variance) || !(m.hyper.noise_variance >= 0) ||
      !std::isfinite(m.hyper.noise_variance))
    throw ValueError("Gaussian process variances must be finite and not negative");
}

}  // namespace

// ---------------------------------------------------------------------------

void prepare(SparseGpModel& m) {
  // Must run again whenever the inducing inputs or length scales change, as predict reads the
  // scaled copy made here and not Z.
  check_model(m);
  m.Z_by_length = scaled_transpose(m.Z, inverse_lengths(m.hyper, m.ard, m.n_inputs), true);
}

double SparseGpModel::noise_std() const { return y_scale * std::sqrt(hyper.noise_variance); }

void SparseGpModel::predict(const Matrix& Xq, Eigen::VectorXd& mean_out, Eigen::VectorXd* std_out) const {
  if (Xq.cols() != n_inputs)
    throw ValueError("The model takes " + std::to_string(n_inputs) + " inputs, got " + std::to_string(Xq.cols()));
  // Computes k^T beta for the mean and s2f - k^T A k for the latent variance, with A = T^T T as
  // built by build_sparse_posterior. The noise is not included in the deviation; noise_std gives
  // it separately.
  const Eigen::Index rows_total = Xq.rows();
  const auto m = static_cast<std::size_t>(n_inducing());
  mean_out.resize(rows_total);
  if (std_out) std_out->resize(rows_total);
  auto rows = [&](Eigen::Index from, Eigen::Index to) {
    // Four kernel vectors lie one after the other, each rounded up to whole vectors of four
    // doubles like the padded inducing inputs. The 4 spare doubles leave room to move the start to
    // a 32-byte boundary. The buffer is local to the call, so ranges do not share scratch.
    const std::size_t stride = (m + 3) & ~std::size_t{3};
    std::vector<double, Eigen::aligned_allocator<double>> buffer(4 * stride + 4, 0.0);
    double* base = buffer.data();
    while (reinterpret_cast<std::uintptr_t>(base) % 32 != 0) ++base;
    const double* k[4] = {base, base + stride, base + 2 * stride, base + 3 * stride};
    Eigen::VectorXd u(n_inputs);
    Eigen::ArrayXd r2(static_cast<Eigen::Index>(m));
    const bool avx2 = has_avx2_fma();
    for (Eigen::Index first = from; first < to; first += 4) {
      const Eigen::Index count = std::min<Eigen::Index>(4, to - first);
      for (Eigen::Index p = 0; p < 4; ++p) {
        Eigen::Map<Eigen::ArrayXd, Eigen::Aligned32> slot(base + p * static_cast<Eigen::Index>(stride),
                                                          static_cast<Eigen::Index>(m));
        // The panel is given four vectors each time. Ten rows make groups of 4, 4 and 2, and the
        // two unused slots of the last group are zeroed so that they do not hold values of the
        // previous one.
        if (p >= count) {
          slot.setZero();
          continue;
        }
        for (int j = 0; j < n_inputs; ++j) {
          const auto sj = static_cast<std::size_t>(j);
          u(j) = (Xq(first + p, j) - x_offset[sj]) / x_scale[sj] / hyper.length_scales[ard ? sj : 0];
        }
        if (avx2)
          correlation_vector_avx2(kernel, Z_by_length, u, base + p * static_cast<Eigen::Index>(stride));
        else
          correlation_vector(kernel, Z_by_length, u, r2, slot);
        slot *= hyper.signal_variance;
      }
      double mu[4], q[4] = {0, 0, 0, 0};
      panel(t_factor.data(), beta.data(), m, k, mu, std_out ? q : nullptr, 0, m);
      for (Eigen::Index p = 0; p < count; ++p) {
        mean_out(first + p) = y_mean + y_scale * mu[p];
        // Rounding can make the removed variance slightly exceed the signal variance where the
        // designs say the most, and the floor avoids the square root of a negative number.
        if (std_out) (*std_out)(first + p) = y_scale * std::sqrt(std::max(hyper.signal_variance - q[p], 0.0));
      }
    }
  };
  // The second argument estimates the work: 1000 rows with 400 inducing inputs count 4e5 for means
  // only, and 2e7 with deviations, whose triangular product costs far more.
  gp::detail::predict_in_halves(rows_total,
                            static_cast<double>(rows_total) * static_cast<double>(m) *
                                (std_out ? static_cast<double>(m) / 8 : 1.0),
                            rows);
}

void build_sparse_posterior(SparseGpModel& m, const Matrix& X, const Eigen::VectorXd& y, int threads,
                            const std::atomic<bool>* cancelled) {
  // Expects X and y already scaled as in the fit, and the inducing inputs, hyperparameters and
  // jitter set in m. It then fills the weights, the factor, the design count and the likelihood.
  // The jitter has to be the one the search used for the likelihood to match the search's value.
  const Eigen::Index mz = m.Z.rows();
  if (mz == 0 || X.rows() == 0) throw ValueError("The sparse Gaussian process has no inducing inputs or designs");
  const Evaluator ev(X, y, m.kernel, m.ard, m.approximation, threads, cancelled);
  Params p{m.hyper, m.Z};
  const Pass1 r = ev.pass1(p, m.jitter);
  if (!r.ok)
    throw ValueError("The sparse Gaussian process matrices are not positive definite (inducing inputs too close)");
  m.log_marginal_likelihood = -ev.value(r, p);
  m.beta = ev.beta(r);
  m.n_train = X.rows();
  // A = Kuu^-1 - P^-1 = Lm^-T (I - B^-1) Lm^-1, factored as T^T T with T
  // lower triangular: the Cholesky factor S of A with rows and columns
  // reversed gives T(i, j) = S(m-1-j, m-1-i).
  ColMatrix Lmi = ColMatrix::Identity(mz, mz);
  r.Lm.triangularView<Eigen::Lower>().solveInPlace(Lmi);
  ColMatrix Binv = ColMatrix::Identity(mz, mz);
  r.LB.triangularView<Eigen::Lower>().solveInPlace(Binv);
  r.LB.transpose().triangularView<Eigen::Upper>().solveInPlace(Binv);
  ColMatrix inner = -Binv;
  inner.diagonal().array() += 1.0;
  ColMatrix A = Lmi.transpose() * inner * Lmi;
  // Rounding leaves the triple product slightly asymmetric; averaging it with its transpose
  // restores symmetry. The eval is needed because A is on both sides.
  A = 0.5 * (A + A.transpose()).eval();
  const ColMatrix Ar = A.reverse();
  const double scale = std::max(Ar.diagonal().maxCoeff(), 1e-300);
  ColMatrix S;
  bool done = false;
  // A is often nearly singular, since directions the designs say little about have values of I -
  // B^-1 near zero. The first try adds nothing, then 1e-15 of the largest diagonal entry, ten
  // times more each time up to about 1e-6. Each try starts from a fresh copy, so the additions do
  // not pile up.
  for (double eps = 0.0; eps <= 1e-6; eps = eps == 0.0 ? 1e-15 : eps * 10) {
    ColMatrix J = Ar;
    J.diagonal().array() += eps * scale;
    if (cholesky(J, S)) {
      done = true;
      break;
    }
  }
  if (!done) throw ValueError("The sparse Gaussian process posterior covariance could not be factorised");
  m.t_factor.resize(static_cast<std::size_t>(mz * (mz + 1) / 2));
  // Rows are packed one after the other, so row i starts at i (i + 1) / 2. For m = 2 the three
  // values are T(0,0) = S(1,1), T(1,0) = S(1,0) and T(1,1) = S(0,0).
  for (Eigen::Index i = 0, at = 0; i < mz; ++i)
    for (Eigen::Index j = 0; j <= i; ++j) m.t_factor[static_cast<std::size_t>(at++)] = S(mz - 1 - j, mz - 1 - i);
  if (!m.beta.allFinite() || !std::isfinite(m.log_marginal_likelihood))
    throw ValueError("The sparse Gaussian process posterior is not finite (the training targets may be too large)");
  prepare(m);
}

double negative_objective(const SparseGpModel& m, const Matrix& X, const Eigen::VectorXd& y,
                          std::vector<double>* grad, int threads) {
  // Takes data that is already scaled and uses the jitter stored in the model, with the gradient
  // in the order Evaluator::gradient writes. When a matrix does not factorise it returns NaN and
  // leaves grad as it was.
  const Evaluator ev(X, y, m.kernel, m.ard, m.approximation, threads, nullptr);
  const Params p{m.hyper, m.Z};
  const Pass1 r = ev.pass1(p, m.jitter);
  if (!r.ok) return std::numeric_limits<double>::quiet_NaN();
  if (grad) {
    grad->assign(m.hyper.length_scales.size() + 2 + static_cast<std::size_t>(m.Z.size()), 0.0);
    ev.gradient(r, p, grad->data());
  }
  return ev.value(r, p);
}

double sparse_fit_memory_bytes(std::int64_t n, int d, int m, InducingSelection selection, int threads) {
  // The products are taken in double, so large counts cannot overflow an integer. Example: n =
  // 10000, d = 10, m = 512 and 8 threads give 256 rows per chunk and 2.6 + 83.9 + 29.4, about 116
  // million bytes; greedy selection adds about 42 million.
  const double N = static_cast<double>(n), D = d, M = m;
  const Chunks chunks(n, m);
  const double rows = static_cast<double>(chunks.rows);
  const double t = std::clamp<double>(threads, 1, std::max<double>(static_cast<double>(chunks.count), 1));
  // Designs (the caller's, the unit-box copy, the optimiser's copy of the
  // inducing inputs), per-thread chunk blocks (kernel, derivative, two
  // products and the scratch of the solve), per-thread m x m partial sums and
  // a dozen m x m matrices of the evaluation and the posterior.
  double bytes = 8.0 * (3 * N * D + 2 * N);
  bytes += 8.0 * t * (6 * rows * M + 2 * M * M);
  bytes += 8.0 * 14 * M * M;
  if (selection == InducingSelection::greedy_variance)
    bytes += 8.0 * std::min<double>(N, static_cast<double>(kGreedyCandidates)) * (M + D);
  return bytes;
}

SparseFitResult fit_sparse_gp(const Matrix& X_in, const Eigen::VectorXd& y_in, const SparseFitOptions& opt,
                              const SparseFitCallbacks& cb) {
  const Eigen::Index n = X_in.rows(), d = X_in.cols();
  if (opt.n_inducing < 1) throw ValueError("n_inducing must be at least 1");
  SparseGpModel m;
  m.kernel = opt.kernel;
  m.ard = opt.ard;
  m.mean = opt.mean;
  m.approximation = opt.approximation;
  m.n_inputs = static_cast<int>(d);
  // Scaling comes first because the search box, the inducing inputs and the jitter are all in
  // scaled units. The offsets and scales go into the model so that predict can map queries in and
  // results back.
  gp::TrainingScaling scaled = gp::scale_training(X_in, y_in, opt.mean);
  m.x_offset = std::move(scaled.x_offset);
  m.x_scale = std::move(scaled.x_scale);
  m.y_mean = scaled.y_mean;
  m.y_scale = scaled.y_scale;
  const Matrix X = std::move(scaled.X);
  const Eigen::VectorXd y = std::move(scaled.y);

  const int nl = opt.ard ? static_cast<int>(d) : 1;
  // The same box and starts as the exact model's.
  const gp::SearchStarts search = gp::search_starts(nl, opt);
  const std::vector<double>&lo = search.lower, &hi = search.upper;
  const std::vector<std::vector<double>>& starts = search.starts;

  // Inducing inputs: every design when there are no more designs than
  // inducing points, else the selection's choice.
  std::mt19937_64 select_rng(opt.seed ^ 0x9e3779b97f4a7c15ull);
  Matrix Z0;
  if (n <= opt.n_inducing) {
    Z0 = X;
  } else if (opt.selection == InducingSelection::kmeans_pp) {
    Z0 = kmeans_pp(X, opt.n_inducing, select_rng, cb.cancelled);
  } else {
    // Greedy selection needs a kernel before anything is fitted, so it uses the hyperparameters of
    // the first start; the zero asks unpack for no inducing inputs.
    const Params p0 = unpack(starts[0].data(), nl, 0, d);
    Z0 = greedy_variance(X, opt.n_inducing, opt.kernel, p0.hyper, opt.ard, select_rng, cb.cancelled);
  }
  // May be smaller than the requested number, since both selections stop early on repeated
  // designs; all sizes below follow this count.
  const Eigen::Index mz = Z0.rows();
  const Evaluator ev(X, y, opt.kernel, opt.ard, opt.approximation, opt.threads, cb.cancelled);

  // Every start scored once; the search runs from the best one, over the
  // hyperparameters and the inducing inputs together.
  SparseFitResult result;
  std::size_t best = 0;
  double best_f = std::numeric_limits<double>::infinity();
  for (std::size_t s = 0; s < starts.size(); ++s) {
    // All starts share the same inducing inputs, so the scores compare hyperparameters only.
    // Scoring needs no gradient, which makes it much cheaper than a search from each start.
    std::vector<double> x = starts[s];
    x.insert(x.end(), Z0.data(), Z0.data() + Z0.size());
    const Params p = unpack(x.data(), nl, mz, d);
    const Pass1 r = ev.pass1(p, kFitJitter);
    StartRecord rec;
    rec.start = starts[s];
    rec.evaluations = 1;
    if (!r.ok) {
      rec.failed = true;
      rec.status = "failed: the inducing kernel matrix is not positive definite";
    } else {
      rec.negative_log_marginal_likelihood = ev.value(r, p);
      rec.result = starts[s];
      rec.status = "scored";
      if (std::isfinite(rec.negative_log_marginal_likelihood) && rec.negative_log_marginal_likelihood < best_f) {
        best_f = rec.negative_log_marginal_likelihood;
        best = s;
      }
    }
    result.starts.push_back(std::move(rec));
  }
  if (!std::isfinite(best_f))
    throw ValueError("No start of the hyperparameter search gave a positive definite inducing kernel matrix");

  Objective o;
  o.ev = &ev;
  o.nl = nl;
  o.m = mz;
  o.d = d;
  o.cancelled = cb.cancelled;
  o.progress = cb.progress;
  o.max_evaluations = opt.max_evaluations;
  std::vector<double> x0 = starts[best], plo = lo, phi = hi;
  x0.insert(x0.end(), Z0.data(), Z0.data() + Z0.size());
  // The inducing inputs may leave the designs' box a little: the response
  // near its faces is then carried by points on both sides.
  plo.resize(x0.size(), -0.1);
  phi.resize(x0.size(), 1.1);
  o.best_x = x0;
  o.best_f = best_f;
  const auto P = static_cast<unsigned>(x0.size());
  // This handle is freed by hand, so nothing between here and nlopt_destroy may throw; the
  // callback stores its exceptions for that reason.
  o.opt = nlopt_create(NLOPT_LD_LBFGS, P);
  if (!o.opt) throw ValueError("The optimiser could not be created");
  nlopt_set_lower_bounds(o.opt, plo.data());
  nlopt_set_upper_bounds(o.opt, phi.data());
  nlopt_set_min_objective(o.opt, nlopt_objective, &o);
  nlopt_set_ftol_rel(o.opt, 1e-9);
  nlopt_set_xtol_rel(o.opt, 1e-7);
  nlopt_set_maxeval(o.opt, opt.max_evaluations);
  double f = 0.0;
  const nlopt_result status = nlopt_optimize(o.opt, x0.data(), &f);
  nlopt_destroy(o.opt);
  // Rethrown only after the optimiser is destroyed, so that an error does not leak it. A cancel
  // seen by the callback itself stores no error, hence the separate check on the next line.
  if (o.error) std::rethrow_exception(o.error);
  check_cancelled(cb.cancelled);

  StartRecord& chosen = result.starts[best];
  // Taken from the best recorded point, not from x0, which holds wherever the optimiser ended.
  // Only the hyperparameters are kept in the record; the inducing inputs go into the model.
  chosen.result.assign(o.best_x.begin(), o.best_x.begin() + nl + 2);
  chosen.negative_log_marginal_likelihood = o.best_f;
  // Adds to the one evaluation already counted when the start was scored.
  chosen.evaluations += o.evaluations;
  chosen.status = status_text(status);
  result.best_start = best;
  result.loss_history = std::move(o.history);

  const Params pb = unpack(o.best_x.data(), nl, mz, d);
  m.hyper = pb.hyper;
  m.Z = pb.Z;
  m.jitter = kFitJitter;
  build_sparse_posterior(m, X, y, opt.threads, cb.cancelled);
  result.model = std::move(m);
  return result;
}

// ---------------------------------------------------------------------------
// Bytes: "TSGP", u32 version, u8 kernel, u8 ard, u8 mean, u8 approximation,
// u32 n_inputs, u32 n_inducing, u64 n_train, then binary64 values: x offsets,
// x scales, y mean, y scale, length scales (n_inputs with ard, else 1),
// signal variance, noise variance, jitter, log marginal likelihood, the
// inducing inputs row by row, the mean weights, the packed rows of T. All
// little-endian. The posterior is stored as it is, so that reading it takes
// no pass over the designs and predicts with the same numbers.

namespace {

constexpr std::string_view kMagic = "TSGP";
constexpr std::uint32_t kVersion = 1;
// Bounds what a stored count can make the reader allocate: at the limit the packed factor has 8192
// * 8193 / 2 = 33558528 values, about 268 MB.
constexpr std::uint32_t kMaxStoredInducing = 8192;

}  // namespace

bool is_sparse_bytes(std::span<const std::uint8_t> bytes) {
  // The length is tested first so that a shorter buffer is never read past its end. A match shows
  // only the format; from_bytes does the real checking.
  return bytes.size() >= kMagic.size() && std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) == 0;
}

std::vector<std::uint8_t> to_bytes(const SparseGpModel& m) {
  // The order of the writes is the format, and from_bytes must read in the same one. With ard, 2
  // inputs and 3 inducing inputs, the values after the counts are 4 + 2 + 2 + 4 + 6 + 3 + 6 = 27,
  // or 216 bytes.
  surrogate_base::ModelBytesWriter out(kMagic, kVersion);
  out.put(static_cast<std::uint8_t>(m.kernel));
  out.put(static_cast<std::uint8_t>(m.ard));
  out.put(static_cast<std::uint8_t>(m.mean));
  out.put(static_cast<std::uint8_t>(m.approximation));
  out.put(static_cast<std::uint32_t>(m.n_inputs));
  out.put(static_cast<std::uint32_t>(m.Z.rows()));
  out.put(static_cast<std::uint64_t>(m.n_train));
  for (double v : m.x_offset) out.put(v);
  for (double v : m.x_scale) out.put(v);
  out.put(m.y_mean);
  out.put(m.y_scale);
  for (double v : m.hyper.length_scales) out.put(v);
  out.put(m.hyper.signal_variance);
  out.put(m.hyper.noise_variance);
  out.put(m.jitter);
  out.put(m.log_marginal_likelihood);
  for (Eigen::Index i = 0; i < m.Z.size(); ++i) out.put(m.Z.data()[i]);
  for (Eigen::Index i = 0; i < m.beta.size(); ++i) out.put(m.beta(i));
  for (double v : m.t_factor) out.put(v);
  return out.take();
}

SparseGpModel from_bytes(std::span<const std::uint8_t> bytes) {
  surrogate_base::ModelBytesReader in(bytes, kMagic, kVersion, "Sparse Gaussian process");
  SparseGpModel m;
  const auto kernel = in.get<std::uint8_t>();
  const auto ard = in.get<std::uint8_t>();
  const auto mean = in.get<std::uint8_t>();
  const auto approx = in.get<std::uint8_t>();
  const auto d = in.get<std::uint32_t>();
  const auto mz = in.get<std::uint32_t>();
  const auto n = in.get<std::uint64_t>();
  // Checked before the casts below, so that no enum takes a value outside its declared ones.
  if (kernel > 2 || ard > 1 || mean > 1 || approx > 1) in.corrupt();
  const std::size_t left = in.remaining() / 8;
  // A count the bytes cannot hold is refused before anything is allocated.
  if (d == 0 || mz == 0 || mz > kMaxStoredInducing || d > left || n > (std::uint64_t{1} << 40) ||
      static_cast<std::uint64_t>(mz) * (d + 1) + static_cast<std::uint64_t>(mz) * (mz + 1) / 2 > left)
    in.corrupt();
  m.kernel = static_cast<Kernel>(kernel);
  m.ard = ard == 1;
  m.mean = static_cast<Mean>(mean);
  m.approximation = static_cast<Approximation>(approx);
  m.n_inputs = static_cast<int>(d);
  m.n_train = static_cast<std::int64_t>(n);
  m.x_offset.resize(d);
  m.x_scale.resize(d);
  for (double& v : m.x_offset) v = in.finite();
  for (double& v : m.x_scale) {
    v = in.finite();
    // predict divides by these scales, so zero and negative ones are refused here; check_model
    // tests only how many there are.
    if (!(v > 0)) in.corrupt("an input scale is not positive");
  }
  m.y_mean = in.finite();
  m.y_scale = in.finite();
  if (!(m.y_scale > 0)) in.corrupt("the target scale is not positive");
  m.hyper.length_scales.resize(m.ard ? d : 1);
  for (double& v : m.hyper.length_scales) v = in.finite();
  m.hyper.signal_variance = in.finite();
  m.hyper.noise_variance = in.finite();
  m.jitter = in.finite();
  m.log_marginal_likelihood = in.finite();
  m.Z.resize(mz, d);
  for (Eigen::Index i = 0; i < m.Z.size(); ++i) m.Z.data()[i] = in.finite();
  m.beta.resize(mz);
  for (Eigen::Index i = 0; i < m.beta.size(); ++i) m.beta(i) = in.finite();
  m.t_factor.resize(static_cast<std::size_t>(mz) * (mz + 1) / 2);
  for (double& v : m.t_factor) v = in.finite();
  in.expect_end();
  // Checks the sizes, length scales and variances, then rebuilds the scaled inducing inputs, which
  // are not stored; without it the model could not predict.
  prepare(m);
  return m;
}

}  // namespace tarnova::sgp
