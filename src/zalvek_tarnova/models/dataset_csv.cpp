/*
 * Renders a data set as CSV text in resumable parts. The writer's constructor turns level names
 * into finished cells once, and write_some then looks them up by cell value while it walks the
 * shared matrix. Progress lives in the header flag and the next row index, so one writer yields
 * one pass over the data and its parts must be joined in call order.
 */
#include "zalvek_tarnova/models/dataset_csv.h"

#include <charconv>
#include <cmath>

#include "zalvek_tarnova/models/domain.h"

namespace tarnova {

std::string dataset_column_name(const DataSet& ds, Eigen::Index col) {
  if (col == 0) return "design_id";
  const std::int64_t id = ds.column_ids()[static_cast<std::size_t>(col)];
  const Parameter* p = ds.registry()->get_parameter(id);
  return p ? p->name : "column " + std::to_string(id);
}

// Inner quotes are doubled and the whole is wrapped: 5" pipe becomes "5"" pipe".
std::string csv_text_cell(const std::string& s, char delimiter) {
  if (s.find_first_of(std::string{delimiter, '"', '\n', '\r'}) == std::string::npos) return s;
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"') out += '"';
    out += ch;
  }
  return out + "\"";
}

std::string csv_number_cell(double v) {
  if (std::isnan(v)) return "";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);  // shortest text that reads back exactly
  return std::string(buf, end);
}

DataSetCsvWriter::DataSetCsvWriter(std::shared_ptr<const DataSet> ds, CsvOptions options)
    : ds_(std::move(ds)), options_(options), levels_(static_cast<std::size_t>(ds_->n_columns())) {
  // Slot 0 stays empty, so design ids print as numbers. A malformed domain makes domain_of throw
  // ValueError here, before any text is produced.
  for (Eigen::Index col = 1; col < ds_->n_columns(); ++col)
    if (const Parameter* p = ds_->registry()->get_parameter(ds_->column_ids()[static_cast<std::size_t>(col)]))
      for (const auto& level : domain_of(*p).levels)
        levels_[static_cast<std::size_t>(col)].push_back(csv_text_cell(level, options_.delimiter));
}

bool DataSetCsvWriter::write_some(std::string& out, std::size_t budget) {
  const char d = options_.delimiter;
  const Eigen::Index first = options_.include_design_id ? 0 : 1;
  const std::size_t start = out.size();
  if (!header_done_) {
    for (Eigen::Index col = first; col < ds_->n_columns(); ++col) {
      if (col > first) out += d;
      out += csv_text_cell(dataset_column_name(*ds_, col), d);
    }
    out += '\n';
    header_done_ = true;
  }
  const DataMatrix& m = ds_->data();
  char buf[32];
  // The budget is tested before each row, so a part ends on a whole row and may overshoot by one.
  // The header counts too: if it uses up the budget, this call writes no rows.
  while (next_row_ < m.rows() && out.size() - start < budget) {
    const Eigen::Index r = next_row_++;
    for (Eigen::Index col = first; col < m.cols(); ++col) {
      if (col > first) out += d;
      const double v = m(r, col);
      const auto& levels = levels_[static_cast<std::size_t>(col)];
      // A cell that is no level's code keeps its number: nothing is lost.
      if (!levels.empty() && v >= 0 && v < static_cast<double>(levels.size()) && std::trunc(v) == v) {
        out += levels[static_cast<std::size_t>(v)];
      } else if (std::isfinite(v)) {
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, end);
      } else {
        out += csv_number_cell(v);
      }
    }
    out += '\n';
  }
  return next_row_ >= m.rows();
}

}  // namespace tarnova
