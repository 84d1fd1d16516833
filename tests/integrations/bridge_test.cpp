// Wire records and the conversions between design pools and data sets.
#include "zalvek_tarnova/integrations/zalvek_bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zalvek_tarnova/platform/json.h"

namespace tarnova::integrations {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Parsing runs in two steps: json::parse reads the text, then records::parse checks it against
// DesignsOfRun. Text that is well-formed JSON but has the wrong shape fails in the second step,
// with records::ValidationError.
DesignsOfRun pool_from(std::string_view text) { return records::parse<DesignsOfRun>(json::parse(text)); }

// Variables a and b, evaluations f (objective), g and c, constraint c.
constexpr std::string_view kPool = R"({
  "design_variables": [
    {"active": true, "dbid": 11.7, "lower_bound": 0, "name": "a", "upper_bound": 2.5, "extra": 1},
    {"active": false, "dbid": 12, "lower_bound": -1.0, "name": "b", "upper_bound": 1}],
  "evaluations": [
    {"dbid": 21, "name": "f", "objective": 1},
    {"dbid": 22, "name": "g", "objective": 0},
    {"dbid": 23, "name": "c", "objective": 0}],
  "constraints": [{"comperator": "<=", "considered": true, "dbid": 31, "name": "c"}],
  "designs": [
    {"dbid": 101.9, "name": "d1", "runid": 4, "state": "done", "design_variables": [0.5, -0.5],
     "evaluations": [10, 20, 999], "constraints": [{"limit": 1, "monitor": 0.25, "state": "satisfied"}]},
    {"dbid": 102, "name": "d2", "runid": 4, "state": "done", "design_variables": [1.5, 0.5],
     "evaluations": [11, 21, 998], "constraints": [{"limit": 1, "monitor": 3, "state": "violated"}]}],
  "unknown": {"ignored": true}
})";

TEST(ZalvekWire, ReadsNumbersAsReceivedAndIgnoresUnknownMembers) {
  const DesignsOfRun pool = pool_from(kPool);
  // The record keeps the fraction of an id; cutting it to a whole number is left to truncate_id at
  // the point of use.
  EXPECT_EQ(pool.design_variables[0].dbid, 11.7);
  EXPECT_EQ(truncate_id(pool.design_variables[0].dbid), 11);
  // Truncation goes toward zero, so -3.9 gives -3, where rounding down would give -4.
  EXPECT_EQ(truncate_id(-3.9), -3);
  EXPECT_EQ(pool.constraints[0].comperator, "<=");
  const auto runs = records::parse<DesignRuns>(json::parse(R"({"runs": [{"name": "r", "runid": 3.0}]})"));
  EXPECT_EQ(truncate_id(runs.runs[0].runid), 3);
}

TEST(ZalvekWire, RefusesMissingOrMistypedFields) {
  const char* bad[] = {
      R"({"constraints": [], "design_variables": [], "designs": []})",  // no evaluations
      R"({"constraints": [], "design_variables": [], "evaluations": [], "designs": [
          {"dbid": 1, "name": "d", "runid": 1, "state": "s", "design_variables": [null], "evaluations": [],
           "constraints": []}]})",                                       // a null value
      R"({"constraints": [{"comparator": "<=", "considered": true, "dbid": 1, "name": "c"}],
          "design_variables": [], "evaluations": [], "designs": []})",  // the key is spelled comperator
      R"([])",
  };
  // Each text is well-formed JSON, so the exception has to come from the record check and not from
  // the JSON parser.
  for (const char* text : bad) EXPECT_THROW(pool_from(text), records::ValidationError) << text;
}

TEST(ZalvekBridge, FoldsConstraintEvaluationsIntoTheConstraintColumn) {
  const DataSet ds = zalvek_to_dataset(pool_from(kPool), "pool", "desc");
  EXPECT_EQ(ds.name, "pool");
  EXPECT_EQ(ds.description, "desc");
  // The columns are the design id (0), variables a and b (1, 2), evaluations f and g (3, 4) and
  // constraint c (5). Evaluation c has the constraint's name, so it gets no column of its own;
  // otherwise there would be seven.
  EXPECT_THAT(ds.column_ids(), ElementsAre(0, 1, 2, 3, 4, 5));
  ASSERT_EQ(ds.n_designs(), 2);
  // Design id truncated only where an id is needed: the cell keeps the value as received.
  EXPECT_THAT(std::vector<double>(ds.data().row(0).begin(), ds.data().row(0).end()),
              ElementsAre(101.9, 0.5, -0.5, 10, 20, 0.25));
  // The constraint column takes the monitor value, 3 for the second design. The 998 given for
  // evaluation c is dropped, as 999 is in the first row.
  EXPECT_EQ(ds.data()(1, 5), 3.0);
  const auto s = ds.summary();
  EXPECT_EQ(s.at("n_variables").to_number<std::int64_t>(), 2);
  // The count of evaluations includes the constraint column: f, g and c make 3, although c is
  // counted again under n_constraints. With the two variables and the id column that accounts for
  // all six columns.
  EXPECT_EQ(s.at("n_evaluations").to_number<std::int64_t>(), 3);
  EXPECT_EQ(s.at("n_objectives").to_number<std::int64_t>(), 1);
  EXPECT_EQ(s.at("n_constraints").to_number<std::int64_t>(), 1);

  const ParameterRegistry& reg = *ds.registry();
  // Parameter ids match column ids. Column 0 holds the design id, so the first variable is
  // parameter 1.
  const Parameter& a = *reg.get_parameter(1);
  EXPECT_EQ(a.description, "Design variable from ZALVEK: a");
  // The registry stores the truncated id: 11.7 in the pool becomes 11.
  EXPECT_EQ(a.zalvek_dbid, 11);
  EXPECT_EQ(a.upper_bound, 2.5);
  EXPECT_TRUE(reg.get_parameter(3)->is_objective);
  EXPECT_EQ(reg.get_parameter(4)->description, "Evaluation from ZALVEK: g");
  const Parameter& c = *reg.get_parameter(5);
  EXPECT_EQ(c.description, "Constraint from ZALVEK: c");
  EXPECT_TRUE(c.is_constraint);
  // The limit of 1 that each design carries for the constraint does not become a bound of the
  // parameter.
  EXPECT_FALSE(c.lower_bound.has_value());
}

TEST(ZalvekBridge, ZeroDesignsGiveAllColumnsAndNoRows) {
  DesignsOfRun pool = pool_from(kPool);
  // The columns come from the pool's definitions of variables, evaluations and constraints, so
  // removing the designs takes away rows only.
  pool.designs.clear();
  const DataSet ds = zalvek_to_dataset(pool, "empty");
  EXPECT_EQ(ds.n_designs(), 0);
  EXPECT_EQ(ds.n_columns(), 6);
  EXPECT_EQ(ds.summary().at("n_designs").to_number<std::int64_t>(), 0);
}

TEST(ZalvekBridge, RefusesPoolsThatDoNotFormATable) {
  struct Case {
    const char* what;
    std::function<void(DesignsOfRun&)> change;
    const char* message;
  };
  // Each change breaks one rule. Renaming g to "a" collides with a variable, unlike c, whose match
  // with a constraint is folded. A row must fill six columns: an extra variable value makes 1 + 3
  // + 2 + 1 = 7, and a missing constraint value makes 1 + 2 + 2 = 5.
  const std::vector<Case> cases = {
      {"evaluation named like a variable", [](DesignsOfRun& p) { p.evaluations[1].name = "a"; },
       "Column IDs must be unique"},
      {"too few evaluation values", [](DesignsOfRun& p) { p.designs[1].evaluations.resize(1); },
       "evaluation values"},
      {"extra design-variable value", [](DesignsOfRun& p) { p.designs[0].design_variables.push_back(9); },
       "values; the pool has 6 columns"},
      {"missing constraint value", [](DesignsOfRun& p) { p.designs[1].constraints.clear(); },
       "values; the pool has 6 columns"},
  };
  for (const auto& c : cases) {
    DesignsOfRun pool = pool_from(kPool);
    c.change(pool);
    try {
      zalvek_to_dataset(pool, "x");
      // Reached only if the conversion accepts the pool. ADD_FAILURE records the case without
      // throwing, so the loop goes on to the next one.
      ADD_FAILURE() << c.what;
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.what;
    }
  }
  // Surplus evaluation values are ignored.
  DesignsOfRun pool = pool_from(kPool);
  pool.designs[0].evaluations.push_back(7);
  EXPECT_EQ(zalvek_to_dataset(pool, "x").n_columns(), 6);
}

TEST(ZalvekBridge, ConvertsBackByPosition) {
  // The order of registration matters, because ids are handed out from 1: x is 1, y is 2, and so
  // on to flag at 6. The matrix columns below follow the same order after the design id in column
  // 0.
  auto reg = std::make_shared<ParameterRegistry>();
  reg->add_parameter("x", ParameterType::DESIGN_VARIABLE, {.lower_bound = -2.0, .upper_bound = 0.0});
  reg->add_parameter("y", ParameterType::DESIGN_VARIABLE);
  reg->add_parameter("e1", ParameterType::EVALUATION, {.is_objective = true});
  reg->add_parameter("e2", ParameterType::EVALUATION);
  reg->add_parameter("k", ParameterType::EVALUATION, {.is_constraint = true});
  reg->add_parameter("flag", ParameterType::FLAG);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  DataMatrix m(3, 7);
  m << 7.8, 1, 2, 3, 4, 0.5, 1,  //
      8, 1, 2, 3, 4, 1.5, 0,     //
      9, 1, 2, 3, 4, nan, 0;
  const DataSet ds("d", m, {0, 1, 2, 3, 4, 5, 6}, reg);
  const DesignsOfRun pool = dataset_to_zalvek_response(ds, 42);

  ASSERT_EQ(pool.design_variables.size(), 2u);
  EXPECT_EQ(pool.design_variables[0].lower_bound, -2.0);
  // An explicit upper bound of zero is kept and not mistaken for a missing one. y, registered
  // without bounds, gets 0 and 1 instead.
  EXPECT_EQ(pool.design_variables[0].upper_bound, 0.0);
  EXPECT_EQ(pool.design_variables[1].lower_bound, 0.0);
  EXPECT_EQ(pool.design_variables[1].upper_bound, 1.0);
  EXPECT_EQ(pool.design_variables[1].dbid, 2);
  // The constraint k is listed among the evaluations as well as the constraints, the reverse of
  // the folding on the way in. The flag column appears in neither list.
  ASSERT_EQ(pool.evaluations.size(), 3u);
  EXPECT_EQ(pool.evaluations[0].objective, 1);
  ASSERT_EQ(pool.constraints.size(), 1u);
  EXPECT_EQ(pool.constraints[0].name, "k");
  EXPECT_EQ(pool.constraints[0].comperator, "<=");
  ASSERT_EQ(pool.designs.size(), 3u);
  const Design& d0 = pool.designs[0];
  // The id 7.8 is truncated before use, and the design's name is built from the truncated number.
  EXPECT_EQ(d0.dbid, 7);
  EXPECT_EQ(d0.name, "Design_7");
  EXPECT_THAT(d0.design_variables, ElementsAre(1, 2));
  // k's value 0.5 is written twice, as the last evaluation here and as the constraint's monitor
  // below.
  EXPECT_THAT(d0.evaluations, ElementsAre(3, 4, 0.5));
  EXPECT_EQ(d0.constraints[0].monitor, 0.5);
  EXPECT_EQ(d0.constraints[0].state, "satisfied");
  EXPECT_EQ(pool.designs[1].constraints[0].state, "violated");
  EXPECT_EQ(pool.designs[2].constraints[0].state, "violated");  // NaN
  // The 42 passed to the conversion does not show up as the design's runid.
  EXPECT_EQ(d0.runid, 1);
  EXPECT_EQ(d0.state, "completed");
}

TEST(ZalvekBridge, RoundTripKeepsValuesAndRoles) {
  const DataSet first = zalvek_to_dataset(pool_from(kPool), "p");
  const DesignsOfRun back = dataset_to_zalvek_response(first, 1);
  // The answer passes the count check because the constraint's value is written as an evaluation
  // too: each design has two variable values, three evaluation values and one constraint value.
  EXPECT_TRUE(validate_zalvek_response(back));
  const DataSet again = zalvek_to_dataset(back, "p");
  EXPECT_EQ(again.column_ids(), first.column_ids());
  // Design ids come back truncated; every other value unchanged.
  EXPECT_EQ(again.data()(0, 0), 101);
  // Leaves out column 0, the one that was truncated. In the answer evaluation c holds the monitor
  // value instead of 999 or 998, but folding discards it again, so the table does not change.
  EXPECT_EQ(again.data().rightCols(5), first.data().rightCols(5));
  EXPECT_EQ(again.summary(), first.summary());
}

// A pool that marks nothing gives continuous variables and is answered as
// before; marked domains come into the data set and go back to the application.
TEST(ZalvekBridge, CarriesTheDomainsTheApplicationMarks) {
  const DataSet plain = zalvek_to_dataset(pool_from(kPool), "p");
  EXPECT_TRUE(domain_of(*plain.registry()->get_parameter_by_name("a")).is_continuous());
  const json::value plain_back = records::to_json(dataset_to_zalvek_response(plain, 1));
  // A continuous variable is answered without a "domain" member at all, rather than with one that
  // says continuous.
  EXPECT_FALSE(plain_back.at("design_variables").at(0).as_object().contains("domain"));

  std::string marked(kPool);
  // The count passed to replace must equal the length of the text searched for, 10 characters here
  // and 17 in the next edit; a different count would leave broken JSON behind.
  marked.replace(marked.find(R"("extra": 1)"), 10, R"("domain": "categorical", "levels": ["s", "t", "u"])");
  marked.replace(marked.find(R"("upper_bound": 1})"), 17, R"("upper_bound": 1, "domain": "integer"})");
  const DataSet ds = zalvek_to_dataset(pool_from(marked), "p");
  EXPECT_EQ(domain_of(*ds.registry()->get_parameter_by_name("a")),
            (VariableDomain{DomainKind::categorical, {"s", "t", "u"}}));
  EXPECT_EQ(domain_of(*ds.registry()->get_parameter_by_name("b")).kind, DomainKind::integer);
  const DesignsOfRun back = dataset_to_zalvek_response(ds, 1);
  EXPECT_EQ(back.design_variables[0].domain, DomainKind::categorical);
  EXPECT_EQ(back.design_variables[0].levels, (std::vector<std::string>{"s", "t", "u"}));
  EXPECT_EQ(back.design_variables[1].domain, DomainKind::integer);
  // A variable without levels has no list at all, which is different from an empty list.
  EXPECT_EQ(back.design_variables[1].levels, std::nullopt);

  marked.replace(marked.find(R"(["s", "t", "u"])"), 15, R"(["s", "s"])");
  // A level that appears twice makes the domain invalid, and the pool is refused.
  EXPECT_THROW(zalvek_to_dataset(pool_from(marked), "p"), ValueError);
}

TEST(ZalvekBridge, MapsNamesToCategoryAndPosition) {
  DesignsOfRun pool = pool_from(kPool);
  pool.evaluations = {{.dbid = 1, .name = "f", .objective = 1}, {.dbid = 2, .name = "g", .objective = 0},
                      {.dbid = 3, .name = "h", .objective = 2}, {.dbid = 4, .name = "c", .objective = 1}};
  // Positions count separately within each category: f and h are objectives 0 and 1, while g,
  // which stands between them, is evaluation 0.
  const ParameterMapping m = get_parameter_mapping(pool);
  EXPECT_EQ(m.at("a"), std::make_pair(std::string("design_variable"), std::int64_t{0}));
  EXPECT_EQ(m.at("b"), std::make_pair(std::string("design_variable"), std::int64_t{1}));
  EXPECT_EQ(m.at("f"), std::make_pair(std::string("objective"), std::int64_t{0}));
  EXPECT_EQ(m.at("g"), std::make_pair(std::string("evaluation"), std::int64_t{0}));
  // An objective value of 2 marks an objective just as 1 does.
  EXPECT_EQ(m.at("h"), std::make_pair(std::string("objective"), std::int64_t{1}));
  // Matching a constraint's name outranks the objective mark of 1 on c. The category is
  // "equality_constraint" even though the pool's comparison is "<=".
  EXPECT_EQ(m.at("c"), std::make_pair(std::string("equality_constraint"), std::int64_t{0}));
  // c is both an evaluation and a constraint but has one entry, so two variables and four
  // evaluations give six.
  EXPECT_EQ(m.size(), 6u);
}

TEST(ZalvekBridge, ValidatesValueCounts) {
  struct Case {
    std::function<void(DesignsOfRun&)> change;
    bool valid;
  };
  // The counts must match exactly, so a surplus evaluation value is invalid here although
  // zalvek_to_dataset ignores it. A pool without designs has nothing to mismatch and is valid.
  const std::vector<Case> cases = {
      {[](DesignsOfRun&) {}, true},
      {[](DesignsOfRun& p) { p.designs.clear(); }, true},
      {[](DesignsOfRun& p) { p.designs[1].design_variables.pop_back(); }, false},
      {[](DesignsOfRun& p) { p.designs[0].evaluations.push_back(1); }, false},
      {[](DesignsOfRun& p) { p.designs[0].constraints.clear(); }, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A fresh pool for each case keeps one change from carrying over into the next.
    DesignsOfRun pool = pool_from(kPool);
    cases[i].change(pool);
    EXPECT_EQ(validate_zalvek_response(pool), cases[i].valid) << "case " << i;
  }
}

}  // namespace
}  // namespace tarnova::integrations
