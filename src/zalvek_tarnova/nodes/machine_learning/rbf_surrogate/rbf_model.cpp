#include "rbf_model.h"

#include <Eigen/Householder>
#include <Eigen/LU>
#include <Eigen/QR>
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>
#include <optional>

#include "zalvek_tarnova/lib/dense/dense.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/model_bytes.h"
#include "zalvek_tarnova/platform/errors.h"
#include "zalvek_tarnova/platform/records.h"
#include "zalvek_tarnova/tasks/progress.h"

namespace tarnova::rbf {

std::string_view kernel_name(Kernel k) { return records::to_text(k); }

// These are the kernels whose phi branch reads eps2; the others ignore it.
bool uses_epsilon(Kernel k) {
  return k == Kernel::multiquadric || k == Kernel::inverse_multiquadric || k == Kernel::gaussian;
}

namespace {

// phi as a function of the squared distance. Quintic and multiquadric carry
// the sign under which they are conditionally positive definite, so that the
// saddle-point system is as well conditioned as the others'.
double phi(Kernel k, double eps2, double r2) {
  switch (k) {
    case Kernel::thin_plate_spline:
      // Equals r^2 log r, since log r is half of log r2: r2 = 4 gives 2.77. At r2 = 0 the limit is
      // 0, while the formula itself would give 0 times minus infinity, a NaN.
      return r2 > 0 ? 0.5 * r2 * std::log(r2) : 0.0;
    case Kernel::cubic:
      // r^3 written in r2: r2 = 4 gives 4 * 2 = 8.
      return r2 * std::sqrt(r2);
    case Kernel::quintic:
      return -r2 * r2 * std::sqrt(r2);
    case Kernel::multiquadric:
      return -std::sqrt(1.0 + eps2 * r2);
    case Kernel::inverse_multiquadric:
      return 1.0 / std::sqrt(1.0 + eps2 * r2);
    case Kernel::gaussian:
      return std::exp(-eps2 * r2);
  }
  return 0.0;
}

// The same kernels for a whole array of squared distances. A change to one overload without the
// other would make predictions use a different kernel from the one the weights were solved for.
Eigen::ArrayXd phi(Kernel k, double eps2, const Eigen::ArrayXd& r2) {
  switch (k) {
    case Kernel::thin_plate_spline:
      // The floor of 1e-300 keeps the logarithm finite for entries where r2 is 0, even though
      // select then takes the 0.0.
      return (r2 > 0).select(0.5 * r2 * r2.max(1e-300).log(), 0.0);
    case Kernel::cubic:
      return r2 * r2.sqrt();
    case Kernel::quintic:
      return -(r2 * r2 * r2.sqrt());
    case Kernel::multiquadric:
      return -(1.0 + eps2 * r2).sqrt();
    case Kernel::inverse_multiquadric:
      return (1.0 + eps2 * r2).rsqrt();
    case Kernel::gaussian:
      return (-eps2 * r2).exp();
  }
  return {};
}

// Length of the stored tail: 0 for degree -1, 1 for degree 0, 1 + d for degree 1. It counts
// constant inputs too, unlike the column count p in fit_rbf.
Eigen::Index tail_size(int degree, Eigen::Index d) { return degree < 0 ? 0 : degree == 0 ? 1 : 1 + d; }

// One design per column, the shape predict needs to subtract a query from all designs at once.
// Call it again whenever X changes.
void derive(RbfModel& m) { m.X_columns = m.X.transpose(); }

// The first pair of identical designs, if any.
std::optional<std::pair<Eigen::Index, Eigen::Index>> duplicate(const Matrix& X) {
  // Sorts row numbers by row content, which puts equal rows side by side, so that comparing
  // neighbours replaces comparing all pairs.
  std::vector<Eigen::Index> order(static_cast<std::size_t>(X.rows()));
  std::iota(order.begin(), order.end(), Eigen::Index{0});
  auto row_less = [&](Eigen::Index a, Eigen::Index b) {
    for (Eigen::Index k = 0; k < X.cols(); ++k)
      if (X(a, k) != X(b, k)) return X(a, k) < X(b, k);
    // Equal rows are ordered by index, so a reported pair has the smaller index first.
    return a < b;
  };
  std::sort(order.begin(), order.end(), row_less);
  for (std::size_t i = 1; i < order.size(); ++i)
    if (X.row(order[i - 1]) == X.row(order[i])) return std::pair{order[i - 1], order[i]};
  return std::nullopt;
}

}  // namespace

namespace {

// The lower triangle of phi(|x_i - x_j|) (+ smoothing on the diagonal), a
// block of columns per task of the team.
void kernel_lower(Kernel kernel, double eps2, double smoothing, const Matrix& X, Eigen::MatrixXd& A, dense::Team* team,
                  const std::atomic<bool>& cancelled) {
  const Eigen::Index n = X.rows(), d = X.cols();
  const Eigen::MatrixXd columns = X;  // one input per contiguous column
  constexpr Eigen::Index kColumns = 64;
  std::atomic<bool> gave_up{false};
  auto block = [&](std::ptrdiff_t b) {
    if (cancelled.load()) {
      gave_up = true;
      return;
    }
    Eigen::ArrayXd r2;
    for (Eigen::Index j = b * kColumns; j < std::min(n, (b + 1) * kColumns); ++j) {
      const Eigen::Index len = n - j;
      r2 = (columns.col(0).tail(len).array() - columns(j, 0)).square();
      for (Eigen::Index k = 1; k < d; ++k) r2 += (columns.col(k).tail(len).array() - columns(j, k)).square();
      A.col(j).tail(len) = phi(kernel, eps2, r2);
      A(j, j) = phi(kernel, eps2, 0.0) + smoothing;
    }
  };
  dense::for_each_block(team, (n + kColumns - 1) / kColumns, block);
  if (gave_up) throw CancelledException();
}

// The saddle-point system through the null space of P^T: with P = Q R and Q =
// [Q1 Q2], w = Q2 z where (Q2^T A Q2) z = Q2^T y, and R c = Q1^T (y - A w).
// Q2^T A Q2 is positive definite for a kernel conditionally positive definite
// of the tail's order (the signs in phi make every kernel so where theory
// allows), so it takes a Cholesky factorisation: a third of LU's work, on the
// machine-width kernels. False when the factorisation fails, and the caller
// solves by LU. A holds the lower triangle of the kernel matrix and is
// overwritten.
bool solve_null_space(Eigen::MatrixXd& A, const Eigen::MatrixXd& P, const Eigen::VectorXd& y, dense::Team* team,
                      const std::atomic<bool>& cancelled, Eigen::VectorXd& w, Eigen::VectorXd& c) {
  const Eigen::Index n = A.rows(), p = P.cols();
  Eigen::VectorXd qty = y;
  Eigen::HouseholderQR<Eigen::MatrixXd> qr;
  Eigen::MatrixXd V, T;
  if (p > 0) {
    qr.compute(P);
    // Q = I - V T V^T (V unit lower trapezoidal, T upper triangular), so that
    // Q^T A Q = A - V Z^T - Z V^T with Y = A V T, M = T^T V^T Y and
    // Z = Y - V M / 2: two products of the kernel matrix with p columns
    // instead of 2p passes of one reflector each.
    V = Eigen::MatrixXd::Zero(n, p);
    T = Eigen::MatrixXd::Zero(p, p);
    for (Eigen::Index k = 0; k < p; ++k) {
      V(k, k) = 1.0;
      V.col(k).tail(n - k - 1) = qr.matrixQR().col(k).tail(n - k - 1);
      const double tau = qr.hCoeffs()(k);
      if (k > 0) {
        const Eigen::VectorXd vtv = V.leftCols(k).transpose() * V.col(k);
        T.col(k).head(k) = T.topLeftCorner(k, k).triangularView<Eigen::Upper>() * vtv;
        T.col(k).head(k) *= -tau;
      }
      T(k, k) = tau;
    }
    const Eigen::MatrixXd Y = (A.selfadjointView<Eigen::Lower>() * V) * T.triangularView<Eigen::Upper>();
    const Eigen::MatrixXd M = T.transpose().triangularView<Eigen::Lower>() * (V.transpose() * Y);
    const Eigen::MatrixXd Z = Y - 0.5 * V * M;
    A.triangularView<Eigen::Lower>() -= V * Z.transpose();
    A.triangularView<Eigen::Lower>() -= Z * V.transpose();
    qty -= V * (T.transpose().triangularView<Eigen::Lower>() * (V.transpose() * y));
  }
  const Eigen::Index m = n - p;
  if (m == 0) return false;
  dense::View a22{A.data() + p * A.outerStride() + p, m, m, A.outerStride()};
  const dense::Outcome outcome = dense::cholesky(a22, {.team = team, .cancelled = &cancelled, .level = {}});
  if (outcome == dense::Outcome::cancelled) throw CancelledException();
  if (outcome != dense::Outcome::done) return false;
  const auto L = A.bottomRightCorner(m, m).triangularView<Eigen::Lower>();
  Eigen::VectorXd z = qty.tail(m);
  L.solveInPlace(z);
  L.transpose().solveInPlace(z);
  if (!z.allFinite()) return false;
  if (p > 0) {
    // Q^T A Q [0; z] + [R c; 0] = Q^T y, read in its first p rows.
    Eigen::VectorXd top = qty.head(p) - A.bottomLeftCorner(m, p).transpose() * z;
    qr.matrixQR().topLeftCorner(p, p).triangularView<Eigen::Upper>().solveInPlace(top);
    c = std::move(top);
    Eigen::VectorXd u = Eigen::VectorXd::Zero(n);
    u.tail(m) = z;
    w = u - V * (T.triangularView<Eigen::Upper>() * (V.transpose() * u));
  } else {
    w = std::move(z);
    c.resize(0);
  }
  return w.allFinite() && c.allFinite();
}

}  // namespace

RbfModel fit_rbf(const Matrix& X_in, const Eigen::VectorXd& y, Kernel kernel, double epsilon, int degree,
                 double smoothing, const std::atomic<bool>& cancelled, dense::Team* team,
                 std::span<const int> groups) {
  const Eigen::Index n = X_in.rows(), d = X_in.cols();
  if (n == 0) throw ValueError("No complete design to fit the radial basis functions on");
  if (!X_in.allFinite() || !y.allFinite()) throw ValueError("The training designs hold values that are not finite");
  RbfModel m;
  m.kernel = kernel;
  m.epsilon = epsilon;
  m.degree = degree;
  m.smoothing = smoothing;
  m.n_inputs = static_cast<int>(d);
  m.x_offset.resize(static_cast<std::size_t>(d));
  m.x_scale.resize(static_cast<std::size_t>(d));
  m.X.resize(n, d);
  for (Eigen::Index k = 0; k < d; ++k) {
    const double lo = X_in.col(k).minCoeff(), hi = X_in.col(k).maxCoeff();
    const double span = hi - lo;
    m.x_offset[static_cast<std::size_t>(k)] = lo;
    m.x_scale[static_cast<std::size_t>(k)] = span > 0 && std::isfinite(span) ? span : 1.0;
    m.X.col(k) = (X_in.col(k).array() - lo) / m.x_scale[static_cast<std::size_t>(k)];
  }
  if (smoothing == 0.0) {
    if (auto dup = duplicate(m.X))
      throw ValueError("Training designs " + std::to_string(dup->first + 1) + " and " +
                       std::to_string(dup->second + 1) +
                       " are identical: interpolation needs distinct designs (remove duplicates or set smoothing > 0)");
  }
  // The linear tail leaves out constant inputs: their column would make the
  // system singular, and their coefficient stays 0.
  std::vector<Eigen::Index> linear;
  if (!groups.empty() && groups.size() != static_cast<std::size_t>(d))
    throw ValueError("Radial basis function input groups must name one group per input");
  if (degree >= 1) {
    std::vector<int> grouped;
    for (Eigen::Index k = 0; k < d; ++k) {
      if (X_in.col(k).minCoeff() == X_in.col(k).maxCoeff()) continue;
      const int g = groups.empty() ? -1 : groups[static_cast<std::size_t>(k)];
      if (g >= 0 && std::find(grouped.begin(), grouped.end(), g) == grouped.end()) {
        grouped.push_back(g);
        continue;
      }
      linear.push_back(k);
    }
  }
  const Eigen::Index p = degree < 0 ? 0 : 1 + static_cast<Eigen::Index>(linear.size());
  if (n < p)
    throw ValueError("A polynomial tail of degree " + std::to_string(degree) + " needs at least " + std::to_string(p) +
                     " training designs, got " + std::to_string(n));
  const double eps2 = epsilon * epsilon;
  // The tail's columns: 1 and the inputs that vary.
  Eigen::MatrixXd P(n, p);
  if (p > 0) {
    P.col(0).setOnes();
    for (std::size_t t = 0; t < linear.size(); ++t) P.col(1 + static_cast<Eigen::Index>(t)) = m.X.col(linear[t]);
  }
  Eigen::VectorXd sol(n + p);
  {
    Eigen::MatrixXd A(n, n);
    kernel_lower(kernel, eps2, smoothing, m.X, A, team, cancelled);
    Eigen::VectorXd w, c;
    if (solve_null_space(A, P, y, team, cancelled, w, c)) {
      sol.head(n) = w;
      sol.tail(p) = c;
    } else {
      sol.resize(0);
    }
  }
  if (sol.size() == 0) {
    // Not positive definite on the null space (a kernel without the order it
    // needs, or rounding): the whole system by LU with partial pivoting.
    Eigen::MatrixXd M = Eigen::MatrixXd::Zero(n + p, n + p);
    {
      Eigen::MatrixXd A(n, n);
      kernel_lower(kernel, eps2, smoothing, m.X, A, team, cancelled);
      M.topLeftCorner(n, n) = A.selfadjointView<Eigen::Lower>();
    }
    M.topRightCorner(n, p) = P;
    M.bottomLeftCorner(p, n) = P.transpose();
    Eigen::VectorXd rhs = Eigen::VectorXd::Zero(n + p);
    rhs.head(n) = y;
    if (cancelled.load()) throw CancelledException();
    const Eigen::PartialPivLU<Eigen::MatrixXd> lu(M);
    sol = lu.solve(rhs);
    // Partial pivoting does not report singularity: the residual does.
    const double residual = (M * sol - rhs).lpNorm<Eigen::Infinity>();
    const double scale = M.lpNorm<Eigen::Infinity>() * sol.lpNorm<Eigen::Infinity>() + rhs.lpNorm<Eigen::Infinity>();
    if (!sol.allFinite() || !(residual <= 1e-6 * scale))
      throw ValueError(std::string("The radial basis function system is singular or too ill-conditioned to solve (") +
                       std::string(kernel_name(kernel)) +
                       " kernel; try smoothing > 0, a polynomial tail of degree 1, or another kernel or epsilon)");
  }
  m.tail = Eigen::VectorXd::Zero(tail_size(degree, d));
  if (p > 0) {
    m.tail(0) = sol(n);
    for (std::size_t t = 0; t < linear.size(); ++t) m.tail(1 + linear[t]) = sol(n + 1 + static_cast<Eigen::Index>(t));
  }
  m.weights = sol.head(n);
  derive(m);
  return m;
}

// Handles each query row separately, in the units of the training unit box.
Eigen::VectorXd RbfModel::predict(const Matrix& Xq) const {
  if (Xq.cols() != n_inputs)
    throw ValueError("The model takes " + std::to_string(n_inputs) + " inputs, got " + std::to_string(Xq.cols()));
  Eigen::VectorXd out(Xq.rows());
  Eigen::VectorXd u(n_inputs);
  const double eps2 = epsilon * epsilon;
  for (Eigen::Index r = 0; r < Xq.rows(); ++r) {
    for (int k = 0; k < n_inputs; ++k) {
      const auto sk = static_cast<std::size_t>(k);
      // Not clamped: a query outside the training range gives a value below 0 or above 1, and the
      // surface extrapolates.
      u(k) = (Xq(r, k) - x_offset[sk]) / x_scale[sk];
    }
    const Eigen::ArrayXd r2 = (X_columns.colwise() - u).colwise().squaredNorm().transpose().array();
    const Eigen::ArrayXd ph = phi(kernel, eps2, r2);
    // A plain loop: the same order of additions for every row.
    double v = 0.0;
    for (Eigen::Index i = 0; i < ph.size(); ++i) v += weights(i) * ph(i);
    if (tail.size() > 0) {
      v += tail(0);
      // tail(0) is the constant, so coefficient k belongs to input k - 1.
      for (Eigen::Index k = 1; k < tail.size(); ++k) v += tail(k) * u(k - 1);
    }
    out(r) = v;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Bytes: "TRBF", u32 version, u8 kernel, i8 degree, u32 n_inputs, u32
// n_train, then binary64 values: epsilon, smoothing, x offsets, x scales, the
// unit-box designs row by row, the weights, the tail coefficients. All
// little-endian.

namespace {

constexpr std::string_view kMagic = "TRBF";
constexpr std::uint32_t kVersion = 1;

}  // namespace

// Stores the kernel by its enumerator value, so renumbering the enum would change what existing
// bytes mean. X_columns is left out because derive rebuilds it, and the tail's length because it
// follows from the degree and the number of inputs.
std::vector<std::uint8_t> to_bytes(const RbfModel& m) {
  surrogate_base::ModelBytesWriter out(kMagic, kVersion);
  out.put(static_cast<std::uint8_t>(m.kernel));
  out.put(static_cast<std::int8_t>(m.degree));
  out.put(static_cast<std::uint32_t>(m.n_inputs));
  out.put(static_cast<std::uint32_t>(m.X.rows()));
  out.put(m.epsilon);
  out.put(m.smoothing);
  for (double v : m.x_offset) out.put(v);
  for (double v : m.x_scale) out.put(v);
  for (Eigen::Index i = 0; i < m.X.size(); ++i) out.put(m.X.data()[i]);
  for (Eigen::Index i = 0; i < m.weights.size(); ++i) out.put(m.weights(i));
  for (Eigen::Index i = 0; i < m.tail.size(); ++i) out.put(m.tail(i));
  return out.take();
}

RbfModel from_bytes(std::span<const std::uint8_t> bytes) {
  surrogate_base::ModelBytesReader in(bytes, kMagic, kVersion, "Radial basis function");
  RbfModel m;
  const auto kernel = in.get<std::uint8_t>();
  const auto degree = in.get<std::int8_t>();
  const auto d = in.get<std::uint32_t>();
  const auto n = in.get<std::uint32_t>();
  // Must hold before the cast to Kernel below and before tail_size uses the degree.
  if (kernel > 5 || degree < -1 || degree > 1) in.corrupt();
  // With d = 2 a design takes 24 bytes, two coordinates and a weight, so 100 remaining bytes allow
  // at most 4 designs.
  const std::size_t left = in.remaining();
  // Every design takes d + 1 values: a count the bytes cannot hold is refused
  // before anything is allocated.
  if (d == 0 || n == 0 || d > left / 8 || n > left / (8ull * (d + 1))) in.corrupt();
  m.kernel = static_cast<Kernel>(kernel);
  m.degree = degree;
  m.n_inputs = static_cast<int>(d);
  m.epsilon = in.finite();
  m.smoothing = in.finite();
  // epsilon has to be positive even for kernels that ignore it.
  if (!(m.epsilon > 0) || !(m.smoothing >= 0)) in.corrupt();
  m.x_offset.resize(d);
  m.x_scale.resize(d);
  for (double& v : m.x_offset) v = in.finite();
  for (double& v : m.x_scale) {
    v = in.finite();
    // predict divides by each scale, so zero or a negative value cannot be accepted.
    if (!(v > 0)) in.corrupt("an input scale is not positive");
  }
  m.X.resize(n, d);
  for (Eigen::Index i = 0; i < m.X.size(); ++i) m.X.data()[i] = in.finite();
  m.weights.resize(n);
  for (Eigen::Index i = 0; i < m.weights.size(); ++i) m.weights(i) = in.finite();
  // The tail's length is worked out, not read, with the same function that sized it in fit_rbf.
  m.tail.resize(tail_size(m.degree, d));
  for (Eigen::Index i = 0; i < m.tail.size(); ++i) m.tail(i) = in.finite();
  in.expect_end();
  // Has to follow the reading of X, whose transpose it stores.
  derive(m);
  return m;
}

}  // namespace tarnova::rbf
