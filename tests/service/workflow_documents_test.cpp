// Workflow documents and history through the real service over loopback:
// a study exported and imported (with and without its data), a refused
// document, the versions a sequence of edits leaves, their diff, a restore,
// the bound on the number of versions.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "support/service.h"
#include "zalvek_tarnova/platform/json.h"

using namespace tarnova;
using namespace tarnova::test_support;

namespace {

class WorkflowDocuments : public ProcessTest {
 protected:
  void start(std::vector<std::string> env = {}) {
    service.emplace(dir, dir / "data", std::move(env));
    ASSERT_TRUE(service->ready()) << service->process().err();
  }
  const Service& s() const { return *service; }

  // A sampler, a computed column and a summary in a chain, with a canvas.
  struct Study {
    std::string wf, doe, calc, summary;
  };
  Study build(const std::string& name) {
    HttpWorkflow w = HttpWorkflow::create(s(), name);
    Study st{w.id, "", "", ""};
    st.doe = w.add(R"({"node_type": "doe_sampler", "config": {"name": "DOE", "n_samples": 30, "seed": 4,
        "variables": [{"name": "x", "lower_bound": -1, "upper_bound": 2}, {"name": "y", "lower_bound": 0, "upper_bound": 1}]}})");
    st.calc = w.add(
        R"({"node_type": "calculator", "config": {"name": "f", "column_name": "f", "role": "objective", "expression": "x^2 + y"}})");
    st.summary = w.add(R"({"node_type": "dataset_summary", "config": {"name": "Summary"}})");
    w.connect(st.doe, st.calc);
    w.connect(st.calc, st.summary);
    const std::string layout = R"({"positions": {")" + st.doe + R"(": {"x": 10, "y": 20.5}, ")" + st.calc +
                               R"(": {"x": 200, "y": 20}}, "viewport": {"x": 0, "y": 0, "zoom": 1}, "notes": {")" +
                               st.doe + R"(": "30 samples are enough"}})";
    json::object body{{"data", layout}};
    EXPECT_EQ(s()("POST", "/ui-store/layout." + st.wf, json::serialize(body)).status, 201);
    return st;
  }

  // The document with its node ids replaced by the nodes' names: two
  // workflows with the same graph give the same text.
  static std::string by_names(const json::value& document) {
    json::value d = document;
    std::map<std::string, std::string> names;
    for (const auto& n : d.at("nodes").as_array())
      names[text(n, "id")] = text(n.at("config"), "name");
    json::array nodes;
    std::map<std::string, json::value> sorted;
    for (auto& n : d.at("nodes").as_array()) {
      n.as_object()["id"] = json::string(names[text(n, "id")]);
      sorted[text(n, "id")] = n;
    }
    for (auto& [name, n] : sorted) nodes.push_back(n);
    d.as_object()["nodes"] = nodes;
    std::set<std::string> connections;
    for (auto& c : d.at("connections").as_array()) {
      c.as_object()["source_node_id"] = json::string(names[text(c, "source_node_id")]);
      c.as_object()["target_node_id"] = json::string(names[text(c, "target_node_id")]);
      connections.insert(json::serialize(c));
    }
    json::array cs;
    for (const auto& c : connections) cs.push_back(json::parse(c));
    d.as_object()["connections"] = cs;
    d.as_object()["workflow"].as_object().erase("name");
    return json::serialize(d);
  }

  std::vector<std::string> summaries(const std::string& wf) {
    const Answer a = s()("GET", "/workflows/" + wf + "/versions?limit=500");
    EXPECT_EQ(a.status, 200) << a.body;
    std::vector<std::string> out;
    const json::value list = a.json();
    for (const auto& v : list.at("versions").as_array()) out.push_back(text(v, "summary"));
    return out;
  }

  std::size_t workflow_count() { return s()("GET", "/workflows/").json().as_array().size(); }

  std::optional<Service> service;
};

TEST_F(WorkflowDocuments, RoundTripGivesAnEqualGraphAndWithDataTheOutputsWithoutRunning) {
  ASSERT_NO_FATAL_FAILURE(start());
  const Study st = build("Study");
  const Answer first = s()("GET", "/workflows/" + st.wf + "/export");
  ASSERT_EQ(first.status, 200) << first.body;
  // Deterministic: the same workflow, the same bytes; one node a line.
  EXPECT_EQ(s()("GET", "/workflows/" + st.wf + "/export").body, first.body);
  EXPECT_EQ(std::count(first.body.begin(), first.body.end(), '\n'), 3 + 1 + 2 + 1);
  const json::value doc = first.json();
  EXPECT_EQ(text(doc, "format"), "tarnova-workflow");
  EXPECT_EQ(doc.at("format_version").as_int64(), 1);

  const Answer imported = s()("POST", "/workflows/import", first.body);
  ASSERT_EQ(imported.status, 201) << imported.body;
  const std::string copy = text(imported.json(), "workflow_id");
  // The name is made unique as on creation; everything else is the same graph.
  EXPECT_EQ(text(imported.json(), "name"), "Study1");
  const Answer again = s()("GET", "/workflows/" + copy + "/export");
  EXPECT_EQ(by_names(again.json()), by_names(doc));
  // The canvas (places and notes) came along under the new ids.
  const json::value re = again.json();
  std::map<std::string, std::string> placed;
  for (const auto& n : re.at("nodes").as_array())
    if (n.as_object().contains("position")) placed[text(n.at("config"), "name")] = json::serialize(n.at("position"));
  EXPECT_EQ(placed, (std::map<std::string, std::string>{{"DOE", R"({"x":10.0,"y":20.5})"}, {"f", R"({"x":200.0,"y":20.0})"}}));
  for (const auto& n : re.at("nodes").as_array())
    if (text(n.at("config"), "name") == "DOE") EXPECT_EQ(text(n, "notes"), "30 samples are enough");

  // With data: executed once, imported, the outputs are there without running.
  ASSERT_EQ(s()("POST", "/workflows/" + st.wf + "/execute").status, 200);
  const Answer with_data = s()("GET", "/workflows/" + st.wf + "/export?include_data=true");
  ASSERT_EQ(with_data.status, 200);
  const Answer loaded = s()("POST", "/workflows/import?name=Loaded", with_data.body);
  ASSERT_EQ(loaded.status, 201) << loaded.body;
  const std::string wf2 = text(loaded.json(), "workflow_id");
  EXPECT_EQ(text(loaded.json(), "name"), "Loaded");
  std::map<std::string, std::string> ids;  // by name
  const json::value listed = s()("GET", "/workflows/" + wf2 + "/nodes").json();
  for (const auto& n : listed.as_array()) {
    EXPECT_EQ(text(n, "status"), "completed") << text(n, "name");
    ids[text(n, "name")] = text(n, "node_id");
  }
  for (const auto& [name, old_id] : std::map<std::string, std::string>{{"DOE", st.doe}, {"f", st.calc}, {"Summary", st.summary}}) {
    const json::value a = s()("GET", "/workflows/" + st.wf + "/nodes/" + old_id + "/outputs?output_key=output").json();
    const json::value b = s()("GET", "/workflows/" + wf2 + "/nodes/" + ids[name] + "/outputs?output_key=output").json();
    EXPECT_EQ(json::serialize(a.at("data")), json::serialize(b.at("data"))) << name;
  }
  // Their cache keys are those an execution computes from the new ids: it takes them from the cache.
  const json::value run = s()("POST", "/workflows/" + wf2 + "/execute").json();
  for (const auto& [id, n] : run.at("nodes").as_object()) EXPECT_EQ(text(n, "status"), "cached") << id;
}

TEST_F(WorkflowDocuments, AnImportTakesDocumentsLargerThanOtherRequestsUpToItsOwnLimit) {
  // Requests are limited to 16 KiB, documents to 256 KiB: a study with its
  // data (about 60 KiB) imports, the same text sent elsewhere is refused, and
  // a document above the documents' own limit is refused too.
  ASSERT_NO_FATAL_FAILURE(start({"TARNOVA_MAX_BODY_BYTES=16384", "TARNOVA_MAX_DOCUMENT_BYTES=262144"}));
  HttpWorkflow w = HttpWorkflow::create(s(), "Big");
  w.add(R"({"node_type": "doe_sampler", "config": {"name": "DOE", "n_samples": 800, "seed": 4,
      "variables": [{"name": "x", "lower_bound": -1, "upper_bound": 2}, {"name": "y", "lower_bound": 0, "upper_bound": 1}]}})");
  ASSERT_EQ(s()("POST", "/workflows/" + w.id + "/execute").status, 200);
  const Answer doc = s()("GET", "/workflows/" + w.id + "/export?include_data=true");
  ASSERT_EQ(doc.status, 200);
  ASSERT_GT(doc.body.size(), 16384u);
  ASSERT_LT(doc.body.size(), 262144u);
  const Answer imported = s()("POST", "/workflows/import", doc.body);
  EXPECT_EQ(imported.status, 201) << imported.body.substr(0, 300);
  EXPECT_EQ(s()("POST", "/workflows/", doc.body).status, 413);
  std::string padded = doc.body;
  padded.insert(padded.size() - 1, std::string(300000, ' '));
  EXPECT_EQ(s()("POST", "/workflows/import", padded).status, 413);
}

TEST_F(WorkflowDocuments, RefusedDocumentListsEveryProblemAndMakesNothing) {
  ASSERT_NO_FATAL_FAILURE(start());
  const Study st = build("Study");
  json::value doc = s()("GET", "/workflows/" + st.wf + "/export").json();
  std::map<std::string, std::size_t> index;
  auto& nodes = doc.at("nodes").as_array();
  for (std::size_t i = 0; i < nodes.size(); ++i) index[text(nodes[i].at("config"), "name")] = i;
  nodes[index["DOE"]].as_object()["config"].as_object()["n_samples"] = "many";
  nodes[index["Summary"]].as_object()["type"] = "no_such_type";
  doc.at("connections").as_array().push_back(json::object{{"source_node_id", "node_gone"}, {"target_node_id", st.calc}});
  const std::size_t before = workflow_count();

  const Answer a = s()("POST", "/workflows/import", json::serialize(doc));
  ASSERT_EQ(a.status, 422) << a.body;
  const json::value answer = a.json();
  const auto& detail = answer.at("detail").as_array();
  ASSERT_EQ(detail.size(), 3u) << a.body;
  std::set<std::string> where;
  for (const auto& d : detail) where.insert(json::serialize(d.at("loc")));
  const auto i = [&](const char* name) { return std::to_string(index[name]); };
  EXPECT_EQ(where, (std::set<std::string>{R"(["body","nodes",)" + i("DOE") + R"(,"config","n_samples"])",
                                          R"(["body","nodes",)" + i("Summary") + R"(,"type"])",
                                          R"(["body","connections",2,"source_node_id"])"}));
  for (const auto& d : detail) {
    const std::string msg = text(d, "msg");
    if (msg.find("type") != std::string::npos && msg.find("Unknown") != std::string::npos)
      EXPECT_EQ(msg, "Node " + i("Summary") + " ('Summary'): Unknown node type: no_such_type");
  }
  EXPECT_EQ(workflow_count(), before);

  // Documents of a newer format are refused saying so; ones that are no document at all, too.
  json::value newer = s()("GET", "/workflows/" + st.wf + "/export").json();
  newer.as_object()["format_version"] = 2;
  const Answer n = s()("POST", "/workflows/import", json::serialize(newer));
  ASSERT_EQ(n.status, 422);
  EXPECT_NE(n.body.find("Document format version 2 is newer than this service reads (at most 1)"), std::string::npos)
      << n.body;
  EXPECT_EQ(s()("POST", "/workflows/import", R"({"format": "other", "format_version": 1, "workflow": {"name": "x"}, "nodes": []})").status, 422);
  EXPECT_EQ(s()("POST", "/workflows/import", "{not json").status, 422);
  EXPECT_EQ(workflow_count(), before);
}

TEST_F(WorkflowDocuments, EditsLeaveOneVersionEachWithItsSummaryDiffAndRestore) {
  ASSERT_NO_FATAL_FAILURE(start());
  HttpWorkflow w = HttpWorkflow::create(s(), "Edits");
  const std::string doe = w.add(R"({"node_type": "doe_sampler", "config": {"name": "DOE Sampler", "n_samples": 100, "seed": 1,
      "variables": [{"name": "x", "lower_bound": 0, "upper_bound": 1}]}})");
  const std::string calc =
      w.add(R"({"node_type": "calculator", "config": {"name": "Calculator", "column_name": "g", "expression": "2*x"}})");
  w.connect(doe, calc);
  ASSERT_EQ(s()("PATCH", "/workflows/" + w.id + "/nodes/" + doe, R"({"config": {"n_samples": 500}})").status, 200);
  ASSERT_EQ(s()("POST", "/workflows/" + w.id + "/execute").status, 200);  // no version: nothing of the document changed
  ASSERT_EQ(s()("PATCH", "/workflows/" + w.id, R"({"name": "Edits renamed"})").status, 200);
  ASSERT_EQ(s()("PATCH", "/workflows/" + w.id + "/nodes/" + calc, R"({"config": {"expression": "3*x"}})").status, 200);
  EXPECT_EQ(summaries(w.id), (std::vector<std::string>{
                                 "changed Calculator: expression '2*x' \u2192 '3*x'",
                                 "renamed workflow 'Edits' \u2192 'Edits renamed'",
                                 "changed DOE Sampler: n_samples 100 \u2192 500",
                                 "connected DOE Sampler \u2192 Calculator",
                                 "added Calculator",
                                 "added DOE Sampler",
                                 "created workflow 'Edits'",
                             }));

  // The diff of the rename and the expression change against the sampler change.
  const Answer diff = s()("GET", "/workflows/" + w.id + "/versions/7/diff?against=5");
  ASSERT_EQ(diff.status, 200) << diff.body;
  const json::value d = diff.json();
  EXPECT_EQ(json::serialize(d.at("workflow")), R"([{"field":"name","old":"Edits","new":"Edits renamed"}])");
  ASSERT_EQ(d.at("nodes").as_array().size(), 1u);
  EXPECT_EQ(json::serialize(d.at("nodes").at(0)),
            R"({"node_id":")" + calc +
                R"(","name":"Calculator","change":"changed","node_type":"calculator","fields":[{"field":"expression","old":"2*x","new":"3*x"}]})");
  EXPECT_TRUE(d.at("connections").as_array().empty());
  // By default against the version before; version 1 against the empty workflow.
  EXPECT_EQ(s()("GET", "/workflows/" + w.id + "/versions/4/diff").json().at("connections").as_array().size(), 1u);
  EXPECT_TRUE(s()("GET", "/workflows/" + w.id + "/versions/1/diff").json().at("against").is_null());
  EXPECT_EQ(s()("GET", "/workflows/" + w.id + "/versions/99").status, 404);

  // Version 6 had the old expression: only the calculator changes back; the sampler keeps its results and cache.
  const json::value doe_cache = s()("GET", "/workflows/" + w.id + "/nodes/" + doe + "/cache").json();
  const Answer r = s()("POST", "/workflows/" + w.id + "/versions/6/restore");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(summaries(w.id).front(), "restored version 6: changed Calculator: expression '3*x' \u2192 '2*x'");
  EXPECT_EQ(text(s()("GET", "/workflows/" + w.id + "/nodes/" + doe).json(), "status"), "completed");
  EXPECT_EQ(json::serialize(s()("GET", "/workflows/" + w.id + "/nodes/" + doe + "/cache").json()), json::serialize(doe_cache));
  EXPECT_EQ(s()("GET", "/workflows/" + w.id + "/versions/8").body, s()("GET", "/workflows/" + w.id + "/versions/6").body);
  // The calculator's entry for the old expression is still in its cache: running again takes it.
  const json::value run = s()("POST", "/workflows/" + w.id + "/execute").json();
  EXPECT_EQ(text(run.at("nodes").at(calc), "status"), "cached");

  // Back to version 2 (the sampler alone): the calculator and the connection go;
  // forward to 7 again: they come back under their ids.
  ASSERT_EQ(s()("POST", "/workflows/" + w.id + "/versions/2/restore").status, 200);
  EXPECT_EQ(s()("GET", "/workflows/" + w.id + "/nodes").json().as_array().size(), 1u);
  ASSERT_EQ(s()("POST", "/workflows/" + w.id + "/versions/7/restore").status, 200);
  EXPECT_EQ(s()("GET", "/workflows/" + w.id + "/versions/10").body, s()("GET", "/workflows/" + w.id + "/versions/7").body);
  EXPECT_EQ(s()("GET", "/workflows/" + w.id + "/nodes/" + calc).status, 200);

  // Paging, newest first.
  const json::value page = s()("GET", "/workflows/" + w.id + "/versions?offset=1&limit=2").json();
  EXPECT_EQ(page.at("total").as_int64(), 10);
  ASSERT_EQ(page.at("versions").as_array().size(), 2u);
  EXPECT_EQ(page.at("versions").at(0).at("version").as_int64(), 9);

  // The versions go with the workflow.
  ASSERT_EQ(s()("DELETE", "/workflows/" + w.id).status, 204);
  EXPECT_EQ(s()("GET", "/workflows/" + w.id + "/versions").status, 404);
}

TEST_F(WorkflowDocuments, KeepsTheNewestVersionsUpToTheSetting) {
  ASSERT_NO_FATAL_FAILURE(start({"TARNOVA_MAX_WORKFLOW_VERSIONS=3"}));
  HttpWorkflow w = HttpWorkflow::create(s(), "Bounded");
  const std::string doe = w.add(R"({"node_type": "doe_sampler", "config": {"name": "DOE", "n_samples": 10,
      "variables": [{"name": "x", "lower_bound": 0, "upper_bound": 1}]}})");
  for (int n = 11; n <= 14; ++n)
    ASSERT_EQ(s()("PATCH", "/workflows/" + w.id + "/nodes/" + doe, R"({"config": {"n_samples": )" + std::to_string(n) + "}}").status, 200);
  const json::value list = s()("GET", "/workflows/" + w.id + "/versions").json();
  EXPECT_EQ(list.at("total").as_int64(), 3);
  std::vector<std::int64_t> kept;
  for (const auto& v : list.at("versions").as_array()) kept.push_back(v.at("version").as_int64());
  EXPECT_EQ(kept, (std::vector<std::int64_t>{6, 5, 4}));
  EXPECT_EQ(s()("GET", "/workflows/" + w.id + "/versions/3").status, 404);
  // The version before the oldest kept is gone: its diff compares with the oldest kept.
  EXPECT_EQ(s()("GET", "/workflows/" + w.id + "/versions/4/diff").json().at("against").as_int64(), 4);
}

}  // namespace
