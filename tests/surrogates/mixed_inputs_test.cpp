// Integer and categorical inputs in the built-in surrogate families: trained
// from level codes, predicting from raw values, surviving their stored form;
// numeric-only models keeping the form they always had; evaluate taking a
// level by name or index and refusing what a domain does not hold; and the
// Gaussian process's mixed kernel (its gradient, leave-one-out and
// conditioning, and its quality against one-hot inputs).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "gp_loo.h"
#include "gp_model.h"
#include "surrogate_fixtures.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/categorical_inputs.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/endpoints.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/predictor.h"

using namespace tarnova;
using namespace tarnova::surrogate_test;

namespace {

// A level's position here is its code: steel 0, aluminium 1, composite 2. kEffect is indexed by
// the same codes, and the refusal messages checked further down list the names in this order, so a
// reordering has to be made in all three places.
const std::vector<std::string> kMaterials = {"steel", "aluminium", "composite"};
// Not monotone in the code: a model that took the code as a number could not
// follow it with a linear term.
constexpr double kEffect[3] = {0.0, 3.0, -2.0};

// Linear in x and n with a separate shift per level, so a degree 1 model that gives each level its
// own term can reproduce it exactly. For example, x = 1, n = 2, m = 1 gives 1 + 1 + 3 = 5.
double response(double x, double n, int m) { return x + 0.5 * n + kEffect[m]; }

// Ids: x 1 (continuous in [0, 4]), n 2 (integer 0..4), m 3 (categorical), y 4.
std::shared_ptr<const DataSet> mixed_set(int designs, unsigned seed) {
  auto reg = std::make_shared<ParameterRegistry>();
  // Column k of the data belongs to ids[k]. The leading 0 stands for the design number column, so
  // the four parameters fill columns 1 to 4.
  std::vector<std::int64_t> ids{0};
  ParameterArgs x;
  x.lower_bound = 0.0;
  x.upper_bound = 4.0;
  ids.push_back(reg->add_parameter("x", ParameterType::DESIGN_VARIABLE, x));
  // Copied before any metadata is written, so n takes over the bounds [0, 4] while x stays without
  // a domain and counts as continuous.
  ParameterArgs n = x;
  VariableDomain{DomainKind::integer, {}}.write_to(n.metadata);
  ids.push_back(reg->add_parameter("n", ParameterType::DESIGN_VARIABLE, n));
  ParameterArgs m;
  // The bounds of a categorical input are its first and last code, here 0 and 2 for three levels.
  m.lower_bound = 0.0;
  m.upper_bound = 2.0;
  VariableDomain{DomainKind::categorical, kMaterials}.write_to(m.metadata);
  ids.push_back(reg->add_parameter("m", ParameterType::DESIGN_VARIABLE, m));
  ParameterArgs y;
  y.is_objective = true;
  ids.push_back(reg->add_parameter("y", ParameterType::EVALUATION, y));
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 4.0);
  DataMatrix data(designs, 5);
  for (int i = 0; i < designs; ++i) {
    const double xv = u(rng), nv = static_cast<double>(rng() % 5);
    // Cycling through the levels instead of drawing them guarantees that each is present: 30
    // designs hold 10 of each level and 12 designs hold 4.
    const int mv = i % 3;
    data.row(i) << i + 1, xv, nv, mv, response(xv, nv, mv);
  }
  return std::make_shared<const DataSet>("mixed", std::make_shared<const DataMatrix>(std::move(data)), ids, reg);
}

// One surrogate family under test: the node type to build, its JSON configuration and the accuracy
// expected of it.
struct MixedFamily {
  std::string node_type, config;
  double tolerance;  // largest error on unseen designs of the (linear) response
};

// The polynomial and the thin plate spline carry explicit degree 1 terms, so they recover the
// linear response almost to rounding. The Gaussian process predicts through a kernel with searched
// hyperparameters and gets a much wider tolerance.
std::vector<MixedFamily> mixed_families() {
  return {{"polynomial_surrogate", R"({"evaluation_param_ids": [4], "degree": 1})", 1e-8},
          {"rbf_surrogate", R"({"evaluation_param_ids": [4], "kernel": "thin_plate_spline", "degree": 1})", 1e-6},
          {"gaussian_process_surrogate", R"({"evaluation_param_ids": [4], "method": "exact", "n_restarts": 2})",
           0.05}};
}

// Designs (x, n, m) over every level.
DataMatrix probe_designs() {
  // Three designs per level, written row by row as x, n, m without a design number column: the
  // second row is x = 1.7, n = 2, m = 1.
  DataMatrix X(9, 3);
  X << 0.3, 0, 0, 1.7, 2, 1, 3.9, 4, 2, 2.2, 1, 0, 0.1, 3, 1, 3.3, 2, 2, 0.05, 1, 0, 3.95, 3, 1, 2.0, 0, 2;
  return X;
}

// Comparing bit patterns is stricter than comparing doubles: 0.0 and -0.0 count as different, and
// a NaN equals itself when its bits match.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

}  // namespace

// Each family goes through the whole life of a model in turn: training, prediction on unseen
// designs, a round trip through the stored text, cross-validation, conditioning on one more
// design, and refusal of a code between two levels.
TEST(MixedInputs, FamiliesLearnLevelsAndKeepThemThroughTheStoredForm) {
  for (const MixedFamily& fam : mixed_families()) {
    SCOPED_TRACE(fam.node_type);
    BuiltinSurrogateFlow flow(fam.node_type, fam.config, mixed_set(30, 1), mixed_set(12, 2));
    const auto s = flow.execute();
    ASSERT_EQ(s->variables.size(), 3u);
    EXPECT_EQ(s->variables[1].variable_domain().kind, DomainKind::integer);
    EXPECT_EQ(s->variables[2].variable_domain(), (VariableDomain{DomainKind::categorical, kMaterials}));

    const surrogate_base::SurrogatePredictor trained(s);
    const DataMatrix X = probe_designs();
    const Eigen::VectorXd before = trained.predict(4, X, false).mean;
    for (Eigen::Index r = 0; r < X.rows(); ++r)
      EXPECT_NEAR(before(r), response(X(r, 0), X(r, 1), static_cast<int>(X(r, 2))), fam.tolerance) << r;

    // The surrogate's stored text read back: the models predict the same bits.
    const auto stored = std::make_shared<const Surrogate>(Surrogate::from_json(json::parse(s->to_json())));
    EXPECT_EQ(stored->variables[2].variable_domain().levels, kMaterials);
    const Eigen::VectorXd after = surrogate_base::SurrogatePredictor(stored).predict(4, X, false).mean;
    for (Eigen::Index r = 0; r < X.rows(); ++r) EXPECT_EQ(bits(after(r)), bits(before(r))) << r;

    // Cross-validated (by refitting on folds, or the Gaussian process's
    // closed-form leave-one-out) through the same encoding: a code taken as a
    // number would leave a large error.
    const auto& cv = s->training_metrics.at(4).additional_metrics->at("cross_validation").as_object();
    // The threshold tells the two encodings apart. The level effects have variance 4.22 out of
    // about 6.06 for the whole response, and a straight line through the codes 0, 1, 2 explains
    // only 0.67 of it, which would leave R2 near 0.41.
    EXPECT_GT(cv.at("r2").to_number<double>(), 0.99) << json::serialize(cv);

    // Conditioned on a further design (where the family can), the model believes it.
    const auto& model = *trained.trained().model(4);
    DataMatrix extra(1, 3);
    extra << 2.5, 3, 1;
    Eigen::VectorXd target(1);
    target << response(2.5, 3, 1);
    // A family that cannot be conditioned returns an empty result and skips this block. The target
    // here is 2.5 + 1.5 + 3 = 7, and the grown model is a separate object, so the trained one can
    // be used again below.
    if (auto grown = trained.trained().family().condition(model, extra, target)) {
      EXPECT_NEAR(trained.trained().family().predict(*grown, extra, 4)(0), target(0), 1e-3);
      // 1.5 lies between aluminium and composite. Conditioning has to refuse it by itself, because
      // this path does not go through the predictor.
      extra(0, 2) = 1.5;
      EXPECT_THROW((void)trained.trained().family().condition(model, extra, target), ValueError);
    }

    // A value that is not a level's code is refused by the model itself.
    DataMatrix bad = X.topRows(1);
    // Column 2 counted from zero is the third input, hence "Input 3" in the expected message.
    bad(0, 2) = 1.5;
    EXPECT_THAT([&] { (void)trained.predict(4, bad, false); },
                ::testing::ThrowsMessage<ValueError>(::testing::HasSubstr("Input 3 is categorical with 3 levels")));
  }
}

// Checks the byte form from both sides: numeric models must still be written as version 1, and a
// model whose level count disagrees with the surrogate's variables must not load.
TEST(MixedInputs, NumericModelsKeepTheirOlderFormAndMixedOnesRefuseMismatchedLevels) {
  struct Form {
    std::string node_type, config, magic;
  };
  const std::vector<Form> forms = {{"polynomial_surrogate", R"({"degree": 2})", "TPLY"},
                                   {"rbf_surrogate", "{}", "TRBF"},
                                   {"gaussian_process_surrogate", R"({"n_restarts": 0})", "TGPR"}};
  // Reopens the JSON object by cutting its closing brace and appends the evaluation id. The comma
  // is added only if the object has content: "{}" has length 2 and becomes
  // {"evaluation_param_ids": [3]}.
  auto with_evaluation = [](const std::string& config, int id) {
    return config.substr(0, config.size() - 1) + (config.size() > 2 ? ", " : "") + "\"evaluation_param_ids\": [" +
           std::to_string(id) + "]}";
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.node_type);
    BuiltinSurrogateFlow numeric(f.node_type, with_evaluation(f.config, 3), standard_set(20), standard_set(8, 3));
    const auto s = numeric.execute();
    const std::vector<std::uint8_t> bytes = s->get_model_bytes(3);
    // Magic and version 1: what every stored model written before categorical inputs has.
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), f.magic);
    EXPECT_EQ(bytes[4], 1);
    EXPECT_FALSE(s->variables[0].domain.has_value());

    BuiltinSurrogateFlow mixed(f.node_type, with_evaluation(f.config, 4), mixed_set(30, 1), mixed_set(12, 2));
    const auto ms = mixed.execute();
    // The stored text of a surrogate written before domains: its variables read as continuous.
    json::value text = json::parse(ms->to_json());
    for (auto& v : text.at("variables").as_array()) {
      // Both keys have to go, since the kind of domain and the level names are stored side by side
      // in each variable.
      v.as_object().erase("domain");
      v.as_object().erase("levels");
    }
    const Surrogate older = Surrogate::from_json(text);
    for (const auto& v : older.variables) EXPECT_TRUE(v.variable_domain().is_continuous()) << v.name;

    std::vector<std::uint8_t> mb = ms->get_model_bytes(4);
    // The level count of the categorical input (third input), 3, claimed to be 4.
    const std::size_t at = f.magic == "TGPR" ? 4 + 4 + 3 + 4 + 4 + 2 * 4 : 4 + 4 + 4 + 2 * 4;
    // Guards the edit below. If the layout changes, the test stops here instead of corrupting some
    // other field and passing for the wrong reason.
    ASSERT_EQ(mb[at], 3) << "level count not where the form puts it";
    mb[at] = 4;
    // A copy takes the altered bytes, so the model now claims 4 levels while its variable still
    // lists 3 names.
    Surrogate broken = *ms;
    broken.set_model_bytes(4, mb);
    // Keeps whatever the failing load prints out of the test log. GoogleTest allows one stdout
    // capture at a time, so it must be ended before the next family starts its own.
    testing::internal::CaptureStdout();
    EXPECT_THROW(surrogate_base::SurrogatePredictor(std::make_shared<const Surrogate>(broken)), std::exception);
    testing::internal::GetCapturedStdout();
  }
}

TEST(MixedInputs, EvaluateTakesLevelNamesOrIndicesAndRefusesOthersNamingTheVariable) {
  BuiltinSurrogateFlow flow("polynomial_surrogate", R"({"evaluation_param_ids": [4], "degree": 1})", mixed_set(30, 1),
                            mixed_set(12, 2));
  (void)flow.execute();
  // Builds the request through the record's own parser, so the bodies below are read as JSON and
  // not assembled as C++ values.
  auto request = [](const std::string& body) {
    return surrogate_base::EvaluationRequest::record_def().parse(json::parse(body));
  };
  const auto by_name = flow.node->evaluate(request(R"({"variables": {"1": 1.0, "2": 2, "3": "aluminium"}})"));
  const auto by_index = flow.node->evaluate(request(R"({"variables": {"1": 1.0, "2": 2, "3": 1}})"));
  EXPECT_NEAR(by_name.predictions.designs.at(0).at(4), response(1.0, 2, 1), 1e-8);
  // Exact equality is intended: a name and its index must become the same code before the model
  // sees them.
  EXPECT_EQ(by_name.predictions.designs.at(0).at(4), by_index.predictions.designs.at(0).at(4));
  // In a batch, names and indices mix freely.
  const auto batch =
      flow.node->evaluate(request(R"({"variables": [{"1": 1, "2": 0, "3": 2}, {"1": 1, "2": 0, "3": "composite"},
                                                    {"1": 0, "2": 4, "3": "steel"}]})"));
  ASSERT_EQ(batch.predictions.designs.size(), 3u);
  EXPECT_EQ(batch.predictions.designs[0].at(4), batch.predictions.designs[1].at(4));
  EXPECT_NEAR(batch.predictions.designs[2].at(4), response(0, 4, 0), 1e-8);

  const std::string levels = "'steel', 'aluminium', 'composite'";
  // Pairs of a design and the complete message it must produce. Between them they cover an unknown
  // name, an index past the end, a fractional and a negative index, a fraction for an integer
  // input, and a name given to a continuous one.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"1": 1, "2": 2, "3": "wood"})",
       "Unknown level 'wood' of categorical variable 'm' (param_id '3'): its levels are " + levels +
           " (or their indices 0 to 2)"},
      {R"({"1": 1, "2": 2, "3": 3})",
       "Variable 'm' (param_id '3') is categorical: 3 is not the index of one of its levels (0 to 2: " + levels + ")"},
      {R"({"1": 1, "2": 2, "3": 1.5})",
       "Variable 'm' (param_id '3') is categorical: 1.5 is not the index of one of its levels (0 to 2: " + levels +
           ")"},
      {R"({"1": 1, "2": 2, "3": -1})",
       "Variable 'm' (param_id '3') is categorical: -1 is not the index of one of its levels (0 to 2: " + levels +
           ")"},
      {R"({"1": 1, "2": 2.5, "3": 0})", "Variable 'n' (param_id '2') takes whole numbers only: 2.5 is not one"},
      {R"({"1": "steel", "2": 2, "3": 0})", "Variable 'x' (param_id '1') is continuous: give it a number, not 'steel'"},
  };
  // The whole text is compared, so any change of wording in the messages has to be repeated in the
  // table above.
  for (const auto& [design, message] : refused) {
    SCOPED_TRACE(design);
    EXPECT_THAT([&] { (void)flow.node->evaluate(request(R"({"variables": )" + design + "}")); },
                ::testing::ThrowsMessage<ValueError>(::testing::StrEq(message)));
  }
}

// ---------------------------------------------------------------------------
// The Gaussian process's mixed kernel, as plain model code

namespace {

// f_c = a_c branin(x1, x2) + b_c + 10 n over x1 in [-5, 10], x2 in [0, 15],
// n in {0, ..., 4}, c in 3 levels of different amplitude; columns x1, x2, n, c.
constexpr double kAmplitude[3] = {1.0, 0.6, 1.4}, kOffset[3] = {0.0, 20.0, -15.0};

// A smooth, clearly nonlinear function of two inputs. Its least value is 10 / (8 pi), about 0.398,
// reached where the squared term vanishes and the cosine is -1.
double branin(double x1, double x2) {
  constexpr double pi = 3.14159265358979323846;
  const double a = x2 - 5.1 / (4 * pi * pi) * x1 * x1 + 5 / pi * x1 - 6;
  return a * a + 10 * (1 - 1 / (8 * pi)) * std::cos(x1) + 10;
}

// Resizes and fills both outputs. Levels cycle with the row, so 30 designs hold 10 of each, and
// the seed alone fixes the numeric columns.
void small_mixed(int n, std::uint64_t seed, gp::Matrix& X, Eigen::VectorXd& y) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  X.resize(n, 4);
  y.resize(n);
  for (int i = 0; i < n; ++i) {
    const int c = i % 3;
    X.row(i) << -5 + 15 * u(rng), 15 * u(rng), std::floor(5 * u(rng)), c;
    // The level scales the function as well as shifting it, so the levels differ in amplitude and
    // not just in mean.
    y(i) = kAmplitude[c] * branin(X(i, 0), X(i, 1)) + kOffset[c] + 10 * X(i, 2);
  }
}

// Copies the three numeric columns and replaces the code by three indicator columns: code 2 sets
// column 5 to 1 and leaves columns 3 and 4 at 0.
gp::Matrix one_hot(const gp::Matrix& X) {
  gp::Matrix out = gp::Matrix::Zero(X.rows(), 6);
  out.leftCols(3) = X.leftCols(3);
  for (Eigen::Index i = 0; i < X.rows(); ++i) out(i, 3 + static_cast<Eigen::Index>(X(i, 3))) = 1.0;
  return out;
}

// Gives 1 for a perfect prediction, 0 for one no better than the mean of y, and less than 0 for a
// worse one. It needs a y that is not constant, since the spread of y is the divisor.
double r2(const Eigen::VectorXd& y, const Eigen::VectorXd& p) {
  return 1.0 - (y - p).squaredNorm() / (y.array() - y.mean()).square().sum();
}

gp::FitOptions mixed_options(bool level_scales) {
  gp::FitOptions o;
  // One entry per column of X: 0 marks a numeric input, any other value is the number of levels of
  // a categorical one.
  o.input_levels = {0, 0, 0, 3};
  o.level_scales = level_scales;
  o.n_restarts = 3;
  o.seed = 7;
  return o;
}

}  // namespace

TEST(MixedGaussianProcess, MixedKernelBeatsOneHotInputsOnLevelsOfDifferentAmplitude) {
  gp::Matrix X_test;
  Eigen::VectorXd y_test;
  small_mixed(900, 100, X_test, y_test);
  // The fits receive the address of this flag, so it has to outlive them. It stays false
  // throughout, as it does in the tests below.
  const std::atomic<bool> never{false};
  gp::FitOptions plain = mixed_options(false);
  // The one-hot matrix has six columns, all treated as numeric, so the four-entry level list must
  // not be passed along with it.
  plain.input_levels.clear();
  double mixed = 0, onehot = 0;
  for (std::uint64_t seed : {1, 2, 3}) {
    gp::Matrix X;
    Eigen::VectorXd y, p_mixed, p_one_hot;
    small_mixed(30, seed, X, y);
    gp::fit_gp(X, y, mixed_options(true), {&never, {}}).model.predict(X_test, p_mixed, nullptr);
    gp::fit_gp(one_hot(X), y, plain, {&never, {}}).model.predict(one_hot(X_test), p_one_hot, nullptr);
    // Averaging over three training sets keeps one lucky or unlucky draw of 30 designs from
    // deciding the comparison.
    mixed += r2(y_test, p_mixed) / 3;
    onehot += r2(y_test, p_one_hot) / 3;
  }
  EXPECT_GT(mixed, onehot + 0.05) << "mean test R2: mixed " << mixed << ", one-hot " << onehot;
}

// Runs with and without separate level scales, and checks the fitted model against independent
// calculations: numerical slopes, posteriors rebuilt without one design, and predictions made
// singly or after a round trip through bytes.
TEST(MixedGaussianProcess, SearchEndsWhereTheLikelihoodIsFlatAndPathsAgree) {
  gp::Matrix X;
  Eigen::VectorXd y;
  small_mixed(21, 3, X, y);
  const std::atomic<bool> never{false};
  for (bool scaled : {false, true}) {
    SCOPED_TRACE(scaled ? "scaled" : "exchangeable");
    const gp::GpModel m = gp::fit_gp(X, y, mixed_options(scaled), {&never, {}}).model;
    ASSERT_EQ(m.hyper.category_decays.size(), 1u);
    ASSERT_EQ(m.hyper.level_scales.at(0).size(), 3u);

    // Every hyperparameter inside its box has a zero derivative at the
    // optimum: a wrong analytic gradient would stop the search elsewhere.
    auto lml = [&](auto change) {
      // Works on a copy, because the likelihood is only up to date after the posterior is rebuilt.
      // The jitter is cleared first so that the value kept from the fit does not carry over into
      // the changed model.
      gp::GpModel t = m;
      change(t);
      t.jitter = 0;
      gp::build_posterior(t);
      return t.log_marginal_likelihood;
    };
    // A central difference in the logarithm of a hyperparameter: scaling by exp(h) and exp(-h)
    // moves the logarithm by h either way, hence the division by 2h.
    auto slope = [&](auto scale_by) {
      const double h = 1e-5;
      return (lml([&](gp::GpModel& t) { scale_by(t, std::exp(h)); }) -
              lml([&](gp::GpModel& t) { scale_by(t, std::exp(-h)); })) /
             (2 * h);
    };
    const double decay = m.hyper.category_decays[0];
    // At the edge of its box a parameter can stop with a nonzero slope, so the check applies only
    // when the value lies well inside. The length scales and level scales below are filtered in
    // the same way.
    if (decay > 2e-3 && decay < 19) EXPECT_NEAR(slope([](gp::GpModel& t, double f) { t.hyper.category_decays[0] *= f; }), 0, 2e-2);
    EXPECT_NEAR(slope([](gp::GpModel& t, double f) { t.hyper.signal_variance *= f; }), 0, 2e-2);
    for (std::size_t k = 0; k < m.hyper.length_scales.size(); ++k)
      if (m.hyper.length_scales[k] > 0.011 && m.hyper.length_scales[k] < 99)
        EXPECT_NEAR(slope([k](gp::GpModel& t, double f) { t.hyper.length_scales[k] *= f; }), 0, 2e-2) << k;
    // Separate level scales are searched only in the scaled run. The loop starts at level 1, so
    // the scale of level 0 is left out of the check.
    if (scaled)
      for (std::size_t a = 1; a < 3; ++a)
        if (m.hyper.level_scales[0][a] > 0.11 && m.hyper.level_scales[0][a] < 9.9)
          EXPECT_NEAR(slope([a](gp::GpModel& t, double f) { t.hyper.level_scales[0][a] *= f; }), 0, 2e-2) << a;

    // Closed-form leave-one-out equals the posterior built without the design.
    Eigen::VectorXd loo_mean, loo_std;
    gp::leave_one_out(m, loo_mean, loo_std);
    // The first, a middle and the last row, so that an indexing slip at either end would show.
    for (Eigen::Index i : {Eigen::Index{0}, Eigen::Index{7}, Eigen::Index{20}}) {
      // The copy keeps the fitted hyperparameters. Only the data changes and nothing is searched
      // again, which is the quantity the closed form gives.
      gp::GpModel held = m;
      gp::Matrix rest(m.X.rows() - 1, 4);
      Eigen::VectorXd rest_y(m.X.rows() - 1);
      // The write position moves on only when a row is kept, so the 20 remaining designs close up
      // over the gap left by row i.
      for (Eigen::Index r = 0, at = 0; r < m.X.rows(); ++r)
        if (r != i) rest.row(at) = m.X.row(r), rest_y(at++) = m.y(r);
      held.X = rest;
      held.y = rest_y;
      // Until this call the copy still holds the posterior of all 21 designs, and its predictions
      // would not match the shortened data.
      gp::build_posterior(held);
      Eigen::VectorXd mean, sd;
      held.predict(X.row(i), mean, &sd);
      // The tolerance is relative for large values and absolute near zero, because the two routes
      // do their linear algebra in a different order and agree only up to rounding.
      EXPECT_NEAR(mean(0), loo_mean(i), 1e-6 * (1 + std::abs(mean(0)))) << i;
      EXPECT_NEAR(sd(0), loo_std(i), 1e-5 * (1 + sd(0))) << i;
    }

    // A batch predicts as its designs alone, and the bytes rebuild the same model.
    gp::Matrix Xq;
    Eigen::VectorXd yq;
    small_mixed(13, 4, Xq, yq);
    Eigen::VectorXd batch, batch_sd, again, again_sd;
    m.predict(Xq, batch, &batch_sd);
    const gp::GpModel restored = gp::from_bytes(gp::to_bytes(m));
    restored.predict(Xq, again, &again_sd);
    // All comparisons are on bits: a prediction may depend neither on how many designs share its
    // batch nor on whether the model was stored and read back.
    for (Eigen::Index r = 0; r < Xq.rows(); ++r) {
      Eigen::VectorXd one, one_sd;
      m.predict(Xq.row(r), one, &one_sd);
      EXPECT_EQ(bits(one(0)), bits(batch(r))) << r;
      EXPECT_EQ(bits(one_sd(0)), bits(batch_sd(r))) << r;
      EXPECT_EQ(bits(again(r)), bits(batch(r))) << r;
      EXPECT_EQ(bits(again_sd(r)), bits(batch_sd(r))) << r;
    }
  }
}

TEST(MixedGaussianProcess, SparseMethodRefusesCategoricalInputsWithAReason) {
  BuiltinSurrogateFlow flow("gaussian_process_surrogate",
                            R"({"evaluation_param_ids": [4], "method": "sparse", "n_inducing": 8})", mixed_set(30, 1),
                            mixed_set(12, 2));
  // The refusal has to name the input as the data set does and say which method to use instead, so
  // the message is checked and not just the failure.
  EXPECT_THAT(flow.failure(), ::testing::HasSubstr("The sparse Gaussian process does not take categorical inputs, and "
                                                   "input 'm' is categorical: use method \"exact\""));
}

TEST(MixedGaussianProcess, EveryInputCategoricalLeavesOnlyTheLevelsToCorrelate) {
  // Two categorical inputs and no numeric one: the kernel is the level factor alone.
  gp::Matrix X(24, 2);
  Eigen::VectorXd y(24);
  for (int i = 0; i < 24; ++i) {
    // Walks through all six pairs of levels, four times over 24 designs: i = 4 gives (1, 1) and i
    // = 6 starts again at (0, 0).
    X.row(i) << i % 3, (i / 3) % 2;
    // The first input contributes 0, 80 or -60 and the second 0 or 2. The sine term, at most
    // 0.001, makes repeated designs differ slightly, so the data cannot be interpolated exactly;
    // it stays well below the 0.01 tolerance used later.
    y(i) = kOffset[i % 3] * 4 + 2.0 * ((i / 3) % 2) + 1e-3 * std::sin(i);
  }
  const std::atomic<bool> never{false};
  for (bool ard : {true, false}) {
    gp::FitOptions o;
    o.input_levels = {3, 2};
    o.level_scales = true;
    o.ard = ard;
    const gp::GpModel m = gp::fit_gp(X, y, o, {&never, {}}).model;
    // With ard there is one length scale per numeric input, so none here. Without it the single
    // shared length scale is still stored, although no numeric input uses it.
    EXPECT_EQ(m.hyper.length_scales.size(), ard ? 0u : 1u);
    gp::Matrix Xq(6, 2);
    Xq << 0, 0, 1, 0, 2, 0, 0, 1, 1, 1, 2, 1;
    Eigen::VectorXd mean, sd;
    m.predict(Xq, mean, &sd);
    for (Eigen::Index r = 0; r < Xq.rows(); ++r)
      EXPECT_NEAR(mean(r), kOffset[static_cast<int>(Xq(r, 0))] * 4 + 2.0 * Xq(r, 1), 0.01) << r;
    const gp::GpModel back = gp::from_bytes(gp::to_bytes(m));
    Eigen::VectorXd again;
    back.predict(Xq, again, nullptr);
    // Compares every coefficient exactly, so the byte form must also rebuild a model that has no
    // numeric inputs without any loss.
    EXPECT_EQ(again, mean);
  }
}
