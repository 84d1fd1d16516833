/*
 * Checks the registry that numbers parameters and finds them by id, name, role or database id, and
 * the JSON lists it is written to and read from. Registering a parameter returns its id, and the
 * lookups and role queries then work on that id. Writing and reading both take a RegistryForm,
 * which decides which members are carried and which must be present. Reading keeps the stored ids
 * and their order, and numbering goes on from the highest one. Input that does not fit is refused
 * with a ValueError that names the place.
 */
#include "zalvek_tarnova/models/parameter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarnova {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// next_id only tells the coming id and does not use it up: it says 1, two parameters take 1 and 2,
// and then it says 3.
TEST(ParameterRegistry, HandsOutIdsFromOneAndFindsFirstByName) {
  ParameterRegistry reg;
  EXPECT_EQ(reg.next_id(), 1);
  EXPECT_EQ(reg.add_parameter("x", ParameterType::DESIGN_VARIABLE), 1);
  EXPECT_EQ(reg.add_parameter("x", ParameterType::EVALUATION), 2);
  EXPECT_EQ(reg.next_id(), 3);
  ASSERT_NE(reg.get_parameter_by_name("x"), nullptr);
  // Both parameters are called x, which is allowed. The type shows that the first registered is
  // the one found.
  EXPECT_EQ(reg.get_parameter_by_name("x")->type, ParameterType::DESIGN_VARIABLE);
  EXPECT_EQ(reg.get_parameter_by_name("X"), nullptr);
  // Id 0 is never handed out. Asking for it gives null or false and does not throw.
  EXPECT_EQ(reg.get_parameter(0), nullptr);
  EXPECT_FALSE(reg.is_variable(0));
  EXPECT_FALSE(reg.is_flag(0));
}

// v is marked as an objective and f as a constraint, but neither is an evaluation, so the marks
// have no effect and both stay out of those lists. A parameter with both marks appears in both
// lists, and one with none only among the evaluations.
TEST(ParameterRegistry, RoleQueriesHonourMarksOnlyOnEvaluations) {
  ParameterRegistry reg;
  const auto v = reg.add_parameter("v", ParameterType::DESIGN_VARIABLE, {.is_objective = true});
  const auto both = reg.add_parameter("both", ParameterType::EVALUATION, {.is_objective = true, .is_constraint = true});
  const auto plain = reg.add_parameter("plain", ParameterType::EVALUATION);
  const auto con = reg.add_parameter("con", ParameterType::EVALUATION, {.is_constraint = true});
  const auto f = reg.add_parameter("f", ParameterType::FLAG, {.is_constraint = true});
  EXPECT_THAT(reg.get_variable_ids(), ElementsAre(v));
  EXPECT_THAT(reg.get_evaluation_ids(), ElementsAre(both, plain, con));
  EXPECT_THAT(reg.get_objective_ids(), ElementsAre(both));
  EXPECT_THAT(reg.get_constraint_ids(), ElementsAre(both, con));
  EXPECT_THAT(reg.get_flag_ids(), ElementsAre(f));
  EXPECT_TRUE(reg.is_evaluation(plain));
  EXPECT_FALSE(reg.is_evaluation(v));
  // An id that was never registered answers false, as 0 does.
  EXPECT_FALSE(reg.is_flag(99));
}

// Two parameters share database id 42, and the one registered first is returned. The result pairs
// the registry id with the parameter, and is empty when nothing matches.
TEST(ParameterRegistry, FindsByZalvekDbid) {
  ParameterRegistry reg;
  reg.add_parameter("a", ParameterType::DESIGN_VARIABLE);
  const auto b = reg.add_parameter("b", ParameterType::EVALUATION, {.zalvek_dbid = 42});
  reg.add_parameter("c", ParameterType::EVALUATION, {.zalvek_dbid = 42});
  auto hit = reg.get_parameter_by_zalvek_dbid(42);
  // An assertion, because the lines below read through the result and could not do so if it were
  // empty.
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->first, b);
  EXPECT_EQ(hit->second->name, "b");
  EXPECT_FALSE(reg.get_parameter_by_zalvek_dbid(7));
}

TEST(Parameter, TextForm) {
  struct Case {
    Parameter p;
    std::string text;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The range is printed only for a design variable with both bounds set: w has one bound and e is
  // an evaluation, so neither shows any. A NaN bound counts as set and prints as nan. Whole
  // numbers keep a decimal place, so 2 becomes 2.0.
  const std::vector<Case> cases = {
      {{.name = "Length", .type = ParameterType::DESIGN_VARIABLE, .lower_bound = 0.5, .upper_bound = 2},
       "Length [0.5, 2.0] (design_variable)"},
      {{.name = "Drag", .type = ParameterType::EVALUATION}, "Drag (evaluation)"},
      {{.name = "w", .type = ParameterType::DESIGN_VARIABLE, .lower_bound = 1}, "w (design_variable)"},
      {{.name = "e", .type = ParameterType::EVALUATION, .lower_bound = 0, .upper_bound = 1}, "e (evaluation)"},
      {{.name = "g|W", .type = ParameterType::DESIGN_VARIABLE, .lower_bound = 1e-5, .upper_bound = nan},
       "g|W [1e-05, nan] (design_variable)"},
      {{.name = "ok", .type = ParameterType::FLAG}, "ok (flag)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.p.to_string(), c.text);
}

TEST(RegistryListForm, ReadKeepsStoredIdsAndOrder) {
  auto reg = ParameterRegistry::from_json(json::parse(R"({"parameters": [
      {"id": 7, "name": "b", "type": "evaluation", "is_objective": true},
      {"id": 3, "name": "a", "type": "design_variable", "lower_bound": 0, "upper_bound": 2.5}]})"),
                                          RegistryForm::DataSetJson);
  // Iteration follows the stored order, 7 before 3, and is not sorted by id.
  std::vector<std::int64_t> order;
  for (const auto& [id, p] : reg->parameters()) order.push_back(id);
  EXPECT_THAT(order, ElementsAre(7, 3));
  // The next id is one above the highest stored, 7 + 1 = 8. Going by the last entry would give 4,
  // and later additions would in time run into 7.
  EXPECT_EQ(reg->next_id(), 8);
  EXPECT_EQ(reg->get_parameter(3)->upper_bound, 2.5);
  EXPECT_EQ(reg->get_parameter(3)->lower_bound, 0.0);
  // This entry has no is_objective member, which in this form reads as false.
  EXPECT_FALSE(reg->get_parameter(3)->is_objective);
  EXPECT_TRUE(reg->get_parameter(7)->is_objective);
  EXPECT_EQ(reg->add_parameter("c", ParameterType::FLAG), 8);

  auto empty = ParameterRegistry::from_json(json::parse(R"({"parameters": []})"), RegistryForm::Surrogate);
  // With no stored ids, numbering starts at 1 as in a new registry.
  EXPECT_EQ(empty->next_id(), 1);
  EXPECT_TRUE(empty->parameters().empty());
}

TEST(RegistryListForm, VariantsCarryTheirOwnMember) {
  ParameterRegistry reg;
  // Kept in a variable because the copies read back at the end are compared with it.
  boost::json::object meta{{"src", "pool"}};
  reg.add_parameter("a", ParameterType::DESIGN_VARIABLE,
                    {.lower_bound = 1, .unit = "mm", .description = "d", .metadata = meta, .zalvek_dbid = 5});
  reg.add_parameter("b", ParameterType::EVALUATION);

  const auto js = reg.to_json(RegistryForm::DataSetJson);
  // The whole text is compared, so the order of members counts too. Values that were never set are
  // written as null and not left out, and a bound given as 1 is written as 1.0.
  EXPECT_EQ(json::serialize(js),
            R"({"parameters":[{"id":1,"name":"a","type":"design_variable","lower_bound":1.0,"upper_bound":null,)"
            R"("is_objective":false,"is_constraint":false,"metadata":{"src":"pool"}},)"
            R"({"id":2,"name":"b","type":"evaluation","lower_bound":null,"upper_bound":null,)"
            R"("is_objective":false,"is_constraint":false,"metadata":null}]})");
  const auto db = reg.to_json(RegistryForm::DataSetDatabase);
  EXPECT_EQ(db.at("parameters").at(0).as_object().size(), 8u);  // the seven and the metadata
  EXPECT_TRUE(db.at("parameters").at(1).at("metadata").is_null());
  const auto sur = reg.to_json(RegistryForm::Surrogate);
  // Only parameter a was given a database id. For b the member is still there and holds null.
  EXPECT_EQ(sur.at("parameters").at(0).at("zalvek_dbid"), 5);
  EXPECT_TRUE(sur.at("parameters").at(1).at("zalvek_dbid").is_null());

  // Unit and description are in no variant; the database id only in the
  // surrogate one; the metadata in every one.
  auto back = ParameterRegistry::from_json(js, RegistryForm::DataSetJson);
  // Refers into the registry held by back, which must outlive the checks on a.
  const Parameter& a = *back->get_parameter(1);
  EXPECT_FALSE(a.unit);
  EXPECT_FALSE(a.description);
  EXPECT_FALSE(a.zalvek_dbid);
  EXPECT_EQ(a.metadata, meta);
  // The registry read here is a temporary that lasts until the end of the full expression, long
  // enough for the comparison but not for keeping the pointer.
  EXPECT_EQ(ParameterRegistry::from_json(sur, RegistryForm::Surrogate)->get_parameter(1)->zalvek_dbid, 5);
  EXPECT_EQ(ParameterRegistry::from_json(db, RegistryForm::DataSetDatabase)->get_parameter(1)->metadata, meta);
  EXPECT_EQ(ParameterRegistry::from_json(sur, RegistryForm::Surrogate)->get_parameter(1)->metadata, meta);
}

// Each case names the form it is read in, because the forms differ in what they require.
TEST(RegistryListForm, MalformedFormsFailWithAReason) {
  struct Case {
    const char* json;
    RegistryForm form;
    const char* message_part;
  };
  // The path in a message gives the member and its place in the list, as in parameters.0.id. The
  // id "1" is refused, not converted from text, and 1.5 is not rounded. A missing is_constraint is
  // an error in the database form, while the plain data set form reads entries without it.
  const std::vector<Case> cases = {
      {R"([])", RegistryForm::DataSetJson, "Input should be a valid dictionary"},
      {R"({})", RegistryForm::DataSetJson, "parameters\n  Field required"},
      {R"({"parameters": [{"id": 1, "name": "a", "type": "input"}]})", RegistryForm::DataSetJson,
       "'input' is not a valid ParameterType"},
      {R"({"parameters": [{"id": "1", "name": "a", "type": "flag"}]})", RegistryForm::DataSetJson,
       "parameters.0.id\n  Input should be a valid integer"},
      {R"({"parameters": [{"id": 1.5, "name": "a", "type": "flag"}]})", RegistryForm::DataSetJson,
       "parameters.0.id\n  Input should be a valid integer"},
      {R"({"parameters": [{"id": 1, "type": "flag"}]})", RegistryForm::DataSetJson,
       "parameters.0.name\n  Field required"},
      {R"({"parameters": [{"id": 1, "name": "a", "type": "flag", "lower_bound": "0"}]})", RegistryForm::Surrogate,
       "parameters.0.lower_bound\n  Input should be a valid number"},
      {R"({"parameters": [{"id": 1, "name": "a", "type": "flag", "metadata": [1]}]})", RegistryForm::DataSetJson,
       "parameters.0.metadata\n  Input should be a valid dictionary"},
      {R"({"parameters": [{"id": 1, "name": "a", "type": "flag", "is_objective": false}]})",
       RegistryForm::DataSetDatabase, "parameters.0.is_constraint\n  Field required"},
      {R"({"parameters": [{"id": 0, "name": "a", "type": "flag"}]})", RegistryForm::DataSetJson, "id 0 is reserved"},
  };
  for (const auto& c : cases) {
    try {
      ParameterRegistry::from_json(json::parse(c.json), c.form);
      // Reached only if the bad form was accepted. It records the failure with the offending text
      // and lets the other cases run.
      ADD_FAILURE() << "accepted " << c.json;
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message_part)) << c.json;
    }
  }
}

}  // namespace
}  // namespace tarnova
