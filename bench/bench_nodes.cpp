// The node subsystem's costs: the cache key of a large data-set input against
// the raw MD5 of the same bytes, and discovery of 50 plug-in directories (each
// a separate copy of one plug-in library, so that every one is really opened).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>

#include "zalvek_tarnova/models/dataset.h"
#include "zalvek_tarnova/nodes/cache_key.h"
#include "zalvek_tarnova/nodes/discovery.h"
#include "zalvek_tarnova/platform/logging.h"

using namespace tarnova;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Measures two separate costs and prints them. The cache-key part times md5_hex over a matrix and
// then get_cache_key on a node fed with the same data set, so the ratio shows what the key adds to
// plain hashing. The discovery part lays out a temporary plug-in tree, scans it once with the
// libraries not yet loaded and then repeatedly with them loaded, and deletes the tree.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

template <class F>
double best_of(int reps, F&& fn) {
  double best = std::numeric_limits<double>::infinity();
  for (int i = 0; i < reps; ++i) {
    const auto t0 = Clock::now();
    fn();
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

// Exists only to have its cache key computed: one data-set input, no outputs, and an execution
// body that this benchmark does not run.
struct KeyNode : WorkflowNode {
  using WorkflowNode::WorkflowNode;
  PortSchema get_input_schema() const override { return {{"dataset", port::DataSet()}}; }
  PortSchema get_output_schema() const override { return {}; }

 protected:
  awaitable<NodeOutputs> _execute_impl(const NodeInputs&) override { co_return NodeOutputs{}; }
};

void bench_cache_key() {
  const Eigen::Index rows = 1'000'000, cols = 10;
  auto reg = std::make_shared<ParameterRegistry>();
  std::vector<std::int64_t> ids{0};
  for (int c = 1; c < cols; ++c) ids.push_back(reg->add_parameter("p" + std::to_string(c), ParameterType::DESIGN_VARIABLE));
  DataMatrix m(rows, cols);
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (Eigen::Index r = 0; r < rows; ++r) {
    m(r, 0) = static_cast<double>(r + 1);
    for (Eigen::Index c = 1; c < cols; ++c) m(r, c) = u(rng);
  }
  // The matrix is moved in, so the 80 MB are not copied here; the timings below read it through
  // ds.
  auto ds = std::make_shared<const DataSet>("big", std::move(m), ids, reg);
  const double bytes = static_cast<double>(rows * cols * sizeof(double));

  auto cfg = std::make_shared<NodeConfig>();
  cfg->name = "bench";
  KeyNode node("n", cfg);
  node.add_input("dataset", "source");
  NodeInputs inputs;
  inputs["dataset"] = ds;

  std::string key, raw;
  // Both timings cover the same matrix. If raw hashing took 100 ms and the key 125 ms, the last
  // column would show 80%.
  const double t_raw = best_of(5, [&] { raw = md5_hex(ds->data().data(), static_cast<std::size_t>(bytes)); });
  const double t_key = best_of(5, [&] { key = node.get_cache_key(inputs); });
  std::printf("cache key, 1,000,000 x 10 data set (%.0f MB)\n", bytes / 1e6);
  std::printf("  raw MD5 of the matrix bytes : %8.2f ms  %7.0f MB/s\n", t_raw * 1e3, bytes / t_raw / 1e6);
  std::printf("  get_cache_key               : %8.2f ms  %7.0f MB/s  (%.1f%% of raw MD5 throughput)\n", t_key * 1e3,
              bytes / t_key / 1e6, 100.0 * t_raw / t_key);
}

void bench_discovery() {
  const fs::path plugin = fs::path(TARNOVA_BENCH_PLUGIN_DIR) / "node.so";
  // mkdtemp replaces the six X characters in place, so the template has to be a writable string.
  std::string tmpl = (fs::temp_directory_path() / "tarnova-bench-XXXXXX").string();
  const fs::path root = mkdtemp(tmpl.data());
  const int count = 50;
  for (int i = 0; i < count; ++i) {
    // Spreads the directories over five categories, ten in each: node7 goes to category2.
    fs::path dir = root / ("category" + std::to_string(i % 5)) / ("node" + std::to_string(i));
    fs::create_directories(dir);
    fs::copy_file(plugin, dir / "node.so");
    // The index makes each node_type distinct, from bench_0 to bench_49, so no two directories
    // claim the same key.
    std::ofstream(dir / "metadata.json") << R"({"node_type": "bench_)" << i
                                         << R"(", "name": "Bench", "description": "D", "group": "Utilities"})";
  }
  // Discovery logs at info and debug for every directory; keep the console quiet.
  logging::root_logger().set_level(logging::Level::Error);

  NodeRegistry cold;
  // Timed once only, because the libraries stay loaded in the process and a repeat would no longer
  // be a first scan.
  auto t0 = Clock::now();
  _discover_nodes_in_directory(root, cold, true);
  const double t_cold = seconds_since(t0);
  const double t_warm = best_of(5, [&] {
    // A new registry for each pass, so every scan registers into an empty one.
    NodeRegistry warm;
    _discover_nodes_in_directory(root, warm, true);
  });
  std::printf("discovery of %d plug-in directories (%zu registered)\n", count, cold.size());
  std::printf("  first scan (libraries opened): %8.2f ms\n", t_cold * 1e3);
  std::printf("  later scans (already loaded) : %8.2f ms\n", t_warm * 1e3);
  // With an error code, remove_all reports a failed clean-up there instead of throwing.
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace

int main() {
  bench_cache_key();
  bench_discovery();
}
