#pragma once
// The test functions of the surrogate benchmark and their seeded uniform
// designs: Branin (2 inputs), Hartmann-6 (6 inputs in the unit cube) and the
// borehole flow rate (8 inputs), each over its usual domain.
#include <Eigen/Core>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace tarnova::bench_functions {

using Matrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

struct TestFunction {
  std::string name;
  std::vector<std::pair<double, double>> domain;
  double (*f)(const double* x);
};

inline double branin(const double* x) {
  constexpr double pi = std::numbers::pi;
  const double a = x[1] - 5.1 / (4 * pi * pi) * x[0] * x[0] + 5 / pi * x[0] - 6;
  return a * a + 10 * (1 - 1 / (8 * pi)) * std::cos(x[0]) + 10;
}

inline double hartmann6(const double* x) {
  static constexpr double alpha[4] = {1.0, 1.2, 3.0, 3.2};
  static constexpr double A[4][6] = {
      {10, 3, 17, 3.5, 1.7, 8}, {0.05, 10, 17, 0.1, 8, 14}, {3, 3.5, 1.7, 10, 17, 8}, {17, 8, 0.05, 10, 0.1, 14}};
  static constexpr double P[4][6] = {{0.1312, 0.1696, 0.5569, 0.0124, 0.8283, 0.5886},
                                     {0.2329, 0.4135, 0.8307, 0.3736, 0.1004, 0.9991},
                                     {0.2348, 0.1451, 0.3522, 0.2883, 0.3047, 0.6650},
                                     {0.4047, 0.8828, 0.8732, 0.5743, 0.1091, 0.0381}};
  double s = 0.0;
  for (int i = 0; i < 4; ++i) {
    double e = 0.0;
    for (int j = 0; j < 6; ++j) e += A[i][j] * (x[j] - P[i][j]) * (x[j] - P[i][j]);
    s += alpha[i] * std::exp(-e);
  }
  return -s;
}

// Water flow through a borehole: rw, r, Tu, Hu, Tl, Hl, L, Kw.
inline double borehole(const double* x) {
  const double rw = x[0], r = x[1], Tu = x[2], Hu = x[3], Tl = x[4], Hl = x[5], L = x[6], Kw = x[7];
  const double lr = std::log(r / rw);
  return 2 * std::numbers::pi * Tu * (Hu - Hl) / (lr * (1 + 2 * L * Tu / (lr * rw * rw * Kw) + Tu / Tl));
}

inline std::vector<TestFunction> test_functions() {
  return {
      {"Branin", {{-5, 10}, {0, 15}}, branin},
      {"Hartmann-6", std::vector<std::pair<double, double>>(6, {0.0, 1.0}), hartmann6},
      {"Borehole",
       {{0.05, 0.15}, {100, 50000}, {63070, 115600}, {990, 1110}, {63.1, 116}, {700, 820}, {1120, 1680}, {9855, 12045}},
       borehole},
  };
}

// n uniform random designs of `fn`'s domain and their values.
inline std::pair<Matrix, Eigen::VectorXd> uniform_designs(const TestFunction& fn, int n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const auto d = static_cast<Eigen::Index>(fn.domain.size());
  Matrix X(n, d);
  Eigen::VectorXd y(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    for (Eigen::Index k = 0; k < d; ++k) {
      const auto& [lo, hi] = fn.domain[static_cast<std::size_t>(k)];
      X(i, k) = lo + (hi - lo) * u(rng);
    }
    y(i) = fn.f(X.row(i).data());
  }
  return {std::move(X), std::move(y)};
}

}  // namespace tarnova::bench_functions
