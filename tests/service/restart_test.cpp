// The real executable stopped and started again over the same data directory:
// everything a user built comes back as it was, whether the service was
// stopped cleanly or killed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <random>
#include <set>

#include "support/killed_life.h"
#include "support/service.h"
#include "zalvek_tarnova/platform/json.h"
#include "zalvek_tarnova/storage/db/base.h"
#include "zalvek_tarnova/storage/db/session.h"

using namespace tarnova;
using namespace tarnova::test_support;
namespace fs = std::filesystem;

namespace {

// Every answer a user reads about a workflow, keyed by the path that gave it.
std::map<std::string, std::string> snapshot(const Service& s) {
  // The service is only read here, so a snapshot taken before the stop and one taken after the
  // restart can be compared path by path.
  std::map<std::string, std::string> seen;
  auto get = [&](const std::string& path) {
    const Answer a = s("GET", path);
    // The status is stored in front of the body, as in "200 [...]", so a changed status shows even
    // if the body is the same.
    seen[path] = std::to_string(a.status) + " " + a.body;
    return a;
  };
  // Kept in a named value because the loop runs over a reference into it; a temporary would be
  // gone before the first item is read.
  const json::value list = get("/workflows/").json();
  for (const auto& w : list.as_array()) {
    const std::string base = "/workflows/" + text(w, "workflow_id");
    get(base);
    get(base + "/status");
    get(base + "/connections");
    get(base + "/execution-order");
    const json::value nodes = get(base + "/nodes").json();
    for (const auto& n : nodes.as_array()) {
      const std::string node = base + "/nodes/" + text(n, "node_id");
      get(node + "/outputs");
    }
  }
  get("/ui-store/");
  return seen;
}

// The items of a listing answer in a fixed order.
std::vector<std::string> sorted_items(const std::string& answer) {
  // Skips the status that snapshot() put in front: "200 [...]" is parsed from the bracket on.
  const json::value list = json::parse(answer.substr(answer.find(' ') + 1));
  std::vector<std::string> items;
  for (const auto& item : list.as_array()) items.push_back(json::serialize(item));
  // The items are compared as text, so only their order in the list is evened out, not the order
  // of members within an item.
  std::sort(items.begin(), items.end());
  return items;
}

// `config` is JSON text pasted in as it is. On failure the test goes on with an empty id, as the
// expectation has already been reported.
std::string add_node(const Service& s, const std::string& wf, const std::string& type, const std::string& config) {
  const Answer a = s("POST", "/workflows/" + wf + "/nodes", R"({"node_type": ")" + type + R"(", "config": )" + config + "}");
  EXPECT_EQ(a.status, 201) << a.body;
  return a.status == 201 ? text(a.json(), "node_id") : "";
}

// Always links the port "output" to the port "dataset", which suits each pair that build_study
// joins.
void connect(const Service& s, const std::string& wf, const std::string& from, const std::string& to) {
  const Answer a = s("POST", "/workflows/" + wf + "/connections",
                     R"({"source_node_id": ")" + from + R"(", "target_node_id": ")" + to +
                         R"(", "source_output_key": "output", "target_input_key": "dataset"})");
  EXPECT_EQ(a.status, 201) << a.body;
}

// A small study: samples, a computed column, a filter; executed when `run`.
std::string build_study(const Service& s, const std::string& name, bool run) {
  // The nodes are added in the order sampler, calculator, filter. The restart test relies on it
  // when it picks nodes from the listing by position.
  const Answer created = s("POST", "/workflows/", R"({"name": ")" + name + R"("})");
  EXPECT_EQ(created.status, 201) << created.body;
  const std::string wf = text(created.json(), "workflow_id");
  const std::string doe = add_node(s, wf, "doe_sampler", R"({"name": "DOE", "n_samples": 40, "seed": 3, "variables": [
      {"name": "x", "lower_bound": -1, "upper_bound": 2}, {"name": "y", "lower_bound": 0, "upper_bound": 1}]})");
  const std::string calc =
      add_node(s, wf, "calculator", R"({"name": "f", "column_name": "f", "role": "objective", "expression": "x^2 + y"})");
  // With x in -1 to 2 and y in 0 to 1, f lies between 0 and 5. A point like (0, 0.5) gives 0.5 and
  // passes, while (2, 1) gives 5 and does not.
  const std::string filter = add_node(s, wf, "expression_filter", R"({"name": "low", "expression": "f < 1"})");
  connect(s, wf, doe, calc);
  connect(s, wf, calc, filter);
  if (run) {
    const Answer a = s("POST", "/workflows/" + wf + "/execute");
    EXPECT_EQ(a.status, 200) << a.body;
  }
  return wf;
}

TEST_F(ProcessTest, EverythingComesBackAfterAStopOrAKill) {
  const fs::path data = dir / "data";
  for (const int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGKILL");
    // Each signal starts from an empty directory, so nothing left by the first round can hide a
    // loss in the second.
    fs::remove_all(data);
    std::map<std::string, std::string> before;
    {
      // Lives in its own block, so this service is gone before the next one opens the same
      // directory.
      Service s(dir, data);
      ASSERT_TRUE(s.ready()) << s.process().out() << s.process().err();
      build_study(s, "Executed", true);
      build_study(s, "Built only", false);
      const std::string partial = build_study(s, "One node run", false);
      const Answer nodes = s("GET", "/workflows/" + partial + "/nodes");
      const json::value node_list = nodes.json();
      const std::string first = text(node_list.as_array().at(0), "node_id");
      // Only the first node is run, which leaves a study with executed and unexecuted nodes side
      // by side.
      EXPECT_EQ(s("POST", "/workflows/" + partial + "/nodes/" + first + "/execute").status, 200);
      // A background execution that fails: its statuses and error texts are stored too.
      const std::string failing = build_study(s, "Fails in the background", false);
      const json::value failing_nodes = s("GET", "/workflows/" + failing + "/nodes").json();
      // Position 1 is the calculator, the second node that build_study adds. Its new expression
      // names a column that the sampler does not produce.
      const std::string calc = text(failing_nodes.as_array().at(1), "node_id");
      EXPECT_EQ(s("PATCH", "/workflows/" + failing + "/nodes/" + calc, R"({"config": {"expression": "nope + 1"}})").status,
                200);
      const Answer started = s("POST", "/tasks/workflows/" + failing + "/execute-background");
      ASSERT_EQ(started.status, 200) << started.body;
      // The task must be over before the snapshot; a status that still changes afterwards would
      // differ after the restart for no fault of the storage.
      wait_for_task(s, text(started.json(), "task_id"));
      const json::value failed_nodes = s("GET", "/workflows/" + failing + "/nodes").json();
      EXPECT_EQ(text(failed_nodes.as_array().at(1), "status"), "failed");
      // Stored as zeta, then alpha, so that the order of storing differs from the key order
      // expected after the restart.
      EXPECT_EQ(s("POST", "/ui-store/zeta", R"({"data": "{\"theme\": \"dark\"}"})").status, 201);
      EXPECT_EQ(s("POST", "/ui-store/alpha", R"({"data": "[1, 2]"})").status, 201);
      before = snapshot(s);
      s.process().signal(sig);
      s.process().wait();
    }
    Service again(dir, data);
    ASSERT_TRUE(again.ready()) << again.process().out() << again.process().err();
    const auto after = snapshot(again);
    // Together with the loop below, which looks up each earlier path, equal sizes mean that no
    // path was lost and none was added.
    EXPECT_EQ(after.size(), before.size());
    // Restored workflows are listed newest change first, restored keys in key order.
    EXPECT_EQ(sorted_items(after.at("/workflows/")), sorted_items(before.at("/workflows/")));
    for (const auto& [path, answer] : before) {
      if (path == "/ui-store/" || path == "/workflows/") continue;
      // A path that is gone compares as "missing" and is reported by name, where at() would throw
      // and end the test.
      EXPECT_EQ(after.count(path) ? after.at(path) : "missing", answer) << path;
    }
    // Restored keys ascending, then new keys in the order they were stored.
    EXPECT_EQ(again("POST", "/ui-store/middle", R"({"data": "1"})").status, 201);
    EXPECT_EQ(again("GET", "/ui-store/").body, R"({"keys":["alpha","zeta","middle"]})");
  }
}

// What the client was told is stored. A change whose answer never came (the
// service died first) may or may not have landed: its value is accepted either
// way, and what the service shows afterwards becomes the expectation.
struct Acknowledged {
  struct Workflow {
    // One value when the last change was answered, more when it was not: if "x * 7" was
    // acknowledged and "x * 9" got no answer, both are allowed until verify() looks.
    std::map<std::string, std::set<std::string>> expressions;  // node -> values it may hold
    std::vector<std::string> order;                            // acknowledged nodes
    std::set<std::pair<std::string, std::string>> connections;
    bool open_input = false;  // whether the last node has no source yet
  };
  std::map<std::string, Workflow> workflows;
  // The same ids as the keys above, kept in a vector so that one can be drawn by a random index.
  std::vector<std::string> workflow_ids;
  AcknowledgedUiKeys ui;
};

// Checks `known` against the service and narrows every open value to what it shows.
void verify(const Service& s, Acknowledged& known) {
  for (auto& [wf, w] : known.workflows) {
    const Answer nodes = s("GET", "/workflows/" + wf + "/nodes");
    ASSERT_EQ(nodes.status, 200) << wf << " " << nodes.body;
    std::map<std::string, std::string> shown;
    const json::value node_list = nodes.json();
    for (const auto& n : node_list.as_array())
      shown[text(n, "node_id")] = text(n.at("config"), "expression");
    // Only known nodes are looked for. A node whose creation was never answered may show up as an
    // extra one and is accepted.
    for (auto& [node, values] : w.expressions) {
      ASSERT_TRUE(shown.count(node)) << "node " << node << " of " << wf << " is gone";
      ASSERT_TRUE(values.count(shown[node])) << node << " holds " << shown[node];
      // The shown value becomes the only one allowed, so a later life may not fall back to the
      // other candidate.
      values = {shown[node]};
    }
    const Answer conns = s("GET", "/workflows/" + wf + "/connections");
    ASSERT_EQ(conns.status, 200) << conns.body;
    std::set<std::pair<std::string, std::string>> edges;
    const json::value conn_list = conns.json();
    for (const auto& c : conn_list.as_array()) edges.emplace(text(c, "source_node_id"), text(c, "target_node_id"));
    // Edges beyond the known ones are accepted too, since an unanswered connection may have
    // landed.
    for (const auto& e : w.connections) ASSERT_TRUE(edges.count(e)) << e.first << " -> " << e.second << " is gone";
  }
  known.ui.verify(s);
}

TEST_F(ProcessTest, AcknowledgedChangesSurviveKillsAtRandomMoments) {
  const fs::path data = dir / "data";
  // The fixed seed repeats the same stream of drawn numbers in each run, but where a kill hits
  // still depends on timing. `known` outlives the single services and carries the expectation from
  // one life to the next.
  std::mt19937 random(20261215);
  Acknowledged known;
  int done = 0, kills = 0, counter = 0;
  // Both goals must be met: at least 1000 answered changes and at least 20 kills.
  while (done < 1000 || kills < 20) {
    Service s(dir, data);
    ASSERT_TRUE(s.ready()) << s.process().out() << s.process().err();
    verify(s, known);
    // A failed ASSERT in verify() only leaves verify(), so the test has to ask and stop by itself.
    if (HasFatalFailure()) return;
    // This life ends somewhere within its next 20 to 60 changes, at a random
    // moment that may fall inside a request or between two.
    const int life = 20 + static_cast<int>(random() % 41);
    KilledLife kill(s, life, std::chrono::microseconds(random() % 4000));
    bool failed = false;
    // Goes on past `life` while the killer has not started, so that a life does not end before its
    // kill is under way. An unanswered change leaves the loop early.
    for (int i = 0; i < life || !kill.killer_started(); ++i) {
      kill.before_change(i);
      // Out of ten kinds, 0 creates a workflow, 1 to 6 change one, and 7 to 9 write a UI key. With
      // no workflow yet, each kind creates one.
      const int kind = static_cast<int>(random() % 10);
      // The counter rises with every change and is not reset between lives, so an expression like
      // "x * 12" tells which change wrote it.
      const std::string tag = std::to_string(++counter);
      bool answered = false;
      Answer last;
      if (known.workflow_ids.empty() || kind == 0) {
        const Answer a = last = s("POST", "/workflows/", R"({"name": "w)" + tag + R"("})");
        if ((answered = a.status == 201)) {
          const std::string wf = text(a.json(), "workflow_id");
          known.workflows[wf];
          known.workflow_ids.push_back(wf);
        }
      } else if (kind <= 6) {
        const std::string wf = known.workflow_ids[random() % known.workflow_ids.size()];
        auto& w = known.workflows[wf];
        if (w.open_input && kind <= 3) {
          // There are at least two nodes here, because open_input is set only when a node is added
          // after another one.
          const std::string from = w.order[w.order.size() - 2], to = w.order.back();
          const Answer a = last = s("POST", "/workflows/" + wf + "/connections",
                             R"({"source_node_id": ")" + from + R"(", "target_node_id": ")" + to +
                                 R"(", "source_output_key": "output", "target_input_key": "dataset"})");
          // Unanswered, it may have landed: it is not tried again.
          w.open_input = false;
          if ((answered = a.status == 201)) w.connections.emplace(from, to);
        } else if (!w.order.empty() && kind >= 5) {
          const std::string node = w.order[random() % w.order.size()];
          const std::string expression = "x * " + tag;
          const Answer a = last =
              s("PATCH", "/workflows/" + wf + "/nodes/" + node, R"({"config": {"expression": ")" + expression + R"("}})");
          answered = a.status == 200;
          // An answer replaces all candidates. Without one the new value joins the old ones, since
          // the service may have stored it before it died.
          if (answered) w.expressions[node] = {expression};
          else w.expressions[node].insert(expression);
        } else {
          const Answer a = last = s("POST", "/workflows/" + wf + "/nodes",
                             R"({"node_type": "calculator", "config": {"name": "c)" + tag + R"(", "column_name": "c)" +
                                 tag + R"(", "expression": "x + )" + tag + R"("}})");
          // Without an answer the id is unknown, so nothing is noted down and verify() does not
          // look for the node.
          if ((answered = a.status == 201)) {
            const std::string node = text(a.json(), "node_id");
            w.expressions[node] = {"x + " + tag};
            w.order.push_back(node);
            w.open_input = w.order.size() > 1;
          }
        }
      } else {
        const std::string key = "k" + std::to_string(random() % 50);
        const std::string value = "{\"n\": " + tag + "}";
        last = known.ui.write(s, key, value);
        answered = last.status == 201;
      }
      if (answered) {
        ++done;
        continue;
      }
      // A change without the expected status is fine only if the kill caused it; any other refusal
      // or error ends the test as a failure.
      failed = !kill.ended_by_kill(last);
      break;
    }
    // Called on the failure path as well, before the return, so the killer is finished while the
    // service object still exists.
    kill.finish();
    if (failed) return;
    ++kills;
    // The database is checked before the next service opens it, so damage is seen as the kill left
    // it.
    expect_intact(data / "tarnova.db");
  }
  EXPECT_GE(kills, 20);
}

}  // namespace
