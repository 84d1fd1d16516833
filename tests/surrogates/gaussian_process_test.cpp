// The Gaussian process surrogate: hyperparameters that maximise the log
// marginal likelihood (checked against a plain implementation of it on a 1-D
// case), a seed that fixes the model, the histories of the search, and its
// configuration checks.
#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <numbers>
#include <random>

#include "surrogate_fixtures.h"

using namespace tarnova;
using namespace tarnova::surrogate_test;

namespace {

constexpr const char* kType = "gaussian_process_surrogate";

std::shared_ptr<const DataSet> branin_set(int n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 4.0);
  std::vector<std::vector<double>> rows;
  for (int i = 0; i < n; ++i) {
    const double a = u(rng), b = u(rng);
    const double x1 = -5 + 15 * a / 4, x2 = 15 * b / 4;
    const double t = x2 - 5.1 / (4 * std::numbers::pi * std::numbers::pi) * x1 * x1 + 5 / std::numbers::pi * x1 - 6;
    rows.push_back({a, b, t * t + 10 * (1 - 1 / (8 * std::numbers::pi)) * std::cos(x1) + 10});
  }
  return make_set({{"a", 'x'}, {"b", 'x'}, {"f", 'o'}}, rows);
}

// The log marginal likelihood of a squared-exponential GP written out plainly:
// inputs x / 4 (the unit box of [0, 4]), targets centred and divided by their
// standard deviation.
double plain_lml(const std::vector<double>& x, const std::vector<double>& y, double l, double s2f, double s2n) {
  const auto n = static_cast<Eigen::Index>(x.size());
  Eigen::VectorXd t(n);
  double mean = 0;
  for (double v : y) mean += v / static_cast<double>(n);
  double var = 0;
  for (double v : y) var += (v - mean) * (v - mean) / static_cast<double>(n);
  for (Eigen::Index i = 0; i < n; ++i) t(i) = (y[static_cast<std::size_t>(i)] - mean) / std::sqrt(var);
  Eigen::MatrixXd K(n, n);
  for (Eigen::Index i = 0; i < n; ++i)
    for (Eigen::Index j = 0; j < n; ++j) {
      const double d = (x[static_cast<std::size_t>(i)] - x[static_cast<std::size_t>(j)]) / 4.0 / l;
      K(i, j) = s2f * std::exp(-0.5 * d * d) + (i == j ? s2n : 0.0);
    }
  const Eigen::LLT<Eigen::MatrixXd> llt(K);
  const Eigen::MatrixXd L = llt.matrixL();
  return -0.5 * t.dot(llt.solve(t)) - L.diagonal().array().log().sum() -
         0.5 * static_cast<double>(n) * std::log(2 * std::numbers::pi);
}

}  // namespace

TEST(GaussianProcessSurrogate, FindsTheMaximumOfAPlainLikelihoodOnAOneDimensionalCase) {
  std::vector<double> x, y;
  std::vector<std::vector<double>> rows;
  for (int i = 0; i <= 9; ++i) {
    x.push_back(4.0 * i / 9);
    y.push_back(std::sin(1.3 * x.back()) + 0.2 * x.back());
    rows.push_back({x.back(), y.back()});
  }
  // The noise fixed at 1e-6: the search is over the length scale and the signal variance.
  BuiltinSurrogateFlow flow(kType,
                            R"({"evaluation_param_ids": [2], "kernel": "squared_exponential", "ard": false,
                                "noise_variance_lower": 1e-6, "noise_variance_upper": 1e-6})",
                            make_set({{"x", 'x'}, {"f", 'o'}}, rows), make_set({{"x", 'x'}, {"f", 'o'}}, rows));
  auto s = flow.execute();
  const auto& h = s->hyperparameters.at("models").at("2");
  const double l = h.at("length_scales").at(0).to_number<double>();
  const double s2f = h.at("signal_variance").to_number<double>();
  EXPECT_NEAR(h.at("noise_variance").to_number<double>(), 1e-6, 1e-15);
  const double lml = h.at("log_marginal_likelihood").to_number<double>();
  EXPECT_NEAR(lml, plain_lml(x, y, l, s2f, 1e-6), 1e-8 * std::abs(lml));
  EXPECT_EQ(s->training_metrics.at(2).additional_metrics->at("log_marginal_likelihood").to_number<double>(), lml);

  // A grid over both, in log space: the search lands on the grid's best cell or a better point beside it.
  const int steps = 121;
  const double l0 = std::log(0.02), l1 = std::log(20.0), s0 = std::log(1e-2), s1 = std::log(1e2);
  double best = -INFINITY, best_l = 0, best_s = 0;
  for (int i = 0; i < steps; ++i)
    for (int j = 0; j < steps; ++j) {
      const double ll = l0 + (l1 - l0) * i / (steps - 1), ls = s0 + (s1 - s0) * j / (steps - 1);
      const double v = plain_lml(x, y, std::exp(ll), std::exp(ls), 1e-6);
      if (v > best) {
        best = v;
        best_l = ll;
        best_s = ls;
      }
    }
  EXPECT_GE(lml, best - 1e-9);
  EXPECT_NEAR(std::log(l), best_l, 2 * (l1 - l0) / (steps - 1));
  EXPECT_NEAR(std::log(s2f), best_s, 2 * (s1 - s0) / (steps - 1));
}

TEST(GaussianProcessSurrogate, TheSeedFixesTheModelAndTheSearchIsRecorded) {
  const std::string config = R"({"evaluation_param_ids": [3], "n_restarts": 3, "seed": 42})";
  auto train = branin_set(30, 1), val = branin_set(20, 2);
  BuiltinSurrogateFlow first(kType, config, train, val), second(kType, config, train, val);
  auto a = first.execute(), b = second.execute();
  EXPECT_EQ(a->get_model_bytes(3), b->get_model_bytes(3));
  EXPECT_EQ(a->model_type, "gaussian_process");

  // One entry per start: the default one, then the seeded draws; exactly one is the best.
  ASSERT_TRUE(a->tuning_history);
  ASSERT_EQ(a->tuning_history->size(), 4u);
  int best = 0;
  double best_nlml = INFINITY, chosen_nlml = 0;
  for (const auto& e : *a->tuning_history) {
    EXPECT_EQ(e.at("start").as_object().size(), 4u);  // two length scales, signal, noise
    EXPECT_GT(e.at("evaluations").as_int64(), 0);
    const double v = e.at("negative_log_marginal_likelihood").to_number<double>();
    best_nlml = std::min(best_nlml, v);
    if (e.at("best").as_bool()) {
      ++best;
      chosen_nlml = v;
    }
  }
  EXPECT_EQ(best, 1);
  EXPECT_EQ(chosen_nlml, best_nlml);
  const double lml = a->hyperparameters.at("models").at("3").at("log_marginal_likelihood").to_number<double>();
  EXPECT_NEAR(-lml, best_nlml, 1e-8 * std::abs(lml));
  // The loss history is the best start's search: falling at every step, ending at its minimum.
  ASSERT_TRUE(a->loss_history);
  ASSERT_GT(a->loss_history->size(), 1u);
  double previous = INFINITY;
  for (const auto& e : *a->loss_history) {
    const double v = e.at("negative_log_marginal_likelihood").to_number<double>();
    EXPECT_LT(v, previous);
    previous = v;
  }
  EXPECT_EQ(previous, best_nlml);

  BuiltinSurrogateFlow other(kType, R"({"evaluation_param_ids": [3], "n_restarts": 3, "seed": 43})", train, val);
  auto c = other.execute();
  EXPECT_EQ(json::serialize(a->tuning_history->at(0).at("start")),
            json::serialize(c->tuning_history->at(0).at("start")));
  EXPECT_NE(json::serialize(a->tuning_history->at(1).at("start")),
            json::serialize(c->tuning_history->at(1).at("start")));

  EXPECT_EQ(a->hyperparameters.at("kernel").as_string(), "matern52");
  EXPECT_EQ(a->hyperparameters.at("models").at("3").at("length_scales").as_array().size(), 2u);
  const json::value meta = first.node->outputs.find("output")->metadata->to_json();
  EXPECT_EQ(meta.at("kernel").as_string(), "matern52");
  EXPECT_EQ(meta.at("n_restarts").as_int64(), 3);
}

TEST(GaussianProcessSurrogate, KernelsAndOptionsAllTrain) {
  for (const std::string extra : {R"("kernel": "matern32")", R"("kernel": "squared_exponential", "ard": false)",
                                  R"("mean": "zero")", R"("n_restarts": 0)"}) {
    SCOPED_TRACE(extra);
    BuiltinSurrogateFlow flow(kType, R"({"evaluation_param_ids": [3], "n_restarts": 1, )" + extra + "}",
                              branin_set(30, 3), branin_set(30, 4));
    auto s = flow.execute();
    EXPECT_GT(s->training_metrics.at(3).additional_metrics->at("val_r2").to_number<double>(), 0.9);
  }
}

TEST(GaussianProcessSurrogate, RefusesBadConfigurations) {
  for (const std::string bad :
       {R"({"kernel": "linear"})", R"({"mean": "quadratic"})", R"({"n_restarts": -1})", R"({"length_scale_lower": 0})",
        R"({"noise_variance_upper": -1})", R"({"max_evaluations": 1})"})
    EXPECT_NE(surrogate_construction_error(kType, bad), "") << bad;
  // Bounds out of order: the training says which.
  BuiltinSurrogateFlow flow(kType, R"({"evaluation_param_ids": [3], "length_scale_lower": 5, "length_scale_upper": 1})",
                            branin_set(10, 5), branin_set(5, 6));
  EXPECT_NE(flow.failure().find("length_scale_lower must be below length_scale_upper"), std::string::npos);
}
