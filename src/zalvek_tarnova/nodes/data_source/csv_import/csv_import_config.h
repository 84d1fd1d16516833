/*
 * Maps the columns of a CSV to roles by header name and refuses settings that contradict each
 * other. The rules in record_def() each look at the value of a single field, while check()
 * compares fields with one another. Neither sees the CSV, so make_table() finds out whether a
 * named column exists once the header is read. It trims the header cells but not the names given
 * here, and it relies on the rules kept here, such as the one-byte delimiter.
 */
#pragma once
// The configuration of CSV Import, shared by the node and the table reader.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zalvek_tarnova/models/domain.h"
#include "zalvek_tarnova/nodes/builtin_common.h"

namespace tarnova::builtin::csv_import {

// Names are compared exactly, so "x" and "X" may both be listed. A name repeated across two lists
// passes here and is caught by check().
inline void check_names(const std::vector<std::string>& names) {
  std::set<std::string> seen;
  for (const auto& n : names) {
    if (blank(n)) throw ValueError("Column names must not be empty");
    if (!seen.insert(n).second) throw ValueError("Column '" + n + "' is listed twice");
  }
}

struct CsvImportConfig : ConfigRecord<CsvImportConfig> {
  std::optional<std::string> path;
  std::optional<std::string> text;
  // The reader uses only delimiter[0], so the rule below must keep this at exactly one byte; a
  // multi-byte UTF-8 character is refused.
  std::string delimiter = ",";
  std::optional<std::string> id_column;
  std::vector<std::string> variables;
  std::vector<std::string> objectives;
  std::vector<std::string> constraints;
  // An entry also keeps its column numeric: a text cell there is a wrong row, not a new level.
  records::OrderedMap<VariableBounds> bounds;
  // A name's position is the number stored for it: with {"low", "high"}, "low" is stored as 0 and
  // "high" as 1, so reordering the names changes the data.
  records::OrderedMap<std::vector<std::string>> levels;
  std::optional<std::string> dataset_name;

  // What field rules cannot see: one source, one role per column, bounds of
  // variables only. Without a source the node can be configured but not run.
  void check() const {
    // Presence counts, not content: an empty text beside a path is refused too.
    if (path && text) throw ValueError("Give either 'path' (a CSV file) or 'text' (inline CSV), not both");
    std::map<std::string, std::string> role;
    auto claim = [&role](const std::string& name, const std::string& what) {
      // emplace keeps the earlier entry, so a name in both variables and objectives reads "cannot
      // be both a variable and an objective".
      auto [it, added] = role.emplace(name, what);
      if (!added) throw ValueError("Column '" + name + "' cannot be both " + it->second + " and " + what);
    };
    if (id_column) claim(*id_column, "the design id");
    // The levels check below compares against this exact wording, so change both together.
    for (const auto& n : variables) claim(n, "a variable");
    for (const auto& n : objectives) claim(n, "an objective");
    for (const auto& n : constraints) claim(n, "a constraint");
    for (const auto& [name, b] : bounds)
      if (std::find(variables.begin(), variables.end(), name) == variables.end())
        throw ValueError("Bounds are given for '" + name + "', which is not among the variables");
    for (const auto& [name, names] : levels) {
      // A column without any role may have levels; make_table() then makes it a design variable.
      if (const auto it = role.find(name); it != role.end() && it->second != "a variable")
        throw ValueError("Levels are given for '" + name + "', which is " + it->second);
      // Levels set their own bounds, 0 to the number of levels minus 1, which would replace the
      // given ones.
      if (bounds.find(name)) throw ValueError("Column '" + name + "' is given both bounds and levels");
      boost::json::object metadata;
      // The round trip is made only for the exceptions it can raise; its result is dropped.
      VariableDomain{DomainKind::categorical, names}.write_to(metadata);
      (void)VariableDomain::from_metadata(metadata, name);  // distinct, non-empty names
    }
  }

  static const records::RecordDef<CsvImportConfig>& record_def() {
    // Built on the first call and shared by later ones; C++ makes this initialization thread-safe.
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
                      // The scanner gives quotes and line breaks a meaning of their own. Digits
                      // and letters are allowed, but make_table() then turns off the fast number
                      // path.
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
            .field("levels", &CsvImportConfig::levels,
                   {.description = "Level names per categorical column, keyed by its header, in the order of "
                                   "their codes: every cell of such a column is one of them. A column of texts "
                                   "without an entry becomes a categorical variable with its levels in the order "
                                   "they first appear"})
            .field("dataset_name", &CsvImportConfig::dataset_name,
                   {.description = "Name of the data set; default: the file name, or \"CSV data\" for text"});
    return def;
  }
};

}  // namespace tarnova::builtin::csv_import
