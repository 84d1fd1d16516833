/*
 * Checks the table a DataSet keeps, one row per design and one column per parameter with NaN for a
 * missing cell, and the JSON form it is written to and read from. Several tests start from
 * Fixture, where parameters are registered first and their ids then label the columns of the
 * matrix. Refusals are compared as text through error_of, which turns a thrown ValueError into its
 * message. The JSON tests send the same text through two readers, one working on a parsed document
 * and one on the raw text, and hold both to the same results. Data sets made from one another
 * share a registry by pointer, so a parameter registered through one is visible through the other.
 */
#include "zalvek_tarnova/models/dataset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "record_shape.h"

namespace tarnova {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// NaN stands for a missing cell. It compares unequal even to itself, so the tests look for it with
// std::isnan and not with EXPECT_EQ.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Registry: 1 x (var, bounds 0..10), 2 y (var, no bounds), 3 drag (objective), 4 mass (constraint).
struct Fixture {
  // Members are initialised in declaration order, so reg has to come first, and the four calls
  // after it receive ids 1 to 4 in turn. Tests below write these ids out as plain numbers, so a
  // parameter added in between would break them.
  std::shared_ptr<ParameterRegistry> reg = std::make_shared<ParameterRegistry>();
  std::int64_t x = reg->add_parameter("x", ParameterType::DESIGN_VARIABLE, {.lower_bound = 0, .upper_bound = 10});
  std::int64_t y = reg->add_parameter("y", ParameterType::DESIGN_VARIABLE, {.lower_bound = 5});
  std::int64_t drag = reg->add_parameter("drag", ParameterType::EVALUATION, {.is_objective = true});
  std::int64_t mass = reg->add_parameter("mass", ParameterType::EVALUATION, {.is_constraint = true});

  // Each call builds a new matrix but passes on the same registry. Row 2 has no drag and row 3 has
  // neither x nor y, which leaves the first row as the one complete design.
  DataSet make() {
    DataMatrix m(3, 5);
    m << 1, 2.0, 4.0, 10, 100,  //
        2, 3.0, 6.0, kNaN, 200,  //
        3, kNaN, kNaN, 30, 300;
    return DataSet("d", std::move(m), {0, x, y, drag, mass}, reg, "desc");
  }
};

// Gives back the message so that a test can compare it directly. When nothing is thrown the fixed
// text "(no error)" makes the comparison fail readably, and an exception of another type passes
// through and fails the test.
std::string error_of(auto&& fn) {
  try {
    fn();
  } catch (const ValueError& e) {
    return e.what();
  }
  return "(no error)";
}

// Some cases break two rules at once, to fix which one is reported. Ids {1, 1} are both duplicated
// and without a leading 0, and the complaint about the first column wins. With no columns and no
// ids, the missing column is reported before the missing design_id.
TEST(DataSet, ConstructionInvariantsInOrder) {
  auto reg = std::make_shared<ParameterRegistry>();
  struct Case {
    Eigen::Index cols;
    std::vector<std::int64_t> ids;
    std::string message;
  };
  const std::vector<Case> cases = {
      {0, {}, "Must have at least one column"},
      {2, {1, 2}, "First column must be design_id (id=0)"},
      {3, {0, 1, 1}, "Column IDs must be unique"},
      {3, {0, 1}, "Data columns (3) must match column_ids length (2)"},
      {2, {1, 1}, "First column must be design_id (id=0)"},
  };
  for (const auto& c : cases) {
    // Only the shape of the matrix matters here, since each construction is refused before a cell
    // could be used.
    EXPECT_EQ(error_of([&] { DataSet("d", DataMatrix(2, c.cols), c.ids, reg); }), c.message);
  }
  EXPECT_EQ(error_of([&] { DataSet("d", DataMatrixPtr{}, {0}, reg); }), "Data must be a 2D array");
}

// An empty data set still has its design_id column, hence one column and a shape of [0,1]. The
// registry holds no variables, so X has no columns either.
TEST(DataSet, CreateEmpty) {
  auto ds = DataSet::create_empty("e", std::make_shared<ParameterRegistry>());
  EXPECT_EQ(ds.n_designs(), 0);
  EXPECT_EQ(ds.n_columns(), 1);
  EXPECT_TRUE(ds.design_ids().empty());
  EXPECT_EQ(ds.X().rows(), 0);
  EXPECT_EQ(ds.X().cols(), 0);
  const auto s = ds.summary();
  EXPECT_EQ(s.at("complete_designs"), 0);
  EXPECT_EQ(json::serialize(s.at("data_shape")), "[0,1]");
}

// Roles are looked up in the registry, not stored with the table. In Fixture each id equals its
// column position, so the expected numbers 1 to 4 read the same as ids or as positions.
TEST(DataSet, RoleColumnsAndMatrices) {
  Fixture f;
  auto ds = f.make();
  EXPECT_THAT(ds.get_variable_columns(), ElementsAre(1, 2));
  EXPECT_THAT(ds.get_evaluation_columns(), ElementsAre(3, 4));
  EXPECT_THAT(ds.get_objective_columns(), ElementsAre(3));
  EXPECT_THAT(ds.get_constraint_columns(), ElementsAre(4));
  const DataMatrix X = ds.X();
  ASSERT_EQ(X.rows(), 3);
  ASSERT_EQ(X.cols(), 2);
  // X leaves out the design_id column, so its column 1 is y, and row 1 holds 6.0. In the same way
  // column 0 of Y_constraints is mass, whose third row is 300.
  EXPECT_EQ(X(1, 1), 6.0);
  EXPECT_EQ(ds.Y_constraints()(2, 0), 300);
  // A design counts as complete when it has no NaN: the second row lacks drag and the third lacks
  // x and y, so 1 remains.
  EXPECT_EQ(ds.summary().at("complete_designs"), 1);
  EXPECT_EQ(json::serialize(ds.summary()),
            R"({"n_designs":3,"n_variables":2,"n_evaluations":2,"n_objectives":1,"n_constraints":1,)"
            R"("complete_designs":1,"data_shape":[3,5]})");
}

// Ids are stored as doubles and converted on reading. 12.9 gives 12 and -3.7 gives -3, not -4. A
// plain cast of 1e300 or NaN to a 64-bit integer is undefined in C++, so the conversion has to
// handle them itself: too large becomes the maximum, and NaN the minimum.
TEST(DataSet, DesignIdsTruncateTowardZero) {
  auto reg = std::make_shared<ParameterRegistry>();
  DataMatrix m(4, 1);
  m << 12.9, -3.7, 1e300, kNaN;
  DataSet ds("d", std::move(m), {0}, reg);
  EXPECT_THAT(ds.design_ids(), ElementsAre(12, -3, std::numeric_limits<std::int64_t>::max(),
                                            std::numeric_limits<std::int64_t>::min()));
}

TEST(DataSet, AddColumn) {
  Fixture f;
  const auto extra = f.reg->add_parameter("z", ParameterType::EVALUATION);
  // The table starts with the id column alone although the registry knows five parameters, so x is
  // still free to be added further down.
  auto ds = DataSet("d", DataMatrix(3, 1), {0}, f.reg);
  ds.add_column(extra);
  ASSERT_EQ(ds.n_columns(), 2);
  // A column added without values is filled with NaN, that is, with missing cells.
  for (int r = 0; r < 3; ++r) EXPECT_TRUE(std::isnan(ds.data()(r, 1)));

  // Id 0 is not held by the registry, yet the answer is that it already exists. The look at the
  // table's own columns therefore comes before the registry lookup.
  EXPECT_EQ(error_of([&] { ds.add_column(0); }), "Parameter id 0 already exists in dataset");
  EXPECT_EQ(error_of([&] { ds.add_column(extra); }), "Parameter id 5 already exists in dataset");
  EXPECT_EQ(error_of([&] { ds.add_column(99); }), "Parameter id 99 not found in registry");
  const std::vector<double> two{1, 2};
  EXPECT_EQ(error_of([&] { ds.add_column(f.x, two); }), "Values length (2) must match number of designs (3)");
  // None of the four refused calls may leave a half-added column behind. This also shows that x
  // was not taken by the call with two values, so the next call can add it.
  EXPECT_EQ(ds.n_columns(), 2);
  const std::vector<double> three{1, 2, 3};
  ds.add_column(f.x, three);
  EXPECT_EQ(ds.get_parameter_values(f.x), Eigen::Vector3d(1, 2, 3));
}

// The old matrix is held in two ways, through data_ptr() and through a copied DataSet. Both must
// still show three rows afterwards, so add_design has to put the new row into a matrix of its own.
TEST(DataSet, AddDesignIgnoresUnknownIdsAndNeverWritesAnOldArray) {
  Fixture f;
  auto ds = f.make();
  const DataMatrixPtr before = ds.data_ptr();
  const DataSet copy = ds;
  // Id 99 has no column and is dropped without an error. x, drag and mass are given no value and
  // become NaN.
  ds.add_design(7, {{f.y, 1.5}, {99, 4.0}});
  ASSERT_EQ(ds.n_designs(), 4);
  EXPECT_EQ(before->rows(), 3);
  EXPECT_EQ(copy.n_designs(), 3);
  // In Eigen, row() is a view into the matrix and not a copy, so these checks have to finish
  // before the next add_design replaces the matrix.
  const auto row = ds.data().row(3);
  EXPECT_EQ(row(0), 7.0);
  EXPECT_EQ(row(2), 1.5);
  EXPECT_TRUE(std::isnan(row(1)) && std::isnan(row(3)) && std::isnan(row(4)));
  // A value given under id 0 overrides the design id argument, so the row is stored as 9 and not
  // 8.
  ds.add_design(8, {{0, 9.0}});
  EXPECT_EQ(ds.design_ids().back(), 9);
}

TEST(DataSet, FlagsThroughASharedRegistry) {
  Fixture f;
  auto ds = f.make();
  // The length has to be checked before the flag is registered. Otherwise the failed call would
  // use up id 5 in a registry that other data sets may share.
  EXPECT_EQ(error_of([&] { ds.add_flag("bad", {true}); }), "Values length (1) must match number of designs (3)");
  EXPECT_EQ(f.reg->next_id(), 5) << "a failed add_flag registers nothing";

  // Two flags may carry the same name. Each gets its own id and column, and a lookup by name
  // answers with the first, so the values of the second do not show up below.
  const auto first = ds.add_flag("outlier", {true, false, false});
  ds.add_flag("outlier", {false, true, true});
  EXPECT_EQ(ds.get_flag_columns().size(), 2u);
  EXPECT_THAT(*ds.get_flag_values("outlier"), ElementsAre(true, false, false));
  EXPECT_FALSE(ds.get_flag_values("nothing"));
  // The new row is given no flag values, so both flag columns hold NaN there. It also brings the
  // data set to four designs, which the mask of four below relies on.
  ds.add_design(9, {});
  EXPECT_TRUE(ds.get_flag_values("outlier")->back()) << "NaN counts as true";

  // A filtered data set shares the registry but not the columns.
  const std::size_t source_cols = static_cast<std::size_t>(ds.n_columns());
  auto none = ds.filter_designs(std::vector<bool>(4, false));
  EXPECT_EQ(none.n_designs(), 0);
  EXPECT_EQ(none.column_ids(), ds.column_ids());
  EXPECT_EQ(none.registry(), ds.registry());
  // An empty list of values is the right length for zero designs, so this passes the length check.
  // The parameter is then found through ds, but the column exists in none alone.
  const auto added = none.add_flag("late", {});
  EXPECT_NE(ds.registry()->get_parameter(added), nullptr);
  EXPECT_EQ(static_cast<std::size_t>(ds.n_columns()), source_cols);
  // Ids come from the one shared counter: the two outlier flags took 5 and 6, so the late one gets
  // 7.
  EXPECT_NE(first, added);
}

TEST(DataSet, FilterDesignsKeepsSelectedRowsInOrder) {
  Fixture f;
  auto ds = f.make();
  auto norm = std::make_shared<const DatasetNormalizationInfo>(DatasetNormalizationInfo{.method = "zscore"});
  ds.normalization_info = norm;
  auto sub = ds.filter_designs({true, false, true});
  EXPECT_THAT(sub.design_ids(), ElementsAre(1, 3));
  // Comparing shared pointers compares addresses, so the filtered set must refer to the very same
  // normalization object, not to an equal copy.
  EXPECT_EQ(sub.normalization_info, norm);
  EXPECT_EQ(sub.name, "d");
  EXPECT_EQ(sub.description, "desc");
  // A mask of the wrong length is refused, not padded or cut to fit.
  EXPECT_EQ(error_of([&] { ds.filter_designs({true}); }), "Mask length (1) must match number of designs (3)");
  EXPECT_EQ(error_of([&] { ds.get_parameter_values(42); }), "Parameter id 42 not found in dataset");
}

// Stated bounds are used only when both are present, otherwise the column's smallest and largest
// values, skipping NaN. "none" holds 2 and 3 and gives 2..3. "one" states just an upper bound of
// 100, which is passed over for its data range -1..4. "empty" has nothing but NaN and falls back
// to 0..1. "eval" is not a design variable, so four pairs come back for five parameters.
TEST(DataSet, ParameterBoundsFallBacks) {
  auto reg = std::make_shared<ParameterRegistry>();
  const auto both = reg->add_parameter("both", ParameterType::DESIGN_VARIABLE, {.lower_bound = 0, .upper_bound = 10});
  const auto none = reg->add_parameter("none", ParameterType::DESIGN_VARIABLE);
  const auto one = reg->add_parameter("one", ParameterType::DESIGN_VARIABLE, {.upper_bound = 100});
  const auto empty = reg->add_parameter("empty", ParameterType::DESIGN_VARIABLE);
  const auto eval = reg->add_parameter("eval", ParameterType::EVALUATION);
  DataMatrix m(3, 6);
  m << 1, 2, 2, -1, kNaN, 5,  //
      2, 3, 3, 4, kNaN, 6,    //
      3, kNaN, kNaN, kNaN, kNaN, 7;
  DataSet ds("d", std::move(m), {0, both, none, one, empty, eval}, reg);
  const auto [lo, hi] = ds.get_parameter_bounds();
  EXPECT_THAT(lo, ElementsAre(0, 2, -1, 0.0));
  EXPECT_THAT(hi, ElementsAre(10, 3, 4, 1.0));
}

TEST(DataSetJson, RoundTripWithNaNCellsInBothReaders) {
  Fixture f;
  auto ds = f.make();
  auto info = DatasetNormalizationInfo{.method = "minmax"};
  info.variable_stats.insert_or_assign(
      f.x, ParameterNormalizationStats{.param_id = f.x, .method = "minmax", .min_val = 0, .max_val = 10});
  ds.normalization_info = std::make_shared<const DatasetNormalizationInfo>(info);
  // This parameter has no column in the table. It must still be written, because the form carries
  // the whole registry and not just the parameters in use.
  ds.registry()->add_parameter("unused", ParameterType::FLAG, {.metadata = {{"k", 1}}});

  const std::string text = ds.to_json();
  EXPECT_THAT(text, HasSubstr(R"("data":[[1.0,2.0,4.0,10.0,100.0],[2.0,3.0,6.0,null,200.0],)"));
  // JSON member names are text, so the statistics are keyed by "1" for parameter id 1, and a
  // statistic that was never set is written as null.
  EXPECT_THAT(text, HasSubstr(R"("variable_stats":{"1":{"param_id":1,"method":"minmax","mean":null,)"));
  EXPECT_THAT(text, HasSubstr(R"("name":"unused","type":"flag",)"));

  // Both styles go through both readers, four round trips in all. Each result is written again and
  // compared as text, since matrices holding NaN would not compare equal.
  for (const std::string& form : {text, ds.to_json(json::Style::Service)}) {
    for (const DataSet& back : {DataSet::from_json(json::parse(form)), DataSet::from_json_text(form)}) {
      EXPECT_EQ(back.to_json(), text);
      EXPECT_TRUE(std::isnan(back.data()(1, 3)));
      EXPECT_EQ(*back.registry(), *ds.registry());
      EXPECT_EQ(*back.normalization_info, info);
      EXPECT_EQ(back.created_date, ds.created_date);
    }
  }
}

TEST(DataSetJson, ZeroDesignsAndNonFiniteCells) {
  Fixture f;
  DataSet empty("e", DataMatrix(0, 3), {0, f.x, f.drag}, f.reg);
  // With no rows, the data member is a bare [] and says nothing about width. The three columns
  // read back can only come from column_ids.
  const std::string text = empty.to_json();
  EXPECT_THAT(text, HasSubstr(R"("data":[],)"));
  // Normalization that was never set is left out of the form altogether, not written as null.
  EXPECT_THAT(text, Not(HasSubstr("normalization_info")));
  for (const DataSet& back : {DataSet::from_json(json::parse(text)), DataSet::from_json_text(text)}) {
    EXPECT_EQ(back.n_designs(), 0);
    EXPECT_EQ(back.n_columns(), 3);
    EXPECT_EQ(back.column_ids(), empty.column_ids());
  }

  DataMatrix m(1, 3);
  // The product -1e300 * 1e300 overflows to negative infinity.
  m << 1, std::numeric_limits<double>::infinity(), -1e300 * 1e300;
  DataSet inf("i", std::move(m), {0, f.x, f.drag}, f.reg);
  // The compact style has no way to write infinity and turns it into null, so such a cell comes
  // back as missing. The service style keeps the sign and value as Infinity and -Infinity, which
  // the text reader accepts.
  EXPECT_THAT(inf.to_json(), HasSubstr("[[1.0,null,null]]"));
  const std::string service = inf.to_json(json::Style::Service);
  EXPECT_THAT(service, HasSubstr("[[1.0, Infinity, -Infinity]]"));
  EXPECT_EQ(DataSet::from_json_text(service).data()(0, 2), -std::numeric_limits<double>::infinity());
}

// Written in pieces (as a streamed answer sends it), the form has the matrix
// as its one large value and the same text as written whole, in both styles.
TEST(DataSetJson, PiecesGiveTheWholeText) {
  Fixture f;
  const DataSet d = f.make();
  for (json::Style style : {json::Style::Compact, json::Style::Service}) {
    json::Pieces pieces = records::to_pieces(DataSetSchema::of(d), style);
    // An assertion and not an expectation, because parts[0] is read next.
    ASSERT_EQ(pieces.parts.size(), 2u);
    // The first piece stops right after the data key, where the matrix would start. The service
    // style puts a space after each colon, so the expected ending differs by that space.
    EXPECT_THAT(pieces.parts[0].text, testing::EndsWith(style == json::Style::Compact ? R"("data":)" : R"("data": )"));
    EXPECT_EQ(pieces.join(), d.to_json(style));
  }
}

// The data set's JSON form has no members for unit, description or zalvek_dbid, so they come back
// unset while the id and name survive.
TEST(DataSetJson, RoundTripLosesUnitDescriptionAndDbid) {
  auto reg = std::make_shared<ParameterRegistry>();
  const auto id = reg->add_parameter("w", ParameterType::DESIGN_VARIABLE,
                                     {.unit = "mm", .description = "width", .zalvek_dbid = 12});
  DataSet ds("d", DataMatrix::Zero(1, 2), {0, id}, reg);
  const DataSet back = DataSet::from_json_text(ds.to_json());
  // The reference points into the registry that back owns, so back has to stay alive while p is
  // used.
  const Parameter& p = *back.registry()->get_parameter(id);
  EXPECT_EQ(p.name, "w");
  EXPECT_FALSE(p.unit);
  EXPECT_FALSE(p.description);
  EXPECT_FALSE(p.zalvek_dbid);
}

TEST(DataSetJson, MalformedFormsFailWithAReasonInBothReaders) {
  // The opening shared by all cases. It leaves the object unclosed, and each tail adds the members
  // under test and the final brace.
  const std::string head =
      R"({"name": "d", "created_date": "2024-05-01T12:34:56", "updated_date": "2024-05-01T12:34:56.789012", )"
      R"("registry": {"parameters": [{"id": 1, "name": "x", "type": "design_variable"}]}, )";
  struct Case {
    std::string tail;
    std::string message_part;
  };
  // Rows and columns in messages count from 0, and the first row sets the width the others must
  // match. A path such as column_ids.1 names the second entry. [[1, 2, 3]] is a proper rectangle,
  // so it passes the row checks and fails only against the two column ids.
  const std::vector<Case> cases = {
      {R"("column_ids": [0, 1], "data": [[1, 2], [3]]})", "Data must be a 2D array: row 1 has 1 values, row 0 has 2"},
      {R"("column_ids": [0, 1], "data": [[1, 2], [3, 4, 5]]})", "row 1 has 3 values"},
      {R"("column_ids": [0, 1], "data": [[1, 2], 3]})", "Data must be a 2D array: row 1 is"},
      {R"("column_ids": [0, 1], "data": [[1, [2]]]})", "row 0, column 1 must be a number or null, got a list"},
      {R"("column_ids": [0, 1], "data": [[1, "2"]]})", "row 0, column 1 must be a number or null, got text"},
      {R"("column_ids": [0, 1], "data": [[1, true]]})", "must be a number or null, got a boolean"},
      {R"("column_ids": [0, 1], "data": {"a": 1}})", "'data' must be a list"},
      {R"("column_ids": [0, 1]})", "data\n  Field required"},
      {R"("column_ids": [0, 1.5], "data": []})", "column_ids.1\n  Input should be a valid integer"},
      {R"("column_ids": [0, 1], "data": [[1, 2, 3]]})", "Data columns (3) must match column_ids length (2)"},
      {R"("column_ids": [1, 0], "data": []})", "First column must be design_id (id=0)"},
      {R"("column_ids": "0", "data": []})", "column_ids\n  Input should be a valid list"},
      {R"("data": []})", "column_ids\n  Field required"},
      {R"("column_ids": [0], "data": [], "normalization_info": {"method": "zscore"}})",
       "normalization_info.is_normalized\n  Field required"},
      {R"("column_ids": [0], "data": [], "normalization_info": {"is_normalized": true, "method": "log"}})",
       "'method' must be 'zscore' or 'minmax'"},
      {R"("column_ids": [0], "data": [], "normalization_info": {"is_normalized": true, "method": "zscore", )"
       R"("variable_stats": {"x": {}}}})",
       "normalization_info.variable_stats.x\n  Input should be a valid integer"},
  };
  // Each text goes through both readers, which must give the same reason.
  for (const auto& c : cases) {
    const std::string text = head + c.tail;
    EXPECT_THAT(error_of([&] { DataSet::from_json(json::parse(text)); }), HasSubstr(c.message_part)) << c.tail;
    EXPECT_THAT(error_of([&] { DataSet::from_json_text(text); }), HasSubstr(c.message_part)) << c.tail;
  }
  // Members other than the data.
  EXPECT_THAT(error_of([] { DataSet::from_json(json::parse("[]")); }), HasSubstr("Input should be a valid dictionary"));
  // head already contains a valid name, so this text has the member twice. The complaint shows
  // that the later one counts.
  EXPECT_THAT(error_of([&] { DataSet::from_json_text(head + R"("name": 3, "column_ids": [0], "data": []})"); }),
              HasSubstr("name\n  Input should be a valid string"));
  // Syntax errors name their place in the whole text.
  EXPECT_THAT(error_of([] { DataSet::from_json_text(R"({"data": [[1], [2})"); }),
              HasSubstr("Expecting ',' delimiter: line 1 column 18 (char 17)"));
  // The object is complete before the x, so the fault is what follows it, not the object itself.
  EXPECT_THAT(error_of([] { DataSet::from_json_text(R"({"data": [[1]]} x)"); }), HasSubstr("Extra data"));
  // char counts from 0 and column from 1. The word tru starts after nine characters, which gives
  // char 9 and column 10.
  EXPECT_THAT(error_of([] { DataSet::from_json_text(R"({"name": tru, "data": []})"); }),
              HasSubstr("Expecting value: line 1 column 10 (char 9)"));
  // What is not JSON is refused by the text reader as by the document reader:
  // a member name holding a raw control character or bytes that are not
  // UTF-8, numbers in the rows that are not JSON numbers.
  for (const std::string text : {std::string("{\"na\0me\": 1, \"data\": []}", 23), std::string("{\"na\x01me\": 1}"),
                                 std::string("{\"na\xffme\": 1}"), std::string(R"({"data": [[1, 002]]})"),
                                 std::string(R"({"data": [[1.]]})"), std::string(R"({"data": [[-01.5e3]]})"),
                                 std::string(R"({"data": [[1.e5]]})"), std::string(R"({"data": [[1e+]]})")}) {
    // The document reader's message is the yardstick. The text reader must produce exactly the
    // same words, position included, so the two cannot drift apart in what they accept here.
    const std::string from_document = error_of([&] { DataSet::from_json(json::parse(text)); });
    EXPECT_THAT(from_document, HasSubstr(": line 1 column")) << text;
    EXPECT_EQ(error_of([&] { DataSet::from_json_text(text); }), from_document) << text;
  }
  // created_date is text, so its kind is right and it can only be refused when read as a date. The
  // message has to quote the value.
  EXPECT_THAT(error_of([&] {
                DataSet::from_json_text(
                    R"({"name": "d", "created_date": "yesterday", "updated_date": "2024-01-01", "column_ids": [0], )"
                    R"("data": [], "registry": {"parameters": []}})");
              }),
              HasSubstr("yesterday"));
}

// type and normalization_info stand in the first list of DataSetSchema but not in the second, and
// the checks further down find a default for each of them.
TEST(DataSetSchema, PublishedShape) {
  const auto s = DataSetSchema::record_def().json_schema();
  testing_shape::expect_shapes(
      s, {{"DataSetSchema",
           {"type", "name", "description", "created_date", "updated_date", "n_designs", "n_columns", "column_ids",
            "data", "registry", "normalization_info"},
           {"name", "created_date", "updated_date", "n_designs", "n_columns", "column_ids", "data", "registry"}},
          {"DataSetRegistrySchema", {"parameters"}, {"parameters"}},
          {"DataSetParameterSchema",
           {"id", "name", "type", "lower_bound", "upper_bound", "is_objective", "is_constraint"},
           {"id", "name", "type", "is_objective", "is_constraint"}},
          {"NormalizationInfoSchema",
           {"is_normalized", "method", "variable_stats", "evaluation_stats"},
           {"is_normalized", "method", "variable_stats", "evaluation_stats"}},
          {"ParameterNormalizationStats",
           {"param_id", "method", "mean", "std", "min_val", "max_val"},
           {"param_id", "method"}}});
  const auto& props = s.at("properties");
  EXPECT_EQ(props.at("type").at("const"), "DataSet");
  EXPECT_EQ(props.at("type").at("default"), "DataSet");
  // Nested records are referred to by name under $defs. An optional one is wrapped in anyOf with
  // the reference first, and its default is null.
  EXPECT_EQ(props.at("registry").at("$ref"), "#/$defs/DataSetRegistrySchema");
  EXPECT_EQ(props.at("normalization_info").at("anyOf").at(0).at("$ref"), "#/$defs/NormalizationInfoSchema");
  EXPECT_TRUE(props.at("normalization_info").at("default").is_null());
  // Missing cells travel as null, so a cell is a number or null.
  EXPECT_EQ(json::serialize(props.at("data").at("items").at("items")), R"({"anyOf":[{"type":"number"},{"type":"null"}]})");
}

// The record is the JSON form: it reads what a data set writes and writes it
// back member for member, the parameters' metadata included, which the
// published description leaves out.
TEST(DataSetSchema, DescribesTheJsonForm) {
  Fixture f;
  DataMatrix m(2, 3);
  m << 1, 2.5, 10,  //
      2, 3.5, 20;
  DataSet ds("d", m, {0, f.x, f.drag}, f.reg, "about d");
  auto info = std::make_shared<DatasetNormalizationInfo>();
  info->method = "zscore";
  info->variable_stats.insert_or_assign(f.x, {.param_id = f.x, .method = "zscore", .mean = 1, .std = 2});
  ds.normalization_info = info;
  ds.registry()->add_parameter("tagged", ParameterType::FLAG, {.metadata = {{"k", 1}}});

  // form is an object of its own, not a reference, because the parsed value it is taken from is
  // gone at the end of this statement.
  const auto form = json::parse(ds.to_json()).as_object();
  const auto read = records::parse<DataSetSchema>(form);
  // Four parameters from Fixture and the tagged one, although the table itself uses only x and
  // drag.
  EXPECT_EQ(read.registry->parameters().size(), 5u);
  // Comparing whole objects catches a member the record drops as well as one it adds.
  EXPECT_EQ(records::to_json(read), json::value(form));
  const auto published = DataSetSchema::record_def().json_schema();
  EXPECT_FALSE(published.at("$defs").at("DataSetParameterSchema").at("properties").as_object().contains("metadata"));
}
}  // namespace
}  // namespace tarnova
