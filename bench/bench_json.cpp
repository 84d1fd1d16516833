// JSON throughput: writing and reading 1,000,000 doubles and a 100,000 x 20
// array of rows. Prints MB/s (bytes of JSON text per second), best of a few runs.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "zalvek_tarnova/platform/json.h"

namespace json = tarnova::json;

namespace {

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// Best wall-clock and best CPU time of a few runs: on a shared machine the
// CPU time says what the code costs when the scheduler takes the core away.
struct Timing {
  double wall = 1e300;
  double cpu = 1e300;
};

Timing seconds_of(auto&& fn, int runs) {
  Timing best;
  for (int r = 0; r < runs; ++r) {
    double c0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    fn();
    auto t1 = std::chrono::steady_clock::now();
    double c1 = cpu_seconds();
    best.wall = std::min(best.wall, std::chrono::duration<double>(t1 - t0).count());
    best.cpu = std::min(best.cpu, c1 - c0);
  }
  return best;
}

// Doubles over many magnitudes, so both the positional and the exponent
// layouts are exercised, with full 17-digit mantissas.
std::vector<double> random_doubles(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-12, 20);
  std::vector<double> v(n);
  for (auto& d : v) d = mantissa(rng) * std::pow(10.0, exponent(rng));
  return v;
}

void report(const char* what, std::size_t bytes, Timing t) {
  std::printf("%-32s %8.1f MB/s wall  %8.1f MB/s cpu  (%5.1f MB in %7.2f ms)\n", what, bytes / t.wall / 1e6,
              bytes / t.cpu / 1e6, bytes / 1e6, t.wall * 1e3);
}

volatile std::size_t g_sink;

}  // namespace

int main() {
  constexpr int kRuns = 5;

  // 1,000,000 doubles as one array.
  {
    auto values = random_doubles(1'000'000, 1);
    std::string text;
    Timing w = seconds_of(
        [&] {
          text.clear();
          json::Writer wr(text);
          wr.begin_array();
          for (double d : values) wr.number(d);
          wr.end_array();
        },
        kRuns);
    report("write 1e6 doubles (Writer)", text.size(), w);

    json::array doc(values.begin(), values.end());
    json::value docv(std::move(doc));
    std::string text2;
    Timing w2 = seconds_of(
        [&] {
          text2.clear();
          json::serialize_to(text2, docv, json::Style::Service);
        },
        kRuns);
    report("write 1e6 doubles (document)", text2.size(), w2);

    Timing r = seconds_of(
        [&] {
          auto v = json::parse(text);
          g_sink = v.as_array().size();
        },
        kRuns);
    report("read 1e6 doubles", text.size(), r);

    // Every value must come back bit-exact.
    auto back = json::parse(text).as_array();
    for (std::size_t i = 0; i < values.size(); ++i)
      if (back[i].as_double() != values[i]) {
        std::printf("MISMATCH at %zu\n", i);
        return 1;
      }
  }

  // 100,000 rows of 20 doubles.
  {
    constexpr std::size_t kRows = 100'000, kCols = 20;
    auto values = random_doubles(kRows * kCols, 2);
    std::string text;
    Timing w = seconds_of(
        [&] {
          text.clear();
          json::Writer wr(text);
          wr.begin_array();
          for (std::size_t r = 0; r < kRows; ++r) {
            wr.begin_array();
            for (std::size_t c = 0; c < kCols; ++c) wr.number(values[r * kCols + c]);
            wr.end_array();
          }
          wr.end_array();
        },
        kRuns);
    report("write 100000x20 rows (Writer)", text.size(), w);

    Timing r = seconds_of(
        [&] {
          auto v = json::parse(text);
          g_sink = v.as_array().size();
        },
        kRuns);
    report("read 100000x20 rows", text.size(), r);
  }
  return 0;
}
