// Sensitivity indices on surrogates, against their analytic values: the
// Ishigami function (a = 7, b = 0.1, inputs in [-pi, pi]) on a Gaussian
// process of 300 designs through the engine with the built-in plug-ins, and
// Sobol's G-function in 8 inputs on the exact model (the estimators alone);
// then the rate of Gaussian-process mean predictions (300 training designs)
// in the batches the analysis predicts. Prints every index, its error and the
// largest error, and the wall times.
//
//   bench_sensitivity [n_samples]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>

#include "bench_loop.h"
#include "sensitivity_indices.h"
#include "zalvek_tarnova/nodes/discovery.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/predictor.h"
#include "zalvek_tarnova/nodes/registry.h"
#include "zalvek_tarnova/workflow/graph.h"

using namespace tarnova;
using Clock = std::chrono::steady_clock;
using bench_loop::make_node;
using bench_loop::run;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Compares entry by entry over the length of got, so want must hold at least as many values. The
// result is the largest absolute error, which callers fold together with std::max to judge S1 and
// ST against one goal.
double report(const char* what, const std::vector<double>& got, const std::vector<double>& want) {
  double worst = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    std::printf("    %s x%zu: %.4f (analytic %.4f, error %+.4f)\n", what, i + 1, got[i], want[i], got[i] - want[i]);
    worst = std::max(worst, std::abs(got[i] - want[i]));
  }
  return worst;
}

}  // namespace

int main(int argc, char** argv) {
  const int n_samples = argc > 1 ? std::atoi(argv[1]) : 8192;
  // Has to come before the first make_node, which looks up each node and config class in this
  // registry by type name.
  _discover_nodes_in_directory(builtin_nodes_dir(), get_node_registry(), false);

  // --- Ishigami on a Gaussian process of 300 designs.
  WorkflowMetadata md;
  md.name = "bench";
  auto g = std::make_shared<WorkflowGraph>("wf_bench", md);
  std::string vars;
  // Builds the elements of a JSON array, with a comma before every element but the first; the
  // bounds are -pi and pi, the box on which the analytic variances below hold.
  for (int i = 1; i <= 3; ++i)
    vars += std::string(i > 1 ? "," : "") + R"({"name": "x)" + std::to_string(i) +
            R"(", "lower_bound": -3.141592653589793, "upper_bound": 3.141592653589793})";
  // 375 designs, because the split below gives 0.8 of them to training: 375 * 0.8 = 300.
  g->add_node(make_node("doe_sampler", "doe", R"({"n_samples": 375, "seed": 1, "variables": [)" + vars + "]}"));
  // The coefficients 7 and 0.1 are repeated as a and b where the analytic indices are computed;
  // change both together.
  g->add_node(make_node("calculator", "f",
                        R"J({"column_name": "f", "role": "objective", "expression": "sin(x1) + 7*sin(x2)^2 + 0.1*x3^4*sin(x1)"})J"));
  g->add_node(make_node("dataset_split", "split", R"({"seed": 2, "fractions": {"train": 0.8, "val": 0.2, "test": 0}})"));
  // The id 4 is also the one passed to predictor.predict in the throughput loop at the end.
  g->add_node(make_node("gaussian_process_surrogate", "gp", R"({"evaluation_param_ids": [4]})"));
  g->add_node(make_node("sensitivity_analysis", "sa",
                        R"({"n_samples": )" + std::to_string(n_samples) + R"(, "bootstrap": 200, "seed": 1})"));
  // Each run drives the loop until it has no work left, so a connection is complete before the
  // next one is added.
  run(g->add_connection(NodeConnection{"doe", "f"}));
  run(g->add_connection(NodeConnection{"f", "split"}));
  run(g->add_connection(NodeConnection{"split", "gp", "train", "train_dataset"}));
  run(g->add_connection(NodeConnection{"split", "gp", "val", "val_dataset"}));
  run(g->add_connection(NodeConnection{"gp", "sa", "output", "surrogate"}));
  std::fflush(stdout);
  auto t0 = Clock::now();
  run(g->execute_node("gp"));
  const double train_s = seconds_since(t0);
  auto surrogate = g->get_node("gp")->outputs.find("output")->data.as_surrogate();
  t0 = Clock::now();
  run(g->execute_node("sa"));
  const double sa_s = seconds_since(t0);
  const json::value meta = g->get_node("sa")->outputs.find("output")->metadata->to_json();
  std::printf("Ishigami, Gaussian process on %lld designs (trained in %.2f s); Sobol' N = %d, %lld predictions, "
              "bootstrap 200: %.3f s\n",
              static_cast<long long>(surrogate->n_training_designs), train_s, n_samples,
              static_cast<long long>(meta.at("predictions").as_int64()), sa_s);
  std::vector<double> s1, st, s1c, stc;
  for (const char* x : {"x1", "x2", "x3"}) {
    const auto& v = meta.at("indices").at(x).at("f");
    s1.push_back(v.at("S1").to_number<double>());
    st.push_back(v.at("ST").to_number<double>());
    s1c.push_back(v.at("S1_conf").to_number<double>());
    stc.push_back(v.at("ST_conf").to_number<double>());
  }
  // The analytic variance splits into x1 alone, x2 alone and the x1-x3 interaction: V1 = 4.346, V2
  // = 6.125 and V13 = 3.374, so V = 13.845.
  const double a = 7, b = 0.1, pi4 = std::pow(std::numbers::pi, 4);
  const double V1 = 0.5 * std::pow(1 + b * pi4 / 5, 2), V2 = a * a / 8, V13 = b * b * std::pow(std::numbers::pi, 8) * (1.0 / 18 - 1.0 / 50);
  const double V = V1 + V2 + V13;
  // x3 acts only through its product with sin(x1), so its first-order index is 0 while its total
  // index is V13 / V = 0.244. The interaction counts in full towards the totals of both x1 and x3,
  // giving x1 0.314 first-order and 0.558 total.
  double worst = report("S1", s1, {V1 / V, V2 / V, 0.0});
  worst = std::max(worst, report("ST", st, {(V1 + V13) / V, V2 / V, V13 / V}));
  std::printf("    95%% half-widths S1 %.4f %.4f %.4f, ST %.4f %.4f %.4f\n", s1c[0], s1c[1], s1c[2], stc[0], stc[1], stc[2]);
  std::printf("  largest error %.4f (goal <= 0.03): %s\n", worst, worst <= 0.03 ? "met" : "NOT met");

  // --- Sobol's G-function, 8 inputs, on the exact model.
  const std::vector<double> ga = {0, 1, 4.5, 9, 99, 99, 99, 99};
  std::vector<double> Vi;
  double prod = 1;
  // Every factor of the function has mean 1 and variance Vi, so the product's variance is the
  // product of (1 + Vi) less 1. For a = 0, Vi = 1/3; for a = 1, Vi = 1/12; overall VG is about
  // 0.465.
  for (double ai : ga) Vi.push_back(1.0 / 3 / ((1 + ai) * (1 + ai))), prod *= 1 + Vi.back();
  const double VG = prod - 1;
  std::vector<double> g_s1, g_st;
  // Dividing prod by an input's own (1 + Vi) leaves the other inputs' factors, which adds all its
  // interactions to the total index. For x1 this gives S1 = 0.716 and ST = 0.787.
  for (std::size_t i = 0; i < ga.size(); ++i) g_s1.push_back(Vi[i] / VG), g_st.push_back(Vi[i] * prod / (1 + Vi[i]) / VG);
  t0 = Clock::now();
  const auto design = sensitivity::saltelli_design(8, static_cast<std::size_t>(n_samples), false, 1);
  sensitivity::Matrix X(static_cast<Eigen::Index>(design.rows()), 8);
  design.fill(0, X);
  Eigen::VectorXd y(X.rows());
  // y is filled in the row order of X, since sobol_indices receives only the design and y.
  for (Eigen::Index r = 0; r < X.rows(); ++r) {
    double v = 1;
    for (int i = 0; i < 8; ++i) v *= (std::abs(4 * X(r, i) - 2) + ga[static_cast<std::size_t>(i)]) / (1 + ga[static_cast<std::size_t>(i)]);
    y(r) = v;
  }
  const auto gi = sensitivity::sobol_indices(design, y, 200, 0.95, 1);
  std::printf("G-function, 8 inputs, exact model; Sobol' N = %d (%zu evaluations): %.3f s\n", n_samples, design.rows(),
              seconds_since(t0));
  // Assigned afresh, not folded with std::max, so the Ishigami error does not carry over into this
  // verdict.
  worst = report("S1", gi.S1, g_s1);
  worst = std::max(worst, report("ST", gi.ST, g_st));
  std::printf("  largest error %.4f (goal <= 0.03): %s\n", worst, worst <= 0.03 ? "met" : "NOT met");

  // --- Mean predictions of the Gaussian process (300 designs, 3 inputs).
  const surrogate_base::SurrogatePredictor predictor(surrogate);
  for (int batch : {4096, 32768}) {
    // Random draws from [-1, 1], so the queries lie in [-3, 3], inside the box the process was
    // trained on.
    DataMatrix Xq = DataMatrix::Random(batch, 3) * 3.0;
    double checksum = 0;
    long long done = 0;
    t0 = Clock::now();
    // The clock is read only between batches, so the last batch may run past 2 s; the rate
    // therefore divides by the time measured afterwards.
    while (seconds_since(t0) < 2.0) {
      // Summing the means and printing a value that depends on the sum keeps the predictions from
      // being optimised away.
      checksum += predictor.predict(4, Xq, false).mean.sum();
      done += batch;
    }
    const double s = seconds_since(t0);
    std::printf("GP mean predictions (n = %lld), batch %d: %.2f million/s [%g]\n",
                static_cast<long long>(surrogate->n_training_designs), batch, static_cast<double>(done) / s / 1e6,
                checksum != 0 ? 1.0 : 0.0);
  }
  // A goal that is not met shows only in the printed text; the exit status is 0 either way.
  return 0;
}
