// Design exploration over loopback on the real executable: a Gaussian-process
// surrogate of a known bowl, the next designs to evaluate by expected
// improvement, the sensitivity of the bowl's inputs, the evaluate endpoint
// with deviations; long analyses and searches cancelled while they run.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "support/service.h"

using namespace tarnova;
using namespace tarnova::test_support;

namespace {

// The ids the service gave to the workflow and to its nodes; the tests use them to build request
// paths and to connect further nodes.
struct ExplorationStudy {
  std::string wf, doe, f, split, gp, poly;
};

// DOE (x1, x2 in [-1, 2]) -> f = (x1 - 0.5)^2 + 4 (x2 - 1)^2 -> split -> a GP and a polynomial on f.
ExplorationStudy build(const Service& s) {
  ExplorationStudy st;
  const HttpWorkflow w = HttpWorkflow::create(s, "Exploration study");
  st.wf = w.id;
  // Parameters are addressed by number from here on: 1 is x1, 2 is x2 and 3 is the calculated f,
  // which is why both surrogates list 3 as what they predict. The fixed seeds keep the designs and
  // the split the same from run to run.
  st.doe = w.add(R"({"node_type": "doe_sampler", "config": {"name": "DOE", "n_samples": 40, "seed": 7, "variables": [
                 {"name": "x1", "lower_bound": -1, "upper_bound": 2}, {"name": "x2", "lower_bound": -1, "upper_bound": 2}]}})");
  st.f = w.add(R"({"node_type": "calculator", "config": {"name": "f", "column_name": "f", "role": "objective",
               "expression": "(x1 - 0.5)^2 + 4*(x2 - 1)^2"}})");
  st.split = w.add(R"({"node_type": "dataset_split", "config": {"name": "Split", "seed": 3}})");
  st.gp = w.add(R"({"node_type": "gaussian_process_surrogate", "config": {"name": "GP", "evaluation_param_ids": [3],
                "n_restarts": 1}})");
  st.poly = w.add(R"({"node_type": "polynomial_surrogate", "config": {"name": "Poly", "evaluation_param_ids": [3]}})");
  w.connect(st.doe, st.f);
  w.connect(st.f, st.split);
  // Both models take the same two parts of one split, so they are fitted to the same designs.
  for (const std::string& m : {st.gp, st.poly}) {
    w.connect(st.split, m, "train", "train_dataset");
    w.connect(st.split, m, "val", "val_dataset");
  }
  return st;
}

// A failed request is recorded without ending the test, and the body is still parsed; the caller
// then fails on the first key that is absent.
json::value outputs(const Service& s, const std::string& wf, const std::string& node) {
  const Answer a = s("GET", "/workflows/" + wf + "/nodes/" + node + "/outputs?output_key=output");
  EXPECT_EQ(a.status, 200) << a.body;
  return a.json();
}

// Starts one node as a background task, waits for it to be under way and returns the status the
// task ends with after the cancel.
std::string run_in_background_and_cancel(const Service& s, const std::string& wf, const std::string& node) {
  const Answer started = s("POST", "/tasks/workflows/" + wf + "/nodes/" + node + "/execute-background");
  EXPECT_EQ(started.status, 200) << started.body;
  const std::string task = text(started.json(), "task_id");
  // Wait until the node's own work reports progress, then cancel.
  for (int i = 0; i < 1200; ++i) {
    // Cancelling before any progress would only show that a waiting task can be dropped. The wait
    // is bounded at 1200 pauses of 50 ms, about a minute, after which the cancel is sent anyway.
    if (s("GET", "/tasks/" + task).json().at("progress").to_number<double>() > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A little more time lets the work move past its first report, so the cancel arrives in the
  // middle of it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return cancel_task(s, task);
}

}  // namespace

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class ExplorationProcess : public ProcessTest {};

TEST_F(ExplorationProcess, InfillSensitivityAndDeviationsOverHttp) {
  Service s(dir, dir / "data");
  ASSERT_TRUE(s.ready()) << s.process().err();
  const ExplorationStudy st = build(s);
  const HttpWorkflow w(s, st.wf);
  const std::string infill = w.add(R"({"node_type": "surrogate_infill", "config": {"name": "Next", "n_points": 3,
                                   "seed": 2}})");
  const std::string sa = w.add(R"({"node_type": "sensitivity_analysis", "config": {"name": "SA", "n_samples": 2048,
                               "bootstrap": 50}})");
  w.connect(st.gp, infill, "output", "surrogate");
  // The known designs come from the calculator and not from the split, so the search sees all 40
  // samples, including those held back from training. The n_known check below relies on this.
  w.connect(st.f, infill, "output", "dataset");
  w.connect(st.gp, sa, "output", "surrogate");
  // The whole workflow runs within this request. The HTTP status and the run's own status are
  // checked separately, as the answer carries both.
  const Answer run = s("POST", "/workflows/" + st.wf + "/execute");
  ASSERT_EQ(run.status, 200) << run.body;
  ASSERT_EQ(text(run.json(), "status"), "completed") << run.body;

  // Three proposals in the box, none repeated, heading for the bowl's minimum (0.5, 1).
  const json::value next = outputs(s, st.wf, infill);
  const auto& data = next.at("data");
  EXPECT_EQ(data.at("n_designs"), 3);
  const auto& meta = next.at("metadata");
  EXPECT_EQ(text(meta, "criterion"), "expected_improvement");
  EXPECT_EQ(text(meta, "batch_method"), "kriging_believer");
  EXPECT_EQ(meta.at("n_known"), 40);
  EXPECT_EQ(meta.at("acquisition").as_array().size(), 3u);
  std::vector<std::string> names;
  for (const auto& p : data.at("registry").at("parameters").as_array()) names.emplace_back(p.at("name").as_string());
  for (const char* c : {"x1", "x2", "f (predicted)", "f (std)", "acquisition"})
    EXPECT_NE(std::find(names.begin(), names.end(), c), names.end()) << c;
  // Cells 1 and 2 of a row hold x1 and x2; cell 0 is passed over. The tolerance of 0.3 is a tenth
  // of each variable's range of 3. Only the first proposal is held to it, since later ones in a
  // batch may spread out.
  const auto& first = data.at("data").as_array().at(0).as_array();
  EXPECT_NEAR(first.at(1).to_number<double>(), 0.5, 0.3);
  EXPECT_NEAR(first.at(2).to_number<double>(), 1.0, 0.3);

  // x2 weighs four times as much: S1 about 0.2 and 0.8, one row per input.
  const json::value sens = outputs(s, st.wf, sa);
  EXPECT_EQ(sens.at("data").at("column_ids").as_array().size(), 5u);
  const auto& rows = sens.at("data").at("data").as_array();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.at(0).as_array().at(0).to_number<double>(), 1.0);
  const auto& idx = sens.at("metadata").at("indices");
  // The bowl is a sum of one term in x1 and one in x2 with no product of the two, so the
  // first-order indices should add up to about 1. A clear gap between them is asked for rather
  // than exact values, because they are estimated from samples of a fitted surrogate.
  const double s1 = idx.at("x1").at("f").at("S1").to_number<double>(), s2 = idx.at("x2").at("f").at("S1").to_number<double>();
  EXPECT_NEAR(s1 + s2, 1.0, 0.05);
  EXPECT_GT(s2, 2 * s1);
  EXPECT_EQ(text(sens.at("metadata"), "method"), "sobol");

  // evaluate with include_std: the deviations beside the predictions, same keys.
  const std::string body = R"({"variables": [{"1": 0.5, "2": 1.0}, {"1": 1.9, "2": -0.9}]})";
  // The body holds two points keyed by parameter number: the bowl's minimum and one near the
  // opposite corner of the box.
  const std::string gp_eval = "/workflows/" + st.wf + "/gaussian_process_surrogate/" + st.gp + "/evaluate";
  const Answer with = s("POST", gp_eval + "?include_std=true", body);
  ASSERT_EQ(with.status, 200) << with.body;
  const json::value a = with.json();
  ASSERT_TRUE(a.as_object().contains("std")) << with.body;
  ASSERT_EQ(a.at("std").as_array().size(), 2u);
  for (const auto& d : a.at("std").as_array()) EXPECT_GE(d.at("3").to_number<double>(), 0.0);
  const Answer without = s("POST", gp_eval, body);
  EXPECT_FALSE(without.json().as_object().contains("std")) << without.body;
  // Asking for deviations must not alter the predictions, so the two answers are compared exactly,
  // without a tolerance.
  EXPECT_EQ(without.json().at("predictions"), a.at("predictions"));
  // The shape of the answer follows the request: a list of points gets a list of deviations, a
  // single object gets a single object.
  const Answer single = s("POST", gp_eval + "?include_std=true", R"({"variables": {"1": 0.5, "2": 1.0}})");
  EXPECT_TRUE(single.json().at("std").is_object()) << single.body;
  EXPECT_EQ(s("POST", gp_eval + "?include_std=maybe", body).status, 422);
  // The diagnostic adds the cross-validated (leave-one-out) prediction of each training design.
  const Answer pva = s("GET", "/workflows/" + st.wf + "/gaussian_process_surrogate/" + st.gp + "/predicted-vs-actual");
  ASSERT_EQ(pva.status, 200) << pva.body;
  int n_train = 0, n_cv = 0;
  // Kept in a named value because the loop walks references into it, which must stay valid until
  // the loop ends.
  const json::value diagnostic = pva.json();
  for (const auto& e : diagnostic.at("params").as_array().at(0).at("entries").as_array()) {
    // A comparison adds 1 when true and 0 when false. Leaving out each training design once gives
    // one cv entry per train entry, so the two counts must match, and n_train above zero keeps
    // that from holding trivially.
    n_train += e.at("split").as_string() == "train";
    n_cv += e.at("split").as_string() == "cv";
    if (e.at("split").as_string() == "cv") EXPECT_GT(e.at("std").to_number<double>(), 0.0);
  }
  EXPECT_GT(n_train, 0);
  EXPECT_EQ(n_cv, n_train);
  // A family without deviations answers the predictions alone.
  ASSERT_EQ(s("POST", "/workflows/" + st.wf + "/nodes/" + st.poly + "/execute").status, 200);
  // The flag is accepted here and has no effect, so a client can send it without knowing the
  // model's family.
  const Answer poly = s("POST", "/workflows/" + st.wf + "/polynomial_surrogate/" + st.poly + "/evaluate?include_std=true", body);
  ASSERT_EQ(poly.status, 200) << poly.body;
  EXPECT_FALSE(poly.json().as_object().contains("std")) << poly.body;
}

TEST_F(ExplorationProcess, LongAnalysesAndSearchesCanBeCancelled) {
  Service s(dir, dir / "data");
  ASSERT_TRUE(s.ready()) << s.process().err();
  const ExplorationStudy st = build(s);
  const HttpWorkflow w(s, st.wf);
  // The sizes here and in the next node are far beyond what the study needs, so that the work is
  // still going when the cancel arrives. If a node could finish first, its status would be
  // completed and the test would fail.
  const std::string infill = w.add(R"({"node_type": "surrogate_infill", "config": {"name": "Next", "n_points": 100,
                                   "n_candidates": 1000000, "n_starts": 100}})");
  const std::string sa = w.add(R"({"node_type": "sensitivity_analysis", "config": {"name": "SA",
                               "n_samples": 1048576, "bootstrap": 10000}})");
  w.connect(st.gp, infill, "output", "surrogate");
  w.connect(st.f, infill, "output", "dataset");
  w.connect(st.gp, sa, "output", "surrogate");
  // Only the surrogate is run in the foreground. Executing the whole workflow would start both
  // long nodes too, and this request would have to wait for them.
  ASSERT_EQ(s("POST", "/workflows/" + st.wf + "/nodes/" + st.gp + "/execute").status, 200);
  for (const std::string& node : {infill, sa}) {
    // The task and the node each keep a status, and both must say cancelled. The second node
    // starts only after the first has been cancelled, which also shows that the service still
    // takes new work.
    EXPECT_EQ(run_in_background_and_cancel(s, st.wf, node), "cancelled") << node;
    EXPECT_EQ(text(s("GET", "/workflows/" + st.wf + "/nodes/" + node).json(), "status"), "cancelled") << node;
  }
  EXPECT_EQ(s("GET", "/health").status, 200);
}
