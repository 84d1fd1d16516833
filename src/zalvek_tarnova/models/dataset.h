#pragma once
// DataSet: designs by parameters in one dense row-major array of doubles, NaN
// for a missing value. Column 0 holds the design ids (parameter id 0).
//
// Arrays are shared and never written in place: an operation that changes the
// values builds a new array, so an array obtained earlier (or held by another
// data set) keeps its contents. Copying a DataSet is cheap (it shares the array,
// the registry and the normalisation information).
#include <Eigen/Core>
#include <boost/json/object.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zalvek_tarnova/models/parameter.h"
#include "zalvek_tarnova/platform/time.h"
#include "zalvek_tarnova/platform/json.h"
#include "zalvek_tarnova/platform/records.h"

namespace tarnova {

using DataMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using DataMatrixPtr = std::shared_ptr<const DataMatrix>;

struct ParameterNormalizationStats {
  std::int64_t param_id = 0;
  std::string method;  // "zscore" or "minmax"
  std::optional<double> mean{};
  std::optional<double> std{};
  std::optional<double> min_val{};
  std::optional<double> max_val{};

  static const records::RecordDef<ParameterNormalizationStats>& record_def();
  friend bool operator==(const ParameterNormalizationStats&, const ParameterNormalizationStats&) = default;
};

// Published as NormalizationInfoSchema; the two maps travel keyed by the
// parameter id as decimal text.
struct DatasetNormalizationInfo {
  bool is_normalized = true;
  std::string method;  // "zscore" or "minmax"
  IdMap<ParameterNormalizationStats> variable_stats{};
  IdMap<ParameterNormalizationStats> evaluation_stats{};

  static const records::RecordDef<DatasetNormalizationInfo>& record_def();
  friend bool operator==(const DatasetNormalizationInfo&, const DatasetNormalizationInfo&) = default;
};

// Values for add_design: parameter id to value, applied in this order.
using DesignValues = std::vector<std::pair<std::int64_t, double>>;

class DataSet {
 public:
  // Validates, in this order: at least one column ("Must have at least one
  // column"), column 0 is the design id ("First column must be design_id
  // (id=0)"), distinct ids ("Column IDs must be unique"), and as many array
  // columns as ids ("Data columns ({c}) must match column_ids length ({n})").
  // A null array fails with "Data must be a 2D array". Timestamps default to now.
  DataSet(std::string name, DataMatrixPtr data, std::vector<std::int64_t> column_ids,
          std::shared_ptr<ParameterRegistry> registry, std::optional<std::string> description = std::nullopt,
          std::optional<TimePoint> created_date = std::nullopt, std::optional<TimePoint> updated_date = std::nullopt,
          std::shared_ptr<const DatasetNormalizationInfo> normalization_info = nullptr);
  DataSet(std::string name, DataMatrix data, std::vector<std::int64_t> column_ids,
          std::shared_ptr<ParameterRegistry> registry, std::optional<std::string> description = std::nullopt);

  // Zero designs and only the design-id column.
  static DataSet create_empty(std::string name, std::shared_ptr<ParameterRegistry> registry,
                              std::optional<std::string> description = std::nullopt);

  std::string name{};
  std::optional<std::string> description{};
  TimePoint created_date;
  TimePoint updated_date;
  std::shared_ptr<const DatasetNormalizationInfo> normalization_info;

  const DataMatrix& data() const { return *data_; }
  const DataMatrixPtr& data_ptr() const { return data_; }
  const std::vector<std::int64_t>& column_ids() const { return column_ids_; }
  const std::shared_ptr<ParameterRegistry>& registry() const { return registry_; }

  Eigen::Index n_designs() const { return data_->rows(); }
  Eigen::Index n_columns() const { return data_->cols(); }
  // Column 0 truncated toward zero. Values outside the integer range saturate;
  // NaN gives the smallest integer.
  std::vector<std::int64_t> design_ids() const;

  // Column indices (ids above 0) by role, in column order.
  std::vector<Eigen::Index> get_variable_columns() const;
  std::vector<Eigen::Index> get_evaluation_columns() const;
  std::vector<Eigen::Index> get_objective_columns() const;
  std::vector<Eigen::Index> get_constraint_columns() const;
  std::vector<Eigen::Index> get_flag_columns() const;

  // Copies of the role columns, n_designs by (number of such columns).
  DataMatrix X() const;
  DataMatrix Y() const;
  DataMatrix Y_objectives() const;
  DataMatrix Y_constraints() const;

  // Registers a FLAG parameter and appends its column (1.0 / 0.0).
  std::int64_t add_flag(std::string name, const std::vector<bool>& values);
  // Values of the first flag column named `name` (true where not 0.0, NaN included).
  std::optional<std::vector<bool>> get_flag_values(std::string_view name) const;
  // Appends a column for a registered parameter; without values every row is NaN.
  void add_column(std::int64_t param_id);
  void add_column(std::int64_t param_id, std::span<const double> values);
  // Appends one row: NaN, the design id in column 0, then `values` where the id is a column.
  void add_design(std::int64_t design_id, const DesignValues& values);
  // The rows where the mask is true; shares the registry and normalisation information.
  DataSet filter_designs(const std::vector<bool>& mask) const;
  Eigen::VectorXd get_parameter_values(std::int64_t param_id) const;
  // Lower and upper bounds of the variable columns: the registry's when both are
  // present, else the column's finite range, else 0.0 and 1.0.
  std::pair<std::vector<double>, std::vector<double>> get_parameter_bounds() const;
  // n_designs, n_variables, n_evaluations, n_objectives, n_constraints,
  // complete_designs, data_shape.
  boost::json::object summary() const;

  // The JSON form, streamed straight into the output (the matrix is never
  // turned into a document). NaN cells are null; infinities follow the style.
  void write_json(json::Writer& w) const;
  std::string to_json(json::Style style = json::Style::Compact) const;

  // From a parsed document, or straight from JSON text (the matrix is read
  // directly into the array). Both accept the compact and the service form;
  // bad input is a ValueError saying what is wrong.
  static DataSet from_json(const json::value& v);
  static DataSet from_json_text(std::string_view text);

 private:
  void validate() const;
  std::vector<Eigen::Index> columns_where(bool (ParameterRegistry::*pred)(std::int64_t) const) const;
  std::vector<Eigen::Index> columns_in(const std::vector<std::int64_t>& ids) const;
  std::optional<Eigen::Index> column_of(std::int64_t param_id) const;
  DataMatrix gather(const std::vector<Eigen::Index>& cols) const;
  // A new array with one more column (nullptr: NaN), and committing it.
  DataMatrixPtr with_column(const double* values) const;
  void commit_column(std::int64_t param_id, DataMatrixPtr next);

  DataMatrixPtr data_;
  std::vector<std::int64_t> column_ids_{};
  std::shared_ptr<ParameterRegistry> registry_;
};

// The JSON form of a data set, published as DataSetSchema. A form shares the
// data set's array and registry, so making one costs no copy of the values.
// Its counts (n_designs, n_columns) are written from the array and the column
// ids, never read.
struct DataSetSchema {
  std::string type = "DataSet";
  std::string name{};
  std::optional<std::string> description{};
  TimePoint created_date{};
  TimePoint updated_date{};
  std::vector<std::int64_t> column_ids{};
  DataMatrixPtr data = std::make_shared<const DataMatrix>();
  std::shared_ptr<ParameterRegistry> registry = std::make_shared<ParameterRegistry>();
  std::optional<DatasetNormalizationInfo> normalization_info{};

  static const records::RecordDef<DataSetSchema>& record_def();
  static DataSetSchema of(const DataSet& dataset);
  // Validated like any new data set.
  DataSet to_dataset() &&;
};

}  // namespace tarnova

// The values of a data set travel as a list of rows, each a list of numbers
// with null for NaN. Written straight into the output; read straight from the
// text where the document is text, without a document model.
template <>
struct tarnova::records::Codec<tarnova::DataMatrixPtr> {
  static bool parse(const json::value& v, DataMatrixPtr& out, Context& cx);
  static bool parse_text(json::TextCursor& c, DataMatrixPtr& out, Context& cx);
  static void write(json::Writer& w, const DataMatrixPtr& m);
  static json::object schema(SchemaContext& sc);
};
