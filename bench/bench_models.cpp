// Throughput of the data model's heavy paths: a data set's JSON form (writing and
// reading), the array codec with both gzip implementations, filter_designs,
// summary, and the memory held by one large data set. Prints figures; the
// comparison with Python's json.dumps runs the system interpreter on the same rows.
#include <malloc.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "zalvek_tarnova/models/codec.h"
#include "zalvek_tarnova/models/dataset.h"

using namespace tarnova;
using Clock = std::chrono::steady_clock;

namespace {

// Builds one synthetic data set per size and pushes it through each path in turn, timing every
// path with best_of and dividing a payload size by the best time. The steps in run depend on each
// other: the text left by the to_json timing is the input of both readers and of the Python
// comparison. The memory part works differently, taking differences of heap_in_use while the
// objects are still alive. All generated values come from a fixed seed, so repeated runs work on
// the same input.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Adds the bytes in allocated arena blocks to the bytes in mmapped blocks. Both are needed because
// glibc serves large requests, such as a big matrix, by mmap, and those do not appear in uordblks.
std::size_t heap_in_use() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Best of `reps` runs of fn, in seconds.
template <class F>
double best_of(int reps, F&& fn) {
  // Infinity lets the first run set the best time; with reps at 0 the result stays infinite.
  double best = std::numeric_limits<double>::infinity();
  for (int i = 0; i < reps; ++i) {
    const auto t0 = Clock::now();
    fn();
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

// Column 0 holds the row number from 1 and has parameter id 0; the other columns get their ids
// from the registry. With 20 columns, columns 1 to 9 are design variables and 10 to 19
// evaluations.
DataSet make_dataset(Eigen::Index rows, Eigen::Index cols) {
  auto reg = std::make_shared<ParameterRegistry>();
  std::vector<std::int64_t> ids{0};
  for (Eigen::Index c = 1; c < cols; ++c) {
    ids.push_back(reg->add_parameter("p" + std::to_string(c),
                                     c < cols / 2 ? ParameterType::DESIGN_VARIABLE : ParameterType::EVALUATION,
                                     {.lower_bound = 0.0, .upper_bound = 10.0}));
  }
  auto m = std::make_shared<DataMatrix>(rows, cols);
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> value(-1000.0, 1000.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (Eigen::Index r = 0; r < rows; ++r) {
    (*m)(r, 0) = static_cast<double>(r + 1);
    for (Eigen::Index c = 1; c < cols; ++c) {
      (*m)(r, c) = unit(rng) < 0.01 ? std::numeric_limits<double>::quiet_NaN() : value(rng);
    }
  }
  // The ids are in column order, so ids[c] belongs to matrix column c.
  return DataSet("bench", std::move(m), std::move(ids), reg);
}

void python_comparison(const DataSet& ds, double our_seconds_for_rows) {
  const std::string raw = "/tmp/tarnova_bench_rows.f64";
  {
    // The inner scope closes the stream, so the whole file is on disk before Python opens it.
    std::ofstream f(raw, std::ios::binary);
    f.write(reinterpret_cast<const char*>(ds.data().data()),
            static_cast<std::streamsize>(ds.data().size() * sizeof(double)));
  }
  // numpy's reshape fills row by row, so the file must hold the matrix in row order. NaN becomes
  // None before the clock starts, since v != v is true only for NaN. The lambda's argument is
  // evaluated before its body, which makes t0 the time just before json.dumps.
  const std::string cmd =
      "/usr/bin/python3 -c \"\n"
      "import json, time, numpy as np\n"
      "a = np.fromfile('" + raw + "', dtype='<f8').reshape(-1, " + std::to_string(ds.n_columns()) + ")\n"
      "rows = [[None if v != v else v for v in row] for row in a.tolist()]\n"
      "best = min((lambda t0: (json.dumps(rows), time.perf_counter() - t0)[1])(time.perf_counter()) for _ in range(3))\n"
      "print(best)\n\"";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return;
  double py = 0;
  // Nothing is printed unless Python wrote a positive number, for instance when numpy is not
  // installed.
  if (std::fscanf(p, "%lf", &py) == 1 && py > 0) {
    std::printf("  python3 json.dumps(rows): %.3f s; ours (rows only): %.3f s; ours is %.1fx faster\n", py,
                our_seconds_for_rows, py / our_seconds_for_rows);
  }
  pclose(p);
  std::remove(raw.c_str());
}

void run(Eigen::Index rows, Eigen::Index cols, bool compare_python) {
  std::printf("== %ld x %ld (about 1%% NaN)\n", static_cast<long>(rows), static_cast<long>(cols));
  const DataSet ds = make_dataset(rows, cols);
  // Decimal megabytes: 100,000 x 20 doubles are 16 MB.
  const double raw_mb = static_cast<double>(ds.data().size() * sizeof(double)) / 1e6;

  std::string text;
  const double t_write = best_of(3, [&] { text = ds.to_json(); });
  const double text_mb = static_cast<double>(text.size()) / 1e6;
  std::printf("  to_json:            %7.1f MB/s  (%.1f MB of JSON, %.3f s)\n", text_mb / t_write, text_mb, t_write);

  const double t_read = best_of(3, [&] { DataSet back = DataSet::from_json_text(text); });
  std::printf("  from_json_text:     %7.1f MB/s  (%.3f s)\n", text_mb / t_read, t_read);

  const double t_doc = best_of(1, [&] { DataSet back = DataSet::from_json(json::parse(text)); });
  std::printf("  parse + from_json:  %7.1f MB/s  (%.3f s, through the document model)\n", text_mb / t_doc, t_doc);

  // A view of the matrix storage without a copy; ds must outlive it.
  const std::span<const double> values(ds.data().data(), static_cast<std::size_t>(ds.data().size()));
  for (GzipBackend b : {GzipBackend::Zlib, GzipBackend::Libdeflate}) {
    const char* name = b == GzipBackend::Zlib ? "zlib      " : "libdeflate";
    std::string enc;
    const double t_enc = best_of(2, [&] { enc = encode_array(values, b); });
    // The output is allocated outside the timed call, so the decode figure does not include it.
    std::vector<double> back(values.size());
    const double t_dec = best_of(3, [&] { decode_array(enc, back, b); });
    std::printf("  codec %s encode %7.1f MB/s, decode %7.1f MB/s  (text %.1f MB for %.1f MB raw)\n", name,
                raw_mb / t_enc, raw_mb / t_dec, static_cast<double>(enc.size()) / 1e6, raw_mb);
  }

  std::vector<bool> mask(static_cast<std::size_t>(rows));
  // The multiplier is odd, so the product has the parity of i: rows 0, 2, 4 and so on are kept,
  // exactly half for an even row count.
  for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = (i * 2654435761u) % 2 == 0;
  const double t_filter = best_of(5, [&] { DataSet half = ds.filter_designs(mask); });
  std::printf("  filter_designs 50%%: %.2f ms\n", t_filter * 1e3);
  const double t_summary = best_of(5, [&] { auto s = ds.summary(); });
  std::printf("  summary:            %.2f ms\n", t_summary * 1e3);

  if (compare_python) {
    // Our time for the rows alone, to compare like with like.
    const std::size_t start = text.find("\"data\":");
    const std::size_t end = text.find("]],\"registry\"");
    const double rows_share = static_cast<double>(end - start) / static_cast<double>(text.size());
    python_comparison(ds, t_write * rows_share);
  }
}

void memory_of_one_dataset() {
  const Eigen::Index rows = 1000000, cols = 10;
  // Size of the bare matrix, 1,000,000 x 10 x 8 bytes or 80 MB; a printed factor of 1.0 would mean
  // no overhead beyond it.
  const double matrix = static_cast<double>(rows * cols * sizeof(double));
  malloc_trim(0);
  const std::size_t before = heap_in_use();
  {
    const DataSet ds = make_dataset(rows, cols);
    const std::size_t held = heap_in_use() - before;
    std::printf("== memory: one %ld x %ld data set holds %.1f MB (%.3fx the %.0f MB matrix)\n",
                static_cast<long>(rows), static_cast<long>(cols), static_cast<double>(held) / 1e6,
                static_cast<double>(held) / matrix, matrix / 1e6);
    // Reading it back from its JSON text: one array, allocated once at its final size.
    const std::string text = ds.to_json();
    // Taken after the text exists, so the next difference counts only what reading adds.
    const std::size_t with_text = heap_in_use();
    const DataSet back = DataSet::from_json_text(text);
    std::printf("  from_json_text adds %.1f MB besides the text\n",
                static_cast<double>(heap_in_use() - with_text) / 1e6);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Only the first argument is looked at.
  const bool python = !(argc > 1 && std::string(argv[1]) == "--no-python");
  run(100000, 20, python);
  run(1000000, 10, python);
  memory_of_one_dataset();
  return 0;
}
