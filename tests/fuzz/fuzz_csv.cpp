// libFuzzer target for the CSV reader of CSV Import. The first three bytes
// choose the delimiter, the cell bound and the columns' roles; the rest is the
// CSV text. Whatever the text, the reader either gives a data set or refuses
// with a ValueError, the same read a few bytes at a time or in pieces, and a
// data set written back as CSV reads back the same.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "zalvek_tarnova/nodes/data_source/csv_import/csv_table.h"

namespace csv = tarnova::builtin::csv_import;

namespace {

const char kDelimiters[] = {',', ';', '\t', '|', ' '};
const std::uint64_t kFieldBounds[] = {csv::kDefaultMaxFieldBytes, 16, 64, 4096};

const std::atomic<bool> not_cancelled{false};

// Parses, or returns nothing when the reader refused the text as it should.
std::optional<tarnova::DataSet> read(const csv::CsvImportConfig& c, const std::string& text, std::uint64_t bound) {
  try {
    return csv::parse_csv(c, text, "fuzz", bound, not_cancelled);
  } catch (const tarnova::ValueError&) {
    return std::nullopt;
  }
}

std::string name_of(const tarnova::DataSet& ds, Eigen::Index column) {
  const auto* p = ds.registry()->get_parameter(ds.column_ids()[static_cast<std::size_t>(column)]);
  if (!p) std::abort();
  return p->name;
}

// The data set as CSV this reader must read back: every header quoted, NaN as
// "nan" (an empty cell would make a one-column row a blank line), numbers in
// their shortest exact form.
std::string as_csv(const tarnova::DataSet& ds, char delim) {
  std::string out;
  const auto& m = ds.data();
  for (Eigen::Index j = 1; j < m.cols(); ++j) {
    if (j > 1) out += delim;
    out += '"';
    for (char ch : name_of(ds, j)) out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    out += '"';
  }
  out += '\n';
  for (Eigen::Index i = 0; i < m.rows(); ++i) {
    for (Eigen::Index j = 1; j < m.cols(); ++j) {
      if (j > 1) out += delim;
      const double v = m(i, j);
      if (std::isnan(v)) {
        out += "nan";
        continue;
      }
      if (std::isinf(v)) {
        out += v > 0 ? "inf" : "-inf";
        continue;
      }
      char buf[32];
      const auto r = std::to_chars(buf, buf + sizeof buf, v);
      out.append(buf, r.ptr);
    }
    out += '\n';
  }
  return out;
}

// A data set as text that differs when any bit differs, or the failure's text.
std::string outcome_of(const std::function<tarnova::DataSet()>& parse) {
  try {
    const tarnova::DataSet ds = parse();
    std::string out;
    for (Eigen::Index j = 1; j < ds.data().cols(); ++j) out += name_of(ds, j) + '\0';
    out.append(reinterpret_cast<const char*>(ds.data().data()), static_cast<std::size_t>(ds.data().size()) * sizeof(double));
    return out;
  } catch (const tarnova::ValueError& e) {
    return std::string("error: ") + e.what();
  }
}

std::string outcome(const std::optional<tarnova::DataSet>& plain, const csv::CsvImportConfig& c,
                    const std::string& text, std::uint64_t bound) {
  if (plain) return outcome_of([&] { return *plain; });
  return outcome_of([&] { return csv::parse_csv(c, text, "fuzz", bound, not_cancelled); });
}

bool same_cell(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  csv::CsvImportConfig c;
  c.delimiter = std::string(1, kDelimiters[data[0] % std::size(kDelimiters)]);
  const std::uint64_t bound = kFieldBounds[data[1] % std::size(kFieldBounds)];
  const std::uint8_t roles = data[2];
  const std::string text(reinterpret_cast<const char*>(data + 3), size - 3);

  // Every column an evaluation.
  const auto plain = read(c, text, bound);
  // Read a few bytes at a time and in pieces: the same data set or the same failure.
  const std::string whole = outcome(plain, c, text, bound);
  if (whole != outcome_of([&] {
        std::size_t at = 0;
        const csv::CsvSource source = [&](char* into, std::size_t n) {
          n = std::min({n, std::size_t{1} + data[1] % 7, text.size() - at});
          std::memcpy(into, text.data() + at, n);
          at += n;
          return n;
        };
        return csv::read_csv(c, source, "fuzz", bound, not_cancelled, 1 + data[2] % 16);
      }) ||
      whole != outcome_of([&] { return csv::parse_csv(c, text, "fuzz", bound, not_cancelled, 2 + data[0] % 5); }))
    std::abort();
  if (!plain) return 0;
  const auto& m = plain->data();
  if (m.cols() < 2 || m.cols() != static_cast<Eigen::Index>(plain->column_ids().size())) std::abort();
  for (Eigen::Index i = 0; i < m.rows(); ++i)
    if (m(i, 0) != static_cast<double>(i + 1)) std::abort();

  // Written back and read again: the same names and cells.
  const auto again = read(c, as_csv(*plain, c.delimiter[0]), csv::kDefaultMaxFieldBytes);
  if (!again || again->data().rows() != m.rows() || again->data().cols() != m.cols()) std::abort();
  for (Eigen::Index j = 1; j < m.cols(); ++j) {
    if (name_of(*again, j) != name_of(*plain, j)) std::abort();
    for (Eigen::Index i = 0; i < m.rows(); ++i)
      if (!same_cell(again->data()(i, j), m(i, j))) std::abort();
  }

  // Roles from the third byte: an id column, variables with bounds,
  // objectives and constraints among the headers the text has.
  for (Eigen::Index j = 1; j < m.cols(); ++j) {
    const std::string name = name_of(*plain, j);
    switch ((roles >> (2 * ((j - 1) % 4))) & 3) {
      case 0:
        if (!c.id_column) c.id_column = name;
        break;
      case 1:
        c.variables.push_back(name);
        if (roles & 0x80) c.bounds[name] = tarnova::builtin::VariableBounds{-1.0, 1.0};
        break;
      case 2:
        c.objectives.push_back(name);
        break;
      default:
        c.constraints.push_back(name);
    }
  }
  try {
    c.check();
  } catch (const tarnova::ValueError&) {
    return 0;
  }
  if (const auto typed = read(c, text, bound)) {
    const Eigen::Index expected = m.cols() - (c.id_column ? 1 : 0);
    if (typed->data().cols() != expected || typed->data().rows() != m.rows()) std::abort();
  }
  return 0;
}
