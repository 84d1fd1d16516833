#pragma once
// An evaluation that a surrogate node trains, as the service-wide listing of
// surrogate nodes shows it.
#include <cstdint>
#include <optional>
#include <string>

#include "zalvek_tarnova/platform/records.h"

namespace tarnova::surrogate_base {

struct EvaluationParameterInfo {
  std::int64_t param_id = 0;
  std::string name;
  // The parameter's id in the design application's database, where known.
  std::optional<std::int64_t> dbid;
  static const records::RecordDef<EvaluationParameterInfo>& record_def();
};

}  // namespace tarnova::surrogate_base
