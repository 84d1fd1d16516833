/*
 * Checks a surrogate record from three sides: its accessors and summary, its own JSON text written
 * and read back, and the published schema for that text. Tests that need an instance take a fresh
 * one from a shared builder, so changes made in one test do not reach another. The builder
 * registers three parameters in a fixed order, and literals such as "3" in JSON keys and error
 * paths rest on the ids this yields. Malformed input is made by editing the text of a good record,
 * which ties those cases to the exact serialised form.
 */
#include "zalvek_tarnova/models/surrogate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "record_shape.h"

namespace tarnova {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Registration order gives a, b and f the ids 1, 2 and 3. Other tests write these numbers out, so
// a parameter added ahead of them would break the literals. a has only an upper bound and b only a
// lower one, which the bounds test needs.
Surrogate sample() {
  Surrogate s;
  s.name = "s";
  s.model_type = "gp";
  s.n_training_designs = 80;
  s.n_validation_designs = 20;
  const auto a = s.registry->add_parameter("a", ParameterType::DESIGN_VARIABLE, {.upper_bound = 5, .zalvek_dbid = 11});
  const auto b = s.registry->add_parameter("b", ParameterType::DESIGN_VARIABLE, {.lower_bound = 2});
  const auto f = s.registry->add_parameter("f", ParameterType::EVALUATION, {.is_objective = true, .zalvek_dbid = 13});
  s.variables = {{.param_id = a, .name = "a", .upper_bound = 5, .dbid = 11}, {.param_id = b, .name = "b", .lower_bound = 2}};
  s.variable_param_ids = {a, b};
  s.evaluations = {{.param_id = f, .name = "f", .is_objective = true}};
  s.evaluation_param_ids = {f};
  // The id is both the map key and a member of the value. A malformed case drops the inner one and
  // expects it reported as missing, so the key does not fill it in.
  s.training_metrics.insert_or_assign(
      f, {.param_id = f, .n_training_samples = 80, .n_validation_samples = 20, .train_metric = 0.5, .val_metric = 0.25});
  s.hyperparameters = {{"length_scale", 1.5}};
  s.loss_history = std::vector<boost::json::object>{boost::json::object{{"epoch", 1}}};
  return s;
}

TEST(Surrogate, ModelBytesRoundTrip) {
  Surrogate s = sample();
  // Zero bytes at the start and in the middle, and a 255, show that the bytes are neither cut at a
  // zero nor treated as text.
  const std::vector<std::uint8_t> bytes{0, 1, 2, 255, 0, 0, 7};
  const auto before = s.updated_date;
  s.set_model_bytes(3, bytes);
  EXPECT_EQ(s.get_model_bytes(3), bytes);
  EXPECT_GE(s.updated_date, before);
  s.set_model_bytes(3, std::vector<std::uint8_t>{9});
  EXPECT_EQ(s.n_models(), 1u);
  EXPECT_THAT(s.get_model_bytes(3), ElementsAre(9));
  try {
    s.get_model_bytes(4);
    ADD_FAILURE();
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "No model found for param_id 4");
  }
}

TEST(Surrogate, ModelsAndNormalizationFlags) {
  Surrogate s = sample();
  EXPECT_EQ(s.n_models(), 0u);
  // The closing brace in the pattern also pins has_models as the last member written.
  EXPECT_THAT(s.to_json(), HasSubstr(R"("has_models":false})"));
  EXPECT_FALSE(s.summary().at("has_normalization").as_bool());

  s.normalization_params.emplace();  // present but empty
  // The JSON form writes an engaged but empty map as null, while the summary still counts it as
  // present.
  EXPECT_THAT(s.to_json(), HasSubstr(R"("normalization_params":null)"));
  EXPECT_TRUE(s.summary().at("has_normalization").as_bool());

  s.set_model_bytes(3, std::vector<std::uint8_t>{1});
  EXPECT_THAT(s.to_json(), HasSubstr(R"("has_models":true})"));
  // Comparing the whole text fixes the member order too. n_test_designs is null because the
  // builder leaves it unset.
  EXPECT_EQ(json::serialize(s.summary()),
            R"({"name":"s","model_type":"gp","n_training_designs":80,"n_validation_designs":20,)"
            R"("n_test_designs":null,"n_variables":2,"n_evaluations":1,"n_models":1,)"
            R"("variable_names":["a","b"],"evaluation_names":["f"],"has_normalization":true})");
}

TEST(Surrogate, VariableBoundsFallBackToUnitInterval) {
  const auto [lo, hi] = sample().get_variable_bounds();
  // Each missing side is filled by itself: a gives 0 to 5 and b gives 2 to 1, so the default upper
  // bound is not raised to meet a larger lower one.
  EXPECT_THAT(lo, ElementsAre(0.0, 2.0));
  EXPECT_THAT(hi, ElementsAre(5.0, 1.0));
}

TEST(Surrogate, JsonRoundTripKeepsEverything) {
  Surrogate s = sample();
  s.set_model_bytes(3, std::vector<std::uint8_t>{1, 2, 3});
  s.normalization_params.emplace();
  s.normalization_params->insert_or_assign(3, {.x_mean = {0.5, 1}, .x_std = {2, 3}, .y_mean = 4, .y_std = 5});
  s.n_test_designs = 7;
  const std::string text = s.to_json();
  const Surrogate back = Surrogate::from_json(json::parse(text));
  // Equal text covers members that the checks below do not name, as far as to_json writes them.
  EXPECT_EQ(back.to_json(), text);
  EXPECT_EQ(back.get_model_bytes(3), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(back.registry->get_parameter(1)->zalvek_dbid, 11);
  // Both sides are dereferenced so that the contents of the registries are compared, not their
  // addresses.
  EXPECT_EQ(*back.registry, *s.registry);
  EXPECT_EQ(back.variables, s.variables);
  EXPECT_EQ(back.training_metrics, s.training_metrics);
  EXPECT_EQ(back.normalization_params, s.normalization_params);
}

TEST(Surrogate, MalformedFormsFailWithAReason) {
  const std::string good = sample().to_json();
  struct Case {
    std::string from, to, message_part;
  };
  // Each case replaces the first match of `from` and looks for `message_part`, which for a bad
  // member is its path, a line break, two spaces and the reason. The unknown parameter type is
  // expected by its reason alone.
  const std::vector<Case> cases = {
      {R"("name":"s",)", "", "name\n  Field required"},
      {R"("serialized_models":{})", R"("serialized_models":{"x":"AA=="})",
       "serialized_models.x\n  Input should be a valid integer"},
      {R"("serialized_models":{})", R"("serialized_models":{"1":5})",
       "serialized_models.1\n  Input should be a valid string"},
      {R"("variables":[{"param_id":1,)", R"("variables":[{"param_id":"1",)",
       "variables.0.param_id\n  Input should be a valid integer"},
      {R"("training_metrics":{"3":{"param_id":3,)", R"("training_metrics":{"3":{)",
       "training_metrics.3.param_id\n  Field required"},
      {R"("loss_history":[{"epoch":1}])", R"("loss_history":[1])",
       "loss_history.0\n  Input should be a valid dictionary"},
      {R"("type":"design_variable")", R"("type":"variable")", "'variable' is not a valid ParameterType"},
      {R"("created_date":")", R"("created_date":"x)", "created_date\n  Input should be a valid datetime"},
  };
  for (const auto& c : cases) {
    std::string text = good;
    const auto at = text.find(c.from);
    // A pattern that no longer occurs in the serialised text stops the test here; otherwise
    // replace would be given npos and throw std::out_of_range.
    ASSERT_NE(at, std::string::npos) << c.from;
    text.replace(at, c.from.size(), c.to);
    try {
      Surrogate::from_json(json::parse(text));
      ADD_FAILURE() << "accepted " << c.to;
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message_part));
    }
  }
}

TEST(SurrogateSchema, PublishedShape) {
  const auto s = SurrogateSchema::record_def().json_schema();
  // Property and required lists are compared in order, nested definitions by name in any order.
  // VariableDomain has empty lists because it is an enumeration, for which the helper looks for
  // "enum" instead.
  testing_shape::expect_shapes(
      s, {{"SurrogateSchema",
           {"type", "name", "description", "created_date", "updated_date", "model_type", "n_training_designs",
            "n_validation_designs", "n_test_designs", "n_variables", "n_evaluations", "variables",
            "variable_param_ids", "evaluations", "evaluation_param_ids", "training_metrics", "hyperparameters",
            "loss_history", "tuning_history", "candidate_models_data", "registry", "has_models"},
           {"name", "created_date", "updated_date", "model_type", "n_training_designs", "n_validation_designs",
            "n_variables", "n_evaluations", "variables", "variable_param_ids", "evaluations", "evaluation_param_ids",
            "training_metrics", "registry"}},
          {"SurrogateVariableInfo",
           {"param_id", "name", "lower_bound", "upper_bound", "dbid", "domain", "levels"},
           {"param_id", "name"}},
          {"SurrogateEvaluationInfo",
           {"param_id", "name", "is_objective", "is_constraint", "dbid"},
           {"param_id", "name"}},
          {"SurrogateTrainingMetrics",
           {"param_id", "n_training_samples", "n_validation_samples", "train_metric", "val_metric", "metric_name",
            "additional_metrics"},
           {"param_id", "n_training_samples", "n_validation_samples", "train_metric", "val_metric"}},
          {"SurrogateRegistrySchema", {"parameters"}, {"parameters"}},
          {"SurrogateParameterSchema",
           {"id", "name", "type", "lower_bound", "upper_bound", "is_objective", "is_constraint", "zalvek_dbid",
            "metadata"},
           {"id", "name", "type", "is_objective", "is_constraint"}},
          {"VariableDomain", {}, {}}});
  const auto& props = s.at("properties");
  EXPECT_EQ(props.at("type").at("const"), "Surrogate");
  EXPECT_EQ(props.at("training_metrics").at("additionalProperties").at("$ref"), "#/$defs/SurrogateTrainingMetrics");
  EXPECT_EQ(props.at("hyperparameters").at("default"), json::object{});
  EXPECT_EQ(props.at("has_models").at("default"), true);
  EXPECT_EQ(props.at("loss_history").at("anyOf").at(0).at("items").at("type"), "object");
  const auto& metrics = s.at("$defs").at("SurrogateTrainingMetrics").at("properties");
  EXPECT_EQ(metrics.at("metric_name").at("default"), "MSE");
}

// The record is its own JSON form: what it writes it reads back member for
// member, the encoded models and normalisation parameters included, although
// the published description leaves those two out. Map keys stay integer ids.
TEST(SurrogateSchema, DescribesTheJsonForm) {
  Surrogate s = sample();
  s.set_model_bytes(3, std::vector<std::uint8_t>{1, 2, 3});
  // A second entry, under a two-digit id and with additional metrics, takes that member through
  // the round trip; the builder's entry leaves it unset.
  s.training_metrics.insert_or_assign(
      12, {.param_id = 12, .n_training_samples = 1, .n_validation_samples = 1, .train_metric = 1, .val_metric = 2,
           .additional_metrics = json::object{{"r2", 0.5}}});
  const auto form = json::parse(s.to_json()).as_object();
  const auto published = records::parse<SurrogateSchema>(form);
  EXPECT_TRUE(published.training_metrics.contains(12));
  EXPECT_EQ(published.registry->get_parameter(1)->zalvek_dbid, 11);
  EXPECT_EQ(records::to_json(published), json::value(form));
  const auto props = SurrogateSchema::record_def().json_schema().at("properties").as_object();
  EXPECT_FALSE(props.contains("serialized_models"));
  EXPECT_FALSE(props.contains("normalization_params"));

  auto bad_key = form;
  bad_key["training_metrics"].as_object()["x"] = bad_key["training_metrics"].as_object()["12"];
  try {
    records::parse<SurrogateSchema>(bad_key);
    ADD_FAILURE() << "accepted a key that is not an id";
  } catch (const records::ValidationError& e) {
    // Exactly one issue is expected, located at the key: "x" cannot become an integer id, and the
    // entry below it is not reported.
    ASSERT_EQ(e.issues().size(), 1u);
    EXPECT_EQ(e.issues()[0].type, "int_parsing");
    EXPECT_EQ(json::value(e.issues()[0].loc), (json::array{"training_metrics", "x"}));
  }
}
}  // namespace
}  // namespace tarnova
