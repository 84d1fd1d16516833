// The polynomial surrogate: exact on a polynomial of its degree, a model that
// survives its bytes bit for bit, batch predictions equal to single ones, and
// corrupted bytes that fail cleanly.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <random>

#include "surrogate_fixtures.h"
#include "zalvek_tarnova/models/codec.h"

using namespace tarnova;
using namespace tarnova::surrogate_test;

namespace {

// Discovery runs only while the polynomial node is still unregistered, so each test can call this
// first, in whatever order the tests run, without registering the builtins again.
NodeRegistry& registry_with_builtins() {
  auto& reg = get_node_registry();
  if (!reg.contains("polynomial_surrogate")) _discover_nodes_in_directory(builtin_nodes_dir(), reg, false);
  return reg;
}

// Designs of x1..x3 in [-1, 2] and f = 1 + 2 x1 - 3 x2 + 0.5 x1 x2 + x3^2 (id 4).
std::shared_ptr<const DataSet> quadratic_set(int n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 2.0);
  std::vector<std::vector<double>> rows;
  for (int i = 0; i < n; ++i) {
    // Separate declarators are evaluated left to right, so a given seed fixes which draw goes to
    // which variable. Folding the draws into the arguments of a function call would lose that
    // order.
    const double a = u(rng), b = u(rng), c = u(rng);
    rows.push_back({a, b, c, 1 + 2 * a - 3 * b + 0.5 * a * b + c * c});
  }
  // The columns stand in the order of the values pushed above. x1 to x3 answer to ids 1 to 3 and f
  // to id 4, the id used in the configs and in every prediction lookup.
  return make_set({{"x1", 'x'}, {"x2", 'x'}, {"x3", 'x'}, {"f", 'o', 7}}, rows);
}

// A small graph in which two fixed data nodes feed the train_dataset and val_dataset inputs of the
// surrogate node "s". The default sets use different seeds, so the 20 validation rows are not a
// subset of the 40 training rows.
struct PolyFlow {
  explicit PolyFlow(const std::string& config, std::shared_ptr<const DataSet> train = quadratic_set(40, 1),
                    std::shared_ptr<const DataSet> val = quadratic_set(20, 2)) {
    registry_with_builtins();
    graph = graph_test::make_graph("wf_poly");
    graph->add_node(std::make_shared<builtin_test::FixedNode>("train", std::move(train)));
    graph->add_node(std::make_shared<builtin_test::FixedNode>("val", std::move(val)));
    node = make("s", config);
    graph->add_node(node);
    run(graph->add_connection(graph_test::conn("train", "s", "output", "train_dataset")));
    run(graph->add_connection(graph_test::conn("val", "s", "output", "val_dataset")));
  }
  // Builds a node from the registry without adding it to a graph. The constructor uses it for "s",
  // and other tests use it for a blank node that gets its model by restoring rather than training.
  static std::shared_ptr<SurrogateBaseNode> make(const std::string& id, const std::string& config) {
    auto& reg = registry_with_builtins();
    json::object c = json::parse(config).as_object();
    c["name"] = "poly";
    auto cfg = reg.get_config_class("polynomial_surrogate").create(c);
    // The shared pointer takes over ownership of the node that create returned. The cast at the
    // end yields null if the registered class does not derive from SurrogateBaseNode.
    std::shared_ptr<WorkflowNode> n(reg.get_node_class("polynomial_surrogate").create(id, cfg, std::nullopt).release());
    n->node_type = "polynomial_surrogate";
    return std::dynamic_pointer_cast<SurrogateBaseNode>(n);
  }
  // Trains by running "s" in the graph and returns the surrogate from its output. GoogleTest
  // allows one stdout capture at a time, so this must not be called while a test has its own
  // capture open.
  std::shared_ptr<const Surrogate> execute() {
    testing::internal::CaptureStdout();
    NodeOutputs out = run(graph->execute_node("s"));
    testing::internal::GetCapturedStdout();
    return out.find("output")->data.as_surrogate();
  }
  EvaluationResponse evaluate(SurrogateBaseNode& n, const std::vector<std::array<double, 3>>& designs, bool batch) {
    EvaluationRequest req;
    req.variables.is_batch = batch;
    for (const auto& d : designs) {
      IdMap<double> design;
      // Design values are keyed by parameter id, not by position: index 0 becomes id 1, and index
      // 2 becomes id 3.
      for (std::int64_t k = 0; k < 3; ++k) design.insert_or_assign(k + 1, d[static_cast<std::size_t>(k)]);
      req.variables.designs.push_back(std::move(design));
    }
    return n.evaluate(req);
  }
  WorkflowPtr graph;
  std::shared_ptr<SurrogateBaseNode> node;
};

}  // namespace

TEST(PolynomialSurrogate, RecoversAnExactQuadratic) {
  // Only the target id is configured, so the degree of 2 and the alpha of 1e-12 checked below are
  // the defaults.
  PolyFlow flow(R"({"evaluation_param_ids": [4]})");
  auto s = flow.execute();
  ASSERT_EQ(flow.node->status, NodeStatus::COMPLETED);
  EXPECT_EQ(s->model_type, "polynomial");
  const auto& m = s->training_metrics.at(4);
  EXPECT_EQ(m.metric_name, "RMSE");
  EXPECT_LT(m.train_metric, 1e-9);
  EXPECT_LT(m.val_metric, 1e-9);
  EXPECT_NEAR(m.additional_metrics->at("val_r2").to_number<double>(), 1.0, 1e-12);
  EXPECT_TRUE(m.additional_metrics->contains("train_mae"));
  EXPECT_EQ(s->hyperparameters.at("degree").as_int64(), 2);
  EXPECT_EQ(s->hyperparameters.at("alpha").to_number<double>(), 1e-12);
  // Three linear terms, three squares and three pairwise products make 9; the constant is not
  // counted.
  EXPECT_EQ(s->hyperparameters.at("n_terms").as_int64(), 9);

  const PredictedVsActualResponse pva = flow.node->get_predicted_vs_actual(*flow.graph);
  ASSERT_EQ(pva.params.size(), 1u);
  EXPECT_NEAR(*pva.params[0].r2, 1.0, 1e-12);
  // One entry for each row of both sets: 40 training and 20 validation.
  EXPECT_EQ(pva.params[0].entries.size(), 60u);

  // Unseen designs, far outside the training box too.
  auto r = flow.evaluate(*flow.node, {{0.5, 1.0, -0.5}, {10.0, -7.0, 3.0}}, true);
  // By the formula: 1 + 1 - 3 + 0.25 + 0.25 = -0.5. The second design comes to 16 and gets a wider
  // tolerance, because small coefficient errors grow with distance from the training box.
  EXPECT_NEAR(r.predictions.designs[0].at(4), -0.5, 1e-9);
  EXPECT_NEAR(r.predictions.designs[1].at(4), 1 + 20 + 21 - 35 + 9, 1e-6);

  // The metadata describes the training.
  const auto* meta = flow.node->outputs.find("output")->metadata.get();
  const json::value mj = meta->to_json();
  EXPECT_EQ(mj.at("n_terms").as_int64(), 9);
  // JSON object keys are strings, so the parameter id 4 is looked up as "4" here.
  EXPECT_EQ(mj.at("training_metrics").at("4").at("metric_name").as_string(), "RMSE");
  EXPECT_EQ(mj.at("available_evaluations").at(0).at("name").as_string(), "f");
}

TEST(PolynomialSurrogate, TermsFollowTheDegreeAndTheInteractionSwitch) {
  struct Case {
    std::string config;
    std::int64_t n_terms;
    bool exact;  // whether the quadratic is reproduced
  };
  // With three variables, degree 1 gives 3 terms, degree 2 without interactions 3 + 3 = 6, and
  // degree 3 gives 3 + 6 + 10 = 19. The first two cannot express 0.5 x1 x2, so they must miss the
  // quadratic.
  for (const Case& c : std::vector<Case>{{R"({"degree": 1})", 3, false},
                                          {R"({"degree": 2, "interaction_terms": false})", 6, false},
                                          {R"({"degree": 3})", 19, true},
                                          {R"({"degree": 3, "alpha": 0})", 19, true}}) {
    json::object cfg = json::parse(c.config).as_object();
    cfg["evaluation_param_ids"] = json::array{4};
    PolyFlow flow(json::serialize(cfg));
    auto s = flow.execute();
    EXPECT_EQ(s->hyperparameters.at("n_terms").as_int64(), c.n_terms) << c.config;
    // Comparing the two booleans tests both directions: an exact case must get below the
    // threshold, and an inexact one must stay at or above it.
    EXPECT_EQ(s->training_metrics.at(4).val_metric < 1e-8, c.exact) << c.config;
  }
  // Degree 4 and a negative alpha must be refused when the node is constructed, before any
  // training; a non-empty error text shows the refusal.
  EXPECT_NE(builtin_test::construction_error("polynomial_surrogate", R"({"degree": 4})"), "");
  EXPECT_NE(builtin_test::construction_error("polynomial_surrogate", R"({"alpha": -1})"), "");
}

TEST(PolynomialSurrogate, ModelBytesRoundTripAndBatchesPredictAsSingleDesigns) {
  PolyFlow flow(R"({"evaluation_param_ids": [4], "degree": 3})");
  auto s = flow.execute();

  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(-3.0, 3.0);
  std::vector<std::array<double, 3>> designs;
  for (int i = 0; i < 200; ++i) designs.push_back({u(rng), u(rng), u(rng)});

  const auto batch = flow.evaluate(*flow.node, designs, true).predictions.designs;
  // This node never trains. It has the same configuration as the trained one and gets its model
  // only from the surrogate, so its predictions depend on what the stored model kept.
  auto restored = PolyFlow::make("r", R"({"evaluation_param_ids": [4], "degree": 3})");
  restored->_restore_state_from_surrogate(s);
  // Set by hand, since this node was never executed.
  restored->status = NodeStatus::COMPLETED;
  const auto again = flow.evaluate(*restored, designs, true).predictions.designs;
  for (std::size_t i = 0; i < designs.size(); ++i) {
    // The single-design answer is the common reference, so the batch and the restored model are
    // also shown to agree with each other.
    const double one = flow.evaluate(*flow.node, {designs[i]}, false).predictions.designs[0].at(4);
    // Bit for bit: the same double, not merely a close one.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(batch[i].at(4)), std::bit_cast<std::uint64_t>(one)) << i;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(again[i].at(4)), std::bit_cast<std::uint64_t>(one)) << i;
  }
}

TEST(PolynomialSurrogate, ABatchOfSeveralBlocksAnswersAsItsDesignsAlone) {
  // The blocks are predicted apart; every design's answer must be the
  // double it gets alone, including those of the last, short block.
  PolyFlow flow(R"({"evaluation_param_ids": [4], "degree": 3})");
  (void)flow.execute();
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> u(-3.0, 3.0);
  std::vector<std::array<double, 3>> designs;
  // Two full blocks and a last one of 7 rows, whatever the block size is, as long as it exceeds 7.
  const std::size_t n = 2 * SurrogateBaseNode::kEvaluateBlockRows + 7;
  for (std::size_t i = 0; i < n; ++i) designs.push_back({u(rng), u(rng), u(rng)});
  const auto batch = flow.evaluate(*flow.node, designs, true).predictions.designs;
  ASSERT_EQ(batch.size(), n);
  // Differences are counted and checked once, so a systematic mismatch gives one failure instead
  // of one per design.
  std::size_t differing = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double one = flow.evaluate(*flow.node, {designs[i]}, false).predictions.designs[0].at(4);
    if (std::bit_cast<std::uint64_t>(batch[i].at(4)) != std::bit_cast<std::uint64_t>(one)) ++differing;
  }
  EXPECT_EQ(differing, 0u);
}

TEST(PolynomialSurrogate, CorruptedModelBytesFailCleanly) {
  PolyFlow flow(R"({"evaluation_param_ids": [4]})");
  auto s = flow.execute();
  const std::vector<std::uint8_t> good = s->get_model_bytes(4);
  // One node serves all rounds, so a refused restore must also clear the model of the round
  // before; otherwise the round would count as rebuilt.
  auto node = PolyFlow::make("r", R"({"evaluation_param_ids": [4]})");
  std::mt19937_64 rng(11);
  int rebuilt = 0, refused = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::vector<std::uint8_t> bytes = corrupted(good, i, rng);
    // Each round damages its own copy of the surrogate, so the corruption never builds up from one
    // round to the next.
    Surrogate broken = *s;
    broken.set_model_bytes(4, bytes);
    testing::internal::CaptureStdout();
    node->_restore_state_from_surrogate(std::make_shared<const Surrogate>(broken));
    const std::string out = testing::internal::GetCapturedStdout();
    // A failed restore shows as an empty model map and a printed warning, not as an exception; one
    // thrown by the restore itself would fail the test.
    if (node->trained()->models().empty()) {
      ++refused;
      EXPECT_TRUE(out.starts_with("Warning: Failed to deserialize models from cache: ")) << out;
      node->status = NodeStatus::COMPLETED;
      EXPECT_THROW(flow.evaluate(*node, {{0.5, 0.5, 0.5}}, false), std::exception);
    } else {
      ++rebuilt;
      // A model that reads back predicts something or refuses with an error; it never crashes.
      node->status = NodeStatus::COMPLETED;
      // Either outcome is accepted here, but only errors derived from std::exception are caught;
      // any other type would escape and fail the test.
      try {
        (void)flow.evaluate(*node, {{0.5, 0.5, 0.5}}, false);
      } catch (const std::exception&) {
      }
    }
  }
  // Both branches must really have been taken: more than a third of the 3000 rounds refused, and
  // at least one rebuilt. Without these checks the loop could pass with one side never tried.
  EXPECT_GT(refused, 1000);
  EXPECT_GT(rebuilt, 0);  // flipped coefficient bits still give a model
}
