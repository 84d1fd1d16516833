// The surrogate base node around a model with a known closed form: the data
// set rules and their messages, input selection, normalisation parameters,
// what it prints, the Surrogate it builds, and its state after a restore; and
// a stored surrogate predicting through its family without any node.
#include <gtest/gtest.h>

#include <bit>
#include <thread>

#include "surrogate_fixtures.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/predictor.h"

using namespace tarnova;
using namespace tarnova::surrogate_test;

namespace {

// Keys each record by its own param_id, so a repeated id keeps the last record. An id left out of
// both lists has no entry at all, which the tests use to stand for missing statistics.
std::shared_ptr<const DatasetNormalizationInfo> normalization(const std::string& method,
                                                              std::vector<ParameterNormalizationStats> variables,
                                                              std::vector<ParameterNormalizationStats> evaluations) {
  auto info = std::make_shared<DatasetNormalizationInfo>();
  info->method = method;
  for (auto& s : variables) info->variable_stats.insert_or_assign(s.param_id, s);
  for (auto& s : evaluations) info->evaluation_stats.insert_or_assign(s.param_id, s);
  return info;
}

// The mean and deviation come before the bounds, so min-max cases pass {} twice and then the
// limits. A statistic left out is absent, not zero, and the extraction treats the two differently.
ParameterNormalizationStats stats(std::int64_t id, std::optional<double> mean, std::optional<double> sd,
                                  std::optional<double> lo = std::nullopt, std::optional<double> hi = std::nullopt) {
  return {id, "", mean, sd, lo, hi};
}

}  // namespace

// Runs one flow per broken rule and compares the whole failure text, so a reworded message or a
// changed order of checks fails here.
TEST(SurrogateBase, DataSetRulesInOrderWithTheirMessages) {
  // Two variables and no evaluation. With six rows this set passes the minimum of five validation
  // designs and of one test design, and its variable count matches the standard set, so only the
  // absent evaluation can be reported.
  const auto ab = std::vector<Column>{{"a", 'x'}, {"b", 'x'}};
  const auto ab_rows = std::vector<std::vector<double>>(6, {1.0, 2.0});
  // An empty message means the run must succeed. A null test set is allowed, since the test set is
  // optional.
  struct Case {
    std::string what, config;
    std::shared_ptr<const DataSet> train, val, test;
    std::string message;
  };
  // Some cases break two rules on purpose to pin the order. A set without variables also differs
  // in variable count, yet the missing variable must be reported. The one-variable test set holds
  // y as column 2, so evaluation 3 is missing there too, but the count is reported first. In the
  // list [3, 1] the first id is valid, which shows that later ids are checked as well.
  const std::vector<Case> cases = {
      {"9 training designs", R"({"evaluation_param_ids": [3]})", standard_set(9), standard_set(5), nullptr,
       "Insufficient training data: need at least 10 designs, got 9"},
      {"4 validation designs", R"({"evaluation_param_ids": [3]})", standard_set(10), standard_set(4), nullptr,
       "Insufficient validation data: need at least 5 designs, got 4"},
      {"no training variable", R"({"evaluation_param_ids": [1]})",
       make_set({{"y", 'o'}}, std::vector<std::vector<double>>(10, {1.0})), standard_set(5), nullptr,
       "Training dataset must have at least one design variable"},
      {"no validation variable", R"({"evaluation_param_ids": [3]})", standard_set(10),
       make_set({{"y", 'o'}}, std::vector<std::vector<double>>(5, {1.0})), nullptr,
       "Validation dataset must have at least one design variable"},
      {"variable counts differ", R"({"evaluation_param_ids": [3]})", standard_set(10),
       make_set({{"a", 'x'}, {"b", 'x'}, {"c", 'x'}, {"y", 'o'}}, std::vector<std::vector<double>>(5, {1, 2, 3, 4})),
       nullptr, "Train and validation datasets must have same number of variables. Train has 2, validation has 3"},
      {"no evaluation configured", "{}", standard_set(10), standard_set(5), nullptr,
       "No evaluation parameters configured. Please set 'evaluation_param_ids' in the node configuration before "
       "executing."},
      {"unknown evaluation", R"({"evaluation_param_ids": [9]})", standard_set(10), standard_set(5), nullptr,
       "Evaluation parameter 'ID=9' (ID=9) not found in training dataset"},
      {"evaluation missing from validation (named by its registry)", R"({"evaluation_param_ids": [3]})",
       standard_set(10), make_set(ab, ab_rows), nullptr,
       "Evaluation parameter 'ID=3' (ID=3) not found in validation dataset"},
      {"a variable as evaluation", R"({"evaluation_param_ids": [3, 1]})", standard_set(10), standard_set(5), nullptr,
       "Parameter 'a' (ID=1) is not an evaluation parameter"},
      {"empty test set", R"({"evaluation_param_ids": [3]})", standard_set(10), standard_set(5), standard_set(0),
       "Test dataset must have at least 1 design"},
      {"test variable count", R"({"evaluation_param_ids": [3]})", standard_set(10), standard_set(5),
       make_set({{"a", 'x'}, {"y", 'o'}}, {{1.0, 1.0}}),
       "Test dataset must have same number of variables as training dataset. Train has 2, test has 1"},
      {"evaluation missing from test", R"({"evaluation_param_ids": [3]})", standard_set(10), standard_set(5),
       make_set(ab, ab_rows), "Evaluation parameter 'y' (ID=3) not found in test dataset"},
      {"input that is an evaluation", R"({"evaluation_param_ids": [3], "input_param_ids": [1, 3]})",
       standard_set(10), standard_set(5), nullptr, "Input param ID 3 not found in dataset variables"},
      {"smallest sets that pass", R"({"evaluation_param_ids": [3]})", standard_set(10), standard_set(5),
       standard_set(1), ""},
  };
  for (const auto& c : cases) {
    // The node prints while it runs. GoogleTest allows one stdout capture at a time, so each pass
    // must end its capture before the next one begins.
    testing::internal::CaptureStdout();
    SurrogateFlow flow(c.config, c.train, c.val, c.test);
    // The flow has to run before the status is read below, because the status is a result of that
    // run.
    const std::string failure = flow.failure();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(failure, c.message) << c.what;
    EXPECT_EQ(flow.node->status, c.message.empty() ? NodeStatus::COMPLETED : NodeStatus::FAILED) << c.what;
  }
}

// Ids follow column positions starting at 1, so the evaluation columns between the variables keep
// an id from being mistaken for a position among the variables.
TEST(SurrogateBase, InputSelectionFollowsTheColumnOrder) {
  // Variable columns 3, 5 and 7; the configuration names 7 and 3.
  const std::vector<Column> cols = {{"e1", 'e'}, {"e2", 'e'}, {"v3", 'x'}, {"e4", 'e'},
                                    {"v5", 'x'}, {"e6", 'e'}, {"v7", 'x'}, {"y", 'o'}};
  std::vector<std::vector<double>> rows;
  // Twelve rows clear the training minimum of ten, and the first five, reused below for
  // validation, just meet theirs.
  for (int i = 0; i < 12; ++i) rows.push_back({1, 2, double(i), 4, 5, 6, double(2 * i), double(3 * i)});
  testing::internal::CaptureStdout();
  SurrogateFlow flow(R"({"evaluation_param_ids": [8], "input_param_ids": [7, 3]})", make_set(cols, rows),
                     make_set(cols, std::vector<std::vector<double>>(rows.begin(), rows.begin() + 5)));
  auto s = flow.execute();
  testing::internal::GetCapturedStdout();
  // The configured list works as a filter and not as an ordering: [7, 3] gives {3, 7}. Code that
  // fills an input matrix must take its column order from here and not from the configuration.
  EXPECT_EQ(flow.node->trained()->variable_param_ids(), (std::vector<std::int64_t>{3, 7}));
  EXPECT_EQ(s->variable_param_ids, (std::vector<std::int64_t>{3, 7}));
  ASSERT_EQ(s->variables.size(), 2u);
  // The variable descriptions are filtered along with the ids, so index 1 is v7 and not v5, the
  // second variable of the data set.
  EXPECT_EQ(s->variables[1].name, "v7");
}

// Covers how stored statistics become an offset and a scale for each input and for the target, and
// what is printed on the way.
TEST(SurrogateBase, NormalisationParametersFromTheTrainingStatistics) {
  struct Case {
    std::string what;
    std::shared_ptr<const DatasetNormalizationInfo> info;
    // Expected parameters of evaluation 3 (none when empty x_mean).
    NormalizationParams expected;
    // The exact text between the evaluation count and the completion line.
    std::string printed;
    bool for_g = false;  // evaluation 4 has parameters too
  };
  // In the minmax case the offset is the minimum and the scale is the range. Variable 1 has 4 and
  // 4, so its zero range becomes scale 1; variable 2 has no record and gets offset 0 and scale 1;
  // the target has 2 and 12, giving 2 and 10. In the zscore case evaluation 4 has a record with
  // nothing in it, which still counts as having parameters, hence the printed 2.
  const std::vector<Case> cases = {
      {"minmax: equal min and max, missing statistics",
       normalization("minmax", {stats(1, {}, {}, 4.0, 4.0)}, {stats(3, {}, {}, 2.0, 12.0)}),
       {{4.0, 0.0}, {1.0, 1.0}, 2.0, 10.0},
       "Warning: No normalization stats for evaluation param 4\n"
       "Extracted normalization params for 1 evaluations from dataset\n"},
      {"zscore: missing deviation is 1, a stored 0 stays",
       normalization("zscore", {stats(1, 2.0, {}), stats(2, 1.0, 0.0)}, {stats(3, 10.0, 5.0), stats(4, {}, {})}),
       {{2.0, 1.0}, {1.0, 0.0}, 10.0, 5.0}, "Extracted normalization params for 2 evaluations from dataset\n", true},
      {"unsupported method", normalization("robust", {}, {stats(3, 1.0, 1.0)}), {},
       "Warning: Normalization method 'robust' not supported for denormalization.\n"},
      {"not normalised", nullptr, {},
       "Note: Dataset is not normalized. Denormalization will not be applied during prediction.\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    SurrogateFlow flow(R"({"evaluation_param_ids": [3, 4]})", standard_set(12, 0, c.info), standard_set(5));
    auto s = flow.execute();
    const std::string out = testing::internal::GetCapturedStdout();
    // Searching for one joined string requires the parts to be adjacent, so an extra or missing
    // line in between fails the case.
    EXPECT_NE(out.find("  - Evaluations to train: 2\n" + c.printed + "\nTraining Complete!"), std::string::npos)
        << c.what << "\n" << out;
    const auto& params = flow.node->trained()->normalization();
    // Having no parameters shows up in two forms: an empty map in the node's state, and an absent
    // optional in the Surrogate.
    if (c.expected.x_mean.empty()) {
      EXPECT_TRUE(params.empty()) << c.what;
      EXPECT_FALSE(s->normalization_params.has_value()) << c.what;
      continue;
    }
    // Must stop the test on failure, since at(3) below would throw for a missing key.
    ASSERT_TRUE(params.contains(3)) << c.what;
    EXPECT_EQ(params.at(3), c.expected) << c.what;
    EXPECT_EQ(params.contains(4), c.for_g) << c.what;
    ASSERT_TRUE(s->normalization_params.has_value());
    EXPECT_EQ(*s->normalization_params, params) << c.what;
  }
}

TEST(SurrogateBase, PrintsItsProgressAndBuildsTheSurrogateWithDefaultHooks) {
  testing::internal::CaptureStdout();
  // The evaluations are listed as 4 then 3, against their column order, to show below that their
  // order is kept, unlike that of the inputs.
  SurrogateFlow flow(R"({"name": "Probe", "evaluation_param_ids": [4, 3], "weight": 2})", standard_set(10),
                     standard_set(5, 3), standard_set(3, 7));
  auto s = flow.execute();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string rule(80, '=');
  // Compares the complete output, so any added line breaks it. The banner shows the node's id, s,
  // while the configured name Probe goes into the Surrogate.
  EXPECT_EQ(out, "\n" + rule + "\nSurrogate Node Execution Started: s\n" + rule +
                     "\n\nDataset Information:\n  - Training designs: 10\n  - Validation designs: 5\n"
                     "  - Test designs: 3\n  - Input variables: 2\n  - Evaluations to train: 2\n"
                     "Note: Dataset is not normalized. Denormalization will not be applied during prediction.\n"
                     "\nTraining Complete!\n  - Models trained: 2\n" +
                     rule + "\n\n");

  EXPECT_EQ(s->name, "Probe");
  EXPECT_EQ(s->description, "Surrogate model trained from node s");
  EXPECT_EQ(s->model_type, "probe_sum");
  EXPECT_EQ(s->n_training_designs, 10);
  EXPECT_EQ(s->n_validation_designs, 5);
  EXPECT_EQ(s->n_test_designs, 3);
  ASSERT_EQ(s->evaluations.size(), 2u);
  // Evaluations follow the configured order, so index 0 is id 4, the constraint.
  EXPECT_EQ(s->evaluations[0].param_id, 4);
  EXPECT_TRUE(s->evaluations[0].is_constraint);
  EXPECT_EQ(s->evaluations[0].dbid, 43);
  EXPECT_TRUE(s->evaluations[1].is_objective);
  EXPECT_EQ(s->variables[0].dbid, 101);
  EXPECT_EQ(s->variables[0].upper_bound, 4.0);
  EXPECT_EQ(s->evaluation_param_ids, (std::vector<std::int64_t>{4, 3}));
  // The default hooks contribute nothing here: no hyperparameters, no histories and, further down,
  // metrics with the name N/A and the value 0.
  EXPECT_TRUE(s->hyperparameters.empty());
  EXPECT_FALSE(s->loss_history || s->tuning_history || s->candidate_models_data);
  for (std::int64_t id : {3, 4}) {
    ASSERT_TRUE(s->training_metrics.contains(id));
    EXPECT_EQ(s->training_metrics.at(id).metric_name, "N/A");
    EXPECT_EQ(s->training_metrics.at(id).n_training_samples, 10);
    EXPECT_EQ(s->training_metrics.at(id).train_metric, 0.0);
    // The shared encoding: gzip level 6 then base64, read back to the same model.
    EXPECT_EQ(s->get_model_bytes(id).size(), sizeof(double));
  }
  EXPECT_EQ(s->registry, flow.graph->get_node("train")->outputs.find("output")->data.as_dataset()->registry());

  // Trained on normalised data before: a plain training set drops the parameters.
  testing::internal::CaptureStdout();
  // This first run has to yield parameters; otherwise their absence after the second run would
  // prove nothing.
  SurrogateFlow normalised(R"({"evaluation_param_ids": [3]})",
                           standard_set(10, 0, normalization("zscore", {}, {stats(3, 1.0, 2.0)})), standard_set(5));
  EXPECT_TRUE(normalised.execute()->normalization_params.has_value());
  normalised.graph->remove_node("train");
  // The replacement takes the same id but is a new node, so it is connected again. The surrogate
  // node itself stays, and with it whatever state the first run left behind.
  normalised.graph->add_node(std::make_shared<builtin_test::FixedNode>("train", standard_set(11)));
  normalised.connect("train", "train_dataset");
  EXPECT_FALSE(normalised.execute()->normalization_params.has_value());
  // The node's state is checked as well as the output, because stale parameters kept there would
  // still rescale later predictions.
  EXPECT_TRUE(normalised.node->trained()->normalization().empty());
  testing::internal::GetCapturedStdout();
}

TEST(SurrogateBase, ConfigurationAndMetadataRecords) {
  // Both lists default to empty; the two fields invalidate the node.
  auto c = probe_config("{}");
  // An empty input list is a valid setting that selects every variable, whereas an empty
  // evaluation list is accepted here and refused only on execution.
  EXPECT_TRUE(c->evaluation_param_ids.empty() && c->input_param_ids.empty());
  const json::object schema = ProbeSurrogateConfig::record_def().json_schema();
  const auto& props = schema.at("properties").as_object();
  EXPECT_EQ(props.at("evaluation_param_ids").at("description").as_string(),
            "List of evaluation parameter IDs to train surrogate models for");
  EXPECT_EQ(props.at("input_param_ids").at("description").as_string(),
            "List of input variable parameter IDs to use. Empty = use all variables from dataset.");

  // The metadata refuses fields it does not define and keys its metrics by text.
  json::value doc = json::parse(R"({"n_training_designs": 10, "n_validation_designs": 5, "n_variables": 1,
      "variable_names": ["a"], "variables": [{"param_id": 1, "name": "a"}], "n_models_trained": 1,
      "evaluation_param_ids": [3], "evaluation_names": ["y"],
      "training_metrics": {"3": {"param_id": 3, "n_training_samples": 10, "n_validation_samples": 5,
                                 "train_metric": 0.5, "val_metric": 0.75}},
      "available_evaluations": [{"param_id": 3, "name": "y", "is_objective": true, "is_constraint": false}]})");
  auto m = SurrogateMetadataBase::record_def().parse(doc);
  // The document gives no metric_name, so this is the record's default. It differs from the N/A
  // that the default training hook writes.
  EXPECT_EQ(m.training_metrics.find("3")->metric_name, "MSE");
  // An omitted test count stays absent and does not become 0.
  EXPECT_FALSE(m.n_test_designs.has_value());
  // The same document parsed without error just above, so the exception can only come from the
  // added field.
  doc.as_object()["surplus"] = 1;
  EXPECT_THROW(SurrogateMetadataBase::record_def().parse(doc), records::ValidationError);
}

TEST(SurrogateBase, RestoreRebuildsTheStateAndSurvivesABadModel) {
  testing::internal::CaptureStdout();
  SurrogateFlow flow(R"({"evaluation_param_ids": [3], "weight": 3})",
                     standard_set(10, 0, normalization("zscore", {stats(1, 1.0, 2.0)}, {stats(3, 10.0, 5.0)})),
                     standard_set(5));
  auto trained = flow.execute();
  testing::internal::GetCapturedStdout();

  // The configuration names no weight, so the 3 found after the restore must come from the stored
  // model.
  auto fresh = std::make_shared<ProbeSurrogateNode>("s2", probe_config(R"({"evaluation_param_ids": [3]})"));
  fresh->_restore_state_from_surrogate(trained);
  EXPECT_EQ(fresh->trained()->variable_param_ids(), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(fresh->trained()->normalization(), flow.node->trained()->normalization());
  ASSERT_TRUE(fresh->trained()->models().contains(3));
  EXPECT_EQ(model_as<SumModel>(*fresh->trained()->models().at(3)).weight, 3.0);

  // Works on a copy, which leaves the trained result intact. The replacement text holds a space
  // and an exclamation mark, neither of which belongs to the base64 alphabet.
  Surrogate broken = *trained;
  broken.serialized_models.insert_or_assign(3, "not base64!");
  testing::internal::CaptureStdout();
  // Restores into the node that already holds a good model. The failure is printed and not thrown,
  // the earlier model is dropped, and the variable ids are still set.
  fresh->_restore_state_from_surrogate(std::make_shared<const Surrogate>(broken));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(out.starts_with("Warning: Failed to deserialize models from cache: ")) << out;
  EXPECT_TRUE(fresh->trained()->models().empty());
  EXPECT_EQ(fresh->trained()->variable_param_ids(), (std::vector<std::int64_t>{1, 2}));

  // A cache hit on another training's result: the state follows the output.
  testing::internal::CaptureStdout();
  // Weight 3 was trained first, and weight 5 now replaces it in the node's state. Going back to
  // weight 3 then finds the earlier result in the cache.
  flow.node->config = probe_config(R"({"evaluation_param_ids": [3], "weight": 5})");
  flow.execute();
  EXPECT_EQ(model_as<SumModel>(*flow.node->trained()->models().at(3)).weight, 5.0);
  flow.node->config = probe_config(R"({"evaluation_param_ids": [3], "weight": 3})");
  flow.execute();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(flow.node->status, NodeStatus::CACHED);
  // If only training updated the state, the node would output the weight 3 result while still
  // holding the weight 5 model.
  EXPECT_EQ(model_as<SumModel>(*flow.node->trained()->models().at(3)).weight, 3.0);
}

TEST(SurrogateBase, AConstantTrainingInputScalesToZeroNotToADivisionByZero) {
  // The normaliser stores a deviation of 0 for a constant column and maps its
  // values to 0; new inputs for that column map to 0 as well.
  auto s = std::make_shared<Surrogate>();
  s->variable_param_ids = {1, 2};
  // The optional needs a map in it before the next line can insert through it.
  s->normalization_params = IdMap<NormalizationParams>{};
  s->normalization_params->insert_or_assign(3, NormalizationParams{{1.0, 2.0}, {2.0, 0.0}, 10.0, 5.0});
  const TrainedSurrogate trained(s, ProbeSurrogateNode::model_family(), {});
  DataMatrix X(2, 2);
  // Eigen fills row by row, so the designs are (3, 2) and (5, 7). The second column has offset 2
  // and deviation 0: plain division would give 0/0 for the first design and 5/0 for the second.
  X << 3.0, 2.0, 5.0, 7.0;
  const DataMatrix scaled = trained.normalize_input(X, 3);
  // (3 - 1) / 2 = 1, and for the second design (5 - 1) / 2 = 2.
  EXPECT_EQ(scaled(0, 0), 1.0);
  EXPECT_EQ(scaled(1, 0), 2.0);
  EXPECT_EQ(scaled(0, 1), 0.0);
  EXPECT_EQ(scaled(1, 1), 0.0);
  // Without parameters the values pass unchanged.
  EXPECT_EQ(trained.normalize_input(X, 4), X);
}

TEST(TrainedSurrogate, AStoredSurrogatePredictsThroughItsFamilyWithoutANode) {
  auto& reg = get_node_registry();
  // The registry is shared by the whole process, so it is emptied first to leave the probe as the
  // only candidate for the stored model type.
  reg.clear();
  register_probe(reg);
  testing::internal::CaptureStdout();
  // z-scored: a = 2 x + 1 and y = 5 y' + 10 in the user's units.
  SurrogateFlow flow(R"({"evaluation_param_ids": [3, 4], "weight": 2})",
                     standard_set(10, 0, normalization("zscore", {stats(1, 1.0, 2.0)}, {stats(3, 10.0, 5.0)})),
                     standard_set(5));
  auto trained = flow.execute();
  testing::internal::GetCapturedStdout();
  // As the stores keep it: its JSON form, read back.
  auto stored = std::make_shared<const Surrogate>(Surrogate::from_json(json::parse(trained->to_json())));

  // Read after the flow has built its own node, so any increase from here on would mean that the
  // predictor constructed one.
  const int nodes_before = ProbeSurrogateNode::constructed;
  const surrogate_base::SurrogatePredictor predictor(stored);
  EXPECT_EQ(predictor.node_type(), "probe_surrogate");
  EXPECT_TRUE(predictor.has_std());
  DataMatrix X(3, 2);
  // Columns follow the surrogate's variable ids, here 1 and 2.
  X << 0.5, 1.0, 3.0, -2.0, 10.0, 7.5;
  const auto with_std = predictor.predict(3, X, true);
  // Evaluation 4 has no statistics, so this call covers prediction without any rescaling, next to
  // the rescaled evaluation 3.
  const auto plain = predictor.predict(4, X, false);
  EXPECT_EQ(ProbeSurrogateNode::constructed, nodes_before);

  // What the node's own evaluate answers, bit for bit; the deviation scaled
  // by the target's.
  EvaluationRequest request;
  request.variables.is_batch = true;
  // The node takes each design as a map from id to value, so the matrix rows are unpacked into
  // that form, in the same order.
  for (Eigen::Index r = 0; r < X.rows(); ++r) {
    IdMap<double> design;
    design.insert_or_assign(1, X(r, 0));
    design.insert_or_assign(2, X(r, 1));
    request.variables.designs.push_back(std::move(design));
  }
  const auto answers = flow.node->evaluate(request).predictions.designs;
  ASSERT_TRUE(with_std.std.has_value());
  for (Eigen::Index r = 0; r < X.rows(); ++r) {
    const auto i = static_cast<std::size_t>(r);
    // Comparing bits is stricter than comparing values, as it tells 0.0 from -0.0. Both routes
    // must therefore do the same arithmetic in the same order.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(with_std.mean(r)), std::bit_cast<std::uint64_t>(answers[i].at(3))) << r;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(plain.mean(r)), std::bit_cast<std::uint64_t>(answers[i].at(4))) << r;
    // The probe's deviation of 0.25 is multiplied by the target scale 5, giving 1.25. The offset
    // 10 is not added, since a shift does not change a spread.
    EXPECT_EQ((*with_std.std)(r), 0.25 * 5.0) << r;
  }
  // Worked by hand for the first design: 0.5 becomes (0.5 - 1) / 2 = -0.25, while 1.0 passes
  // unchanged for lack of statistics. The sum 0.75 times weight 2 is 1.5, and 10 + 5 * 1.5 = 17.5.
  EXPECT_EQ(with_std.mean(0), 10.0 + 5.0 * 2.0 * ((0.5 - 1.0) / 2.0 + 1.0));

  // Several threads predicting at once read the same models and agree.
  std::vector<std::thread> threads;
  // One counter per thread, so no two threads write the same element and no lock is needed.
  std::vector<int> differing(4, 0);
  // The index is captured by value because the loop goes on changing t while the threads run.
  for (std::size_t t = 0; t < differing.size(); ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 200; ++k)
        if (predictor.predict(3, X, true).mean != with_std.mean) ++differing[t];
    });
  // The counters may be read only after every thread has finished.
  for (auto& t : threads) t.join();
  EXPECT_EQ(differing, std::vector<int>(differing.size(), 0));

  // Unreadable models and an unregistered family are refused with a reason.
  Surrogate broken = *stored;
  broken.serialized_models.insert_or_assign(4, "not base64!");
  testing::internal::CaptureStdout();
  // Caught by hand so that the message can be compared; an exception of another type escapes and
  // fails the test.
  try {
    surrogate_base::SurrogatePredictor p(std::make_shared<const Surrogate>(broken));
    ADD_FAILURE() << "an unreadable model predicted";
  } catch (const ValueError& e) {
    // Only model 4 was damaged, yet evaluation 3 is named. One unreadable entry leaves no models
    // at all, as in the restore test, so the first evaluation is already without one.
    EXPECT_EQ(std::string(e.what()), "The surrogate's model for evaluation 3 cannot be read by node type 'probe_surrogate'");
  }
  EXPECT_TRUE(testing::internal::GetCapturedStdout().starts_with("Warning: Failed to deserialize models from cache: "));
  // The stored surrogate is intact, so the empty registry is the only reason for the refusal. It
  // also leaves no probe registration behind for later tests.
  reg.clear();
  try {
    surrogate_base::SurrogatePredictor p(stored);
    ADD_FAILURE() << "a family of no registered node type predicted";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "No registered surrogate node type trains models of type 'probe_sum'");
  }
}
