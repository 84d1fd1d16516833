// The exact Gaussian process over mixed inputs, on a mixed Branin whose
// categorical input c (three levels) scales and shifts the response:
//   f(x1, x2, n, c) = a_c * branin(x1 + s_c, x2) + b_c + 10 n,
//   x1 in [-5, 10], x2 in [0, 15], n in {0, ..., 4} (integer),
//   (a, s, b) = (1, 0, 0), (0.6, 0, 20), (1.4, 0, -15) unless --levels says
//   otherwise (nine numbers: a, s, b of each level);
// with --integer-x2, Branin's own x2 takes the whole numbers 0..15 and there
// is no n. Fitted on 60 training designs (a Latin hypercube over the numeric
// inputs, integer strata rounded down, each level on a third of the designs)
// three ways, the rest alike (Matérn 5/2, one length scale per numeric
// input, constant mean, one default and five seeded random starts): the
// mixed kernel with its exchangeable factor alone, the mixed kernel with
// level scales (the node's default, scaled_exchangeable), and the level's
// one-hot columns given as continuous inputs. Test R² on 3,000 random
// designs (1,000 per level), per replicate and on average, with fit times.
//
//   bench_mixed_gp [--replicates R] [--threads T] [--train N] [--integer-x2] [--levels a,s,b,a,s,b,a,s,b]
//   (default 10 replicates, 2 threads, 60 designs)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "gp_model.h"
#include "surrogate_test_functions.h"

using namespace tarnova;
using Clock = std::chrono::steady_clock;
using bench_functions::branin;

namespace {

constexpr int kLevels = 3;
// Per level: (scale a, shift of x1 s, offset b).
double kScale[kLevels] = {1.0, 0.6, 1.4};
double kShift[kLevels] = {0.0, 0.0, 0.0};
double kOffset[kLevels] = {0.0, 20.0, -15.0};
// The integer input: Branin's own x2 restricted to whole numbers (3 inputs),
// or a fourth input n in {0, ..., 4} adding 10 n to Branin over its two
// continuous inputs (the default).
bool g_integer_x2 = false;

int n_inputs() { return g_integer_x2 ? 3 : 4; }

double mixed_branin(const double* x, int c) {
  const double u[2] = {x[0] + kShift[c], x[1]};
  const double base = kScale[c] * branin(u) + kOffset[c];
  return g_integer_x2 ? base : base + 10.0 * x[2];
}

// Columns x1, x2, (n,) c (the level's code).
struct Designs {
  gp::Matrix X;
  Eigen::VectorXd y;
};

// A Latin hypercube over the numeric inputs (an integer input's strata
// rounded down to whole values), each level on a third of the designs.
Designs training_designs(int n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const int d = n_inputs();
  std::vector<std::vector<int>> strata(static_cast<std::size_t>(d - 1), std::vector<int>(static_cast<std::size_t>(n)));
  for (auto& p : strata) {
    std::iota(p.begin(), p.end(), 0);
    std::shuffle(p.begin(), p.end(), rng);
  }
  std::vector<int> levels(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) levels[static_cast<std::size_t>(i)] = i % kLevels;
  std::shuffle(levels.begin(), levels.end(), rng);
  Designs out{gp::Matrix(n, d), Eigen::VectorXd(n)};
  for (int i = 0; i < n; ++i) {
    const auto si = static_cast<std::size_t>(i);
    auto u = [&](int k) { return (strata[static_cast<std::size_t>(k)][si] + unit(rng)) / n; };
    out.X(i, 0) = -5.0 + 15.0 * u(0);
    out.X(i, 1) = g_integer_x2 ? std::min(15.0, std::floor(16.0 * u(1))) : 15.0 * u(1);
    if (!g_integer_x2) out.X(i, 2) = std::min(4.0, std::floor(5.0 * u(2)));
    out.X(i, d - 1) = levels[si];
    out.y(i) = mixed_branin(out.X.row(i).data(), levels[si]);
  }
  return out;
}

Designs test_designs(int per_level, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const int d = n_inputs();
  Designs out{gp::Matrix(per_level * kLevels, d), Eigen::VectorXd(per_level * kLevels)};
  for (int i = 0; i < per_level * kLevels; ++i) {
    const int c = i % kLevels;
    out.X(i, 0) = -5.0 + 15.0 * unit(rng);
    out.X(i, 1) = g_integer_x2 ? std::uniform_int_distribution<int>(0, 15)(rng) : 15.0 * unit(rng);
    if (!g_integer_x2) out.X(i, 2) = std::uniform_int_distribution<int>(0, 4)(rng);
    out.X(i, d - 1) = c;
    out.y(i) = mixed_branin(out.X.row(i).data(), c);
  }
  return out;
}

gp::Matrix one_hot(const gp::Matrix& X) {
  const Eigen::Index numeric = X.cols() - 1;
  gp::Matrix out = gp::Matrix::Zero(X.rows(), numeric + kLevels);
  out.leftCols(numeric) = X.leftCols(numeric);
  for (Eigen::Index i = 0; i < X.rows(); ++i) out(i, numeric + static_cast<Eigen::Index>(X(i, numeric))) = 1.0;
  return out;
}

double r2(const Eigen::VectorXd& y, const Eigen::VectorXd& p) {
  return 1.0 - (y - p).squaredNorm() / (y.array() - y.mean()).square().sum();
}

struct Outcome {
  double r2 = 0, seconds = 0;
};

Outcome fit_and_score(const gp::Matrix& X, const Eigen::VectorXd& y, const gp::Matrix& X_test,
                      const Eigen::VectorXd& y_test, gp::FitOptions options) {
  const std::atomic<bool> never{false};
  const auto t0 = Clock::now();
  const gp::FitResult fit = gp::fit_gp(X, y, options, {&never, {}});
  Outcome o;
  o.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  Eigen::VectorXd mean;
  fit.model.predict(X_test, mean, nullptr);
  o.r2 = r2(y_test, mean);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  int replicates = 10, threads = 2, n_train = 60;
  for (int i = 1; i < argc; ++i)
    if (!std::strcmp(argv[i], "--integer-x2")) g_integer_x2 = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--integer-x2")) {
      --i;
      continue;
    }
    if (!std::strcmp(argv[i], "--replicates"))
      replicates = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--threads"))
      threads = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--train"))
      n_train = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--levels"))
      std::sscanf(argv[i + 1], "%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf", &kScale[0], &kShift[0], &kOffset[0], &kScale[1], &kShift[1], &kOffset[1], &kScale[2], &kShift[2], &kOffset[2]);
  }
  const Designs test = test_designs(1000, 424242);
  const gp::Matrix test_one_hot = one_hot(test.X);
  std::printf("Mixed Branin (%s, c categorical of 3 levels: scale %g/%g/%g, x1 shift %g/%g/%g, offset %g/%g/%g), "
              "%d training designs, %ld test designs, %d replicates\n",
              g_integer_x2 ? "x1 continuous, x2 integer 0..15" : "x1, x2 continuous, n integer 0..4 adding 10 n",
              kScale[0], kScale[1], kScale[2], kShift[0], kShift[1], kShift[2], kOffset[0], kOffset[1], kOffset[2],
              n_train, static_cast<long>(test.X.rows()), replicates);
  std::printf("%9s %12s %12s %12s %10s %10s %10s\n", "replicate", "R2 exchange", "R2 scaled", "R2 one-hot",
              "gain", "fit scaled", "fit 1-hot");
  double sum_mixed = 0, sum_scaled = 0, sum_one_hot = 0, worst_gain = INFINITY;
  for (int r = 0; r < replicates; ++r) {
    const Designs train = training_designs(n_train, 1000 + static_cast<std::uint64_t>(r));
    gp::FitOptions options;
    options.threads = threads;
    options.seed = static_cast<std::uint64_t>(r);
    gp::FitOptions mixed = options;
    mixed.input_levels.assign(static_cast<std::size_t>(n_inputs()), 0);
    mixed.input_levels.back() = kLevels;
    const Outcome a = fit_and_score(train.X, train.y, test.X, test.y, mixed);
    mixed.level_scales = true;
    const Outcome s = fit_and_score(train.X, train.y, test.X, test.y, mixed);
    const Outcome b = fit_and_score(one_hot(train.X), train.y, test_one_hot, test.y, options);
    std::printf("%9d %12.4f %12.4f %12.4f %+10.4f %9.2fs %9.2fs\n", r, a.r2, s.r2, b.r2, s.r2 - b.r2, s.seconds,
                b.seconds);
    std::fflush(stdout);
    sum_mixed += a.r2;
    sum_scaled += s.r2;
    sum_one_hot += b.r2;
    worst_gain = std::min(worst_gain, s.r2 - b.r2);
  }
  std::printf("mean test R2 of the exchangeable kernel without level scales: %.4f\n", sum_mixed / replicates);
  const double mean_mixed = sum_scaled / replicates, mean_one_hot = sum_one_hot / replicates;
  std::printf("mean test R2: mixed kernel with level scales %.4f, one-hot as continuous %.4f, gain %+.4f (goal >= "
              "+0.05: %s); smallest gain of a replicate %+.4f; unexplained variance 1 - R2 %.2e against %.2e (%.1f "
              "times smaller)\n",
              mean_mixed, mean_one_hot, mean_mixed - mean_one_hot, mean_mixed - mean_one_hot >= 0.05 ? "met" : "not met",
              worst_gain, 1 - mean_mixed, 1 - mean_one_hot, (1 - mean_one_hot) / (1 - mean_mixed));
  return 0;
}
