// JSON throughput: writing and reading 1,000,000 doubles and a 100,000 x 20
// array of rows; then the matrix of a data set (a design-id column and
// uniformly sampled variables) in the shapes the service answers, written in
// the pieces of a streamed answer and as one text, beside the writer it
// replaced. Prints MB/s (bytes of JSON text per second), best of a few runs.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

#include <fmt/format.h>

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

// The writer the data sets had before: per number, Dragonbox digits, a
// std::to_chars of the significand, the layout in a local buffer and an
// append to the string. Kept as the baseline of the figures.
void previous_append_double(std::string& out, double v) {
  const bool neg = std::signbit(v);
  auto dec = fmt::detail::dragonbox::to_decimal(neg ? -v : v);
  std::uint64_t significand = dec.significand;
  int decimal_exponent = dec.exponent;
  while (significand != 0 && significand % 10 == 0) {
    significand /= 10;
    ++decimal_exponent;
  }
  char digits[24];
  const int nd = static_cast<int>(std::to_chars(digits, digits + sizeof digits, significand).ptr - digits);
  const int exp = significand == 0 ? 0 : decimal_exponent + nd - 1;
  char buf[48];
  char* o = buf;
  if (neg) *o++ = '-';
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      *o++ = '0';
      *o++ = '.';
      for (int i = -1; i > exp; --i) *o++ = '0';
      std::memcpy(o, digits, nd);
      o += nd;
    } else {
      const int int_digits = exp + 1;
      for (int i = 0; i < int_digits; ++i) *o++ = i < nd ? digits[i] : '0';
      *o++ = '.';
      if (nd > int_digits) {
        std::memcpy(o, digits + int_digits, nd - int_digits);
        o += nd - int_digits;
      } else {
        *o++ = '0';
      }
    }
  } else {
    *o++ = digits[0];
    if (nd > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, nd - 1);
      o += nd - 1;
    }
    *o++ = 'e';
    *o++ = exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a >= 100) {
      *o++ = static_cast<char>('0' + a / 100);
      a %= 100;
    }
    *o++ = static_cast<char>('0' + a / 10);
    *o++ = static_cast<char>('0' + a % 10);
  }
  out.append(buf, o);
}

void previous_matrix_text(std::string& out, const double* p, std::size_t rows, std::size_t cols) {
  out += '[';
  const std::size_t start = out.size();
  constexpr std::size_t sample_rows = 64;
  for (std::size_t r = 0; r < rows; ++r) {
    if (r == sample_rows && rows > 2 * sample_rows) {
      // As it did: the output sized once from the rows written so far.
      const double per_row = static_cast<double>(out.size() - start) / static_cast<double>(sample_rows);
      out.reserve(out.size() + static_cast<std::size_t>(per_row * static_cast<double>(rows - r) * 1.05) + 4096);
    }
    if (r) out += ',';
    out += '[';
    for (std::size_t c = 0; c < cols; ++c, ++p) {
      if (c) out += ',';
      if (std::isnan(*p) || std::isinf(*p))
        out += "null";
      else
        previous_append_double(out, *p);
    }
    out += ']';
  }
  out += ']';
}

// A sampled data set's matrix: design ids 1..rows, then variables uniform in [-5, 10].
std::vector<double> dataset_matrix(std::size_t rows, std::size_t cols) {
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> u(-5.0, 10.0);
  std::vector<double> m(rows * cols);
  for (std::size_t r = 0; r < rows; ++r) {
    m[r * cols] = static_cast<double>(r + 1);
    for (std::size_t c = 1; c < cols; ++c) m[r * cols + c] = u(rng);
  }
  return m;
}

void dataset_shape(std::size_t rows, std::size_t cols, int runs) {
  const auto m = dataset_matrix(rows, cols);
  char label[64];
  // Streamed: 256 KiB pieces into one buffer, as an answer is sent.
  std::size_t streamed_bytes = 0;
  std::string piece;
  Timing streamed = seconds_of(
      [&] {
        json::MatrixText text(m.data(), rows, cols, json::Style::Compact);
        streamed_bytes = 0;
        bool done = false;
        while (!done) {
          piece.clear();
          done = text.write_some(piece, std::size_t{256} << 10);
          streamed_bytes += piece.size();
        }
      },
      runs);
  std::snprintf(label, sizeof label, "%zux%zu streamed", rows, cols);
  report(label, streamed_bytes, streamed);

  std::string whole;
  Timing one = seconds_of(
      [&] {
        whole = std::string();
        json::Writer w(whole);
        w.large(std::make_shared<json::MatrixText>(m.data(), rows, cols, json::Style::Compact));
      },
      runs);
  std::snprintf(label, sizeof label, "%zux%zu one text", rows, cols);
  report(label, whole.size(), one);

  std::string before;
  Timing previous = seconds_of(
      [&] {
        before = std::string();
        previous_matrix_text(before, m.data(), rows, cols);
      },
      runs);
  std::snprintf(label, sizeof label, "%zux%zu previous writer", rows, cols);
  report(label, before.size(), previous);
  if (before != whole) std::printf("  TEXT DIFFERS from the previous writer\n");
}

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

  std::printf("data-set matrices (design ids and uniform variables):\n");
  dataset_shape(100'000, 20, kRuns);
  dataset_shape(100'000, 21, kRuns);
  dataset_shape(1'000'000, 10, 3);
  return 0;
}
