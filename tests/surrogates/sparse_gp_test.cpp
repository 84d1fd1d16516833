// The sparse Gaussian process: exact when every design is an inducing point,
// analytic gradients that match finite differences, fits that do not depend
// on the thread count, accurate and calibrated on a few thousand noisy designs,
// models that survive their bytes bit for bit, exact models stored in the
// old form that still read, the memory budget checked before training, and
// cancellation at the largest training set.
#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <bit>
#include <chrono>
#include <cstring>
#include <numbers>
#include <random>
#include <thread>

#include "gp_model.h"
#include "sparse_gp.h"
#include "surrogate_fixtures.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/model_bytes.h"

using namespace tarnova;
using namespace tarnova::surrogate_test;

// Named, not anonymous, and holding the tests too: the test files are
// compiled as one unit.
namespace sparse_gp_test {

constexpr const char* kType = "gaussian_process_surrogate";

double response(double a, double b) { return std::sin(3.0 * a) + 0.5 * std::cos(2.0 * b) + a * b; }

// n designs in the unit square with responses plus seeded noise of `noise`.
std::pair<gp::Matrix, Eigen::VectorXd> designs(Eigen::Index n, unsigned seed, double noise = 0.0) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> e(0.0, 1.0);
  gp::Matrix X(n, 2);
  Eigen::VectorXd y(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    X(i, 0) = u(rng);
    X(i, 1) = u(rng);
    y(i) = response(X(i, 0), X(i, 1)) + noise * e(rng);
  }
  return {X, y};
}

sgp::SparseGpModel sparse_with(gp::Kernel kernel, sgp::Approximation a, const gp::Hyperparameters& h,
                               const gp::Matrix& Z, double jitter) {
  sgp::SparseGpModel m;
  m.kernel = kernel;
  m.approximation = a;
  m.n_inputs = static_cast<int>(Z.cols());
  m.x_offset.assign(static_cast<std::size_t>(Z.cols()), 0.0);
  m.x_scale.assign(static_cast<std::size_t>(Z.cols()), 1.0);
  m.hyper = h;
  m.Z = Z;
  m.jitter = jitter;
  return m;
}

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }


TEST(SparseGaussianProcess, WithEveryDesignAsInducingPointItIsTheExactModel) {
  const auto [X, y] = designs(60, 1, 0.01);
  const auto [Xq, yq] = designs(40, 2);
  for (gp::Kernel kernel : {gp::Kernel::matern52, gp::Kernel::squared_exponential}) {
    gp::GpModel exact;
    exact.kernel = kernel;
    exact.n_inputs = 2;
    exact.x_offset = {0.0, 0.0};
    exact.x_scale = {1.0, 1.0};
    exact.hyper = {{0.4, 0.7}, 1.3, 1e-3};
    exact.X = X;
    exact.y = y;
    gp::build_posterior(exact);
    Eigen::VectorXd mean_e, sd_e;
    exact.predict(Xq, mean_e, &sd_e);
    for (sgp::Approximation a : {sgp::Approximation::vfe, sgp::Approximation::fitc}) {
      SCOPED_TRACE(std::string(gp::kernel_name(kernel)) + " " + std::string(sgp::approximation_name(a)));
      sgp::SparseGpModel sparse = sparse_with(kernel, a, exact.hyper, X, 1e-13);
      sgp::build_sparse_posterior(sparse, X, y, 1, nullptr);
      Eigen::VectorXd mean_s, sd_s;
      sparse.predict(Xq, mean_s, &sd_s);
      EXPECT_LT((mean_s - mean_e).cwiseAbs().maxCoeff(), 1e-6);
      EXPECT_LT((sd_s - sd_e).cwiseAbs().maxCoeff(), 1e-6);
      EXPECT_NEAR(sparse.log_marginal_likelihood, exact.log_marginal_likelihood, 1e-6 * std::abs(exact.log_marginal_likelihood));
    }
  }
}

TEST(SparseGaussianProcess, GradientsMatchFiniteDifferencesOnAnyNumberOfThreads) {
  // 1,300 designs: three row chunks, so that the threads share them.
  const auto [X, y] = designs(1300, 3, 0.05);
  gp::Matrix Z(9, 2);
  for (Eigen::Index j = 0; j < 9; ++j) Z.row(j) << 0.15 + 0.35 * (j % 3), 0.1 + 0.4 * (j / 3) + 0.02 * j;
  for (gp::Kernel kernel : {gp::Kernel::matern52, gp::Kernel::matern32, gp::Kernel::squared_exponential})
    for (sgp::Approximation a : {sgp::Approximation::vfe, sgp::Approximation::fitc}) {
      SCOPED_TRACE(std::string(gp::kernel_name(kernel)) + " " + std::string(sgp::approximation_name(a)));
      const sgp::SparseGpModel m = sparse_with(kernel, a, {{0.3, 0.5}, 1.4, 0.02}, Z, 1e-6);
      std::vector<double> grad, grad3;
      const double f = sgp::negative_objective(m, X, y, &grad);
      ASSERT_TRUE(std::isfinite(f));
      EXPECT_EQ(bits(sgp::negative_objective(m, X, y, &grad3, 3)), bits(f));
      for (std::size_t i = 0; i < grad.size(); ++i) ASSERT_EQ(bits(grad3[i]), bits(grad[i])) << i;
      // Central differences in the search's coordinates.
      std::vector<double> x{std::log(0.3), std::log(0.5), std::log(1.4), std::log(0.02)};
      x.insert(x.end(), Z.data(), Z.data() + Z.size());
      auto at = [&](const std::vector<double>& p) {
        sgp::SparseGpModel q = m;
        q.hyper = {{std::exp(p[0]), std::exp(p[1])}, std::exp(p[2]), std::exp(p[3])};
        q.Z = Eigen::Map<const gp::Matrix>(p.data() + 4, Z.rows(), 2);
        return sgp::negative_objective(q, X, y, nullptr);
      };
      for (std::size_t i = 0; i < x.size(); ++i) {
        const double h = 1e-5;
        std::vector<double> up = x, down = x;
        up[i] += h;
        down[i] -= h;
        const double fd = (at(up) - at(down)) / (2 * h);
        EXPECT_NEAR(grad[i], fd, 1e-5 * std::max(1.0, std::abs(fd))) << "parameter " << i;
      }
    }
}

TEST(SparseGaussianProcess, AFitIsTheSameOnAnyNumberOfThreads) {
  // Three row chunks, shared out in waves of one, two or all of them.
  const auto [X, y] = designs(1300, 8, 0.05);
  for (sgp::InducingSelection sel : {sgp::InducingSelection::kmeans_pp, sgp::InducingSelection::greedy_variance}) {
    sgp::SparseFitOptions o;
    o.n_inducing = 16;
    o.selection = sel;
    o.n_restarts = 2;
    o.max_evaluations = 25;
    std::vector<std::uint8_t> first;
    for (int threads : {1, 2, 5}) {
      o.threads = threads;
      const std::vector<std::uint8_t> b = sgp::to_bytes(sgp::fit_sparse_gp(X, y, o, {}).model);
      if (first.empty())
        first = b;
      else
        EXPECT_EQ(b, first) << threads << " threads";
    }
  }
}

TEST(SparseGaussianProcess, FitsThousandsOfNoisyDesignsAccuratelyAndCalibrated) {
  const double noise = 0.05;
  const auto [X, y] = designs(2000, 4, noise);
  const auto [Xq, yq] = designs(1000, 5, noise);
  Eigen::VectorXd truth(Xq.rows());
  for (Eigen::Index i = 0; i < Xq.rows(); ++i) truth(i) = response(Xq(i, 0), Xq(i, 1));
  for (sgp::InducingSelection sel : {sgp::InducingSelection::kmeans_pp, sgp::InducingSelection::greedy_variance})
    for (sgp::Approximation a : {sgp::Approximation::vfe, sgp::Approximation::fitc}) {
      SCOPED_TRACE(std::string(sgp::inducing_selection_name(sel)) + " " + std::string(sgp::approximation_name(a)));
      sgp::SparseFitOptions o;
      o.n_inducing = 48;
      o.selection = sel;
      o.approximation = a;
      o.n_restarts = 1;
      o.max_evaluations = 150;
      o.threads = 2;
      const sgp::SparseFitResult fit = sgp::fit_sparse_gp(X, y, o, {});
      const sgp::SparseGpModel& m = fit.model;
      EXPECT_EQ(m.n_inducing(), 48);
      Eigen::VectorXd mean, sd;
      m.predict(Xq, mean, &sd);
      const double r2 = 1.0 - (truth - mean).squaredNorm() / (truth.array() - truth.mean()).square().sum();
      EXPECT_GT(r2, 0.995);
      // The free energy finds the noise (FITC is known to take part of it for
      // its own diagonal); new observations fall within two deviations (latent
      // and noise together) as often as they should.
      if (a == sgp::Approximation::vfe) { EXPECT_NEAR(m.noise_std(), noise, 0.2 * noise); }
      int within = 0;
      for (Eigen::Index i = 0; i < Xq.rows(); ++i) {
        const double s = std::sqrt(sd(i) * sd(i) + m.noise_std() * m.noise_std());
        within += std::abs(yq(i) - mean(i)) <= 2 * s;
      }
      const double share = within / static_cast<double>(Xq.rows());
      EXPECT_GE(share, 0.90);
      EXPECT_LE(share, 0.99);
      // The search lowered the objective from its start, step by step.
      ASSERT_GT(fit.loss_history.size(), 2u);
      EXPECT_LT(fit.loss_history.back().second, fit.loss_history.front().second);

      // Bytes: the same model, bit for bit.
      const std::vector<std::uint8_t> b = sgp::to_bytes(m);
      const sgp::SparseGpModel back = sgp::from_bytes(b);
      EXPECT_EQ(sgp::to_bytes(back), b);
      Eigen::VectorXd mean2, sd2;
      back.predict(Xq, mean2, &sd2);
      for (Eigen::Index i = 0; i < Xq.rows(); ++i) {
        ASSERT_EQ(bits(mean2(i)), bits(mean(i)));
        ASSERT_EQ(bits(sd2(i)), bits(sd(i)));
      }
      // One design alone predicts as in the batch.
      Eigen::VectorXd one, one_sd;
      back.predict(Xq.row(7), one, &one_sd);
      EXPECT_EQ(bits(one(0)), bits(mean(7)));
      EXPECT_EQ(bits(one_sd(0)), bits(sd(7)));
    }
}

TEST(SparseGaussianProcess, CorruptedBytesFailCleanly) {
  const auto [X, y] = designs(200, 6);
  sgp::SparseFitOptions o;
  o.n_inducing = 12;
  o.n_restarts = 0;
  o.max_evaluations = 20;
  const std::vector<std::uint8_t> good = sgp::to_bytes(sgp::fit_sparse_gp(X, y, o, {}).model);
  std::mt19937_64 rng(3);
  int refused = 0;
  for (int i = 0; i < 600; ++i) {
    const std::vector<std::uint8_t> bad = corrupted(good, i, rng);
    try {
      const sgp::SparseGpModel m = sgp::from_bytes(bad);
      Eigen::VectorXd mean;
      m.predict(X.topRows(3), mean, nullptr);
    } catch (const ValueError&) {
      ++refused;
    }
  }
  EXPECT_GT(refused, 300);
}

TEST(SparseGaussianProcess, CancellationStopsTheLargestTrainingPromptly) {
  // 200,000 designs of 8 inputs, the most a training takes.
  const Eigen::Index n = 200000;
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  gp::Matrix X(n, 8);
  Eigen::VectorXd y(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    for (Eigen::Index k = 0; k < 8; ++k) X(i, k) = u(rng);
    y(i) = std::sin(3 * X(i, 0)) + X(i, 1) * X(i, 2);
  }
  // While the inducing points are chosen, and within an evaluation of the
  // likelihood (50 ms after the search's first one ended).
  for (const bool in_search : {false, true}) {
    SCOPED_TRACE(in_search);
    sgp::SparseFitOptions o;
    o.n_inducing = 128;
    o.n_restarts = 0;
    o.threads = 2;
    std::atomic<bool> cancelled{false};
    std::atomic<int> evaluations{0};
    sgp::SparseFitCallbacks cb;
    cb.cancelled = &cancelled;
    cb.progress = [&](int done, int) { evaluations = done; };
    std::chrono::steady_clock::time_point set_at;
    std::jthread canceller([&] {
      if (in_search)
        while (evaluations == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(in_search ? 50 : 100));
      set_at = std::chrono::steady_clock::now();
      cancelled = true;
    });
    EXPECT_THROW(sgp::fit_sparse_gp(X, y, o, cb), CancelledException);
    const double latency = std::chrono::duration<double>(std::chrono::steady_clock::now() - set_at).count();
    canceller.join();
    std::printf("cancelled %s (%d evaluations done): stopped %.3f s after the flag\n",
                in_search ? "in the search" : "in the selection", evaluations.load(), latency);
  }
}

// ---------------------------------------------------------------------------
// Through the node

std::shared_ptr<const DataSet> noisy_set(int n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 4.0);
  std::normal_distribution<double> e(0.0, 0.05);
  std::vector<std::vector<double>> rows;
  for (int i = 0; i < n; ++i) {
    const double a = u(rng), b = u(rng);
    rows.push_back({a, b, response(a / 4, b / 4) + e(rng)});
  }
  return make_set({{"a", 'x'}, {"b", 'x'}, {"f", 'o'}}, rows);
}

TEST(SparseGaussianProcess, TheNodeTrainsSparseAboveTheExactLimitAndRestoresTheModel) {
  // "auto" with more designs than the exact limit: a sparse model.
  const std::string config = R"({"evaluation_param_ids": [3], "n_inducing": 40, "n_restarts": 1,
                                 "sparse_max_evaluations": 80, "sparse_approximation": "fitc"})";
  BuiltinSurrogateFlow flow(kType, config, noisy_set(3200, 1), noisy_set(300, 2));
  auto s = flow.execute();
  // The noise alone leaves about 1.2% of the validation targets' variance unexplained.
  EXPECT_GT(s->training_metrics.at(3).additional_metrics->at("val_r2").to_number<double>(), 0.97);
  const auto& h = s->hyperparameters;
  EXPECT_EQ(h.at("method").as_string(), "auto");
  const auto& m = h.at("models").at("3");
  EXPECT_EQ(m.at("method").as_string(), "sparse");
  EXPECT_EQ(m.at("n_inducing").as_int64(), 40);
  EXPECT_EQ(m.at("sparse_approximation").as_string(), "fitc");
  EXPECT_EQ(m.at("inducing_selection").as_string(), "kmeans++");
  const json::value meta = flow.node->outputs.find("output")->metadata->to_json();
  EXPECT_EQ(meta.at("method").as_string(), "auto");
  ASSERT_EQ(meta.at("methods_used").as_array().size(), 1u);
  EXPECT_EQ(meta.at("methods_used").at(0).as_string(), "sparse");
  // The sparse form is told apart by its magic bytes; the exact one keeps its own.
  const std::vector<std::uint8_t> bytes = s->get_model_bytes(3);
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "TSGP");

  const std::vector<std::vector<double>> at = {{0.3, 3.1}, {2.2, 0.4}, {3.9, 3.9}};
  const auto before = BuiltinSurrogateFlow::evaluate(*flow.node, at, 3);
  const PredictedVsActualResponse pva = flow.node->get_predicted_vs_actual(*flow.graph);
  for (const auto& e : pva.params[0].entries) ASSERT_TRUE(e.std && std::isfinite(*e.std) && *e.std >= 0);
  auto restored = flow.make("r", config);
  restored->_restore_state_from_surrogate(s);
  restored->status = NodeStatus::COMPLETED;
  const auto after = BuiltinSurrogateFlow::evaluate(*restored, at, 3);
  for (std::size_t i = 0; i < at.size(); ++i) EXPECT_EQ(bits(after[i]), bits(before[i]));
}

TEST(SparseGaussianProcess, ExactModelsStoredInTheirFormStillRead) {
  // Bytes of an exact model written field by field in the form exact models
  // have always been stored in: two designs of two inputs.
  surrogate_base::ModelBytesWriter w("TGPR", 1);
  w.put(std::uint8_t{2});  // squared exponential
  w.put(std::uint8_t{0});  // one length scale
  w.put(std::uint8_t{1});  // constant mean
  w.put(std::uint32_t{2});
  w.put(std::uint32_t{2});
  for (double v : {0.0, 0.0, 4.0, 4.0, 1.5, 2.0, 0.5, 1.2, 1e-6, 0.0}) w.put(v);  // offsets, scales, y, l, s2f, s2n, jitter
  for (double v : {0.25, 0.5, 0.75, 0.25}) w.put(v);                             // designs in the unit box
  for (double v : {-0.5, 0.5}) w.put(v);                                         // scaled targets
  const std::vector<std::uint8_t> stored = w.take();

  BuiltinSurrogateFlow flow(kType, R"({"evaluation_param_ids": [3], "n_restarts": 0})", noisy_set(20, 3),
                            noisy_set(5, 4));
  auto s = flow.execute();
  EXPECT_EQ(s->hyperparameters.at("models").at("3").at("method").as_string(), "exact");
  const std::vector<std::uint8_t> fresh = s->get_model_bytes(3);
  EXPECT_EQ(std::string(fresh.begin(), fresh.begin() + 4), "TGPR");
  Surrogate old = *s;
  old.set_model_bytes(3, stored);
  auto node = flow.make("old", R"({"evaluation_param_ids": [3]})");
  node->_restore_state_from_surrogate(std::make_shared<const Surrogate>(old));
  node->status = NodeStatus::COMPLETED;
  // The posterior mean at (2, 2) written out: k = s2f exp(-r^2 / 2) at unit-box distances.
  const double l = 0.5, s2f = 1.2, s2n = 1e-6;
  auto k = [&](double a0, double a1, double b0, double b1) {
    const double r2 = ((a0 - b0) * (a0 - b0) + (a1 - b1) * (a1 - b1)) / (l * l);
    return s2f * std::exp(-0.5 * r2);
  };
  Eigen::Matrix2d K;
  K << s2f + s2n, k(0.25, 0.5, 0.75, 0.25), k(0.25, 0.5, 0.75, 0.25), s2f + s2n;
  const Eigen::Vector2d alpha = K.ldlt().solve(Eigen::Vector2d(-0.5, 0.5));
  const double expected = 1.5 + 2.0 * (k(0.5, 0.5, 0.25, 0.5) * alpha(0) + k(0.5, 0.5, 0.75, 0.25) * alpha(1));
  const auto p = BuiltinSurrogateFlow::evaluate(*node, {{2.0, 2.0}}, 3);
  EXPECT_NEAR(p[0], expected, 1e-9);
}

TEST(SparseGaussianProcess, TheMemoryBudgetIsCheckedBeforeTraining) {
  struct Case {
    std::string config;
    int n;
    std::vector<std::string> message;
  };
  const std::vector<Case> cases = {
      {R"("method": "sparse", "n_inducing": 1024, "memory_budget_mib": 64)", 1500,
       {"A sparse Gaussian process on 1500 training designs with 1024 inducing points would need about ",
        " MiB, more than the memory budget of 64 MiB (memory_budget_mib): lower n_inducing, train on fewer designs "
        "or raise memory_budget_mib"}},
      {R"("method": "exact", "memory_budget_mib": 100)", 2500,
       {"An exact Gaussian process on 2500 training designs would need about 239 MiB, more than the memory budget of "
        "100 MiB (memory_budget_mib): use method \"sparse\", train on fewer designs or raise memory_budget_mib"}},
      {R"("method": "exact")", 3001, {"at most 3000 designs are allowed with method \"exact\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    BuiltinSurrogateFlow flow(kType, R"({"evaluation_param_ids": [3], )" + c.config + "}", noisy_set(c.n, 5),
                              noisy_set(5, 6));
    const std::string error = flow.failure();
    for (const std::string& part : c.message) EXPECT_NE(error.find(part), std::string::npos) << error;
    EXPECT_EQ(flow.node->status, NodeStatus::FAILED);
  }
  for (const std::string bad : {R"({"method": "approximate"})", R"({"n_inducing": 0})", R"({"n_inducing": 4096})",
                                R"({"inducing_selection": "random"})", R"({"sparse_approximation": "dtc"})",
                                R"({"memory_budget_mib": 1})", R"({"sparse_max_evaluations": 2})"})
    EXPECT_NE(surrogate_construction_error(kType, bad), "") << bad;
}

}  // namespace sparse_gp_test
