#include "zalvek_tarnova/models/dataset.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "zalvek_tarnova/models/json_fields.h"

namespace tarnova {

using namespace models_detail;

namespace {

std::string count_message(std::string_view what, std::size_t count, Eigen::Index n_designs) {
  return std::string(what) + " length (" + std::to_string(count) + ") must match number of designs (" +
         std::to_string(n_designs) + ")";
}

std::string check_method(std::string method, std::string_view where) {
  if (method != "zscore" && method != "minmax") {
    throw ValueError(std::string(where) + ": 'method' must be 'zscore' or 'minmax', got '" + method + "'");
  }
  return method;
}

boost::json::value opt_value(const std::optional<double>& v) {
  return v ? boost::json::value(*v) : boost::json::value(nullptr);
}

boost::json::object stats_map_to_json(const IdMap<ParameterNormalizationStats>& m) {
  boost::json::object out;
  for (const auto& [id, s] : m) out[std::to_string(id)] = s.to_json();
  return out;
}

IdMap<ParameterNormalizationStats> stats_map_from_json(const json::object& o, std::string_view key) {
  IdMap<ParameterNormalizationStats> out;
  const auto* v = find(o, key);
  if (!v || v->is_null()) return out;
  const std::string where = "normalization_info '" + std::string(key) + "'";
  for (const auto& [k, sv] : expect_object(*v, where)) {
    const std::int64_t id = id_key(k, where);
    out.insert_or_assign(id, ParameterNormalizationStats::from_json(sv, where + "['" + std::string(k) + "']"));
  }
  return out;
}

// Saturating truncation toward zero; NaN maps to the smallest integer.
std::int64_t truncate_id(double v) {
  constexpr double lo = -9223372036854775808.0;  // -2^63, exact
  if (std::isnan(v) || v <= lo) return std::numeric_limits<std::int64_t>::min();
  if (v >= -lo) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(v);
}

// ---- reading the matrix ----------------------------------------------------

[[noreturn]] void ragged(std::size_t row, std::size_t count, std::size_t width) {
  throw ValueError("Data must be a 2D array: row " + std::to_string(row) + " has " + std::to_string(count) +
                   " values, row 0 has " + std::to_string(width));
}

[[noreturn]] void bad_row(std::size_t row, std::string_view kind) {
  throw ValueError("Data must be a 2D array: row " + std::to_string(row) + " is " + std::string(kind));
}

[[noreturn]] void bad_cell(std::size_t row, std::size_t col, std::string_view kind) {
  throw ValueError("Data cell at row " + std::to_string(row) + ", column " + std::to_string(col) +
                   " must be a number or null, got " + std::string(kind));
}

double cell_from_value(const json::value& v, std::size_t r, std::size_t c) {
  switch (v.kind()) {
    case boost::json::kind::double_: return v.get_double();
    case boost::json::kind::int64: return static_cast<double>(v.get_int64());
    case boost::json::kind::uint64: return static_cast<double>(v.get_uint64());
    case boost::json::kind::null: return std::numeric_limits<double>::quiet_NaN();
    default: bad_cell(r, c, kind(v));
  }
}

// `has_rows` is false for an empty list: the width then comes from column_ids.
DataMatrix matrix_from_value(const json::value& v, bool& has_rows) {
  if (!v.is_array()) throw ValueError("DataSet JSON: 'data' must be a list, got " + std::string(kind(v)));
  const auto& rows = v.get_array();
  has_rows = !rows.empty();
  if (!has_rows) return DataMatrix(0, 0);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (!rows[r].is_array()) bad_row(r, kind(rows[r]));
  }
  const std::size_t width = rows[0].get_array().size();
  DataMatrix m(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(width));
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& row = rows[r].get_array();
    if (row.size() != width) ragged(r, row.size(), width);
    double* out = m.data() + r * width;
    for (std::size_t c = 0; c < width; ++c) out[c] = cell_from_value(row[c], r, c);
  }
  return m;
}

// A reader of the data-set JSON text that fills the array straight from the
// text; every other member goes through the ordinary parser.
class TextReader {
 public:
  explicit TextReader(std::string_view s) : s_(s) {}

  DataSet read() {
    ws();
    if (!eat('{')) fail("expected '{'");
    json::object members;
    bool seen_data = false, has_rows = false;
    DataMatrix data;
    ws();
    if (!eat('}')) {
      for (;;) {
        ws();
        const std::string key = read_key();
        ws();
        if (!eat(':')) fail("expected ':'");
        ws();
        if (key == "data") {
          data = read_matrix(has_rows);
          seen_data = true;
        } else {
          const std::size_t start = pos_;
          skip_value();
          members[key] = parse_member(key, s_.substr(start, pos_ - start));
        }
        ws();
        if (eat(',')) continue;
        if (eat('}')) break;
        fail("expected ',' or '}'");
      }
    }
    ws();
    if (pos_ != s_.size()) fail("extra data");
    if (!seen_data) throw ValueError("DataSet JSON: missing required member 'data'");
    return build(members, std::move(data), has_rows);
  }

  static DataSet build(const json::object& members, DataMatrix&& data, bool has_rows);

 private:
  [[noreturn]] void fail(std::string_view what) const {
    throw ValueError("Invalid DataSet JSON: " + std::string(what) + " at char " + std::to_string(pos_));
  }
  void ws() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
      ++pos_;
    }
  }
  bool eat(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  void skip_string() {
    // at the opening quote
    ++pos_;
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (c == '\\') {
        ++pos_;
      } else if (c == '"') {
        return;
      }
    }
    fail("unterminated string");
  }

  std::string read_key() {
    if (pos_ >= s_.size() || s_[pos_] != '"') fail("expected a member name");
    const std::size_t start = pos_;
    skip_string();
    const std::string_view raw = s_.substr(start, pos_ - start);
    if (raw.find('\\') == std::string_view::npos) return std::string(raw.substr(1, raw.size() - 2));
    const json::value v = parse_member("(member name)", raw);
    return std::string(v.get_string());
  }

  // Finds the end of one value; the ordinary parser checks it afterwards.
  void skip_value() {
    if (pos_ >= s_.size()) fail("expected a value");
    const char c = s_[pos_];
    if (c == '"') return skip_string();
    if (c == '{' || c == '[') {
      std::size_t depth = 0;
      while (pos_ < s_.size()) {
        const char d = s_[pos_];
        if (d == '"') {
          skip_string();
          continue;
        }
        ++pos_;
        if (d == '{' || d == '[') {
          ++depth;
        } else if ((d == '}' || d == ']') && --depth == 0) {
          return;
        }
      }
      fail("unterminated value");
    }
    while (pos_ < s_.size()) {
      const char d = s_[pos_];
      if (d == ',' || d == '}' || d == ']' || d == ' ' || d == '\n' || d == '\r' || d == '\t') break;
      ++pos_;
    }
  }

  static json::value parse_member(std::string_view key, std::string_view text) {
    try {
      return json::parse(text);
    } catch (const ValueError& e) {
      throw ValueError("Invalid DataSet JSON in member '" + std::string(key) + "': " + e.what());
    }
  }

  // Counts the rows and finds the end of the list first, so that the array is
  // allocated once at its final size. Anything but numbers, literals and two
  // levels of lists goes to the ordinary parser, whose value reader explains it.
  DataMatrix read_matrix(bool& has_rows) {
    const std::size_t start = pos_;
    std::size_t depth = 0, rows = 0, i = pos_;
    bool plain = true;
    for (; i < s_.size(); ++i) {
      const char c = s_[i];
      if (c == '[') {
        if (++depth == 2) ++rows;
        if (depth > 2) plain = false;
      } else if (c == ']') {
        if (--depth == 0) break;
      } else if (c == '"' || c == '{' || c == '}') {
        plain = false;
        break;
      }
    }
    if (s_[start] != '[' || !plain || i == s_.size()) {
      skip_value();
      return matrix_from_value(parse_member("data", s_.substr(start, pos_ - start)), has_rows);
    }
    ++pos_;
    ws();
    if (eat(']')) {
      has_rows = false;
      return DataMatrix(0, 0);
    }
    has_rows = true;
    std::vector<double> first;
    std::size_t width = 0;
    DataMatrix m;
    for (std::size_t r = 0;; ++r) {
      ws();
      if (!eat('[')) {
        bad_row(r, pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9' ? "a number" : "not a list");
      }
      std::size_t c = 0;
      ws();
      if (!eat(']')) {
        for (;; ++c) {
          const double v = read_cell(r, c);
          if (r == 0) {
            first.push_back(v);
          } else {
            if (c >= width) ragged(r, c + 1, width);
            m.data()[r * width + c] = v;
          }
          ws();
          if (eat(',')) {
            ws();
            continue;
          }
          if (eat(']')) {
            ++c;
            break;
          }
          fail("expected ',' or ']' in data");
        }
      }
      if (r == 0) {
        width = first.size();
        m.resize(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(width));
        std::copy(first.begin(), first.end(), m.data());
      } else if (c != width) {
        ragged(r, c, width);
      }
      ws();
      if (eat(',')) continue;
      if (eat(']')) break;
      fail("expected ',' or ']' in data");
    }
    return m;
  }

  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) == word) {
      pos_ += word.size();
      return true;
    }
    return false;
  }

  double read_cell(std::size_t r, std::size_t c) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    if (pos_ >= s_.size()) fail("unexpected end of data");
    const char ch = s_[pos_];
    if ((ch >= '0' && ch <= '9') || (ch == '-' && pos_ + 1 < s_.size() && s_[pos_ + 1] >= '0' && s_[pos_ + 1] <= '9')) {
      double v = 0;
      const char* b = s_.data() + pos_;
      const char* e = s_.data() + s_.size();
      auto [p, ec] = std::from_chars(b, e, v);
      if (ec == std::errc::result_out_of_range) {
        // Beyond the double range: strtod gives ±inf or 0 as JSON readers do.
        std::string token(b, static_cast<std::size_t>(p - b));
        v = std::strtod(token.c_str(), nullptr);
      } else if (ec != std::errc()) {
        fail("invalid number in data");
      }
      pos_ += static_cast<std::size_t>(p - b);
      return v;
    }
    if (literal("null") || literal("NaN")) return nan;
    if (literal("Infinity")) return inf;
    if (literal("-Infinity")) return -inf;
    if (literal("true") || literal("false")) bad_cell(r, c, "a boolean");
    if (ch == '[') bad_cell(r, c, "a list");
    fail("expected a value in data");
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

// ---- normalisation records ---------------------------------------------------

boost::json::object ParameterNormalizationStats::to_json() const {
  boost::json::object o;
  o["param_id"] = param_id;
  o["method"] = method;
  o["mean"] = opt_value(mean);
  o["std"] = opt_value(std);
  o["min_val"] = opt_value(min_val);
  o["max_val"] = opt_value(max_val);
  return o;
}

ParameterNormalizationStats ParameterNormalizationStats::from_json(const json::value& v, std::string_view where) {
  const auto& o = expect_object(v, where);
  ParameterNormalizationStats s;
  s.param_id = req_int(o, "param_id", where);
  s.method = check_method(req_text(o, "method", where), where);
  s.mean = opt_number(o, "mean", where);
  s.std = opt_number(o, "std", where);
  s.min_val = opt_number(o, "min_val", where);
  s.max_val = opt_number(o, "max_val", where);
  return s;
}

boost::json::object DatasetNormalizationInfo::to_json() const {
  boost::json::object o;
  o["is_normalized"] = is_normalized;
  o["method"] = method;
  o["variable_stats"] = stats_map_to_json(variable_stats);
  o["evaluation_stats"] = stats_map_to_json(evaluation_stats);
  return o;
}

DatasetNormalizationInfo DatasetNormalizationInfo::from_json(const json::value& v) {
  constexpr std::string_view where = "normalization_info";
  const auto& o = expect_object(v, where);
  DatasetNormalizationInfo info;
  info.is_normalized = to_bool(required(o, "is_normalized", where), "is_normalized", where);
  info.method = check_method(req_text(o, "method", where), where);
  info.variable_stats = stats_map_from_json(o, "variable_stats");
  info.evaluation_stats = stats_map_from_json(o, "evaluation_stats");
  return info;
}

// ---- construction --------------------------------------------------------------

DataSet::DataSet(std::string name_, DataMatrixPtr data, std::vector<std::int64_t> column_ids,
                 std::shared_ptr<ParameterRegistry> registry, std::optional<std::string> description_,
                 std::optional<TimePoint> created, std::optional<TimePoint> updated,
                 std::shared_ptr<const DatasetNormalizationInfo> normalization)
    : name(std::move(name_)),
      description(std::move(description_)),
      normalization_info(std::move(normalization)),
      data_(std::move(data)),
      column_ids_(std::move(column_ids)),
      registry_(std::move(registry)) {
  const TimePoint now = (created && updated) ? TimePoint{} : tarnova::now();
  created_date = created.value_or(now);
  updated_date = updated.value_or(now);
  validate();
}

DataSet::DataSet(std::string name_, DataMatrix data, std::vector<std::int64_t> column_ids,
                 std::shared_ptr<ParameterRegistry> registry, std::optional<std::string> description_)
    : DataSet(std::move(name_), std::make_shared<const DataMatrix>(std::move(data)), std::move(column_ids),
              std::move(registry), std::move(description_)) {}

void DataSet::validate() const {
  if (!data_) throw ValueError("Data must be a 2D array");
  if (column_ids_.empty()) throw ValueError("Must have at least one column");
  if (column_ids_.front() != 0) throw ValueError("First column must be design_id (id=0)");
  std::unordered_set<std::int64_t> seen(column_ids_.begin(), column_ids_.end());
  if (seen.size() != column_ids_.size()) throw ValueError("Column IDs must be unique");
  if (static_cast<std::size_t>(data_->cols()) != column_ids_.size()) {
    throw ValueError("Data columns (" + std::to_string(data_->cols()) + ") must match column_ids length (" +
                     std::to_string(column_ids_.size()) + ")");
  }
  if (!registry_) throw ValueError("A data set needs a parameter registry");
}

DataSet DataSet::create_empty(std::string name, std::shared_ptr<ParameterRegistry> registry,
                              std::optional<std::string> description) {
  return DataSet(std::move(name), DataMatrix(0, 1), {0}, std::move(registry), std::move(description));
}

// ---- derived values --------------------------------------------------------------

std::vector<std::int64_t> DataSet::design_ids() const {
  std::vector<std::int64_t> ids(static_cast<std::size_t>(n_designs()));
  for (Eigen::Index r = 0; r < n_designs(); ++r) ids[static_cast<std::size_t>(r)] = truncate_id((*data_)(r, 0));
  return ids;
}

std::vector<Eigen::Index> DataSet::columns_where(bool (ParameterRegistry::*pred)(std::int64_t) const) const {
  std::vector<Eigen::Index> cols;
  for (std::size_t i = 0; i < column_ids_.size(); ++i) {
    if (column_ids_[i] > 0 && (registry_.get()->*pred)(column_ids_[i])) cols.push_back(static_cast<Eigen::Index>(i));
  }
  return cols;
}

std::vector<Eigen::Index> DataSet::columns_in(const std::vector<std::int64_t>& ids) const {
  const std::unordered_set<std::int64_t> wanted(ids.begin(), ids.end());
  std::vector<Eigen::Index> cols;
  for (std::size_t i = 0; i < column_ids_.size(); ++i) {
    if (column_ids_[i] > 0 && wanted.count(column_ids_[i])) cols.push_back(static_cast<Eigen::Index>(i));
  }
  return cols;
}

std::vector<Eigen::Index> DataSet::get_variable_columns() const { return columns_where(&ParameterRegistry::is_variable); }
std::vector<Eigen::Index> DataSet::get_evaluation_columns() const {
  return columns_where(&ParameterRegistry::is_evaluation);
}
std::vector<Eigen::Index> DataSet::get_objective_columns() const { return columns_in(registry_->get_objective_ids()); }
std::vector<Eigen::Index> DataSet::get_constraint_columns() const {
  return columns_in(registry_->get_constraint_ids());
}
std::vector<Eigen::Index> DataSet::get_flag_columns() const { return columns_where(&ParameterRegistry::is_flag); }

DataMatrix DataSet::gather(const std::vector<Eigen::Index>& cols) const {
  const Eigen::Index rows = n_designs(), k = static_cast<Eigen::Index>(cols.size());
  DataMatrix out(rows, k);
  const DataMatrix& d = *data_;
  for (Eigen::Index r = 0; r < rows; ++r) {
    for (Eigen::Index j = 0; j < k; ++j) out(r, j) = d(r, cols[static_cast<std::size_t>(j)]);
  }
  return out;
}

DataMatrix DataSet::X() const { return gather(get_variable_columns()); }
DataMatrix DataSet::Y() const { return gather(get_evaluation_columns()); }
DataMatrix DataSet::Y_objectives() const { return gather(get_objective_columns()); }
DataMatrix DataSet::Y_constraints() const { return gather(get_constraint_columns()); }

std::optional<Eigen::Index> DataSet::column_of(std::int64_t param_id) const {
  auto it = std::find(column_ids_.begin(), column_ids_.end(), param_id);
  if (it == column_ids_.end()) return std::nullopt;
  return static_cast<Eigen::Index>(it - column_ids_.begin());
}

// ---- changes ---------------------------------------------------------------------

DataMatrixPtr DataSet::with_column(const double* values) const {
  const Eigen::Index rows = n_designs(), cols = n_columns();
  auto next = std::make_shared<DataMatrix>(rows, cols + 1);
  const double* src = data_->data();
  double* dst = next->data();
  for (Eigen::Index r = 0; r < rows; ++r) {
    std::memcpy(dst, src, static_cast<std::size_t>(cols) * sizeof(double));
    dst[cols] = values ? values[r] : std::numeric_limits<double>::quiet_NaN();
    src += cols;
    dst += cols + 1;
  }
  return next;
}

void DataSet::commit_column(std::int64_t param_id, DataMatrixPtr next) {
  column_ids_.push_back(param_id);  // reserved by the caller: cannot throw
  data_ = std::move(next);
  updated_date = tarnova::now();
}

std::int64_t DataSet::add_flag(std::string flag_name, const std::vector<bool>& values) {
  if (static_cast<Eigen::Index>(values.size()) != n_designs()) {
    throw ValueError(count_message("Values", values.size(), n_designs()));
  }
  std::vector<double> col(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) col[i] = values[i] ? 1.0 : 0.0;
  // Everything that can fail happens before the flag is registered.
  DataMatrixPtr next = with_column(col.data());
  column_ids_.reserve(column_ids_.size() + 1);
  const std::int64_t id = registry_->add_parameter(std::move(flag_name), ParameterType::FLAG);
  commit_column(id, std::move(next));
  return id;
}

std::optional<std::vector<bool>> DataSet::get_flag_values(std::string_view flag_name) const {
  for (std::size_t i = 0; i < column_ids_.size(); ++i) {
    const std::int64_t id = column_ids_[i];
    if (id <= 0) continue;
    const Parameter* p = registry_->get_parameter(id);
    if (!p || p->type != ParameterType::FLAG || p->name != flag_name) continue;
    std::vector<bool> out(static_cast<std::size_t>(n_designs()));
    for (Eigen::Index r = 0; r < n_designs(); ++r) {
      out[static_cast<std::size_t>(r)] = (*data_)(r, static_cast<Eigen::Index>(i)) != 0.0;
    }
    return out;
  }
  return std::nullopt;
}

void DataSet::add_column(std::int64_t param_id) {
  if (column_of(param_id)) throw ValueError("Parameter id " + std::to_string(param_id) + " already exists in dataset");
  if (!registry_->get_parameter(param_id)) {
    throw ValueError("Parameter id " + std::to_string(param_id) + " not found in registry");
  }
  DataMatrixPtr next = with_column(nullptr);
  column_ids_.reserve(column_ids_.size() + 1);
  commit_column(param_id, std::move(next));
}

void DataSet::add_column(std::int64_t param_id, std::span<const double> values) {
  if (column_of(param_id)) throw ValueError("Parameter id " + std::to_string(param_id) + " already exists in dataset");
  if (!registry_->get_parameter(param_id)) {
    throw ValueError("Parameter id " + std::to_string(param_id) + " not found in registry");
  }
  if (static_cast<Eigen::Index>(values.size()) != n_designs()) {
    throw ValueError(count_message("Values", values.size(), n_designs()));
  }
  DataMatrixPtr next = with_column(values.data());
  column_ids_.reserve(column_ids_.size() + 1);
  commit_column(param_id, std::move(next));
}

void DataSet::add_design(std::int64_t design_id, const DesignValues& values) {
  if (column_ids_.empty() || column_ids_.front() != 0) throw ValueError("Dataset must have design_id as first column");
  const Eigen::Index rows = n_designs(), cols = n_columns();
  auto next = std::make_shared<DataMatrix>(rows + 1, cols);
  if (rows > 0) std::memcpy(next->data(), data_->data(), static_cast<std::size_t>(rows * cols) * sizeof(double));
  double* row = next->data() + rows * cols;
  std::fill(row, row + cols, std::numeric_limits<double>::quiet_NaN());
  row[0] = static_cast<double>(design_id);
  for (const auto& [id, v] : values) {
    if (auto c = column_of(id)) row[*c] = v;
  }
  data_ = std::move(next);
  updated_date = tarnova::now();
}

DataSet DataSet::filter_designs(const std::vector<bool>& mask) const {
  if (static_cast<Eigen::Index>(mask.size()) != n_designs()) {
    throw ValueError(count_message("Mask", mask.size(), n_designs()));
  }
  const Eigen::Index cols = n_columns();
  const auto kept = static_cast<Eigen::Index>(std::count(mask.begin(), mask.end(), true));
  auto next = std::make_shared<DataMatrix>(kept, cols);
  const auto row_bytes = static_cast<std::size_t>(cols) * sizeof(double);
  double* dst = next->data();
  for (std::size_t r = 0; r < mask.size(); ++r) {
    if (!mask[r]) continue;
    std::memcpy(dst, data_->data() + static_cast<Eigen::Index>(r) * cols, row_bytes);
    dst += cols;
  }
  return DataSet(name, std::move(next), column_ids_, registry_, description, std::nullopt, std::nullopt,
                 normalization_info);
}

Eigen::VectorXd DataSet::get_parameter_values(std::int64_t param_id) const {
  const auto c = column_of(param_id);
  if (!c) throw ValueError("Parameter id " + std::to_string(param_id) + " not found in dataset");
  return data_->col(*c);
}

std::pair<std::vector<double>, std::vector<double>> DataSet::get_parameter_bounds() const {
  std::pair<std::vector<double>, std::vector<double>> out;
  for (Eigen::Index c : get_variable_columns()) {
    const Parameter* p = registry_->get_parameter(column_ids_[static_cast<std::size_t>(c)]);
    if (p && p->lower_bound && p->upper_bound) {
      out.first.push_back(*p->lower_bound);
      out.second.push_back(*p->upper_bound);
      continue;
    }
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    bool any = false;
    for (Eigen::Index r = 0; r < n_designs(); ++r) {
      const double v = (*data_)(r, c);
      if (std::isnan(v)) continue;
      lo = any ? std::min(lo, v) : v;
      hi = any ? std::max(hi, v) : v;
      any = true;
    }
    out.first.push_back(any ? lo : 0.0);
    out.second.push_back(any ? hi : 1.0);
  }
  return out;
}

boost::json::object DataSet::summary() const {
  std::int64_t complete = 0;
  const Eigen::Index cols = n_columns();
  const double* p = data_->data();
  for (Eigen::Index r = 0; r < n_designs(); ++r, p += cols) {
    bool ok = true;
    for (Eigen::Index c = 0; c < cols; ++c) ok &= !std::isnan(p[c]);
    complete += ok;
  }
  boost::json::object o;
  o["n_designs"] = n_designs();
  o["n_variables"] = get_variable_columns().size();
  o["n_evaluations"] = get_evaluation_columns().size();
  o["n_objectives"] = get_objective_columns().size();
  o["n_constraints"] = get_constraint_columns().size();
  o["complete_designs"] = complete;
  o["data_shape"] = boost::json::array{n_designs(), n_columns()};
  return o;
}

// ---- JSON form ---------------------------------------------------------------------

void DataSet::write_json(json::Writer& w) const {
  w.begin_object();
  w.key("type");
  w.string("DataSet");
  w.key("name");
  w.string(name);
  w.key("description");
  description ? w.string(*description) : w.null();
  w.key("created_date");
  w.string(format_local_iso(created_date));
  w.key("updated_date");
  w.string(format_local_iso(updated_date));
  w.key("n_designs");
  w.integer(n_designs());
  w.key("n_columns");
  w.integer(n_columns());
  w.key("column_ids");
  w.begin_array();
  for (std::int64_t id : column_ids_) w.integer(id);
  w.end_array();

  // The matrix goes straight into the output text.
  w.key("data");
  w.raw("[");
  std::string& out = w.out();
  const bool compact = w.style() == json::Style::Compact;
  const std::string_view sep = compact ? "," : ", ";
  const Eigen::Index rows = n_designs(), cols = n_columns();
  const double* p = data_->data();
  const std::size_t start = out.size();
  constexpr Eigen::Index sample_rows = 64;
  for (Eigen::Index r = 0; r < rows; ++r) {
    if (r == sample_rows && rows > 2 * sample_rows) {
      // Size the output once from the rows written so far.
      const double per_row = static_cast<double>(out.size() - start) / static_cast<double>(sample_rows);
      out.reserve(out.size() + static_cast<std::size_t>(per_row * static_cast<double>(rows - r) * 1.05) + 4096);
    }
    if (r) out += sep;
    out += '[';
    for (Eigen::Index c = 0; c < cols; ++c, ++p) {
      if (c) out += sep;
      const double v = *p;
      if (std::isnan(v) || (compact && std::isinf(v))) {
        out += "null";
      } else {
        json::append_double(out, v);
      }
    }
    out += ']';
  }
  out += ']';

  w.key("registry");
  w.value(registry_->to_json(RegistryForm::DataSetJson));
  if (normalization_info) {
    w.key("normalization_info");
    w.value(normalization_info->to_json());
  }
  w.end_object();
}

std::string DataSet::to_json(json::Style style) const {
  std::string out;
  json::Writer w(out, style);
  write_json(w);
  return out;
}

DataSet TextReader::build(const json::object& o, DataMatrix&& data, bool has_rows) {
  constexpr std::string_view where = "DataSet JSON";
  std::string name = req_text(o, "name", where);
  std::optional<std::string> description = opt_text(o, "description", where);
  const TimePoint created = parse_local_iso(req_text(o, "created_date", where));
  const TimePoint updated = parse_local_iso(req_text(o, "updated_date", where));
  std::vector<std::int64_t> column_ids;
  const auto& ids = expect_array(required(o, "column_ids", where), "DataSet JSON 'column_ids'");
  column_ids.reserve(ids.size());
  for (const auto& v : ids) column_ids.push_back(to_int(v, "column_ids", where));
  auto registry = ParameterRegistry::from_json(required(o, "registry", where), RegistryForm::DataSetJson);
  std::shared_ptr<const DatasetNormalizationInfo> norm;
  if (const auto* n = find(o, "normalization_info");
      n && !n->is_null() && !(n->is_object() && n->get_object().empty())) {
    norm = std::make_shared<const DatasetNormalizationInfo>(DatasetNormalizationInfo::from_json(*n));
  }
  if (!has_rows) data.resize(0, static_cast<Eigen::Index>(column_ids.size()));
  return DataSet(std::move(name), std::make_shared<const DataMatrix>(std::move(data)), std::move(column_ids),
                 std::move(registry), std::move(description), created, updated, std::move(norm));
}

DataSet DataSet::from_json(const json::value& v) {
  const auto& o = expect_object(v, "DataSet JSON");
  bool has_rows = false;
  DataMatrix data = matrix_from_value(required(o, "data", "DataSet JSON"), has_rows);
  return TextReader::build(o, std::move(data), has_rows);
}

DataSet DataSet::from_json_text(std::string_view text) { return TextReader(text).read(); }

// ---- published schema records -------------------------------------------------------

const records::RecordDef<DataSetParameterSchema>& DataSetParameterSchema::record_def() {
  using P = DataSetParameterSchema;
  static const auto def =
      records::RecordDef<P>("DataSetParameterSchema", "One parameter of a data set's registry.")
          .field("id", &P::id, {.required = true, .description = "Registry id of the parameter"})
          .field("name", &P::name, {.required = true, .description = "Display name"})
          .field("type", &P::type,
                 {.required = true, .description = "The role: design_variable, evaluation or flag"})
          .field("lower_bound", &P::lower_bound, {.description = "Lower bound"})
          .field("upper_bound", &P::upper_bound, {.description = "Upper bound"})
          .field("is_objective", &P::is_objective,
                 {.required = true, .description = "Marks an evaluation as an optimisation objective"})
          .field("is_constraint", &P::is_constraint,
                 {.required = true, .description = "Marks an evaluation as a constraint"});
  return def;
}

const records::RecordDef<DataSetRegistrySchema>& DataSetRegistrySchema::record_def() {
  using R = DataSetRegistrySchema;
  static const auto def =
      records::RecordDef<R>("DataSetRegistrySchema", "The parameters that describe a data set's columns.")
          .field("parameters", &R::parameters,
                 {.required = true, .description = "The parameters, in registry order"});
  return def;
}

const records::RecordDef<NormalizationInfoSchema>& NormalizationInfoSchema::record_def() {
  using N = NormalizationInfoSchema;
  static const auto def =
      records::RecordDef<N>("NormalizationInfoSchema", "How the values of a data set were normalised.")
          .field("is_normalized", &N::is_normalized,
                 {.required = true, .description = "Whether the values are normalised"})
          .field("method", &N::method, {.required = true, .description = "The method: zscore or minmax"})
          .field("variable_stats", &N::variable_stats,
                 {.required = true, .description = "Statistics per design variable, keyed by parameter id"})
          .field("evaluation_stats", &N::evaluation_stats,
                 {.required = true, .description = "Statistics per evaluation, keyed by parameter id"});
  return def;
}

const records::RecordDef<DataSetSchema>& DataSetSchema::record_def() {
  using D = DataSetSchema;
  static const auto def =
      records::RecordDef<D>("DataSetSchema",
                            "A data set: one row per design and one column per parameter, column 0 holding "
                            "the design ids.")
          .field("type", &D::type, {.description = "Always \"DataSet\"", .extra_schema = {{"const", "DataSet"}}})
          .field("name", &D::name, {.required = true, .description = "Data set name"})
          .field("description", &D::description, {.description = "Free description"})
          .field("created_date", &D::created_date,
                 {.required = true, .description = "Creation time, ISO 8601 local wall-clock time without zone"})
          .field("updated_date", &D::updated_date,
                 {.required = true,
                  .description = "Time of the last change, ISO 8601 local wall-clock time without zone"})
          .field("n_designs", &D::n_designs, {.required = true, .description = "Number of designs (rows)"})
          .field("n_columns", &D::n_columns,
                 {.required = true, .description = "Number of columns, the design-id column included"})
          .field("column_ids", &D::column_ids,
                 {.required = true, .description = "The parameter id of each column, by column index"})
          .field("data", &D::data,
                 {.required = true,
                  .description = "The values: one row per design, each cell in column order (null where missing)"})
          .field("registry", &D::registry, {.required = true, .description = "Describes the parameters"})
          .field("normalization_info", &D::normalization_info,
                 {.description = "Set when the values have been normalised"});
  return def;
}

}  // namespace tarnova
