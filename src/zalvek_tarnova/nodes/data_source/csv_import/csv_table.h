#pragma once
// CSV text as a data set: the header row names the columns, the configuration
// gives each its role. Kept apart from the node so that it can be fuzzed and
// measured without a service around it.
//
// One walk over the bytes finds rows and cells and parses numbers straight
// into the data set's matrix; no cell becomes a string of its own unless it
// is quoted or is not a number. A file is read in blocks and parsed as it
// comes; a large text in memory can be parsed in pieces at the same time
// (CsvPieces), with the same values and the same failures as in one piece.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "csv_import_config.h"

namespace tarnova::builtin::csv_import {

// The longest header row and the longest cell unless TARNOVA_MAX_CSV_FIELD_BYTES
// says otherwise. A file of one huge line (a log, a binary without NUL bytes)
// is no table, and as a header it would become a column name the size of the file.
constexpr std::uint64_t kDefaultMaxFieldBytes = std::uint64_t{1} << 20;

// The most levels a column of texts read as a categorical variable may have:
// a column of free text (comments, names) is no design variable.
constexpr std::size_t kMaxCsvLevels = 1000;

// How much of a file is read at a time.
constexpr std::size_t kBlockBytes = std::size_t{4} << 20;

// "the limit of N bytes (SETTING)", for messages about a bound.
std::string limit_text(std::uint64_t limit, const char* setting = "TARNOVA_MAX_IMPORT_BYTES");

// The data set of CSV `text`; a ValueError names the line and cell of what is
// not a number, a missing or repeated column, a NUL byte or a cell or header
// row longer than `max_field` bytes. Cancellable between blocks of work.
// With `pieces` above 1 the text is parsed in that many parts, each on a
// thread of its own (the node uses the compute pool instead; see CsvPieces).
DataSet parse_csv(const CsvImportConfig& c, std::string_view text, const std::string& name, std::uint64_t max_field,
                  const std::atomic<bool>& cancelled, std::size_t pieces = 1);

// Where read_csv gets its bytes: fills up to `n` bytes at `into` and returns
// how many it gave, 0 at the end. Its own failures (a read error, a file that
// grows past its limit) are raised before any failure of the CSV itself, as
// when the whole file was read first.
using CsvSource = std::function<std::size_t(char* into, std::size_t n)>;

// The data set of the CSV that `source` gives, read `block_bytes` at a time
// (at least: a row longer than a block is held whole); the same answers as
// parse_csv of the whole text.
DataSet read_csv(const CsvImportConfig& c, const CsvSource& source, const std::string& name, std::uint64_t max_field,
                 const std::atomic<bool>& cancelled, std::size_t block_bytes = kBlockBytes);

// A text parsed in pieces that may run at the same time. The text is cut
// after a line break near each k/n of its length; whether a cut is really
// between rows (and not inside a quoted cell) is known only once the piece
// before it has been parsed up to it, so each piece parses on the guess and
// finish() checks every cut, parsing again, in order, the pieces whose guess
// was wrong. Each piece first counts its line breaks, which bound its rows,
// so that every piece writes its rows straight into the one matrix.
//
//   CsvPieces p(c, text, max_field, n, cancelled);    // reads the header
//   for each k, at the same time: p.count(k, flag);
//   for each k, at the same time: p.parse(k, flag);
//   DataSet ds = p.finish(name, flag);
//
// `text` and `c` must outlive the object.
class CsvPieces {
 public:
  CsvPieces(const CsvImportConfig& c, std::string_view text, std::uint64_t max_field, std::size_t pieces,
            const std::atomic<bool>& cancelled);
  ~CsvPieces();
  CsvPieces(const CsvPieces&) = delete;
  CsvPieces& operator=(const CsvPieces&) = delete;

  std::size_t pieces() const;
  void count(std::size_t piece, const std::atomic<bool>& cancelled);
  void parse(std::size_t piece, const std::atomic<bool>& cancelled);
  DataSet finish(const std::string& name, const std::atomic<bool>& cancelled);

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace tarnova::builtin::csv_import
