// Workflow documents and history, in process (in-memory stores, no HTTP):
// export and import of a 100-node workflow; export (streamed, as the
// answer goes out) and import of a workflow carrying a cached 1,000,000 x 10
// data set, with the growth of the peak resident memory against the data
// set's 80 MB; and the cost of recording a version for a 50-node workflow
// (a configuration changed, the workflow committed).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_loop.h"
#include "bench_node_types.h"
#include "zalvek_tarnova/platform/logging.h"
#include "zalvek_tarnova/storage/versions.h"
#include "zalvek_tarnova/storage/workflows.h"
#include "zalvek_tarnova/workflow/document.h"
#include "zalvek_tarnova/workflow/engine.h"

using namespace tarnova;
using Clock = std::chrono::steady_clock;

namespace {

// Three benchmarks run one after another, each on an ExecutionEngine of its own with new stores,
// so no workflow carries over between them. A chain of configured nodes feeds the document timings
// and the version timings, while a single node with a hand-set output feeds the large-data run.
// Coroutine calls are driven to completion through bench_loop::run, so the clock around such a
// call covers all of its work. Memory figures come from /proc/self/status and depend on resetting
// the peak before each measured phase. The node type must be registered before any workflow is
// built.
struct BenchConfig : ConfigRecord<BenchConfig> {
  double lower = 0.0;
  double upper = 1.0;
  std::int64_t samples = 100;
  std::vector<std::string> columns;
  // The definition is built on the first call and shared from then on. Its field names are the
  // keys that chain() writes in its JSON, so a renamed field has to be renamed there too.
  static const records::RecordDef<BenchConfig>& record_def() {
    static const auto def = records::RecordDef<BenchConfig>("BenchDocumentConfig")
                                .base<NodeConfig>()
                                .field("lower", &BenchConfig::lower, {.description = "Lower bound"})
                                .field("upper", &BenchConfig::upper, {.description = "Upper bound"})
                                .field("samples", &BenchConfig::samples, {.description = "Samples"})
                                .field("columns", &BenchConfig::columns, {.description = "Columns"});
    return def;
  }
};

// bench_loop::run for work without a result.
async::awaitable<bool> finished(async::awaitable<void> work) {
  co_await std::move(work);
  co_return true;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Peak resident memory since the last reset, in bytes.
std::size_t peak_bytes() {
  // The line reads like "VmHWM:  1234 kB": substr(6) drops the tag, stoul skips the blanks and
  // stops at the unit, and the factor 1024 turns kB into bytes. Without such a line the result is
  // 0.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  return 0;
}
std::size_t resident_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  return 0;
}
// The peak starts again from what is resident now.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Percentiles {
  double p50, p99;
};
// Takes a copy, because it sorts. The values picked are those at size/2 and size*99/100, without
// interpolation: 400 samples give indices 200 and 396, while 50 samples give 25 and 49, so there
// p99 is simply the slowest run. The vector must not be empty.
Percentiles percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

ExecutionEngine make_engine() {
  return ExecutionEngine(std::make_shared<WorkflowStorage>(), nullptr, std::make_shared<WorkflowVersionStorage>());
}

// `n` nodes in a chain, each with a configuration of a dozen members.
WorkflowPtr chain(ExecutionEngine& engine, int n) {
  WorkflowMetadata md;
  md.name = "chain " + std::to_string(n);
  auto g = bench_loop::run(engine.create_workflow(md));
  for (int i = 0; i < n; ++i) {
    // The values depend on i so that the nodes differ: node 2 gets lower -3.0, upper 4.5 and
    // samples 102.
    json::object config{{"name", "node " + std::to_string(i)},
                        {"description", "a node of the benchmark"},
                        {"lower", -1.5 * i},
                        {"upper", 2.25 * i},
                        {"samples", 100 + i},
                        {"columns", json::array{"x1", "x2", "x3", "objective"}}};
    bench_loop::run(engine.add_node(g, "bench_0", std::move(config)));
  }
  // The links follow the iteration order of g->nodes, each node's output going to the next one's
  // dataset input, which makes n - 1 connections.
  std::vector<std::string> ids;
  for (const auto& [id, node] : g->nodes) ids.push_back(id);
  for (int i = 1; i < n; ++i) bench_loop::run(engine.add_connection(g, {ids[i - 1], ids[i], "output", "dataset"}));
  return g;
}

void hundred_nodes() {
  ExecutionEngine engine = make_engine();
  WorkflowPtr g = chain(engine, 100);
  std::vector<double> export_ms, import_ms;
  std::string text;
  for (int i = 0; i < 50; ++i) {
    const auto t0 = Clock::now();
    // The text of the last round is kept, as the import loop below reads it.
    text = document_of(*g).to_text();
    export_ms.push_back(ms(Clock::now() - t0));
  }
  for (int i = 0; i < 50; ++i) {
    const auto t0 = Clock::now();
    const WorkflowDocument doc = WorkflowDocument::parse_text(text);
    // Parsing is part of the measured time, and so is destroying the returned workflow, a
    // temporary that ends with this statement.
    bench_loop::run(engine.import_workflow(doc, std::nullopt));
    import_ms.push_back(ms(Clock::now() - t0));
  }
  const auto e = percentiles(export_ms), im = percentiles(import_ms);
  std::printf("100-node workflow (%zu bytes of document): export p50 %.2f ms, p99 %.2f ms; import p50 %.2f ms, p99 %.2f ms\n",
              text.size(), e.p50, e.p99, im.p50, im.p99);
}

std::shared_ptr<const DataSet> big_dataset() {
  auto registry = std::make_shared<ParameterRegistry>();
  // Column 0 holds the design ids 1 to 1,000,000 under id 0. p1 to p6 are design variables and p7
  // to p9 evaluations.
  std::vector<std::int64_t> ids{0};
  for (int c = 1; c < 10; ++c)
    ids.push_back(registry->add_parameter("p" + std::to_string(c), c < 7 ? ParameterType::DESIGN_VARIABLE
                                                                          : ParameterType::EVALUATION));
  DataMatrix m(1'000'000, 10);
  // The fixed seed gives the same values, and so the same amount of work, in every run.
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> u(-1e3, 1e3);
  for (Eigen::Index r = 0; r < m.rows(); ++r) {
    m(r, 0) = double(r + 1);
    for (Eigen::Index c = 1; c < 10; ++c) m(r, c) = u(random);
  }
  return std::make_shared<const DataSet>("big", std::move(m), ids, registry);
}

void large_data() {
  ExecutionEngine engine = make_engine();
  WorkflowMetadata md;
  md.name = "large";
  WorkflowPtr g = bench_loop::run(engine.create_workflow(md));
  NodePtr node = bench_loop::run(engine.add_node(g, "bench_0", json::object{{"name", "source"}}));
  std::size_t data_bytes = 0;
  {
    auto big = big_dataset();
    // Read before the move below empties the pointer: 10,000,000 values of 8 bytes are 80 MB.
    data_bytes = static_cast<std::size_t>(big->data().size()) * sizeof(double);
    node->outputs["output"] = NodeOutput{.data = NodeValue(std::move(big))};
    node->status = NodeStatus::COMPLETED;
  }

  // Export as the answer does: pieces, each large value written a chunk at a
  // time into one buffer that goes out (here: to a file) before the next.
  const std::string path = "bench_documents_large.tarnova.json";
  // The data set is already resident when base is read, so the growth counts only what the export
  // adds to it.
  reset_peak();
  std::size_t base = resident_bytes();
  auto t0 = Clock::now();
  std::size_t sent = 0;
  {
    std::ofstream out(path, std::ios::binary);
    json::Pieces pieces = records::to_pieces(document_of(*g, {}, true));
    std::string chunk;
    for (auto& part : pieces.parts) {
      sent += part.text.size();
      out << part.text;
      // A part is plain text, optionally followed by a large value that is written on demand.
      if (!part.then) continue;
      bool done = false;
      while (!done) {
        // Clearing keeps the capacity, so one buffer serves every chunk instead of the whole text
        // building up in memory.
        chunk.clear();
        done = part.then->write_some(chunk, 1 << 20);
        sent += chunk.size();
        out << chunk;
      }
    }
  }
  // The stream has closed with the block above, so its last flush is in the time.
  const double export_time = ms(Clock::now() - t0);
  const double export_growth = double(peak_bytes() - base);
  std::printf("1,000,000 x 10 data set (%.0f MB of values, %.0f MB of document): export %.0f ms, peak grew %.2fx the data\n",
              data_bytes / 1e6, sent / 1e6, export_time, export_growth / double(data_bytes));

  std::string document;
  {
    std::ifstream in(path, std::ios::binary);
    document.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::remove(path.c_str());
  // Import from the text it was sent as (a request body): the matrix is read
  // straight into its array; the growth is counted beyond the text.
  reset_peak();
  // The document text is resident by now and therefore part of base.
  base = resident_bytes();
  t0 = Clock::now();
  {
    // The parsed document and the imported workflow live only in this block, so the import time
    // includes freeing them, while the peak still shows both.
    const WorkflowDocument doc = WorkflowDocument::parse_text(document);
    BuiltWorkflow built = bench_loop::run(engine.import_workflow(doc, std::nullopt));
    // The exported workflow had a single node, so the first one is the one with the data.
    NodePtr imported = built.graph->nodes.begin()->second;
    if (imported->outputs.find("output")->data.as_dataset()->n_designs() != 1'000'000) std::abort();
  }
  const double import_time = ms(Clock::now() - t0);
  std::printf("1,000,000 x 10 data set: import %.0f ms, peak grew %.2fx the data\n", import_time,
              double(peak_bytes() - base) / double(data_bytes));
}

void recording() {
  ExecutionEngine engine = make_engine();
  WorkflowPtr g = chain(engine, 50);
  std::vector<NodePtr> nodes;
  for (const auto& [id, node] : g->nodes) nodes.push_back(node);
  std::vector<double> times;
  for (int i = 0; i < 400; ++i) {
    // Goes round the nodes: with 50 of them and 400 rounds, each is changed 8 times.
    NodePtr n = nodes[static_cast<std::size_t>(i) % nodes.size()];
    // The change is made on a clone that then replaces the old configuration, so whoever still
    // holds the old object sees it unaltered. The cast relies on every node here being a bench_0,
    // registered with BenchConfig. All this happens before the clock starts, leaving only the save
    // in the time.
    auto config = std::static_pointer_cast<BenchConfig>(n->config->clone());
    config->samples += 1;
    n->config = config;
    const auto t0 = Clock::now();
    bench_loop::run(finished(engine.save(g)));
    times.push_back(ms(Clock::now() - t0));
  }
  const auto p = percentiles(times);
  const auto versions = bench_loop::run(engine.list_versions(g->workflow_id));
  std::printf("recording a version of a 50-node workflow: p50 %.3f ms, p99 %.3f ms (%zu versions kept, last: %s)\n",
              p.p50, p.p99, versions.size(), versions.back()->summary.c_str());
}

}  // namespace

int main() {
  ::unsetenv("DATABASE_URL");
  ::unsetenv("TARNOVA_DATA_DIR");
  get_logger("zalvek_tarnova").set_level(logging::Level::Warning);
  // Has to come before the benchmarks, which add their nodes by the type name bench_0.
  bench_nodes::register_bench_nodes<BenchConfig>(1);
  hundred_nodes();
  recording();
  large_data();
  return 0;
}
