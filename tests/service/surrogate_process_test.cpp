// A surrogate study on the real executable over loopback: DOE, a known
// quadratic, a split and a polynomial surrogate; evaluation and the
// diagnostic; a restart that brings the trained model back without training
// again; a background training cancelled while it runs.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/service.h"

using namespace tarnova;
using namespace tarnova::test_support;
namespace fs = std::filesystem;

namespace {

// Builds DOE -> f -> split -> polynomial and answers the workflow and node ids.
struct SurrogateProcessStudy {
  // Ids handed out by the service. The restart test keeps them beyond its first service, because
  // the same ids must still resolve when a second one opens the same data directory.
  std::string wf, doe, calc, split, poly;
};

// Only wires the graph over HTTP; no node is executed here. The surrogate has no
// evaluation_param_ids yet, so a test must run the split, look up the id of f and patch it in
// before training. The expression is pasted into the JSON unescaped, so it must hold no quotes or
// backslashes.
SurrogateProcessStudy build(const Service& s, int n_samples, int n_variables, const std::string& expression) {
  SurrogateProcessStudy st;
  const HttpWorkflow w = HttpWorkflow::create(s, "Surrogate study");
  st.wf = w.id;
  std::string variables;
  // Names count from 1 because the expressions refer to x1, x2 and so on. With n_variables = 2 the
  // text is an object for x1, a comma and an object for x2, both ranging over [-1, 2].
  for (int i = 1; i <= n_variables; ++i)
    variables += std::string(i > 1 ? "," : "") + R"({"name": "x)" + std::to_string(i) +
                 R"(", "lower_bound": -1, "upper_bound": 2})";
  st.doe = w.add(R"({"node_type": "doe_sampler", "config": {"name": "DOE", "n_samples": )" + std::to_string(n_samples) +
               R"(, "seed": 7, "variables": [)" + variables + "]}}");
  st.calc = w.add(R"({"node_type": "calculator", "config": {"name": "f", "column_name": "f", "role": "objective",
                "expression": ")" + expression + R"("}})");
  st.split = w.add(R"({"node_type": "dataset_split", "config": {"name": "Split", "seed": 3}})");
  st.poly = w.add(R"({"node_type": "polynomial_surrogate", "config": {"name": "Poly"}})");
  w.connect(st.doe, st.calc, "output", "dataset");
  w.connect(st.calc, st.split, "output", "dataset");
  w.connect(st.split, st.poly, "train", "train_dataset");
  w.connect(st.split, st.poly, "val", "val_dataset");
  w.connect(st.split, st.poly, "test", "test_dataset");
  return st;
}

// The path is given without a leading slash, and st must already hold the ids from build().
std::string route(const SurrogateProcessStudy& st, const std::string& path) {
  return "/workflows/" + st.wf + "/polynomial_surrogate/" + st.poly + "/" + path;
}

}  // namespace

class SurrogateProcess : public ProcessTest {};

// Keeps the raw response bodies of the first life and compares them with those of the second, so
// even a changed last digit in a prediction would show.
TEST_F(SurrogateProcess, StudyEvaluatesAndComesBackAfterARestart) {
  const fs::path data = dir / "data";
  SurrogateProcessStudy st;
  std::string single, batch, pva;
  {
    Service s(dir, data);
    ASSERT_TRUE(s.ready()) << s.process().err();
    st = build(s, 120, 3, "1 + 2*x1 - 3*x2 + 0.5*x1*x2 + x3^2");
    // The split runs first, then the id of f is read from evaluation-choices, and only then can
    // the surrogate be told what to train on.
    ASSERT_EQ(s("POST", "/workflows/" + st.wf + "/nodes/" + st.split + "/execute").status, 200);
    const Answer choices = s("GET", route(st, "evaluation-choices"));
    ASSERT_EQ(choices.status, 200) << choices.body;
    const std::int64_t f = choices.json().at("evaluations").at(0).at("param_id").as_int64();
    // No degree is given, so the near-exact checks below also rely on the default covering x1*x2
    // and x3^2.
    ASSERT_EQ(s("PATCH", "/workflows/" + st.wf + "/nodes/" + st.poly,
                R"({"config": {"name": "Poly", "evaluation_param_ids": [)" + std::to_string(f) + "]}}")
                  .status,
              200);
    const Answer run = s("POST", "/workflows/" + st.wf + "/execute");
    ASSERT_EQ(run.status, 200) << run.body;
    ASSERT_EQ(text(run.json(), "status"), "completed") << run.body;

    const Answer one = s("POST", route(st, "evaluate"), R"({"variables": {"1": 0.5, "2": 1.0, "3": -0.5}})");
    ASSERT_EQ(one.status, 200) << one.body;
    // 1 + 1 - 3 + 0.25 + 0.25
    EXPECT_NEAR(one.json().at("predictions").at(std::to_string(f)).to_number<double>(), -0.5, 1e-9);
    EXPECT_FALSE(one.json().at("is_batch").as_bool());
    single = one.body;
    // The second point also carries a value under id 9, which is none of the three variables; the
    // request must still succeed.
    const Answer many = s("POST", route(st, "evaluate"),
                          R"({"variables": [{"1": 0.5, "2": 1.0, "3": -0.5}, {"1": 2, "2": 2, "3": 2, "9": 1}]})");
    ASSERT_EQ(many.status, 200) << many.body;
    batch = many.body;
    const Answer diag = s("GET", route(st, "predicted-vs-actual"));
    ASSERT_EQ(diag.status, 200) << diag.body;
    const json::value diagnosis = diag.json();
    const auto& param = diagnosis.at("params").at(0);
    // The expression is itself a quadratic without noise, so a fitting polynomial leaves only
    // rounding error.
    EXPECT_NEAR(param.at("r2").to_number<double>(), 1.0, 1e-12);
    // 120 is n_samples: the diagnostic has an entry for every sample, not just for the test part.
    EXPECT_EQ(param.at("entries").as_array().size(), 120u);
    pva = diag.body;
    // Waiting for exit code 0 proves an orderly shutdown and makes sure the process is gone before
    // the next one opens the same data.
    s.process().signal(SIGTERM);
    ASSERT_EQ(s.process().wait(), 0);
  }
  Service s(dir, data);
  ASSERT_TRUE(s.ready()) << s.process().err();
  EXPECT_EQ(s("POST", route(st, "evaluate"), R"({"variables": {"1": 0.5, "2": 1.0, "3": -0.5}})").body, single);
  EXPECT_EQ(s("POST", route(st, "evaluate"),
              R"({"variables": [{"1": 0.5, "2": 1.0, "3": -0.5}, {"1": 2, "2": 2, "3": 2, "9": 1}]})")
                .body,
            batch);
  EXPECT_EQ(s("GET", route(st, "predicted-vs-actual")).body, pva);
  const Answer listed = s("GET", "/surrogates/list");
  ASSERT_EQ(listed.json().as_array().size(), 1u);
  EXPECT_EQ(text(listed.json().at(0), "status"), "completed");
  // Nothing was trained again.
  EXPECT_EQ(s.process().out().find("Surrogate Node Execution Started"), std::string::npos);
}

TEST_F(SurrogateProcess, BackgroundTrainingCanBeCancelled) {
  Service s(dir, dir / "data");
  ASSERT_TRUE(s.ready()) << s.process().err();
  // Large enough that the training is still running when the cancel arrives.
  SurrogateProcessStudy st = build(s, 150000, 10, "x1*x2 + x3^2 - x4 + x5*x6*x7 + x8 - x9*x10");
  ASSERT_EQ(s("POST", "/workflows/" + st.wf + "/nodes/" + st.split + "/execute").status, 200);
  const std::int64_t f =
      s("GET", route(st, "evaluation-choices")).json().at("evaluations").at(0).at("param_id").as_int64();
  // Degree 2 cannot represent x5*x6*x7, which is fine here because no prediction is checked.
  ASSERT_EQ(s("PATCH", "/workflows/" + st.wf + "/nodes/" + st.poly,
              R"({"config": {"name": "Poly", "degree": 2, "evaluation_param_ids": [)" + std::to_string(f) + "]}}")
                .status,
            200);
  const Answer started = s("POST", "/tasks/workflows/" + st.wf + "/nodes/" + st.poly + "/execute-background");
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string task = text(started.json(), "task_id");
  // Wait for the training to start, then cancel it.
  const std::string node_path = "/workflows/" + st.wf + "/nodes/" + st.poly;
  // Polls the process output for up to 600 * 50 ms = 30 s. The loop also ends quietly on a
  // timeout, so the assertion after it is what tells the two cases apart.
  for (int i = 0; i < 600; ++i) {
    if (s.process().out().find("Evaluations to train") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(s.process().out().find("Evaluations to train"), std::string::npos);
  // Timed from just before the request, so the limit covers the whole cancellation as a client
  // sees it.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(cancel_task(s, task), "cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
  EXPECT_EQ(text(s("GET", node_path).json(), "status"), "cancelled");
  EXPECT_EQ(s.process().out().find("Training Complete!"), std::string::npos);
  // The service still answers while the abandoned computation winds down.
  EXPECT_EQ(s("GET", "/health").status, 200);
}
