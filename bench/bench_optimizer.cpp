// Optimising on a surrogate at the size of a real study: a Gaussian-process
// surrogate of 400 designs in 8 variables for the two objectives of ZDT1,
// searched by NSGA-II (population 100, 200 generations) through the engine
// with the built-in plug-ins. Prints the search's wall time and predictions
// per second, and the batched prediction rate of the surrogate alone.
//
//   bench_optimizer [population] [generations]

#include <chrono>
#include <cstdio>
#include <string>

#include "bench_loop.h"
#include "zalvek_tarnova/nodes/discovery.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/predictor.h"
#include "zalvek_tarnova/nodes/registry.h"
#include "zalvek_tarnova/platform/async/async.h"
#include "zalvek_tarnova/workflow/graph.h"

using namespace tarnova;
using Clock = std::chrono::steady_clock;

namespace {

using bench_loop::run;
using bench_loop::make_node;

// Builds a workflow graph in which sampled designs pass through two calculators and a split into a
// surrogate, which then feeds the optimiser. Executing the surrogate node and then the optimiser
// node gives two separate times, and the optimiser's output metadata supplies the counts that turn
// its time into rates. The trained surrogate is then taken out of the graph and called directly in
// batches. Each asynchronous graph call goes through run, which blocks until the loop is out of
// work.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int population = argc > 1 ? std::atoi(argv[1]) : 100;
  const int generations = argc > 2 ? std::atoi(argv[2]) : 200;
  _discover_nodes_in_directory(builtin_nodes_dir(), get_node_registry(), false);

  std::string variables, tail;
  // Collects two texts in one pass: the JSON entries of x1 to x8, and the sum x2 + ... + x8, which
  // leaves out x1.
  for (int i = 1; i <= 8; ++i) {
    variables += std::string(i > 1 ? "," : "") + R"({"name": "x)" + std::to_string(i) +
                 R"(", "lower_bound": 0, "upper_bound": 1})";
    if (i > 1) tail += std::string(i > 2 ? " + " : "") + "x" + std::to_string(i);
  }
  WorkflowMetadata md;
  md.name = "bench";
  auto g = std::make_shared<WorkflowGraph>("wf_bench", md);
  // 500 designs: 400 for training, 100 for validation.
  g->add_node(make_node("doe_sampler", "doe", R"({"n_samples": 500, "seed": 1, "variables": [)" + variables + "]}"));
  g->add_node(make_node("calculator", "f1", R"({"column_name": "f1", "role": "objective", "expression": "x1"})"));
  // The divisor 7 is the number of variables in the sum and must change with it. With x2 to x8 at
  // 0 the factor is 1, so x1 = 0.25 gives f2 = 1 - sqrt(0.25) = 0.5.
  const std::string gz = "(1 + 9*(" + tail + ")/7)";
  g->add_node(make_node("calculator", "f2",
                   R"({"column_name": "f2", "role": "objective", "expression": ")" + gz + " * (1 - sqrt(x1 / " + gz +
                       "))\"}"));
  g->add_node(make_node("dataset_split", "split", R"({"seed": 2, "fractions": {"train": 0.8, "val": 0.2, "test": 0}})"));
  // Ids 9 and 10 stand for f1 and f2, which presumes that the eight variables hold 1 to 8; another
  // number of variables needs other ids here.
  g->add_node(make_node("gaussian_process_surrogate", "gp", R"({"evaluation_param_ids": [9, 10], "n_restarts": 1})"));
  g->add_node(make_node("surrogate_optimizer", "opt",
                   R"({"population_size": )" + std::to_string(population) + R"(, "generations": )" +
                       std::to_string(generations) + "}"));
  run(g->add_connection(NodeConnection{"doe", "f1"}));
  run(g->add_connection(NodeConnection{"f1", "f2"}));
  run(g->add_connection(NodeConnection{"f2", "split"}));
  // The split has separate train and val outputs, so these connections name their ports.
  run(g->add_connection(NodeConnection{"split", "gp", "train", "train_dataset"}));
  run(g->add_connection(NodeConnection{"split", "gp", "val", "val_dataset"}));
  run(g->add_connection(NodeConnection{"gp", "opt", "output", "surrogate"}));

  std::fflush(stdout);
  const auto t_train = Clock::now();
  // The nodes before gp are not executed separately, so any work the graph does on them for this
  // call counts in the time.
  run(g->execute_node("gp"));
  const double train_s = seconds_since(t_train);
  auto surrogate = g->get_node("gp")->outputs.find("output")->data.as_surrogate();
  std::printf("GP surrogate: %lld training designs, 8 inputs, 2 evaluations, trained in %.2f s\n",
              static_cast<long long>(surrogate->n_training_designs), train_s);

  const auto t_opt = Clock::now();
  // The surrogate has been executed by now, which keeps its training apart from the search time.
  run(g->execute_node("opt"));
  const double opt_s = seconds_since(t_opt);
  const json::value meta = g->get_node("opt")->outputs.find("output")->metadata->to_json();
  const double evaluations = static_cast<double>(meta.at("evaluations").as_int64());
  // Each design needs one prediction for f1 and one for f2: 20,000 designs in 2 s are 20,000
  // predictions per second.
  std::printf("NSGA-II %d x %d: %.3f s, %.0f designs, %.0f predictions/s (2 per design), %lld on the front, "
              "hypervolume %.4f\n",
              population, generations, opt_s, evaluations, 2 * evaluations / opt_s,
              static_cast<long long>(meta.at("n_designs").as_int64()), meta.at("hypervolume").to_number<double>());

  // The batched prediction alone, one model, as the search calls it.
  const surrogate_base::SurrogatePredictor predictor(surrogate);
  const std::int64_t eval_id = surrogate->evaluation_param_ids.front();
  for (int batch : {100, 1000, 10000}) {
    // Random yields values in -1 to 1; adding 1 and halving maps them onto the variables' range 0
    // to 1, so -0.5 becomes 0.25.
    DataMatrix X = (DataMatrix::Random(batch, 8).array() + 1.0) / 2.0;
    for (bool with_std : {false, true}) {
      // The sum is used in the printed line, so the compiler cannot drop the predictions as
      // unused.
      double checksum = 0;
      long long done = 0;
      const auto t0 = Clock::now();
      // Runs whole batches for at least a second. The time is read again after the loop, so the
      // overrun of the last batch is counted along with its predictions.
      while (seconds_since(t0) < 1.0) {
        checksum += predictor.predict(eval_id, X, with_std).mean.sum();
        done += batch;
      }
      const double s = seconds_since(t0);
      std::printf("  batch %5d %-9s %10.0f predictions/s (%.3f us each) [%g]\n", batch, with_std ? "with std" : "mean",
                  static_cast<double>(done) / s, 1e6 * s / static_cast<double>(done), checksum > 0 ? 1.0 : 0.0);
    }
  }
  return 0;
}
