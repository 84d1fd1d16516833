// The exact Gaussian process and the RBF interpolation on the machine-width
// matrix kernels: the same model on any number of threads, a search that
// stops promptly when cancelled at the largest allowed size, and RBF weights
// that solve the saddle-point system for every kernel and tail, whichever of
// the two solvers (Cholesky on the null space, LU) took the system.
#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <Eigen/LU>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "gp_model.h"
#include "rbf_model.h"
#include "zalvek_tarnova/lib/dense/dense.h"
#include "zalvek_tarnova/tasks/progress.h"

using namespace tarnova;

namespace {

template <class M>
std::pair<M, Eigen::VectorXd> designs(Eigen::Index n, Eigen::Index d, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  M X(n, d);
  Eigen::VectorXd y(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    double s = 0.0;
    for (Eigen::Index k = 0; k < d; ++k) {
      X(i, k) = u(rng);
      s += std::sin(3.0 * X(i, k) * static_cast<double>(k + 1));
    }
    y(i) = s + X(i, 0) * X(i, 0);
  }
  return {std::move(X), std::move(y)};
}

}  // namespace

TEST(DenseFits, AGaussianProcessIsTheSameOnAnyNumberOfThreads) {
  const auto [X, y] = designs<gp::Matrix>(300, 4, 11);
  const std::atomic<bool> never{false};
  gp::FitOptions options;
  options.n_restarts = 1;
  std::vector<gp::FitResult> fits;
  for (const int threads : {1, 3}) {
    options.threads = threads;
    fits.push_back(gp::fit_gp(X, y, options, {&never, {}}));
  }
  EXPECT_EQ(fits[0].model.hyper.length_scales, fits[1].model.hyper.length_scales);
  EXPECT_EQ(fits[0].model.log_marginal_likelihood, fits[1].model.log_marginal_likelihood);
  const auto [Xq, yq] = designs<gp::Matrix>(50, 4, 12);
  Eigen::VectorXd m0, s0, m1, s1;
  fits[0].model.predict(Xq, m0, &s0);
  fits[1].model.predict(Xq, m1, &s1);
  EXPECT_TRUE(m0 == m1 && s0 == s1);
  // And it is a model of the response between the designs.
  EXPECT_GT(1.0 - (m0 - yq).squaredNorm() / (yq.array() - yq.mean()).square().sum(), 0.95);
}

TEST(DenseFits, AGaussianProcessSearchOnTheLargestSizeStopsWhenCancelled) {
  const auto [X, y] = designs<gp::Matrix>(3000, 8, 13);
  std::atomic<bool> cancelled{false};
  gp::FitOptions options;
  options.n_restarts = 0;
  options.threads = 2;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancelled = true;
  });
  EXPECT_THROW(gp::fit_gp(X, y, options, {&cancelled, {}}), CancelledException);
}

TEST(DenseFits, RbfWeightsSolveTheSystemForEveryKernelAndTail) {
  const auto [X, y] = designs<rbf::Matrix>(120, 3, 14);
  const std::atomic<bool> never{false};
  dense::Team team(2);
  for (const rbf::Kernel kernel : rbf::kAllKernels) {
    for (const int degree : {-1, 0, 1}) {
      for (const double smoothing : {0.0, 1e-3}) {
        SCOPED_TRACE(std::string(rbf::kernel_name(kernel)) + ", degree " + std::to_string(degree) + ", smoothing " +
                     std::to_string(smoothing));
        rbf::RbfModel m;
        try {
          m = rbf::fit_rbf(X, y, kernel, 2.0, degree, smoothing, never, &team);
        } catch (const ValueError& e) {
          // Only a system that is singular may be refused; none of these is.
          ADD_FAILURE() << e.what();
          continue;
        }
        // The first rows of the system: at design i the surface is y_i less
        // smoothing times the design's weight; and the weights orthogonal to
        // the tail's polynomials.
        const Eigen::VectorXd at_designs = m.predict(X) + smoothing * m.weights;
        EXPECT_LT((at_designs - y).cwiseAbs().maxCoeff(), 1e-8 * y.cwiseAbs().maxCoeff());
        if (degree >= 0) {
          EXPECT_NEAR(m.weights.sum(), 0.0, 1e-8 * m.weights.cwiseAbs().sum());
        }
        if (degree == 1) {
          for (Eigen::Index k = 0; k < X.cols(); ++k)
            EXPECT_NEAR(m.weights.dot(m.X.col(k)), 0.0, 1e-8 * m.weights.cwiseAbs().sum());
        }
      }
    }
  }
}

TEST(DenseFits, AGaussianProcessPredictsADesignTheSameAloneOrInAnyBatch) {
  // 700 training designs: the variances pass over L^-1 in several blocks of
  // rows; 600 designs: a batch large enough to be shared with a second thread.
  const auto [X, y] = designs<gp::Matrix>(700, 3, 15);
  const std::atomic<bool> never{false};
  gp::FitOptions options;
  options.n_restarts = 0;
  options.max_evaluations = 10;
  const gp::GpModel model = gp::fit_gp(X, y, options, {&never, {}}).model;
  const auto [Xq, yq] = designs<gp::Matrix>(600, 3, 16);
  Eigen::VectorXd mean, sd;
  model.predict(Xq, mean, &sd);
  for (const Eigen::Index i : {0, 1, 5, 63, 64, 65, 301, 599}) {
    Eigen::VectorXd m1, s1, m_only;
    model.predict(Xq.row(i), m1, &s1);
    model.predict(Xq.row(i), m_only, nullptr);
    EXPECT_EQ(m1(0), mean(i)) << i;
    EXPECT_EQ(s1(0), sd(i)) << i;
    EXPECT_EQ(m_only(0), mean(i)) << i;
  }
  // And the deviation is the posterior's: s2f - k^T (K + noise I)^-1 k,
  // written out for the Matérn 5/2 kernel.
  const Eigen::Index n = model.X.rows();
  auto corr = [&](const Eigen::RowVectorXd& a, const Eigen::RowVectorXd& b) {
    double r2 = 0.0;
    for (int k = 0; k < model.n_inputs; ++k) {
      const double d = (a(k) - b(k)) / model.hyper.length_scales[static_cast<std::size_t>(k)];
      r2 += d * d;
    }
    const double r = std::sqrt(5.0 * r2);
    return model.hyper.signal_variance * (1.0 + r + 5.0 / 3.0 * r2) * std::exp(-r);
  };
  Eigen::MatrixXd K(n, n);
  for (Eigen::Index i = 0; i < n; ++i)
    for (Eigen::Index j = 0; j < n; ++j) K(i, j) = corr(model.X.row(i), model.X.row(j));
  K.diagonal().array() += model.hyper.noise_variance + model.jitter;
  const Eigen::LLT<Eigen::MatrixXd> llt(K);
  for (const Eigen::Index i : {0, 301, 599}) {
    Eigen::RowVectorXd u(model.n_inputs);
    for (int k = 0; k < model.n_inputs; ++k)
      u(k) = (Xq(i, k) - model.x_offset[static_cast<std::size_t>(k)]) / model.x_scale[static_cast<std::size_t>(k)];
    Eigen::VectorXd kv(n);
    for (Eigen::Index j = 0; j < n; ++j) kv(j) = corr(u, model.X.row(j));
    const double var = model.hyper.signal_variance - kv.dot(llt.solve(kv));
    EXPECT_NEAR(sd(i), model.y_scale * std::sqrt(std::max(var, 0.0)), 1e-6 * model.y_scale) << i;
  }
  // A batch in the reverse order.
  const gp::Matrix reversed = Xq.colwise().reverse();
  Eigen::VectorXd mr, sr;
  model.predict(reversed, mr, &sr);
  EXPECT_TRUE(mr.reverse() == mean && sr.reverse() == sd);
}
