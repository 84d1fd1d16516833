/*
 * Declares plain records that carry design-pool and data-set values, where default member values
 * make each one complete from construction and a static record_def() hands out its record
 * definition by reference.
 */
#pragma once
// The design-pool proxy: the application's design pools for the front end,
// read fresh on every request and converted to data sets.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zalvek_tarnova/models/dataset.h"
#include "zalvek_tarnova/platform/records.h"

namespace tarnova::api {

struct DesignPoolListItem {
  std::int64_t runid = 0;
  // Optional here, while DesignPoolInfo holds plain values: a list entry can tell a missing name
  // or count from an empty name or a count of 0.
  std::optional<std::string> name{};
  std::optional<std::string> description{};
  std::optional<std::int64_t> design_count{};
  static const records::RecordDef<DesignPoolListItem>& record_def();
};

struct DesignPoolInfo {
  std::int64_t runid = 0;
  std::string name;
  std::int64_t design_count = 0;
  std::int64_t variable_count = 0;
  std::int64_t objective_count = 0;
  std::int64_t constraint_count = 0;
  static const records::RecordDef<DesignPoolInfo>& record_def();
};

struct ParameterResponse {
  std::int64_t id = 0;
  std::optional<std::int64_t> zalvek_dbid{};
  std::string name;
  std::string type;  // a ParameterType value
  // Each bound is absent on its own, so a one-sided range is possible and a bound of 0.0 still
  // counts as set.
  std::optional<double> lower_bound{};
  std::optional<double> upper_bound{};
  std::optional<std::string> unit{};
  std::optional<std::string> description{};
  bool is_objective = false;
  bool is_constraint = false;
  json::object metadata{};
  static const records::RecordDef<ParameterResponse>& record_def();
};

struct DataSetResponse {
  std::string name;
  std::optional<std::string> description{};
  TimePoint created_date{};
  TimePoint updated_date{};
  // Starts as an empty matrix, so a default-made response never holds a null pointer here.
  DataMatrixPtr data = std::make_shared<const DataMatrix>();
  std::vector<std::int64_t> column_ids{};
  std::vector<ParameterResponse> parameters{};
  json::object summary{};
  static const records::RecordDef<DataSetResponse>& record_def();
  static DataSetResponse of(const DataSet& dataset);
};

}  // namespace tarnova::api
