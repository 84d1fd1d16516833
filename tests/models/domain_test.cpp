// Design-variable domains: read from a parameter's metadata (and refused
// when malformed), the values each admits, and the domain kept by every form
// a registry and a surrogate are written in, while older forms without it
// read as continuous.
#include "zalvek_tarnova/models/domain.h"

#include <gtest/gtest.h>

#include <cmath>

#include "zalvek_tarnova/models/parameter.h"
#include "zalvek_tarnova/models/surrogate.h"
#include "zalvek_tarnova/platform/errors.h"

namespace tarnova {
namespace {

// Returns the object by value, since the parsed value it comes from does not outlive the call.
boost::json::object meta(std::string_view text) { return json::parse(text).as_object(); }

// Runs a table of metadata texts. Where error is set the text must be refused and the kind and
// levels of the case are not looked at. Otherwise the domain is read, written into another object
// and read again.
TEST(VariableDomain, ReadsWhatMetadataSaysAndRefusesWhatItCannotMean) {
  struct Case {
    const char* metadata;
    DomainKind kind;
    std::vector<std::string> levels;
    const char* error;  // part of the message, or null
  };
  // A missing, null or "continuous" domain all mean continuous. A categorical one needs a list
  // that is not empty, with distinct, non-empty texts. Levels beside an integer domain are
  // refused, while levels with no domain at all are ignored.
  const Case cases[] = {
      {R"({})", DomainKind::continuous, {}, nullptr},
      {R"({"source": "pool"})", DomainKind::continuous, {}, nullptr},
      {R"({"domain": null})", DomainKind::continuous, {}, nullptr},
      {R"({"domain": "continuous"})", DomainKind::continuous, {}, nullptr},
      {R"({"domain": "integer"})", DomainKind::integer, {}, nullptr},
      {R"({"domain": "categorical", "levels": ["steel", "aluminium"]})", DomainKind::categorical,
       {"steel", "aluminium"}, nullptr},
      {R"({"domain": "discrete"})", {}, {}, "domain must be continuous, integer or categorical, not 'discrete'"},
      {R"({"domain": 3})", {}, {}, "domain must be continuous, integer or categorical"},
      {R"({"domain": "categorical"})", {}, {}, "is categorical and needs a list of level names"},
      {R"({"domain": "categorical", "levels": []})", {}, {}, "is categorical and needs a list of level names"},
      {R"({"domain": "categorical", "levels": ["a", "a"]})", {}, {}, "level 'a' is listed twice"},
      {R"({"domain": "categorical", "levels": ["a", 2]})", {}, {}, "every level must be a non-empty text"},
      {R"({"domain": "integer", "levels": ["a"]})", {}, {}, "has levels but no categorical domain"},
      // Levels alone claim no domain: they may mean something else to their writer.
      {R"({"levels": ["a"]})", DomainKind::continuous, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.metadata);
    if (c.error) {
      try {
        (void)VariableDomain::from_metadata(meta(c.metadata), "material");
        // This records a failure without leaving the test, so the remaining cases still run.
        ADD_FAILURE() << "accepted";
      } catch (const ValueError& e) {
        // The message has to name the variable as well as the reason, because metadata is read for
        // one parameter among many.
        EXPECT_NE(std::string(e.what()).find("Variable 'material'"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
      continue;
    }
    const VariableDomain d = VariableDomain::from_metadata(meta(c.metadata), "material");
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.levels, c.levels);
    // Written back, it reads the same, and the other members stay.
    boost::json::object out{{"source", "pool"}};
    // write_to changes the object it is given and does not replace it, so the unrelated source
    // member must survive.
    d.write_to(out);
    EXPECT_EQ(VariableDomain::from_metadata(out, "material"), d);
    EXPECT_EQ(out.at("source"), "pool");
    // Continuous is expressed by leaving the domain member out, even when it was read from an
    // explicit "continuous".
    EXPECT_EQ(out.contains("domain"), !d.is_continuous());
  }
  // A continuous domain written over a categorical one removes its levels,
  // and leaves levels that never belonged to a domain.
  boost::json::object was = meta(R"({"domain": "categorical", "levels": ["a", "b"]})");
  // Writing also erases: both members go, which leaves the object empty.
  VariableDomain{}.write_to(was);
  EXPECT_TRUE(was.empty());
  boost::json::object other = meta(R"({"levels": 3})");
  VariableDomain{}.write_to(other);
  EXPECT_EQ(other.at("levels"), 3);
}

TEST(VariableDomain, AdmitsTheValuesOfItsKind) {
  // A default-constructed domain is continuous.
  const VariableDomain continuous, integer{DomainKind::integer, {}},
      categorical{DomainKind::categorical, {"a", "b", "c"}};
  struct Case {
    double value;
    bool continuous, integer, categorical;
  };
  // A categorical value is the position of a level, so three levels admit 0, 1 and 2 but not 3, -1
  // or 0.5. An integer domain takes any whole number here, negative ones too. NaN and infinity are
  // refused by all three kinds, the continuous one included.
  const Case cases[] = {
      {0.0, true, true, true},    {2.0, true, true, true},     {3.0, true, true, false},
      {-1.0, true, true, false},  {0.5, true, false, false},   {-7.0, true, true, false},
      {NAN, false, false, false}, {INFINITY, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(continuous.admits(c.value), c.continuous);
    EXPECT_EQ(integer.admits(c.value), c.integer);
    EXPECT_EQ(categorical.admits(c.value), c.categorical);
  }
  // Codes count from 0, so the second level has code 1. Names are matched by case, and an unknown
  // name gives an empty result.
  EXPECT_EQ(categorical.level_code("b"), 1u);
  EXPECT_FALSE(categorical.level_code("B"));
}

TEST(VariableDomain, EveryRegistryFormAndTheSurrogateKeepIt) {
  ParameterRegistry reg;
  // The bounds 0 to 2 are the codes of the three levels.
  const auto material = reg.add_parameter(
      "material", ParameterType::DESIGN_VARIABLE,
      {.lower_bound = 0, .upper_bound = 2,
       .metadata = meta(R"({"domain": "categorical", "levels": ["steel", "aluminium", "composite"]})")});
  const auto stiffeners =
      reg.add_parameter("stiffeners", ParameterType::DESIGN_VARIABLE,
                        {.lower_bound = 2, .upper_bound = 12, .metadata = meta(R"({"domain": "integer"})")});
  const auto length = reg.add_parameter("length", ParameterType::DESIGN_VARIABLE, {.lower_bound = 1, .upper_bound = 3});
  // A form has to be read with the same RegistryForm it was written in. Ids survive the trip, so
  // the ids handed out above also find the parameters in the copy.
  for (const RegistryForm form : {RegistryForm::DataSetJson, RegistryForm::DataSetDatabase, RegistryForm::Surrogate}) {
    SCOPED_TRACE(static_cast<int>(form));
    const auto back = ParameterRegistry::from_json(reg.to_json(form), form);
    EXPECT_EQ(domain_of(*back->get_parameter(material)), domain_of(*reg.get_parameter(material)));
    EXPECT_EQ(domain_of(*back->get_parameter(stiffeners)).kind, DomainKind::integer);
    EXPECT_TRUE(domain_of(*back->get_parameter(length)).is_continuous());
  }

  Surrogate s;
  s.name = "mixed";
  s.model_type = "gaussian_process";
  // The surrogate gets its own copy of the registry, not a share in the local one.
  s.registry = std::make_shared<ParameterRegistry>(reg);
  for (const auto id : {material, stiffeners, length}) {
    // The domain is now held twice, in the surrogate's variable and in the metadata of its
    // registry. Both copies are checked after the round trip.
    SurrogateVariableInfo v{.param_id = id, .name = reg.get_parameter(id)->name};
    v.set_domain(domain_of(*reg.get_parameter(id)));
    s.variables.push_back(v);
    // Filled in step with variables, so the same position in both lists means the same parameter.
    s.variable_param_ids.push_back(id);
  }
  const auto js = json::parse(s.to_json());
  const Surrogate back = Surrogate::from_json(js);
  EXPECT_EQ(back.variables, s.variables);
  EXPECT_EQ(back.variables[0].variable_domain().levels, (std::vector<std::string>{"steel", "aluminium", "composite"}));
  EXPECT_EQ(back.variables[1].variable_domain().kind, DomainKind::integer);
  // In a surrogate's variable a continuous domain is written as an explicit null, unlike in
  // metadata, where the member is left out. Index 2 is length, the third variable pushed.
  EXPECT_TRUE(js.at("variables").at(2).at("domain").is_null());
  EXPECT_EQ(domain_of(*back.registry->get_parameter(material)), domain_of(*reg.get_parameter(material)));
}

TEST(VariableDomain, OlderFormsWithoutItReadAsContinuous) {
  // A stored data set's registry and a surrogate's variables as written before domains.
  const auto db = ParameterRegistry::from_json(
      json::parse(R"({"parameters": [{"id": 1, "name": "x", "type": "design_variable", "lower_bound": 0,
                          "upper_bound": 1, "is_objective": false, "is_constraint": false}]})"),
      RegistryForm::DataSetDatabase);
  // The stored parameter has no metadata member at all, and that must read as continuous instead
  // of being refused.
  EXPECT_TRUE(domain_of(*db->get_parameter(1)).is_continuous());
  const auto v = json::parse(R"({"param_id": 1, "name": "x", "lower_bound": 0, "upper_bound": 1})");
  // Here the variable lacks the domain member itself. Its absence has to mean the same as the null
  // written today.
  EXPECT_TRUE(records::parse<SurrogateVariableInfo>(v).variable_domain().is_continuous());
}

}  // namespace
}  // namespace tarnova
