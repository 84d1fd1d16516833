#pragma once
// A polynomial response surface: every monomial of the inputs up to a total
// degree (or only the pure powers), each standardised by its training mean
// and deviation, combined linearly with an intercept. Fitted by ridge least
// squares on the standardised terms (the intercept is not penalised), solved
// by a column-pivoting QR of the augmented system, which stays accurate where
// the normal equations would square the condition number.
#include <Eigen/Core>

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnova::polynomial {

using Matrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

struct PolynomialModel {
  int n_inputs = 0;
  int degree = 1;
  bool interaction_terms = true;
  // One row per term: the exponent of each input.
  std::vector<std::vector<std::uint8_t>> exponents;
  std::vector<double> term_mean;
  std::vector<double> term_scale;
  double intercept = 0.0;
  std::vector<double> coefficients;

  std::size_t n_terms() const { return exponents.size(); }
  // One prediction per row; each row is computed alone in a fixed order, so a
  // row predicts the same whether it comes alone or in a batch.
  Eigen::VectorXd predict(const Matrix& X) const;
};

// The terms of a polynomial in `n_inputs` inputs, by degree, then by the
// exponents in descending lexicographic order. With `groups` (one entry per
// input: -1, or the group of indicator columns the input belongs to) a term
// takes at most one input of a group, to the first power: an indicator's
// powers are itself and two indicators of one categorical input are never
// both 1.
std::vector<std::vector<std::uint8_t>> polynomial_terms(int n_inputs, int degree, bool interaction_terms,
                                                        std::span<const int> groups = {});

// Fits on the rows of X and y (rows with NaN are the caller's to drop). Stops
// with CancelledException when `cancelled` turns true.
PolynomialModel fit_polynomial(const Matrix& X, const Eigen::VectorXd& y, int degree, bool interaction_terms,
                               double alpha, const std::atomic<bool>& cancelled, std::span<const int> groups = {});

// Versioned little-endian bytes; from_bytes raises ValueError on anything it
// cannot read, and rebuilds a model that predicts bit for bit as the original.
std::vector<std::uint8_t> to_bytes(const PolynomialModel& model);
PolynomialModel from_bytes(std::span<const std::uint8_t> bytes);

}  // namespace tarnova::polynomial
