/*
 * Expands each input row into monomials, standardises them and fits their weights by ridge least
 * squares. polynomial_terms fixes the terms and their order; fit_polynomial then fills the means,
 * scales and coefficients under the same term index, and predict walks these parallel arrays
 * together, so none of them can be reordered alone. The byte functions store the arrays in that
 * order, and from_bytes checks the header counts before it sizes anything from them.
 */
#include "polynomial_model.h"

#include <Eigen/QR>

#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string>

#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/model_bytes.h"
#include "zalvek_tarnova/platform/errors.h"
#include "zalvek_tarnova/tasks/progress.h"

namespace tarnova::polynomial {

namespace {

// Spends the `left` remaining powers on inputs from `first` onwards. Because the index never goes
// back, each monomial comes up once: two inputs with two powers give {2,0}, {1,1}, {0,2}, but
// never x1*x0 as a second term. `current` is shared by the whole recursion, so each increment has
// to be undone before the next input is tried.
void add_terms(int n_inputs, int degree, int first, std::vector<std::uint8_t>& current, int left,
               std::vector<std::vector<std::uint8_t>>& out) {
  if (left == 0) {
    out.push_back(current);
    return;
  }
  for (int j = first; j < n_inputs; ++j) {
    ++current[static_cast<std::size_t>(j)];
    add_terms(n_inputs, degree, j, current, left - 1, out);
    --current[static_cast<std::size_t>(j)];
  }
}

// The value of one term for one row, multiplied out in a fixed order.
double term_value(const std::vector<std::uint8_t>& e, const double* row) {
  // An input with exponent 0 leaves the product alone. Exponents {2,1} on the row (3, 5) give
  // 1*3*3*5 = 45.
  double v = 1.0;
  for (std::size_t j = 0; j < e.size(); ++j)
    for (std::uint8_t k = 0; k < e[j]; ++k) v *= row[j];
  return v;
}

}  // namespace

namespace {

// With groups {0, 0, -1}, the term {1,0,2} passes, while {1,1,0} (two inputs of group 0) and
// {2,0,0} (a squared indicator) are rejected. Inputs with a negative group are unrestricted.
bool within_groups(const std::vector<std::uint8_t>& e, std::span<const int> groups) {
  if (groups.empty()) return true;
  std::vector<int> seen;
  for (std::size_t j = 0; j < e.size(); ++j) {
    if (e[j] == 0 || groups[j] < 0) continue;
    if (e[j] > 1) return false;
    for (int g : seen)
      if (g == groups[j]) return false;
    seen.push_back(groups[j]);
  }
  return true;
}

}  // namespace

std::vector<std::vector<std::uint8_t>> polynomial_terms(int n_inputs, int degree, bool interaction_terms,
                                                        std::span<const int> groups) {
  if (!groups.empty() && groups.size() != static_cast<std::size_t>(n_inputs))
    throw ValueError("Polynomial term groups must name one group per input");
  std::vector<std::vector<std::uint8_t>> out;
  // Degree 0 is left out because the intercept takes the place of the constant term.
  for (int d = 1; d <= degree; ++d) {
    if (interaction_terms) {
      std::vector<std::uint8_t> current(static_cast<std::size_t>(n_inputs), 0);
      add_terms(n_inputs, degree, 0, current, d, out);
    } else {
      for (int j = 0; j < n_inputs; ++j) {
        std::vector<std::uint8_t> e(static_cast<std::size_t>(n_inputs), 0);
        e[static_cast<std::size_t>(j)] = static_cast<std::uint8_t>(d);
        out.push_back(std::move(e));
      }
    }
  }
  // Filtering the finished list keeps the order of the surviving terms. Two inputs of one group at
  // degree 2 give five terms, of which only the two first powers remain.
  if (!groups.empty())
    std::erase_if(out, [&](const std::vector<std::uint8_t>& e) { return !within_groups(e, groups); });
  return out;
}

Eigen::VectorXd PolynomialModel::predict(const Matrix& X) const {
  // term_value reads the row through a bare pointer, one value per exponent, so a matrix of
  // another width would be read at the wrong places.
  if (X.cols() != n_inputs)
    throw ValueError("The model takes " + std::to_string(n_inputs) + " inputs, got " + std::to_string(X.cols()));
  Eigen::VectorXd y(X.rows());
  for (Eigen::Index r = 0; r < X.rows(); ++r) {
    // Matrix is row-major, so the inputs of one row lie next to each other.
    const double* row = X.data() + r * X.cols();
    double v = intercept;
    for (std::size_t t = 0; t < exponents.size(); ++t)
      v += coefficients[t] * ((term_value(exponents[t], row) - term_mean[t]) / term_scale[t]);
    y(r) = v;
  }
  return y;
}

PolynomialModel fit_polynomial(const Matrix& X, const Eigen::VectorXd& y, int degree, bool interaction_terms,
                               double alpha, const std::atomic<bool>& cancelled, std::span<const int> groups) {
  PolynomialModel m;
  m.n_inputs = static_cast<int>(X.cols());
  m.degree = degree;
  m.interaction_terms = interaction_terms;
  m.exponents = polynomial_terms(m.n_inputs, degree, interaction_terms, groups);
  const auto n = X.rows();
  const auto T = static_cast<Eigen::Index>(m.n_terms());
  if (n == 0) throw ValueError("No complete design to fit the polynomial on");

  // Rows n..n+T-1 hold sqrt(alpha) I: the ridge penalty as extra equations.
  Eigen::MatrixXd A = Eigen::MatrixXd::Zero(n + T, T);
  m.term_mean.assign(static_cast<std::size_t>(T), 0.0);
  m.term_scale.assign(static_cast<std::size_t>(T), 1.0);
  for (Eigen::Index t = 0; t < T; ++t) {
    // Polled at every 16th term and once more before the solve; the QR itself runs to its end once
    // started.
    if ((t & 15) == 0 && cancelled.load()) throw CancelledException();
    const auto& e = m.exponents[static_cast<std::size_t>(t)];
    for (Eigen::Index r = 0; r < n; ++r) A(r, t) = term_value(e, X.data() + r * X.cols());
    const double mean = A.col(t).head(n).mean();
    // The deviation divides by n, not n - 1: the values 1 and 3 have mean 2 and deviation 1, and
    // become -1 and 1.
    const double sd = std::sqrt((A.col(t).head(n).array() - mean).square().mean());
    m.term_mean[static_cast<std::size_t>(t)] = mean;
    // A constant term carries nothing beyond the intercept.
    m.term_scale[static_cast<std::size_t>(t)] = sd > 0 && std::isfinite(sd) ? sd : 1.0;
    A.col(t).head(n) = (A.col(t).head(n).array() - mean) / m.term_scale[static_cast<std::size_t>(t)];
    // The extra row reads sqrt(alpha) * c[t] = 0, which adds alpha * c[t]^2 to the squared error.
    // It needs the zeros that the tail of b keeps.
    A(n + t, t) = std::sqrt(alpha);
  }
  // The term columns are centred, so the best intercept is simply the mean of y, and it can stay
  // outside the penalised system.
  m.intercept = y.mean();
  Eigen::VectorXd b = Eigen::VectorXd::Zero(n + T);
  b.head(n) = y.array() - m.intercept;
  if (cancelled.load()) throw CancelledException();

  Eigen::VectorXd c;
  if (alpha > 0) {
    // Full column rank: the plain (blocked) QR is enough and faster.
    c = A.householderQr().solve(b);
  } else {
    // Without a penalty the extra rows are zero, and constant or dependent terms can leave the
    // system short of full rank, which column pivoting copes with.
    c = A.colPivHouseholderQr().solve(b);
  }
  if (!c.allFinite()) throw ValueError("The polynomial fit gave no finite coefficients (the inputs may be too large)");
  m.coefficients.assign(c.data(), c.data() + c.size());
  return m;
}

// ---------------------------------------------------------------------------
// Bytes: "TPLY", u32 version, u32 n_inputs, u32 degree, u8 interaction_terms,
// u32 n_terms, n_terms * n_inputs exponent bytes, then binary64 values:
// term means, term scales, intercept, coefficients. All little-endian.

namespace {

constexpr std::string_view kMagic = "TPLY";
constexpr std::uint32_t kVersion = 1;

}  // namespace

// The write order here is the read order of from_bytes; a change to one needs the same change to
// the other.
std::vector<std::uint8_t> to_bytes(const PolynomialModel& m) {
  surrogate_base::ModelBytesWriter out(kMagic, kVersion);
  out.put(static_cast<std::uint32_t>(m.n_inputs));
  out.put(static_cast<std::uint32_t>(m.degree));
  out.put(static_cast<std::uint8_t>(m.interaction_terms));
  out.put(static_cast<std::uint32_t>(m.n_terms()));
  for (const auto& e : m.exponents)
    for (std::uint8_t x : e) out.put(x);
  for (double v : m.term_mean) out.put(v);
  for (double v : m.term_scale) out.put(v);
  out.put(m.intercept);
  for (double v : m.coefficients) out.put(v);
  return out.take();
}

PolynomialModel from_bytes(std::span<const std::uint8_t> bytes) {
  surrogate_base::ModelBytesReader in(bytes, kMagic, kVersion, "Polynomial");
  PolynomialModel m;
  const auto n_inputs = in.get<std::uint32_t>();
  const auto degree = in.get<std::uint32_t>();
  const auto interactions = in.get<std::uint8_t>();
  const auto n_terms = in.get<std::uint32_t>();
  if (degree < 1 || degree > 3 || interactions > 1) in.corrupt();
  // Each term takes n_inputs bytes and three doubles: a count the bytes
  // cannot hold is refused before anything is allocated.
  const std::size_t left = in.remaining();
  // Dividing instead of multiplying keeps a huge term count from overflowing the check. With 2
  // inputs a term takes 26 bytes, so 100 remaining bytes allow at most 3 terms.
  if (n_inputs == 0 || n_terms == 0 || n_inputs > left || n_terms > left / (n_inputs + 24ull)) in.corrupt();
  m.n_inputs = static_cast<int>(n_inputs);
  m.degree = static_cast<int>(degree);
  m.interaction_terms = interactions == 1;
  m.exponents.resize(n_terms);
  for (auto& e : m.exponents) {
    e.resize(n_inputs);
    int total = 0;
    for (auto& x : e) {
      x = in.get<std::uint8_t>();
      total += x;
    }
    // A term with all exponents zero would be a second constant beside the intercept.
    if (total < 1 || total > m.degree) in.corrupt();
  }
  m.term_mean.resize(n_terms);
  m.term_scale.resize(n_terms);
  m.coefficients.resize(n_terms);
  for (double& v : m.term_mean) v = in.get<double>();
  for (double& v : m.term_scale) v = in.get<double>();
  m.intercept = in.get<double>();
  for (double& v : m.coefficients) v = in.get<double>();
  in.expect_end();
  return m;
}

}  // namespace tarnova::polynomial
