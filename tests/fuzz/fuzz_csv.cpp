// libFuzzer target for the CSV reader of CSV Import. The first three bytes
// choose the delimiter, the cell bound and the columns' roles; the rest is the
// CSV text. Whatever the text, the reader either gives a data set or refuses
// with a ValueError, and a data set written back as CSV reads back the same.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zalvek_tarnova/nodes/data_source/csv_import/csv_table.h"

namespace csv = tarnova::builtin::csv_import;

namespace {

const char kDelimiters[] = {',', ';', '\t', '|', ' '};
const std::uint64_t kFieldBounds[] = {csv::kDefaultMaxFieldBytes, 16, 64, 4096};

// Parses, or returns nothing when the reader refused the text as it should.
std::optional<tarnova::DataSet> read(const csv::CsvImportConfig& c, const std::string& text, std::uint64_t bound) {
  static const std::atomic<bool> not_cancelled{false};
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
