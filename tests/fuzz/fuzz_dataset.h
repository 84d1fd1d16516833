#pragma once
// The small data set both fuzz targets evaluate against: grouped names, a
// parameter named `id`, NaN and infinite cells, a zero and a negative zero.
#include <limits>
#include <memory>

#include "zalvek_tarnova/models/dataset.h"

namespace tarnova::fuzzing {

inline const DataSet& fuzz_dataset() {
  static const DataSet ds = [] {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    auto reg = std::make_shared<ParameterRegistry>();
    std::vector<std::int64_t> ids{0};
    for (const char* name : {"x", "y", "g1|p", "g2|p", "id", "grp|Width"}) {
      ids.push_back(reg->add_parameter(name, ParameterType::EVALUATION));
    }
    DataMatrix m(5, 7);
    m << 1, 0.125, 2, -1, 1, 100, 0.5,
         2, -2, 0, 5, -5, 200, 1.25,
         12, 3.5, nan, 0, nan, 300, 2,
         120, nan, 4, nan, -0.0, 400, 1e-05,
         -7, inf, -inf, 1e300, 5e-324, nan, 0;
    return DataSet("fuzz", std::move(m), std::move(ids), reg);
  }();
  return ds;
}

}  // namespace tarnova::fuzzing
