/*
 * Keeps a table of designs, one row each, whose columns are identified by parameter ids that a
 * shared registry describes. The matrix is never altered in place: each change builds a new one
 * and then swaps the pointer, so holders of the old pointer keep a consistent table. Constructors
 * end in validate(), and the changing methods check their arguments before they touch a member.
 * For JSON, DataSetSchema carries the fields between a DataSet and its record definition. The
 * matrix codec at the end tries a fast reader on text and falls back to the general one, which
 * produces the error messages.
 */
#include "zalvek_tarnova/models/dataset.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_set>

namespace tarnova {

namespace {

// Shared by the flag, column and mask checks so that their length errors read alike.
std::string count_message(std::string_view what, std::size_t count, Eigen::Index n_designs) {
  return std::string(what) + " length (" + std::to_string(count) + ") must match number of designs (" +
         std::to_string(n_designs) + ")";
}

// Saturating truncation toward zero; NaN maps to the smallest integer.
std::int64_t truncate_id(double v) {
  // The largest int64, 2^63 - 1, has no exact double, so the upper test compares with 2^63 itself.
  // Values that pass both tests can be cast without overflow: 3.9 gives 3 and -3.9 gives -3.
  constexpr double lo = -9223372036854775808.0;  // -2^63, exact
  if (std::isnan(v) || v <= lo) return std::numeric_limits<std::int64_t>::min();
  if (v >= -lo) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(v);
}

}  // namespace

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
  // The clock is read at most once, so a data set created without dates gets two equal ones. When
  // both are given, as when loading from JSON, it is not read.
  const TimePoint now = (created && updated) ? TimePoint{} : tarnova::now();
  created_date = created.value_or(now);
  updated_date = updated.value_or(now);
  validate();
}

// Moves the matrix into shared const storage and delegates, so the same validation applies.
DataSet::DataSet(std::string name_, DataMatrix data, std::vector<std::int64_t> column_ids,
                 std::shared_ptr<ParameterRegistry> registry, std::optional<std::string> description_)
    : DataSet(std::move(name_), std::make_shared<const DataMatrix>(std::move(data)), std::move(column_ids),
              std::move(registry), std::move(description_)) {}

// The order matters: the matrix pointer is tested before it is used for the column count, and the
// id list before front() is called. Ids need not be known to the registry for this check to pass,
// so code that looks up a parameter must allow for a missing one.
void DataSet::validate() const {
  if (!data_) throw ValueError("Data must be a 2D array");
  if (column_ids_.empty()) throw ValueError("Must have at least one column");
  if (column_ids_.front() != 0) throw ValueError("First column must be design_id (id=0)");
  // The set drops duplicates, so a smaller size than the list reveals them: {0, 5, 5} leaves two
  // entries out of three.
  std::unordered_set<std::int64_t> seen(column_ids_.begin(), column_ids_.end());
  if (seen.size() != column_ids_.size()) throw ValueError("Column IDs must be unique");
  if (static_cast<std::size_t>(data_->cols()) != column_ids_.size()) {
    throw ValueError("Data columns (" + std::to_string(data_->cols()) + ") must match column_ids length (" +
                     std::to_string(column_ids_.size()) + ")");
  }
  if (!registry_) throw ValueError("A data set needs a parameter registry");
}

// The matrix has no rows but one column, matching the single id 0, since validate() compares
// widths even for an empty table.
DataSet DataSet::create_empty(std::string name, std::shared_ptr<ParameterRegistry> registry,
                              std::optional<std::string> description) {
  return DataSet(std::move(name), DataMatrix(0, 1), {0}, std::move(registry), std::move(description));
}

// ---- derived values --------------------------------------------------------------

std::vector<std::int64_t> DataSet::design_ids() const {
  // Ids are stored as doubles in column 0 of the matrix and converted on each call. A missing id
  // (NaN) becomes the smallest int64.
  std::vector<std::int64_t> ids(static_cast<std::size_t>(n_designs()));
  for (Eigen::Index r = 0; r < n_designs(); ++r) ids[static_cast<std::size_t>(r)] = truncate_id((*data_)(r, 0));
  return ids;
}

// Takes one of the registry's tests as a member pointer and returns matching column indices in
// table order. Ids of 0 or less are passed over, which keeps the design-id column out.
std::vector<Eigen::Index> DataSet::columns_where(bool (ParameterRegistry::*pred)(std::int64_t) const) const {
  std::vector<Eigen::Index> cols;
  for (std::size_t i = 0; i < column_ids_.size(); ++i) {
    // shared_ptr has no ->* operator, hence the raw pointer.
    if (column_ids_[i] > 0 && (registry_.get()->*pred)(column_ids_[i])) cols.push_back(static_cast<Eigen::Index>(i));
  }
  return cols;
}

// The result follows the order of the table's columns, not that of `ids`. Ids without a column
// here are skipped, so the result can be shorter than the list.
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

// Copies the chosen columns, in the order given, into a new matrix. With no columns the result
// still has n_designs() rows and zero columns.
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

// A linear search over the ids. Id 0 is found as well and gives column 0.
std::optional<Eigen::Index> DataSet::column_of(std::int64_t param_id) const {
  auto it = std::find(column_ids_.begin(), column_ids_.end(), param_id);
  if (it == column_ids_.end()) return std::nullopt;
  return static_cast<Eigen::Index>(it - column_ids_.begin());
}

// ---- changes ---------------------------------------------------------------------

DataMatrixPtr DataSet::with_column(const double* values) const {
  // Builds a copy one column wider and leaves this data set untouched, so a failed allocation
  // changes nothing. It depends on row-major storage: with 3 columns, each turn copies three
  // values, writes dst[3], and moves src by 3 and dst by 4.
  const Eigen::Index rows = n_designs(), cols = n_columns();
  auto next = std::make_shared<DataMatrix>(rows, cols + 1);
  const double* src = data_->data();
  double* dst = next->data();
  for (Eigen::Index r = 0; r < rows; ++r) {
    std::memcpy(dst, src, static_cast<std::size_t>(cols) * sizeof(double));
    // A null pointer asks for a column of missing values; otherwise `values` must hold one number
    // per row.
    dst[cols] = values ? values[r] : std::numeric_limits<double>::quiet_NaN();
    src += cols;
    dst += cols + 1;
  }
  return next;
}

// Last step of adding a column. The id list and the matrix change together here, so their widths
// stay equal. Callers must have reserved space for the id first.
void DataSet::commit_column(std::int64_t param_id, DataMatrixPtr next) {
  column_ids_.push_back(param_id);  // reserved by the caller: cannot throw
  data_ = std::move(next);
  updated_date = tarnova::now();
}

// Registers a new flag parameter and stores its values as a column of 1.0 and 0.0. The registry is
// shared, so the new parameter is visible to other data sets using the same one.
std::int64_t DataSet::add_flag(std::string flag_name, const std::vector<bool>& values) {
  if (static_cast<Eigen::Index>(values.size()) != n_designs()) {
    throw ValueError(count_message("Values", values.size(), n_designs()));
  }
  // vector<bool> packs its bits and has no array to point at, so the values are unpacked into
  // doubles for with_column().
  std::vector<double> col(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) col[i] = values[i] ? 1.0 : 0.0;
  // Everything that can fail happens before the flag is registered.
  DataMatrixPtr next = with_column(col.data());
  column_ids_.reserve(column_ids_.size() + 1);
  // If the registry refuses the name, the exception leaves the data set as it was: the new matrix
  // is dropped and at most some spare capacity remains.
  const std::int64_t id = registry_->add_parameter(std::move(flag_name), ParameterType::FLAG);
  commit_column(id, std::move(next));
  return id;
}

// Searches by name among the flag columns of this table and takes the first match. A flag that is
// registered but has no column here gives nullopt, as does a parameter of that name with another
// type.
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

// Adds an existing parameter as a column of missing values. Unlike add_flag(), it does not create
// the parameter, so the id must already be registered.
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
  // with_column() reads one value per row through a bare pointer, so the length has to be checked
  // here.
  if (static_cast<Eigen::Index>(values.size()) != n_designs()) {
    throw ValueError(count_message("Values", values.size(), n_designs()));
  }
  // An empty span may have a null pointer, but then there are no rows and nothing is read from it.
  DataMatrixPtr next = with_column(values.data());
  column_ids_.reserve(column_ids_.size() + 1);
  commit_column(param_id, std::move(next));
}

// Appends one row. The whole matrix is copied on each call, so adding many designs one at a time
// costs time proportional to the square of their number.
void DataSet::add_design(std::int64_t design_id, const DesignValues& values) {
  if (column_ids_.empty() || column_ids_.front() != 0) throw ValueError("Dataset must have design_id as first column");
  const Eigen::Index rows = n_designs(), cols = n_columns();
  auto next = std::make_shared<DataMatrix>(rows + 1, cols);
  // Rows lie one after another and the width is unchanged, so the old table is copied as one
  // block. The test avoids calling memcpy with the pointers of an empty matrix.
  if (rows > 0) std::memcpy(next->data(), data_->data(), static_cast<std::size_t>(rows * cols) * sizeof(double));
  double* row = next->data() + rows * cols;
  // Starting from NaN leaves a parameter that the caller did not supply marked as missing.
  std::fill(row, row + cols, std::numeric_limits<double>::quiet_NaN());
  // A double holds integers exactly up to 2^53, or 9007199254740992.
  row[0] = static_cast<double>(design_id);
  for (const auto& [id, v] : values) {
    // Values for parameters without a column in this table are ignored.
    if (auto c = column_of(id)) row[*c] = v;
  }
  data_ = std::move(next);
  updated_date = tarnova::now();
}

// Returns a new data set with the rows whose mask entry is true, in their old order. It shares the
// registry and the normalisation information with this one.
DataSet DataSet::filter_designs(const std::vector<bool>& mask) const {
  if (static_cast<Eigen::Index>(mask.size()) != n_designs()) {
    throw ValueError(count_message("Mask", mask.size(), n_designs()));
  }
  const Eigen::Index cols = n_columns();
  // Counting first lets the result be allocated once at its final size; the copy loop then writes
  // exactly that many rows.
  const auto kept = static_cast<Eigen::Index>(std::count(mask.begin(), mask.end(), true));
  auto next = std::make_shared<DataMatrix>(kept, cols);
  const auto row_bytes = static_cast<std::size_t>(cols) * sizeof(double);
  double* dst = next->data();
  for (std::size_t r = 0; r < mask.size(); ++r) {
    if (!mask[r]) continue;
    std::memcpy(dst, data_->data() + static_cast<Eigen::Index>(r) * cols, row_bytes);
    dst += cols;
  }
  // The two nullopt dates give the result the current time, so it does not inherit this data set's
  // dates.
  return DataSet(name, std::move(next), column_ids_, registry_, description, std::nullopt, std::nullopt,
                 normalization_info);
}

// Returns a copy of the column, which later changes to the data set do not affect. Unlike
// column_of(), a missing column is an error here.
Eigen::VectorXd DataSet::get_parameter_values(std::int64_t param_id) const {
  const auto c = column_of(param_id);
  if (!c) throw ValueError("Parameter id " + std::to_string(param_id) + " not found in dataset");
  return data_->col(*c);
}

// Returns the lower and upper bounds as two lists in the order of get_variable_columns(), so entry
// i of each belongs to column i of X().
std::pair<std::vector<double>, std::vector<double>> DataSet::get_parameter_bounds() const {
  std::pair<std::vector<double>, std::vector<double>> out;
  for (Eigen::Index c : get_variable_columns()) {
    const Parameter* p = registry_->get_parameter(column_ids_[static_cast<std::size_t>(c)]);
    // The registered bounds count just when both are set. With one of them missing, both ends come
    // from the data.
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
      // The first number found replaces the starting values. A column of 2, NaN, 5 gives the
      // bounds 2 and 5.
      lo = any ? std::min(lo, v) : v;
      hi = any ? std::max(hi, v) : v;
      any = true;
    }
    // A column without numbers, or a table without rows, gets the range 0 to 1, so the lists keep
    // one entry per variable.
    out.first.push_back(any ? lo : 0.0);
    out.second.push_back(any ? hi : 1.0);
  }
  return out;
}

// A design counts as complete when no cell of its row is NaN, the design id included. The column
// counts come from the registry's view of the columns present here, so a registered objective
// without a column is not counted.
boost::json::object DataSet::summary() const {
  std::int64_t complete = 0;
  const Eigen::Index cols = n_columns();
  const double* p = data_->data();
  for (Eigen::Index r = 0; r < n_designs(); ++r, p += cols) {
    bool ok = true;
    // The row is scanned to its end without an early exit, and `ok` adds 1 or 0 to the total.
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

void DataSet::write_json(json::Writer& w) const { DataSetSchema::record_def().write(w, DataSetSchema::of(*this)); }

// The writer appends to `out`, so it must be finished with before the string is returned.
std::string DataSet::to_json(json::Style style) const {
  std::string out;
  json::Writer w(out, style);
  write_json(w);
  return out;
}

// The parsed record passes through to_dataset() and so through validate(). Text that fits the
// schema can still be refused there, for example when column ids repeat.
DataSet DataSet::from_json(const json::value& v) { return DataSetSchema::record_def().parse(v).to_dataset(); }

DataSet DataSet::from_json_text(std::string_view text) {
  return DataSetSchema::record_def().parse_text(text).to_dataset();
}

// Collects the fields for writing. The matrix is shared rather than copied, which keeps this cheap
// for large tables, while the id list and the normalisation information are copied.
DataSetSchema DataSetSchema::of(const DataSet& d) {
  DataSetSchema f;
  f.name = d.name;
  f.description = d.description;
  f.created_date = d.created_date;
  f.updated_date = d.updated_date;
  f.column_ids = d.column_ids();
  f.data = d.data_ptr();
  f.registry = d.registry();
  if (d.normalization_info) f.normalization_info = *d.normalization_info;
  return f;
}

DataSet DataSetSchema::to_dataset() && {
  // A list without rows says nothing of the width: the columns are those of column_ids.
  if (data->rows() == 0 && data->cols() != static_cast<Eigen::Index>(column_ids.size()))
    data = std::make_shared<const DataMatrix>(0, static_cast<Eigen::Index>(column_ids.size()));
  std::shared_ptr<const DatasetNormalizationInfo> norm;
  // The record holds this information by value, and DataSet shares it as a const object so that
  // filtered copies can use the same one.
  if (normalization_info) norm = std::make_shared<const DatasetNormalizationInfo>(std::move(*normalization_info));
  return DataSet(std::move(name), std::move(data), std::move(column_ids), std::move(registry), std::move(description),
                 created_date, updated_date, std::move(norm));
}

// ---- record declarations -------------------------------------------------------------

namespace {

// Used as a field rule by both normalisation records, so they accept the same two names. The
// comparison is case-sensitive.
void check_method(const std::string& method) {
  if (method != "zscore" && method != "minmax")
    throw ValueError("'method' must be 'zscore' or 'minmax', got '" + method + "'");
}

// Normalisation information counts only when present and not empty.
bool parse_normalization(const json::value& v, std::optional<DatasetNormalizationInfo>& out, records::Context& cx) {
  // An empty object is treated like null and clears the value, although the record's own required
  // fields would refuse it. Other input goes to the usual codec, which reports its errors through
  // `cx`.
  if (v.is_null() || (v.is_object() && v.get_object().empty())) {
    out.reset();
    return true;
  }
  return records::Codec<std::optional<DatasetNormalizationInfo>>::parse(v, out, cx);
}

}  // namespace

// Built once, on the first call, and kept until the program ends, so the returned reference stays
// valid. C++ makes this initialisation thread-safe. A new member has to be added here as well to
// appear in the JSON.
const records::RecordDef<ParameterNormalizationStats>& ParameterNormalizationStats::record_def() {
  using S = ParameterNormalizationStats;
  static const auto def =
      records::RecordDef<S>("ParameterNormalizationStats", "How the values of one parameter were normalised.")
          .field("param_id", &S::param_id, {.required = true, .description = "The parameter"})
          .field("method", &S::method,
                 {.required = true, .description = "The method: zscore or minmax", .rules = {check_method}})
          .field("mean", &S::mean, {.description = "Mean (z-score)"})
          .field("std", &S::std, {.description = "Standard deviation (z-score)"})
          .field("min_val", &S::min_val, {.description = "Minimum (min-max)"})
          .field("max_val", &S::max_val, {.description = "Maximum (min-max)"});
  return def;
}

// The two statistics maps are marked as always written, unlike the optional numbers inside each
// entry. The name given to the record differs from the C++ type's, so renaming the type does not
// change it.
const records::RecordDef<DatasetNormalizationInfo>& DatasetNormalizationInfo::record_def() {
  using N = DatasetNormalizationInfo;
  static const auto def =
      records::RecordDef<N>("NormalizationInfoSchema", "How the values of a data set were normalised.")
          .field("is_normalized", &N::is_normalized,
                 {.required = true, .description = "Whether the values are normalised"})
          .field("method", &N::method,
                 {.required = true, .description = "The method: zscore or minmax", .rules = {check_method}})
          .field("variable_stats", &N::variable_stats,
                 {.description = "Statistics per design variable, keyed by parameter id", .always_written = true})
          .field("evaluation_stats", &N::evaluation_stats,
                 {.description = "Statistics per evaluation, keyed by parameter id", .always_written = true});
  return def;
}

// Ties each JSON field to a member of DataSetSchema. The row and column counts are computed from
// the matrix and the id list when writing, so they have no member of their own. Writing needs a
// matrix to be set, as it is after of(). The registry passes through a separate schema type, with
// a conversion for each direction.
const records::RecordDef<DataSetSchema>& DataSetSchema::record_def() {
  using D = DataSetSchema;
  using Registry = DataSetRegistrySchema;
  static const auto def =
      records::RecordDef<D>("DataSetSchema",
                            "A data set: one row per design and one column per parameter, column 0 holding "
                            "the design ids.")
          .field("type", &D::type,
                 {.description = "Always \"DataSet\"", .extra_schema = {{"const", "DataSet"}}, .read = false})
          .field("name", &D::name, {.required = true, .description = "Data set name"})
          .field("description", &D::description, {.description = "Free description"})
          .field("created_date", &D::created_date,
                 {.required = true, .description = "Creation time, ISO 8601 local wall-clock time without zone"})
          .field("updated_date", &D::updated_date,
                 {.required = true,
                  .description = "Time of the last change, ISO 8601 local wall-clock time without zone"})
          .computed<std::int64_t>("n_designs", [](const D& d) { return static_cast<std::int64_t>(d.data->rows()); },
                                  {.description = "Number of designs (rows)", .always_written = true})
          .computed<std::int64_t>("n_columns",
                                  [](const D& d) { return static_cast<std::int64_t>(d.column_ids.size()); },
                                  {.description = "Number of columns, the design-id column included",
                                   .always_written = true})
          .field("column_ids", &D::column_ids,
                 {.required = true, .description = "The parameter id of each column, by column index"})
          .field("data", &D::data,
                 {.required = true,
                  .description = "The values: one row per design, each cell in column order (null where missing)"})
          .field_as<Registry>("registry", &D::registry, Registry::of_shared, Registry::to_shared,
                              {.required = true, .description = "Describes the parameters"})
          .field("normalization_info", &D::normalization_info,
                 {.description = "Set when the values have been normalised",
                  .omit_when = records::is_absent<std::optional<DatasetNormalizationInfo>>,
                  .parse = parse_normalization});
  return def;
}

}  // namespace tarnova

// ---- the matrix codec ------------------------------------------------------------------

namespace tarnova::records {

namespace {

constexpr double kNaNValue = std::numeric_limits<double>::quiet_NaN();

// Words a value's kind for error messages. The default covers the three number kinds: signed,
// unsigned and double.
std::string kind_of(const json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::array: return "a list";
    case boost::json::kind::object: return "an object";
    case boost::json::kind::string: return "text";
    case boost::json::kind::bool_: return "a boolean";
    case boost::json::kind::null: return "null";
    default: return "a number";
  }
}

// The reading of a document-model matrix; the first problem is recorded.
bool matrix_from_value(const json::value& v, DataMatrix& m, Context& cx) {
  if (!v.is_array()) {
    cx.fail("list_type", "'data' must be a list, got " + kind_of(v), v);
    return false;
  }
  const auto& rows = v.get_array();
  // No rows means no known width, so the result is 0 by 0; DataSetSchema::to_dataset() widens it
  // to the id list.
  if (rows.empty()) {
    m.resize(0, 0);
    return true;
  }
  // All rows are checked for being lists before the first one's size is taken and the matrix
  // allocated.
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (!rows[r].is_array()) {
      cx.fail("value_error", "Data must be a 2D array: row " + std::to_string(r) + " is " + kind_of(rows[r]), v);
      return false;
    }
  }
  // Row 0 sets the width that the other rows must match. For [[1,2],[3]], row 1 is reported as
  // having 1 value where row 0 has 2.
  const std::size_t width = rows[0].get_array().size();
  m.resize(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(width));
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& row = rows[r].get_array();
    if (row.size() != width) {
      cx.fail("value_error",
              "Data must be a 2D array: row " + std::to_string(r) + " has " + std::to_string(row.size()) +
                  " values, row 0 has " + std::to_string(width),
              v);
      return false;
    }
    // Cells lie row by row: with a width of 3, row 2 starts at offset 6.
    double* out = m.data() + r * width;
    for (std::size_t c = 0; c < width; ++c) {
      const json::value& cell = row[c];
      // Integers are converted to double, so those beyond 2^53 may be rounded. Null becomes NaN,
      // the mark for a missing value; text, booleans and nested lists are refused with their
      // position.
      switch (cell.kind()) {
        case boost::json::kind::double_: out[c] = cell.get_double(); break;
        case boost::json::kind::int64: out[c] = static_cast<double>(cell.get_int64()); break;
        case boost::json::kind::uint64: out[c] = static_cast<double>(cell.get_uint64()); break;
        case boost::json::kind::null: out[c] = kNaNValue; break;
        default:
          cx.fail("value_error",
                  "Data cell at row " + std::to_string(r) + ", column " + std::to_string(c) +
                      " must be a number or null, got " + kind_of(cell),
                  v);
          return false;
      }
    }
  }
  return true;
}

// The end of the JSON number starting at `b`: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
// (b itself when there is none). from_chars reads more ("01", "1.", "1.e5").
const char* json_number_end(const char* b, const char* e) {
  // Skips a run of digits and returns where it ends. Getting the start back means that no digit
  // was there, which the fraction and the exponent both treat as an error.
  auto digits = [e](const char* p) {
    while (p < e && *p >= '0' && *p <= '9') ++p;
    return p;
  };
  const char* p = b;
  if (p < e && *p == '-') ++p;
  if (p == e || *p < '0' || *p > '9') return b;
  // A leading zero stands alone, so for "01" the end comes after the 0. from_chars goes on to the
  // 1, and read_cell() sees that the two ends differ.
  p = *p == '0' ? p + 1 : digits(p);
  if (p < e && *p == '.') {
    const char* f = digits(p + 1);
    if (f == p + 1) return b;
    p = f;
  }
  if (p < e && (*p == 'e' || *p == 'E')) {
    const char* x = p + 1;
    if (x < e && (*x == '+' || *x == '-')) ++x;
    const char* d = digits(x);
    if (d == x) return b;
    p = d;
  }
  return p;
}

// One cell of the plain fast path: a number or one of the literals. False for
// anything else, which sends the caller to the ordinary reader.
bool read_cell(json::TextCursor& c, double& v) {
  // Leaves `v` ready and the cursor just past the cell when it returns true. After false the
  // cursor's position does not matter, since Codec::parse_text() seeks back to the start.
  constexpr double inf = std::numeric_limits<double>::infinity();
  const std::string_view s = c.text();
  const std::size_t i = c.pos();
  const char ch = c.peek();
  // A minus sign must be followed by a digit here. This leaves -Infinity to the words below and
  // keeps from_chars from reading its own spellings of infinity and NaN.
  if ((ch >= '0' && ch <= '9') || (ch == '-' && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9')) {
    const char* b = s.data() + i;
    const char* e = s.data() + s.size();
    auto [p, ec] = std::from_chars(b, e, v);
    // What is not JSON (a leading zero, "1.") is the ordinary reader's to refuse.
    if (p != json_number_end(b, e)) return false;
    // from_chars reports the end of the number but leaves `v` unset in this case. For 1e400 strtod
    // gives infinity, and for 1e-400 it gives 0.
    if (ec == std::errc::result_out_of_range) {
      // Beyond the double range: strtod gives ±inf or 0 as JSON readers do.
      const std::string token(b, static_cast<std::size_t>(p - b));
      v = std::strtod(token.c_str(), nullptr);
    } else if (ec != std::errc()) {
      return false;
    }
    c.advance(static_cast<std::size_t>(p - b));
    return true;
  }
  if (c.eat_word("null") || c.eat_word("NaN")) {
    v = kNaNValue;
    return true;
  }
  if (c.eat_word("Infinity")) {
    v = inf;
    return true;
  }
  if (c.eat_word("-Infinity")) {
    v = -inf;
    return true;
  }
  return false;
}

// The plain form (rows of numbers and literals) read straight into an array
// allocated once at its final size; nullopt for anything else.
std::optional<DataMatrix> read_plain_matrix(json::TextCursor& c) {
  // Works in two passes: the first counts the rows without moving the cursor, and the second reads
  // the cells. For [[1,2],[3,null]] it counts 2 rows, learns the width 2 from the first, allocates
  // 2 by 2 and writes 3 and NaN at offsets 2 and 3.
  const std::string_view s = c.text();
  // Count the rows and find the end of the list first.
  std::size_t depth = 0, rows = 0, i = c.pos();
  for (; i < s.size(); ++i) {
    const char ch = s[i];
    if (ch == '[') {
      // Each bracket that opens at depth 2 starts a row. A third level cannot be a plain matrix,
      // so the pass stops there.
      if (++depth == 2) ++rows;
      if (depth > 2) return std::nullopt;
    } else if (ch == ']') {
      if (--depth == 0) break;
    } else if (ch == '"' || ch == '{' || ch == '}') {
      // Quotes and braces end the attempt. This also means that a bracket inside a string is never
      // counted.
      return std::nullopt;
    }
  }
  // Reaching the end of the text means that the outer list was not closed.
  if (i == s.size() || !c.eat('[')) return std::nullopt;
  c.skip_ws();
  if (c.eat(']')) return DataMatrix(0, 0);
  std::vector<double> first;
  std::size_t width = 0;
  DataMatrix m;
  for (std::size_t r = 0;; ++r) {
    c.skip_ws();
    if (!c.eat('[')) return std::nullopt;
    std::size_t col = 0;
    c.skip_ws();
    if (!c.eat(']')) {
      for (;; ++col) {
        double v = 0;
        if (!read_cell(c, v)) return std::nullopt;
        // The width is unknown until the first row ends, so its cells wait in a vector. Later rows
        // are written directly to their place.
        if (r == 0) {
          first.push_back(v);
        } else {
          // Checked before the write, because an extra cell would land in the next row or past the
          // end of the array.
          if (col >= width) return std::nullopt;
          m.data()[r * width + col] = v;
        }
        c.skip_ws();
        if (c.eat(',')) {
          // After a comma another cell must follow: in "[1,]" read_cell() meets the bracket and
          // fails, so the ordinary reader gets to judge the text.
          c.skip_ws();
          continue;
        }
        if (c.eat(']')) {
          ++col;
          break;
        }
        return std::nullopt;
      }
    }
    if (r == 0) {
      width = first.size();
      m.resize(static_cast<Eigen::Index>(rows), static_cast<Eigen::Index>(width));
      std::copy(first.begin(), first.end(), m.data());
    } else if (col != width) {
      return std::nullopt;
    }
    c.skip_ws();
    if (c.eat(',')) continue;
    if (c.eat(']')) break;
    return std::nullopt;
  }
  // The cursor now stands just past the closing bracket, ready for whatever follows the matrix.
  return m;
}

}  // namespace

// `out` is set on success alone, so a failed reading leaves the previous matrix in place. The
// problem itself has been recorded in `cx`.
bool Codec<DataMatrixPtr>::parse(const json::value& v, DataMatrixPtr& out, Context& cx) {
  DataMatrix m;
  if (!matrix_from_value(v, m, cx)) return false;
  out = std::make_shared<const DataMatrix>(std::move(m));
  return true;
}

bool Codec<DataMatrixPtr>::parse_text(json::TextCursor& c, DataMatrixPtr& out, Context& cx) {
  // The fast reader may stop anywhere in the text, so the starting position is kept for a second
  // reading from the beginning.
  const std::size_t start = c.pos();
  if (auto m = read_plain_matrix(c)) {
    out = std::make_shared<const DataMatrix>(std::move(*m));
    return true;
  }
  // Not the plain form: the ordinary reader says what is wrong, or reads it.
  c.seek(start);
  // This builds the value as a document model first, which takes more memory than the direct
  // reading but covers every form and yields precise errors.
  return parse(c.read_value(), out, cx);
}

void Codec<DataMatrixPtr>::write(json::Writer& w, const DataMatrixPtr& matrix) {
  // Written as it is sent when the writer collects pieces (an answer that
  // streams); the text holds the array alive until then.
  w.large(std::make_shared<json::MatrixText>(matrix->data(), static_cast<std::size_t>(matrix->rows()),
                                             static_cast<std::size_t>(matrix->cols()), w.style(), matrix));
}

json::object Codec<DataMatrixPtr>::schema(SchemaContext& sc) {
  // Describes a list of lists of numbers or null, the shape that parse() accepts. The nested
  // vector type serves for the schema and is not used to hold the data.
  return Codec<std::vector<std::vector<std::optional<double>>>>::schema(sc);
}

}  // namespace tarnova::records
