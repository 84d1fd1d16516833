/*
 * Lays out sample points in the unit box and turns a model's outputs at those points into Sobol'
 * or Morris sensitivity indices. The caller runs the model between the two halves:
 * saltelli_design() or morris_design() comes first, then sobol_indices() or morris_indices() with
 * the same design. Row order alone ties an output to its point, and the size checks cannot notice
 * outputs in the wrong order. Confidence half-widths come from recomputing the indices on
 * resampled rows or trajectories, with seeded draws, so equal seeds repeat them.
 */
#include "sensitivity_indices.h"

#include <boost/math/distributions/normal.hpp>

#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>

#include "sobol_sequence.h"

namespace tarnova::sensitivity {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sample standard deviation of the finite values; NaN with fewer than two.
double spread(const std::vector<double>& v) {
  double sum = 0.0, sq = 0.0;
  std::size_t n = 0;
  for (double x : v)
    if (std::isfinite(x)) sum += x, ++n;
  // One value has no spread, and n - 1 below would be zero.
  if (n < 2) return kNaN;
  const double mean = sum / static_cast<double>(n);
  for (double x : v)
    if (std::isfinite(x)) sq += (x - mean) * (x - mean);
  return std::sqrt(sq / static_cast<double>(n - 1));
}

// Draws the same on every platform: bits of the raw engine, not a standard distribution.
std::size_t below(std::mt19937_64& rng, std::size_t n) {
  // The high 64 bits of the 128-bit product scale a draw to 0..n-1 without a division: with n =
  // 10, a draw of 2^63 gives 5.
  return static_cast<std::size_t>((static_cast<unsigned __int128>(rng()) * n) >> 64);
}

// Result of one pass of the estimators, over the full design or one bootstrap resample. S2 stays
// empty without the second order; otherwise its diagonal and lower triangle stay NaN.
struct SobolEstimate {
  std::vector<double> S1, ST;
  std::vector<double> S2;  // d × d row-major, upper triangle
  double variance = 0.0;
};

// The estimators over the rows `rows` of each matrix (all rows when empty).
SobolEstimate estimate(const SaltelliDesign& design, const Eigen::VectorXd& y, const std::vector<std::size_t>& rows) {
  const std::size_t n = design.n();
  const int d = design.d();
  const std::size_t count = rows.empty() ? n : rows.size();
  // One row index serves every block, so a resample keeps f(A), f(B) and the mixed outputs of a
  // row together. Drawing rows separately per block would break the paired differences below.
  auto row = [&](std::size_t k) { return rows.empty() ? k : rows[k]; };
  const double* yA = y.data();
  const double* yB = yA + n;
  // Offsets follow the block order of SaltelliDesign::fill(). With n = 4 and d = 3, the block of
  // A_B^1 (counting from 0) starts at 4 * 3 = 12 and that of B_A^1 at 4 * 6 = 24.
  auto yAB = [&](int i) { return yA + n * (2 + static_cast<std::size_t>(i)); };
  auto yBA = [&](int i) { return yA + n * (2 + static_cast<std::size_t>(d) + static_cast<std::size_t>(i)); };

  SobolEstimate e;
  double sum = 0.0;
  for (std::size_t k = 0; k < count; ++k) sum += yA[row(k)] + yB[row(k)];
  const double mean = sum / (2.0 * static_cast<double>(count));
  double var = 0.0;
  for (std::size_t k = 0; k < count; ++k) {
    const double a = yA[row(k)] - mean, b = yB[row(k)] - mean;
    var += a * a + b * b;
  }
  e.variance = var / (2.0 * static_cast<double>(count));
  const double V = e.variance;
  // A NaN variance fails the first test and an infinite one the second. A non-finite output in A
  // or B therefore leaves all indices NaN, while one in a mixed block spoils only the indices that
  // use that block.
  const bool usable = V > 0 && std::isfinite(V);
  e.S1.assign(static_cast<std::size_t>(d), kNaN);
  e.ST.assign(static_cast<std::size_t>(d), kNaN);
  if (design.second_order) e.S2.assign(static_cast<std::size_t>(d * d), kNaN);
  if (!usable) return e;
  // Joins the mean over the rows with the division by 2V, so the loops only need to sum squares.
  const double scale = 1.0 / (2.0 * static_cast<double>(count) * V);
  for (int i = 0; i < d; ++i) {
    const double* ab = yAB(i);
    double first = 0.0, total = 0.0;
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t r = row(k);
      // If only input i matters, A_B^i gives the same output as B, u is 0 and S1 is 1. If input i
      // has no effect, A_B^i matches A, v is 0 and ST is 0.
      const double u = yB[r] - ab[r], v = yA[r] - ab[r];
      first += u * u;
      total += v * v;
    }
    e.S1[static_cast<std::size_t>(i)] = 1.0 - first * scale;
    e.ST[static_cast<std::size_t>(i)] = total * scale;
  }
  if (design.second_order)
    for (int i = 0; i < d; ++i)
      for (int j = i + 1; j < d; ++j) {
        const double *ba = yBA(i), *ab = yAB(j);
        double closed = 0.0;
        for (std::size_t k = 0; k < count; ++k) {
          const std::size_t r = row(k);
          const double u = ba[r] - ab[r];
          closed += u * u;
        }
        // Subtracting both first-order parts leaves the interaction alone, which is why this loop
        // runs after S1 is complete.
        e.S2[static_cast<std::size_t>(i * d + j)] =
            1.0 - closed * scale - e.S1[static_cast<std::size_t>(i)] - e.S1[static_cast<std::size_t>(j)];
      }
  return e;
}

}  // namespace

double normal_quantile(double p) { return boost::math::quantile(boost::math::normal_distribution<double>(), p); }

// Each sequence point has 2d coordinates: the first d become a row of A, the rest the same row of
// B. The sequence's limit of 1000 dimensions caps d at 500, beyond which its constructor throws.
SaltelliDesign saltelli_design(int d, std::size_t n, bool second_order, std::uint64_t seed) {
  if (d < 1) throw std::invalid_argument("A sensitivity analysis needs at least one input");
  SobolSequence seq(2 * d, seed);
  SaltelliDesign s;
  s.second_order = second_order;
  s.A.resize(static_cast<Eigen::Index>(n), d);
  s.B.resize(static_cast<Eigen::Index>(n), d);
  std::vector<double> point(static_cast<std::size_t>(2 * d));
  for (std::size_t r = 0; r < n; ++r) {
    seq.next(point.data());
    for (int j = 0; j < d; ++j) {
      s.A(static_cast<Eigen::Index>(r), j) = point[static_cast<std::size_t>(j)];
      s.B(static_cast<Eigen::Index>(r), j) = point[static_cast<std::size_t>(d + j)];
    }
  }
  return s;
}

// Builds any slice of the design on demand, so the mixed blocks need not be stored. The slice must
// end within rows(), since the last branch takes every higher block number. With n = 4 and d = 3,
// row 13 is block 3, row 1: A's row 1 with column 1 taken from B.
void SaltelliDesign::fill(std::size_t from, Matrix& out) const {
  const std::size_t nn = n();
  const auto dd = static_cast<std::size_t>(d());
  for (Eigen::Index k = 0; k < out.rows(); ++k) {
    const std::size_t at = from + static_cast<std::size_t>(k);
    const std::size_t block = at / nn;
    const auto r = static_cast<Eigen::Index>(at % nn);
    if (block == 0) {
      out.row(k) = A.row(r);
    } else if (block == 1) {
      out.row(k) = B.row(r);
    } else if (block < 2 + dd) {
      out.row(k) = A.row(r);
      const auto i = static_cast<Eigen::Index>(block - 2);
      out(k, i) = B(r, i);
    } else {
      out.row(k) = B.row(r);
      const auto i = static_cast<Eigen::Index>(block - 2 - dd);
      out(k, i) = A(r, i);
    }
  }
}

SobolIndices sobol_indices(const SaltelliDesign& design, const Eigen::VectorXd& y, int bootstrap, double confidence,
                           std::uint64_t seed, const std::function<void()>& check) {
  if (static_cast<std::size_t>(y.size()) != design.rows())
    throw std::invalid_argument("The outputs do not match the design's rows");
  const int d = design.d();
  const std::size_t n = design.n();
  const SobolEstimate full = estimate(design, y, {});
  SobolIndices out;
  out.S1 = full.S1;
  out.ST = full.ST;
  out.variance = full.variance;
  out.S1_conf.assign(static_cast<std::size_t>(d), kNaN);
  out.ST_conf.assign(static_cast<std::size_t>(d), kNaN);
  if (design.second_order) {
    // NaN marks the diagonal and lower triangle as not computed, as opposed to an interaction of
    // zero.
    out.S2 = Matrix::Constant(d, d, kNaN);
    out.S2_conf = Matrix::Constant(d, d, kNaN);
    for (int i = 0; i < d; ++i)
      for (int j = i + 1; j < d; ++j) out.S2(i, j) = full.S2[static_cast<std::size_t>(i * d + j)];
  }
  // A single replicate has no spread, so the half-widths stay NaN.
  if (bootstrap <= 1) return out;
  // The interval is two-sided: a confidence of 0.95 leaves 0.025 in each tail, so p = 0.975 and z
  // is about 1.96.
  const double z = normal_quantile(0.5 + 0.5 * confidence);
  std::vector<std::vector<double>> s1(static_cast<std::size_t>(d)), st(static_cast<std::size_t>(d));
  std::vector<std::vector<double>> s2(design.second_order ? static_cast<std::size_t>(d * d) : 0);
  // The XOR gives the resampling other draws than a generator started from the plain seed, as the
  // design's is when the caller passes the same seed to both.
  std::mt19937_64 rng(seed ^ 0x9e3779b97f4a7c15ull);
  std::vector<std::size_t> rows(n);
  for (int b = 0; b < bootstrap; ++b) {
    if (check && b % 8 == 0) check();
    // Draws n rows with replacement, so some repeat and others are left out.
    for (auto& r : rows) r = below(rng, n);
    const SobolEstimate e = estimate(design, y, rows);
    for (int i = 0; i < d; ++i) {
      s1[static_cast<std::size_t>(i)].push_back(e.S1[static_cast<std::size_t>(i)]);
      st[static_cast<std::size_t>(i)].push_back(e.ST[static_cast<std::size_t>(i)]);
    }
    for (std::size_t k = 0; k < s2.size(); ++k) s2[k].push_back(e.S2[k]);
  }
  for (int i = 0; i < d; ++i) {
    // spread() passes over NaN replicates, such as a resample whose outputs were all equal, and
    // uses the rest.
    out.S1_conf[static_cast<std::size_t>(i)] = z * spread(s1[static_cast<std::size_t>(i)]);
    out.ST_conf[static_cast<std::size_t>(i)] = z * spread(st[static_cast<std::size_t>(i)]);
  }
  if (design.second_order)
    for (int i = 0; i < d; ++i)
      for (int j = i + 1; j < d; ++j) out.S2_conf(i, j) = z * spread(s2[static_cast<std::size_t>(i * d + j)]);
  return out;
}

// Each trajectory is a random start point followed by d rows that each move one more input. The
// generator is shared by all trajectories, so changing the order or number of draws changes the
// design a seed gives.
MorrisDesign morris_design(int d, int trajectories, int levels, std::uint64_t seed) {
  if (d < 1) throw std::invalid_argument("A sensitivity analysis needs at least one input");
  if (levels < 2 || levels % 2 != 0) throw std::invalid_argument("levels must be an even number of at least 2");
  // An even level count makes Δ a whole number of grid steps. With 4 levels, Δ = 2/3: rising
  // inputs start at 0 or 1/3 and falling ones at 2/3 or 1, so both ends of a move lie on the grid.
  const double delta = levels / (2.0 * (levels - 1));
  std::mt19937_64 rng(seed);
  MorrisDesign m;
  m.trajectories = trajectories;
  m.X.resize(static_cast<Eigen::Index>(trajectories) * (d + 1), d);
  // Grid levels from which a step of +Δ (the lower half) or -Δ (the upper half) stays in [0, 1].
  const int half = levels / 2;
  for (int t = 0; t < trajectories; ++t) {
    std::vector<int> order(static_cast<std::size_t>(d));
    std::iota(order.begin(), order.end(), 0);
    // Fisher-Yates shuffle, written out because the standard library's shuffle may differ between
    // implementations.
    for (std::size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[below(rng, i)]);
    std::vector<double> x(static_cast<std::size_t>(d)), sign(static_cast<std::size_t>(d));
    for (int j = 0; j < d; ++j) {
      const bool up = (rng() >> 63) != 0;
      const auto level = static_cast<int>(below(rng, static_cast<std::size_t>(half)));
      sign[static_cast<std::size_t>(j)] = up ? 1.0 : -1.0;
      x[static_cast<std::size_t>(j)] = (up ? level : level + half) / static_cast<double>(levels - 1);
    }
    const auto first = static_cast<Eigen::Index>(t) * (d + 1);
    for (int j = 0; j < d; ++j) m.X(first, j) = x[static_cast<std::size_t>(j)];
    for (int s = 0; s < d; ++s) {
      const int i = order[static_cast<std::size_t>(s)];
      const double step = sign[static_cast<std::size_t>(i)] * delta;
      // The move stays in x for the rest of the trajectory, so neighbouring rows differ in one
      // column only.
      x[static_cast<std::size_t>(i)] += step;
      for (int j = 0; j < d; ++j) m.X(first + s + 1, j) = x[static_cast<std::size_t>(j)];
      m.factor.push_back(i);
      m.step.push_back(step);
    }
  }
  return m;
}

MorrisIndices morris_indices(const MorrisDesign& design, const Eigen::VectorXd& y, int bootstrap, double confidence,
                             std::uint64_t seed) {
  const int d = design.d(), r = design.trajectories;
  if (y.size() != design.X.rows()) throw std::invalid_argument("The outputs do not match the design's rows");
  // effects(t, i): trajectory t's elementary effect of input i.
  Matrix effects(r, d);
  for (int t = 0; t < r; ++t)
    for (int s = 0; s < d; ++s) {
      // Moves number d per trajectory but rows d + 1, hence two indices: with d = 3, t = 2 and s =
      // 1, the move is entry 7 and starts from row 9.
      const auto at = static_cast<std::size_t>(t * d + s);
      const Eigen::Index row = static_cast<Eigen::Index>(t) * (d + 1) + s;
      // The signed step makes both directions comparable: an output falling from 5 to 4 over a
      // step of -0.5 is an effect of 2.
      effects(t, design.factor[at]) = (y(row + 1) - y(row)) / design.step[at];
    }
  MorrisIndices out;
  out.mu_star_conf.assign(static_cast<std::size_t>(d), kNaN);
  for (int i = 0; i < d; ++i) {
    std::vector<double> e(effects.col(i).begin(), effects.col(i).end());
    double sum = 0.0, abs_sum = 0.0;
    // Effects of opposite sign cancel in mu but not in mu_star: 2 and -2 give 0 and 2.
    for (double v : e) sum += v, abs_sum += std::abs(v);
    out.mu.push_back(sum / r);
    out.mu_star.push_back(abs_sum / r);
    out.sigma.push_back(spread(e));
  }
  if (bootstrap > 1 && r > 1) {
    const double z = normal_quantile(0.5 + 0.5 * confidence);
    std::mt19937_64 rng(seed ^ 0x9e3779b97f4a7c15ull);
    std::vector<std::vector<double>> draws(static_cast<std::size_t>(d));
    std::vector<std::size_t> rows(static_cast<std::size_t>(r));
    for (int b = 0; b < bootstrap; ++b) {
      // Whole trajectories are redrawn, and the same draw serves every input.
      for (auto& t : rows) t = below(rng, static_cast<std::size_t>(r));
      for (int i = 0; i < d; ++i) {
        double abs_sum = 0.0;
        for (std::size_t t : rows) abs_sum += std::abs(effects(static_cast<Eigen::Index>(t), i));
        draws[static_cast<std::size_t>(i)].push_back(abs_sum / r);
      }
    }
    for (int i = 0; i < d; ++i) out.mu_star_conf[static_cast<std::size_t>(i)] = z * spread(draws[static_cast<std::size_t>(i)]);
  }
  return out;
}

}  // namespace tarnova::sensitivity
