#pragma once
// CSV text as a data set: the header row names the columns, the configuration
// gives each its role. Kept apart from the node so that it can be fuzzed and
// measured without a service around it.
#include <atomic>
#include <cstdint>
#include <string>

#include "csv_import_config.h"

namespace tarnova::builtin::csv_import {

// The longest header row and the longest cell unless TARNOVA_MAX_CSV_FIELD_BYTES
// says otherwise. A file of one huge line (a log, a binary without NUL bytes)
// is no table, and as a header it would become a column name the size of the file.
constexpr std::uint64_t kDefaultMaxFieldBytes = std::uint64_t{1} << 20;

// "the limit of N bytes (SETTING)", for messages about a bound.
std::string limit_text(std::uint64_t limit, const char* setting = "TARNOVA_MAX_IMPORT_BYTES");

// The data set of CSV `text`; a ValueError names the line and cell of what is
// not a number, a missing or repeated column, a NUL byte or a cell or header
// row longer than `max_field` bytes. Cancellable between blocks of work.
DataSet parse_csv(const CsvImportConfig& c, const std::string& text, const std::string& name,
                  std::uint64_t max_field, const std::atomic<bool>& cancelled);

}  // namespace tarnova::builtin::csv_import
