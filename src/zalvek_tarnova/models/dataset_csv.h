#pragma once
// A data set as CSV text, written a part at a time: design ids first (unless
// left out), a header of parameter names, NaN as an empty cell, a categorical
// variable's level names in its cells. The export node writes it to a file
// and the download route sends it to the browser: one text for both, and
// never the whole of a large data set in memory.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "zalvek_tarnova/models/dataset.h"

namespace tarnova {

struct CsvOptions {
  char delimiter = ',';
  bool include_design_id = true;
};

// The header text of a column: "design_id" for column 0, else its parameter's
// name ("column {id}" for an id the registry does not know).
std::string dataset_column_name(const DataSet& ds, Eigen::Index col);

// A header cell or a level name, quoted when it holds the delimiter, a quote or a line break.
std::string csv_text_cell(const std::string& s, char delimiter);
// A number as the shortest text that reads back exactly; NaN as an empty cell.
std::string csv_number_cell(double v);

class DataSetCsvWriter {
 public:
  explicit DataSetCsvWriter(std::shared_ptr<const DataSet> ds, CsvOptions options = {});
  // Appends the next rows (the header first) to `out` until it has grown by
  // about `budget` bytes; true once the last row has been written.
  bool write_some(std::string& out, std::size_t budget);

 private:
  std::shared_ptr<const DataSet> ds_;
  CsvOptions options_;
  std::vector<std::vector<std::string>> levels_;  // quoted level names by column; empty for other columns
  bool header_done_ = false;
  Eigen::Index next_row_ = 0;
};

}  // namespace tarnova
