// What the Gaussian process (exact and sparse) and RBF surrogates share: exact at the training
// designs of a smooth function, batches that predict as single designs, models
// that survive their bytes bit for bit, awkward training sets that train or
// fail with a reason (never NaN), and corrupted bytes that fail cleanly.
#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <set>

#include "surrogate_fixtures.h"

using namespace tarnova;
using namespace tarnova::surrogate_test;

namespace {

// f = sin(1.5 a) + 0.3 b^2 - 0.5 a b over designs of (a, b) in [0, 4]; ids a 1, b 2, f 3.
std::vector<Column> smooth_columns() { return {{"a", 'x'}, {"b", 'x'}, {"f", 'o', 7}}; }

double smooth(double a, double b) { return std::sin(1.5 * a) + 0.3 * b * b - 0.5 * a * b; }

// The seed alone decides the rows, so two calls with the same n and seed give equal sets. The
// restore test depends on this when it builds the same sources twice. Different seeds keep
// validation designs apart from training ones.
std::vector<std::vector<double>> smooth_rows(int n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 4.0);
  std::vector<std::vector<double>> rows;
  for (int i = 0; i < n; ++i) {
    // Two declarators are initialised in order, so a takes the first draw and b the second.
    const double a = u(rng), b = u(rng);
    rows.push_back({a, b, smooth(a, b)});
  }
  return rows;
}

std::shared_ptr<const DataSet> smooth_set(int n, unsigned seed) {
  return make_set(smooth_columns(), smooth_rows(n, seed));
}

// One model configuration with the behaviour the tests expect of it. The two flags choose which
// assertions apply, so a wrong flag shows up as a failed expectation in the interpolation test.
struct Family {
  std::string node_type;
  std::string config;  // interpolating configuration
  bool has_std;
  bool leave_one_out;  // held-out predictions in closed form (the exact Gaussian process)
};

// The configurations share evaluation id 3, which is f. The tests that loop over them train on 30,
// 25 and 12 designs, all below the sparse entry's 32 inducing points; a training set above 32
// would end its match with the full design set. The tiny noise bound makes the Gaussian processes
// pass through their data.
const std::vector<Family>& families() {
  static const std::vector<Family> f = {
      {"gaussian_process_surrogate", R"({"evaluation_param_ids": [3], "noise_variance_upper": 1e-8, "n_restarts": 2})",
       true, true},
      {"rbf_surrogate", R"({"evaluation_param_ids": [3]})", false, false},
      // The sparse model with every design an inducing point.
      {"gaussian_process_surrogate",
       R"({"evaluation_param_ids": [3], "method": "sparse", "n_inducing": 32, "noise_variance_upper": 1e-8,
           "n_restarts": 2})",
       true, false},
  };
  return f;
}

// Comparing bit patterns is stricter than comparing doubles: 0.0 and -0.0 differ here, while two
// NaN with the same payload are equal.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

}  // namespace

TEST(SurrogateFamilies, InterpolateASmoothFunctionAndGeneraliseFromIt) {
  for (const Family& fam : families()) {
    SCOPED_TRACE(fam.node_type);
    // The rows are kept beside the data set because the designs and their true values are compared
    // with the predictions further down.
    const auto rows = smooth_rows(30, 1);
    BuiltinSurrogateFlow flow(fam.node_type, fam.config, make_set(smooth_columns(), rows), smooth_set(40, 2));
    auto s = flow.execute();
    ASSERT_EQ(flow.node->status, NodeStatus::COMPLETED);
    std::vector<std::vector<double>> designs;
    // The target is dropped: evaluate() numbers the values of a row from 1, so position 0 becomes
    // a (id 1) and position 1 becomes b (id 2).
    for (const auto& r : rows) designs.push_back({r[0], r[1]});
    const std::vector<double> at_designs = BuiltinSurrogateFlow::evaluate(*flow.node, designs, 3);
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_NEAR(at_designs[i], rows[i][2], 1e-4) << i;
    // Unseen designs: the models are surrogates, not lookup tables.
    EXPECT_GT(s->training_metrics.at(3).additional_metrics->at("val_r2").to_number<double>(), 0.95);
    EXPECT_EQ(s->training_metrics.at(3).metric_name, "RMSE");

    const PredictedVsActualResponse pva = flow.node->get_predicted_vs_actual(*flow.graph);
    // Fatal on purpose, since params[0] is read next.
    ASSERT_EQ(pva.params.size(), 1u);
    // Every design of the two splits, and for a family with a closed-form
    // leave-one-out each training design's held-out prediction ("cv").
    const auto& entries = pva.params[0].entries;
    const auto cv = std::count_if(entries.begin(), entries.end(), [](const auto& e) { return e.split == "cv"; });
    // 30 training plus 40 validation entries make 70. The exact Gaussian process adds 30 "cv"
    // entries, so 100 - 30 = 70, and the families without them have 70 - 0.
    ASSERT_EQ(entries.size() - static_cast<std::size_t>(cv), 70u);
    EXPECT_EQ(cv, fam.leave_one_out ? 30 : 0);
    for (const auto& e : pva.params[0].entries) {
      EXPECT_EQ(e.std.has_value(), fam.has_std);
      if (!e.std) continue;
      EXPECT_GE(*e.std, 0.0);
      // Sure at the training designs, less sure between them.
      if (e.split == "train") { EXPECT_LT(*e.std, 1e-2); }
    }
    if (fam.has_std) {
      // The largest validation deviation is tested rather than each one, because a validation
      // design may happen to lie close to a training design and be nearly as certain.
      double val_std = 0;
      for (const auto& e : pva.params[0].entries)
        if (e.split == "val") val_std = std::max(val_std, *e.std);
      EXPECT_GT(val_std, 1e-3);
    }
  }
}

TEST(SurrogateFamilies, BatchesAndRestoredModelsPredictBitForBit) {
  for (const Family& fam : families()) {
    SCOPED_TRACE(fam.node_type);
    BuiltinSurrogateFlow flow(fam.node_type, fam.config, smooth_set(25, 3), smooth_set(15, 4));
    auto s = flow.execute();
    std::mt19937_64 rng(5);
    // The range goes one unit past [0, 4] on both sides, so extrapolated predictions are compared
    // as well.
    std::uniform_real_distribution<double> u(-1.0, 5.0);
    std::vector<std::vector<double>> designs;
    for (int i = 0; i < 37; ++i) designs.push_back({u(rng), u(rng)});
    const auto batch = BuiltinSurrogateFlow::evaluate(*flow.node, designs, 3);

    // A second workflow whose node only restores the stored surrogate.
    BuiltinSurrogateFlow other(fam.node_type, fam.config, smooth_set(25, 3), smooth_set(15, 4));
    // GoogleTest allows one stdout capture at a time, so this one must be ended before anything
    // that captures for itself, such as execute() or failure() of the flow.
    testing::internal::CaptureStdout();
    other.node->_restore_state_from_surrogate(s);
    testing::internal::GetCapturedStdout();
    // This node has not been executed, so models found here can come from nowhere but the stored
    // surrogate. Without the check, the comparison below could not tell a restored model from a
    // retrained one.
    ASSERT_FALSE(other.node->trained()->models().empty());
    // No execution took place to set the status, so it is set by hand. The two sources are run for
    // the same reason: node "s" never pulls them in this workflow, and the predicted-versus-actual
    // entries below are built from the graph.
    other.node->status = NodeStatus::COMPLETED;
    run(other.graph->execute_node("train"));
    run(other.graph->execute_node("val"));
    const auto again = BuiltinSurrogateFlow::evaluate(*other.node, designs, 3);
    for (std::size_t i = 0; i < designs.size(); ++i) {
      // The last argument turns batching off, so one design goes through the single-design
      // request. Its result is the reference for both the batch and the restored model.
      const double one = BuiltinSurrogateFlow::evaluate(*flow.node, {designs[i]}, 3, false)[0];
      EXPECT_EQ(bits(batch[i]), bits(one)) << i;
      EXPECT_EQ(bits(again[i]), bits(one)) << i;
    }
    const auto a = flow.node->get_predicted_vs_actual(*flow.graph).params[0].entries;
    const auto b = other.node->get_predicted_vs_actual(*other.graph).params[0].entries;
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(bits(a[i].predicted), bits(b[i].predicted)) << i;
      EXPECT_EQ(a[i].std.has_value(), b[i].std.has_value());
      // The line above already reports a deviation present on one side alone; this guard keeps the
      // dereference valid in that case.
      if (a[i].std && b[i].std) { EXPECT_EQ(bits(*a[i].std), bits(*b[i].std)) << i; }
    }
  }
}

TEST(SurrogateFamilies, AwkwardTrainingSetsTrainOrFailWithAReason) {
  struct Case {
    std::string name;
    std::vector<std::vector<double>> rows;
  };
  auto rows = smooth_rows(20, 6);
  // Becomes 22 rows: the 20 originals, a contradiction of row 0 that is 0.5 higher, and an exact
  // copy of row 1. The two additions test different things, as a copy is consistent data and a
  // contradiction is not.
  std::vector<std::vector<double>> duplicates = rows;
  duplicates.push_back({rows[0][0], rows[0][1], rows[0][2] + 0.5});  // same design, another value
  duplicates.push_back(rows[1]);                                     // the same design and value again
  std::vector<std::vector<double>> constant_column = rows, constant_target = rows;
  // The target is recomputed without b, so the data stay a plain function of a while b holds no
  // information at all.
  for (auto& r : constant_column) {
    r[1] = 2.0;
    r[2] = std::sin(1.5 * r[0]);
  }
  for (auto& r : constant_target) r[2] = 3.0;
  const std::vector<Case> cases = {
      {"duplicate designs", duplicates}, {"a constant input", constant_column}, {"a constant target", constant_target}};
  struct Config {
    std::string node_type, config;
  };
  // Six configurations against three training sets give 18 combinations, each in a workflow of its
  // own.
  const std::vector<Config> configs = {
      {"gaussian_process_surrogate", R"({"evaluation_param_ids": [3], "n_restarts": 1})"},
      {"gaussian_process_surrogate", R"({"evaluation_param_ids": [3], "method": "sparse", "n_inducing": 8})"},
      {"gaussian_process_surrogate",
       R"({"evaluation_param_ids": [3], "method": "sparse", "n_inducing": 8, "inducing_selection": "greedy_variance",
           "sparse_approximation": "fitc"})"},
      {"rbf_surrogate", R"({"evaluation_param_ids": [3]})"},
      {"rbf_surrogate", R"({"evaluation_param_ids": [3], "smoothing": 1e-3})"},
      {"rbf_surrogate", R"({"evaluation_param_ids": [3], "kernel": "gaussian", "degree": -1})"},
  };
  for (const Case& c : cases) {
    for (const Config& cfg : configs) {
      SCOPED_TRACE(c.name + ", " + cfg.node_type + " " + cfg.config);
      BuiltinSurrogateFlow flow(cfg.node_type, cfg.config, make_set(smooth_columns(), c.rows), smooth_set(10, 7));
      // An empty string means that training succeeded. A failure is permitted below but not
      // demanded, so an RBF configuration that copes with the duplicates goes on to the
      // finite-value checks.
      const std::string error = flow.failure();
      if (!error.empty()) {
        // Only interpolation through two values at one design is impossible.
        EXPECT_EQ(c.name, "duplicate designs");
        EXPECT_EQ(cfg.node_type, "rbf_surrogate");
        EXPECT_NE(error.find("identical"), std::string::npos) << error;
        EXPECT_EQ(flow.node->status, NodeStatus::FAILED);
        continue;
      }
      // Two designs sit at b = 2, the value of the constant column, and the third lies far outside
      // [0, 4], where a kernel or polynomial term could overflow or degenerate.
      const auto p = BuiltinSurrogateFlow::evaluate(*flow.node, {{0.5, 2.0}, {3.9, 2.0}, {-10, 50}}, 3);
      for (double v : p) EXPECT_TRUE(std::isfinite(v)) << v;
      const PredictedVsActualResponse pva = flow.node->get_predicted_vs_actual(*flow.graph);
      for (const auto& e : pva.params[0].entries) {
        EXPECT_TRUE(std::isfinite(e.predicted));
        if (e.std) { EXPECT_TRUE(std::isfinite(*e.std)); }
      }
    }
  }
}

TEST(SurrogateFamilies, CorruptedModelBytesFailCleanly) {
  for (const Family& fam : families()) {
    SCOPED_TRACE(fam.node_type);
    BuiltinSurrogateFlow flow(fam.node_type, fam.config, smooth_set(12, 8), smooth_set(5, 9));
    auto s = flow.execute();
    const std::vector<std::uint8_t> good = s->get_model_bytes(3);
    // This node is not added to the graph and is reused for all the rounds. The empty() check
    // therefore also requires that a refused restore leaves no models behind from the round
    // before.
    auto node = flow.make("r", fam.config);
    std::mt19937_64 rng(11);
    int rebuilt = 0, refused = 0;
    // corrupted() picks the damage by i % 3, so 900 rounds give 300 with flipped bits, 300 cut
    // short and 300 with bytes appended. The fixed seed repeats the same damage on each run.
    for (int i = 0; i < 900; ++i) {
      const std::vector<std::uint8_t> bytes = corrupted(good, i, rng);
      // Works on a copy, so the damage of one round does not carry over to the next.
      Surrogate broken = *s;
      broken.set_model_bytes(3, bytes);
      testing::internal::CaptureStdout();
      node->_restore_state_from_surrogate(std::make_shared<const Surrogate>(broken));
      const std::string out = testing::internal::GetCapturedStdout();
      node->status = NodeStatus::COMPLETED;
      if (node->trained()->models().empty()) {
        // A refusal has to be visible twice: as the printed warning and as an exception when the
        // node is asked to predict.
        ++refused;
        EXPECT_TRUE(out.starts_with("Warning: Failed to deserialize models from cache: ")) << out;
        EXPECT_THROW(BuiltinSurrogateFlow::evaluate(*node, {{0.5, 0.5}}, 3), std::exception);
      } else {
        ++rebuilt;
        // A model that reads back predicts something or refuses with an error; it never crashes.
        try {
          (void)BuiltinSurrogateFlow::evaluate(*node, {{0.5, 0.5}}, 3);
        } catch (const std::exception&) {
        }
      }
    }
    // Cut bytes account for at most 300 refusals, so passing 300 needs flipped or appended bytes
    // to be noticed too. The lower bound on rebuilt makes sure the other branch has run.
    EXPECT_GT(refused, 300);
    EXPECT_GT(rebuilt, 0);
  }
}

TEST(SurrogateFamilies, EveryModelFieldInvalidatesTheTrainedNode) {
  struct Change {
    std::string field;
    json::value value;
  };
  // Each value must differ from the field's default. The base configuration sets nothing but the
  // evaluation ids and the name, so a value equal to the default would be no change and the node
  // would stay COMPLETED.
  const std::vector<std::pair<std::string, std::vector<Change>>> types = {
      {"gaussian_process_surrogate",
       {{"kernel", "matern32"},
        {"ard", false},
        {"mean", "zero"},
        {"n_restarts", 2},
        {"seed", 9},
        {"length_scale_lower", 0.02},
        {"length_scale_upper", 50.0},
        {"noise_variance_lower", 1e-9},
        {"noise_variance_upper", 0.5},
        {"max_evaluations", 50},
        {"method", "sparse"},
        {"n_inducing", 64},
        {"sparse_max_evaluations", 30},
        {"inducing_selection", "greedy_variance"},
        {"sparse_approximation", "fitc"},
        {"memory_budget_mib", 512},
        {"categorical_kernel", "exchangeable"}}},
      {"rbf_surrogate",
       {{"kernel", "cubic"}, {"epsilon", 2.0}, {"degree", 0}, {"smoothing", 0.1}, {"auto_select", true}}},
  };
  // The fields every surrogate configuration has; the rest are the family's own.
  std::set<std::string> shared;
  // Parsing a base configuration with just a name and writing it back lists its fields, so the
  // shared set follows the configuration class without a list to maintain here.
  const json::value shared_json =
      surrogate_base::SurrogateBaseNodeConfig::record_def().parse(json::value(json::object{{"name", "x"}})).to_json();
  for (const auto& [key, v] : shared_json.as_object()) shared.insert(std::string(key));
  for (const auto& [type, changes] : types) {
    SCOPED_TRACE(type);
    BuiltinSurrogateFlow flow(type, R"({"evaluation_param_ids": [3]})", smooth_set(12, 1), smooth_set(5, 2));
    const json::object base = flow.node->config->to_json().as_object();
    std::set<std::string> own, changed;
    for (const auto& [key, v] : base)
      if (!shared.contains(std::string(key))) own.insert(std::string(key));
    for (const Change& c : changes) changed.insert(c.field);
    // Equality works in both directions: it fails for a new model field that has no case above,
    // and for a case whose field was removed or moved to the shared configuration.
    EXPECT_EQ(own, changed) << "a model field without a case here";
    for (const Change& c : changes) {
      SCOPED_TRACE(c.field);
      json::object patched = base;
      patched[c.field] = c.value;
      // A fresh node for each field, because the previous one has just been set back to PENDING.
      auto node = flow.make("n", json::serialize(base));
      node->status = NodeStatus::COMPLETED;
      auto next = registry_with(type).get_config_class(type).create(patched);
      run(node->on_config_changed(*node->config, *next));
      EXPECT_EQ(node->status, NodeStatus::PENDING);
    }
    // A new name leaves the trained node as it is.
    json::object renamed = base;
    // make() names the configuration after the node type, so this differs from base in the name
    // alone.
    renamed["name"] = "renamed";
    auto node = flow.make("n", json::serialize(base));
    node->status = NodeStatus::COMPLETED;
    run(node->on_config_changed(*node->config, *registry_with(type).get_config_class(type).create(renamed)));
    EXPECT_EQ(node->status, NodeStatus::COMPLETED);
  }
}

TEST(SurrogateFamilies, RefuseTrainingSetsTooLargeForTheirDenseMatrices) {
  struct Case {
    std::string node_type;
    int n;
    std::string message;
  };
  // Both counts are one above the allowed number, so a limit that is raised or off by one changes
  // the outcome. The message is searched for as a part of the error, which may hold more text
  // around it.
  for (const Case& c : std::vector<Case>{{"gaussian_process_surrogate", 200001, "at most 200000 designs are allowed"},
                                         {"rbf_surrogate", 5001, "at most 5000 designs are allowed"}}) {
    SCOPED_TRACE(c.node_type);
    BuiltinSurrogateFlow flow(c.node_type, R"({"evaluation_param_ids": [3]})", smooth_set(c.n, 1), smooth_set(5, 2));
    const std::string error = flow.failure();
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_EQ(flow.node->status, NodeStatus::FAILED);
  }
}
