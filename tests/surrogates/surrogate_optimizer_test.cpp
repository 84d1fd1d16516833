// Predicting with a trained surrogate outside its node, and searching the
// design space on it: one objective with and without a constraint (each
// search), a two-objective front against the true one, seeds that repeat a
// search and configurations that cannot work.
#include <gtest/gtest.h>

#include <cmath>

#include "hypervolume.h"
#include "surrogate_fixtures.h"

using namespace tarnova;
using namespace tarnova::surrogate_test;
using builtin_test::column;

namespace {

// a, b in [0, 4]; f = (a - 1)^2 + (b - 2)^2 + 3 (objective); g = 2 - a (constraint, a >= 2).
std::shared_ptr<const DataSet> bowl_set(int n, int offset) {
  // The two steps, 0.37 and 0.71, wrap at 4 and spread the designs without a random generator. Row
  // 0 with offset 0 is a = 0, b = 1.3, f = 1 + 0.49 + 3 = 4.49, g = 2. The offset moves along the
  // same sequence: rows 0 to 39 train most of the tests and validation starts at row 100.
  std::vector<std::vector<double>> rows;
  for (int i = 0; i < n; ++i) {
    const double a = std::fmod(0.37 * (i + offset), 4.0), b = std::fmod(1.3 + 0.71 * (i + offset), 4.0);
    rows.push_back({a, b, (a - 1) * (a - 1) + (b - 2) * (b - 2) + 3, 2 - a});
  }
  // Configurations refer to the registry ids 1 to 4, in column order. The numbers 101 to 43 are
  // the separate zalvek_dbid values, which the optimizer test expects to find again on its output.
  return make_set({{"a", 'x', 101}, {"b", 'x', 102}, {"f", 'o', 42}, {"g", 'c', 43}}, rows);
}

// a, b in [0, 4]; f1 = a^2 + b^2, f2 = (a - 2)^2 + b^2, both objectives: the
// front is b = 0, a in [0, 2].
std::shared_ptr<const DataSet> two_objective_set(int n, int offset) {
  // Same sequence of designs as bowl_set. Both targets are quadratic, which a polynomial surrogate
  // can reproduce, so the distance to the true front measures the search and hardly the model.
  std::vector<std::vector<double>> rows;
  for (int i = 0; i < n; ++i) {
    const double a = std::fmod(0.37 * (i + offset), 4.0), b = std::fmod(1.3 + 0.71 * (i + offset), 4.0);
    rows.push_back({a, b, a * a + b * b, (a - 2) * (a - 2) + b * b});
  }
  return make_set({{"a", 'x'}, {"b", 'x'}, {"f1", 'o'}, {"f2", 'o'}}, rows);
}

// Train, validation, a trained surrogate "s" of `family`, and nodes after it.
struct Study {
  Study(std::shared_ptr<const DataSet> train, std::shared_ptr<const DataSet> val, const std::string& family,
        const std::string& family_config) {
    // Must come before the nodes are made: it loads the built-in node types again if another suite
    // has cleared the registry.
    registry_with(family);
    flow.fixed("train", std::move(train)).fixed("val", std::move(val)).node("s", family, family_config);
    flow.connect("train", "s", "output", "train_dataset").connect("val", "s", "output", "val_dataset");
    testing::internal::CaptureStdout();
    flow.execute("s");
    testing::internal::GetCapturedStdout();
    // The cast to the surrogate base class gives the tests evaluate() and trained(), which they
    // use as a reference for what the nodes after it produce.
    surrogate_node = std::dynamic_pointer_cast<SurrogateBaseNode>(flow.graph->get_node("s"));
  }
  // Adds node `id` of `type` fed by the surrogate (and by `dataset` when given).
  Study& add(const std::string& id, const std::string& type, const std::string& config,
             const std::string& dataset_node = "", const std::string& dataset_port = "dataset") {
    // The optional data set enters at a port that depends on the node type: "dataset" for
    // surrogate_predict, "seed_designs" for the optimizer. With no data set, the surrogate is the
    // node's single input.
    flow.node(id, type, config).connect("s", id, "output", "surrogate");
    if (!dataset_node.empty()) flow.connect(dataset_node, id, "output", dataset_port);
    return *this;
  }
  // Runs the node and then reads its result, so call this before metadata() for the same id.
  std::shared_ptr<const DataSet> output(const std::string& id) {
    flow.execute(id);
    return flow.dataset(id);
  }
  json::object metadata(const std::string& id) {
    // Reads the stored output without running anything; the node must have been executed, or there
    // is no "output" to find.
    return flow.graph->get_node(id)->outputs.find("output")->metadata->to_json().as_object();
  }
  builtin_test::Flow flow;
  std::shared_ptr<SurrogateBaseNode> surrogate_node;
};

}  // namespace

TEST(SurrogatePredict, EqualsTheEvaluateEndpointAndMatchesInputsByName) {
  Study study(bowl_set(40, 0), bowl_set(20, 100), "polynomial_surrogate", R"({"evaluation_param_ids": [3, 4]})");
  // Another registry with the inputs in another order: ids 1 and 2 are other
  // variables there, so the inputs are found by name. One design lacks b.
  const std::vector<std::vector<double>> rows = {{7, 0.5, 3.5}, {8, 2.0, 1.0}, {9, NaN, 0.25}, {10, 3.9, 0.1}};
  // The columns are extra, b, a, so the first row means a = 3.5 and b = 0.5. Matched by id alone,
  // a (id 1) would be read from "extra".
  study.flow.fixed("designs", make_set({{"extra", 'x'}, {"b", 'x'}, {"a", 'x'}}, rows));
  study.add("p", "surrogate_predict", "{}", "designs");
  auto out = study.output("p");

  const auto f = column(*out, "f (predicted)"), g = column(*out, "g (predicted)");
  // The three complete designs, rewritten in the surrogate's own order (a, b). The design without
  // b is left out, so output row 3 corresponds to expected entry 2.
  const auto expected_f = BuiltinSurrogateFlow::evaluate(*study.surrogate_node, {{3.5, 0.5}, {1.0, 2.0}, {0.1, 3.9}}, 3);
  const auto expected_g = BuiltinSurrogateFlow::evaluate(*study.surrogate_node, {{3.5, 0.5}, {1.0, 2.0}, {0.1, 3.9}}, 4);
  // Exact equality, not a tolerance: the node and the endpoint use the same model and must not
  // differ even by rounding.
  EXPECT_EQ(f[0], expected_f[0]);
  EXPECT_EQ(f[1], expected_f[1]);
  EXPECT_EQ(f[3], expected_f[2]);
  EXPECT_EQ(g[3], expected_g[2]);
  EXPECT_NEAR(f[1], 3.0, 1e-9);  // the bowl's minimum, fitted exactly
  // An incomplete design keeps its row and gets NaN, so rows still line up with the input. This is
  // why n_predicted is 3 for 4 rows.
  EXPECT_TRUE(std::isnan(f[2]) && std::isnan(g[2]));
  // The data set's own columns stay; the objective and constraint marks carry over; no std for a polynomial.
  EXPECT_EQ(column(*out, "extra"), (std::vector<double>{7, 8, 9, 10}));
  const auto& reg = *out->registry();
  EXPECT_TRUE(reg.get_parameter_by_name("f (predicted)")->is_objective);
  EXPECT_TRUE(reg.get_parameter_by_name("g (predicted)")->is_constraint);
  EXPECT_EQ(reg.get_parameter_by_name("f (std)"), nullptr);
  const auto meta = study.metadata("p");
  EXPECT_EQ(meta.at("model_type"), "polynomial");
  EXPECT_EQ(meta.at("n_predicted"), 3);
  EXPECT_EQ(meta.at("input_columns"), json::parse(R"(["a", "b"])"));

  // Predicting the output again replaces the predictions instead of adding columns.
  study.add("p2", "surrogate_predict", R"({"evaluation_param_ids": [3]})", "p");
  // This node reads the output of "p" and predicts f again. The f column is replaced and the g
  // prediction from "p" stays, hence the same number of columns.
  auto again = study.output("p2");
  EXPECT_EQ(again->n_columns(), out->n_columns());

  // Column c has id 2 in this data set, which is the id of b in the surrogate, yet it must not be
  // taken for b.
  study.flow.fixed("lacking", make_set({{"a", 'x'}, {"c", 'x'}}, {{1, 2}}));
  study.add("p3", "surrogate_predict", "{}", "lacking");
  EXPECT_EQ(study.flow.failure("p3"),
            "The data set lacks the surrogate's input variables 'b' (id 2): no column has their parameter id or name");
  study.add("p4", "surrogate_predict", R"({"evaluation_param_ids": [9]})", "designs");
  EXPECT_EQ(study.flow.failure("p4"), "The surrogate has no model for evaluation 9");
}

TEST(SurrogatePredict, GaussianProcessGivesDeviationColumns) {
  Study study(bowl_set(30, 0), bowl_set(10, 100), "gaussian_process_surrogate",
              R"({"evaluation_param_ids": [3], "n_restarts": 0})");
  // The node predicts on the training set itself, so the output holds the true f beside its
  // prediction, row by row. The second node differs only in switching the deviations off.
  study.add("p", "surrogate_predict", "{}", "train");
  study.add("q", "surrogate_predict", R"({"include_std": false})", "train");
  auto out = study.output("p");
  const auto mean = column(*out, "f (predicted)"), sd = column(*out, "f (std)"), actual = column(*out, "f");
  for (std::size_t i = 0; i < mean.size(); ++i) {
    EXPECT_NEAR(mean[i], actual[i], 1e-2) << i;  // an interpolating model at its training designs
    EXPECT_GE(sd[i], 0.0);
  }
  EXPECT_EQ(study.output("q")->registry()->get_parameter_by_name("f (std)"), nullptr);
}

TEST(SurrogateOptimizer, OneObjectiveFindsTheBowlMinimumWithEverySearch) {
  Study study(bowl_set(40, 0), bowl_set(20, 100), "polynomial_surrogate", R"({"evaluation_param_ids": [3, 4]})");
  struct Case {
    std::string config;
    double a, b, f;
  };
  // The expected values follow from f = (a - 1)^2 + (b - 2)^2 + 3. With a >= 2 the best is (2, 2)
  // and f = 1 + 0 + 3 = 4. The limit g >= -0.5 means a <= 2.5, which leaves the minimum 3 within
  // reach; g >= 1.5 means a <= 0.5 and gives 0.25 + 3 = 3.25. A lower bound of 3 on a gives 4 + 3
  // = 7, with the upper bound still 4.
  const std::vector<Case> cases = {
      {R"({"constraints": []})", 1.0, 2.0, 3.0},
      {R"({})", 2.0, 2.0, 4.0},  // the surrogate's constraint g = 2 - a <= 0 cuts off the minimum
      {R"({"algorithm": "esch"})", 2.0, 2.0, 4.0},
      {R"({"algorithm": "crs"})", 2.0, 2.0, 4.0},
      {R"({"algorithm": "direct"})", 2.0, 2.0, 4.0},
      {R"({"algorithm": "nsga2", "generations": 60})", 2.0, 2.0, 4.0},
      {R"({"constraints": [{"eval_param_id": 4, "operator": ">=", "limit": -0.5}]})", 1.0, 2.0, 3.0},
      {R"({"constraints": [{"eval_param_id": 4, "operator": ">=", "limit": 1.5}]})", 0.5, 2.0, 3.25},
      {R"({"objectives": [{"eval_param_id": 3, "direction": "maximize"}], "constraints": []})", 4.0, 0.0, 16.0},
      {R"({"constraints": [], "variable_bounds": {"a": {"lower_bound": 3}}})", 3.0, 2.0, 7.0},
  };
  int k = 0;
  for (const auto& c : cases) {
    // Ids follow the order of the cases, o0 to o9, and the checks after the loop rely on it: o0 is
    // the unconstrained default and o9 the case with the changed bound. A case inserted or moved
    // changes what they refer to.
    const std::string id = "o" + std::to_string(k++);
    study.add(id, "surrogate_optimizer", c.config);
    auto out = study.output(id);
    ASSERT_EQ(out->n_designs(), 1) << c.config;
    // The design has a wider tolerance than the value because f is flat at a free minimum: 2e-3 in
    // a changes f by 4e-6. On the constraint a = 2 the slope is 2, so there the 1e-4 on f is the
    // tighter test.
    EXPECT_NEAR(column(*out, "a")[0], c.a, 2e-3) << c.config;
    EXPECT_NEAR(column(*out, "b")[0], c.b, 2e-3) << c.config;
    EXPECT_NEAR(column(*out, "f (predicted)")[0], c.f, 1e-4) << c.config;
    EXPECT_EQ(*out->get_flag_values("feasible"), std::vector<bool>{true}) << c.config;
    const auto meta = study.metadata(id);
    // best_value is in the objective's own sign, also when maximizing: that case expects 16, not
    // -16.
    EXPECT_NEAR(meta.at("best_value").as_double(), c.f, 1e-4) << c.config;
    EXPECT_GT(meta.at("evaluations").as_int64(), 100) << c.config;
  }
  // The output's inputs keep the surrogate's ids and carry the search's bounds.
  auto out = study.flow.dataset("o9");
  EXPECT_EQ(out->column_ids(), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5}));
  // 3 is the override from the configuration of o9; the design variable itself starts at 0.
  EXPECT_EQ(out->registry()->get_parameter(1)->lower_bound, 3.0);
  EXPECT_EQ(out->registry()->get_parameter(1)->zalvek_dbid, 101);
  // The configuration of o0 names no algorithm, so this fixes the one chosen for a single
  // objective.
  EXPECT_EQ(study.metadata("o0").at("algorithm"), "isres");
}

TEST(SurrogateOptimizer, TwoObjectivesReachTheTrueFront) {
  Study study(two_objective_set(60, 0), two_objective_set(20, 100), "polynomial_surrogate",
              R"({"evaluation_param_ids": [3, 4]})");
  // A population of 60 is evaluated once at the start and once in each of 120 generations, so the
  // evaluation count below is 60 * 121 = 7260. The reference point (5, 5) lies beyond both ends of
  // the front, (0, 4) and (4, 0), so the end points add to the hypervolume too.
  const std::string config = R"({"population_size": 60, "generations": 120, "seed": 5,
                                 "hypervolume_reference": [5, 5]})";
  study.add("o", "surrogate_optimizer", config);
  auto out = study.output("o");
  const auto f1 = column(*out, "f1 (predicted)"), f2 = column(*out, "f2 (predicted)");
  // Fatal, because a front of a few points would make the hypervolume comparison below mean
  // little.
  ASSERT_GE(f1.size(), 30u);
  moo::Matrix found(static_cast<Eigen::Index>(f1.size()), 2);
  for (std::size_t i = 0; i < f1.size(); ++i) found.row(static_cast<Eigen::Index>(i)) << f1[i], f2[i];
  // The true front sampled densely: a in [0, 2], b = 0.
  moo::Matrix truth(2001, 2);
  // Here a = i / 1000, so i = 1000 is the point (1, 1), and the two ends are i = 0 and i = 2000.
  for (int i = 0; i <= 2000; ++i) truth.row(i) << std::pow(i / 1000.0, 2), std::pow(i / 1000.0 - 2, 2);
  const double true_hv = *moo::hypervolume(truth, {5, 5});
  const double hv = *moo::hypervolume(found, {5, 5});
  // Two-sided: the lower bound asks for a front that is both close and well spread. No real design
  // can beat the true front, so a larger hypervolume would point to wrong predictions; the 0.0001
  // leaves room for small model and sampling errors.
  EXPECT_GT(hv, 0.98 * true_hv);
  EXPECT_LT(hv, 1.0001 * true_hv);
  const auto meta = study.metadata("o");
  EXPECT_NEAR(meta.at("hypervolume").as_double(), hv, 1e-9);
  EXPECT_EQ(meta.at("algorithm"), "nsga2");
  EXPECT_EQ(meta.at("generations_run"), 120);
  EXPECT_EQ(meta.at("evaluations"), 60 * 121);
  EXPECT_EQ(meta.at("n_feasible"), meta.at("n_designs"));
  // Sorted by the first objective, design ids 1..n, all feasible.
  EXPECT_TRUE(std::is_sorted(f1.begin(), f1.end()));
  EXPECT_EQ(out->design_ids().back(), static_cast<std::int64_t>(f1.size()));
  EXPECT_TRUE(out->registry()->get_parameter_by_name("f2 (predicted)")->is_objective);

  // The same seed gives the same designs, another seed other ones.
  study.add("same", "surrogate_optimizer", config);
  EXPECT_TRUE(builtin_test::same_values(study.output("same")->data(), out->data()));
  study.add("other", "surrogate_optimizer", R"({"population_size": 60, "generations": 120, "seed": 6})");
  EXPECT_FALSE(builtin_test::same_values(study.output("other")->data(), out->data()));
}

TEST(SurrogateOptimizer, SeedDesignsStartTheSearch) {
  Study study(bowl_set(40, 0), bowl_set(20, 100), "polynomial_surrogate", R"({"evaluation_param_ids": [3, 4]})");
  // The columns are b, a, so the first seed is a = 1, b = 2, exactly the minimum of the bowl.
  // Reading them by position would start the search at (2, 1) instead.
  study.flow.fixed("seeds", make_set({{"b", 'x'}, {"a", 'x'}}, {{2.0, 1.0}, {0.0, 0.0}}));
  study.add("o", "surrogate_optimizer",
            R"({"constraints": [], "population_size": 4, "generations": 1, "local_polish": false})", "seeds",
            "seed_designs");
  auto out = study.output("o");
  // Exact equality shows that the seed itself was returned: four designs over one generation
  // without a polish would hardly land on 1.0 and 2.0 by chance.
  EXPECT_EQ(column(*out, "a")[0], 1.0);
  EXPECT_EQ(column(*out, "b")[0], 2.0);
  // Fails only when "polished" is present, is a boolean and is true; a missing entry or another
  // type counts as not polished.
  EXPECT_FALSE(study.metadata("o").contains("polished") && study.metadata("o").at("polished").is_bool() &&
               study.metadata("o").at("polished").as_bool());
}

TEST(SurrogateOptimizer, ConfigurationsThatCannotWork) {
  Study study(bowl_set(40, 0), bowl_set(20, 100), "polynomial_surrogate", R"({"evaluation_param_ids": [3, 4]})");
  // These configurations can be built and fail when the node runs, as they have to be compared
  // with the surrogate. Id 1 exists but is the input a, not an evaluation. The lower bound 5 is
  // checked against the upper bound 4 taken from the design variable. The last case names no
  // objectives, so the surrogate's single one, f, is counted against two reference values.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"objectives": [{"eval_param_id": 9}]})", "Objective 9 is not an evaluation of the surrogate"},
      {R"({"objectives": [{"eval_param_id": 3}, {"eval_param_id": 3}]})", "Objective 3 is listed twice"},
      {R"({"constraints": [{"eval_param_id": 1, "limit": 0}]})", "Constraint 1 is not an evaluation of the surrogate"},
      {R"({"variable_bounds": {"z": {"lower_bound": 0}}})",
       "variable_bounds names 'z', which is not an input of the surrogate (inputs: a, b)"},
      {R"({"variable_bounds": {"a": {"lower_bound": 5}}})", "Bounds of 'a': lower bound 5 is above upper bound 4"},
      {R"({"objectives": [{"eval_param_id": 3}, {"eval_param_id": 4}], "algorithm": "direct"})",
       "Algorithm 'direct' searches one objective; 2 objectives need nsga2 (or auto)"},
      {R"({"hypervolume_reference": [1, 2]})", "hypervolume_reference has 2 values for 1 objectives"},
  };
  int k = 0;
  for (const auto& [config, message] : cases) {
    const std::string id = "o" + std::to_string(k++);
    study.add(id, "surrogate_optimizer", config);
    // The whole message is compared, so a change of wording in the node needs the same change
    // here.
    EXPECT_EQ(study.flow.failure(id), message) << config;
  }
  // These three are refused while the configuration is built, with no surrogate needed; any
  // non-empty error will do.
  EXPECT_NE(builtin_test::construction_error("surrogate_optimizer", R"({"population_size": 2})"), "");
  EXPECT_NE(builtin_test::construction_error("surrogate_optimizer", R"({"algorithm": "simplex"})"), "");
  EXPECT_NE(builtin_test::construction_error("surrogate_optimizer", R"({"uncertainty_penalty": -1})"), "");
}

TEST(SurrogateOptimizer, UncertaintyPenaltyKeepsThePessimisticPredictionFeasible) {
  Study study(bowl_set(30, 0), bowl_set(12, 100), "gaussian_process_surrogate",
              R"({"evaluation_param_ids": [3, 4], "n_restarts": 0, "noise_variance_lower": 1e-4})");
  // Both searches use the surrogate's own constraint and the same number of generations, so the
  // penalty is the one difference between them.
  study.add("plain", "surrogate_optimizer", R"({"generations": 40})");
  study.add("careful", "surrogate_optimizer", R"({"generations": 40, "uncertainty_penalty": 3})");
  auto plain = study.output("plain"), careful = study.output("careful");
  // g = 2 - a <= 0 judged by mean + 3 std: the design keeps a margin the plain search does not.
  const double g_mean = column(*careful, "g (predicted)")[0], g_std = column(*careful, "g (std)")[0];
  EXPECT_GT(g_std, 0.0);
  // Since g = 2 - a, this asks for a to be at least about 2 + 3 std: a deviation of 0.01 would
  // move the design to roughly a = 2.03. The 1e-6 allows for rounding at the limit.
  EXPECT_LE(g_mean + 3 * g_std, 1e-6);
  // f grows with a beyond 1, so the plain search presses against a = 2 and any margin shows as a
  // larger a.
  EXPECT_GT(column(*careful, "a")[0], column(*plain, "a")[0]);
  EXPECT_EQ(*careful->get_flag_values("feasible"), std::vector<bool>{true});
}

TEST(SurrogatePredict, LargeGaussianProcessBatchesPredictAsSingleDesigns) {
  // Large enough that the batch is shared with a second thread.
  Study study(bowl_set(150, 0), bowl_set(20, 500), "gaussian_process_surrogate",
              R"({"evaluation_param_ids": [3], "n_restarts": 0, "max_evaluations": 30})");
  DataMatrix X(4096, 2);
  for (Eigen::Index r = 0; r < X.rows(); ++r) X.row(r) << std::fmod(0.013 * r, 4.0), std::fmod(0.7 + 0.029 * r, 4.0);
  // Calls the trained models directly with a matrix, one design per row, instead of building a
  // request per design; the last argument asks for deviations too.
  const auto batch = study.surrogate_node->trained()->predict(3, X, true);
  ASSERT_TRUE(batch.std.has_value());
  // Steps of 7 check 586 rows spread over the whole batch, including the last one, since 4095 = 7
  // * 585.
  for (Eigen::Index r = 0; r < X.rows(); r += 7) {
    const auto one = study.surrogate_node->trained()->predict(3, X.row(r), true);
    // Compared exactly, so a prediction may not depend on its place in the batch or on how the
    // rows were divided. The fatal form stops at the first row that differs.
    ASSERT_EQ(one.mean(0), batch.mean(r)) << r;
    ASSERT_EQ((*one.std)(0), (*batch.std)(r)) << r;
  }
}
