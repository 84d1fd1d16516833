// CSV Import: a data set from CSV with a header row. The configuration says
// which column holds the design ids and which columns are variables,
// objectives and constraints; every other column is an evaluation.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "zalvek_tarnova/nodes/builtin_common.h"
#include "zalvek_tarnova/nodes/plugin.h"
#include "zalvek_tarnova/platform/environment.h"
#include "zalvek_tarnova/platform/quoting.h"
#include "zalvek_tarnova/tasks/compute.h"

namespace tarnova::builtin::csv_import {

void check_names(const std::vector<std::string>& names) {
  std::set<std::string> seen;
  for (const auto& n : names) {
    if (blank(n)) throw ValueError("Column names must not be empty");
    if (!seen.insert(n).second) throw ValueError("Column '" + n + "' is listed twice");
  }
}

struct CsvImportConfig : ConfigRecord<CsvImportConfig> {
  std::optional<std::string> path;
  std::optional<std::string> text;
  std::string delimiter = ",";
  std::optional<std::string> id_column;
  std::vector<std::string> variables;
  std::vector<std::string> objectives;
  std::vector<std::string> constraints;
  records::OrderedMap<VariableBounds> bounds;
  std::optional<std::string> dataset_name;

  // What field rules cannot see: one source, one role per column, bounds of
  // variables only. Without a source the node can be configured but not run.
  void check() const {
    if (path && text) throw ValueError("Give either 'path' (a CSV file) or 'text' (inline CSV), not both");
    std::map<std::string, std::string> role;
    auto claim = [&role](const std::string& name, const std::string& what) {
      auto [it, added] = role.emplace(name, what);
      if (!added) throw ValueError("Column '" + name + "' cannot be both " + it->second + " and " + what);
    };
    if (id_column) claim(*id_column, "the design id");
    for (const auto& n : variables) claim(n, "a variable");
    for (const auto& n : objectives) claim(n, "an objective");
    for (const auto& n : constraints) claim(n, "a constraint");
    for (const auto& [name, b] : bounds)
      if (std::find(variables.begin(), variables.end(), name) == variables.end())
        throw ValueError("Bounds are given for '" + name + "', which is not among the variables");
  }

  static const records::RecordDef<CsvImportConfig>& record_def() {
    static const auto def =
        records::RecordDef<CsvImportConfig>("CsvImportConfig", "A data set read from CSV")
            .base<NodeConfig>()
            .field("path", &CsvImportConfig::path,
                   {.description = "Path of the CSV file on the machine running the service; give this or 'text'",
                    .rules = {[](const std::optional<std::string>& p) {
                      if (p) refuse_nul(*p);
                    }}})
            .field("text", &CsvImportConfig::text, {.description = "The CSV content itself; give this or 'path'"})
            .field("delimiter", &CsvImportConfig::delimiter,
                   {.description = "The single character between cells, e.g. \",\", \";\" or \"\\t\"",
                    .rules = {[](const std::string& d) {
                      if (d.size() != 1 || d == "\"" || d == "\n" || d == "\r")
                        throw ValueError("Delimiter must be one character other than a quote or a line break");
                    }}})
            .field("id_column", &CsvImportConfig::id_column,
                   {.description = "Header of the column holding the design ids; without it designs are numbered "
                                   "1..n in file order"})
            .field("variables", &CsvImportConfig::variables,
                   {.description = "Headers of the design-variable columns", .rules = {check_names}})
            .field("objectives", &CsvImportConfig::objectives,
                   {.description = "Headers of the objective columns (evaluations marked as objectives)",
                    .rules = {check_names}})
            .field("constraints", &CsvImportConfig::constraints,
                   {.description = "Headers of the constraint columns (evaluations marked as constraints)",
                    .rules = {check_names}})
            .field("bounds", &CsvImportConfig::bounds,
                   {.description = "Optional bounds per variable, keyed by its header; variables without an "
                                   "entry have none",
                    .rules = {check_bounds_map}})
            .field("dataset_name", &CsvImportConfig::dataset_name,
                   {.description = "Name of the data set; default: the file name, or \"CSV data\" for text"});
    return def;
  }
};

// The largest file read unless TARNOVA_MAX_IMPORT_BYTES says otherwise.
constexpr std::uint64_t kDefaultMaxImportBytes = std::uint64_t{4} << 30;
// The longest header row and the longest cell unless TARNOVA_MAX_CSV_FIELD_BYTES
// says otherwise. A file of one huge line (a log, a binary without NUL bytes)
// is no table, and as a header it would become a column name the size of the file.
constexpr std::uint64_t kDefaultMaxFieldBytes = std::uint64_t{1} << 20;
// The loops below check the cancel flag once per this much work, a few
// milliseconds of it at most.
constexpr std::uint64_t kBytesPerCheck = 256 * 1024;
constexpr std::uint64_t kCellsPerCheck = 16 * 1024;

std::string limit_text(std::uint64_t limit, const char* setting = "TARNOVA_MAX_IMPORT_BYTES") {
  return "the limit of " + std::to_string(limit) + " bytes (" + setting + ")";
}

// The contents of a CSV file of at most `limit` bytes. Opening does not block
// (a pipe without a writer would hold a compute thread for good), and the
// kind of file is checked on the open descriptor, after links are resolved,
// so that it cannot change between the check and the read.
std::string read_file(const std::string& path, std::uint64_t limit, const std::atomic<bool>& cancelled) {
  FileHandle fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd) {
    // A socket cannot be opened at all; say what it is rather than that it failed.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) throw not_a_regular_file(path, st.st_mode);
    throw ValueError("Cannot open CSV file '" + path + "'");
  }
  if (::fstat(fd.get(), &st) != 0) throw ValueError("Cannot open CSV file '" + path + "'");
  if (!S_ISREG(st.st_mode)) throw not_a_regular_file(path, st.st_mode);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > limit)
    throw ValueError("CSV file '" + path + "' has " + std::to_string(size) + " bytes, more than " + limit_text(limit));
  if (!make_blocking(fd)) throw ValueError("Cannot open CSV file '" + path + "'");

  std::string text;
  text.reserve(static_cast<std::size_t>(size));
  std::vector<char> chunk(4u << 20);
  for (;;) {
    if (cancelled) throw CancelledException();
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ValueError("Reading CSV file '" + path + "' failed: " + std::strerror(errno));
    if (n == 0) return text;
    if (text.size() + static_cast<std::uint64_t>(n) > limit)
      throw ValueError("CSV file '" + path + "' grew past " + limit_text(limit) + " while being read");
    text.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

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

class CsvImportNode : public BuiltinNode {
 public:
  CsvImportNode(std::string id, std::shared_ptr<const NodeConfig> cfg, std::optional<std::string> wf)
      : BuiltinNode(std::move(id), std::move(cfg), std::move(wf)) {
    config_as<CsvImportConfig>().check();
  }

  PortSchema get_input_schema() const override { return {}; }
  PortSchema get_output_schema() const override { return {{"output", port::DataSet()}}; }

 protected:
  awaitable<NodeOutputs> _execute_impl(const NodeInputs&) override {
    const auto& c = config_as<CsvImportConfig>();
    c.check();
    if (!c.path && !c.text) throw ValueError("Give either 'path' (a CSV file) or 'text' (inline CSV)");
    const std::uint64_t limit =
        c.path ? byte_count_from_env("TARNOVA_MAX_IMPORT_BYTES").value_or(kDefaultMaxImportBytes) : 0;
    const std::uint64_t max_field =
        byte_count_from_env("TARNOVA_MAX_CSV_FIELD_BYTES").value_or(kDefaultMaxFieldBytes);
    update_progress(0.0, "Reading CSV");
    auto work = [c, limit, max_field](const std::atomic<bool>& cancelled) {
      std::string text;
      std::string name = c.dataset_name.value_or("CSV data");
      if (c.path) {
        text = read_file(*c.path, limit, cancelled);
        if (!c.dataset_name) name = std::filesystem::path(*c.path).stem().string();
      } else {
        text = *c.text;
      }
      return parse_csv(c, text, name, max_field, cancelled);
    };
    DataSet ds = co_await run_off_loop(std::move(work));
    check_cancellation();
    co_return single_output(std::make_shared<const DataSet>(std::move(ds)));
  }
};

TARNOVA_CONFIG_CLASS(CsvImportConfig);
TARNOVA_NODE_CLASS(CsvImportNode);

}  // namespace tarnova::builtin::csv_import
