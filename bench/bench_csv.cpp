// CSV Import of one file: the reader in blocks on one thread, the file read
// in N parts and parsed in N pieces on threads of their own (what the node
// does on a pool of N), and the csv_import node itself run through
// the engine on the compute pool (as many threads as the pool has). Each is
// the whole import from the file on disk, best of R runs. Printed per way:
// the time, the growth of peak resident memory (VmHWM, reset before the run)
// over what was resident before, as a multiple of file + matrix, and what
// stays resident once the data set is dropped and the allocator trimmed
// (the service trims after every job of the pool).
//
// Usage: bench_csv FILE [REPEAT] [THREADS...]   (default: 3 runs, 1 2 4 7 threads)
// bench/csv-import runs it beside pandas.read_csv on the same file.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_loop.h"
#include "csv_table.h"
#include "zalvek_tarnova/nodes/discovery.h"
#include "zalvek_tarnova/tasks/compute.h"

using namespace tarnova;
namespace csv = tarnova::builtin::csv_import;
using Clock = std::chrono::steady_clock;

namespace {

double status_mb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0 && line[n] == ':') return std::atof(line.c_str() + n + 1) / 1024.0;
  return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Figures {
  double seconds = std::numeric_limits<double>::infinity();
  double growth_mb = 0;
  double kept_mb = 0;
  Eigen::Index rows = 0, cols = 0;
};

// Runs `import` `repeat` times; each returns the data set it made (kept
// until its memory has been read).
Figures measure(int repeat, const std::function<std::shared_ptr<const DataSet>()>& import) {
  Figures f;
  for (int r = 0; r < repeat; ++r) {
    malloc_trim(0);
    const double before = status_mb("VmRSS");
    reset_peak();
    const auto t0 = Clock::now();
    auto ds = import();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    const double peak = status_mb("VmHWM");
    f.rows = ds->data().rows();
    f.cols = ds->data().cols();
    ds.reset();
    malloc_trim(0);
    const double after = status_mb("VmRSS");
    if (s < f.seconds) f.seconds = s;
    f.growth_mb = std::max(f.growth_mb, peak - before);
    f.kept_mb = std::max(f.kept_mb, after - before);
  }
  return f;
}

// The whole file, read as the node reads one it parses in pieces: in as
// many parts at the same time.
struct Whole {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;
};

Whole read_whole(const std::string& path, std::size_t parts) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  Whole w;
  w.size = static_cast<std::size_t>(::lseek(fd, 0, SEEK_END));
  w.bytes = std::make_unique_for_overwrite<char[]>(w.size + 1);
  {
    std::vector<std::jthread> readers;
    for (std::size_t k = 0; k < parts; ++k)
      readers.emplace_back([&, k] {
        for (std::size_t at = w.size * k / parts, end = w.size * (k + 1) / parts; at < end;) {
          const ssize_t got = ::pread(fd, w.bytes.get() + at, end - at, static_cast<off_t>(at));
          if (got <= 0) std::abort();
          at += static_cast<std::size_t>(got);
        }
      });
  }
  ::close(fd);
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_csv FILE [REPEAT] [THREADS...]\n");
    return 2;
  }
  const std::string path = argv[1];
  const int repeat = argc > 2 ? std::atoi(argv[2]) : 3;
  std::vector<std::size_t> threads;
  for (int i = 3; i < argc; ++i) threads.push_back(static_cast<std::size_t>(std::atoi(argv[i])));
  if (threads.empty()) threads = {1, 2, 4, 7};
  configure_memory_allocator();
  _discover_nodes_in_directory(builtin_nodes_dir(), get_node_registry(), false);

  const double file_mb = static_cast<double>(std::ifstream(path, std::ios::binary | std::ios::ate).tellg()) / 1048576.0;
  const csv::CsvImportConfig config;  // every column an evaluation
  const std::atomic<bool> never{false};
  std::vector<std::pair<std::string, Figures>> rows;

  for (std::size_t n : threads) {
    if (n <= 1) {
      rows.emplace_back("reader in blocks, 1 thread", measure(repeat, [&] {
                          const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                          const csv::CsvSource source = [fd](char* into, std::size_t k) {
                            const ssize_t got = ::read(fd, into, k);
                            if (got < 0) std::abort();
                            return static_cast<std::size_t>(got);
                          };
                          auto ds = std::make_shared<const DataSet>(
                              csv::read_csv(config, source, "bench", csv::kDefaultMaxFieldBytes, never));
                          ::close(fd);
                          return ds;
                        }));
    } else {
      rows.emplace_back("file in " + std::to_string(n) + " parts, " + std::to_string(n) + " pieces, " + std::to_string(n) + " threads",
                        measure(repeat, [&] {
                          const Whole text = read_whole(path, n);
                          return std::make_shared<const DataSet>(
                              csv::parse_csv(config, std::string_view(text.bytes.get(), text.size), "bench",
                                             csv::kDefaultMaxFieldBytes, never, n));
                        }));
    }
  }
  rows.emplace_back("csv_import node, pool of " + std::to_string(compute_pool_size()), measure(repeat, [&] {
                      auto node = bench_loop::make_node(
                          "csv_import", "csv", "{\"path\": \"" + path + "\"}");  // path without quotes or escapes
                      NodeOutputs out = bench_loop::run(node->execute(NodeInputs{}));
                      return out.find("output")->data.as_dataset();
                    }));

  const Figures& any = rows.front().second;
  const double matrix_mb = static_cast<double>(any.rows * any.cols) * 8.0 / 1048576.0;
  std::printf("%s: %.0f MB, %lld rows x %lld columns (design id included): matrix %.0f MB; best of %d\n", path.c_str(),
              file_mb, static_cast<long long>(any.rows), static_cast<long long>(any.cols), matrix_mb, repeat);
  std::printf("  %-40s %8s %11s %18s %9s\n", "", "seconds", "peak +MB", "x (file+matrix)", "kept MB");
  for (const auto& [name, f] : rows)
    std::printf("  %-40s %8.3f %11.0f %18.2f %9.0f\n", name.c_str(), f.seconds, f.growth_mb,
                f.growth_mb / (file_mb + matrix_mb), f.kept_mb);
  for (const auto& [name, f] : rows) std::printf("seconds\t%s\t%.4f\n", name.c_str(), f.seconds);
  return 0;
}
