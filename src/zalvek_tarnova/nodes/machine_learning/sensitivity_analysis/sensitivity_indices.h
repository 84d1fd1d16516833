#pragma once
// Variance-based (Sobol') and elementary-effect (Morris) sensitivity indices
// from model outputs at designed points in the unit box. Plain numbers in and
// out, so that the estimators can be tested on functions with known indices.
//
// Sobol': Saltelli's design (matrices A and B from one 2d-dimensional
// randomised Sobol' sequence, A_B^i = A with column i from B, and for the
// second order B_A^i = B with column i from A) and Jansen's estimators,
//   S1_i = 1 - E[(f(B) - f(A_B^i))^2] / (2V)
//   ST_i = E[(f(A) - f(A_B^i))^2] / (2V)
//   S2_ij = 1 - E[(f(B_A^i) - f(A_B^j))^2] / (2V) - S1_i - S1_j
// (f(B_A^i) and f(A_B^j) share exactly inputs i and j), with V the variance
// of f over A and B together. Confidence half-widths: the bootstrap standard
// deviation over resampled rows times the normal quantile.
#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace tarnova::sensitivity {

using Matrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// The quantile of the standard normal distribution.
double normal_quantile(double p);

struct SaltelliDesign {
  Matrix A, B;  // n × d, unit box
  bool second_order = false;
  std::size_t n() const { return static_cast<std::size_t>(A.rows()); }
  int d() const { return static_cast<int>(A.cols()); }
  // Rows of the whole design: A, B, A_B^1..A_B^d, then B_A^1..B_A^d.
  std::size_t rows() const { return n() * (2 + static_cast<std::size_t>(d()) * (second_order ? 2 : 1)); }
  // Rows [from, from + out.rows()) of the whole design into `out` (d columns).
  void fill(std::size_t from, Matrix& out) const;
};

SaltelliDesign saltelli_design(int d, std::size_t n, bool second_order, std::uint64_t seed);

struct SobolIndices {
  std::vector<double> S1, S1_conf, ST, ST_conf;
  Matrix S2, S2_conf;  // d × d, upper triangle; empty without the second order
  double variance = 0.0;
};

// `y`: the outputs at the design's rows, in its order. `check` is called now
// and then (cancellation). Indices are NaN when the variance is zero or an
// output is not finite.
SobolIndices sobol_indices(const SaltelliDesign& design, const Eigen::VectorXd& y, int bootstrap, double confidence,
                           std::uint64_t seed, const std::function<void()>& check = {});

// Morris's trajectories on a grid of `levels` levels, step Δ = levels / (2 (levels - 1)):
// each trajectory moves every input once, in a random order and direction.
struct MorrisDesign {
  Matrix X;                     // trajectories × (d + 1) rows, unit box
  std::vector<int> factor;      // per row after a trajectory's first: the input moved
  std::vector<double> step;     // and its signed step
  int trajectories = 0;
  int d() const { return static_cast<int>(X.cols()); }
};

MorrisDesign morris_design(int d, int trajectories, int levels, std::uint64_t seed);

struct MorrisIndices {
  // Elementary effects (f(x + Δ e_i) - f(x)) / Δ in the unit box: an effect of
  // 1 is a change of the output by one unit over an input's whole range.
  std::vector<double> mu, mu_star, sigma, mu_star_conf;
};

MorrisIndices morris_indices(const MorrisDesign& design, const Eigen::VectorXd& y, int bootstrap, double confidence,
                             std::uint64_t seed);

}  // namespace tarnova::sensitivity
