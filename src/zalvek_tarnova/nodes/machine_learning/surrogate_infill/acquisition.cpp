/*
 * Computes infill criteria from Gaussian means and deviations, with smaller objectives better. The
 * scalar criteria share the normal density and distribution. HypervolumeCells cuts the region its
 * front leaves undominated into boxes once, in the constructor, and then scores a prediction by
 * summing products of one-dimensional expected improvements over those boxes. The boxes are stored
 * as indices into the grid, so the two belong together.
 */
#include "acquisition.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

namespace tarnova::infill {

double normal_pdf(double z) { return std::exp(-0.5 * z * z) / std::sqrt(2.0 * std::numbers::pi); }

// erfc keeps its precision far in the lower tail, where half of 1 + erf would cancel to 0.
double normal_cdf(double z) { return 0.5 * std::erfc(-z / std::numbers::sqrt2); }

// With best 1, xi 0, mu 0 and sigma 1, gain and z are both 1 and the result is 0.8413 + 0.2420 =
// 1.0833.
double expected_improvement(double mu, double sigma, double best, double xi) {
  const double gain = best - xi - mu;
  if (!(sigma > 0)) return std::max(gain, 0.0);
  const double z = gain / sigma;
  return gain * normal_cdf(z) + sigma * normal_pdf(z);
}

double probability_of_improvement(double mu, double sigma, double best, double xi) {
  const double gain = best - xi - mu;
  if (!(sigma > 0)) return gain > 0 ? 1.0 : 0.0;
  return normal_cdf(gain / sigma);
}

double probability_within(double mu, double sigma, double limit, bool at_least) {
  const double margin = at_least ? mu - limit : limit - mu;
  if (!(sigma > 0)) return margin >= 0 ? 1.0 : 0.0;
  return normal_cdf(margin / sigma);
}

namespace {

// E[max(h - Y, 0)] for Y ~ N(mu, sigma^2); 0 at h = -inf.
double below(double h, double mu, double sigma) {
  // Without this, an infinite negative gain times a probability of 0 would give NaN.
  if (h == -std::numeric_limits<double>::infinity()) return 0.0;
  return expected_improvement(mu, sigma, h, 0.0);
}

}  // namespace

HypervolumeCells::HypervolumeCells(const Matrix& front, std::vector<double> reference)
    : reference_(std::move(reference)) {
  const std::size_t m = reference_.size();
  if (m == 0 || static_cast<std::size_t>(front.cols()) != m)
    throw std::invalid_argument("The front and the reference point differ in their objectives");
  std::vector<Eigen::Index> rows;
  for (Eigen::Index r = 0; r < front.rows(); ++r) {
    bool inside = true;
    for (std::size_t j = 0; j < m; ++j) inside = inside && front(r, static_cast<Eigen::Index>(j)) < reference_[j];
    if (inside) rows.push_back(r);
  }
  // The points (1, 3) and (2, 1) with reference (4, 4) give the lines -inf, 1, 2, 4 and -inf, 1,
  // 3, 4: nine cells, of which three are dominated and six are kept.
  grid_.resize(m);
  for (std::size_t j = 0; j < m; ++j) {
    auto& g = grid_[j];
    g.push_back(-std::numeric_limits<double>::infinity());
    for (Eigen::Index r : rows) g.push_back(front(r, static_cast<Eigen::Index>(j)));
    g.push_back(reference_[j]);
    std::sort(g.begin() + 1, g.end() - 1);
    g.erase(std::unique(g.begin(), g.end()), g.end());
  }
  // Every cell of the grid, by its lower indices; a cell is dominated when a
  // point lies at or below its lower corner in every objective (no grid line
  // runs inside a cell, so then the whole cell is).
  std::vector<std::size_t> at(m, 0);
  for (;;) {
    bool dominated = false;
    for (Eigen::Index r : rows) {
      bool below_corner = true;
      for (std::size_t j = 0; j < m && below_corner; ++j)
        below_corner = front(r, static_cast<Eigen::Index>(j)) <= grid_[j][at[j]];
      if (below_corner) {
        dominated = true;
        break;
      }
    }
    if (!dominated)
      for (std::size_t j = 0; j < m; ++j) lower_.push_back(at[j]), upper_.push_back(at[j] + 1);
    // Counts like an odometer with the first objective fastest; once each index has wrapped, the
    // grid is done.
    std::size_t j = 0;
    for (; j < m; ++j) {
      if (++at[j] + 1 < grid_[j].size()) break;
      at[j] = 0;
    }
    if (j == m) break;
  }
}

double HypervolumeCells::expected_improvement(const double* mu, const double* sigma) const {
  const std::size_t m = reference_.size();
  // One-dimensional expectations at each grid line, computed once.
  std::vector<std::vector<double>> psi(m);
  for (std::size_t j = 0; j < m; ++j)
    for (double h : grid_[j]) psi[j].push_back(below(h, mu[j], sigma[j]));
  double total = 0.0;
  for (std::size_t c = 0; c < cells(); ++c) {
    // Each factor is the expected length of the cell's side that lies above the predicted value.
    double product = 1.0;
    for (std::size_t j = 0; j < m && product != 0.0; ++j)
      product *= psi[j][upper_[c * m + j]] - psi[j][lower_[c * m + j]];
    total += product;
  }
  return std::max(total, 0.0);
}

}  // namespace tarnova::infill
