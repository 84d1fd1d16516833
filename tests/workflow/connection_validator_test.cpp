// Connection validation: structural refusals, type findings, existing
// connections, batch validation and the list of connections a node could make.
#include <gtest/gtest.h>

#include "workflow/validator_fixtures.h"
#include "zalvek_tarnova/workflow/connection_validator.h"

using namespace tarnova;
using namespace tarnova::validator_test;
namespace p = tarnova::port;

namespace {

// Serialises the issues in stored order, so comparing the text checks their order and every field
// at once. No issues gives "[]".
json::array issues_json(const ConnectionValidationResult& r) {
  json::array a;
  for (const auto& i : r.issues) a.emplace_back(records::to_json(i));
  return a;
}

// Joins the codes with commas in the order found, for tests where the details do not matter. The
// separator is left out while the string is still empty, so a single issue gives just its code and
// none gives "".
std::string codes(const ConnectionValidationResult& r) {
  std::string s;
  for (const auto& i : r.issues) s += (s.empty() ? "" : ",") + i.code;
  return s;
}

// Being const, it can only be used through const methods. What differs between tests is the nodes
// they pass in.
const ConnectionValidator validator;

}  // namespace

// Neither "nope" nor "nada" exists on the node, yet no port issue appears: the identity check
// comes before any port lookup and ends the validation.
TEST(ConnectionValidatorStructure, SelfConnectionIsTheOnlyIssueEvenWithUnknownPorts) {
  PortNode node("a", {{"dataset", p::DataSet()}}, {{"output", p::DataSet()}});
  auto result = validator.validate_connection(node, node, "nope", "nada");
  const std::string issue =
      R"({"severity":"error","code":"SELF_CONNECTION","message":"Cannot connect a node to itself",)"
      R"("details":{"node_id":"a"}})";
  // An issue of severity error shows up twice in the serialised result, once in the full list and
  // once under "errors", which is why the same text is spliced in two places.
  EXPECT_EQ(text_of(records::to_json(result)),
            R"({"is_valid":false,"issues":[)" + issue + R"(],"errors":[)" + issue + R"(],"warnings":[]})");
}

TEST(ConnectionValidatorStructure, MissingPortsAreBothReportedWithoutTypeIssues) {
  // Two ports on each side let the expected text pin the order of the listed port names, which
  // follows the declaration.
  PortNode source("s", {}, {{"output", p::DataSet()}, {"count", p::Int()}});
  PortNode target("t", {{"dataset", p::DataSet()}, {"other", p::Surrogate()}}, {});
  auto result = validator.validate_connection(source, target, "out", "in");
  EXPECT_FALSE(result.is_valid);
  // The source is reported before the target, and no TYPE_MISMATCH follows, since a missing port
  // has no type to compare.
  EXPECT_EQ(text_of(issues_json(result)),
            R"([{"severity":"error","code":"SOURCE_OUTPUT_NOT_FOUND",)"
            R"("message":"Source node does not have output key 'out'",)"
            R"("details":{"source_node_id":"s","requested_output":"out","available_outputs":["output","count"]}},)"
            R"({"severity":"error","code":"TARGET_INPUT_NOT_FOUND",)"
            R"("message":"Target node does not require input key 'in'",)"
            R"("details":{"target_node_id":"t","requested_input":"in","required_inputs":["dataset","other"]}}])");

  // One missing port alone ends the check just the same.
  EXPECT_EQ(codes(validator.validate_connection(source, target, "count", "in")), "TARGET_INPUT_NOT_FOUND");
}

// A schema getter that throws becomes an issue holding the exception's text instead of escaping
// from the validator. The class name in the details tells the maintainer which node implementation
// failed.
TEST(ConnectionValidatorStructure, SchemaFailuresNameTheImplementationClass) {
  BrokenOutputNode broken_source("s", {});
  BrokenInputNode broken_target("t", {{"output", p::DataSet()}});
  PortNode good("g", {{"dataset", p::DataSet()}}, {{"output", p::DataSet()}});

  // Both nodes are broken here, but only the source is reported: its failure ends the check before
  // the target's schema matters.
  auto source_failed = validator.validate_connection(broken_source, broken_target);
  EXPECT_EQ(text_of(issues_json(source_failed)),
            R"([{"severity":"error","code":"SOURCE_SCHEMA_ERROR",)"
            R"("message":"Failed to get output schema from source node: output ports unavailable",)"
            R"("details":{"node_id":"s","node_type":"BrokenOutputNode"}}])");

  // A working source is needed to get as far as the target's schema.
  auto target_failed = validator.validate_connection(good, broken_target);
  EXPECT_EQ(text_of(issues_json(target_failed)),
            R"([{"severity":"error","code":"TARGET_SCHEMA_ERROR",)"
            R"("message":"Failed to get input schema from target node: input ports unavailable",)"
            R"("details":{"node_id":"t","node_type":"BrokenInputNode"}}])");
}

// A list input is judged by its element type, because each connection supplies one element. The
// table covers the three outcomes: an exact fit gives no issue, a looser fit stays valid with one
// info issue, and a misfit gives one error.
TEST(ConnectionValidatorTypes, TypeFindingsAgainstTheEffectiveInputType) {
  // A list type with no arguments has no element type to compare with, so its element counts as
  // Any. That gives the 0.8 score and empty conversion path expected below.
  const PortType bare_list = PortType::generic("list", p::List(), {});
  // The expected issues are kept as the whole JSON text, so a changed score, path or message fails
  // the case as surely as a changed code. The label only names the failing row.
  struct Case {
    const char* label;
    PortType source, target;
    bool valid;
    std::string issues;
  };
  // Rows whose message ends in "(element type of ...)" use the raw string delimiter j. The text
  // there contains a closing parenthesis followed by a quote, which would end a plain raw string
  // too early.
  const std::vector<Case> cases = {
      {"exact fit", p::DataSet(), p::DataSet(), true, "[]"},
      {"element of a list input", p::DataSet(), PortType::list_of(p::DataSet()), true, "[]"},
      {"widening is noted", p::Int(), p::Float(), true,
       R"([{"severity":"info","code":"TYPE_CONVERSION","message":"Type conversion may be needed: int -> float",)"
       R"("details":{"source_type":"int","target_type":"float","target_element_type":null,)"
       R"("compatibility_score":0.9,"conversion_path":["Convert int to float"]}}])"},
      {"derived element of a list input", derived_dataset(), PortType::list_of(p::DataSet()), true,
       R"([{"severity":"info","code":"TYPE_CONVERSION",)"
       R"j("message":"Type conversion may be needed: DerivedDataSet -> DataSet(element type of list)",)j"
       R"("details":{"source_type":"DerivedDataSet","target_type":"list","target_element_type":"DataSet",)"
       R"("compatibility_score":0.95,"conversion_path":["Upcast DerivedDataSet to DataSet"]}}])"},
      {"list without arguments takes anything", p::DataSet(), bare_list, true,
       R"([{"severity":"info","code":"TYPE_CONVERSION",)"
       R"j("message":"Type conversion may be needed: DataSet -> Any(element type of list)",)j"
       R"("details":{"source_type":"DataSet","target_type":"list","target_element_type":"Any",)"
       R"("compatibility_score":0.8,"conversion_path":[]}}])"},
      {"wrong element type", p::Surrogate(), List_of(p::DataSet()), false,
       R"([{"severity":"error","code":"TYPE_MISMATCH",)"
       R"j("message":"Type mismatch: source outputs Surrogate but target expects DataSet(element type of List)",)j"
       R"("details":{"source_type":"Surrogate","target_type":"List","target_element_type":"DataSet",)"
       R"("source_output_key":"output","target_input_key":"dataset","compatibility_score":0.0,)"
       R"("conversion_path":[]}}])"},
      {"a list does not fit a list input of its element", PortType::list_of(p::DataSet()),
       PortType::list_of(p::DataSet()), false,
       R"([{"severity":"error","code":"TYPE_MISMATCH",)"
       R"j("message":"Type mismatch: source outputs list but target expects DataSet(element type of list)",)j"
       R"("details":{"source_type":"list","target_type":"list","target_element_type":"DataSet",)"
       R"("source_output_key":"output","target_input_key":"dataset","compatibility_score":0.0,)"
       R"("conversion_path":[]}}])"},
      {"a mismatch may still carry a path", p::Str(), PortType::optional(p::Int()), false,
       R"([{"severity":"error","code":"TYPE_MISMATCH",)"
       R"("message":"Type mismatch: source outputs str but target expects Optional",)"
       R"("details":{"source_type":"str","target_type":"Optional","target_element_type":null,)"
       R"("source_output_key":"output","target_input_key":"dataset","compatibility_score":0.0,)"
       R"("conversion_path":["Wrap str as Optional"]}}])"},
  };
  // Fresh nodes without connections are built for each row, and the ports carry the default keys,
  // so an issue can only come from the pair of types.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PortNode source("s", {}, {{"output", c.source}});
    PortNode target("t", {{"dataset", c.target}}, {});
    auto result = validator.validate_connection(source, target);
    // Validity is checked apart from the issues because a result may carry an info issue and still
    // be valid, as with int -> float.
    EXPECT_EQ(result.is_valid, c.valid);
    EXPECT_EQ(text_of(issues_json(result)), c.issues);
  }
}

// Whether an input can take another connection depends on its declared type: "dataset" is plain
// and holds one, "many" is a list and holds several.
TEST(ConnectionValidatorExisting, PlainInputsTakeOneConnectionListInputsMany) {
  PortNode a("a", {}, {{"output", p::DataSet()}, {"other", p::DataSet()}});
  PortNode b("b", {}, {{"output", p::DataSet()}});
  PortNode c("c", {}, {{"output", p::Surrogate()}});
  PortNode target("t", {{"dataset", p::DataSet()}, {"many", List_of(p::DataSet())}}, {});
  // Recorded on the target node alone, with no graph involved. The output key is left out and
  // counts as "output", which the expected existing_output_key relies on.
  target.add_input("dataset", "a");

  // The types fit, so the occupied input is the only reason for refusal, and the message names the
  // node already holding it.
  auto second = validator.validate_connection(b, target);
  EXPECT_EQ(text_of(issues_json(second)),
            R"([{"severity":"error","code":"INPUT_ALREADY_CONNECTED",)"
            R"("message":"Target input 'dataset' is already connected and does not accept multiple connections. )"
            R"(It is connected to node 'a'",)"
            R"("details":{"target_input_key":"dataset","existing_source":"a","existing_output_key":"output",)"
            R"("target_type":"DataSet","is_list_input":false}}])");

  // Source, output and input all match the recorded connection. The repeat is reported by itself,
  // without INPUT_ALREADY_CONNECTED beside it, although the input is also occupied.
  auto repeated = validator.validate_connection(a, target);
  EXPECT_EQ(text_of(issues_json(repeated)),
            R"([{"severity":"error","code":"DUPLICATE_CONNECTION",)"
            R"("message":"Connection from node 'a' output 'output' to input 'dataset' already exists",)"
            R"("details":{"source_node_id":"a","target_node_id":"t","source_output_key":"output",)"
            R"("target_input_key":"dataset"}}])");

  // Another output of the same node is a second connection, not a repeat.
  EXPECT_EQ(codes(validator.validate_connection(a, target, "other", "dataset")), "INPUT_ALREADY_CONNECTED");
  // Every reason at once, in the order found.
  EXPECT_EQ(codes(validator.validate_connection(c, target)), "TYPE_MISMATCH,INPUT_ALREADY_CONNECTED");

  // The list input now holds a.output and b.output. Adding a.other raises nothing, since it
  // differs from a.output by its key.
  target.add_input("many", "a");
  target.add_input("many", "b");
  EXPECT_TRUE(validator.validate_connection(a, target, "other", "many").issues.empty());
  // A repeat is found wherever it sits among the list input's connections.
  EXPECT_EQ(codes(validator.validate_connection(b, target, "output", "many")), "DUPLICATE_CONNECTION");
  // An occupied list input adds no issue of its own, so only the type error of the Surrogate
  // output remains.
  EXPECT_EQ(codes(validator.validate_connection(c, target, "output", "many")), "TYPE_MISMATCH");
}

// Each connection is checked against the nodes as they stand, and results are found by a key of
// the form source->target[output:input]. Missing port keys are filled with "output" and "dataset"
// before the key is built.
TEST(ConnectionValidatorBatch, EachConnectionJudgedAloneAndKeyedInListOrder) {
  PortNode a("a", {}, {{"output", p::DataSet()}});
  PortNode b("b", {}, {{"output", p::DataSet()}});
  PortNode target("t", {{"dataset", p::DataSet()}}, {});
  // Holds plain pointers to the local nodes, which must outlive it. The ids "ghost" and "nowhere"
  // are left out on purpose.
  std::unordered_map<std::string, const WorkflowNode*> nodes{{"a", &a}, {"b", &b}, {"t", &target}};
  // The first and last entries name the same connection, one through defaults and one in full.
  // Both give the key a->t[output:dataset], so five connections yield four results.
  std::vector<json::object> connections = {
      {{"source_node_id", "a"}, {"target_node_id", "t"}},
      {{"source_node_id", "ghost"}, {"target_node_id", "nowhere"}},
      {{"source_node_id", "a"}, {"target_node_id", "nowhere"}},
      // Would be refused after the first were made; the batch does not see it.
      {{"source_node_id", "b"}, {"target_node_id", "t"}},
      {{"source_node_id", "a"}, {"target_node_id", "t"}, {"source_output_key", "output"},
       {"target_input_key", "dataset"}},
  };
  auto results = validator.validate_multiple_connections(connections, nodes);

  std::string summary;
  // Walks the results in their own order, so the comparison below also fixes that order: the
  // position of a key's first appearance in the list.
  for (const auto& [key, result] : results) summary += key + "=" + (result.is_valid ? "ok" : codes(result)) + " ";
  EXPECT_EQ(summary,
            "a->t[output:dataset]=ok ghost->nowhere[output:dataset]=SOURCE_NODE_NOT_FOUND "
            "a->nowhere[output:dataset]=TARGET_NODE_NOT_FOUND b->t[output:dataset]=ok ");
  // Both ends are unknown here, yet only the source is reported, because its lookup comes first
  // and ends the check.
  EXPECT_EQ(text_of(issues_json(*results.find("ghost->nowhere[output:dataset]"))),
            R"([{"severity":"error","code":"SOURCE_NODE_NOT_FOUND","message":"Source node 'ghost' not found",)"
            R"("details":{"node_id":"ghost"}}])");
  EXPECT_EQ(text_of(issues_json(*results.find("a->nowhere[output:dataset]"))),
            R"([{"severity":"error","code":"TARGET_NODE_NOT_FOUND","message":"Target node 'nowhere' not found",)"
            R"("details":{"node_id":"nowhere"}}])");
}

// Of the two inputs only "dataset" fits a DataSet output. The pairing with "other" would be a type
// mismatch and is dropped, not returned with an error.
TEST(ConnectionValidatorCandidates, OneEntryPerConnectionThatCouldBeMadeNow) {
  PortNode source("s", {}, {{"output", p::DataSet()}});
  PortNode target("t", {{"dataset", p::DataSet()}, {"other", p::Surrogate()}}, {});
  std::vector<json::value> entries;
  for (auto& e : validator.get_compatible_connections(source, {&target})) entries.emplace_back(records::to_json(e));
  EXPECT_EQ(text_of(json::array(entries.begin(), entries.end())),
            R"([{"source_node_id":"s","target_node_id":"t","source_output_key":"output",)"
            R"("target_input_key":"dataset","source_type":"DataSet","target_type":"DataSet","warnings":[]}])");
}

// Each target but "open" is left out for a different reason, and the source is passed among its
// own targets to show that it is skipped even though its output would fit its input.
TEST(ConnectionValidatorCandidates, SkipsSelfTakenInputsAndExistingConnections) {
  PortNode source("s", {{"dataset", p::DataSet()}}, {{"output", p::DataSet()}, {"count", p::Int()}});
  PortNode open("open", {{"dataset", p::DataSet()}, {"many", List_of(p::DataSet())}, {"ratio", p::Float()}}, {});
  PortNode taken("taken", {{"dataset", p::DataSet()}}, {});
  // No node "x" exists in this test; the recorded connection alone makes the input occupied.
  taken.add_input("dataset", "x");
  PortNode repeat("repeat", {{"many", PortType::list_of(p::DataSet())}}, {});
  // The list input could take more, but s.output is already in it and the int output "count" does
  // not fit DataSet, so nothing is left to offer.
  repeat.add_input("many", "s");

  std::string found;
  for (const auto& e : validator.get_compatible_connections(source, {&source, &taken, &repeat, &open}))
    found += e.target_node_id + ":" + e.source_output_key + "->" + e.target_input_key + "(" + e.target_type + ") ";
  // The list input shows its declared name; a widening fit is still a candidate.
  EXPECT_EQ(found, "open:output->dataset(DataSet) open:output->many(List) open:count->ratio(float) ");
}

// Unlike validate_connection, which turns a failing schema into an issue, the candidate search
// lets the exception out. A caller has to be ready to catch it.
TEST(ConnectionValidatorCandidates, SchemaFailuresReachTheCaller) {
  PortNode source("s", {}, {{"output", p::DataSet()}});
  BrokenInputNode broken_target("t", {});
  BrokenOutputNode broken_source("b", {});
  EXPECT_THROW(validator.get_compatible_connections(source, {&broken_target}), std::runtime_error);
  // The target has no inputs, so no pair could be formed, and the source's schema failure is still
  // raised.
  EXPECT_THROW(validator.get_compatible_connections(broken_source, {&source}), ValueError);
}
