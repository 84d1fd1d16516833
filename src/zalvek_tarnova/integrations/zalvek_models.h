#pragma once
// The records of the design application's replies. Every field is required
// but a design variable's domain, and members they do not name are ignored; numbers are kept as received
// (integer or real) and truncated toward zero only where an id is needed.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zalvek_tarnova/models/domain.h"
#include "zalvek_tarnova/platform/records.h"

namespace tarnova::integrations {

// An id that travels as a JSON number, truncated toward zero. Values beyond
// the integer range saturate; NaN cannot arrive (JSON has none).
std::int64_t truncate_id(double number);

struct Run {
  std::string name;
  double runid = 0;
  static const records::RecordDef<Run>& record_def();
};

struct DesignRuns {
  std::vector<Run> runs;
  static const records::RecordDef<DesignRuns>& record_def();
};

struct DesignVariable {
  bool active = false;
  double dbid = 0;
  double lower_bound = 0;
  std::string name;
  double upper_bound = 0;
  // Sent by an application that marks whole-number or level variables, and
  // back to it for them only; a variable without a domain is continuous.
  std::optional<DomainKind> domain{};
  std::optional<std::vector<std::string>> levels{};
  static const records::RecordDef<DesignVariable>& record_def();
};

struct Evaluation {
  double dbid = 0;
  std::string name;
  double objective = 0;  // non-zero: an optimisation objective
  static const records::RecordDef<Evaluation>& record_def();
};

struct Constraint {
  std::string comperator;  // the application's own spelling of the key
  bool considered = false;
  double dbid = 0;
  std::string name;
  static const records::RecordDef<Constraint>& record_def();
};

struct ConstraintValue {
  double limit = 0;
  double monitor = 0;
  std::string state;  // "satisfied" or "violated"
  static const records::RecordDef<ConstraintValue>& record_def();
};

// Values are matched to the pool's variables, evaluations and constraints by position.
struct Design {
  std::vector<ConstraintValue> constraints;
  double dbid = 0;
  std::vector<double> design_variables;
  std::vector<double> evaluations;
  std::string name;
  double runid = 0;
  std::string state;
  static const records::RecordDef<Design>& record_def();
};

struct DesignsOfRun {
  std::vector<Constraint> constraints;
  std::vector<DesignVariable> design_variables;
  std::vector<Design> designs;
  std::vector<Evaluation> evaluations;
  static const records::RecordDef<DesignsOfRun>& record_def();
};

}  // namespace tarnova::integrations
