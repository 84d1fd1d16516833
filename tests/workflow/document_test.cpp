// The workflow document's text and reader, and what a comparison of two
// documents says (the diff and its one-line summary), without a service.
#include <gtest/gtest.h>

#include "zalvek_tarnova/workflow/history.h"

using namespace tarnova;

namespace {

// The display name travels as the "name" member of config and not as a field of its own. Summaries
// print that name, so a test node without one would say nothing about how names are shown.
DocumentNode node(std::string id, std::string type, json::object config) {
  DocumentNode n;
  n.id = std::move(id);
  n.type = std::move(type);
  n.config = std::move(config);
  return n;
}

// Two samplers and a calculator, the first sampler feeding the calculator.
WorkflowDocument base() {
  WorkflowDocument d;
  d.workflow.name = "Study";
  d.nodes.items = {node("node_a", "doe_sampler", {{"name", "DOE Sampler"}, {"n_samples", 100}, {"method", "lhs"}}),
                   node("node_b", "calculator", {{"name", "Calculator"}, {"expression", "2*x"}}),
                   node("node_c", "doe_sampler", {{"name", "Other"}, {"n_samples", 5}})};
  // The four strings are source node id, output key, target node id and input key, in that order.
  d.connections.items = {{"node_a", "output", "node_b", "dataset"}};
  return d;
}

// Both documents go in beside the diff because the diff's connections carry ids alone, and a
// removed node's name can be found in the old document only.
std::string summary(const WorkflowDocument& from, const WorkflowDocument& to) {
  return summary_of(diff_documents(from, to), from, to);
}

// Each row applies one edit to a new copy of base() and compares the whole summary line, so
// wording, quoting and order are all fixed here.
TEST(WorkflowDocumentDiff, SummariesSayWhatChanged) {
  struct Case {
    const char* what;
    std::function<void(WorkflowDocument&)> change;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"a configuration member", [](WorkflowDocument& d) { d.nodes.items[0].config["n_samples"] = 500; },
       "changed DOE Sampler: n_samples 100 \u2192 500"},
      {"two members, one dropped",
       [](WorkflowDocument& d) {
         // A changed number is printed bare and a string in single quotes. An erased member counts
         // as a change to null, so it stays part of the "changed" clause.
         d.nodes.items[0].config["n_samples"] = 7;
         d.nodes.items[0].config.erase("method");
       },
       "changed DOE Sampler: n_samples 100 \u2192 7, method 'lhs' \u2192 null"},
      {"a node added",
       [](WorkflowDocument& d) { d.nodes.items.push_back(node("node_d", "calculator", {{"name", "Calculator 2"}})); },
       "added Calculator 2"},
      {"a node removed with its connection",
       [](WorkflowDocument& d) {
         // Index 1 is node_b, the calculator. Its connection has to be cleared by hand, since the
         // two lists are independent. The summary still names the calculator in the disconnected
         // clause although the new document no longer holds it.
         d.nodes.items.erase(d.nodes.items.begin() + 1);
         d.connections.items.clear();
       },
       "removed Calculator; disconnected DOE Sampler \u2192 Calculator"},
      {"a connection made", [](WorkflowDocument& d) { d.connections.items.push_back({"node_c", "output", "node_b", "other"}); },
       "connected Other \u2192 Calculator"},
      {"the workflow renamed and described",
       [](WorkflowDocument& d) {
         // A rename shows the old and new name, while a new description is only mentioned, without
         // its text.
         d.workflow.name = "Study 2";
         d.workflow.description = "more";
       },
       "renamed workflow 'Study' \u2192 'Study 2'; changed description"},
      {"a long value", [](WorkflowDocument& d) { d.nodes.items[1].config["expression"] = std::string(80, 'x'); },
       "changed Calculator: expression '2*x' \u2192 '" + std::string(38, 'x') + "\u2026"},
      {"nothing", [](WorkflowDocument&) {}, "no change"},
  };
  // In the long-value row the new value is 80 characters. The expected text keeps the opening
  // quote, 38 of them and an ellipsis, 40 characters together, and has no closing quote.
  for (const auto& c : cases) {
    WorkflowDocument to = base();
    c.change(to);
    EXPECT_EQ(summary(base(), to), c.expected) << c.what;
  }
  // Many changes stay one line.
  WorkflowDocument many = base();
  // The forty names alone come to 1,030 characters (ten of 25 and thirty of 26), far over the 320
  // allowed below, so the line has to fold its tail into "; and ... more".
  for (int i = 0; i < 40; ++i)
    many.nodes.items.push_back(node("node_x" + std::to_string(i), "calculator", {{"name", "A rather long node name " + std::to_string(i)}}));
  const std::string line = summary(base(), many);
  EXPECT_LE(records::char_count(line), 320u) << line;
  EXPECT_NE(line.find("; and "), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(" more")) << line;
}

TEST(WorkflowDocumentDiff, TheDiffListsOldAndNewValues) {
  WorkflowDocument to = base();
  // The type lies outside config, yet the diff reports it in the same fields list, ahead of the
  // config members. The entry's node_type is the new one.
  to.nodes.items[0].type = "other_sampler";
  to.nodes.items[0].config["n_samples"] = 500;
  // Moving the source from node_a to node_c gives one removal and one addition, because a
  // connection is identified by its four parts and has no "changed" form.
  to.connections.items = {{"node_c", "output", "node_b", "dataset"}};
  const WorkflowDiff d = diff_documents(base(), to);
  // Comparing the serialized text also fixes the order of the keys, and shows that an unchanged
  // section is an empty array and not left out.
  EXPECT_EQ(records::to_text(d),
            R"({"workflow":[],"nodes":[{"node_id":"node_a","name":"DOE Sampler","change":"changed","node_type":"other_sampler",)"
            R"("fields":[{"field":"type","old":"doe_sampler","new":"other_sampler"},{"field":"n_samples","old":100,"new":500}]}],)"
            R"("connections":[{"change":"removed","source_node_id":"node_a","source_output_key":"output","target_node_id":"node_b","target_input_key":"dataset"},)"
            R"({"change":"added","source_node_id":"node_c","source_output_key":"output","target_node_id":"node_b","target_input_key":"dataset"}]})");
}

TEST(WorkflowDocumentText, ReadsBackToTheSameBytesAndRefusesWhatIsNoDocument) {
  const std::string text = base().to_text();
  EXPECT_EQ(WorkflowDocument::parse_text(text).to_text(), text);
  // One node or connection a line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3 + 1 + 1 + 1);

  // Every finding at once, located.
  try {
    // Five faults sit in one text: a wrong format, a version above 1, a slash in the name, a first
    // node without type and a second one that is a number. The "body" array is put in front of
    // every reported location.
    WorkflowDocument::parse_text(
        R"({"format": "other", "format_version": 2, "workflow": {"name": "a/b"}, "nodes": [{"id": "n", "config": {}}, 5]})",
        json::array{"body"});
    // Without this line a reader that accepted the text would let the test pass, as the checks
    // live in the catch block.
    FAIL() << "refused nothing";
  } catch (const records::ValidationError& e) {
    std::vector<std::string> where;
    // Location and message are joined into one string, so a finding under the wrong path fails as
    // clearly as one with the wrong words. Node indexes in the path count from zero.
    for (const auto& issue : e.issues()) where.push_back(json::serialize(issue.loc) + " " + issue.msg);
    EXPECT_EQ(where, (std::vector<std::string>{
                         R"(["body","format"] Value error, Not a workflow document: format must be 'tarnova-workflow', got 'other')",
                         R"(["body","format_version"] Value error, Document format version 2 is newer than this service reads (at most 1): update the service to import it)",
                         R"(["body","workflow","name"] Value error, Name must not contain '/')",
                         R"(["body","nodes",0,"type"] Field required)",
                         R"(["body","nodes",1] Input should be a valid dictionary or object to extract fields from)",
                     }));
  }
}

}  // namespace
