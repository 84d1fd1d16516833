// The Gaussian process and RBF surrogates on the real executable over
// loopback: a Branin study whose diagnostic carries the Gaussian process's
// standard deviations, and a Gaussian process training cancelled in the
// background while its hyperparameter search runs.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "support/service.h"

using namespace tarnova;
using namespace tarnova::test_support;

namespace {

// Pasted unescaped into a JSON string by build, so it must stay free of double quotes and
// backslashes. At x1 = pi, x2 = 2.275 the squared term is 2.275 - 1.275 + 5 - 6 = 0 and the cosine
// is -1, which leaves 10/(8*pi), about 0.397887.
constexpr const char* kBranin = "(x2 - 5.1/(4*pi^2)*x1^2 + 5/pi*x1 - 6)^2 + 10*(1 - 1/(8*pi))*cos(x1) + 10";

struct Study {
  std::string wf, split;
  // Node ids in the order the surrogates were passed to build; callers index them by that
  // position.
  std::vector<std::string> surrogates;
  // Parameter id of the objective f; 0 means it has not been looked up yet.
  std::int64_t f = 0;
};

// DOE -> f -> split -> one surrogate node per entry of `surrogates` (type, config members).
Study build(const Service& s, const std::string& variables, int n_samples, const std::string& expression,
            const std::vector<std::pair<std::string, std::string>>& surrogates) {
  // Failures in here use EXPECT because ASSERT needs a function returning void, so a caller gets a
  // Study back even after a failed step.
  Study st;
  const HttpWorkflow w = HttpWorkflow::create(s, "GP and RBF study");
  st.wf = w.id;
  const std::string doe = w.add(R"({"node_type": "doe_sampler", "config": {"name": "DOE", "n_samples": )" +
                              std::to_string(n_samples) + R"(, "seed": 7, "variables": )" + variables + "}}");
  const std::string calc = w.add(R"({"node_type": "calculator", "config": {"name": "f", "column_name": "f",
                               "role": "objective", "expression": ")" +
                               expression + R"("}})");
  st.split = w.add(R"({"node_type": "dataset_split", "config": {"name": "Split", "seed": 3}})");
  w.connect(doe, calc, "output", "dataset");
  w.connect(calc, st.split, "output", "dataset");
  // Only the split is executed here, which gives the surrogates data sets to offer evaluation
  // choices from before any of them is trained.
  EXPECT_EQ(s("POST", "/workflows/" + st.wf + "/nodes/" + st.split + "/execute").status, 200);
  for (const auto& [type, config] : surrogates) {
    const std::string id = w.add(R"({"node_type": ")" + type + R"(", "config": {"name": ")" + type + R"("}})");
    w.connect(st.split, id, "train", "train_dataset");
    w.connect(st.split, id, "val", "val_dataset");
    w.connect(st.split, id, "test", "test_dataset");
    // The first surrogate's choices supply the id and the later ones reuse it, as they all hang on
    // the same split. The first entry is taken, f being the only objective in the study.
    if (st.f == 0)
      st.f = s("GET", "/workflows/" + st.wf + "/" + type + "/" + id + "/evaluation-choices")
                 .json()
                 .at("evaluations")
                 .at(0)
                 .at("param_id")
                 .as_int64();
    // `config` is a bare member list such as "n_restarts": 2, without braces; an empty one must
    // add no comma, or the JSON would be malformed.
    const Answer patched = s("PATCH", "/workflows/" + st.wf + "/nodes/" + id,
                             R"({"config": {"name": ")" + type + R"(", "evaluation_param_ids": [)" +
                                 std::to_string(st.f) + "]" + (config.empty() ? "" : ", " + config) + "}}");
    EXPECT_EQ(patched.status, 200) << patched.body;
    st.surrogates.push_back(id);
  }
  return st;
}

}  // namespace

class GpRbfProcess : public ProcessTest {};

TEST_F(GpRbfProcess, BraninStudyShowsTheGaussianProcessUncertainty) {
  Service s(dir, dir / "data");
  ASSERT_TRUE(s.ready()) << s.process().err();
  const Study st = build(s, R"([{"name": "x1", "lower_bound": -5, "upper_bound": 10},
                               {"name": "x2", "lower_bound": 0, "upper_bound": 15}])",
                         80, kBranin, {{"gaussian_process_surrogate", R"("n_restarts": 2)"}, {"rbf_surrogate", ""}});
  const Answer run = s("POST", "/workflows/" + st.wf + "/execute");
  ASSERT_EQ(run.status, 200) << run.body;
  // A 200 answer alone does not pass: the run's own status has to be completed as well.
  ASSERT_EQ(text(run.json(), "status"), "completed") << run.body;
  // Must keep the order of the list given to build, since k picks both the type and the node id,
  // and k == 0 stands for the Gaussian process below.
  const std::vector<std::string> types = {"gaussian_process_surrogate", "rbf_surrogate"};
  for (std::size_t k = 0; k < types.size(); ++k) {
    SCOPED_TRACE(types[k]);
    const std::string base = "/workflows/" + st.wf + "/" + types[k] + "/" + st.surrogates[k] + "/";
    const Answer diag = s("GET", base + "predicted-vs-actual");
    ASSERT_EQ(diag.status, 200) << diag.body;
    const json::value answer = diag.json();
    const auto& param = answer.at("params").at(0);
    EXPECT_GT(param.at("r2").to_number<double>(), 0.9);
    std::size_t with_std = 0, entries = 0, cv = 0;
    for (const auto& e : param.at("entries").as_array()) {
      // The Gaussian process's held-out predictions of its training designs come beside them.
      if (e.at("split").as_string() == "cv") {
        ++cv;
        continue;
      }
      ++entries;
      // A missing std and a null one both count as no standard deviation.
      if (e.as_object().contains("std") && !e.at("std").is_null()) {
        ++with_std;
        EXPECT_GE(e.at("std").to_number<double>(), 0.0);
      }
    }
    // One entry per design over all the splits, with the cv entries left out: 80 samples and one
    // objective give 80.
    EXPECT_EQ(entries, 80u);
    EXPECT_EQ(with_std, k == 0 ? entries : 0u);
    // Checks both directions: the Gaussian process must have cv entries and the RBF none.
    EXPECT_EQ(cv > 0, k == 0);
    const Answer one = s("POST", base + "evaluate",
                         R"({"variables": {"1": 3.14159265, "2": 2.275}})");  // a global minimum, 0.397887
    ASSERT_EQ(one.status, 200) << one.body;
    // Predictions are keyed by the parameter id as text. The wide tolerance accepts roughly -2.6
    // to 3.4, as a surrogate only approximates f.
    EXPECT_NEAR(one.json().at("predictions").at(std::to_string(st.f)).to_number<double>(), 0.397887, 3.0);
  }
}

TEST_F(GpRbfProcess, BackgroundGaussianProcessTrainingCanBeCancelled) {
  Service s(dir, dir / "data");
  ASSERT_TRUE(s.ready()) << s.process().err();
  std::string variables = "[";
  for (int i = 1; i <= 6; ++i)
    variables += std::string(i > 1 ? "," : "") + R"({"name": "x)" + std::to_string(i) +
                 R"(", "lower_bound": 0, "upper_bound": 1})";
  variables += "]";
  // Enough designs and starts that the search is still running when the cancel arrives.
  const Study st = build(s, variables, 400, "sin(6*x1)*x2 + x3^2 - exp(x4) + x5*x6",
                         {{"gaussian_process_surrogate", R"("n_restarts": 20, "max_evaluations": 5000)"}});
  const std::string node_path = "/workflows/" + st.wf + "/nodes/" + st.surrogates[0];
  // The answer brings a task id to cancel by, and the training goes on after it.
  const Answer started = s("POST", "/tasks/workflows/" + st.wf + "/nodes/" + st.surrogates[0] + "/execute-background");
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string task = text(started.json(), "task_id");
  // Waits up to about 12 s (600 x 20 ms) for the log line printed at the training's start. Running
  // out of turns is not an error here; the assertion after the loop decides.
  for (int i = 0; i < 600; ++i) {
    if (s.process().out().find("Evaluations to train") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(s.process().out().find("Evaluations to train"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // well into the search
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(s("POST", "/tasks/" + task + "/cancel").status, 200);
  std::string status;
  // Any other final status, completed included, keeps the loop polling until the 20 s are over,
  // and the check after it then fails.
  while (status != "cancelled" && std::chrono::steady_clock::now() - asked < std::chrono::seconds(20)) {
    status = text(s("GET", node_path).json(), "status");
    // No sleep after the last poll, so the time printed is not padded.
    if (status != "cancelled") std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  std::cout << "node cancelled " << took << " s after the cancel request\n";
  EXPECT_EQ(status, "cancelled");
  EXPECT_EQ(text(s("GET", "/tasks/" + task).json(), "status"), "cancelled");
  // The status alone could hide a training that ran to its end; the absent log line shows that it
  // was really cut short.
  EXPECT_EQ(s.process().out().find("Training Complete!"), std::string::npos);
  // The service must still answer after the cancellation.
  EXPECT_EQ(s("GET", "/health").status, 200);
}
