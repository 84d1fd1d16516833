// The RBF surrogate: every kernel interpolates, a linear tail reproduces a
// linear response everywhere, smoothing gives up exactness, and the automatic
// choice lists every candidate and keeps the best by validation error.
#include <gtest/gtest.h>

#include <random>

#include "surrogate_fixtures.h"

using namespace tarnova;
using namespace tarnova::surrogate_test;

namespace {

constexpr const char* kRbfType = "rbf_surrogate";

// Designs of (a, b) in [0, 4] and f(a, b); ids a 1, b 2, f 3.
template <class F>
std::shared_ptr<const DataSet> set_of(int n, unsigned seed, F f) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 4.0);
  std::vector<std::vector<double>> rows;
  for (int i = 0; i < n; ++i) {
    // The two draws happen left to right, a before b, and f takes none of its own: one seed gives
    // the same designs whatever the response.
    const double a = u(rng), b = u(rng);
    rows.push_back({a, b, f(a, b)});
  }
  return make_set({{"a", 'x'}, {"b", 'x'}, {"f", 'o'}}, rows);
}

// Curved in both inputs and with a product term, so a linear tail cannot fit it: a near-zero
// training error has to come from the kernels.
double wavy(double a, double b) { return std::cos(a) * std::exp(-0.2 * b) + 0.1 * a * b; }

}  // namespace

TEST(RbfSurrogate, EveryKernelInterpolatesAndSmoothingGivesItUp) {
  auto train = set_of(25, 1, wavy), val = set_of(25, 2, wavy);
  for (const std::string kernel :
       {"thin_plate_spline", "cubic", "quintic", "multiquadric", "inverse_multiquadric", "gaussian"}) {
    SCOPED_TRACE(kernel);
    // The closing brace is left off on purpose: the exact run adds it alone, the smoothed run adds
    // a smoothing entry before it.
    const std::string config = R"({"evaluation_param_ids": [3], "kernel": ")" + kernel + R"(", "epsilon": 2)";
    BuiltinSurrogateFlow exact(kRbfType, config + "}", train, val);
    auto s = exact.execute();
    EXPECT_LT(s->training_metrics.at(3).train_metric, 1e-7);
    EXPECT_EQ(s->hyperparameters.at("models").at("3").at("kernel").as_string(), kernel);
    BuiltinSurrogateFlow smoothed(kRbfType, config + R"(, "smoothing": 0.1})", train, val);
    // A lower bound: the smoothed fit must miss its own training designs by at least a hundred
    // times what the exact fit is allowed.
    EXPECT_GT(smoothed.execute()->training_metrics.at(3).train_metric, 1e-5);
  }
}

TEST(RbfSurrogate, ALinearTailReproducesALinearResponseEverywhere) {
  auto linear = [](double a, double b) { return 3 - 2 * a + 0.5 * b; };
  BuiltinSurrogateFlow flow(kRbfType, R"({"evaluation_param_ids": [3]})", set_of(12, 3, linear), set_of(5, 4, linear));
  flow.execute();
  // The last two designs lie well outside the sampled square [0, 4], so they test extrapolation;
  // at (-4, 9) the response is 3 + 8 + 4.5 = 15.5.
  const auto p = BuiltinSurrogateFlow::evaluate(*flow.node, {{0.3, 3.3}, {-4, 9}, {10, -2}}, 3);
  EXPECT_NEAR(p[0], linear(0.3, 3.3), 1e-9);
  EXPECT_NEAR(p[1], linear(-4, 9), 1e-8);
  EXPECT_NEAR(p[2], linear(10, -2), 1e-8);
}

TEST(RbfSurrogate, AutomaticChoiceListsEveryCandidateAndKeepsTheBest) {
  BuiltinSurrogateFlow flow(kRbfType, R"({"evaluation_param_ids": [3], "auto_select": true})", set_of(30, 5, wavy),
                            set_of(30, 6, wavy));
  auto s = flow.execute();
  ASSERT_TRUE(s->candidate_models_data);
  ASSERT_EQ(s->candidate_models_data->size(), 24u);  // six kernels, four smoothings
  // NaN means that no candidate has been selected yet. If none ever is, the comparison with best
  // below fails, since NaN equals nothing.
  double best = INFINITY, selected = NAN;
  std::string selected_kernel;
  for (const auto& c : *s->candidate_models_data) {
    const double v = c.at("val_rmse").to_number<double>();
    best = std::min(best, v);
    if (c.at("selected").as_bool()) {
      EXPECT_TRUE(std::isnan(selected)) << "two candidates selected";
      selected = v;
      selected_kernel = std::string(c.at("kernel").as_string());
    }
  }
  EXPECT_EQ(selected, best);
  // Compared exactly: the reported metric must be the winning candidate's own score, not one
  // computed again with other rounding.
  EXPECT_EQ(s->training_metrics.at(3).val_metric, best);
  EXPECT_EQ(s->hyperparameters.at("models").at("3").at("kernel").as_string(), selected_kernel);

  // Without validation designs there is nothing to choose by.
  BuiltinSurrogateFlow blind(kRbfType, R"({"evaluation_param_ids": [3], "auto_select": true})", set_of(30, 5, wavy),
                             set_of(5, 6, [](double, double) { return NaN; }));
  // All five validation responses are NaN, so the set has rows but no usable target.
  EXPECT_NE(blind.failure().find("no complete validation design"), std::string::npos);
}

TEST(RbfSurrogate, RefusesBadConfigurations) {
  // An empty string would mean that the node was built; the wording of each refusal is left open.
  for (const std::string bad : {R"({"kernel": "linear"})", R"({"degree": 2})", R"({"degree": -2})", R"({"epsilon": 0})",
                                R"({"smoothing": -1})"})
    EXPECT_NE(surrogate_construction_error(kRbfType, bad), "") << bad;
}
