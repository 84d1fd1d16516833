#pragma once
// Design pools of the design application as data sets, and back.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "zalvek_tarnova/integrations/zalvek_models.h"
#include "zalvek_tarnova/models/dataset.h"

namespace tarnova::integrations {

// A new data set with a new registry: design variables, then the evaluations
// that are not constraints, then the constraints (their column filled from the
// constraint values' monitor). Column ids follow the last registration of a
// name, so a repeated name fails with "Column IDs must be unique".
DataSet zalvek_to_dataset(const DesignsOfRun& pool_response, std::string dataset_name,
                          std::optional<std::string> description = std::nullopt);

// Reads each row by position: the design variables first, then the
// evaluations (constraints included), as zalvek_to_dataset lays them out.
// `dataset_id` is the caller's reference only.
DesignsOfRun dataset_to_zalvek_response(const DataSet& dataset, std::int64_t dataset_id);

// Name to (category, position); a later entry replaces an earlier one of the
// same name. Categories: "design_variable", "objective", "evaluation",
// "equality_constraint".
using ParameterMapping = std::map<std::string, std::pair<std::string, std::int64_t>>;
ParameterMapping get_parameter_mapping(const DesignsOfRun& pool_response);

// Whether every design has as many values of each kind as the pool has
// variables, evaluations and constraints.
bool validate_zalvek_response(const DesignsOfRun& pool_response) noexcept;

}  // namespace tarnova::integrations
