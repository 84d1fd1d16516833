// The node types of the first study through the engine: DOE Sampler,
// Calculator, Expression Filter, Dataset Split, Dataset Summary.
#include <algorithm>
#include <numbers>
#include <set>

#include "builtin_fixtures.h"
#include "support/tasks.h"
#include "zalvek_tarnova/models/domain.h"
#include "zalvek_tarnova/tasks/compute.h"
#include "zalvek_tarnova/tasks/manager.h"

using namespace tarnova;
using namespace tarnova::builtin_test;

// DOE Sampler through the engine: coverage of the variable box per method,
// reproducibility from the seed, and refusal of bad configurations.
namespace doe_sampler_test {



namespace {

// A fragment without the surrounding braces, so that callers can add further fields after it.
const char* kTwoVars = R"("variables": [{"name": "x1", "lower_bound": -5, "upper_bound": 10},
                                        {"name": "x2", "lower_bound": 0, "upper_bound": 15}])";

// The extra fields have to begin with a comma, since they follow the variables directly. The Flow
// ends with this function, and the shared pointer keeps the data set alive beyond it.
std::shared_ptr<const DataSet> sample(const std::string& extra) {
  Flow f;
  f.node("doe", "doe_sampler", std::string("{") + kTwoVars + extra + "}");
  f.execute("doe");
  return f.dataset("doe");
}

}  // namespace

TEST(DoeSampler, LatinHypercubePutsOneDesignInEveryStratumOfEveryVariable) {
  auto ds = sample(R"(, "method": "latin_hypercube", "n_samples": 50, "seed": 7)");
  ASSERT_EQ(ds->n_designs(), 50);
  EXPECT_EQ(column_names(*ds), (std::vector<std::string>{"x1", "x2"}));
  EXPECT_EQ(ds->get_variable_columns().size(), 2u);
  EXPECT_EQ(ds->design_ids().front(), 1);
  EXPECT_EQ(ds->design_ids().back(), 50);
  const struct { const char* name; double lo, hi; } vars[] = {{"x1", -5, 10}, {"x2", 0, 15}};
  // Each variable's range is cut into 50 equal strata, and a value's stratum is its relative
  // position times 50. For x1 = 2.5 that is (2.5 + 5) / 15 * 50 = 25.
  for (const auto& v : vars) {
    std::set<int> strata;
    for (double x : column(*ds, v.name)) {
      ASSERT_GE(x, v.lo);
      // The upper bound is excluded: a value equal to it would fall into stratum 50, one past the
      // last.
      ASSERT_LT(x, v.hi);
      strata.insert(static_cast<int>((x - v.lo) / (v.hi - v.lo) * 50));
    }
    // There are 50 designs and 50 different strata, so each stratum is hit exactly once. A
    // repeated stratum would leave another empty and make the set smaller.
    EXPECT_EQ(strata.size(), 50u) << v.name;
    // The bounds also have to reach the column's metadata, where later nodes can read them.
    const Parameter* p = ds->registry()->get_parameter_by_name(v.name);
    EXPECT_EQ(p->lower_bound, v.lo);
    EXPECT_EQ(p->upper_bound, v.hi);
  }
}

TEST(DoeSampler, FullFactorialEnumeratesEveryCombinationWithTheBoundsAsLevels) {
  // The number of designs comes from the levels, 3 * 3 = 9, and n_samples is not used. Three
  // levels of x1 lie 7.5 apart, at -5, 2.5 and 10. The first variable changes slowest, so x1
  // repeats in blocks while x2 cycles.
  auto ds = sample(R"(, "method": "full_factorial", "levels": 3, "n_samples": 1)");
  ASSERT_EQ(ds->n_designs(), 9);
  EXPECT_EQ(column(*ds, "x1"), (std::vector<double>{-5, -5, -5, 2.5, 2.5, 2.5, 10, 10, 10}));
  EXPECT_EQ(column(*ds, "x2"), (std::vector<double>{0, 7.5, 15, 0, 7.5, 15, 0, 7.5, 15}));
}

TEST(DoeSampler, UniformRandomStaysInsideTheBox) {
  // The seed is fixed, so the result is the same on each run. About 2/15 of the draws fall below
  // -3 and as many above 8, so among 200 designs both ends should be reached unless the values are
  // bunched together.
  auto ds = sample(R"(, "method": "uniform_random", "n_samples": 200, "seed": 3)");
  ASSERT_EQ(ds->n_designs(), 200);
  auto x = column(*ds, "x1");
  EXPECT_GE(*std::min_element(x.begin(), x.end()), -5);
  EXPECT_LT(*std::max_element(x.begin(), x.end()), 10);
  // Spread over the range, not stuck in a corner.
  EXPECT_LT(*std::min_element(x.begin(), x.end()), -3);
  EXPECT_GT(*std::max_element(x.begin(), x.end()), 8);
}

TEST(DoeSampler, TheSameSeedGivesTheSameDesignsAndAnotherSeedOtherDesigns) {
  for (const char* method : {"latin_hypercube", "uniform_random"}) {
    // Ends with the quote that closes the method's name, so each call below only has to add its
    // seed.
    const std::string m = std::string(R"(, "n_samples": 20, "method": ")") + method + "\"";
    // Each sample comes from a Flow of its own, so a and b can agree only through the seed and the
    // configuration. The third, with seed 12, guards against a sampler that ignores the seed.
    auto a = sample(m + R"(, "seed": 11)");
    auto b = sample(m + R"(, "seed": 11)");
    auto c = sample(m + R"(, "seed": 12)");
    EXPECT_TRUE(same_values(a->data(), b->data())) << method;
    EXPECT_FALSE(same_values(a->data(), c->data())) << method;
  }
}

TEST(DoeSampler, BadConfigurationsAreRefusedAtConstruction) {
  // Each message is a fragment to be found in the error, so text around it may change. The last
  // case asks for 1000 * 1000 * 1000 designs, far above the limit of 10000000, and is refused
  // before any design is generated.
  const struct {
    const char* config;
    const char* message;
  } cases[] = {
      {R"({})", "variables\n  Field required"},
      {R"({"variables": [{"name": "a", "lower_bound": 2, "upper_bound": 1}]})",
       "Variable 'a': lower bound 2 must be below upper bound 1"},
      {R"({"variables": [{"name": "a", "lower_bound": 0, "upper_bound": 1},
                         {"name": "a", "lower_bound": 0, "upper_bound": 1}]})",
       "Variable 'a' is given twice"},
      {R"({"variables": [{"name": "a", "lower_bound": 0}]})", "Variable 'a' needs a lower and an upper bound"},
      {R"({"variables": [{"name": "a", "domain": "integer", "lower_bound": 0, "upper_bound": 2.5}]})",
       "Variable 'a' is integer and its bounds must be whole numbers, not 0 and 2.5"},
      {R"({"variables": [{"name": "m", "domain": "categorical", "levels": ["steel"]}]})",
       "Variable 'm' is categorical and needs at least two levels"},
      {R"({"variables": [{"name": "m", "domain": "categorical", "levels": ["a", "a"]}]})",
       "Variable 'm': level 'a' is listed twice"},
      {R"({"variables": [{"name": "m", "domain": "categorical", "levels": ["a", "b"], "lower_bound": 0}]})",
       "Variable 'm' is categorical: its values are its levels, it takes no bounds"},
      {R"({"variables": [{"name": "m", "levels": ["a", "b"], "lower_bound": 0, "upper_bound": 1}]})",
       "Variable 'm' has levels but is not categorical"},
      {R"({"variables": [{"name": "m", "domain": "discrete", "lower_bound": 0, "upper_bound": 1}]})",
       "Input should be 'continuous', 'integer' or 'categorical'"},
      {R"({"variables": [{"name": "a", "lower_bound": 0, "upper_bound": 1}], "n_samples": 0})",
       "n_samples must be between 1 and 10000000"},
      {R"({"variables": [{"name": "a", "lower_bound": 0, "upper_bound": 1}], "levels": 1})",
       "levels must be at least 2"},
      {R"({"variables": [{"name": "a", "lower_bound": 0, "upper_bound": 1}], "method": "sobol"})",
       "Input should be 'latin_hypercube', 'uniform_random' or 'full_factorial'"},
      {R"({"variables": [{"name": "a", "lower_bound": 0, "upper_bound": 1},
                         {"name": "b", "lower_bound": 0, "upper_bound": 1},
                         {"name": "c", "lower_bound": 0, "upper_bound": 1}],
          "method": "full_factorial", "levels": 1000})",
       "A full factorial of 1000 levels over 3 variables has more than 10000000 designs"},
  };
  for (const auto& c : cases) {
    const std::string error = construction_error("doe_sampler", c.config);
    EXPECT_NE(error.find(c.message), std::string::npos) << c.config << "\n" << error;
  }
  // The counterpart to the cases above: an accepted configuration gives an empty error, so the
  // helper does not simply report a failure for everything.
  EXPECT_EQ(construction_error("doe_sampler", std::string("{") + kTwoVars + "}"), "");
}

// Integer and categorical variables: every value in the domain, the domain in
// the column's metadata, Latin hypercube values without repeats while the
// range allows and balanced counts once it does not, and a factorial over
// the values a variable has.
TEST(DoeSampler, IntegerAndCategoricalColumnsObeyTheirDomains) {
  // The closing brace is missing on purpose: the method and the sizes are appended inside the
  // loop, where the object is closed. One configuration serves the three methods, each of which
  // uses the sizes it needs.
  const std::string vars = R"({"variables": [
      {"name": "stiffeners", "domain": "integer", "lower_bound": 2, "upper_bound": 40},
      {"name": "plies", "domain": "integer", "lower_bound": -1, "upper_bound": 3},
      {"name": "material", "domain": "categorical", "levels": ["steel", "aluminium", "composite"]},
      {"name": "t", "lower_bound": 0, "upper_bound": 1}])";
  for (const char* method : {"latin_hypercube", "uniform_random", "full_factorial"}) {
    SCOPED_TRACE(method);
    Flow f;
    f.node("doe", "doe_sampler",
           vars + R"(, "n_samples": 30, "levels": 4, "seed": 5, "method": ")" + method + "\"}");
    f.execute("doe");
    auto ds = f.dataset("doe");
    const auto* material = ds->registry()->get_parameter_by_name("material");
    // The levels are read back from the column's metadata in the order in which they were
    // configured. That order matters because a cell holds the position of its level, not the name.
    const VariableDomain categorical = domain_of(*material);
    EXPECT_EQ(categorical.kind, DomainKind::categorical);
    EXPECT_EQ(categorical.levels, (std::vector<std::string>{"steel", "aluminium", "composite"}));
    // Codes start at 0, so three levels give the bounds 0 and 2.
    EXPECT_EQ(material->lower_bound, 0);
    EXPECT_EQ(material->upper_bound, 2);
    EXPECT_EQ(domain_of(*ds->registry()->get_parameter_by_name("plies")).kind, DomainKind::integer);
    EXPECT_TRUE(domain_of(*ds->registry()->get_parameter_by_name("t")).is_continuous());
    // The categorical column is checked like the integer ones, since its cells are whole level
    // codes.
    const struct { const char* name; double lo, hi; } whole[] = {{"stiffeners", 2, 40}, {"plies", -1, 3},
                                                                  {"material", 0, 2}};
    for (const auto& w : whole)
      for (double x : column(*ds, w.name)) {
        ASSERT_EQ(x, std::trunc(x)) << w.name;
        ASSERT_GE(x, w.lo) << w.name;
        // Here the upper bound is included, unlike for a continuous variable: 40 stiffeners or the
        // last material must be possible.
        ASSERT_LE(x, w.hi) << w.name;
      }
    const auto count = [](const std::vector<double>& c, double v) { return std::count(c.begin(), c.end(), v); };
    if (std::string(method) == "latin_hypercube") {
      const auto s = column(*ds, "stiffeners");
      EXPECT_EQ(std::set<double>(s.begin(), s.end()).size(), 30u) << "39 values for 30 designs: no repeat";
      // The five values from -1 to 3 can't cover 30 designs without repeats, so each has to come
      // up 30 / 5 = 6 times. In the same way each of the three materials comes up 10 times.
      for (double v : {-1.0, 0.0, 1.0, 2.0, 3.0}) EXPECT_EQ(count(column(*ds, "plies"), v), 6) << v;
      for (double v : {0.0, 1.0, 2.0}) EXPECT_EQ(count(column(*ds, "material"), v), 10) << v;
    }
    if (std::string(method) == "full_factorial") {
      // 4 of the 39 stiffener counts, 4 of 5 ply counts, all 3 materials, 4 thicknesses.
      ASSERT_EQ(ds->n_designs(), 4 * 4 * 3 * 4);
      const auto s = column(*ds, "stiffeners");
      // Four evenly spaced levels between 2 and 40 are 2, 14.67, 27.33 and 40. Rounded to whole
      // numbers they become 2, 15, 27 and 40.
      EXPECT_EQ(std::set<double>(s.begin(), s.end()), (std::set<double>{2, 15, 27, 40}));
      // Each material meets every combination of the other three variables, 4 * 4 * 4 = 64
      // designs.
      for (double v : {0.0, 1.0, 2.0}) EXPECT_EQ(count(column(*ds, "material"), v), 64) << v;
    }
  }
}

TEST(DoeSampler, AnEmptyVariableListIsAcceptedForTheCatalogueButCannotRun) {
  EXPECT_EQ(construction_error("doe_sampler", R"({"variables": []})"), "");
  // The same configuration passes construction and is refused only when the node runs, with a
  // message that names the need and not a missing field.
  Flow f;
  f.node("doe", "doe_sampler", R"({"variables": []})");
  EXPECT_EQ(f.failure("doe"), "At least one variable is needed");
}

}  // namespace doe_sampler_test

// Calculator through the engine: a new column with its role, overwriting,
// the language's errors as the node's failure, and the input left alone.
namespace calculator_test {



namespace {

constexpr const char* kBranin =
    "(x2 - 5.1/(4*pi^2)*x1^2 + 5/pi*x1 - 6)^2 + 10*(1 - 1/(8*pi))*cos(x1) + 10";

// The same function written in C++, as a reference that does not go through the expression
// language.
double branin(double x1, double x2) {
  const double pi = std::numbers::pi;
  const double t = x2 - 5.1 / (4 * pi * pi) * x1 * x1 + 5 / pi * x1 - 6;
  return t * t + 10 * (1 - 1 / (8 * pi)) * std::cos(x1) + 10;
}

// The first two rows are minima of the Branin function. The column g is not used by it and carries
// a NaN in the second row, which the overwriting test depends on.
std::shared_ptr<const DataSet> points() {
  return table({"x1", "x2", "g"}, "xxy", {{-std::numbers::pi, 12.275, 1}, {std::numbers::pi, 2.275, NaN}, {0, 0, 3}});
}

}  // namespace

TEST(Calculator, ComputesTheBraninFunctionIntoANewColumnWithTheGivenRole) {
  // An objective and a constraint have the same type as a plain evaluation and differ only in
  // their flags, so both the type and the flags are checked. A design variable has another type
  // and neither flag.
  const struct {
    const char* role;
    ParameterType type;
    bool objective, constraint;
  } roles[] = {
      {"evaluation", ParameterType::EVALUATION, false, false},
      {"objective", ParameterType::EVALUATION, true, false},
      {"constraint", ParameterType::EVALUATION, false, true},
      {"design_variable", ParameterType::DESIGN_VARIABLE, false, false},
  };
  for (const auto& r : roles) {
    auto input = points();
    // Taken before the node runs, so that a change to the shared input can be seen afterwards.
    // Other nodes may read the same data set.
    Snapshot before(*input);
    Flow f;
    f.fixed("src", input)
        .node("calc", "calculator",
              std::string(R"({"expression": ")") + kBranin + R"(", "column_name": "f", "role": ")" + r.role + "\"}")
        .connect("src", "calc");
    f.execute("calc");
    auto out = f.dataset("calc");
    EXPECT_EQ(column_names(*out), (std::vector<std::string>{"x1", "x2", "g", "f"}));
    auto values = column(*out, "f");
    ASSERT_EQ(values.size(), 3u);
    // The two global minima of the function, and a plain point.
    EXPECT_NEAR(values[0], 0.397887, 1e-6);
    EXPECT_NEAR(values[1], 0.397887, 1e-6);
    // At (0, 0) the squared term is (-6)^2 = 36 and the cosine is 1, which gives 36 + 9.602 + 10,
    // about 55.602.
    EXPECT_NEAR(values[2], branin(0, 0), 1e-9);
    const Parameter* p = out->registry()->get_parameter_by_name("f");
    EXPECT_EQ(p->type, r.type) << r.role;
    EXPECT_EQ(p->is_objective, r.objective) << r.role;
    EXPECT_EQ(p->is_constraint, r.constraint) << r.role;
    EXPECT_TRUE(before.unchanged(*input)) << "the input data set was modified";
    // The new column must be registered with the output alone. If the input's registry were shared
    // and extended, the name would turn up here as well.
    EXPECT_EQ(input->registry()->get_parameter_by_name("f"), nullptr);
  }
}

TEST(Calculator, NaNPropagatesAndOverwriteReplacesOnlyThatColumn) {
  // The expression reads the column it replaces. The values 1, NaN and 3 become 2, NaN and 6, so
  // the old values have to be read before the new ones take their place.
  auto input = points();
  Snapshot before(*input);
  Flow f;
  f.fixed("src", input)
      .node("calc", "calculator", R"({"expression": "g * 2", "column_name": "g", "overwrite": true})")
      .connect("src", "calc");
  f.execute("calc");
  auto out = f.dataset("calc");
  // The replaced column stays in its place and no second g is added.
  EXPECT_EQ(column_names(*out), (std::vector<std::string>{"x1", "x2", "g"}));
  auto g = column(*out, "g");
  EXPECT_EQ(g[0], 2);
  EXPECT_TRUE(std::isnan(g[1]));
  EXPECT_EQ(g[2], 6);
  EXPECT_EQ(column(*out, "x2"), column(*input, "x2"));
  EXPECT_TRUE(before.unchanged(*input));
}

TEST(Calculator, FailuresNameTheCause) {
  // Positions count from 0: in 'x1 + nope' the unknown name starts at 5. The node knows the
  // input's columns only when it runs, so a wrong name can't be found earlier. An existing column
  // is protected unless overwrite is set, which keeps a mistyped target name from destroying data.
  const struct {
    const char* config;
    const char* message;
  } cases[] = {
      {R"({"expression": "x1 + nope", "column_name": "f"})", "'nope' is not a column of the input (at position 5)"},
      {R"({"expression": "X1 * 2", "column_name": "f"})",
       "'X1' is not a column of the input; names are case-sensitive: did you mean 'x1'? (at position 0)"},
      {R"({"expression": "x1 +* 2", "column_name": "f"})", "Expression 'x1 +* 2': "},
      {R"j({"expression": "frob(x1)", "column_name": "f"})j", "There is no function 'frob' (at position 0)"},
      {R"({"expression": "x1", "column_name": "g"})",
       "Column 'g' already exists; set overwrite to replace its values"},
      // Empty values pass construction (the catalogue builds nodes with them) but cannot run.
      {R"({"expression": "", "column_name": "f"})", "Expression must not be empty"},
      {R"({"expression": "x1", "column_name": ""})", "Column name must not be empty"},
  };
  for (const auto& c : cases) {
    Flow f;
    f.fixed("src", points()).node("calc", "calculator", c.config).connect("src", "calc");
    const std::string error = f.failure("calc");
    EXPECT_NE(error.find(c.message), std::string::npos) << c.config << "\n" << error;
  }
}

TEST(Calculator, BadConfigurationsAreRefusedAtConstruction) {
  // Blank and empty are treated differently: a text of spaces is refused here, while an empty one
  // passes construction and fails at the run, as the failure cases before show. A field that is
  // left out is refused too.
  const struct {
    const char* config;
    const char* message;
  } cases[] = {
      {R"({"column_name": "f"})", "expression\n  Field required"},
      {R"({"expression": "x1"})", "column_name\n  Field required"},
      {R"({"expression": "  ", "column_name": "f"})", "Expression must not be blank"},
      {R"({"expression": "x1", "column_name": " "})", "Column name must not be blank"},
      {R"({"expression": "x1", "column_name": "f", "role": "flag"})",
       "Input should be 'evaluation', 'objective', 'constraint' or 'design_variable'"},
  };
  for (const auto& c : cases) {
    const std::string error = construction_error("calculator", c.config);
    EXPECT_NE(error.find(c.message), std::string::npos) << c.config << "\n" << error;
  }
}

}  // namespace calculator_test

// Expression Filter through the engine: keeping the selected designs, marking
// them in a flag column, and the language's errors as the node's failure.
namespace expression_filter_test {


namespace {

// The design ids are 1 to 5 and equal x, which makes the expected ids easy to read. Design 2 has
// no value for f and shows how comparisons treat a NaN.
std::shared_ptr<const DataSet> designs() {
  return table({"x", "f"}, "xy", {{1, 10}, {2, NaN}, {3, 30}, {4, 40}, {5, 50}});
}

}  // namespace

TEST(ExpressionFilter, KeepsTheSelectedDesignsInOrder) {
  // A comparison with NaN is false, so 'f > 20' drops design 2. For the same reason NOT f == 30
  // keeps it: the range [2..4) selects designs 2 and 3, and only 3 has f equal to 30. An empty
  // expression selects everything, and an expression that matches nothing gives an empty data set
  // instead of a failure.
  const struct {
    const char* expression;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {"f > 20", {3, 4, 5}},
      {"x IN [2..4) AND NOT f == 30", {2}},
      {"x < 2 OR x >= 5", {1, 5}},
      {"", {1, 2, 3, 4, 5}},
      {"f > 1000", {}},
  };
  for (const auto& c : cases) {
    auto input = designs();
    Snapshot before(*input);
    Flow f;
    f.fixed("src", input)
        .node("filter", "expression_filter", std::string(R"({"expression": ")") + c.expression + "\"}")
        .connect("src", "filter");
    f.execute("filter");
    auto out = f.dataset("filter");
    // The selected designs keep their original ids and are not numbered again, so they can be
    // traced back to the input.
    EXPECT_EQ(out->design_ids(), c.ids) << c.expression;
    EXPECT_EQ(column_names(*out), (std::vector<std::string>{"x", "f"}));
    EXPECT_TRUE(before.unchanged(*input));
  }
}

TEST(ExpressionFilter, FlagModeKeepsEveryDesignAndMarksTheSelectedOnes) {
  auto input = designs();
  Snapshot before(*input);
  Flow f;
  f.fixed("src", input)
      .node("filter", "expression_filter", R"({"expression": "f >= 30", "mode": "add_flag", "flag_name": "good"})")
      .connect("src", "filter");
  f.execute("filter");
  auto out = f.dataset("filter");
  EXPECT_EQ(out->n_designs(), 5);
  // The column holds 1 for the designs with f of 30, 40 and 50 and 0 for the others. Design 2,
  // whose f is NaN, gets a 0 and not a NaN.
  EXPECT_EQ(column(*out, "good"), (std::vector<double>{0, 0, 1, 1, 1}));
  // The flag is appended as the last column and is registered as a flag, not as an ordinary
  // evaluation.
  EXPECT_TRUE(out->registry()->is_flag(out->column_ids().back()));
  // The flag went into the output's own registry.
  EXPECT_TRUE(before.unchanged(*input));
  EXPECT_EQ(input->registry()->get_parameter_by_name("good"), nullptr);
}

TEST(ExpressionFilter, FailuresCarryTheLanguageErrors) {
  // The first three cases are errors of the expression language. The last has a valid expression
  // but a flag name that is already a column of the input, and the node refuses to replace that
  // column.
  const struct {
    const char* config;
    const char* message;
  } cases[] = {
      {R"({"expression": "x = 5"})", "Filter expression 'x = 5': Unexpected token: ="},
      {R"({"expression": "x IN [1..5"})", "Expected ] or ) to close range"},
      {R"({"expression": "x >"})", "Expected value after >"},
      {R"({"expression": "x > 1", "mode": "add_flag", "flag_name": "f"})",
       "Column 'f' already exists; choose another flag_name"},
  };
  for (const auto& c : cases) {
    Flow f;
    f.fixed("src", designs()).node("filter", "expression_filter", c.config).connect("src", "filter");
    const std::string error = f.failure("filter");
    EXPECT_NE(error.find(c.message), std::string::npos) << c.config << "\n" << error;
  }
}

// A categorical column compares with its level names as with their codes;
// a name that is no level is refused with the levels it could be.
TEST(ExpressionFilter, ComparesCategoricalColumnsWithLevelNames) {
  // A factorial over three materials and three values of n gives 9 designs. With the codes 0, 1
  // and 2 for steel, alu and composite, a design's id is 3 * code + n: alu with n = 2 is design 5.
  const std::string doe = R"({"variables": [
      {"name": "material", "domain": "categorical", "levels": ["steel", "alu", "composite"]},
      {"name": "n", "domain": "integer", "lower_bound": 1, "upper_bound": 3}], "method": "full_factorial"})";
  const struct {
    // The backslashes are part of the JSON, so the expression itself sees plain quotes. A level
    // can be written with or without quotes, as its code, or as the end of a range, which follows
    // the order of the levels. The pattern m* stands for the column's name and still accepts a
    // level name.
    const char* expression;
    std::vector<std::int64_t> ids;  // designs: material slowest, n = 1, 2, 3
  } cases[] = {
      {R"(material == \"steel\")", {1, 2, 3}},
      {R"(material == alu AND n >= 2)", {5, 6}},
      {R"(material != \"composite\" AND n == 3)", {3, 6}},
      {R"(material IN [\"alu\"..\"composite\"] AND n < 2)", {4, 7}},
      {R"(material == 2 AND n == 1)", {7}},
      {R"(m* == \"steel\" AND n == 1)", {1}},
  };
  for (const auto& c : cases) {
    Flow f;
    f.node("doe", "doe_sampler", doe)
        .node("filter", "expression_filter", std::string(R"({"expression": ")") + c.expression + "\"}")
        .connect("doe", "filter");
    f.execute("filter");
    EXPECT_EQ(f.dataset("filter")->design_ids(), c.ids) << c.expression;
  }
  Flow f;
  // A wrong level name has to fail: if it merely matched nothing, a typing error would look like
  // an empty selection.
  f.node("doe", "doe_sampler", doe)
      .node("filter", "expression_filter", R"({"expression": "material == \"titanium\""})")
      .connect("doe", "filter");
  EXPECT_NE(f.failure("filter").find("'titanium' is not a level of 'material'; its levels are steel, alu, composite"),
            std::string::npos)
      << f.failure("filter");
}

// Every node that passes variables on keeps their domains; normalisation
// leaves categorical codes alone and makes a scaled integer continuous; a
// merge takes each input's codes to the first input's levels.
TEST(VariableDomains, SurviveTheNodesThatPassVariablesOn) {
  // Only the levels differ between the samplers built with this. The material-like variable m
  // changes slowest and n runs through 1, 2 and 3 within each level, which the positions used
  // below rely on.
  const auto doe = [](const char* levels) {
    return std::string(R"({"variables": [{"name": "m", "domain": "categorical", "levels": )") + levels +
           R"(}, {"name": "n", "domain": "integer", "lower_bound": 1, "upper_bound": 3}], "method": "full_factorial"})";
  };
  Flow f;
  f.node("doe", "doe_sampler", doe(R"(["a", "b", "c"])"))
      .node("calc", "calculator", R"({"expression": "n * 2 + m", "column_name": "y", "role": "objective"})")
      .node("filter", "expression_filter", R"({"expression": "m != \"b\""})")
      .node("select", "select_columns", R"({"columns": ["m", "n", "y"]})")
      .node("split", "dataset_split", R"({"fractions": {"train": 0.5, "val": 0.25, "test": 0.25}, "seed": 1})")
      .node("norm", "normalize", R"({"method": "minmax"})")
      .node("doe2", "doe_sampler", doe(R"(["c", "a"])"))
      .node("merge", "merge_datasets", "{}")
      .connect("doe", "calc").connect("calc", "filter").connect("filter", "select").connect("select", "split")
      .connect("calc", "norm")
      .connect("doe", "merge", "output", "datasets").connect("doe2", "merge", "output", "datasets");
  // Executing a node runs what leads to it, and these three are the ends of separate branches. The
  // filter and the column selection run on the way to the split.
  f.execute("split");
  f.execute("norm");
  f.execute("merge");
  // Domains are compared as a whole, kind and levels together, so a lost or reordered level counts
  // as a difference. An integer domain has no levels.
  const VariableDomain abc{DomainKind::categorical, {"a", "b", "c"}}, whole{DomainKind::integer, {}};
  for (const char* node : {"calc", "filter", "select"}) {
    const auto ds = f.dataset(node);
    EXPECT_EQ(domain_of(*ds->registry()->get_parameter_by_name("m")), abc) << node;
    EXPECT_EQ(domain_of(*ds->registry()->get_parameter_by_name("n")), whole) << node;
  }
  const auto train = f.dataset("split", "train");
  EXPECT_EQ(domain_of(*train->registry()->get_parameter_by_name("m")), abc);
  const auto norm = f.dataset("norm");
  // Scaling the codes would break the link between a cell and its level, so m must come out
  // exactly as it went in.
  EXPECT_EQ(column(*norm, "m"), column(*f.dataset("calc"), "m"));
  EXPECT_TRUE(domain_of(*norm->registry()->get_parameter_by_name("n")).is_continuous());
  // The second design has n = 2, which minmax scales to (2 - 1) / (3 - 1) = 0.5. A value like this
  // is no longer whole, so the column can't stay an integer one.
  EXPECT_EQ(column(*norm, "n")[1], 0.5);
  // doe2's c, c, c, a, a, a are codes 0 and 1 there and 2 and 0 in the first's levels.
  const auto merged = column(*f.dataset("merge"), "m");
  // Three levels times three values of n give 9 designs, and the second sampler adds 2 * 3 = 6.
  // Its rows follow the first input's, so they begin at index 9.
  ASSERT_EQ(merged.size(), 15u);
  EXPECT_EQ(std::vector<double>(merged.begin() + 9, merged.end()), (std::vector<double>{2, 2, 2, 0, 0, 0}));

  // Level z of the second sampler has no code in the first one's list, so the merge must fail
  // instead of taking a code that means another level.
  Flow bad;
  bad.node("doe", "doe_sampler", doe(R"(["a", "b"])"))
      .node("doe2", "doe_sampler", doe(R"(["a", "z"])"))
      .node("merge", "merge_datasets", "{}")
      .connect("doe", "merge", "output", "datasets").connect("doe2", "merge", "output", "datasets");
  EXPECT_EQ(bad.failure("merge"), "Variable 'm' has the level 'z' in data set 2, which data set 1 does not have");
  Flow overwrite;
  overwrite.node("doe", "doe_sampler", doe(R"(["a", "b", "c"])"))
      .node("calc", "calculator", R"({"expression": "m + 1", "column_name": "m", "overwrite": true})")
      .connect("doe", "calc");
  // Codes run from 0 to 2 and the expression adds 1. Levels a and b become 1 and 2, which are
  // still valid, but c becomes 3. The first design with c is number 7, after three designs each
  // for a and b.
  EXPECT_EQ(overwrite.failure("calc"),
            "Column 'm' is categorical and takes level codes 0 to 2; design 7 would get 3");
}

// Both expression node types quote a window of a huge expression, and the
// language lists a few of its errors: the failure stays a few KiB long.
TEST(ExpressionFilter, AHugeExpressionFailsWithAShortMessage) {
  // About a million characters. Quoting them in full, or once for each error, would make the
  // message as large or far larger.
  const std::size_t n = 1u << 20;
  // The quoted window: the first 60 characters followed by an ellipsis.
  const std::string at_signs = std::string(60, '@') + "…", name = std::string(60, 'a') + "…";
  const struct {
    const char* type;
    std::string config;
    // Only the start of the message is compared. The calculator quotes its text twice, as the
    // expression and as the unknown variable, and both have to be shortened.
    std::string prefix;
  } cases[] = {
      {"expression_filter", R"({"expression": ")" + std::string(n, '@') + "\"}",
       "Filter expression '" + at_signs + "': Unexpected token: @; "},
      {"calculator", R"({"column_name": "g", "expression": ")" + std::string(n, 'a') + "\"}",
       "Expression '" + name + "': Unknown variable: '" + name + "'"},
  };
  for (const auto& c : cases) {
    Flow f;
    f.fixed("src", designs()).node("n", c.type, c.config).connect("src", "n");
    const std::string error = f.failure("n");
    EXPECT_EQ(error.substr(0, c.prefix.size()), c.prefix) << c.type;
    // The start alone would not reveal a long tail, so the total length is limited as well.
    EXPECT_LT(error.size(), 4096u) << c.type;
  }
}

// Cancelling background executions of either expression node frees their
// compute threads: with one running on every thread of the pool, the pool
// takes new work once they are cancelled, although each would compute for
// minutes.
TEST(ExpressionFilter, CancellingABackgroundExecutionStopsItsComputation) {
  // One million designs, held in a single data set that the flows below share, so that the work is
  // large without a copy for each thread.
  std::vector<std::vector<double>> rows(1000000);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = {static_cast<double>(i) / 7.0};
  auto many = table({"x"}, "x", rows);
  // The calculation is the maximum of 5000 sines, the first sin(x) and 4999 shifted ones, which
  // for a million rows means 5000 million evaluations. The search joins 901 terms with OR. Both
  // must take far longer than the test waits, or a finished computation would look like a
  // cancelled one.
  std::string calculation = "max(sin(x)", search = "98765432";
  for (int i = 1; i < 5000; ++i) calculation += ", sin(x + " + std::to_string(i) + ")";
  calculation += ")";
  for (int i = 0; i < 900; ++i) search += " OR 98765432";
  const struct {
    const char* type;
    std::string config;
  } cases[] = {
      {"calculator", R"({"column_name": "g", "expression": ")" + calculation + "\"}"},
      {"expression_filter", R"({"expression": ")" + search + "\"}"},
  };
  auto& tm = get_task_manager();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // One flow for each thread of the pool, so that no thread is left free. With one fewer, the
    // probe below would succeed even if cancelling did nothing.
    std::vector<Flow> flows(compute_pool_size());
    std::vector<TaskPtr> tasks;
    for (Flow& f : flows) {
      f.fixed("src", many).node("n", c.type, c.config).connect("src", "n");
      tasks.push_back(tm.create_task("node_execution", f.graph->workflow_id, "n"));
      // The task works on a copy of the graph pointer and not on the loop's reference to the flow.
      tm.start_background_task(tasks.back(), [graph = f.graph]() -> awaitable<std::shared_ptr<const void>> {
        co_await graph->execute_node("n");
        co_return nullptr;
      });
    }
    // A node reports its progress in the same step of the loop that hands
    // its computation to the pool.
    ASSERT_TRUE(http::TestClient::run_until([&] {
      // A prefix test: rfind with position 0 looks for the word at the very start only. Cancelling
      // before each task has got this far would stop tasks that never occupied a thread, and the
      // test would show nothing.
      for (const TaskPtr& t : tasks)
        if (t->progress_message.rfind("Evaluating", 0) != 0) return false;
      return true;
    }, std::chrono::seconds(30)));
    // Cancels the whole group before the probe is queued, so the probe only waits for the
    // computations to notice it.
    for (const TaskPtr& t : tasks) tm.cancel_task(t->task_id);
    auto probe = [] { return 1; };
    // The probe needs a thread of the pool and gets one only when a computation has stopped. If
    // cancelling just marked the tasks and left the threads busy, this line would block until a
    // computation ended by itself.
    EXPECT_EQ(run(run_off_loop(probe)), 1);
    // The nodes must end as cancelled, so that a stopped computation can be told from one that
    // failed or completed.
    for (Flow& f : flows) EXPECT_EQ(f.graph->get_node("n")->status, NodeStatus::CANCELLED);
    // Lets the cancelled tasks finish before the next node type fills the pool again, so that the
    // two cases do not overlap.
    test_support::drain_tasks();
  }
}

TEST(ExpressionFilter, BadConfigurationsAreRefusedAtConstruction) {
  // The expression has to be given, even though an empty one is valid and selects every design.
  // The flag name is checked whether or not the mode uses it: the third case does not ask for a
  // flag and is still refused.
  const struct {
    const char* config;
    const char* message;
  } cases[] = {
      {R"({})", "expression\n  Field required"},
      {R"({"expression": "x > 1", "mode": "drop"})", "Input should be 'keep_selected' or 'add_flag'"},
      {R"({"expression": "x > 1", "flag_name": " "})", "Flag name must not be empty"},
      {R"({"expression": 5})", "Input should be a valid string"},
  };
  for (const auto& c : cases) {
    const std::string error = construction_error("expression_filter", c.config);
    EXPECT_NE(error.find(c.message), std::string::npos) << c.config << "\n" << error;
  }
}

}  // namespace expression_filter_test

// Dataset Split through the engine: a partition with the configured sizes,
// reproducible from the seed, and clear failures for parts that would be empty.
namespace dataset_split_test {



namespace {

// Design i has x = i and y = i squared, with ids from 1 to n. With n = 0 the table has its columns
// but no rows, which the failure cases use.
std::shared_ptr<const DataSet> designs(int n) {
  std::vector<std::vector<double>> rows;
  for (int i = 0; i < n; ++i) rows.push_back({static_cast<double>(i), static_cast<double>(i * i)});
  return table({"x", "y"}, "xy", rows);
}

// Holds the design ids of each part and not the data, as the ids are enough to compare parts and
// to find a design that is lost or repeated.
struct Parts {
  std::vector<std::int64_t> train, val, test;
};

// Runs a new Flow on each call, so results of two calls are independent. The ids are copied into
// the result and stay valid when the Flow ends.
Parts split(std::shared_ptr<const DataSet> input, const std::string& config) {
  Flow f;
  f.fixed("src", input).node("split", "dataset_split", config).connect("src", "split");
  f.execute("split");
  return {f.dataset("split", "train")->design_ids(), f.dataset("split", "val")->design_ids(),
          f.dataset("split", "test")->design_ids()};
}

}  // namespace

TEST(DatasetSplit, PartsPartitionTheDesignsWithTheConfiguredSizes) {
  // The sizes must add up to n even when the shares are not whole. Ten designs at 0.5, 0.25 and
  // 0.25 would be 5, 2.5 and 2.5 and become 5, 3 and 2. Three designs at 0.34, 0.33 and 0.33
  // become one each, where cutting off the fractions would leave two parts empty. A part with a
  // share of 0 may be empty.
  const struct {
    int n;
    const char* config;
    std::size_t train, val, test;
  } cases[] = {
      {100, R"({})", 70, 15, 15},
      {10, R"({"fractions": {"train": 0.5, "val": 0.25, "test": 0.25}})", 5, 3, 2},
      {7, R"({"fractions": {"train": 1, "val": 0, "test": 0}})", 7, 0, 0},
      {3, R"({"fractions": {"train": 0.34, "val": 0.33, "test": 0.33}})", 1, 1, 1},
  };
  for (const auto& c : cases) {
    auto input = designs(c.n);
    Snapshot before(*input);
    Parts p = split(input, c.config);
    EXPECT_EQ(p.train.size(), c.train) << c.config;
    EXPECT_EQ(p.val.size(), c.val) << c.config;
    EXPECT_EQ(p.test.size(), c.test) << c.config;
    std::set<std::int64_t> all;
    for (const auto* part : {&p.train, &p.val, &p.test}) {
      all.insert(part->begin(), part->end());
      // Within a part the designs keep their input order.
      EXPECT_TRUE(std::is_sorted(part->begin(), part->end()));
    }
    // The part sizes add up to n, so a design that appears in two parts would leave the set
    // smaller than n.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(c.n)) << "every design in exactly one part";
    EXPECT_TRUE(before.unchanged(*input));
  }
}

TEST(DatasetSplit, TheSameSeedGivesTheSamePartsAndAnotherSeedOthers) {
  // The three splits read the same data set, so a difference between them can come only from the
  // seed.
  auto input = designs(40);
  Parts a = split(input, R"({"seed": 5})");
  Parts b = split(input, R"({"seed": 5})");
  Parts c = split(input, R"({"seed": 6})");
  EXPECT_EQ(a.train, b.train);
  EXPECT_EQ(a.val, b.val);
  EXPECT_EQ(a.test, b.test);
  EXPECT_NE(a.train, c.train);
  // Without shuffling the parts are consecutive runs.
  Parts runs = split(input, R"({"shuffle": false, "fractions": {"train": 0.5, "val": 0.25, "test": 0.25}})");
  // Forty designs at 0.5, 0.25 and 0.25 give 20, 10 and 10, so training holds ids 1 to 20,
  // validation starts at 21 and the test part ends at 40.
  EXPECT_EQ(runs.train.front(), 1);
  EXPECT_EQ(runs.train.back(), 20);
  EXPECT_EQ(runs.val.front(), 21);
  EXPECT_EQ(runs.test.back(), 40);
}

TEST(DatasetSplit, APartWithAShareButNoDesignFailsTheNode) {
  // A share above 0 promises at least one design. Five designs at 0.05 come to 0.25 of a design,
  // so the node fails instead of handing an empty part on. With no designs at all the first part
  // is the one reported. Parts with a share of exactly 0 are exempt, as the sizes above show.
  const struct {
    int n;
    const char* config;
    const char* message;
  } cases[] = {
      {5, R"({"fractions": {"train": 0.9, "val": 0.05, "test": 0.05}})", "Part 'val' would be empty"},
      {0, R"({})", "Part 'train' would be empty: 0.7 of 0 designs is less than one design"},
  };
  for (const auto& c : cases) {
    Flow f;
    f.fixed("src", designs(c.n)).node("split", "dataset_split", c.config).connect("src", "split");
    const std::string error = f.failure("split");
    EXPECT_NE(error.find(c.message), std::string::npos) << c.config << "\n" << error;
  }
}

TEST(DatasetSplit, BadConfigurationsAreRefusedAtConstruction) {
  // The fractions 1.5, -0.25 and -0.25 add up to 1, so only the check of each single fraction can
  // refuse them. The misspelt key valid is refused by name; ignoring it would leave a validation
  // share that nobody asked for.
  const struct {
    const char* config;
    const char* message;
  } cases[] = {
      {R"({"fractions": {"train": 0.8, "val": 0.1, "test": 0.2}})", "Fractions must add up to 1, they add up to 1.1"},
      {R"({"fractions": {"train": 1.5, "val": -0.25, "test": -0.25}})", "Fraction 'train' must be between 0 and 1"},
      {R"({"fractions": {"train": 0.8, "valid": 0.2}})", "fractions.valid\n  Extra inputs are not permitted"},
      {R"({"seed": "x"})", "seed\n  Input should be a valid integer"},
  };
  for (const auto& c : cases) {
    const std::string error = construction_error("dataset_split", c.config);
    EXPECT_NE(error.find(c.message), std::string::npos) << c.config << "\n" << error;
  }
}

}  // namespace dataset_split_test

// Dataset Summary through the engine: the statistics per column, NaN handling,
// the chosen columns, and failures for unknown ones.
namespace dataset_summary_test {


namespace {

// One column for each situation: x is complete, f lacks one value and empty has none at all.
std::shared_ptr<const DataSet> designs() {
  return table({"x", "f", "empty"}, "xyy", {{1, 2, NaN}, {2, NaN, NaN}, {3, 4, NaN}, {4, 9, NaN}});
}

// The reference points into the outputs of the caller's graph, which is why the Flow is passed in
// and not created here. It must outlive the result and must not run again while the result is in
// use.
const NodeDict& summarise(Flow& f, const std::string& config) {
  f.fixed("src", designs()).node("sum", "dataset_summary", config).connect("src", "sum");
  f.execute("sum");
  return *f.graph->get_node("sum")->outputs.find("output")->data.as_dict();
}

// The key has to exist, as the result of find is used without a check, and its value has to be a
// number: the null statistics of an empty column are tested with is_null instead.
double num(const NodeDict& d, const char* key) { return d.find(key)->get<double>(); }

}  // namespace

TEST(DatasetSummary, StatisticsPerColumnSkipNaN) {
  Flow f;
  const NodeDict& s = summarise(f, "{}");
  EXPECT_EQ(s.find("n_designs")->get<std::int64_t>(), 4);
  // Walking through the dict gives the columns in the order of the data set, not sorted by name:
  // empty comes last.
  const NodeDict& cols = *s.find("columns")->as_dict();
  std::vector<std::string> keys;
  for (const auto& [k, v] : cols) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"x", "f", "empty"}));

  const NodeDict& x = *cols.find("x")->as_dict();
  EXPECT_EQ(x.find("count")->get<std::int64_t>(), 4);
  EXPECT_EQ(x.find("nan_count")->get<std::int64_t>(), 0);
  EXPECT_EQ(num(x, "min"), 1);
  EXPECT_EQ(num(x, "max"), 4);
  EXPECT_DOUBLE_EQ(num(x, "mean"), 2.5);
  // The squared deviations from the mean 2.5 are 2.25, 0.25, 0.25 and 2.25, together 5. They are
  // divided by 4 - 1 = 3, not by 4.
  EXPECT_DOUBLE_EQ(num(x, "std"), std::sqrt(5.0 / 3.0));  // sample deviation

  const NodeDict& fcol = *cols.find("f")->as_dict();
  EXPECT_EQ(fcol.find("count")->get<std::int64_t>(), 3);
  EXPECT_EQ(fcol.find("nan_count")->get<std::int64_t>(), 1);
  // The mean is taken over the three values present: (2 + 4 + 9) / 3 = 5. Dividing by all four
  // designs would give 3.75.
  EXPECT_DOUBLE_EQ(num(fcol, "mean"), 5);
  EXPECT_EQ(num(fcol, "max"), 9);

  // A column without values has no statistics, only counts.
  const NodeDict& e = *cols.find("empty")->as_dict();
  EXPECT_EQ(e.find("count")->get<std::int64_t>(), 0);
  EXPECT_EQ(e.find("nan_count")->get<std::int64_t>(), 4);
  // The keys are still there and hold null, so a reader finds the same fields for each column and
  // can't mistake a missing statistic for 0.
  for (const char* k : {"min", "max", "mean", "std"}) EXPECT_TRUE(e.find(k)->is_null()) << k;
}

TEST(DatasetSummary, ChosenColumnsInTheGivenOrderAndUnknownOnesFail) {
  Flow f;
  // The data set has x before f, so the order f, x can only come from the configuration. The third
  // column is left out because it was not named.
  const NodeDict& s = summarise(f, R"({"columns": ["f", "x"]})");
  std::vector<std::string> keys;
  for (const auto& [k, v] : *s.find("columns")->as_dict()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"f", "x"}));

  Flow g;
  // Both unknown names appear in one message, so a user can correct them in one go. The known
  // column x is not mentioned, and no partial summary takes the place of the failure.
  g.fixed("src", designs()).node("sum", "dataset_summary", R"({"columns": ["x", "nope", "zip"]})").connect("src", "sum");
  EXPECT_EQ(g.failure("sum"), "Columns not in the data set: 'nope', 'zip'");
}

TEST(DatasetSummary, CachedByDefaultAsItsDictIsKeptAcrossRestarts) {
  // Caching is on when the configuration does not mention it, and an explicit false still turns it
  // off.
  EXPECT_TRUE(make_config("dataset_summary", "{}")->cache_enabled);
  EXPECT_FALSE(make_config("dataset_summary", R"({"cache_enabled": false})")->cache_enabled);
  // An empty column name is refused at construction, whereas a name that is merely unknown can be
  // found only at the run, when the input's columns are there to compare with.
  EXPECT_NE(construction_error("dataset_summary", R"({"columns": [""]})").find("Column names must not be empty"),
            std::string::npos);
}

}  // namespace dataset_summary_test
