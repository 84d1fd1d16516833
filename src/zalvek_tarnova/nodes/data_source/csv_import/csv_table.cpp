#include "csv_table.h"

#include <limits>

#include "zalvek_tarnova/platform/quoting.h"

namespace tarnova::builtin::csv_import {

namespace {

// The loops below check the cancel flag once per this much work, a few
// milliseconds of it at most.
constexpr std::uint64_t kBytesPerCheck = 256 * 1024;
constexpr std::uint64_t kCellsPerCheck = 16 * 1024;

// Cells and headers of the file as messages quote them: a cell may be as
// long as the file, and the file's contents are not the message's business.
std::string quoted_cell(std::string_view text) { return "'" + quoting::cut(text, quoting::kCellChars) + "'"; }

// Cells of CSV text: quoted cells may hold the delimiter, quotes ("") and
// line breaks. Each row remembers the line it starts on, for messages.
struct CsvRow {
  std::size_t line = 0;
  std::vector<std::string> cells;
};

// Splits the text into rows of cells and, in the same walk over its bytes,
// refuses what is not a text table: a NUL byte, a header row or a cell longer
// than `max_field` bytes.
std::vector<CsvRow> split_csv(const std::string& text, char delim, std::uint64_t max_field,
                              const std::atomic<bool>& cancelled) {
  std::vector<CsvRow> rows;
  CsvRow row;
  std::string cell;
  bool quoted = false, cell_started = false;
  std::size_t line = 1;
  std::size_t row_start = 0;  // offset of the row's first byte
  std::size_t cell_line = 1;  // the line the cell starts on
  row.line = 1;
  CancelCheck check(cancelled, kBytesPerCheck);
  auto where = [&](std::size_t at_line) {
    return "Line " + std::to_string(at_line) + ", cell " + std::to_string(row.cells.size() + 1) + ": ";
  };
  auto add = [&](char ch) {
    cell += ch;
    if (cell.size() > max_field)
      throw ValueError(where(cell_line) + "a cell longer than " + limit_text(max_field, "TARNOVA_MAX_CSV_FIELD_BYTES"));
  };
  auto end_cell = [&] {
    row.cells.push_back(std::move(cell));
    cell.clear();
    cell_line = line;
  };
  auto end_row = [&] {
    row.cells.push_back(std::move(cell));
    cell.clear();
    // Blank lines are skipped.
    if (!(row.cells.size() == 1 && blank(row.cells[0]))) rows.push_back(std::move(row));
    row = CsvRow{};
    cell_started = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    check();
    const char ch = text[i];
    if (ch == '\0')
      throw ValueError(where(line) + "a NUL byte at byte " + std::to_string(i + 1) +
                       " of the CSV; CSV must be text, not binary data");
    // The header row, the line break that ends it excluded; rows before it were blank.
    if (rows.empty() && i - row_start >= max_field && (quoted || (ch != '\n' && ch != '\r')))
      throw ValueError("Line " + std::to_string(row.line) + ": the header row is longer than " +
                       limit_text(max_field, "TARNOVA_MAX_CSV_FIELD_BYTES"));
    if (quoted) {
      if (ch == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          add('"');
          ++i;
        } else {
          quoted = false;
        }
      } else {
        if (ch == '\n') ++line;
        add(ch);
      }
      continue;
    }
    if (ch == '"' && blank(cell)) {
      quoted = true;
      cell.clear();
      cell_started = true;
    } else if (ch == delim) {
      end_cell();
    } else if (ch == '\n' || ch == '\r') {
      if (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      end_row();
      row.line = cell_line = ++line;
      row_start = i + 1;
    } else {
      add(ch);
      cell_started = true;
    }
  }
  if (quoted) throw ValueError("Line " + std::to_string(row.line) + ": a quoted cell is not closed");
  if (cell_started || !row.cells.empty() || !cell.empty()) end_row();
  return rows;
}

std::string trimmed(std::string s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

}  // namespace

std::string limit_text(std::uint64_t limit, const char* setting) {
  return "the limit of " + std::to_string(limit) + " bytes (" + setting + ")";
}

DataSet parse_csv(const CsvImportConfig& c, const std::string& text, const std::string& name,
                  std::uint64_t max_field, const std::atomic<bool>& cancelled) {
  std::vector<CsvRow> rows = split_csv(text, c.delimiter[0], max_field, cancelled);
  if (rows.empty()) throw ValueError("The CSV has no header row");
  // Counts cells over every loop below, the header's included.
  CancelCheck check(cancelled, kCellsPerCheck);
  std::vector<std::string> header;
  for (auto& h : rows[0].cells) {
    check();
    header.push_back(trimmed(h));
  }
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < header.size(); ++i) {
    check();
    if (header[i].empty()) throw ValueError("Header cell " + std::to_string(i + 1) + " is empty");
    if (!index.emplace(header[i], i).second) throw ValueError("Header " + quoted_cell(header[i]) + " appears twice");
  }
  std::vector<std::string> missing;
  auto need = [&](const std::string& n) {
    if (!index.count(n)) missing.push_back(quoted_cell(n));
  };
  if (c.id_column) need(*c.id_column);
  for (const auto* list : {&c.variables, &c.objectives, &c.constraints})
    for (const auto& n : *list) need(n);
  if (!missing.empty()) throw ValueError("Columns not in the CSV header: " + join(missing, ", "));

  // Columns in file order, each with its role.
  auto registry = std::make_shared<ParameterRegistry>();
  std::vector<std::int64_t> column_ids{0};
  std::vector<std::size_t> source;  // CSV cell of each data set column after the first
  auto listed = [](const std::vector<std::string>& l, const std::string& n) {
    return std::find(l.begin(), l.end(), n) != l.end();
  };
  for (std::size_t i = 0; i < header.size(); ++i) {
    check();
    const std::string& h = header[i];
    if (c.id_column && h == *c.id_column) continue;
    ParameterArgs args;
    ParameterType type = ParameterType::EVALUATION;
    if (listed(c.variables, h)) {
      type = ParameterType::DESIGN_VARIABLE;
      if (const VariableBounds* b = c.bounds.find(h)) {
        args.lower_bound = b->lower_bound;
        args.upper_bound = b->upper_bound;
      }
    }
    args.is_objective = listed(c.objectives, h);
    args.is_constraint = listed(c.constraints, h);
    column_ids.push_back(registry->add_parameter(h, type, std::move(args)));
    source.push_back(i);
  }

  const std::size_t n = rows.size() - 1;
  DataMatrix m(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(column_ids.size()));
  const std::optional<std::size_t> id_cell = c.id_column ? std::optional(index.at(*c.id_column)) : std::nullopt;
  auto cell_value = [&](const CsvRow& row, std::size_t r, std::size_t i) {
    check();
    const std::string& text = row.cells[i];
    if (blank(text)) return std::numeric_limits<double>::quiet_NaN();
    if (auto v = read_number(text)) return *v;
    throw ValueError("Row " + std::to_string(r + 1) + " (line " + std::to_string(row.line) + "), column " +
                     quoted_cell(header[i]) + ": " + quoted_cell(text) + " is not a number");
  };
  for (std::size_t r = 0; r < n; ++r) {
    check();
    const CsvRow& row = rows[r + 1];
    if (row.cells.size() != header.size())
      throw ValueError("Row " + std::to_string(r + 1) + " (line " + std::to_string(row.line) + ") has " +
                       std::to_string(row.cells.size()) + " cells, the header has " + std::to_string(header.size()));
    const auto R = static_cast<Eigen::Index>(r);
    if (id_cell) {
      const double id = cell_value(row, r, *id_cell);
      if (!std::isfinite(id))
        throw ValueError("Row " + std::to_string(r + 1) + " (line " + std::to_string(row.line) + "), column " +
                         quoted_cell(header[*id_cell]) + ": a design id is needed");
      m(R, 0) = id;
    } else {
      m(R, 0) = static_cast<double>(r + 1);
    }
    for (std::size_t k = 0; k < source.size(); ++k) m(R, static_cast<Eigen::Index>(k + 1)) = cell_value(row, r, source[k]);
  }
  return DataSet(name, std::move(m), std::move(column_ids), registry);
}

}  // namespace tarnova::builtin::csv_import
