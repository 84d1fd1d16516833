#pragma once
// The infill criteria as plain numbers, every objective minimised: expected
// improvement, probability of improvement, the probability that a Gaussian
// prediction satisfies a limit, and the expected hypervolume improvement of
// independent Gaussian predictions of two or three objectives over a front.
#include <Eigen/Core>

#include <cstddef>
#include <vector>

namespace tarnova::infill {

using Matrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

double normal_pdf(double z);
double normal_cdf(double z);

// E[max(best - xi - Y, 0)] for Y ~ N(mu, sigma^2); sigma 0: the plain improvement.
double expected_improvement(double mu, double sigma, double best, double xi = 0.0);
// P(Y < best - xi); sigma 0: 1 or 0.
double probability_of_improvement(double mu, double sigma, double best, double xi = 0.0);
// P(Y <= limit), or P(Y >= limit) when `at_least`; sigma 0: 1 or 0.
double probability_within(double mu, double sigma, double limit, bool at_least);

// The region a front does not dominate below a reference point, cut into the
// boxes of the grid its points span (exact in any number of objectives; the
// grid has (front + 1)^m cells, so it is for two or three). The expected
// improvement of a prediction with independent Gaussian objectives is then a
// sum over the boxes of products of one-dimensional expectations.
class HypervolumeCells {
 public:
  // `front`: rows are points (all objectives minimised); points that do not
  // lie strictly below the reference in every objective are left out.
  HypervolumeCells(const Matrix& front, std::vector<double> reference);

  std::size_t objectives() const { return reference_.size(); }
  std::size_t cells() const { return lower_.size() / std::max<std::size_t>(reference_.size(), 1); }
  // E[HV(front ∪ {Y}) - HV(front)] for Y_j ~ N(mu_j, sigma_j^2) independent;
  // with sigma 0 the plain hypervolume improvement of the point mu.
  double expected_improvement(const double* mu, const double* sigma) const;

 private:
  std::vector<double> reference_;
  // Per objective the grid's coordinates, -inf first and the reference last.
  std::vector<std::vector<double>> grid_;
  // Per non-dominated cell, per objective: the indices of its lower and upper grid lines.
  std::vector<std::size_t> lower_, upper_;
};

}  // namespace tarnova::infill
