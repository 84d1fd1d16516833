#pragma once
// A small data set shared by the expression tests: grouped names with an equal
// short name (g1|p, g2|p), NaN cells, and a parameter named `id`.
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zalvek_tarnova/models/dataset.h"

namespace tarnova::testing {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// Columns in order, each with its values for the designs (ids given first).
inline DataSet make_dataset(const std::vector<double>& design_ids,
                            const std::vector<std::pair<std::string, std::vector<double>>>& columns) {
  auto registry = std::make_shared<ParameterRegistry>();
  std::vector<std::int64_t> ids{0};
  DataMatrix data(static_cast<Eigen::Index>(design_ids.size()), static_cast<Eigen::Index>(columns.size() + 1));
  for (std::size_t r = 0; r < design_ids.size(); ++r) data(static_cast<Eigen::Index>(r), 0) = design_ids[r];
  for (std::size_t c = 0; c < columns.size(); ++c) {
    ids.push_back(registry->add_parameter(columns[c].first, ParameterType::EVALUATION));
    for (std::size_t r = 0; r < design_ids.size(); ++r) {
      data(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c + 1)) = columns[c].second[r];
    }
  }
  return DataSet("test", std::move(data), std::move(ids), registry);
}

//            id:     1       2     12    120
inline DataSet fixture() {
  return make_dataset({1, 2, 12, 120}, {
                                           {"x", {0.125, -2, 3.5, kNaN}},
                                           {"y", {2, 0, kNaN, 4}},
                                           {"g1|p", {-1, 5, 0, kNaN}},
                                           {"g2|p", {1, -5, kNaN, 0}},
                                           {"id", {100, 200, 300, 400}},
                                           {"grp|Width", {0.5, 1.25, 2, 1e-05}},
                                       });
}

}  // namespace tarnova::testing
