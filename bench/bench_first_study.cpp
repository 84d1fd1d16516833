// The first study at scale: DOE (Latin hypercube) -> calculator (Branin) ->
// expression filter -> split -> summary over 100,000 designs, through the
// engine with the built-in plug-ins. Prints the time of each node and the total.

#include <chrono>
#include <cstdio>
#include <string>

#include "zalvek_tarnova/nodes/discovery.h"
#include "zalvek_tarnova/nodes/registry.h"
#include "bench_loop.h"
#include "zalvek_tarnova/platform/async/async.h"
#include "zalvek_tarnova/platform/logging.h"
#include "zalvek_tarnova/workflow/graph.h"

using namespace tarnova;
using Clock = std::chrono::steady_clock;

namespace {

using bench_loop::run;
using bench_loop::make_node;


}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
  // Must come before the graphs are built, since make_node is given the node types by name.
  _discover_nodes_in_directory(builtin_nodes_dir(), get_node_registry(), false);
  // Each row holds node id, node type and configuration. The rows stand in execution order, and
  // their number must match best[5] and the loops to 5 below.
  const char* chain[][3] = {
      {"doe", "doe_sampler",
       R"({"n_samples": N, "seed": 1, "variables": [{"name": "x1", "lower_bound": -5, "upper_bound": 10},
           {"name": "x2", "lower_bound": 0, "upper_bound": 15}]})"},
      {"calc", "calculator",
       R"({"column_name": "branin", "role": "objective",
           "expression": "(x2 - 5.1/(4*pi^2)*x1^2 + 5/pi*x1 - 6)^2 + 10*(1 - 1/(8*pi))*cos(x1) + 10"})"},
      {"filter", "expression_filter", R"({"expression": "branin < 50"})"},
      {"split", "dataset_split", R"({"seed": 2})"},
      {"summary", "dataset_summary", R"({})"},
  };
  std::printf("first study, %d designs, best of %d runs (ms)\n", n, repeats);
  double best[5], best_total = 1e300;
  for (double& b : best) b = 1e300;
  for (int rep = 0; rep < repeats; ++rep) {
    WorkflowMetadata md;
    md.name = "bench";
    // A new graph for each repeat, so no node finds outputs of the previous one.
    auto g = std::make_shared<WorkflowGraph>("wf_bench", md);
    for (auto& step : chain) {
      std::string config = step[2];
      // The search is case-sensitive: it passes over the small n of "n_samples" and hits the
      // placeholder N, giving "n_samples": 100000 by default. Only the doe row is changed.
      if (auto at = config.find("N"); at != std::string::npos && step[0] == std::string("doe"))
        config.replace(at, 1, std::to_string(n));
      g->add_node(make_node(step[1], step[0], config));
    }
    run(g->add_connection(NodeConnection{"doe", "calc"}));
    run(g->add_connection(NodeConnection{"calc", "filter"}));
    run(g->add_connection(NodeConnection{"filter", "split"}));
    // The third field names the output port: the summary gets only the "train" part of the split.
    run(g->add_connection(NodeConnection{"split", "summary", "train"}));
    double total = 0;
    for (int i = 0; i < 5; ++i) {
      const auto t0 = Clock::now();
      // Nodes run one at a time with upstream first, so each time covers a single step.
      run(g->execute_node(chain[i][0]));
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      best[i] = std::min(best[i], ms);
      total += ms;
    }
    best_total = std::min(best_total, total);
  }
  // A node's best may come from a different repeat than the best total. If two nodes take 3 + 5 ms
  // and then 4 + 3 ms, the lines show 3 and 3, but the total shows 7.
  for (int i = 0; i < 5; ++i) std::printf("  %-8s %-18s %9.2f\n", chain[i][0], chain[i][1], best[i]);
  std::printf("  %-27s %9.2f\n", "total", best_total);
  return 0;
}
