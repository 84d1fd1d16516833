// Cross-validated quality of every family: the Gaussian process's
// leave-one-out in closed form against posteriors rebuilt without each design,
// k folds for the other families, and the figures in the training metrics.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "gp_loo.h"
#include "surrogate_fixtures.h"

using namespace tarnova;
using namespace tarnova::surrogate_test;

TEST(GaussianProcessLeaveOneOut, EqualsThePosteriorWithoutEachDesign) {
  std::mt19937_64 rng(4);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (gp::Kernel kernel : {gp::Kernel::matern52, gp::Kernel::squared_exponential}) {
    gp::Matrix X(30, 2);
    Eigen::VectorXd y(30);
    for (Eigen::Index r = 0; r < X.rows(); ++r) {
      X(r, 0) = 3 * u(rng), X(r, 1) = -1 + 2 * u(rng);
      y(r) = std::sin(2 * X(r, 0)) + X(r, 1) * X(r, 1) + 0.01 * u(rng);
    }
    gp::FitOptions options;
    options.kernel = kernel;
    options.n_restarts = 1;
    const gp::GpModel m = gp::fit_gp(X, y, options, {}).model;
    Eigen::VectorXd mean, sd;
    gp::leave_one_out(m, mean, sd);
    ASSERT_EQ(mean.size(), 30);
    for (Eigen::Index i = 0; i < m.n_train(); ++i) {
      gp::GpModel without = m;
      const Eigen::Index n = m.n_train();
      without.X.resize(n - 1, m.X.cols());
      without.y.resize(n - 1);
      for (Eigen::Index r = 0, k = 0; r < n; ++r)
        if (r != i) without.X.row(k) = m.X.row(r), without.y(k++) = m.y(r);
      gp::build_posterior(without);
      ASSERT_EQ(without.jitter, m.jitter);
      gp::Matrix xq(1, m.X.cols());
      for (Eigen::Index j = 0; j < m.X.cols(); ++j)
        xq(0, j) = m.X(i, j) * m.x_scale[static_cast<std::size_t>(j)] + m.x_offset[static_cast<std::size_t>(j)];
      Eigen::VectorXd mu, latent;
      without.predict(xq, mu, &latent);
      // The held-out observation's variance: the latent one plus noise and jitter.
      const double var = latent(0) * latent(0) + (m.hyper.noise_variance + m.jitter) * m.y_scale * m.y_scale;
      EXPECT_NEAR(mean(i), mu(0), 1e-8 * (1 + std::abs(mu(0)))) << i;
      // The rebuilt posterior's variance is the prior's less a term of nearly its
      // size: it holds about as many digits of the prior variance as the closed form.
      EXPECT_NEAR(sd(i) * sd(i), var, 1e-8 * m.hyper.signal_variance * m.y_scale * m.y_scale) << i;
    }
  }
}

TEST(CrossValidation, EveryFamilyReportsItsHeldOutQuality) {
  // y = a + b exactly: a polynomial of degree 1 predicts held-out designs exactly.
  struct Case {
    std::string family, config, method;
    std::int64_t folds;
  };
  const std::vector<Case> cases = {
      {"polynomial_surrogate", R"({"evaluation_param_ids": [3], "degree": 1})", "k_fold", 5},
      {"polynomial_surrogate", R"({"evaluation_param_ids": [3], "degree": 1, "cv_folds": 3})", "k_fold", 3},
      {"rbf_surrogate", R"({"evaluation_param_ids": [3]})", "k_fold", 5},
      {"gaussian_process_surrogate", R"({"evaluation_param_ids": [3], "n_restarts": 1})", "leave_one_out", 40},
  };
  for (const auto& c : cases) {
    BuiltinSurrogateFlow flow(c.family, c.config, standard_set(40), standard_set(10, 50));
    const auto s = flow.execute();
    const auto& extra = s->training_metrics.find(3)->additional_metrics;
    ASSERT_TRUE(extra.has_value()) << c.family;
    const auto& cv = extra->at("cross_validation").as_object();
    EXPECT_EQ(cv.at("method").as_string(), c.method) << c.family;
    EXPECT_EQ(cv.at("folds").as_int64(), c.folds) << c.family;
    EXPECT_GT(cv.at("r2").to_number<double>(), 0.99) << c.family;
    EXPECT_LT(cv.at("rmse").to_number<double>(), 0.05) << c.family;
    EXPECT_GE(cv.at("mae").to_number<double>(), 0.0) << c.family;
    EXPECT_EQ(extra->contains("coverage_95"), c.family == "gaussian_process_surrogate") << c.family;
    if (extra->contains("coverage_95")) {
      const double coverage = extra->at("coverage_95").to_number<double>();
      EXPECT_GE(coverage, 0.85) << c.family;
      EXPECT_LE(coverage, 1.0) << c.family;
      EXPECT_TRUE(extra->at("mean_standardized_residual").is_number());
    }
  }
  BuiltinSurrogateFlow off("polynomial_surrogate", R"({"evaluation_param_ids": [3], "cv_folds": 0})", standard_set(40),
                           standard_set(10, 50));
  EXPECT_FALSE(off.execute()->training_metrics.find(3)->additional_metrics->contains("cross_validation"));
  EXPECT_NE(surrogate_construction_error("polynomial_surrogate", R"({"cv_folds": 1})"), "");
}
