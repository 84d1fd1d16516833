// Store figures on SQLite (WAL) and on a local MariaDB server (started here
// with tests/storage/mariadb_server.sh): store_workflow of a 50-node,
// 60-connection workflow (p50/p99 of the whole write-through), and persisting
// and restoring a cached 1,000,000 x 10 data set against the array codec's own
// encode and decode time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_loop.h"
#include "bench_mariadb.h"
#include "bench_node_types.h"
#include "zalvek_tarnova/platform/logging.h"
#include "zalvek_tarnova/models/codec.h"
#include "zalvek_tarnova/storage/dataset_storage.h"
#include "zalvek_tarnova/storage/db/models.h"
#include "zalvek_tarnova/storage/db/session.h"
#include "zalvek_tarnova/storage/workflows.h"

namespace fs = std::filesystem;
using namespace tarnova;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs `f` once and returns the elapsed milliseconds on the monotonic clock, waiting included, so
// an `f` that blocks on the database thread is charged for that wait.
template <class F>
double time_ms(F&& f) {
  const auto t0 = Clock::now();
  f();
  return ms(Clock::now() - t0);
}

// Builds the graph in memory only; nothing reaches a database here. The "bench_0" node type must
// already be registered, which `main` does before any engine runs.
WorkflowPtr fifty_nodes() {
  WorkflowMetadata md;
  md.name = "fifty";
  auto g = std::make_shared<WorkflowGraph>("bench_fifty", md);
  for (int i = 0; i < 50; ++i) {
    json::object config{{"name", "node " + std::to_string(i)}, {"description", "a node of the benchmark"}};
    g->add_node(get_node_registry().create_node("bench_0", "n" + std::to_string(i), std::move(config)));
  }
  // A chain of 49 connections and 11 that skip one node.
  for (int i = 1; i < 50; ++i)
    bench_loop::run(g->add_connection({"n" + std::to_string(i - 1), "n" + std::to_string(i), "output", "dataset"},
                                      false, false));
  // Links n0 to n2, n1 to n3 and so on up to n10 to n12; with the 49 links of the chain that makes
  // 60.
  for (int i = 0; i < 11; ++i)
    bench_loop::run(g->add_connection({"n" + std::to_string(i), "n" + std::to_string(i + 2), "output", "dataset"},
                                      false, false));
  return g;
}

// The seed is fixed, so each run and both engines store the same values. Column 0 holds the design
// ids and takes the reserved id 0; the registry hands out the ids of the other nine.
std::shared_ptr<const DataSet> big_dataset() {
  auto registry = std::make_shared<ParameterRegistry>();
  std::vector<std::int64_t> ids{0};
  // p1 to p6 become design variables, p7 to p9 evaluations.
  for (int c = 1; c < 10; ++c)
    ids.push_back(registry->add_parameter("p" + std::to_string(c), c < 7 ? ParameterType::DESIGN_VARIABLE
                                                                          : ParameterType::EVALUATION));
  DataMatrix m(1'000'000, 10);
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> u(-1e3, 1e3);
  for (Eigen::Index r = 0; r < m.rows(); ++r) {
    m(r, 0) = double(r + 1);
    for (Eigen::Index c = 1; c < 10; ++c) m(r, c) = u(random);
  }
  // The matrix holds 10,000,000 doubles, 80 MB, so it is moved in rather than copied.
  return std::make_shared<const DataSet>("big", std::move(m), ids, registry);
}

// Runs the whole measurement against one database URL. The steps share that database: it is
// emptied first, the data set is persisted under id 1, and the restore and the raw read then
// depend on that row.
void run_engine(const char* label, const std::string& url, const std::shared_ptr<const DataSet>& big) {
  ::setenv("DATABASE_URL", url.c_str(), 1);
  // The URL is set before these resets, so that nothing built for a previous engine is carried
  // into this one.
  db::reset_session_factory();
  db::reset_engine();
  bench_loop::run([]() -> async::awaitable<bool> {
    co_await db::drop_database();
    co_await db::init_database();
    co_return true;
  }());

  WorkflowStorage workflows;
  auto g = fifty_nodes();
  std::vector<double> times;
  for (int i = 0; i < 330; ++i) {
    const double t = time_ms([&] {
      // The closure is a temporary that lives until the end of the full expression, so its
      // captured references stay valid while the loop runs the coroutine.
      bench_loop::run([&]() -> async::awaitable<bool> {
        co_await workflows.store_workflow("bench_fifty", g);
        co_return true;
      }());
    });
    // The first 30 writes are warm-up and are dropped, leaving 300 samples.
    if (i >= 30) times.push_back(t);
  }
  // The percentiles are read by index from the sorted samples: of 300, p50 is element 150 and p99
  // is element 297, the third largest.
  std::sort(times.begin(), times.end());
  std::printf("%-8s store_workflow 50 nodes, 60 connections: p50 %.2f ms  p99 %.2f ms (%zu writes)\n", label,
              times[times.size() / 2], times[times.size() * 99 / 100], times.size());

  double persist = 0, restore = 0, after = 0;
  {
    DataSetStorage store;
    persist = time_ms([&] {
      bench_loop::run([&]() -> async::awaitable<bool> {
        co_await store.store_dataset(1, big);
        co_return true;
      }());
    });
    // What the database thread still does after the caller has its answer
    // (SQLite copies its log back into the file): the next work waits for it.
    after = time_ms([&] {
      bench_loop::run([]() -> async::awaitable<bool> {
        co_await db::get_async_session([](db::Session&) {});
        co_return true;
      }());
    });
  }
  {
    // A new storage object, created after the first is destroyed, stands for a restarted process:
    // it does not hold the data set the first one was given.
    DataSetStorage restarted;
    std::shared_ptr<const DataSet> back;
    restore = time_ms([&] {
      back = bench_loop::run([&]() -> async::awaitable<std::shared_ptr<const DataSet>> {
        co_return co_await restarted.get_dataset(1);
      }());
    });
    // Exact comparison works because the generated values contain no NaN, which would compare
    // unequal to itself.
    if (!back || back->data() != big->data()) std::printf("%-8s restored data set differs!\n", label);
  }
  // Of the restore, reading the row alone.
  const double read = time_ms([&] {
    bench_loop::run([]() -> async::awaitable<bool> {
      auto rows = co_await db::get_async_session([](db::Session& s) { return s.query("SELECT data_blob FROM datasets"); });
      co_return !rows.empty();
    }());
  });
  std::printf("%-8s 1,000,000 x 10 data set: persist %.0f ms (then %.0f ms of database work nobody waits for), restore "
              "%.0f ms (reading the row alone %.0f ms)\n",
              label, persist, after, restore, read);
  bench_loop::run([]() -> async::awaitable<bool> {
    co_await db::dispose_engine();
    co_return true;
  }());
  // Dispose comes first, while the engine is still reachable; the resets then drop it before
  // `main` deletes the database files.
  db::reset_session_factory();
  db::reset_engine();
}

}  // namespace

int main(int argc, char** argv) {
  // --sqlite-only: no MariaDB server (for profiling the SQLite path).
  const bool sqlite_only = argc > 1 && std::string(argv[1]) == "--sqlite-only";
  logging::setup_console_logging("WARNING");
  bench_nodes::register_bench_nodes<NodeConfig>(1);
  const auto big = big_dataset();
  {
    const auto& m = big->data();
    const std::span<const double> values(m.data(), static_cast<std::size_t>(m.size()));
    std::string text;
    const double encode = time_ms([&] { text = encode_array(values); });
    std::vector<double> out(values.size());
    const double decode = time_ms([&] { decode_array(text, out); });
    std::printf("codec    1,000,000 x 10 doubles: encode %.0f ms, decode %.0f ms (%.1f MB of text)\n", encode, decode,
                double(text.size()) / 1e6);
  }

  // The process id in the name keeps simultaneous runs out of each other's files.
  const fs::path tmp = fs::temp_directory_path() / ("tarnova-bench-stores-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  run_engine("SQLite", "sqlite:///" + (tmp / "tarnova.db").string(), big);

  // A row of a cached data set is about 100 MB: the server must accept a packet and a transaction that large.
  if (!sqlite_only) {
    bench_mariadb::Server server(tmp / "mariadb", "--max-allowed-packet=1G --innodb-log-file-size=1G");
    // Without a URL from the server the MariaDB figures are skipped and the program still ends
    // normally.
    if (server.url()) run_engine("MariaDB", *server.url(), big);
  }
  fs::remove_all(tmp);
}
