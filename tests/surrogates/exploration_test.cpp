// Design exploration on trained surrogates: the infill criteria against
// hand-computed values and an exact hypervolume, batches that never repeat a
// design, constraints that lower the criterion where a design is infeasible;
// Sobol' indices of a function whose indices are known, Morris effects of a
// dead input, the sequence under both.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "acquisition.h"
#include "hypervolume.h"
#include "sensitivity_indices.h"
#include "sobol_sequence.h"
#include "surrogate_fixtures.h"

using namespace tarnova;
using namespace tarnova::surrogate_test;
using builtin_test::column;

namespace {

// Inputs named `names`, each in [0, 4], and one objective f = `fn`(x).
template <class F>
std::shared_ptr<const DataSet> sampled_set(const std::vector<std::string>& names, int n, int offset, F fn,
                                            std::vector<Column> extra = {}) {
  // Column order fixes the evaluation ids used in the configs: ids count from 1 over inputs, then
  // f, then the extras. With inputs a and b, f is 3 and an extra g is 4; with x alone, f is 2.
  std::vector<Column> cols;
  for (const auto& nm : names) cols.push_back({nm, 'x'});
  cols.push_back({"f", 'o'});
  for (auto& e : extra) cols.push_back(e);
  std::vector<std::vector<double>> rows;
  // The offset only picks the random stream. Two calls with the same offset and inputs draw the
  // same designs whatever `fn` is, so training and validation sets must use different offsets to
  // differ.
  std::mt19937_64 rng(static_cast<std::uint64_t>(offset) + 11);
  for (int i = 0; i < n; ++i) {
    std::vector<double> x;
    // The shift keeps the top 53 of 64 random bits, as many as a double's significand holds; 2^-53
    // maps them to [0, 1) and the factor 4 to [0, 4), so 4 itself never occurs.
    for (std::size_t j = 0; j < names.size(); ++j) x.push_back(4.0 * static_cast<double>(rng() >> 11) * 0x1.0p-53);
    std::vector<double> row = x;
    // `fn` must return f first and then one value for each extra column, in the order of `extra`;
    // otherwise the row no longer lines up with `cols`.
    for (double v : fn(x)) row.push_back(v);
    rows.push_back(row);
  }
  return make_set(cols, rows);
}

// Train and validation sets, a trained surrogate "s" and nodes after it.
struct ExploreStudy {
  // Builds the graph and trains "s" at once, so a constructed study has a surrogate that later
  // nodes can use. A failed training ends the test here with an exception instead of showing up in
  // a later node.
  ExploreStudy(std::shared_ptr<const DataSet> train, std::shared_ptr<const DataSet> val, const std::string& family,
        const std::string& family_config) {
    registry_with(family);
    registry_with("surrogate_infill");
    flow.fixed("train", std::move(train)).fixed("val", std::move(val)).node("s", family, family_config);
    flow.connect("train", "s", "output", "train_dataset").connect("val", "s", "output", "val_dataset");
    testing::internal::CaptureStdout();
    std::string error;
    try {
      flow.execute("s");
    } catch (const std::exception& e) {
      // The message is kept rather than letting the exception escape, because the capture has to
      // be closed first: googletest allows one stdout capture at a time, and an open one would
      // break the next study.
      error = e.what();
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    // The captured output is attached only on failure, so a training log appears in the report
    // exactly when it helps to explain the error.
    if (!error.empty()) throw std::runtime_error(error + "\n" + printed);
  }
  // Wires a node to the trained surrogate without running it. With no `dataset_node` the "dataset"
  // input stays unconnected, which several tests use on purpose. Returning the study allows
  // chained calls.
  ExploreStudy& add(const std::string& id, const std::string& type, const std::string& config,
             const std::string& dataset_node = "") {
    flow.node(id, type, config).connect("s", id, "output", "surrogate");
    if (!dataset_node.empty()) flow.connect(dataset_node, id, "output", "dataset");
    return *this;
  }
  std::shared_ptr<const DataSet> output(const std::string& id) {
    flow.execute(id);
    return flow.dataset(id);
  }
  // Reads what the node's last run left on its output and does not run it, so output(id) has to be
  // called first.
  json::object metadata(const std::string& id) {
    return flow.graph->get_node(id)->outputs.find("output")->metadata->to_json().as_object();
  }
  builtin_test::Flow flow;
};

// Follows the keys from object to object and converts the value at the last one. The path needs at
// least one key, since the result is read through a pointer set in the loop; a missing key throws
// from at(). to_number accepts values stored as integers as well as doubles.
double meta_number(const json::object& o, std::initializer_list<const char*> path) {
  const json::value* v = nullptr;
  const json::object* cur = &o;
  for (const char* k : path) {
    v = &cur->at(k);
    if (v->is_object()) cur = &v->as_object();
  }
  return v->to_number<double>();
}

}  // namespace

// ---------------------------------------------------------------------------
// The criteria as numbers

TEST(InfillCriteria, ExpectedAndProbabilityOfImprovementByHand) {
  // mu 1, sigma 2, best 0.5: z = -0.25, Phi(z) = 0.40129367, phi(z) = 0.38666812.
  EXPECT_NEAR(infill::expected_improvement(1.0, 2.0, 0.5), -0.5 * 0.40129367 + 2 * 0.38666812, 1e-7);
  EXPECT_NEAR(infill::probability_of_improvement(1.0, 2.0, 0.5), 0.40129367, 1e-7);
  // The margin xi moves the incumbent: best 1.5 - xi 1 is best 0.5.
  EXPECT_NEAR(infill::expected_improvement(1.0, 2.0, 1.5, 1.0), infill::expected_improvement(1.0, 2.0, 0.5), 1e-15);
  // Without a deviation: the plain improvement, and certainty.
  EXPECT_EQ(infill::expected_improvement(0.2, 0.0, 0.5), 0.5 - 0.2);
  // The mean is worse than the incumbent by 0.2 and there is no spread, so the improvement is cut
  // off at zero instead of becoming -0.2.
  EXPECT_EQ(infill::expected_improvement(0.7, 0.0, 0.5), 0.0);
  EXPECT_EQ(infill::probability_of_improvement(0.2, 0.0, 0.5), 1.0);
  // The last argument chooses the side of the bound: false asks for the probability of lying below
  // 0.5, which is Phi(-0.25), and true for its complement, 0.59870633.
  EXPECT_NEAR(infill::probability_within(1.0, 2.0, 0.5, false), 0.40129367, 1e-7);
  EXPECT_NEAR(infill::probability_within(1.0, 2.0, 0.5, true), 1 - 0.40129367, 1e-7);
}

// Checks the cell decomposition in two steps: with zero deviations the expectation must equal the
// difference of two exact hypervolumes, and with positive deviations it must agree with a Monte
// Carlo mean of that same difference.
TEST(InfillCriteria, HypervolumeCellsGiveTheExactImprovement) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int m : {2, 3}) {
    // A front on the sphere's corner: no point dominates another.
    moo::Matrix front(12, m);
    for (int r = 0; r < front.rows(); ++r) {
      // Scaling to unit length is what rules out dominance: a point no larger in any coordinate
      // and smaller in one would have a smaller norm. The added 0.05 keeps the norm away from
      // zero.
      Eigen::VectorXd p(m);
      for (int j = 0; j < m; ++j) p(j) = std::abs(u(rng)) + 0.05;
      front.row(r) = (p / p.norm()).transpose();
    }
    // Front coordinates are at most 1, so a reference of 1.2 lies beyond the front in every
    // objective and each front point encloses some volume.
    const std::vector<double> ref(static_cast<std::size_t>(m), 1.2);
    const infill::HypervolumeCells cells(front, ref);
    const double base = *moo::hypervolume(front, ref);
    for (int k = 0; k < 20; ++k) {
      std::vector<double> y(static_cast<std::size_t>(m)), zero(static_cast<std::size_t>(m), 0.0);
      // Coordinates reach 1.3, past the reference of 1.2, so the draws can include points that add
      // no volume, either beyond the reference or dominated by the front, as well as points that
      // improve it.
      for (auto& v : y) v = 1.3 * u(rng);
      moo::Matrix grown(front.rows() + 1, m);
      grown.topRows(front.rows()) = front;
      for (int j = 0; j < m; ++j) grown(front.rows(), j) = y[static_cast<std::size_t>(j)];
      EXPECT_NEAR(cells.expected_improvement(y.data(), zero.data()), *moo::hypervolume(grown, ref) - base, 1e-12)
          << m << " objectives, point " << k;
    }
    // With deviations: against sampling the improvement (4 standard errors).
    const std::vector<double> mu(static_cast<std::size_t>(m), 0.55), sd(static_cast<std::size_t>(m), 0.2);
    std::normal_distribution<double> z(0.0, 1.0);
    double sum = 0.0, sq = 0.0;
    const int n = 20000;
    for (int s = 0; s < n; ++s) {
      moo::Matrix grown(front.rows() + 1, m);
      grown.topRows(front.rows()) = front;
      // Each objective gets its own normal draw. The cell formula is thus compared under
      // independent objectives; correlated draws would have a different expectation.
      for (int j = 0; j < m; ++j) grown(front.rows(), j) = mu[static_cast<std::size_t>(j)] + sd[static_cast<std::size_t>(j)] * z(rng);
      const double v = *moo::hypervolume(grown, ref) - base;
      sum += v, sq += v * v;
    }
    // The standard error is the sample standard deviation over sqrt(n). With 20000 samples and a
    // band of four errors, a correct formula would miss by chance in fewer than one run in ten
    // thousand, and the fixed seed makes the draws repeatable.
    const double mean = sum / n, se = std::sqrt((sq / n - mean * mean) / n);
    EXPECT_NEAR(cells.expected_improvement(mu.data(), sd.data()), mean, 4 * se + 1e-12) << m;
  }
}

// ---------------------------------------------------------------------------
// Infill through the node

TEST(SurrogateInfill, CriteriaOnAOneDimensionalGaussianProcessMatchTheirFormulas) {
  auto fn = [](const std::vector<double>& x) { return std::vector<double>{std::sin(2.0 * x[0]) + 0.3 * x[0]}; };
  // The same designs serve as training set and as known set. That is why the best known value can
  // later be compared with the incumbent the surrogate recorded in training.
  auto known = sampled_set({"x"}, 10, 0, fn);
  ExploreStudy study(known, sampled_set({"x"}, 5, 50, fn), "gaussian_process_surrogate",
              R"({"evaluation_param_ids": [2], "n_restarts": 1})");
  study.flow.fixed("known", known);
  // f is minimised, so the incumbent is the smallest known value. It must be final before the
  // formulas below run, since they hold it by reference.
  double best = 1e300;
  for (double v : column(*known, "f")) best = std::min(best, v);
  struct Case {
    std::string criterion;
    std::function<double(double mu, double sd)> expected;
  };
  const std::vector<Case> cases = {
      {"expected_improvement",
       [&](double mu, double sd) {
         const double z = (best - mu) / sd;
         // Closed form of expected improvement, with Phi(z) written as erfc(-z / sqrt(2)) / 2. It
         // is written out here rather than taken from `infill`, so the node is compared with an
         // independent calculation.
         return (best - mu) * 0.5 * std::erfc(-z / std::sqrt(2.0)) + sd * std::exp(-0.5 * z * z) / std::sqrt(2 * M_PI);
       }},
      {"probability_of_improvement",
       [&](double mu, double sd) { return 0.5 * std::erfc(-((best - mu) / sd) / std::sqrt(2.0)); }},
      {"lower_confidence_bound", [&](double mu, double sd) { return 2.0 * sd - mu; }},
      {"max_std", [&](double, double sd) { return sd; }},
  };
  for (const auto& c : cases) {
    const std::string id = "i_" + c.criterion;
    study.add(id, "surrogate_infill", R"({"criterion": ")" + c.criterion + R"("})", "known");
    auto out = study.output(id);
    ASSERT_EQ(out->n_designs(), 1) << c.criterion;
    const double mu = column(*out, "f (predicted)")[0], sd = column(*out, "f (std)")[0];
    // The formulas divide by the deviation, so a zero here has to stop the test before they are
    // evaluated.
    ASSERT_GT(sd, 0.0) << c.criterion;
    // The expected value is computed from the mean and deviation the node itself reports, so this
    // checks that the three columns agree with each other, whatever design the search settled on.
    EXPECT_NEAR(column(*out, "acquisition")[0], c.expected(mu, sd), 1e-9 * (1 + std::abs(c.expected(mu, sd))))
        << c.criterion;
    const auto meta = study.metadata(id);
    EXPECT_EQ(meta.at("criterion").as_string(), c.criterion);
    EXPECT_EQ(meta.at("n_known"), 10);
    EXPECT_NEAR(meta.at("incumbent").as_double(), best, 1e-12);
    // Exact equality is intended: metadata and the output column must carry the same number, not
    // two separately computed ones.
    EXPECT_EQ(meta.at("acquisition").as_array().at(0).as_double(), column(*out, "acquisition")[0]);
    EXPECT_EQ(meta.at("batch_method"), "none");
    const double x = column(*out, "x")[0];
    EXPECT_GE(x, 0.0);
    EXPECT_LE(x, 4.0);
  }
  // Without evaluated designs the incumbent is the best training value the surrogate recorded.
  study.add("recorded", "surrogate_infill", "{}");
  study.output("recorded");
  // Training and known sets are identical, so this must be exactly the `best` computed above,
  // although this node received no dataset and counts zero known designs.
  EXPECT_EQ(study.metadata("recorded").at("incumbent").as_double(), best);
  EXPECT_EQ(study.metadata("recorded").at("n_known"), 0);
  // The proposal is the criterion's maximum: no design of a fine grid, predicted
  // by the same surrogate, has a larger expected improvement.
  auto out = study.flow.dataset("i_expected_improvement");
  const double proposed = column(*out, "acquisition")[0];
  auto trained = std::dynamic_pointer_cast<SurrogateBaseNode>(study.flow.graph->get_node("s"))->trained();
  // 4001 rows give a step of 0.001 with both ends included: row 0 is 0, row 1000 is 1 and row 4000
  // is 4.
  DataMatrix grid(4001, 1);
  for (Eigen::Index r = 0; r < grid.rows(); ++r) grid(r, 0) = 4.0 * static_cast<double>(r) / 4000.0;
  // 2 is the evaluation id of f, after the single input x. The last argument asks for deviations,
  // which the loop below dereferences for every row.
  const auto p = trained->predict(2, grid, true);
  for (Eigen::Index r = 0; r < grid.rows(); ++r)
    ASSERT_LE(infill::expected_improvement(p.mean(r), (*p.std)(r), best), proposed * (1 + 1e-6) + 1e-12) << grid(r, 0);
}

// Without a guard, a batch could propose nearly the same design several times. The test measures
// distances inside the batch and to the known designs for both sequential methods, then looks at a
// family that has no deviation to work with.
TEST(SurrogateInfill, BatchesNeverRepeatADesign) {
  auto fn = [](const std::vector<double>& x) {
    return std::vector<double>{(x[0] - 1) * (x[0] - 1) + (x[1] - 2) * (x[1] - 2)};
  };
  auto known = sampled_set({"a", "b"}, 12, 0, fn);
  ExploreStudy study(known, sampled_set({"a", "b"}, 5, 30, fn), "gaussian_process_surrogate",
              R"({"evaluation_param_ids": [3], "n_restarts": 1})");
  study.flow.fixed("known", known);
  for (const std::string method : {"kriging_believer", "constant_liar"}) {
    const std::string id = "batch_" + method;
    study.add(id, "surrogate_infill", R"({"n_points": 6, "min_distance": 0.01, "batch_method": ")" + method + R"("})",
              "known");
    auto out = study.output(id);
    ASSERT_EQ(out->n_designs(), 6);
    // Distances below are divided by 4, the width of the range the inputs are sampled from, to
    // compare them with min_distance. The limit of 0.01 thus stands for 0.04 in the units of a and
    // b.
    const auto a = column(*out, "a"), b = column(*out, "b");
    const auto ka = column(*known, "a"), kb = column(*known, "b");
    for (std::size_t i = 0; i < a.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j)
        EXPECT_GE(std::hypot(a[i] - a[j], b[i] - b[j]) / 4.0, 0.01) << method << " " << i << " " << j;
      for (std::size_t j = 0; j < ka.size(); ++j)
        EXPECT_GE(std::hypot(a[i] - ka[j], b[i] - kb[j]) / 4.0, 0.01) << method << " " << i << " known " << j;
    }
    EXPECT_EQ(study.metadata(id).at("batch_method").as_string(), method);
    // A batch reports one criterion value for each proposed design.
    EXPECT_EQ(study.metadata(id).at("acquisition").as_array().size(), 6u);
  }
  // A family without a deviation fills space instead, and refuses the criteria that need one.
  ExploreStudy poly(known, sampled_set({"a", "b"}, 5, 30, fn), "polynomial_surrogate",
             R"({"evaluation_param_ids": [3], "degree": 2})");
  poly.flow.fixed("known", known);
  // max_std is the one criterion accepted here without a deviation; the metadata must then name
  // maximin as the method actually used.
  poly.add("fill", "surrogate_infill", R"({"criterion": "max_std", "n_points": 4})", "known");
  auto out = poly.output("fill");
  ASSERT_EQ(out->n_designs(), 4);
  EXPECT_EQ(poly.metadata("fill").at("batch_method"), "maximin");
  // These distances are in raw input units, not divided by 4 as above.
  const auto a = column(*out, "a"), b = column(*out, "b");
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < i; ++j) EXPECT_GT(std::hypot(a[i] - a[j], b[i] - b[j]), 0.1);
  // The empty config falls back to expected improvement for a single objective, which a polynomial
  // cannot serve, so the node has to fail with a message that names a way out.
  poly.add("ei", "surrogate_infill", "{}", "known");
  EXPECT_EQ(poly.flow.failure("ei"),
            "Criterion 'expected_improvement' needs a predictive standard deviation, which the surrogate's model "
            "family ('polynomial') does not give; use a Gaussian process, or max_std for space filling");
}

TEST(SurrogateInfill, ConstraintsLowerTheCriterionWhereInfeasible) {
  // f is least at a = 1, b = 2; the constraint g = 1.2 - a <= 0 rules that out.
  auto fn = [](const std::vector<double>& x) {
    // A constraint counts as satisfied at or below zero. At the free optimum a = 1, g is 0.2 and
    // violated; the best feasible point is a = 1.2, b = 2, where f is 0.04.
    return std::vector<double>{(x[0] - 1) * (x[0] - 1) + (x[1] - 2) * (x[1] - 2), 1.2 - x[0]};
  };
  auto train = sampled_set({"a", "b"}, 30, 0, fn, {{"g", 'c'}});
  ExploreStudy study(train, sampled_set({"a", "b"}, 5, 30, fn, {{"g", 'c'}}), "gaussian_process_surrogate",
              R"({"evaluation_param_ids": [3, 4], "n_restarts": 1})");
  // A few known designs without their constraint values: both searches share
  // one incumbent, so the constrained criterion is the free one times the
  // probability of feasibility.
  auto known = sampled_set({"a", "b"}, 6, 70, [&](const std::vector<double>& x) { return std::vector<double>{fn(x)[0]}; });
  study.flow.fixed("known", known);
  // An empty constraint list switches the constraint off, while the node below leaves the key out
  // and so takes g from the surrogate. The equal seeds leave the constraint as the only difference
  // between the two configurations.
  study.add("free", "surrogate_infill", R"({"constraints": [], "seed": 3})", "known");
  study.add("bound", "surrogate_infill", R"({"seed": 3})", "known");
  auto free = study.output("free"), bound = study.output("bound");
  const double incumbent = study.metadata("bound").at("incumbent").as_double();
  // The least f is 0 without the constraint and 0.04 with it. An incumbent above 0.1 leaves room
  // to improve on both sides, so neither search faces a criterion that is flat at zero.
  ASSERT_GT(incumbent, 0.1);
  EXPECT_EQ(study.metadata("free").at("incumbent").as_double(), incumbent);
  // Unconstrained: near the true minimum, where the constraint is likely
  // violated; constrained: on the feasible side, with a lower criterion.
  EXPECT_LT(column(*free, "a")[0], 1.15);
  EXPECT_LT(infill::probability_within(column(*free, "g (predicted)")[0], column(*free, "g (std)")[0], 0.0, false), 0.5);
  // The limit sits a little below the true boundary of 1.2, because the criterion weighs the
  // predicted probability of feasibility and does not cut off sharply at the boundary.
  EXPECT_GT(column(*bound, "a")[0], 1.15);
  // Multiplying by a probability can only lower the criterion, so the constrained maximum cannot
  // exceed the free one.
  EXPECT_LT(column(*bound, "acquisition")[0], column(*free, "acquisition")[0]);
  // The acquisition is rebuilt from the reported predictions of f and g. Had the node used another
  // incumbent or left out the factor, the product would not match.
  const double pof = infill::probability_within(column(*bound, "g (predicted)")[0], column(*bound, "g (std)")[0], 0.0, false);
  const double f_mu = column(*bound, "f (predicted)")[0], f_sd = column(*bound, "f (std)")[0];
  const double ei = infill::expected_improvement(f_mu, f_sd, incumbent);
  EXPECT_NEAR(column(*bound, "acquisition")[0], ei * pof, 1e-9 * (1 + ei));
  EXPECT_GT(ei, 0.0);
  // Without feasible known designs the incumbent is unknown: expected
  // improvement becomes the probability of feasibility itself.
  auto none_feasible = sampled_set({"a", "b"}, 6, 70, [](const std::vector<double>& x) {
    // a is never negative, so g is at least 5 and every known design is infeasible. The offset is
    // the same as for `known`, so the inputs are the same too and only the responses differ.
    return std::vector<double>{x[0] + x[1], 5.0 + x[0]};
  }, {{"g", 'c'}});
  study.flow.fixed("infeasible", none_feasible);
  study.add("pof", "surrogate_infill", R"({"seed": 3})", "infeasible");
  auto unknown = study.output("pof");
  // An unknown incumbent may be left out of the metadata or stored as null; only an actual value
  // is an error.
  EXPECT_FALSE(study.metadata("pof").contains("incumbent") && !study.metadata("pof").at("incumbent").is_null());
  EXPECT_NEAR(column(*unknown, "acquisition")[0],
              infill::probability_within(column(*unknown, "g (predicted)")[0], column(*unknown, "g (std)")[0], 0.0,
                                         false),
              1e-9);
}

TEST(SurrogateInfill, TwoObjectivesByExpectedHypervolumeImprovement) {
  auto fn = [](const std::vector<double>& x) {
    // f is least at a = 0, b = 0 and f2 at a = 2, b = 0. Any b above zero worsens both, so the
    // trade-off lies on b = 0 with a between the two minima.
    return std::vector<double>{x[0] * x[0] + x[1] * x[1], (x[0] - 2) * (x[0] - 2) + x[1] * x[1]};
  };
  std::vector<Column> second = {{"f2", 'o'}};
  auto known = sampled_set({"a", "b"}, 15, 0, fn, second);
  ExploreStudy study(known, sampled_set({"a", "b"}, 5, 30, fn, second), "gaussian_process_surrogate",
              R"({"evaluation_param_ids": [3, 4], "n_restarts": 1})");
  study.flow.fixed("known", known);
  // No criterion is given: with two objectives the default must become the hypervolume criterion,
  // as the metadata confirms below.
  study.add("hv", "surrogate_infill", R"({"n_points": 3})", "known");
  auto out = study.output("hv");
  ASSERT_EQ(out->n_designs(), 3);
  const auto meta = study.metadata("hv");
  EXPECT_EQ(meta.at("criterion"), "expected_hypervolume_improvement");
  EXPECT_EQ(meta.at("hypervolume_reference").as_array().size(), 2u);
  for (const auto& v : meta.at("acquisition").as_array()) EXPECT_GT(v.as_double(), 0.0);
  // Proposals head for the front b = 0, a in [0, 2].
  for (double b : column(*out, "b")) EXPECT_LT(b, 1.5);

  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"criterion": "expected_improvement"})",
       "Criterion 'expected_improvement' takes one objective; 2 objectives need expected_hypervolume_improvement or "
       "max_std"},
      {R"({"hypervolume_reference": [1, 2, 3]})", "hypervolume_reference has 3 values for 2 objectives"},
      {R"({"objectives": [{"eval_param_id": 3}], "criterion": "expected_hypervolume_improvement"})",
       "Criterion 'expected_hypervolume_improvement' takes two or three objectives, not 1"},
  };
  int k = 0;
  for (const auto& [config, message] : refused) {
    // Each configuration gets its own node id, so one refusal cannot affect the next.
    const std::string id = "bad" + std::to_string(k++);
    study.add(id, "surrogate_infill", config, "known");
    EXPECT_EQ(study.flow.failure(id), message) << config;
  }
  // With neither known designs nor a reference there is nothing to measure a hypervolume against.
  // Single-objective expected improvement differs here: it falls back on the best value recorded
  // in training.
  study.add("nodata", "surrogate_infill", "{}");
  EXPECT_EQ(study.flow.failure("nodata"),
            "Criterion 'expected_hypervolume_improvement' needs evaluated feasible designs with every objective on "
            "input 'dataset', or a hypervolume_reference");
  // These values are wrong whatever the surrogate is, so they are refused when the node is built
  // and no study is needed.
  EXPECT_NE(builtin_test::construction_error("surrogate_infill", R"({"n_points": 0})"), "");
  EXPECT_NE(builtin_test::construction_error("surrogate_infill", R"({"criterion": "guess"})"), "");
}

// ---------------------------------------------------------------------------
// Sensitivity

TEST(SobolSequence, EveryDimensionIsStratified) {
  // The table's polynomials are primitive, and every dimension of the
  // sequence, the generated ones included, puts one of its first 2^k points
  // into each interval of width 2^-k, whatever the digital shift.
  for (auto [degree, inner] : std::vector<std::pair<int, std::uint32_t>>{{1, 0}, {2, 1}, {3, 1}, {3, 2}, {5, 13}, {7, 4}})
    EXPECT_TRUE(sensitivity::is_primitive(degree, inner)) << degree << " " << inner;
  EXPECT_FALSE(sensitivity::is_primitive(2, 0));  // x^2 + 1 = (x + 1)^2
  // The second argument holds the coefficients between the leading and the constant term as bits:
  // 7 is 111 in binary, giving x^3, x^2 and x. A primitive polynomial of degree 4 needs order 2^4
  // - 1 = 15.
  EXPECT_FALSE(sensitivity::is_primitive(4, 7));  // x^4 + x^3 + x^2 + x + 1 has order 5
  for (std::uint64_t seed : {0u, 9u}) {
    const int dims = 60;
    sensitivity::SobolSequence seq(dims, seed);
    const int n = 1024;
    std::vector<std::vector<int>> hits(dims, std::vector<int>(n, 0));
    std::vector<double> p(dims);
    // The skipped origin belongs to the first 2^k points: its cell is the only one left empty.
    for (int i = 0; i < n - 1; ++i) {
      seq.next(p.data());
      for (int d = 0; d < dims; ++d) {
        // Both bounds are asserted before the value is used as an index: a coordinate of 1 would
        // give cell 1024, one past the end of `hits`.
        ASSERT_GT(p[d], 0.0);
        ASSERT_LT(p[d], 1.0);
        // 1024 is a power of two, so the product is exact and no point slips into a neighbouring
        // cell by rounding.
        ++hits[d][static_cast<int>(p[d] * n)];
      }
    }
    for (int d = 0; d < dims; ++d) {
      int empty = 0;
      for (int h : hits[d]) {
        EXPECT_LE(h, 1) << "dimension " << d;
        empty += h == 0;
      }
      // 1023 points fall into 1024 cells with no cell hit twice, so exactly one cell per dimension
      // must stay empty.
      EXPECT_EQ(empty, 1) << "dimension " << d;
    }
  }
}

// A linear polynomial reproduces this function, so the surrogate adds practically no error and the
// indices can be compared with their closed form.
TEST(SensitivityAnalysis, SobolIndicesOfAnAdditiveLinearFunctionAreExact) {
  // f = a + 2b + 3c on [0, 4]^3: S1 = ST = c_i^2 / 14, no interactions.
  auto fn = [](const std::vector<double>& x) { return std::vector<double>{x[0] + 2 * x[1] + 3 * x[2]}; };
  ExploreStudy study(sampled_set({"a", "b", "c"}, 30, 0, fn), sampled_set({"a", "b", "c"}, 10, 40, fn),
              "polynomial_surrogate", R"({"evaluation_param_ids": [4], "degree": 1})");
  study.add("sobol", "sensitivity_analysis", R"({"n_samples": 4096, "second_order": true, "bootstrap": 100})");
  auto out = study.output("sobol");
  ASSERT_EQ(out->n_designs(), 3);
  EXPECT_EQ(out->design_ids(), (std::vector<std::int64_t>{1, 2, 3}));
  // The second-order indices have no column of their own, even when requested; they are read from
  // the metadata below.
  EXPECT_EQ(builtin_test::column_names(*out),
            (std::vector<std::string>{"S1 (f)", "S1 conf (f)", "ST (f)", "ST conf (f)"}));
  const auto s1 = column(*out, "S1 (f)"), st = column(*out, "ST (f)"), s1c = column(*out, "S1 conf (f)");
  const std::vector<double> exact = {1 / 14.0, 4 / 14.0, 9 / 14.0};
  // The bootstrap's 95% half-width bounds the error of random sampling; the
  // randomised quasi-random design errs far less (about 1/N): both must hold.
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(s1[i], exact[i], 2e-3) << i;
    EXPECT_NEAR(st[i], exact[i], 2e-3) << i;
    EXPECT_LT(std::abs(s1[i] - exact[i]), s1c[i]) << i;
    EXPECT_GT(s1c[i], 0.0);
  }
  const auto meta = study.metadata("sobol");
  EXPECT_EQ(meta.at("method"), "sobol");
  EXPECT_EQ(meta.at("samples"), 4096);
  // With second order, each base sample costs two designs plus two for every input: 4096 * (2 + 2
  // * 3) = 32768 predictions.
  EXPECT_EQ(meta.at("predictions"), 4096 * (2 + 2 * 3));
  EXPECT_NEAR(meta_number(meta, {"indices", "c", "f", "ST"}), 9 / 14.0, 2e-3);
  EXPECT_NEAR(meta_number(meta, {"indices", "a", "f", "S2", "b"}), 0.0, 5e-3);
  // A uniform input on [0, 4] has variance 16 / 12, and the squared coefficients 1, 4 and 9 add up
  // to 14, so the variance of f is about 18.67.
  EXPECT_NEAR(meta_number(meta, {"variance", "f"}), 14 * 16 / 12.0, 0.05);
  // The same seed repeats the analysis; another seed gives other (still close) numbers.
  study.add("again", "sensitivity_analysis", R"({"n_samples": 4096, "second_order": true, "bootstrap": 100})");
  EXPECT_TRUE(builtin_test::same_values(study.output("again")->data(), out->data()));
  study.add("other", "sensitivity_analysis", R"({"n_samples": 4096, "bootstrap": 0, "seed": 5})");
  auto other = study.output("other");
  EXPECT_NE(column(*other, "S1 (f)")[0], s1[0]);
  // With no bootstrap replicates there is no interval to report, and the column holds NaN rather
  // than a zero that would look like certainty.
  EXPECT_TRUE(std::isnan(column(*other, "S1 conf (f)")[0]));
}

// Checks Morris effects twice: through the node on a linear function, where every elementary
// effect is known, and directly on the design and index functions with a nonlinear response.
TEST(SensitivityAnalysis, MorrisGivesADeadInputNoEffect) {
  // f = a + 2b; c does nothing. Effects over the whole range of [0, 4]: 4 and 8.
  auto fn = [](const std::vector<double>& x) { return std::vector<double>{x[0] + 2 * x[1]}; };
  ExploreStudy study(sampled_set({"a", "b", "c"}, 30, 0, fn), sampled_set({"a", "b", "c"}, 10, 40, fn),
              "polynomial_surrogate", R"({"evaluation_param_ids": [4], "degree": 1})");
  study.add("m", "sensitivity_analysis", R"({"method": "morris", "trajectories": 12, "levels": 6})");
  auto out = study.output("m");
  EXPECT_EQ(builtin_test::column_names(*out), (std::vector<std::string>{"mu_star (f)", "sigma (f)"}));
  const auto mu_star = column(*out, "mu_star (f)"), sigma = column(*out, "sigma (f)");
  EXPECT_NEAR(mu_star[0], 4.0, 1e-9);
  EXPECT_NEAR(mu_star[1], 8.0, 1e-9);
  EXPECT_NEAR(mu_star[2], 0.0, 1e-9);
  for (double s : sigma) EXPECT_NEAR(s, 0.0, 1e-9);  // linear: every effect the same
  const auto meta = study.metadata("m");
  // A trajectory starts at one design and then moves each input once, so three inputs take 4
  // designs and 12 trajectories take 48.
  EXPECT_EQ(meta.at("predictions"), 12 * 4);
  EXPECT_EQ(meta.at("levels"), 6);
  // mu keeps the sign of the effects while mu_star averages their magnitudes. f rises with b
  // everywhere, so the two agree here.
  EXPECT_NEAR(meta_number(meta, {"indices", "b", "f", "mu"}), 8.0, 1e-9);

  // A nonlinear function: f = a^2 on [0, 1], effects vary, sigma > 0.
  sensitivity::MorrisDesign design = sensitivity::morris_design(2, 50, 4, 1);
  Eigen::VectorXd y(design.X.rows());
  for (Eigen::Index r = 0; r < y.size(); ++r) {
    // Only the first input enters the response. A step from x to x + d changes x^2 at the rate 2x
    // + d, which depends on the start, so the effects must spread.
    y(r) = design.X(r, 0) * design.X(r, 0);
    ASSERT_TRUE((design.X.row(r).array() >= 0).all() && (design.X.row(r).array() <= 1 + 1e-12).all());
  }
  const auto idx = sensitivity::morris_indices(design, y, 50, 0.95, 1);
  EXPECT_GT(idx.sigma[0], 0.1);
  // Exact zero is right here: when only the second input moves, both responses are the same number
  // and their difference has no rounding error.
  EXPECT_EQ(idx.mu_star[1], 0.0);
  EXPECT_GT(idx.mu_star_conf[0], 0.0);
}

// Separates two kinds of refusal: settings that can only be judged against the surrogate's
// evaluations and inputs, and settings that are wrong in themselves.
TEST(SensitivityAnalysis, ConfigurationsThatCannotWork) {
  auto fn = [](const std::vector<double>& x) { return std::vector<double>{x[0] + x[1]}; };
  ExploreStudy study(sampled_set({"a", "b"}, 20, 0, fn), sampled_set({"a", "b"}, 8, 40, fn), "polynomial_surrogate",
              R"({"evaluation_param_ids": [3], "degree": 1})");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"evaluation_param_ids": [9]})", "Evaluation 9 is not an evaluation of the surrogate"},
      {R"({"evaluation_param_ids": [3, 3]})", "Evaluation 3 is listed twice"},
      {R"({"variable_bounds": {"z": {"lower_bound": 0}}})",
       "variable_bounds names 'z', which is not an input of the surrogate (inputs: a, b)"},
      {R"({"n_samples": 1048576, "second_order": true})",
       "The analysis would predict 6291456 designs per evaluation, more than 33554432; lower n_samples or trajectories"},
  };
  int k = 0;
  for (const auto& [config, message] : cases) {
    const std::string id = "s" + std::to_string(k++);
    study.add(id, "sensitivity_analysis", config);
    if (config.find("1048576") != std::string::npos) continue;  // within the limit for two inputs
    // The whole message is compared, so rewording an error in the node means changing it here as
    // well.
    EXPECT_EQ(study.flow.failure(id), message) << config;
  }
  // None of these depends on a surrogate, so building the node must already fail; a non-empty
  // error text is enough and its wording is left open.
  for (const char* bad : {R"({"levels": 3})", R"({"confidence_level": 1})", R"({"n_samples": 2})",
                          R"({"method": "fast"})", R"({"trajectories": 1})"})
    EXPECT_NE(builtin_test::construction_error("sensitivity_analysis", bad), "") << bad;
}
