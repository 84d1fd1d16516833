#include "csv_table.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "zalvek_tarnova/models/domain.h"
#include "zalvek_tarnova/platform/quoting.h"

namespace tarnova::builtin::csv_import {

namespace {

// The loops below check the cancel flag once per this much work, a few
// milliseconds of it at most.
constexpr std::uint64_t kBytesPerCheck = 256 * 1024;
constexpr std::uint64_t kCellsPerCheck = 16 * 1024;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Cells and headers of the file as messages quote them: a cell may be as
// long as the file, and the file's contents are not the message's business.
std::string quoted_cell(std::string_view text) { return "'" + quoting::cut(text, quoting::kCellChars) + "'"; }

std::string field_limit(std::uint64_t max_field) { return limit_text(max_field, "TARNOVA_MAX_CSV_FIELD_BYTES"); }

std::string trimmed(std::string s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// What is wrong with the rows, noted where it is found and put into words at
// the end, when the line and the row it is on are known: a piece of the text
// counts its lines and rows from its own start.
struct Fault {
  enum Kind { kOk, kNul, kLongCell, kUnclosed, kCellCount, kNotANumber, kNoId, kUnknownLevel } kind = kOk;
  std::size_t line = 0;    // lines before it in the walk
  std::size_t row = 0;     // data rows before it in the walk
  std::size_t cell = 0;    // the cell (from 0), or the row's number of cells
  std::uint64_t byte = 0;  // a NUL byte's offset in the CSV
  std::string text;        // the cell that is not a number (or no level), as messages quote it
  explicit operator bool() const { return kind != kOk; }
};

// Raised out of a walk over rows by what makes the text no table: a NUL byte,
// a cell above the limit, a quoted cell still open at the end. Such a fault
// wins over every other, wherever it is, and ends the walk.
struct NotATable {
  NotATable(Fault::Kind kind, std::size_t line, std::size_t cell = 0, std::uint64_t byte = 0) {
    fault.kind = kind;
    fault.line = line;
    fault.cell = cell;
    fault.byte = byte;
  }
  Fault fault;
};

// Raised by a piece that holds more rows than its line breaks allow: it did
// not start at a row (its cut fell inside a quoted cell).
struct PieceOverflow {};

// The header row: the first row that is not blank.
struct Header {
  std::vector<std::string> cells;
  std::size_t end = 0;   // offset of the first byte after it
  std::size_t line = 1;  // the line the rows after it start on
};

// Reads the header row of `text`, which starts at the CSV's first byte, with
// the same rules as the rows and a bound on the whole row. False when the
// bytes end before the row does and more may come (`at_end` false). A NUL
// byte, a cell or header row above the limit, an unclosed quote or a text
// without a header raise a ValueError: nothing before them is wrong.
bool scan_header(std::string_view text, bool at_end, char delim, std::uint64_t max_field, CancelCheck& check,
                 Header& out) {
  std::vector<std::string> cells;
  std::string cell;
  bool quoted = false;
  std::size_t line = 1, row_line = 1, cell_line = 1;
  std::size_t row_start = 0;  // offset of the row's first byte
  const std::size_t n = text.size();
  auto where = [&](std::size_t at_line) {
    return "Line " + std::to_string(at_line) + ", cell " + std::to_string(cells.size() + 1) + ": ";
  };
  auto add = [&](char ch) {
    cell += ch;
    if (cell.size() > max_field) throw ValueError(where(cell_line) + "a cell longer than " + field_limit(max_field));
  };
  auto end_row = [&](std::size_t end, std::size_t next_line) {
    cells.push_back(std::move(cell));
    cell.clear();
    // Blank lines are skipped.
    if (cells.size() == 1 && blank(cells[0])) {
      cells.clear();
      return false;
    }
    out.cells = std::move(cells);
    out.end = end;
    out.line = next_line;
    return true;
  };
  for (std::size_t i = 0;; ++i) {
    if (i == n) {
      if (!at_end) return false;
      if (quoted) throw ValueError("Line " + std::to_string(row_line) + ": a quoted cell is not closed");
      if (end_row(n, line)) return true;
      throw ValueError("The CSV has no header row");
    }
    check();
    const char ch = text[i];
    if (ch == '\0')
      throw ValueError(where(line) + "a NUL byte at byte " + std::to_string(i + 1) +
                       " of the CSV; CSV must be text, not binary data");
    // The header row, the line break that ends it excluded; rows before it were blank.
    if (i - row_start >= max_field && (quoted || (ch != '\n' && ch != '\r')))
      throw ValueError("Line " + std::to_string(row_line) + ": the header row is longer than " +
                       field_limit(max_field));
    if (quoted) {
      if (ch == '"') {
        if (i + 1 == n && !at_end) return false;
        if (i + 1 < n && text[i + 1] == '"') {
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
    } else if (ch == delim) {
      cells.push_back(std::move(cell));
      cell.clear();
      cell_line = line;
    } else if (ch == '\n' || ch == '\r') {
      if (ch == '\r') {
        if (i + 1 == n && !at_end) return false;
        if (i + 1 < n && text[i + 1] == '\n') ++i;
      }
      row_line = cell_line = ++line;
      row_start = i + 1;
      if (end_row(i + 1, line)) return true;
    } else {
      add(ch);
    }
  }
}

// What the header decided, read by every walk over the rows.
struct Table {
  char delim = ',';
  // Whether a number can end only at a delimiter: one that a number may
  // hold (a digit, a letter of "nan", a sign...) needs the careful way.
  bool fast = true;
  std::uint64_t max_field = 0;
  std::vector<std::string> header;  // trimmed
  std::vector<std::size_t> dest;    // matrix column of each header cell
  std::optional<std::size_t> id_cell;
  std::vector<std::int64_t> column_ids{0};
  std::shared_ptr<ParameterRegistry> registry;
  // How each header cell reads text: not at all (a number column), as the
  // level names of a categorical variable in order of first appearance, or
  // as one of the levels configured for it.
  enum Text : std::uint8_t { kNumbers, kFoundLevels, kGivenLevels };
  std::vector<Text> text;
  std::vector<std::unordered_map<std::string, double>> given;  // per cell, for kGivenLevels
  // What is wrong with the header: said once the rows are known to be a table.
  std::optional<std::string> fault;

  std::size_t width() const { return column_ids.size(); }

  // The message of `f` for a walk whose first line is `line0` and before
  // whose first row `row0` data rows came.
  std::string message(const Fault& f, std::size_t line0, std::size_t row0) const {
    const std::string line = std::to_string(line0 + f.line);
    const std::string row = "Row " + std::to_string(row0 + f.row + 1) + " (line " + line + ")";
    switch (f.kind) {
      case Fault::kNul:
        return "Line " + line + ", cell " + std::to_string(f.cell + 1) + ": a NUL byte at byte " +
               std::to_string(f.byte + 1) + " of the CSV; CSV must be text, not binary data";
      case Fault::kLongCell:
        return "Line " + line + ", cell " + std::to_string(f.cell + 1) + ": a cell longer than " +
               field_limit(max_field);
      case Fault::kUnclosed:
        return "Line " + line + ": a quoted cell is not closed";
      case Fault::kCellCount:
        return row + " has " + std::to_string(f.cell) + " cells, the header has " + std::to_string(header.size());
      case Fault::kNotANumber:
        return row + ", column " + quoted_cell(header[f.cell]) + ": " + f.text + " is not a number";
      case Fault::kNoId:
        return row + ", column " + quoted_cell(header[f.cell]) + ": a design id is needed";
      case Fault::kUnknownLevel:
        return row + ", column " + quoted_cell(header[f.cell]) + ": " + f.text + " is not one of its levels";
      case Fault::kOk:
        break;
    }
    return "";
  }
};

Table make_table(const CsvImportConfig& c, std::vector<std::string> cells, std::uint64_t max_field,
                 const std::atomic<bool>& cancelled) {
  Table t;
  t.delim = c.delimiter[0];
  t.fast = !std::isalnum(static_cast<unsigned char>(t.delim)) && std::strchr(".+-()_", t.delim) == nullptr;
  t.max_field = max_field;
  // Counts cells over every loop below.
  CancelCheck check(cancelled, kCellsPerCheck);
  for (auto& h : cells) {
    check();
    t.header.push_back(trimmed(std::move(h)));
  }
  const auto& header = t.header;
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < header.size(); ++i) {
    check();
    if (header[i].empty()) {
      t.fault = "Header cell " + std::to_string(i + 1) + " is empty";
      return t;
    }
    if (!index.emplace(header[i], i).second) {
      t.fault = "Header " + quoted_cell(header[i]) + " appears twice";
      return t;
    }
  }
  std::vector<std::string> missing;
  auto need = [&](const std::string& n) {
    if (!index.count(n)) missing.push_back(quoted_cell(n));
  };
  if (c.id_column) need(*c.id_column);
  for (const auto* list : {&c.variables, &c.objectives, &c.constraints})
    for (const auto& n : *list) need(n);
  if (!missing.empty()) {
    t.fault = "Columns not in the CSV header: " + join(missing, ", ");
    return t;
  }

  // Columns in file order, each with its role.
  t.registry = std::make_shared<ParameterRegistry>();
  if (c.id_column) t.id_cell = index.at(*c.id_column);
  auto listed = [](const std::vector<std::string>& l, const std::string& n) {
    return std::find(l.begin(), l.end(), n) != l.end();
  };
  t.dest.assign(header.size(), 0);
  t.text.assign(header.size(), Table::kNumbers);
  t.given.resize(header.size());
  for (std::size_t i = 0; i < header.size(); ++i) {
    check();
    const std::string& h = header[i];
    if (t.id_cell == i) continue;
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
    if (const auto* levels = c.levels.find(h)) {
      // A column with its levels given is a categorical variable, and
      // every cell in it a level's name, even one that looks like a number.
      type = ParameterType::DESIGN_VARIABLE;
      VariableDomain d{DomainKind::categorical, *levels};
      d.write_to(args.metadata);
      args.lower_bound = 0;
      args.upper_bound = static_cast<double>(levels->size()) - 1;
      t.text[i] = Table::kGivenLevels;
      for (std::size_t k = 0; k < levels->size(); ++k) t.given[i].emplace((*levels)[k], static_cast<double>(k));
    } else if (!args.is_objective && !args.is_constraint && !c.bounds.find(h)) {
      t.text[i] = Table::kFoundLevels;
    }
    t.dest[i] = t.column_ids.size();
    t.column_ids.push_back(t.registry->add_parameter(h, type, std::move(args)));
  }
  return t;
}

// The texts a walk found in a column read as level names, each coded by
// its first appearance in the walk, and whether the column held numbers too.
struct FoundLevels {
  std::unordered_map<std::string, double> code;
  std::vector<std::string> names;
  bool numbers = false;
  bool too_many = false;
  Fault first;  // where the first text is, as a cell that is not a number
};

// A wrong row of the whole CSV: its row from 0 and what to say.
struct WrongRow {
  std::size_t row = 0;
  std::string message;
};

// A walk over data rows: finds their cells and puts their numbers into rows
// of the matrix. Notes the first row that is wrong (too few or too many
// cells, a cell that is not a number, no design id) and from there on only
// checks that the rest is a table; raises NotATable at what is not.
class RowWalk {
 public:
  explicit RowWalk(const Table& t)
      : found(t.header.size()), t_(t), values_(!t.fault), scratch_(t.width()), numbers_(t.header.size()) {}

  // Where the rows go: `capacity` rows of the table's width at `out`, the
  // first numbered `first_row + 1` when the CSV has no id column. With
  // `growable` the matrix grows as rows come (and `out` moves); without,
  // a walk that finds more rows raises PieceOverflow.
  double* out = nullptr;
  std::size_t capacity = 0;
  DataMatrix* growable = nullptr;
  std::size_t first_row = 0;
  // The CSV's first byte lies `offset` bytes before `base`'s.
  const char* base = nullptr;
  std::uint64_t offset = 0;

  std::size_t line = 0;  // line breaks passed
  std::size_t rows = 0;  // data rows passed, blank lines not counted
  Fault fault;           // the first wrong row
  std::vector<FoundLevels> found;  // per header cell

  // What the walk found per column, once it has ended.
  std::vector<FoundLevels> take_found() {
    for (std::size_t i = 0; i < found.size(); ++i) found[i].numbers = numbers_[i] != 0;
    return std::move(found);
  }

  // Walks the rows that start in [p, stop) of the bytes up to `e`, and
  // returns where the next row starts. When the bytes end inside a row and
  // more may come (`at_end` false), returns that row's start, as if it had
  // not been seen.
  const char* run(const char* p, const char* stop, const char* e, bool at_end, CancelCheck& check) {
    const std::size_t cells = t_.header.size(), width = t_.width();
    const char delim = t_.delim;
    while (p < stop) {
      const char* const row = p;
      const std::size_t row_line = line;
      double* slot = nullptr;
      if (values_) {
        if (rows == capacity && growable) grow();
        slot = rows < capacity ? out + rows * width : scratch_.data();
      }
      std::size_t cell = 0, bad = kNone;
      bool first_blank = false, id_bad = false;
      for (;;) {
        const char* const start = p;
        const bool store = values_ && cell < cells;
        const char* term = nullptr;
        double v = kNaN;
        bool blank_cell = false;
        Step step = kSlow;
        // Every cell of a column with given levels is a name, even "1".
        if (store && t_.fast && t_.text[cell] != Table::kGivenLevels)
          step = fast_cell(start, e, at_end, term, v, blank_cell);
        if (step == kDone && !blank_cell) numbers_[cell] = 1;
        if (step == kMore) {
          line = row_line;
          return row;
        }
        if (step == kSlow) {
          term = slow_cell(start, e, at_end, cell, row_line);
          if (!term) {
            line = row_line;
            return row;
          }
          blank_cell = blank(content_);
          if (store && !blank_cell) {
            if (t_.text[cell] == Table::kGivenLevels) {
              const auto it = t_.given[cell].find(trimmed(content_));
              if (it != t_.given[cell].end()) {
                v = it->second;
              } else if (bad == kNone) {
                bad = cell;
                bad_kind_ = Fault::kUnknownLevel;
                bad_text_ = quoted_cell(trimmed(content_));
              }
            } else if (auto x = read_number(content_)) {
              v = *x;
              numbers_[cell] = 1;
            } else if (t_.id_cell == cell) {
              id_bad = true;
              id_text_ = quoted_cell(content_);
            } else if (t_.text[cell] == Table::kFoundLevels) {
              FoundLevels& f = found[cell];
              if (!f.first) {
                f.first.kind = Fault::kNotANumber;
                f.first.row = rows;
                f.first.line = row_line;
                f.first.cell = cell;
                f.first.text = quoted_cell(content_);
              }
              v = level_code(f, trimmed(content_));
            } else if (bad == kNone) {
              bad = cell;
              bad_kind_ = Fault::kNotANumber;
              bad_text_ = quoted_cell(content_);
            }
          }
        }
        if (store) slot[t_.dest[cell]] = v;
        if (cell == 0) first_blank = blank_cell;
        ++cell;
        check(static_cast<std::uint64_t>(term - start) + 1);
        if (term == e) {
          p = e;
          break;
        }
        const char ch = *term;
        if (ch == delim) {
          p = term + 1;
          continue;
        }
        if (ch == '\r') {
          if (term + 1 == e && !at_end) {
            line = row_line;
            return row;
          }
          p = term + 1 < e && term[1] == '\n' ? term + 2 : term + 1;
        } else {
          p = term + 1;
        }
        ++line;
        break;
      }
      // Blank lines are skipped.
      if (cell == 1 && first_blank) continue;
      if (values_) {
        Fault f;
        f.row = rows;
        f.line = row_line;
        if (cell != cells) {
          f.kind = Fault::kCellCount;
          f.cell = cell;
        } else if (id_bad) {
          f.kind = Fault::kNotANumber;
          f.cell = *t_.id_cell;
          f.text = std::move(id_text_);
        } else if (t_.id_cell && !std::isfinite(slot[0])) {
          f.kind = Fault::kNoId;
          f.cell = *t_.id_cell;
        } else if (bad != kNone) {
          f.kind = bad_kind_;
          f.cell = bad;
          f.text = std::move(bad_text_);
        } else {
          if (slot == scratch_.data()) throw PieceOverflow{};
          if (!t_.id_cell) slot[0] = static_cast<double>(first_row + rows + 1);
        }
        if (f) {
          fault = std::move(f);
          values_ = false;
        }
      }
      ++rows;
    }
    return p;
  }

 private:
  enum Step { kDone, kMore, kSlow };

  static bool is_blank(char ch, char delim) { return (ch == ' ' || ch == '\t') && ch != delim; }

  // The code of level `name` in this walk; a new one takes the next code.
  // Past the limit the column is noted as holding too many and reads as missing.
  static double level_code(FoundLevels& f, std::string name) {
    if (const auto it = f.code.find(name); it != f.code.end()) return it->second;
    if (f.names.size() == kMaxCsvLevels) {
      f.too_many = true;
      return kNaN;
    }
    const auto code = static_cast<double>(f.names.size());
    f.names.push_back(name);
    f.code.emplace(std::move(name), code);
    return code;
  }
  bool ends_cell(char ch) const { return ch == t_.delim || ch == '\n' || ch == '\r'; }

  // A cell of blanks, a number and blanks, or a quoted number, read in
  // place: its value is that of read_number of the cell. kSlow for anything
  // else (and whenever in doubt), kMore when the bytes end before the cell
  // may have.
  Step fast_cell(const char* p, const char* e, bool at_end, const char*& term, double& v, bool& blank_cell) const {
    const char delim = t_.delim;
    const char* q = p;
    while (q < e && is_blank(*q, delim)) ++q;
    if (static_cast<std::uint64_t>(q - p) > t_.max_field) return kSlow;
    if (q == e || ends_cell(*q)) {
      if (q == e && !at_end) return kMore;
      term = q;
      v = kNaN;
      blank_cell = true;
      return kDone;
    }
    if (*q == '"') {
      const char* open = q + 1;
      const auto* close = static_cast<const char*>(std::memchr(open, '"', static_cast<std::size_t>(e - open)));
      if (!close || close + 1 == e || !ends_cell(close[1])) return kSlow;
      const std::string_view inner(open, static_cast<std::size_t>(close - open));
      // A blank quoted cell may hold line breaks, and a quote after it opens another.
      if (inner.size() > t_.max_field || blank(inner)) return kSlow;
      // A number has no NUL byte and no line break.
      const auto x = read_number(inner);
      if (!x) return kSlow;
      term = close + 1;
      v = *x;
      return kDone;
    }
    const char* r = q;
    bool negative = false;
    if (*r == '+' || *r == '-') {
      negative = *r == '-';
      ++r;
      if (r < e && (*r == '+' || *r == '-')) return kSlow;
    }
    double x = 0.0;
    const auto [end, ec] = std::from_chars(r, e, x);
    if (ec != std::errc()) return kSlow;
    const char* t = end;
    while (t < e && is_blank(*t, delim)) ++t;
    if (t == e) {
      if (!at_end) return kMore;
    } else if (!ends_cell(*t)) {
      return kSlow;
    }
    if (static_cast<std::uint64_t>(t - p) > t_.max_field) return kSlow;
    term = t;
    v = negative ? -x : x;
    return kDone;
  }

  // Any cell, byte by byte: quoted parts may hold the delimiter, quotes ("")
  // and line breaks. Leaves the cell's text in content_ and returns the
  // delimiter or line break after it (or `e` at the end of the CSV); null
  // when the bytes end before the cell may have.
  const char* slow_cell(const char* p, const char* e, bool at_end, std::size_t cell, std::size_t row_line) {
    content_.clear();
    bool quoted = false;
    const std::size_t cell_line = line;
    auto add = [&](char ch) {
      content_ += ch;
      if (content_.size() > t_.max_field) throw NotATable(Fault::kLongCell, cell_line, cell);
    };
    for (const char* q = p;; ++q) {
      if (q == e) {
        if (!at_end) return nullptr;
        if (quoted) throw NotATable(Fault::kUnclosed, row_line);
        return e;
      }
      const char ch = *q;
      if (ch == '\0')
        throw NotATable(Fault::kNul, line, cell, offset + static_cast<std::uint64_t>(q - base));
      if (quoted) {
        if (ch == '"') {
          if (q + 1 == e && !at_end) return nullptr;
          if (q + 1 < e && q[1] == '"') {
            add('"');
            ++q;
          } else {
            quoted = false;
          }
        } else {
          if (ch == '\n') ++line;
          add(ch);
        }
        continue;
      }
      if (ch == '"' && blank(content_)) {
        quoted = true;
        content_.clear();
      } else if (ends_cell(ch)) {
        return q;
      } else {
        add(ch);
      }
    }
  }

  void grow() {
    const std::size_t more = std::max<std::size_t>(1024, capacity * 2);
    // Row-major with the same width: the allocator moves (or extends) the
    // block, which for a large one is a remapping of pages, not a copy.
    growable->conservativeResize(static_cast<Eigen::Index>(more), static_cast<Eigen::Index>(t_.width()));
    out = growable->data();
    capacity = more;
  }

  const Table& t_;
  bool values_;
  std::vector<double> scratch_;  // a row that has no place (yet)
  std::string content_;          // a cell read the careful way
  std::string id_text_, bad_text_;
  Fault::Kind bad_kind_ = Fault::kNotANumber;
  std::vector<std::uint8_t> numbers_;  // per header cell: whether it held a number
};

// Line breaks in [p, e): '\n', and '\r' not followed by '\n' (`e` may be
// read). Each row after the first of a range starts after one.
std::size_t count_breaks(const char* p, const char* e, const char* text_end, const std::atomic<bool>& cancelled) {
  std::size_t n = 0;
  CancelCheck check(cancelled, kBytesPerCheck);
  const char* q = p;
#if defined(__SSE2__)
  const __m128i nl = _mm_set1_epi8('\n');
  while (e - q >= 16) {
    // Up to 255 blocks of 16 bytes into byte-wise counters, then their sum.
    const std::size_t blocks = std::min<std::size_t>(255, static_cast<std::size_t>(e - q) / 16);
    __m128i acc = _mm_setzero_si128();
    for (std::size_t b = 0; b < blocks; ++b, q += 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
      acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(x, nl));
    }
    const __m128i sums = _mm_sad_epu8(acc, _mm_setzero_si128());
    n += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
         static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
    check(blocks * 16);
  }
#endif
  for (; q < e; ++q) n += *q == '\n';
  for (const char* r = p; (r = static_cast<const char*>(std::memchr(r, '\r', static_cast<std::size_t>(e - r))));
       ++r)
    if (r + 1 == text_end || r[1] != '\n') ++n;
  return n;
}

// The levels of the text columns over every walk, in the walks' order: a
// level's code is its first appearance in the whole CSV.
class MergedLevels {
 public:
  explicit MergedLevels(const Table& t) : t_(t), all_(t.header.size()) {}

  // Adds what a walk found and renumbers its codes in its `rows` rows at
  // `at` (none when they are not kept); the walk's first line is `line0`
  // and `row0` data rows came before it.
  void add(std::vector<FoundLevels> found, double* at, std::size_t rows, std::size_t line0, std::size_t row0) {
    const std::size_t width = t_.width();
    for (std::size_t cell = 0; cell < found.size(); ++cell) {
      FoundLevels& f = found[cell];
      Column& a = all_[cell];
      a.numbers = a.numbers || f.numbers;
      a.too_many = a.too_many || f.too_many;
      if (f.names.empty()) continue;
      if (!a.first) a.first = WrongRow{row0 + f.first.row, t_.message(f.first, line0, row0)};
      std::vector<double> to(f.names.size());
      bool same = true;
      for (std::size_t k = 0; k < f.names.size(); ++k) {
        auto [it, added] = a.code.emplace(f.names[k], static_cast<double>(a.names.size()));
        if (added) a.names.push_back(f.names[k]);
        to[k] = it->second;
        same = same && to[k] == static_cast<double>(k);
      }
      if (a.names.size() > kMaxCsvLevels) a.too_many = true;
      // A column of numbers and texts is refused by check(): its cells are no codes.
      if (same || !at || a.numbers) continue;
      double* v = at + t_.dest[cell];
      for (std::size_t r = 0; r < rows; ++r, v += width)
        if (*v >= 0 && *v < static_cast<double>(to.size())) *v = to[static_cast<std::size_t>(*v)];
    }
  }

  // Raises the first wrong row, `wrong` or a text in a column of numbers
  // (which, as before columns of texts were read, is not a number), and
  // then what is wrong with a column as a whole.
  void check(const std::optional<WrongRow>& wrong) const {
    const WrongRow* first = wrong ? &*wrong : nullptr;
    for (const auto& a : all_)
      if (a.numbers && a.first && (!first || a.first->row < first->row)) first = &*a.first;
    if (first) throw ValueError(first->message);
    for (std::size_t cell = 0; cell < all_.size(); ++cell)
      if (all_[cell].too_many)
        throw ValueError("Column " + quoted_cell(t_.header[cell]) + " holds more than " +
                         std::to_string(kMaxCsvLevels) +
                         " different texts, more levels than a categorical column may have");
  }

  // The table's registry with every column of texts made a categorical variable.
  std::shared_ptr<ParameterRegistry> registry() const {
    bool any = false;
    for (const auto& a : all_) any = any || !a.names.empty();
    if (!any) return t_.registry;
    std::vector<std::pair<std::int64_t, Parameter>> params(t_.registry->parameters().begin(),
                                                           t_.registry->parameters().end());
    for (std::size_t cell = 0; cell < all_.size(); ++cell) {
      if (all_[cell].names.empty()) continue;
      Parameter& p = params[t_.dest[cell] - 1].second;
      p.type = ParameterType::DESIGN_VARIABLE;
      p.lower_bound = 0;
      p.upper_bound = static_cast<double>(all_[cell].names.size()) - 1;
      VariableDomain{DomainKind::categorical, all_[cell].names}.write_to(p.metadata);
    }
    return ParameterRegistry::restore(std::move(params));
  }

 private:
  struct Column {
    std::unordered_map<std::string, double> code;
    std::vector<std::string> names;
    bool numbers = false;
    bool too_many = false;
    std::optional<WrongRow> first;
  };
  const Table& t_;
  std::vector<Column> all_;
};

DataSet finished(const std::string& name, const Table& t, DataMatrix m, std::size_t rows,
                 const MergedLevels& levels, const std::optional<WrongRow>& wrong) {
  levels.check(wrong);
  m.conservativeResize(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(t.width()));
  return DataSet(name, std::move(m), t.column_ids, levels.registry());
}

// The data set of one walk over every row.
DataSet finished_walk(const std::string& name, const Table& t, DataMatrix m, RowWalk& walk, std::size_t line0) {
  std::optional<WrongRow> wrong;
  if (walk.fault) wrong = WrongRow{walk.fault.row, t.message(walk.fault, line0, 0)};
  MergedLevels levels(t);
  levels.add(walk.take_found(), nullptr, 0, line0, 0);
  return finished(name, t, std::move(m), walk.rows, levels, wrong);
}

// Runs job(0) .. job(n - 1), each on a thread of its own; the first failure
// is raised once all have ended.
void on_threads(std::size_t n, const std::function<void(std::size_t)>& job) {
  std::vector<std::exception_ptr> errors(n);
  {
    std::vector<std::jthread> threads;
    for (std::size_t k = 0; k < n; ++k)
      threads.emplace_back([&, k] {
        try {
          job(k);
        } catch (...) {
          errors[k] = std::current_exception();
        }
      });
  }
  for (const auto& e : errors)
    if (e) std::rethrow_exception(e);
}

}  // namespace

std::string limit_text(std::uint64_t limit, const char* setting) {
  return "the limit of " + std::to_string(limit) + " bytes (" + setting + ")";
}

DataSet read_csv(const CsvImportConfig& c, const CsvSource& source, const std::string& name, std::uint64_t max_field,
                 const std::atomic<bool>& cancelled, std::size_t block_bytes) {
  // buf holds the bytes from `offset` of the CSV on: from its start until
  // the header is read, then from the first row not yet walked.
  std::size_t cap = std::max<std::size_t>(block_bytes, 1), len = 0;
  auto buf = std::make_unique_for_overwrite<char[]>(cap);
  std::uint64_t offset = 0;
  bool eof = false;
  auto fill = [&] {
    while (!eof && len < cap) {
      if (cancelled) throw CancelledException();
      const std::size_t got = source(buf.get() + len, cap - len);
      if (got == 0) eof = true;
      len += got;
    }
  };
  auto grow = [&] {
    auto bigger = std::make_unique_for_overwrite<char[]>(cap * 2);
    std::memcpy(bigger.get(), buf.get(), len);
    buf = std::move(bigger);
    cap *= 2;
  };
  // The source's own failures come first, as when the file was read before
  // it was parsed: the rest is read, and dropped, before a failure of the
  // CSV is raised.
  auto drain_then = [&](const std::exception_ptr& error) {
    while (!eof) {
      len = 0;
      fill();
    }
    std::rethrow_exception(error);
  };
  CancelCheck check(cancelled, kBytesPerCheck);
  const char delim = c.delimiter[0];
  Header header;
  for (;;) {
    fill();
    try {
      if (scan_header(std::string_view(buf.get(), len), eof, delim, max_field, check, header)) break;
    } catch (const ValueError&) {
      drain_then(std::current_exception());
    }
    if (len == cap) grow();
  }
  const Table t = make_table(c, std::move(header.cells), max_field, cancelled);
  DataMatrix m(0, static_cast<Eigen::Index>(t.width()));
  RowWalk walk(t);
  walk.growable = &m;
  std::size_t pos = header.end;
  try {
    for (;;) {
      const char* b = buf.get();
      walk.base = b;
      walk.offset = offset;
      pos = static_cast<std::size_t>(walk.run(b + pos, b + len, b + len, eof, check) - b);
      if (eof) break;
      // Keep the row that is not whole yet, and read on.
      std::memmove(buf.get(), buf.get() + pos, len - pos);
      offset += pos;
      len -= pos;
      pos = 0;
      if (len == cap) grow();
      fill();
    }
  } catch (const NotATable& bad) {
    drain_then(std::make_exception_ptr(ValueError(t.message(bad.fault, header.line, 0))));
  }
  buf.reset();
  if (t.fault) throw ValueError(*t.fault);
  return finished_walk(name, t, std::move(m), walk, header.line);
}

DataSet parse_csv(const CsvImportConfig& c, std::string_view text, const std::string& name, std::uint64_t max_field,
                  const std::atomic<bool>& cancelled, std::size_t pieces) {
  if (pieces > 1) {
    CsvPieces p(c, text, max_field, pieces, cancelled);
    on_threads(p.pieces(), [&](std::size_t k) { p.count(k, cancelled); });
    on_threads(p.pieces(), [&](std::size_t k) { p.parse(k, cancelled); });
    return p.finish(name, cancelled);
  }
  CancelCheck check(cancelled, kBytesPerCheck);
  Header header;
  scan_header(text, true, c.delimiter[0], max_field, check, header);
  const Table t = make_table(c, std::move(header.cells), max_field, cancelled);
  DataMatrix m(0, static_cast<Eigen::Index>(t.width()));
  RowWalk walk(t);
  walk.growable = &m;
  walk.base = text.data();
  const char* e = text.data() + text.size();
  try {
    walk.run(text.data() + header.end, e, e, true, check);
  } catch (const NotATable& bad) {
    throw ValueError(t.message(bad.fault, header.line, 0));
  }
  if (t.fault) throw ValueError(*t.fault);
  return finished_walk(name, t, std::move(m), walk, header.line);
}

struct CsvPieces::State {
  std::string_view text;
  Header header;
  Table table;
  // Piece k guesses that a row starts at cuts[k]; it walks the rows that
  // start before cuts[k + 1].
  std::vector<std::size_t> cuts;
  struct Piece {
    std::size_t start = 0;  // where the walk started
    std::size_t end = 0;    // where the row after its last starts
    std::size_t first = 0;  // its first row in the matrix
    std::size_t room = 0;   // rows it may hold: its line breaks, plus one
    std::size_t lines = 0, rows = 0;
    Fault fault;                     // its first wrong row
    std::optional<Fault> not_table;  // what made it stop
    std::vector<FoundLevels> found;  // per header cell
    bool overflow = false;
  };
  std::vector<Piece> piece;
  DataMatrix m;
  std::once_flag placed;

  void walk(std::size_t k, std::size_t from, const std::atomic<bool>& cancelled) {
    Piece& pc = piece[k];
    pc.start = from;
    pc.fault = Fault{};
    pc.not_table.reset();
    pc.overflow = false;
    RowWalk w(table);
    if (!table.fault) {
      w.out = m.data() + pc.first * table.width();
      w.capacity = pc.room;
      w.first_row = pc.first;
    }
    w.base = text.data();
    CancelCheck check(cancelled, kBytesPerCheck);
    const char* b = text.data();
    const char* e = b + text.size();
    try {
      pc.end = static_cast<std::size_t>(w.run(b + from, b + cuts[k + 1], e, true, check) - b);
    } catch (const NotATable& bad) {
      pc.not_table = bad.fault;
    } catch (const PieceOverflow&) {
      pc.overflow = true;
    }
    pc.lines = w.line;
    pc.rows = w.rows;
    pc.fault = std::move(w.fault);
    pc.found = w.take_found();
  }
};

CsvPieces::CsvPieces(const CsvImportConfig& c, std::string_view text, std::uint64_t max_field, std::size_t pieces,
                     const std::atomic<bool>& cancelled)
    : s_(std::make_unique<State>()) {
  State& s = *s_;
  s.text = text;
  CancelCheck check(cancelled, kBytesPerCheck);
  scan_header(text, true, c.delimiter[0], max_field, check, s.header);
  s.table = make_table(c, std::move(s.header.cells), max_field, cancelled);
  const std::size_t n = std::max<std::size_t>(pieces, 1), begin = s.header.end, size = text.size() - begin;
  s.cuts.push_back(begin);
  for (std::size_t k = 1; k < n; ++k) {
    std::size_t at = begin + static_cast<std::size_t>(static_cast<double>(size) * static_cast<double>(k) /
                                                      static_cast<double>(n));
    at = std::max(at, s.cuts.back());
    const void* nl = at < text.size() ? std::memchr(text.data() + at, '\n', text.size() - at) : nullptr;
    s.cuts.push_back(nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1 : text.size());
  }
  s.cuts.push_back(text.size());
  s.piece.resize(n);
}

CsvPieces::~CsvPieces() = default;

std::size_t CsvPieces::pieces() const { return s_->piece.size(); }

void CsvPieces::count(std::size_t k, const std::atomic<bool>& cancelled) {
  State& s = *s_;
  const char* b = s.text.data();
  const std::size_t bytes = s.cuts[k + 1] - s.cuts[k];
  // Each row but the last of a piece ends in a line break; a row that is
  // stored also has a delimiter between its cells. Blank lines and quoted
  // line breaks make the first bound loose, the second keeps it below a
  // few times the piece's bytes.
  s.piece[k].room = std::min(count_breaks(b + s.cuts[k], b + s.cuts[k + 1], b + s.text.size(), cancelled),
                             bytes / std::max<std::size_t>(s.table.header.size(), 1)) +
                    1;
}

void CsvPieces::parse(std::size_t k, const std::atomic<bool>& cancelled) {
  State& s = *s_;
  std::call_once(s.placed, [&s] {
    if (s.table.fault) return;
    std::size_t rows = 0;
    for (auto& pc : s.piece) {
      pc.first = rows;
      rows += pc.room;
    }
    // Pages a piece never writes are never touched: the bound costs
    // address space, not memory.
    s.m.resize(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(s.table.width()));
  });
  s.walk(k, s.cuts[k], cancelled);
}

DataSet CsvPieces::finish(const std::string& name, const std::atomic<bool>& cancelled) {
  State& s = *s_;
  const Table& t = s.table;
  const std::size_t width = t.width();
  std::size_t pos = s.header.end, line0 = s.header.line, row0 = 0;
  std::optional<WrongRow> wrong_row;
  MergedLevels levels(t);
  for (std::size_t k = 0; k < s.piece.size(); ++k) {
    auto& pc = s.piece[k];
    // A piece that did not start where the one before it ended guessed
    // wrong: walked again from there, it holds what it should.
    if (pc.start != pos || pc.overflow) {
      if (cancelled) throw CancelledException();
      s.walk(k, pos, cancelled);
      if (pc.overflow) throw std::logic_error("CSV piece holds more rows than its line breaks");
    }
    if (pc.not_table) throw ValueError(t.message(*pc.not_table, line0, row0));
    const bool after_wrong_row = wrong_row.has_value();
    if (!wrong_row && pc.fault) wrong_row = WrongRow{row0 + pc.fault.row, t.message(pc.fault, line0, row0)};
    if (!wrong_row && !t.fault && pc.first != row0 && pc.rows > 0) {
      // Rows close up behind pieces that held fewer than their bound.
      double* to = s.m.data() + row0 * width;
      std::memmove(to, s.m.data() + pc.first * width, pc.rows * width * sizeof(double));
      if (!t.id_cell)
        for (std::size_t r = 0; r < pc.rows; ++r) to[r * width] = static_cast<double>(row0 + r + 1);
    }
    // What a piece found before the first wrong row counts, as in one walk.
    if (!after_wrong_row && !t.fault)
      levels.add(std::move(pc.found), wrong_row ? nullptr : s.m.data() + row0 * width, pc.rows, line0, row0);
    row0 += pc.rows;
    line0 += pc.lines;
    pos = pc.end;
  }
  if (t.fault) throw ValueError(*t.fault);
  return finished(name, t, std::move(s.m), row0, levels, wrong_row);
}

}  // namespace tarnova::builtin::csv_import
