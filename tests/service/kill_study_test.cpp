// A study whose nodes hold dict outputs in their cache, killed on the real
// executable: every change the client was told is stored comes back, and the
// executed nodes come back with their status and the outputs they last showed.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <set>
#include <tuple>

#include "support/killed_life.h"
#include "support/service.h"
#include "zalvek_tarnova/platform/json.h"
#include "zalvek_tarnova/storage/db/base.h"
#include "zalvek_tarnova/storage/db/session.h"

using namespace tarnova;
using namespace tarnova::test_support;
namespace fs = std::filesystem;

namespace {

std::string canonical(std::string_view json_text) { return json::serialize(json::parse(json_text)); }

// A JSON text member written into a document.
std::string json_string(const std::string& s) { return json::serialize(json::value(json::string(s))); }

std::string node_path(const std::string& wf, const std::string& node) { return "/workflows/" + wf + "/nodes/" + node; }

// The nodes of a workflow as listed, by id.
std::map<std::string, json::value> listed_nodes(const Service& s, const std::string& wf) {
  std::map<std::string, json::value> out;
  const Answer a = s("GET", "/workflows/" + wf + "/nodes");
  EXPECT_EQ(a.status, 200) << a.body;
  if (a.status != 200) return out;
  const json::value list = a.json();
  for (const auto& n : list.as_array()) out[text(n, "node_id")] = n;
  return out;
}

using Edge = std::tuple<std::string, std::string, std::string, std::string>;  // from, to, output, input

std::set<Edge> listed_connections(const Service& s, const std::string& wf) {
  std::set<Edge> out;
  const Answer a = s("GET", "/workflows/" + wf + "/connections");
  EXPECT_EQ(a.status, 200) << a.body;
  if (a.status != 200) return out;
  const json::value list = a.json();
  for (const auto& c : list.as_array())
    out.emplace(text(c, "source_node_id"), text(c, "target_node_id"), text(c, "source_output_key"),
                text(c, "target_input_key"));
  return out;
}

// The member of a configuration at `path` in compact JSON, or "absent".
std::string member_at(const json::value& config, const std::vector<std::string>& path) {
  const json::value* v = &config;
  for (const auto& key : path) {
    v = v->is_object() ? v->as_object().if_contains(key) : nullptr;
    if (!v) return "absent";
  }
  return json::serialize(*v);
}

std::string path_key(const std::vector<std::string>& path) {
  std::string key;
  for (const auto& p : path) key += (key.empty() ? "" : ".") + p;
  return key;
}

// The service's own account of saves that failed, for the message of a
// failure after the restart.
std::string failed_saves(Process& p) {
  std::istringstream log(p.out() + p.err());
  std::string lines;
  for (std::string line; std::getline(log, line);)
    if (line.find("Failed to persist") != std::string::npos) lines += line + "\n";
  return "failed saves before the kill:\n" + (lines.empty() ? std::string("none\n") : lines);
}

bool finished(const std::string& status) { return status == "completed" || status == "cached"; }

}  // namespace

class KillStudy : public ProcessTest {};

// A run caches the dict outputs of an export and a summary; the edits made
// after it are the ones a kill must not take away.
TEST_F(KillStudy, EditsAfterARunWithCachedDictOutputsSurviveAKill) {
  const fs::path data = dir / "data";
  std::string wf, filter, csv, summary, added, save_errors;
  std::set<Edge> edges;
  std::map<std::string, std::pair<std::string, std::string>> before;  // node -> status, outputs answer
  {
    Service s(dir, data);
    ASSERT_TRUE(s.ready()) << s.process().out() << s.process().err();
    const HttpWorkflow w = HttpWorkflow::create(s, "Dict outputs");
    wf = w.id;
    const std::string doe = w.add(R"({"node_type": "doe_sampler", "config": {"name": "DOE", "n_samples": 20, "seed": 5,
        "variables": [{"name": "x", "lower_bound": -1, "upper_bound": 2}, {"name": "y", "lower_bound": 0, "upper_bound": 1}]}})");
    const std::string calc = w.add(
        R"({"node_type": "calculator", "config": {"name": "f", "column_name": "f", "role": "objective", "expression": "x^2 + y"}})");
    filter = w.add(R"({"node_type": "expression_filter", "config": {"name": "Low", "expression": "f < 1.5"}})");
    csv = w.add(R"({"node_type": "csv_export", "config": {"name": "Export", "cache_enabled": true,
        "overwrite": true, "path": )" + json_string((dir / "designs.csv").string()) + "}}");
    summary = w.add(R"({"node_type": "dataset_summary", "config": {"name": "Summary", "cache_enabled": true}})");
    w.connect(doe, calc);
    w.connect(calc, filter);
    w.connect(calc, csv);
    w.connect(calc, summary);
    const Answer run = s("POST", "/workflows/" + wf + "/execute");
    ASSERT_EQ(run.status, 200) << run.body;
    ASSERT_EQ(text(run.json(), "status"), "completed") << run.body;

    // Edits after the run; the filter's own change sets it back to pending.
    ASSERT_EQ(s("PATCH", "/workflows/" + wf, R"({"name": "Dict outputs, renamed"})").status, 200);
    ASSERT_EQ(s("PATCH", node_path(wf, filter), R"({"config": {"expression": "f < 1.25"}})").status, 200);
    added = w.add(R"({"node_type": "select_columns", "config": {"name": "Only x and f", "columns": ["x", "f"]}})");
    w.connect(filter, added);
    ASSERT_EQ(s("POST", "/ui-store/layout", R"({"data": "{\"zoom\": 2}"})").status, 201);
    edges = listed_connections(s, wf);
    ASSERT_EQ(edges.size(), 5u);
    for (const auto& [id, node] : listed_nodes(s, wf))
      before[id] = {text(node, "status"), s("GET", node_path(wf, id) + "/outputs").body};
    ASSERT_EQ(before.size(), 6u);
    // The dict nodes hold their results, the pair of data-set nodes theirs.
    for (const std::string& id : {doe, calc, csv, summary}) ASSERT_EQ(before[id].first, "completed") << id;
    EXPECT_EQ(json::parse(before[summary].second).at("outputs").at("output").at("data").at("n_designs").as_int64(), 20);
    EXPECT_EQ(text(json::parse(before[csv].second).at("outputs").at("output").at("data"), "path"),
              (dir / "designs.csv").string());
    s.process().signal(SIGKILL);
    s.process().wait();
    save_errors = failed_saves(s.process());
  }
  SCOPED_TRACE(save_errors);
  Service s(dir, data);
  ASSERT_TRUE(s.ready()) << s.process().out() << s.process().err();
  const Answer workflow = s("GET", "/workflows/" + wf);
  ASSERT_EQ(workflow.status, 200) << workflow.body;
  EXPECT_EQ(text(workflow.json(), "name"), "Dict outputs, renamed");
  auto nodes = listed_nodes(s, wf);
  EXPECT_EQ(nodes.size(), 6u);
  if (nodes.count(filter)) {
    EXPECT_EQ(text(nodes[filter].at("config"), "expression"), "f < 1.25");
  }
  EXPECT_TRUE(nodes.count(added)) << "the node added after the run is gone";
  if (nodes.count(added)) {
    EXPECT_EQ(member_at(nodes[added].at("config"), {"columns"}), R"(["x","f"])");
  }
  EXPECT_EQ(listed_connections(s, wf), edges);
  const Answer layout = s("GET", "/ui-store/layout");
  ASSERT_EQ(layout.status, 200) << layout.body;
  EXPECT_EQ(text(layout.json(), "data"), R"({"zoom": 2})");
  for (const auto& [id, was] : before) {
    SCOPED_TRACE(was.first + " node " + id);
    ASSERT_TRUE(nodes.count(id));
    EXPECT_EQ(text(nodes[id], "status"), was.first);
    EXPECT_EQ(s("GET", node_path(wf, id) + "/outputs").body, was.second);
  }
  // The dict nodes' caches came back with their entries: the same input is a hit.
  for (const std::string& id : {csv, summary}) {
    const Answer again = s("POST", node_path(wf, id) + "/execute");
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(text(again.json(), "status"), "cached") << id;
  }
}

namespace {

// What a configuration edit of a node changes: the member at `path`, set to
// `value(tag)`; `body` makes the members sent from that value when the member
// lies deeper than the top level.
struct Edit {
  std::vector<std::string> path;
  std::function<std::string(int)> value;
  std::function<std::string(const std::string&)> body;
};

// Cycles through `choices` (JSON texts).
Edit cycle(std::string member, std::vector<std::string> choices) {
  return {{std::move(member)}, [choices](int tag) { return choices[static_cast<std::size_t>(tag) % choices.size()]; }, {}};
}
Edit number(std::string member) {
  return {{std::move(member)}, [](int tag) { return std::to_string(tag); }, {}};
}
Edit named(std::string member, std::string prefix) {
  return {{std::move(member)}, [prefix](int tag) { return json_string(prefix + std::to_string(tag)); }, {}};
}

// What the client was told. A change whose answer never came may or may not
// have landed: each value it may have left is accepted, and what the service
// shows afterwards becomes the expectation.
enum class State {
  finished,  // completed or cached, with `outputs` (when known) as last shown
  pending,   // reset by a change of its own or upstream
  open,      // either: an unanswered change may have reset or run it
};

struct KnownNode {
  std::string type;
  Edit edit;
  std::map<std::string, std::set<std::string>> config;  // member path -> values it may hold
  State state = State::finished;
  // The outputs answer last shown; for an open node, what it still shows if
  // the change did not land (unknown: any).
  std::optional<std::string> outputs;
};

struct KnownStudy {
  std::string wf;
  std::set<std::string> names;
  std::map<std::string, KnownNode> nodes;
  std::vector<std::string> ids;
  std::set<Edge> edges;
  AcknowledgedUiKeys ui;

  // `id` with every node downstream (`down`) or upstream of it.
  std::set<std::string> reach(const std::string& id, bool down) const {
    std::set<std::string> seen{id};
    std::vector<std::string> todo{id};
    while (!todo.empty()) {
      const std::string at = todo.back();
      todo.pop_back();
      for (const auto& [from, to, out, in] : edges) {
        const std::string& next = down ? to : from;
        if ((down ? from : to) == at && seen.insert(next).second) todo.push_back(next);
      }
    }
    return seen;
  }
};

// The nodes of `touched` after a change that may or may not have landed: an
// edit (`run` false) may have reset them, an execution may have run the ones
// not finished (a finished one is a hit on its own cache and stays as it was).
void maybe_changed(KnownStudy& k, const std::set<std::string>& touched, bool run) {
  for (const std::string& id : touched) {
    KnownNode& known = k.nodes.at(id);
    if (run) {
      if (known.state == State::finished) continue;
      known.outputs.reset();
    } else if (known.state == State::pending) {
      continue;
    }
    known.state = State::open;
  }
}

// After an acknowledged change that may have reset or run the nodes of
// `touched`: what the service shows now is what must come back. False when
// the service went away before it was all read; the nodes not read are taken
// as after a change that may not have landed.
bool take_shown(const Service& s, KnownStudy& k, const std::set<std::string>& touched, bool run) {
  const Answer listed = s("GET", "/workflows/" + k.wf + "/nodes");
  bool complete = listed.status == 200;
  std::set<std::string> unread = touched;
  if (complete) {
    const json::value nodes = listed.json();
    for (const auto& n : nodes.as_array()) {
      const std::string id = text(n, "node_id"), status = text(n, "status");
      if (!touched.count(id)) continue;
      KnownNode& known = k.nodes.at(id);
      if (status == "pending") {
        known.state = State::pending;
        known.outputs.reset();
      } else if (finished(status)) {
        const Answer out = s("GET", node_path(k.wf, id) + "/outputs");
        if (out.status != 200) {
          if (out.status != 0) ADD_FAILURE() << known.type << " outputs: " << out.status << " " << out.body;
          complete = false;
          break;
        }
        known.state = State::finished;
        known.outputs = out.body;
      } else {
        ADD_FAILURE() << known.type << " is " << status << ": " << json::serialize(n);
      }
      unread.erase(id);
    }
  } else if (listed.status != 0) {
    ADD_FAILURE() << "nodes: " << listed.status << " " << listed.body;
  }
  maybe_changed(k, unread, run);
  return complete;
}

// Every built-in node type but the design-pool import (it reads from the
// outside design application), wired into one study: two sources besides the
// DOE merged into its designs, cleaned, filtered and split; the three
// surrogate families trained on the split; predictions, their Pareto front
// exported as CSV, an optimisation, and summaries. Dict outputs are cached.
void build_study(const Service& s, const fs::path& dir, KnownStudy& k) {
  const HttpWorkflow w = HttpWorkflow::create(s, "Every node type");
  k.wf = w.id;
  auto add = [&](const std::string& type, const std::string& config, Edit edit) {
    const std::string id = w.add(R"({"node_type": ")" + type + R"(", "config": )" + config + "}");
    KnownNode& known = k.nodes[id];
    known.type = type;
    known.edit = std::move(edit);
    k.ids.push_back(id);
    return id;
  };
  auto variant = [](const std::string& base) {
    return [base](int tag) { return json_string(base + " + " + std::to_string(tag % 5) + "/100"); };
  };
  const std::string doe = add("doe_sampler", R"({"name": "DOE", "n_samples": 24, "seed": 7, "variables": [
      {"name": "x1", "lower_bound": -1, "upper_bound": 2}, {"name": "x2", "lower_bound": -1, "upper_bound": 2}]})",
                              number("seed"));
  const std::string f1 = add("calculator", R"({"name": "f1", "column_name": "f1", "role": "objective",
      "expression": "x1^2 + x2^2"})", {{"expression"}, variant("x1^2 + x2^2"), {}});
  const std::string f2 = add("calculator", R"({"name": "f2", "column_name": "f2", "role": "objective",
      "expression": "(x1 - 1)^2 + x2^2"})", {{"expression"}, variant("(x1 - 1)^2 + x2^2"), {}});
  const std::string csv_in = add("csv_import", R"({"name": "Measured", "variables": ["x1", "x2"], "objectives": ["f1", "f2"],
      "dataset_name": "Measured", "text": "x1,x2,f1,f2\n0,0,0,1\n1,0,1,0\n0.5,0.5,0.5,0.5\n-1,1,2,5\n"})",
                                 named("dataset_name", "Measured "));
  w.connect(doe, f1);
  w.connect(f1, f2);
  // The inline data set is the imported one in its JSON form, renamed and
  // moved to designs of its own (the surrogates refuse repeated designs).
  ASSERT_EQ(s("POST", node_path(k.wf, csv_in) + "/execute").status, 200);
  const Answer imported = s("GET", node_path(k.wf, csv_in) + "/outputs");
  ASSERT_EQ(imported.status, 200) << imported.body;
  json::object dataset = imported.json().at("outputs").at("output").at("data").as_object();
  dataset["name"] = "Inline";
  for (auto& row : dataset["data"].as_array())
    for (std::size_t c = 1; c <= 2; ++c) row.as_array()[c] = row.as_array()[c].to_number<double>() + 0.25;
  auto inline_body = [dataset](const std::string& name) mutable {
    dataset["name"] = json::parse(name);
    return R"({"dataset": )" + json::serialize(dataset) + "}";
  };
  const std::string inline_ds = add("inline_dataset", R"({"name": "Inline", "dataset": )" + json::serialize(dataset) + "}",
                                    {{"dataset", "name"}, [](int tag) { return json_string("Inline " + std::to_string(tag)); },
                                     inline_body});
  const std::string merge = add("merge_datasets", R"({"name": "Merge", "renumber_designs": true})",
                                named("dataset_name", "Merged "));
  w.connect(f2, merge, "output", "datasets");
  w.connect(csv_in, merge, "output", "datasets");
  w.connect(inline_ds, merge, "output", "datasets");
  const std::string complete =
      add("complete_designs", R"({"name": "Complete"})", cycle("columns", {"[]", R"(["x1"])", R"(["x1","f1"])"}));
  const std::string filter = add("expression_filter", R"({"name": "Filter", "expression": "f1 < 7"})",
                                 cycle("expression", {json_string("f1 < 6"), json_string("f1 < 7"), json_string("f1 < 8")}));
  const std::string select =
      add("select_columns", R"({"name": "Select", "columns": ["x1", "x2", "f1", "f2"]})",
          cycle("columns", {R"(["x1","x2","f1","f2"])", R"(["x?","f?"])", R"(["x*","f*"])"}));
  const std::string normalize =
      add("normalize", R"({"name": "Normalize", "method": "minmax"})", cycle("method", {R"("zscore")", R"("minmax")"}));
  const std::string summary = add("dataset_summary", R"({"name": "Summary", "cache_enabled": true})",
                                  cycle("columns", {"[]", R"(["x1"])", R"(["x1","f2"])"}));
  const std::string split = add("dataset_split", R"({"name": "Split", "seed": 3})", number("seed"));
  w.connect(merge, complete);
  w.connect(complete, filter);
  w.connect(filter, select);
  w.connect(select, normalize);
  w.connect(normalize, summary);
  w.connect(select, split);
  const std::string poly = add("polynomial_surrogate", R"({"name": "Poly"})", cycle("degree", {"1", "2", "3"}));
  const std::string gp = add("gaussian_process_surrogate", R"({"name": "GP", "n_restarts": 1, "max_evaluations": 60})",
                             number("seed"));
  const std::string rbf = add("rbf_surrogate", R"({"name": "RBF"})",
                              cycle("kernel", {R"("thin_plate_spline")", R"("cubic")", R"("multiquadric")"}));
  for (const std::string& surrogate : {poly, gp, rbf})
    for (const char* part : {"train", "val", "test"}) w.connect(split, surrogate, part, std::string(part) + "_dataset");
  const std::string predict =
      add("surrogate_predict", R"({"name": "Predict"})", cycle("include_std", {"false", "true"}));
  const std::string pareto = add("pareto_front", R"({"name": "Front"})",
                                 cycle("objectives", {R"~(["f1 (predicted)","f2 (predicted)"])~", "[]"}));
  const std::string csv_out = add("csv_export", R"({"name": "Export", "cache_enabled": true, "overwrite": true, "path": )" +
                                                    json_string((dir / "front.csv").string()) + "}",
                                  cycle("delimiter", {R"(";")", R"("|")", R"(",")"}));
  const std::string optimizer =
      add("surrogate_optimizer", R"({"name": "Optimizer", "population_size": 12, "generations": 4, "seed": 1})",
          number("seed"));
  const std::string optimum = add("dataset_summary", R"({"name": "Optimum", "cache_enabled": true})",
                                  cycle("columns", {R"(["x1"])", "[]"}));
  w.connect(rbf, predict, "output", "surrogate");
  w.connect(doe, predict, "output", "dataset");
  w.connect(predict, pareto);
  w.connect(pareto, csv_out);
  w.connect(poly, optimizer, "output", "surrogate");
  w.connect(optimizer, optimum);

  // The surrogates learn both objectives (the Gaussian process the first).
  ASSERT_EQ(s("POST", node_path(k.wf, split) + "/execute").status, 200);
  const Answer choices = s("GET", "/workflows/" + k.wf + "/polynomial_surrogate/" + poly + "/evaluation-choices");
  ASSERT_EQ(choices.status, 200) << choices.body;
  std::vector<std::string> ids;
  const json::value listed = choices.json();
  for (const auto& e : listed.at("evaluations").as_array()) ids.push_back(std::to_string(e.at("param_id").as_int64()));
  ASSERT_EQ(ids.size(), 2u) << choices.body;
  const std::string both = "[" + ids[0] + ", " + ids[1] + "]";
  for (const auto& [node, ids_text] : {std::pair{poly, both}, std::pair{gp, "[" + ids[0] + "]"}, std::pair{rbf, both}}) {
    const Answer a = s("PATCH", node_path(k.wf, node), R"({"config": {"evaluation_param_ids": )" + ids_text + "}}");
    ASSERT_EQ(a.status, 200) << a.body;
  }
  const Answer run = s("POST", "/workflows/" + k.wf + "/execute");
  ASSERT_EQ(run.status, 200) << run.body;
  ASSERT_EQ(text(run.json(), "status"), "completed") << run.body;

  k.names = {"Every node type"};
  k.edges = listed_connections(s, k.wf);
  for (const auto& [id, node] : listed_nodes(s, k.wf)) {
    KnownNode& known = k.nodes.at(id);
    ASSERT_TRUE(finished(text(node, "status"))) << known.type << ": " << json::serialize(node);
    known.config["name"] = {member_at(node.at("config"), {"name"})};
    known.config[path_key(known.edit.path)] = {member_at(node.at("config"), known.edit.path)};
    const Answer out = s("GET", node_path(k.wf, id) + "/outputs");
    ASSERT_EQ(out.status, 200) << known.type << ": " << out.body;
    known.state = State::finished;
    known.outputs = out.body;
  }
  // The study holds every built-in node type but the design-pool import.
  std::set<std::string> types;
  for (const auto& [id, node] : k.nodes) types.insert(node.type);
  EXPECT_EQ(types.size(), 18u);
}

// Checks `k` against the service and narrows every open value to what it shows.
void verify(const Service& s, KnownStudy& k) {
  const Answer workflow = s("GET", "/workflows/" + k.wf);
  ASSERT_EQ(workflow.status, 200) << workflow.body;
  const std::string name = text(workflow.json(), "name");
  ASSERT_TRUE(k.names.count(name)) << "the workflow is named " << name << ", told " << testing::PrintToString(k.names);
  k.names = {name};
  auto nodes = listed_nodes(s, k.wf);
  ASSERT_EQ(nodes.size(), k.nodes.size());
  for (auto& [id, known] : k.nodes) {
    SCOPED_TRACE(known.type + " node " + id);
    ASSERT_TRUE(nodes.count(id)) << "the node is gone";
    const json::value& node = nodes.at(id);
    for (auto& [member, values] : known.config) {
      std::vector<std::string> path;
      for (std::size_t at = 0; at <= member.size();) {
        const std::size_t dot = std::min(member.find('.', at), member.size());
        path.push_back(member.substr(at, dot - at));
        at = dot + 1;
      }
      const std::string shown = member_at(node.at("config"), path);
      ASSERT_TRUE(values.count(shown)) << member << " holds " << shown << ", told " << testing::PrintToString(values);
      values = {shown};
    }
    const std::string status = text(node, "status");
    if (known.state == State::pending || (known.state == State::open && status == "pending")) {
      ASSERT_EQ(status, "pending");
      known.state = State::pending;
      known.outputs.reset();
      continue;
    }
    // Executed and not reset since: it is back as it was.
    ASSERT_TRUE(finished(status)) << "status " << status;
    const Answer out = s("GET", node_path(k.wf, id) + "/outputs");
    ASSERT_EQ(out.status, 200) << out.body;
    if (known.outputs) {
      ASSERT_EQ(out.body, *known.outputs);
    }
    known.state = State::finished;
    known.outputs = out.body;
  }
  ASSERT_EQ(listed_connections(s, k.wf), k.edges);
  k.ui.verify(s);
}

}  // namespace

TEST_F(KillStudy, EveryNodeTypeKeepsAcknowledgedChangesAndOutputsThroughKills) {
  const fs::path data = dir / "data";
  std::mt19937 random(20270102);
  KnownStudy k;
  constexpr int kLives = 24;
  int done = 0, counter = 0;
  std::string save_errors;
  for (int life = 0;; ++life) {
    SCOPED_TRACE(save_errors);
    Service s(dir, data);
    ASSERT_TRUE(s.ready()) << s.process().out() << s.process().err();
    if (life == 0)
      build_study(s, dir, k);
    else
      verify(s, k);
    if (HasFatalFailure()) return;
    if (life == kLives) break;
    // This life ends within its next 3 to 10 changes, at a random moment
    // that may fall inside a request (an execution, a save) or between two.
    const int changes = 3 + static_cast<int>(random() % 8);
    KilledLife kill(s, changes, std::chrono::microseconds(random() % 60000));
    bool failed = false;
    // Changes go on until one is not answered.
    for (int i = 0;; ++i) {
      kill.before_change(i);
      const int kind = static_cast<int>(random() % 10);
      const int tag = ++counter;
      const std::string& id = k.ids[random() % k.ids.size()];
      KnownNode& node = k.nodes.at(id);
      bool answered = false;
      Answer last;
      if (kind <= 2) {
        // A configuration edit that keeps the study valid.
        const std::string value = canonical(node.edit.value(tag));
        const std::string members =
            node.edit.body ? node.edit.body(value) : "{" + json_string(node.edit.path[0]) + ": " + value + "}";
        last = s("PATCH", node_path(k.wf, id), R"({"config": )" + members + "}");
        answered = last.status == 200;
        auto& values = node.config[path_key(node.edit.path)];
        // It resets the node and everything downstream.
        const std::set<std::string> touched = k.reach(id, true);
        if (answered) {
          values = {value};
          if (!take_shown(s, k, touched, false)) ++done, answered = false, last = Answer{};
        } else {
          values.insert(value);
          maybe_changed(k, touched, false);
        }
      } else if (kind == 3) {
        const std::string value = json_string(node.type + " " + std::to_string(tag));
        last = s("PATCH", node_path(k.wf, id), R"({"config": {"name": )" + value + "}}");
        answered = last.status == 200;
        if (answered) node.config["name"] = {value};
        else node.config["name"].insert(value);
      } else if (kind == 4) {
        const std::string name = "Study " + std::to_string(tag);
        last = s("PATCH", "/workflows/" + k.wf, R"({"name": )" + json_string(name) + "}");
        answered = last.status == 200;
        if (answered) k.names = {name};
        else k.names.insert(name);
      } else if (kind <= 8) {
        // An execution of one node, mostly one reset since it last ran; it
        // runs whatever upstream is not finished.
        std::vector<std::string> reset;
        for (const auto& [other, known] : k.nodes)
          if (known.state != State::finished) reset.push_back(other);
        const std::string& target = !reset.empty() && random() % 4 != 0 ? reset[random() % reset.size()] : id;
        const std::set<std::string> touched = k.reach(target, false);
        last = s("POST", node_path(k.wf, target) + "/execute");
        answered = last.status == 200;
        if (answered) {
          EXPECT_TRUE(finished(text(last.json(), "status"))) << k.nodes.at(target).type << ": " << last.body;
          if (!take_shown(s, k, touched, true)) ++done, answered = false, last = Answer{};
        } else {
          maybe_changed(k, touched, true);
        }
      } else {
        const std::string key = "k" + std::to_string(random() % 20);
        const std::string value = "{\"n\": " + std::to_string(tag) + "}";
        last = k.ui.write(s, key, value);
        answered = last.status == 201;
      }
      if (answered) {
        ++done;
        continue;
      }
      failed = !kill.ended_by_kill(last);
      break;
    }
    kill.finish();
    if (failed) return;
    save_errors = failed_saves(s.process());
    expect_intact(data / "tarnova.db");
  }
  EXPECT_GE(done, 3 * kLives);
}
