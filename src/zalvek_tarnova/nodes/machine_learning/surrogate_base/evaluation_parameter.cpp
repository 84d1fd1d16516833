/*
 * Defines the record of an evaluation parameter, built on the first call and shared by later ones.
 */
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/evaluation_parameter.h"

namespace tarnova::surrogate_base {

const records::RecordDef<EvaluationParameterInfo>& EvaluationParameterInfo::record_def() {
  static const auto def =
      records::RecordDef<EvaluationParameterInfo>("EvaluationParameterInfo",
                                                  "An evaluation parameter trained by a surrogate.")
          .field("param_id", &EvaluationParameterInfo::param_id, {.required = true, .description = "Parameter ID"})
          .field("name", &EvaluationParameterInfo::name, {.required = true, .description = "Parameter name"})
          .field("dbid", &EvaluationParameterInfo::dbid, {.description = "ZALVEK database ID"});
  return def;
}

}  // namespace tarnova::surrogate_base
