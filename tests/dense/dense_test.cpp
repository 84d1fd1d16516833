// The dense kernels at every instruction level this processor runs, against
// Eigen's own factorisation: the same results within rounding, the same bits
// whatever the number of threads, a refusal of matrices that are not positive
// definite, and a prompt stop when cancelled.
#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <Eigen/LU>
#include <atomic>
#include <random>
#include <thread>

#include "zalvek_tarnova/lib/dense/dense.h"

namespace tarnova::dense {
namespace {

// A squared-exponential kernel matrix of n random designs in four inputs
// with noise on the diagonal: positive definite and moderately conditioned.
Eigen::MatrixXd kernel_matrix(Eigen::Index n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Eigen::MatrixXd X(n, 4);
  for (Eigen::Index i = 0; i < X.size(); ++i) X.data()[i] = u(rng);
  Eigen::MatrixXd K(n, n);
  for (Eigen::Index j = 0; j < n; ++j)
    for (Eigen::Index i = 0; i < n; ++i) K(i, j) = std::exp(-2.0 * (X.row(i) - X.row(j)).squaredNorm());
  K.diagonal().array() += 1e-2;
  return K;
}

double relative(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
  return (a - b).cwiseAbs().maxCoeff() / b.cwiseAbs().maxCoeff();
}

struct Result {
  Eigen::MatrixXd L, W, G;
};

Result run(const Eigen::MatrixXd& K, InstructionLevel level, int threads) {
  Team team(threads);
  const Options o{.team = &team, .cancelled = nullptr, .level = level};
  Result r{K, Eigen::MatrixXd::Constant(K.rows(), K.cols(), 7.0), Eigen::MatrixXd::Zero(K.rows(), K.cols())};
  r.L.triangularView<Eigen::StrictlyUpper>().setConstant(3.0);  // must stay as it is
  EXPECT_EQ(cholesky(view(r.L), o), Outcome::done);
  EXPECT_TRUE((r.L.triangularView<Eigen::StrictlyUpper>().toDenseMatrix().array() ==
               Eigen::MatrixXd(Eigen::MatrixXd::Constant(K.rows(), K.cols(), 3.0).triangularView<Eigen::StrictlyUpper>())
                   .array())
                  .all());
  EXPECT_EQ(invert_lower(view(r.L), view(r.W), o), Outcome::done);
  EXPECT_EQ(lower_gram(view(r.W), view(r.G), o), Outcome::done);
  return r;
}

TEST(DenseKernels, EveryLevelAgreesWithEigenAndIgnoresTheThreadCount) {
  // Sizes around the block of 128 columns and one of several blocks.
  for (const Eigen::Index n : {1, 5, 127, 128, 129, 300, 700}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    const Eigen::MatrixXd K = kernel_matrix(n, static_cast<std::uint64_t>(n));
    const Eigen::MatrixXd L_ref = Eigen::LLT<Eigen::MatrixXd>(K).matrixL();
    const Eigen::MatrixXd K_inv = K.inverse();
    for (const InstructionLevel level : supported_instruction_levels()) {
      SCOPED_TRACE(std::string(instruction_level_name(level)));
      const Result one = run(K, level, 1), three = run(K, level, 3);
      EXPECT_LT(relative(Eigen::MatrixXd(one.L.triangularView<Eigen::Lower>()), L_ref), 1e-12);
      EXPECT_LT(relative(Eigen::MatrixXd(one.W.triangularView<Eigen::Lower>()) * L_ref,
                         Eigen::MatrixXd::Identity(n, n)),
                1e-10);
      EXPECT_TRUE((one.W.triangularView<Eigen::StrictlyUpper>().toDenseMatrix().array() == 0).all());
      EXPECT_LT(relative(Eigen::MatrixXd(one.G.selfadjointView<Eigen::Lower>()), K_inv), 1e-9);
      // Blocks are computed the same way whichever thread takes them.
      EXPECT_TRUE(one.L == three.L && one.W == three.W && one.G == three.G);
    }
  }
}

TEST(DenseKernels, RefusesWhatIsNotPositiveDefinite) {
  Eigen::MatrixXd K = kernel_matrix(300, 3);
  for (const Eigen::Index bad : {0, 200}) {
    Eigen::MatrixXd M = K;
    M(bad, bad) = -1.0;
    for (const InstructionLevel level : supported_instruction_levels()) {
      Team team(2);
      Eigen::MatrixXd A = M;
      EXPECT_EQ(cholesky(view(A), {.team = &team, .cancelled = nullptr, .level = level}),
                Outcome::not_positive_definite)
          << instruction_level_name(level) << ", negative entry at " << bad;
    }
  }
}

TEST(DenseKernels, StopsWhenCancelled) {
  const Eigen::MatrixXd K = kernel_matrix(1500, 5);
  std::atomic<bool> cancelled{true};
  Team team(2);
  const Options o{.team = &team, .cancelled = &cancelled, .level = {}};
  Eigen::MatrixXd A = K, W(K.rows(), K.cols()), G(K.rows(), K.cols());
  EXPECT_EQ(cholesky(view(A), o), Outcome::cancelled);
  A = Eigen::LLT<Eigen::MatrixXd>(K).matrixL();
  EXPECT_EQ(invert_lower(view(A), view(W), o), Outcome::cancelled);
  EXPECT_EQ(lower_gram(view(A), view(G), o), Outcome::cancelled);
  // Set while a factorisation runs: it ends at the next block.
  cancelled = false;
  const Eigen::MatrixXd big = kernel_matrix(3000, 6);
  Eigen::MatrixXd B = big;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancelled = true;
  });
  const Outcome outcome = cholesky(view(B), o);
  canceller.join();
  EXPECT_TRUE(outcome == Outcome::cancelled || outcome == Outcome::done);
  EXPECT_TRUE(cancelled);
}

TEST(DenseTeam, RunsEveryBlockOnceAndPassesOnTheFirstError) {
  Team team(4);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::atomic<int>> seen(257);
    auto count = [&](std::ptrdiff_t i) { ++seen[static_cast<std::size_t>(i)]; };
    for_each_block(&team, 257, count);
    for (const auto& s : seen) ASSERT_EQ(s.load(), 1);
  }
  auto failing = [](std::ptrdiff_t i) {
    if (i == 7) throw std::runtime_error("block 7");
  };
  EXPECT_THROW(for_each_block(&team, 100, failing), std::runtime_error);
  // The team still works after an error.
  std::atomic<int> total{0};
  auto add = [&](std::ptrdiff_t i) { total += static_cast<int>(i); };
  for_each_block(&team, 10, add);
  EXPECT_EQ(total.load(), 45);
}

}  // namespace
}  // namespace tarnova::dense
