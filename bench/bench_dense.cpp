// The dense kernels of the surrogate families at every instruction level the
// processor runs and on 1 and 2 threads: the Cholesky factor, the inverse
// factor and the inverse's Gram matrix of a kernel matrix of n designs, each
// the best of three runs, with the rate in GFLOP/s (n^3/3 each) and the
// largest difference from the SSE2 result relative to the largest entry.
//
//   bench_dense [n ...]   (default 400 1000 2000 3000)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "zalvek_tarnova/lib/dense/dense.h"

using namespace tarnova;
using Clock = std::chrono::steady_clock;

namespace {

// A squared-exponential kernel matrix of random designs in the unit cube of
// eight inputs, with a little noise on the diagonal: what a Gaussian process
// factorises.
Eigen::MatrixXd kernel_matrix(Eigen::Index n) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Eigen::MatrixXd X(n, 8);
  for (Eigen::Index i = 0; i < X.size(); ++i) X.data()[i] = u(rng);
  Eigen::MatrixXd K(n, n);
  for (Eigen::Index j = 0; j < n; ++j)
    for (Eigen::Index i = 0; i < n; ++i) K(i, j) = std::exp(-0.5 * (X.row(i) - X.row(j)).squaredNorm() / 0.25);
  K.diagonal().array() += 1e-4;
  return K;
}

template <class F>
double best_of_three(F&& f) {
  double best = INFINITY;
  for (int r = 0; r < 3; ++r) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Eigen::Index> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoll(argv[i]));
  if (sizes.empty()) sizes = {400, 1000, 2000, 3000};
  std::printf("| n | level | threads | Cholesky | inverse factor | Gram of inverse | GFLOP/s (each) | vs SSE2 |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (const Eigen::Index n : sizes) {
    const Eigen::MatrixXd K = kernel_matrix(n);
    Eigen::MatrixXd reference;
    for (const InstructionLevel level : supported_instruction_levels()) {
      for (const int threads : {1, 2}) {
        dense::Team team(threads);
        dense::Options o{.team = &team, .cancelled = nullptr, .level = level};
        Eigen::MatrixXd L(n, n), W(n, n), G(n, n);
        const double tc = best_of_three([&] {
          L = K;
          if (dense::cholesky(dense::view(L), o) != dense::Outcome::done) std::abort();
        });
        const double ti = best_of_three([&] { (void)dense::invert_lower(dense::view(L), dense::view(W), o); });
        const double tg = best_of_three([&] { (void)dense::lower_gram(dense::view(W), dense::view(G), o); });
        G.triangularView<Eigen::StrictlyUpper>().setZero();
        double diff = 0.0;
        if (reference.size() == 0)
          reference = G;
        else
          diff = (G - reference).cwiseAbs().maxCoeff() / reference.cwiseAbs().maxCoeff();
        const double flops = static_cast<double>(n) * n * n / 3;
        std::printf("| %lld | %s | %d | %.1f ms | %.1f ms | %.1f ms | %.0f / %.0f / %.0f | %.1e |\n",
                    static_cast<long long>(n), std::string(instruction_level_name(level)).c_str(), threads, tc * 1e3,
                    ti * 1e3, tg * 1e3, flops / tc / 1e9, flops / ti / 1e9, flops / tg / 1e9, diff);
        std::fflush(stdout);
      }
    }
  }
}
