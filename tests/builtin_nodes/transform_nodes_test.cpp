// Selection, processing and the catalogue of every built-in node type.
#include <algorithm>

#include <gmock/gmock.h>

#include "builtin_fixtures.h"

using namespace tarnova;
using namespace tarnova::builtin_test;

// Complete Designs, Select Columns and Pareto Front through the engine.
namespace selection_test {


namespace {

// One letter per column gives its role: x for a variable, y for an evaluation. Each of the first
// three designs has one NaN, in note, x2 and f in turn, so only design 4 is complete. The designs
// get the ids 1 to 4 in row order.
std::shared_ptr<const DataSet> gappy() {
  return table({"x1", "x2", "f", "note"}, "xxyy", {{1, 1, 1, NaN}, {2, NaN, 2, 0}, {3, 3, NaN, 0}, {4, 4, 4, 0}});
}

// Runs one node of the given type on the input and hands its output to the check. A template, so
// that each test can pass a lambda that captures its case.
template <class Check>
void run_one(const std::string& type, const std::string& config, std::shared_ptr<const DataSet> input, Check check) {
  // Taken before the run, so that a node writing into its input instead of a new data set shows up
  // in the comparison at the end.
  Snapshot before(*input);
  Flow f;
  f.fixed("src", input).node("n", type, config).connect("src", "n");
  f.execute("n");
  check(*f.dataset("n"));
  EXPECT_TRUE(before.unchanged(*input));
}

// The same two-node flow as in run_one, but for runs that must fail. The callers compare the whole
// message, so a change of wording in a node has to be repeated here.
std::string failure_of(const std::string& type, const std::string& config, std::shared_ptr<const DataSet> input) {
  Flow f;
  f.fixed("src", input).node("n", type, config).connect("src", "n");
  return f.failure("n");
}

}  // namespace

// The listed columns only decide which designs go. With x2 and f, design 2 falls for its x2 and
// design 3 for its f, while design 1 stays although its note is NaN. Without a list every column
// counts, note included, and design 4 alone is left.
TEST(CompleteDesigns, DropsDesignsWithNaNInTheCheckedColumns) {
  const struct {
    const char* config;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {R"({})", {4}},
      {R"({"columns": ["x2"]})", {1, 3, 4}},
      {R"({"columns": ["x2", "f"]})", {1, 4}},
      {R"({"columns": ["x1"]})", {1, 2, 3, 4}},
  };
  for (const auto& c : cases)
    run_one("complete_designs", c.config, gappy(), [&](const DataSet& out) {
      // The surviving designs keep their ids, such as 1, 3, 4, and are not renumbered.
      EXPECT_EQ(out.design_ids(), c.ids) << c.config;
      EXPECT_EQ(column_names(out), (std::vector<std::string>{"x1", "x2", "f", "note"}));
    });
  EXPECT_EQ(failure_of("complete_designs", R"({"columns": ["x9"]})", gappy()), "Columns not in the data set: 'x9'");
}

// The order in the configuration has no effect: asking for f, x1 gives x1, f as in the data set.
// Dropping everything is allowed and still leaves the four designs with their ids.
TEST(SelectColumns, KeepsOrDropsByNameAndPatternKeepingColumnOrder) {
  const struct {
    const char* config;
    std::vector<std::string> names;
  } cases[] = {
      {R"({"columns": ["f", "x1"]})", {"x1", "f"}},
      {R"({"columns": ["x*"]})", {"x1", "x2"}},
      {R"({"columns": ["x?", "note"], "mode": "drop"})", {"f"}},
      {R"({"columns": ["*"], "mode": "drop"})", {}},
  };
  for (const auto& c : cases)
    run_one("select_columns", c.config, gappy(), [&](const DataSet& out) {
      EXPECT_EQ(column_names(out), c.names) << c.config;
      EXPECT_EQ(out.design_ids(), (std::vector<std::int64_t>{1, 2, 3, 4}));
      // NaN compares unequal to itself, so plain equality would fail on the gaps in x2 and f. The
      // matcher takes NaN as equal to NaN.
      for (const auto& name : c.names)
        EXPECT_THAT(column(out, name), testing::Pointwise(testing::NanSensitiveDoubleEq(), column(*gappy(), name)));
    });
  // One name that matches, here x1, is not enough. Every entry has to match something, and the
  // message lists all that do not.
  EXPECT_EQ(failure_of("select_columns", R"({"columns": ["x1", "y*", "z"]})", gappy()),
            "No column matches 'y*', 'z'");
  EXPECT_EQ(failure_of("select_columns", R"({"columns": []})", gappy()),
            "At least one column name or pattern is needed");
  // This mistake is found from the configuration alone, before there is any data. Only the part
  // about the allowed values is compared.
  EXPECT_NE(construction_error("select_columns", R"({"columns": ["a"], "mode": "only"})").find("Input should be 'keep' or 'drop'"),
            std::string::npos);
}

TEST(ParetoFront, KeepsTheNonDominatedDesigns) {
  // f1 and f2 are objectives (minimised unless maximised); g is not.
  auto points = [] {
    // The letter o marks an objective. Design 7 has the lowest f2 of all but no f1; it must
    // neither appear in a front nor push design 4 out of one.
    return table({"f1", "f2", "g"}, "ooy",
                 {{1, 5, 0}, {2, 3, 0}, {3, 4, 0}, {4, 1, 0}, {2, 3, 0}, {5, 5, 0}, {NaN, 0, 0}, {1, 6, 0}});
  };
  // With both minimised, design 2 (2, 3) beats 3 (3, 4), and 1 (1, 5) beats 8 (1, 6) on f2 alone.
  // With f2 maximised, 8 has the lowest f1 and the highest f2 and beats all the others. Maximising
  // only f1 takes the objectives from the column roles and leaves 4 (4, 1) and 6 (5, 5).
  const struct {
    const char* config;
    std::vector<std::int64_t> ids;
  } cases[] = {
      // Equal designs (2 and 5) both stay; NaN takes no part.
      {R"({})", {1, 2, 4, 5}},
      {R"({"objectives": ["f1", "f2"]})", {1, 2, 4, 5}},
      {R"({"objectives": ["f1"]})", {1, 8}},
      {R"({"objectives": ["f1", "f2"], "maximize": ["f2"]})", {8}},
      {R"({"maximize": ["f1"]})", {4, 6}},
      {R"({"objectives": ["f1", "f2"], "maximize": ["f1", "f2"]})", {6, 8}},
  };
  for (const auto& c : cases)
    run_one("pareto_front", c.config, points(), [&](const DataSet& out) { EXPECT_EQ(out.design_ids(), c.ids) << c.config; });

  EXPECT_EQ(failure_of("pareto_front", R"({"objectives": ["f1", "h"]})", points()), "Columns not in the data set: 'h'");
  EXPECT_EQ(failure_of("pareto_front", "{}", table({"a"}, "y", {{1}})),
            "The data set has no objective columns; name the objectives in the configuration");
  // When objectives are named, maximize has to be a subset of them. This can be checked without
  // data, hence a construction error.
  EXPECT_EQ(construction_error("pareto_front", R"({"objectives": ["a"], "maximize": ["b"]})"),
            "'b' is to be maximised but is not among the objectives");
}

// Compares the node with a direct check of every pair, at most 300 times 300 comparisons. The
// fixed seed keeps the designs the same from run to run.
TEST(ParetoFront, AgreesWithPairwiseDominanceOnRandomDesigns) {
  Flow f;
  f.node("doe", "doe_sampler", R"({"method": "uniform_random", "n_samples": 300, "seed": 4, "variables": [
         {"name": "a", "lower_bound": 0, "upper_bound": 1}, {"name": "b", "lower_bound": 0, "upper_bound": 1},
         {"name": "c", "lower_bound": 0, "upper_bound": 1}]})")
      .node("front", "pareto_front", R"({"objectives": ["a", "b", "c"], "maximize": ["b"]})")
      .connect("doe", "front");
  // Running the front also runs the sampler it depends on, so both outputs can be read afterwards.
  f.execute("front");
  auto all = f.dataset("doe");
  // A reference into the data set, which the pointer above keeps alive. Column 0 holds the design
  // id, so a, b and c are columns 1 to 3.
  const auto& m = all->data();
  std::vector<std::int64_t> expected;
  for (Eigen::Index p = 0; p < m.rows(); ++p) {
    bool dominated = false;
    for (Eigen::Index q = 0; q < m.rows() && !dominated; ++q) {
      // b is maximised; with its sign turned, smaller is better in all three.
      const double qa = m(q, 1), qb = -m(q, 2), qc = m(q, 3), pa = m(p, 1), pb = -m(p, 2), pc = m(p, 3);
      // No worse in each objective and strictly better in at least one. The strict part keeps a
      // design from dominating itself when q equals p, and lets equal designs both stay.
      dominated = qa <= pa && qb <= pb && qc <= pc && (qa < pa || qb < pb || qc < pc);
    }
    if (!dominated) expected.push_back(static_cast<std::int64_t>(m(p, 0)));
  }
  // The expected ids are in row order, so the node must also keep the order of its input.
  EXPECT_EQ(f.dataset("front")->design_ids(), expected);
}

}  // namespace selection_test

// Normalize and Merge Datasets through the engine.
namespace processing_test {


namespace {

// One variable and two evaluations: f has a gap, c is constant.
std::shared_ptr<const DataSet> values() {
  return table({"x", "f", "c"}, "xyy", {{1, 10, 7}, {2, NaN, 7}, {3, 30, 7}, {6, 20, 7}});
}

}  // namespace

TEST(Normalize, ScalesValueColumnsAndRecordsTheStatistics) {
  // For minmax, x runs from 1 to 6, so 2 becomes (2 - 1) / 5 = 0.2. The gap in f is left out of
  // its range of 10 to 30, and 20 becomes 0.5. The zscore lists are empty because that branch
  // works out its expected values from the input.
  const struct {
    const char* method;
    std::vector<double> x;
    std::vector<double> f;
  } cases[] = {
      {"minmax", {0, 0.2, 0.4, 1}, {0, NaN, 1, 0.5}},
      {"zscore", {}, {}},
  };
  for (const auto& c : cases) {
    auto input = values();
    Snapshot before(*input);
    Flow f;
    f.fixed("src", input).node("n", "normalize", std::string(R"({"method": ")") + c.method + "\"}").connect("src", "n");
    f.execute("n");
    auto out = f.dataset("n");
    const auto& info = out->normalization_info;
    // An assertion that ends the test, since the lines below dereference the pointer.
    ASSERT_TRUE(info && info->is_normalized) << c.method;
    EXPECT_EQ(info->method, c.method);
    EXPECT_EQ(info->variable_stats.size(), 1u);
    EXPECT_EQ(info->evaluation_stats.size(), 2u);
    EXPECT_EQ(out->design_ids(), input->design_ids());
    // A constant column becomes 0.
    EXPECT_EQ(column(*out, "c"), (std::vector<double>{0, 0, 0, 0}));
    auto x = column(*out, "x");
    // The statistics are looked up by column id, not by name. Index 0 is the design id column, so
    // x is at index 1.
    const auto* xs = info->variable_stats.find(input->column_ids()[1]);
    ASSERT_NE(xs, nullptr);
    if (std::string(c.method) == "minmax") {
      EXPECT_EQ(x, c.x);
      auto fv = column(*out, "f");
      // Compared value by value, because the NaN would make a comparison of whole vectors fail.
      EXPECT_EQ(fv[0], 0);
      EXPECT_TRUE(std::isnan(fv[1]));
      EXPECT_EQ(fv[2], 1);
      EXPECT_EQ(fv[3], 0.5);
      EXPECT_EQ(xs->min_val, 1);
      EXPECT_EQ(xs->max_val, 6);
    } else {
      // x: mean 3, population deviation sqrt(3.5).
      EXPECT_DOUBLE_EQ(*xs->mean, 3);
      EXPECT_DOUBLE_EQ(*xs->std, std::sqrt(3.5));
      for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], (column(*input, "x")[i] - 3) / std::sqrt(3.5), 1e-12);
    }
    EXPECT_TRUE(before.unchanged(*input));
    EXPECT_EQ(input->normalization_info, nullptr);
  }
}

TEST(Normalize, RefusesADataSetThatIsAlreadyNormalizedAndUnknownMethods) {
  Flow f;
  // Node a has an empty configuration, and the message expected from b names zscore, which is
  // therefore the default. The second pass is refused even though it asks for another method.
  f.fixed("src", values()).node("a", "normalize", "{}").node("b", "normalize", R"({"method": "minmax"})");
  f.connect("src", "a").connect("a", "b");
  EXPECT_EQ(f.failure("b"), "The data set is already normalized (zscore); normalizing twice would lose the original scale");
  EXPECT_NE(construction_error("normalize", R"({"method": "robust"})").find("Input should be 'zscore' or 'minmax'"),
            std::string::npos);
}

// The nodes are added as c, a, b but connected as a, b, c, so only the connection order explains x
// = 1, 2, 3, 4. The row {30, 3} of b arrives as x = 3 and f = 30, which matching by position would
// swap.
TEST(MergeDatasets, AppendsDesignsInConnectionOrderMatchingColumnsByNameAndRole) {
  auto a = table({"x", "f"}, "xo", {{1, 10}, {2, 20}}, "a");
  auto b = table({"f", "x"}, "ox", {{30, 3}}, "b");  // other column order
  auto c = table({"x", "f"}, "xo", {{4, 40}}, "c");
  Flow flow;
  flow.fixed("c", c).fixed("a", a).fixed("b", b).node("m", "merge_datasets", R"({"renumber_designs": true})");
  flow.connect("a", "m", "output", "datasets").connect("b", "m", "output", "datasets").connect("c", "m", "output", "datasets");
  flow.execute("m");
  auto out = flow.dataset("m");
  EXPECT_EQ(column_names(*out), (std::vector<std::string>{"x", "f"}));
  EXPECT_EQ(column(*out, "x"), (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(column(*out, "f"), (std::vector<double>{10, 20, 30, 40}));
  // Each input numbers its designs from 1; renumbering replaces the repeated ids with one run over
  // the merged rows.
  EXPECT_EQ(out->design_ids(), (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(out->get_objective_columns().size(), 1u);
}

// A column matches only if both name and role agree. In the first case f is an objective on one
// side and a plain evaluation on the other, so it is reported both as lacking and as additional.
TEST(MergeDatasets, ParametersThatDoNotMatchFailWithTheDifference) {
  const struct {
    std::shared_ptr<const DataSet> second;
    const char* message;
  } cases[] = {
      {table({"x", "f"}, "xy", {{1, 1}}, "plain"),
       "Data set 2 ('plain') does not match the parameters of data set 1 ('a'); it lacks f (evaluation, objective); "
       "it has in addition f (evaluation)"},
      {table({"x"}, "x", {{1}}, "narrow"), "it lacks f (evaluation, objective)"},
      {table({"x", "f", "z"}, "xoy", {{1, 1, 1}}, "wide"), "it has in addition z (evaluation)"},
  };
  for (const auto& c : cases) {
    Flow flow;
    flow.fixed("a", table({"x", "f"}, "xo", {{1, 10}}, "a")).fixed("b", c.second).node("m", "merge_datasets");
    flow.connect("a", "m", "output", "datasets").connect("b", "m", "output", "datasets");
    const std::string error = flow.failure("m");
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

}  // namespace processing_test

// The built-in node types as the catalogue presents them: group, ports and the
// configuration schema with every field described.
namespace catalogue_test {



// The table is the expected catalogue, written by hand: a changed port, group or required field
// has to be changed here too. Required lists the configuration fields a user must fill in.
TEST(BuiltinCatalogue, EveryNodeTypeIsDiscoveredWithItsPortsAndDescribedConfiguration) {
  const struct {
    const char* type;
    NodeGroup group;
    std::vector<std::pair<std::string, std::string>> inputs, outputs;
    std::vector<std::string> required;
  } cases[] = {
      {"doe_sampler", NodeGroup::DATA_SOURCE, {}, {{"output", "DataSet"}}, {"variables"}},
      {"calculator", NodeGroup::PROCESSING, {{"dataset", "DataSet"}}, {{"output", "DataSet"}},
       {"expression", "column_name"}},
      {"expression_filter", NodeGroup::FILTERING, {{"dataset", "DataSet"}}, {{"output", "DataSet"}},
       {"expression"}},
      {"dataset_split", NodeGroup::FILTERING, {{"dataset", "DataSet"}},
       {{"train", "DataSet"}, {"val", "DataSet"}, {"test", "DataSet"}}, {}},
      {"dataset_summary", NodeGroup::OUTPUT, {{"dataset", "DataSet"}}, {{"output", "dict"}}, {}},
      {"inline_dataset", NodeGroup::DATA_SOURCE, {}, {{"output", "DataSet"}}, {"dataset"}},
      {"csv_import", NodeGroup::DATA_SOURCE, {}, {{"output", "DataSet"}}, {}},
      {"csv_export", NodeGroup::OUTPUT, {{"dataset", "DataSet"}}, {{"output", "dict"}}, {"path"}},
      {"complete_designs", NodeGroup::FILTERING, {{"dataset", "DataSet"}}, {{"output", "DataSet"}}, {}},
      {"select_columns", NodeGroup::UTILITIES, {{"dataset", "DataSet"}}, {{"output", "DataSet"}}, {"columns"}},
      {"pareto_front", NodeGroup::FILTERING, {{"dataset", "DataSet"}}, {{"output", "DataSet"}}, {}},
      {"normalize", NodeGroup::PROCESSING, {{"dataset", "DataSet"}}, {{"output", "DataSet"}}, {}},
      {"merge_datasets", NodeGroup::PROCESSING, {{"datasets", "list[DataSet]"}}, {{"output", "DataSet"}}, {}},
  };
  NodeRegistry& reg = builtin_registry();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // Stops the test at a missing type, before its details are asked for.
    ASSERT_TRUE(reg.contains(c.type));
    const NodeRegistryInfo info = reg.get_public_node_info(c.type);
    EXPECT_EQ(info.group, c.group);
    EXPECT_FALSE(info.description.empty());
    // Copied into vectors of pairs so that they compare directly with the table, which makes the
    // order of the ports count as well.
    std::vector<std::pair<std::string, std::string>> inputs(info.input_schema.begin(), info.input_schema.end());
    std::vector<std::pair<std::string, std::string>> outputs(info.output_schema.begin(), info.output_schema.end());
    EXPECT_EQ(inputs, c.inputs);
    EXPECT_EQ(outputs, c.outputs);

    const json::object& schema = info.node_config_schema;
    std::vector<std::string> required;
    // The schema may have no such key when nothing is required; the list then stays empty and
    // matches the empty one in the table.
    if (auto r = schema.if_contains("required"))
      for (const auto& n : r->as_array()) required.emplace_back(n.as_string());
    EXPECT_EQ(required, c.required);
    // Every node type caches by default but the export, whose cache hit would skip writing its file.
    const json::object full = reg.get_config_class(c.type).json_schema();
    // The type is a C string, so it is wrapped in a string_view to compare the text and not the
    // pointers.
    EXPECT_EQ(full.at("properties").at("cache_enabled").at("default").as_bool(), std::string_view(c.type) != "csv_export");
    // Every field of the node type's own (beyond the base four) says what it is for.
    for (const auto& kv : schema.at("properties").as_object()) {
      if (kv.key() == "name" || kv.key() == "description" || kv.key() == "cache_enabled" || kv.key() == "auto_execute")
        continue;
      EXPECT_TRUE(kv.value().as_object().contains("description")) << kv.key();
    }
  }
}

}  // namespace catalogue_test
