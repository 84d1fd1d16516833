// Port-type analysis: names, list recognition, compatibility, scores and
// conversion paths, schema summaries.
#include <gtest/gtest.h>

#include "workflow/validator_fixtures.h"
#include "zalvek_tarnova/workflow/schema_analyzer.h"

using namespace tarnova;
using namespace tarnova::validator_test;
namespace p = tarnova::port;

namespace {

const SchemaAnalyzer& analyzer() { return get_schema_analyzer(); }

// Joins the steps into one string so that a mismatch prints readably. An empty path gives an empty
// string, and the separator is left out before the first step.
std::string path_text(const std::vector<std::string>& path) {
  std::string s;
  for (const auto& p : path) s += (s.empty() ? "" : " | ") + p;
  return s;
}

}  // namespace

// Compatibility, score and path are checked side by side because they answer separately. An empty
// path does not mean the types are incompatible, as with a target of Any, and a non-empty one does
// not mean they are compatible, as with str into an optional int.
TEST(SchemaAnalyzerFit, CompatibilityScoreAndConversionPathAgreeWithTheRules) {
  // Building this type also registers its name with DataSet as its base, which the upcast rows
  // depend on, so it has to come before the table.
  const PortType derived = derived_dataset();
  const PortType none = PortType::null_type();
  struct Case {
    const char* label;
    PortType source, target;
    bool compatible;
    double score;
    std::vector<std::string> path;
  };
  // The first rule that matches sets the score: equality gives 1.0, an optional target 0.9,
  // derivation 0.95, widening 0.9. So bool into int scores 0.95 although it also widens, and a
  // derived type into an optional base scores 0.9, not 0.95. A target of Any gives 0.8, and other
  // compatible pairs here give 0.7. The path, by contrast, lists each step that applies, which is
  // why bool into int has two entries that are alternatives, not a sequence.
  const std::vector<Case> cases = {
      {"same named type", p::DataSet(), p::DataSet(), true, 1.0, {}},
      {"into optional", p::DataSet(), PortType::optional(p::DataSet()), true, 0.9, {"Wrap DataSet as Optional"}},
      {"optional into plain", PortType::optional(p::DataSet()), p::DataSet(), false, 0.0, {}},
      {"optional into equal optional", PortType::optional(p::DataSet()), PortType::optional(p::DataSet()), true, 1.0, {}},
      {"derived into base", derived, p::DataSet(), true, 0.95, {"Upcast DerivedDataSet to DataSet"}},
      {"int widens to float", p::Int(), p::Float(), true, 0.9, {"Convert int to float"}},
      {"bool derives from and widens to int", p::Bool(), p::Int(), true, 0.95,
       {"Upcast bool to int", "Convert bool to int"}},
      {"widening is one step only", p::Bool(), p::Float(), false, 0.0, {}},
      {"no narrowing", p::Float(), p::Int(), false, 0.0, {}},
      {"into any", p::DataSet(), p::Any(), true, 0.8, {}},
      {"from any", p::Any(), p::DataSet(), true, 0.7, {}},
      {"into union", p::DataSet(), PortType::union_of({p::DataSet(), p::Surrogate()}), true, 0.7, {}},
      {"union whose members all fit", PortType::union_of({p::Int(), p::Bool()}), p::Int(), true, 0.7, {}},
      {"union with a member that does not fit", PortType::union_of({p::Int(), p::Bool()}), p::Float(), false, 0.0, {}},
      {"lists fit by origin only", PortType::list_of(p::DataSet()), PortType::list_of(p::Surrogate()), true, 0.7, {}},
      {"list into its element type", PortType::list_of(p::DataSet()), p::DataSet(), false, 0.0, {}},
      {"incompatible pair still lists the wrap", p::Str(), PortType::optional(p::Int()), false, 0.0,
       {"Wrap str as Optional"}},
      // Equality and rule order.
      {"unions equal in any member order", PortType::union_of({p::Surrogate(), p::DataSet()}),
       PortType::union_of({p::DataSet(), p::Surrogate()}), true, 1.0, {}},
      {"declared spelling does not matter", List_of(p::DataSet()), PortType::list_of(p::DataSet()), true, 1.0, {}},
      {"absent value into optional", none, PortType::optional(p::DataSet()), true, 0.9, {"Wrap NoneType as Optional"}},
      {"optional of derived does not feed optional of base", PortType::optional(derived),
       PortType::optional(p::DataSet()), false, 0.0, {}},
      {"optional target scores before derivation", derived, PortType::optional(p::DataSet()), true, 0.9,
       {"Wrap DerivedDataSet as Optional"}},
      {"optional target unwraps to widening", p::Int(), PortType::optional(p::Float()), true, 0.9,
       {"Wrap int as Optional"}},
      {"list generic never feeds a dict generic", PortType::list_of(p::DataSet()), PortType::dict_of(p::Str(), p::Int()),
       false, 0.0, {}},
      {"bare list does not feed a list generic", p::List(), PortType::list_of(p::DataSet()), false, 0.0, {}},
      {"list generic does not feed bare list", PortType::list_of(p::DataSet()), p::List(), false, 0.0, {}},
      {"unrelated named types", p::DataSet(), p::Surrogate(), false, 0.0, {}},
      {"derivation does not run upwards", p::DataSet(), derived, false, 0.0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Steps are not chained: bool fits int and int fits float, yet bool into float is refused. For
    // two list generics only the origin counts, so unrelated element types still pass with 0.7.
    EXPECT_EQ(analyzer().are_types_compatible(c.source, c.target), c.compatible);
    EXPECT_DOUBLE_EQ(analyzer().get_compatibility_score(c.source, c.target), c.score);
    EXPECT_EQ(path_text(analyzer().find_conversion_path(c.source, c.target)), path_text(c.path));
  }
}

// The short name keeps the declared spelling, so List and list differ, while the full name uses
// the origin's name and comes out the same for both.
TEST(SchemaAnalyzerNames, ShortAndFullNames) {
  struct Case {
    PortType type;
    const char* short_name;
    const char* full_name;
  };
  // Arguments inside a full name are written with their short names, so a list of lists reads
  // list[list]. Optional is the exception and spells its inner type in full. A generic without
  // arguments gets no brackets, and a union of three members with NoneType among them stays a
  // Union.
  const std::vector<Case> cases = {
      {p::DataSet(), "DataSet", "DataSet"},
      {p::Any(), "Any", "Any"},
      {PortType::null_type(), "NoneType", "NoneType"},
      {PortType::list_of(p::DataSet()), "list", "list[DataSet]"},
      {List_of(p::DataSet()), "List", "list[DataSet]"},
      {PortType::dict_of(p::Str(), p::Int()), "dict", "dict[str, int]"},
      {PortType::generic("Dict", p::Dict(), {p::Str(), p::Int()}), "Dict", "dict[str, int]"},
      {PortType::generic("List", p::List(), {}), "List", "list"},
      {PortType::list_of(PortType::list_of(p::DataSet())), "list", "list[list]"},
      {PortType::optional(PortType::list_of(p::DataSet())), "Optional", "Optional[list[DataSet]]"},
      {PortType::union_of({p::DataSet(), PortType::list_of(p::Surrogate())}), "Union", "Union[DataSet, list]"},
      {PortType::union_of({p::Int(), p::Str(), PortType::null_type()}), "Union", "Union[int, str, NoneType]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type.text());
    EXPECT_EQ(analyzer().get_type_name(c.type), c.short_name);
    EXPECT_EQ(analyzer().analyze_type(c.type).name, c.full_name);
  }
}

TEST(SchemaAnalyzerNames, AnalysisFieldsByKind) {
  const PortType list = PortType::list_of(p::DataSet());

  // For an optional, base_type is the whole wrapped type, here list[DataSet], not just its origin.
  // For the generic further down it is the bare origin.
  TypeInfo opt = analyzer().analyze_type(PortType::optional(list));
  EXPECT_TRUE(opt.is_optional);
  EXPECT_FALSE(opt.is_union);
  ASSERT_TRUE(opt.base_type);
  EXPECT_EQ(*opt.base_type, list);
  EXPECT_TRUE(opt.union_types.empty());

  // Having a null member does not make a union optional when two other members remain. All three,
  // the null type included, are kept in declared order, and base_type stays unset.
  const PortType u = PortType::union_of({p::Surrogate(), PortType::null_type(), p::DataSet()});
  TypeInfo uni = analyzer().analyze_type(u);
  EXPECT_TRUE(uni.is_union);
  EXPECT_FALSE(uni.is_optional);
  EXPECT_FALSE(uni.base_type);
  // Stops the test here on a wrong size, since the lines below index into the vector.
  ASSERT_EQ(uni.union_types.size(), 3u);
  EXPECT_EQ(uni.union_types[0], p::Surrogate());
  EXPECT_EQ(uni.union_types[1], PortType::null_type());
  EXPECT_EQ(uni.union_types[2], p::DataSet());

  TypeInfo gen = analyzer().analyze_type(List_of(p::DataSet()));
  ASSERT_TRUE(gen.base_type);
  EXPECT_EQ(*gen.base_type, p::List());

  // A missing type is mapped to the null type but named None, whereas the null type passed
  // explicitly is named NoneType.
  TypeInfo absent = analyzer().analyze_type(std::nullopt);
  EXPECT_EQ(absent.type_obj, PortType::null_type());
  EXPECT_EQ(absent.name, "None");
  EXPECT_FALSE(absent.is_optional || absent.is_union || absent.base_type);
}

// What counts is being a generic whose origin is list, even with no arguments. The bare named type
// list is not one, and an optional is not looked through to the list inside it.
TEST(SchemaAnalyzerLists, OnlyListGenericsAreListTypes) {
  EXPECT_TRUE(analyzer().is_list_type(PortType::list_of(p::DataSet())));
  EXPECT_TRUE(analyzer().is_list_type(List_of(p::DataSet())));
  EXPECT_TRUE(analyzer().is_list_type(PortType::generic("list", p::List(), {})));
  EXPECT_FALSE(analyzer().is_list_type(p::List()));
  EXPECT_FALSE(analyzer().is_list_type(std::nullopt));
  EXPECT_FALSE(analyzer().is_list_type(PortType::dict_of(p::Str(), p::Int())));
  EXPECT_FALSE(analyzer().is_list_type(PortType::optional(PortType::list_of(p::DataSet()))));

  EXPECT_EQ(analyzer().get_list_element_type(List_of(p::Surrogate())), p::Surrogate());
  // Without a declared element type the answer falls back to Any instead of failing.
  EXPECT_EQ(analyzer().get_list_element_type(PortType::generic("List", p::List(), {})), p::Any());
  // The exception is caught by hand to compare its text. The message uses the type's own text,
  // which writes an optional as a Union with NoneType, unlike the analyzer's Optional[...] form.
  try {
    analyzer().get_list_element_type(PortType::optional(PortType::list_of(p::DataSet())));
    FAIL() << "an optional list is not a list type";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Type Union[list[DataSet], NoneType] is not a List type");
  }
}

TEST(SchemaAnalyzerSummary, SummaryKeepsSchemaOrderAndNullsWhatIsAbsent) {
  // The keys are added in non-alphabetical order on purpose of the check: the output must follow
  // insertion order, and a sorting container would put data first.
  PortSchema schema;
  schema["models"] = PortType::optional(PortType::list_of(p::Surrogate()));
  schema["data"] = p::DataSet();
  schema["either"] = PortType::union_of({p::DataSet(), p::Surrogate()});
  schema["table"] = PortType::dict_of(p::Str(), p::Int());
  // Comparing serialized text also pins the order of fields within each entry. The base_type field
  // holds a short name, so the optional list shows list there although its type is spelled in
  // full. For types that are not unions, union_types is null, not an empty array.
  EXPECT_EQ(text_of(analyzer().get_schema_summary(schema)),
            R"({"models":{"type":"Optional[list[Surrogate]]","is_optional":true,"is_union":false,)"
            R"("base_type":"list","union_types":null},)"
            R"("data":{"type":"DataSet","is_optional":false,"is_union":false,"base_type":null,"union_types":null},)"
            R"("either":{"type":"Union[DataSet, Surrogate]","is_optional":false,"is_union":true,)"
            R"("base_type":null,"union_types":["DataSet","Surrogate"]},)"
            R"("table":{"type":"dict[str, int]","is_optional":false,"is_union":false,)"
            R"("base_type":"dict","union_types":null}})");
}

TEST(SchemaAnalyzerSummary, NodeSchemasOrTheFailureToReadThem) {
  // A node without input ports counts as a source, and one without output ports as a sink. Both
  // flags follow from the schemas alone, as no connection exists here.
  PortNode source("s", {}, {{"output", p::DataSet()}});
  EXPECT_EQ(text_of(analyzer().validate_node_schemas(source)),
            R"({"valid":true,"input_schema":{},"output_schema":{"output":{"type":"DataSet","is_optional":false,)"
            R"("is_union":false,"base_type":null,"union_types":null}},"input_keys":[],"output_keys":["output"],)"
            R"("is_source_node":true,"is_sink_node":false})");

  PortNode sink("t", {{"b", p::Int()}, {"a", p::Float()}}, {});
  auto checked = analyzer().validate_node_schemas(sink);
  // The ports were declared as b, then a, and the key list keeps that order.
  EXPECT_EQ(text_of(checked.at("input_keys")), R"(["b","a"])");
  EXPECT_EQ(checked.at("is_source_node"), false);
  EXPECT_EQ(checked.at("is_sink_node"), true);

  // The input ports of this node can be read, but one unreadable side empties both schemas in the
  // result. The exception does not escape: its text becomes the error field, and the key lists and
  // source and sink flags are left out.
  BrokenOutputNode broken("x", {{"dataset", p::DataSet()}});
  EXPECT_EQ(text_of(analyzer().validate_node_schemas(broken)),
            R"({"valid":false,"error":"output ports unavailable","input_schema":{},"output_schema":{}})");
}
