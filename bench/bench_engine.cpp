// The engine's own overhead: executing 1,000 trivial nodes as a chain and as
// a fan-out/fan-in, sequentially and in parallel (µs per node), with and
// without the output cache; and publishing one event to 1,000 subscribers.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <string>

#include "zalvek_tarnova/events/manager.h"
#include "bench_loop.h"
#include "zalvek_tarnova/platform/async/async.h"
#include "zalvek_tarnova/platform/logging.h"
#include "zalvek_tarnova/workflow/graph.h"

using namespace tarnova;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Passes its first input on, or a constant when it has none.
struct TrivialNode : WorkflowNode {
  using WorkflowNode::WorkflowNode;
  // Turns the single optional input into a list. Only the fan's sink sets it, since that node
  // receives one connection from each middle node.
  bool list_input = false;
  PortSchema get_input_schema() const override {
    // Optional, so that the first node of a chain and the fan's source can run with nothing
    // connected.
    return {{"dataset", list_input ? PortType::list_of(port::Any()) : PortType::optional(port::Any())}};
  }
  PortSchema get_output_schema() const override { return {{"output", port::Any()}}; }

 protected:
  awaitable<NodeOutputs> _execute_impl(const NodeInputs& in) override {
    NodeOutputs out;
    const NodeValue* v = in.find("dataset");
    // A missing input is a null pointer from find and becomes the integer 1. In the chain, the 1
    // made by n0 is handed on node by node up to n999, so a node's own work is little more than a
    // copy.
    out["output"] = NodeOutput{.data = v ? *v : NodeValue(std::int64_t{1})};
    co_return out;
  }
};

using bench_loop::run;

std::shared_ptr<TrivialNode> make_node(const std::string& id, bool cache) {
  auto c = std::make_shared<NodeConfig>();
  c->name = id;
  c->cache_enabled = cache;
  return std::make_shared<TrivialNode>(id, c, std::nullopt);
}

WorkflowPtr chain(int n, bool cache) {
  WorkflowMetadata md;
  md.name = "chain";
  auto g = std::make_shared<WorkflowGraph>("bench_chain", md);
  for (int i = 0; i < n; ++i) g->add_node(make_node("n" + std::to_string(i), cache));
  // Starts at 1 because each node is joined to its predecessor: 1,000 nodes give 999 connections,
  // n0 to n1 up to n998 to n999. The nodes are all added before the first connection names them.
  for (int i = 1; i < n; ++i)
    run(g->add_connection({"n" + std::to_string(i - 1), "n" + std::to_string(i), "output", "dataset"}, false, false));
  return g;
}

// The count n includes the source and the sink, so n must be at least 2. For 1,000 nodes there are
// 998 middle ones and 1,996 connections, about twice as many as in the chain.
WorkflowPtr fan(int n, bool cache) {
  WorkflowMetadata md;
  md.name = "fan";
  auto g = std::make_shared<WorkflowGraph>("bench_fan", md);
  g->add_node(make_node("src", cache));
  for (int i = 0; i < n - 2; ++i) g->add_node(make_node("m" + std::to_string(i), cache));
  auto sink = make_node("sink", cache);
  // Set before any connection is made, so the sink's schema already shows a list when the middle
  // nodes are joined to it.
  sink->list_input = true;
  g->add_node(sink);
  for (int i = 0; i < n - 2; ++i) {
    run(g->add_connection({"src", "m" + std::to_string(i), "output", "dataset"}, false, false));
    run(g->add_connection({"m" + std::to_string(i), "sink", "output", "dataset"}, false, false));
  }
  return g;
}

void bench_execution() {
  const int n = 1000;
  std::printf("%-10s %-6s %-10s %14s %14s\n", "shape", "cache", "mode", "first run", "best of 5");
  for (const char* shape : {"chain", "fan"}) {
    for (bool cache : {false, true}) {
      for (bool parallel : {false, true}) {
        // A new graph for each of the eight combinations, built outside the timed part, so the
        // first run does not meet results left by another mode.
        auto g = std::string(shape) == "chain" ? chain(n, cache) : fan(n, cache);
        auto t0 = Clock::now();
        run(g->execute(parallel));
        const double first = seconds_since(t0);
        // The repeats use the graph that has already run once. With the cache on, this is the
        // column where stored outputs can pay off.
        double best = std::numeric_limits<double>::infinity();
        for (int rep = 0; rep < 5; ++rep) {
          t0 = Clock::now();
          run(g->execute(parallel));
          best = std::min(best, seconds_since(t0));
        }
        // Seconds for the whole graph become microseconds per node: 0.005 s over 1,000 nodes
        // prints as 5.00.
        std::printf("%-10s %-6s %-10s %11.2f µs %11.2f µs   per node\n", shape, cache ? "on" : "off",
                    parallel ? "parallel" : "sequential", first * 1e6 / n, best * 1e6 / n);
      }
    }
  }
}

void bench_publish() {
  auto& hub = get_event_manager();
  std::vector<std::shared_ptr<EventQueue>> queues;
  for (int i = 0; i < 1000; ++i) queues.push_back(hub.subscribe("bench_wf"));
  double best = std::numeric_limits<double>::infinity();
  for (int rep = 0; rep < 50; ++rep) {
    const auto t0 = Clock::now();
    hub.publish_node_status_change("bench_wf", "node_0123456789ab", "completed", std::nullopt, 0.25);
    best = std::min(best, seconds_since(t0));
    // Keep the queues from filling up: a full queue would drop and cost less.
    if (queues.front()->size() >= 90)
      for (auto& q : queues)
        while (q->size() > 0) run(q->pop(std::chrono::milliseconds(0)));
  }
  std::printf("publish one event to 1,000 subscribers: %.1f µs (best of 50)\n", best * 1e6);
  // The event manager is obtained from a shared accessor and not owned here, so the subscriptions
  // are taken back one by one.
  for (auto& q : queues) hub.unsubscribe("bench_wf", q);
}

}  // namespace

int main() {
  // Keeps log records below WARNING off the console, so that writing them does not enter the
  // timings.
  logging::setup_console_logging("WARNING");
  bench_execution();
  bench_publish();
  return 0;
}
