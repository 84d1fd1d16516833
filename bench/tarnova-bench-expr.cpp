// Times the calculator and filter languages over a data set.
//
//   tarnova-bench-expr (--csv FILE | --designs N[,N...] [--huge-data]) --expressions FILE [--repeat R]
//                      [--write-csv FILE]
//
// CSV: a header row `design_id,<name>,...`; every other column becomes an
// evaluation unless a second header row gives roles (`role,design_variable,
// evaluation,flag,...`). Generated data sets have the columns x, y, z, w
// (design variables, y with 1% missing values), g1|p and g2|p (evaluations).
// Expressions: one a line, `calc: <expression>` or `filter: <expression>`;
// blank lines and lines starting with '#' are skipped.
// Output, one tab-separated line each: language, median ns per design,
// checksum (calc: count and sum of the non-NaN values and a hash of every
// value's bits, which tells whether two builds agree bit for bit; filter:
// selected designs), the expression, the first error, the fastest run (the figure
// least disturbed by other work on a busy machine) and the page faults of the
// median run per thousand designs. Times are the thread's CPU time (its page
// faults included), not wall-clock time. Given several sizes, each is
// generated and timed in turn, and '#' lines at the end compare every size's
// median cost per design with the first size's.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>

#include "zalvek_tarnova/lib/expression_calculator/expression_calculator.h"
#include "zalvek_tarnova/lib/expression_filter/expression_filter.h"
#include "zalvek_tarnova/models/dataset.h"
#include "zalvek_tarnova/platform/large_arrays.h"

namespace {

using tarnova::DataMatrix;
using tarnova::DataSet;
using tarnova::ParameterRegistry;
using tarnova::ParameterType;

// Loads or generates one data set, evaluates each line of an expression file repeatedly against
// it, and prints the time per design with a checksum of the result. Checksum and error come from
// the last repeat, so two builds can be compared for equal results as well as for speed. Exactly
// one data source must be given. The set can be saved as CSV in the form the loader reads, and
// without an expression file the program ends after that. Input errors it checks for itself print
// a message and exit with status 2.
[[noreturn]] void fail(const std::string& msg) {
  std::cerr << "tarnova-bench-expr: " << msg << "\n";
  std::exit(2);
}

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string cell;
  std::istringstream in(line);
  while (std::getline(in, cell, sep)) {
    // Drops the carriage return of files with CRLF line ends, which would otherwise stick to the
    // last name or role.
    if (!cell.empty() && cell.back() == '\r') cell.pop_back();
    out.push_back(cell);
  }
  // getline yields nothing after a final separator, so the empty last cell is added here: "1,2,"
  // gives three cells. Without it, a row whose last value is missing would fail the width check in
  // load_csv.
  if (!line.empty() && line.back() == sep) out.emplace_back();
  return out;
}

// A missing value is NaN throughout this program: an empty cell and one that does not start with a
// number both become NaN.
double parse_cell(const std::string& s) {
  if (s.empty()) return std::nan("");
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  return end == s.c_str() ? std::nan("") : v;
}

DataSet load_csv(const std::string& path) {
  std::ifstream in(path);
  if (!in) fail("cannot open " + path);
  std::string line;
  if (!std::getline(in, line)) fail("empty CSV " + path);
  const std::vector<std::string> header = split(line, ',');
  if (header.empty() || header[0] != "design_id") fail("the first column must be design_id");
  auto reg = std::make_shared<ParameterRegistry>();
  std::vector<ParameterType> roles(header.size(), ParameterType::EVALUATION);
  std::vector<double> cells;
  bool first = true;
  std::size_t rows = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> row = split(line, ',');
    // Only the first non-empty line after the header can be a role row. Any other line there is
    // treated as data and goes on to the checks below.
    if (first) {
      first = false;
      if (row[0] == "role") {
        for (std::size_t c = 1; c < row.size() && c < roles.size(); ++c) roles[c] = tarnova::parse_parameter_type(row[c]);
        continue;
      }
    }
    // Each row must be as wide as the header, because the cells go into one flat list that is
    // later copied into the matrix without row marks.
    if (row.size() != header.size()) fail("row " + std::to_string(rows + 1) + " has the wrong number of cells");
    for (const std::string& s : row) cells.push_back(parse_cell(s));
    ++rows;
  }
  std::vector<std::int64_t> ids{0};
  // Parameters are added in header order, so ids[c] belongs to column c; column 0, the design id,
  // keeps the 0 put in above.
  for (std::size_t c = 1; c < header.size(); ++c) ids.push_back(reg->add_parameter(header[c], roles[c]));
  DataMatrix m(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(header.size()));
  // The cells lie row after row, so this copy is right only while DataMatrix stores its values in
  // row-major order.
  std::copy(cells.begin(), cells.end(), m.data());
  return DataSet("bench", std::move(m), std::move(ids), reg);
}

// --huge-data: the generated data set's matrix in huge pages, advised before
// it is filled, as a data set allocated that way would be. Tells how much of
// the cost of a large data set is reading a matrix mapped in small pages.
bool g_huge_data = false;

DataSet generate(std::size_t n) {
  auto reg = std::make_shared<ParameterRegistry>();
  std::vector<std::int64_t> ids{0};
  for (const char* name : {"x", "y", "z", "w"}) ids.push_back(reg->add_parameter(name, ParameterType::DESIGN_VARIABLE));
  for (const char* name : {"g1|p", "g2|p"}) ids.push_back(reg->add_parameter(name, ParameterType::EVALUATION));
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> u(0.0, 10.0);
  std::normal_distribution<double> g(0.0, 1.0);
  DataMatrix m(static_cast<Eigen::Index>(n), 7);
  if (g_huge_data && !tarnova::large_arrays::advise_huge_pages(m.data(), static_cast<std::size_t>(m.size()) * sizeof(double)))
    std::fprintf(stderr, "tarnova-bench-expr: the data set's matrix could not be advised to huge pages\n");
  for (std::size_t i = 0; i < n; ++i) {
    const auto r = static_cast<Eigen::Index>(i);
    m(r, 0) = static_cast<double>(i + 1);
    m(r, 1) = u(rng);
    m(r, 2) = (rng() % 100 == 0) ? std::nan("") : u(rng);
    m(r, 3) = std::round(u(rng) * 1000.0) / 1000.0;  // three decimals
    m(r, 4) = std::floor(u(rng));                      // small integers
    m(r, 5) = g(rng);
    m(r, 6) = g(rng);
  }
  return DataSet("bench", std::move(m), std::move(ids), reg);
}

// Writes the names and then a role row, from which load_csv restores the parameter types; without
// it, every column would come back as an evaluation.
void write_csv(const DataSet& ds, const std::string& path) {
  std::ofstream out(path);
  if (!out) fail("cannot write " + path);
  out << "design_id";
  for (std::size_t c = 1; c < ds.column_ids().size(); ++c) out << ',' << ds.registry()->get_parameter(ds.column_ids()[c])->name;
  out << "\nrole";
  for (std::size_t c = 1; c < ds.column_ids().size(); ++c) out << ',' << tarnova::to_string(ds.registry()->get_parameter(ds.column_ids()[c])->type);
  out << '\n';
  char buf[32];
  for (Eigen::Index r = 0; r < ds.n_designs(); ++r) {
    for (Eigen::Index c = 0; c < ds.n_columns(); ++c) {
      const double v = ds.data()(r, c);
      if (c) out << ',';
      // NaN is written as an empty cell, which parse_cell turns back into NaN.
      if (!std::isnan(v)) {
        // 17 significant digits are enough to read back the identical double. The longest result,
        // with sign and three-digit exponent, has 24 characters and fits the buffer.
        std::snprintf(buf, sizeof buf, "%.17g", v);
        out << buf;
      }
    }
    out << '\n';
  }
}

struct Timing {
  double median;
  double min;
  long faults;  // minor page faults of the median run
};

// CPU time of this thread: on a machine shared with other work, wall-clock
// time mostly measures the other work.
double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A bijective mixer of 64 bits (the splitmix64 finaliser): every input bit
// reaches every output bit, so a hash chained through it tells apart
// vectors that differ in any bit of any value.
std::uint64_t mix(std::uint64_t z) {
  z += 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

long thread_minor_faults() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt;
}

// One untimed run first: the allocator's first answer for a size (fresh
// pages) is not what later evaluations of that size get.
template <class F>
Timing time_runs(int repeat, F&& f) {
  f();
  std::vector<std::pair<double, long>> t;
  for (int i = 0; i < repeat; ++i) {
    const long faults = thread_minor_faults();
    const double a = thread_seconds();
    f();
    const double secs = thread_seconds() - a;
    t.emplace_back(secs, thread_minor_faults() - faults);
  }
  std::sort(t.begin(), t.end());
  return {t[t.size() / 2].first, t[0].first, t[t.size() / 2].second};
}


std::vector<std::size_t> parse_sizes(const std::string& list) {
  std::vector<std::size_t> out;
  for (const std::string& cell : split(list, ',')) {
    const std::size_t n = cell.empty() ? 0 : std::stoull(cell);
    if (n == 0) fail("--designs takes positive counts, comma-separated");
    out.push_back(n);
  }
  if (out.empty()) fail("--designs takes positive counts, comma-separated");
  return out;
}

struct Line {
  bool is_calc;
  std::string expr;
};

std::vector<Line> read_expressions(const std::string& path) {
  std::ifstream in(path);
  if (!in) fail("cannot open " + path);
  std::vector<Line> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const bool is_calc = line.rfind("calc:", 0) == 0;
    const bool is_filter = line.rfind("filter:", 0) == 0;
    if (!is_calc && !is_filter) fail("expression line without calc: or filter: prefix: " + line);
    std::string expr = line.substr(is_calc ? 5 : 7);
    if (!expr.empty() && expr[0] == ' ') expr.erase(0, 1);
    out.push_back({is_calc, std::move(expr)});
  }
  return out;
}

// Times every expression over `ds`; returns the median ns per design of each.
std::vector<double> run_all(const DataSet& ds, const std::vector<Line>& lines, int repeat) {
  const double n = static_cast<double>(std::max<Eigen::Index>(ds.n_designs(), 1));
  std::printf("# %lld designs, %lld columns, median of %d runs\n", static_cast<long long>(ds.n_designs()),
              static_cast<long long>(ds.n_columns()), repeat);
  std::vector<double> medians;
  for (const Line& line : lines) {
    const std::string& expr = line.expr;
    std::string checksum, error;
    Timing secs{};
    if (line.is_calc) {
      tarnova::expression_calculator::EvaluationResult r;
      secs = time_runs(repeat, [&] { r = tarnova::expression_calculator::evaluate_expression(expr, ds); });
      std::size_t count = 0;
      double sum = 0.0;
      std::uint64_t hash = 0;
      for (double v : r.values) {
        if (!std::isnan(v)) ++count, sum += v;
        hash = mix(hash ^ std::bit_cast<std::uint64_t>(v));
      }
      char buf[96];
      std::snprintf(buf, sizeof buf, "count=%zu sum=%.10g bits=%016llx", count, sum,
                    static_cast<unsigned long long>(hash));
      checksum = buf;
      if (!r.errors.empty()) error = r.errors[0];
    } else {
      tarnova::expression_filter::EvaluationResult r;
      secs = time_runs(repeat, [&] { r = tarnova::expression_filter::evaluate_expression(expr, ds); });
      checksum = "selected=" + std::to_string(std::count(r.mask.begin(), r.mask.end(), true));
      if (!r.errors.empty()) error = r.errors[0];
    }
    std::printf("%s\t%.3f ns/design\t%s\t%s\t%s\tmin %.3f ns/design\t%.3f faults/1000 designs\n",
                line.is_calc ? "calc" : "filter", secs.median * 1e9 / n, checksum.c_str(), expr.c_str(),
                error.empty() ? "" : ("error: " + error).c_str(), secs.min * 1e9 / n,
                static_cast<double>(secs.faults) * 1000.0 / n);
    std::fflush(stdout);
    medians.push_back(secs.median * 1e9 / n);
  }
  return medians;
}

}  // namespace

int main(int argc, char** argv) {
  std::string csv, exprs, out_csv;
  std::vector<std::size_t> sizes;
  int repeat = 7;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) fail("missing value after " + a);
      return argv[++i];
    };
    if (a == "--csv") csv = next();
    else if (a == "--designs") sizes = parse_sizes(next());
    else if (a == "--expressions") exprs = next();
    else if (a == "--repeat") repeat = std::max(1, std::stoi(next()));
    else if (a == "--write-csv") out_csv = next();
    else if (a == "--huge-data") g_huge_data = true;
    else fail("unknown option " + a);
  }
  if (csv.empty() == sizes.empty()) fail("give either --csv FILE or --designs N[,N...]");
  if (!out_csv.empty() && sizes.size() > 1) fail("--write-csv takes one size");
  const std::vector<Line> lines = exprs.empty() ? std::vector<Line>{} : read_expressions(exprs);
  if (!csv.empty()) {
    const DataSet ds = load_csv(csv);
    if (!out_csv.empty()) write_csv(ds, out_csv);
    if (!exprs.empty()) run_all(ds, lines, repeat);
    return 0;
  }
  std::vector<std::vector<double>> medians;  // by size, then expression
  for (std::size_t n : sizes) {
    const DataSet ds = generate(n);
    if (!out_csv.empty()) write_csv(ds, out_csv);
    if (exprs.empty()) return 0;
    medians.push_back(run_all(ds, lines, repeat));
  }
  if (sizes.size() > 1) {
    std::printf("# median ns per design by size, and each size's over the first's (%zu designs)\n", sizes[0]);
    for (std::size_t e = 0; e < lines.size(); ++e) {
      std::printf("#");
      for (std::size_t k = 0; k < sizes.size(); ++k) std::printf("\t%zu: %.3f", sizes[k], medians[k][e]);
      for (std::size_t k = 1; k < sizes.size(); ++k) std::printf("\tx%.2f", medians[k][e] / medians[0][e]);
      std::printf("\t%s: %s\n", lines[e].is_calc ? "calc" : "filter", lines[e].expr.c_str());
    }
  }
  return 0;
}
