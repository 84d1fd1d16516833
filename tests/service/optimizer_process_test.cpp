// Optimising on a surrogate on the real executable over loopback: DOE, two
// known objectives, a split, a polynomial surrogate, the optimiser and a CSV
// of the candidates; a long search cancelled while it runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/service.h"

using namespace tarnova;
using namespace tarnova::test_support;
namespace fs = std::filesystem;

namespace {

struct OptimizerProcessStudy {
  std::string wf, doe, f1, f2, split, poly, opt;
};

// DOE (x1, x2 in [-1, 2]) -> f1 = x1^2 + x2^2 -> f2 = (x1 - 1)^2 + x2^2 -> split -> polynomial -> optimiser.
OptimizerProcessStudy build(const Service& s, const std::string& optimizer_config) {
  OptimizerProcessStudy st;
  const HttpWorkflow w = HttpWorkflow::create(s, "Optimisation study");
  st.wf = w.id;
  st.doe = w.add(R"({"node_type": "doe_sampler", "config": {"name": "DOE", "n_samples": 80, "seed": 7, "variables": [
                 {"name": "x1", "lower_bound": -1, "upper_bound": 2}, {"name": "x2", "lower_bound": -1, "upper_bound": 2}]}})");
  st.f1 = w.add(R"({"node_type": "calculator", "config": {"name": "f1", "column_name": "f1", "role": "objective",
                "expression": "x1^2 + x2^2"}})");
  st.f2 = w.add(R"({"node_type": "calculator", "config": {"name": "f2", "column_name": "f2", "role": "objective",
                "expression": "(x1 - 1)^2 + x2^2"}})");
  st.split = w.add(R"({"node_type": "dataset_split", "config": {"name": "Split", "seed": 3}})");
  st.poly = w.add(R"({"node_type": "polynomial_surrogate", "config": {"name": "Poly"}})");
  st.opt = w.add(R"({"node_type": "surrogate_optimizer", "config": )" + optimizer_config + "}");
  w.connect(st.doe, st.f1, "output", "dataset");
  w.connect(st.f1, st.f2, "output", "dataset");
  w.connect(st.f2, st.split, "output", "dataset");
  w.connect(st.split, st.poly, "train", "train_dataset");
  w.connect(st.split, st.poly, "val", "val_dataset");
  w.connect(st.poly, st.opt, "output", "surrogate");
  // The surrogate learns both objectives.
  EXPECT_EQ(s("POST", "/workflows/" + st.wf + "/nodes/" + st.split + "/execute").status, 200);
  const Answer choices = s("GET", "/workflows/" + st.wf + "/polynomial_surrogate/" + st.poly + "/evaluation-choices");
  std::string ids;
  const json::value listed = choices.json();
  for (const auto& e : listed.at("evaluations").as_array())
    ids += (ids.empty() ? "" : ", ") + std::to_string(e.at("param_id").as_int64());
  EXPECT_EQ(s("PATCH", "/workflows/" + st.wf + "/nodes/" + st.poly,
              R"({"config": {"name": "Poly", "evaluation_param_ids": [)" + ids + "]}}")
                .status,
            200);
  return st;
}

}  // namespace

class OptimizerProcess : public ProcessTest {};

TEST_F(OptimizerProcess, StudyEndsInACsvOfCandidates) {
  Service s(dir, dir / "data");
  ASSERT_TRUE(s.ready()) << s.process().err();
  OptimizerProcessStudy st = build(s, R"({"name": "Optimizer", "population_size": 40, "generations": 150, "seed": 1})");
  const fs::path csv = dir / "candidates.csv";
  const HttpWorkflow w(s, st.wf);
  w.connect(st.opt, w.add(R"({"node_type": "csv_export", "config": {"name": "CSV", "path": ")" + csv.string() + R"("}})"));
  const Answer run = s("POST", "/workflows/" + st.wf + "/execute");
  ASSERT_EQ(run.status, 200) << run.body;
  ASSERT_EQ(text(run.json(), "status"), "completed") << run.body;

  // The front of min (x1^2 + x2^2, (x1 - 1)^2 + x2^2) is x2 = 0, x1 in [0, 1].
  const Answer out = s("GET", "/workflows/" + st.wf + "/nodes/" + st.opt + "/outputs");
  ASSERT_EQ(out.status, 200) << out.body;
  const json::value outputs = out.json();
  const auto& meta = outputs.at("outputs").at("output").at("metadata");
  EXPECT_EQ(text(meta, "algorithm"), "nsga2");
  EXPECT_GT(meta.at("hypervolume").to_number<double>(), 0.0);
  EXPECT_EQ(meta.at("n_feasible"), meta.at("n_designs"));

  std::ifstream in(csv);
  ASSERT_TRUE(in.good());
  std::string header;
  std::getline(in, header);
  EXPECT_EQ(header, "design_id,x1,x2,f1 (predicted),f2 (predicted),feasible");
  int rows = 0;
  for (std::string line; std::getline(in, line); ++rows) {
    std::stringstream cells(line);
    std::vector<double> v;
    for (std::string cell; std::getline(cells, cell, ',');) v.push_back(cell == "True" || cell == "False" ? 0 : std::stod(cell));
    ASSERT_EQ(v.size(), 6u) << line;
    // On the true front f2 = (1 - sqrt(f1))^2, within [0, 1] in x1.
    EXPECT_GT(v[1], -0.05) << line;
    EXPECT_LT(v[1], 1.05) << line;
    EXPECT_NEAR(v[4], std::pow(1 - std::sqrt(std::max(v[3], 0.0)), 2), 0.02) << line;
  }
  EXPECT_EQ(rows, meta.at("n_designs").as_int64());
  EXPECT_GE(rows, 20);
}

TEST_F(OptimizerProcess, LongSearchCanBeCancelled) {
  Service s(dir, dir / "data");
  ASSERT_TRUE(s.ready()) << s.process().err();
  OptimizerProcessStudy st = build(s, R"({"name": "Optimizer", "population_size": 2000, "generations": 100000})");
  ASSERT_EQ(s("POST", "/workflows/" + st.wf + "/nodes/" + st.poly + "/execute").status, 200);
  const Answer started = s("POST", "/tasks/workflows/" + st.wf + "/nodes/" + st.opt + "/execute-background");
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string task = text(started.json(), "task_id");
  // Wait until generations are being reported, then cancel.
  for (int i = 0; i < 600; ++i) {
    const json::value t = s("GET", "/tasks/" + task).json();
    if (t.at("progress").to_number<double>() > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(cancel_task(s, task), "cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
  EXPECT_EQ(text(s("GET", "/workflows/" + st.wf + "/nodes/" + st.opt).json(), "status"), "cancelled");
  EXPECT_EQ(s("GET", "/health").status, 200);
}
