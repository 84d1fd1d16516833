/*
 * Maps the application's JSON replies to structs and converts the ids in them to integers. Each
 * record_def lists a struct's keys with the members they fill, and records::parse in the client
 * works from the record type. The definitions are function-local statics: built once, on first
 * use, even with several threads, and valid as references from then on.
 */
#include "zalvek_tarnova/integrations/zalvek_models.h"

#include <cmath>
#include <limits>

namespace tarnova::integrations {

// Drops the fraction and clamps to the 64-bit range: 7.9 gives 7, -2.7 gives -2, 1e300 gives the
// largest integer. The range is tested before the cast because converting a double that does not
// fit is undefined behaviour.
std::int64_t truncate_id(double number) {
  constexpr double lo = static_cast<double>(std::numeric_limits<std::int64_t>::min());
  // The largest 64-bit integer, 2^63 - 1, has no exact double and rounds up to 2^63. Hence the
  // test below is >= and not >: 2^63 itself would already overflow the cast.
  constexpr double hi = static_cast<double>(std::numeric_limits<std::int64_t>::max());
  const double t = std::trunc(number);
  // Negated so that NaN, which fails every comparison, is caught here too and gives the minimum
  // rather than reaching the cast.
  if (!(t > lo)) return std::numeric_limits<std::int64_t>::min();
  if (t >= hi) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(t);
}

const records::RecordDef<Run>& Run::record_def() {
  // The quoted names are the keys in the JSON, so renaming a member is free but changing a string
  // changes what is read and written.
  static const auto def = records::RecordDef<Run>("Run", "One design pool (run) of the design application.")
                              .field("name", &Run::name, {.required = true})
                              .field("runid", &Run::runid, {.required = true});
  return def;
}

const records::RecordDef<DesignRuns>& DesignRuns::record_def() {
  static const auto def = records::RecordDef<DesignRuns>("DesignRuns", "The design pools of the application.")
                              .field("runs", &DesignRuns::runs, {.required = true});
  return def;
}

const records::RecordDef<DesignVariable>& DesignVariable::record_def() {
  using R = DesignVariable;
  // domain and levels are optional members, and the rule for leaving them out looks at each by
  // itself.
  static const auto def = records::RecordDef<R>("DesignVariable")
                              .field("active", &R::active, {.required = true})
                              .field("dbid", &R::dbid, {.required = true})
                              .field("lower_bound", &R::lower_bound, {.required = true})
                              .field("name", &R::name, {.required = true})
                              .field("upper_bound", &R::upper_bound, {.required = true})
                              // Written only when there is one: the answer to an application that
                              // marks no domains stays as it was.
                              .field("domain", &R::domain, {.omit_when = [](const auto& d) { return !d; }})
                              .field("levels", &R::levels, {.omit_when = [](const auto& l) { return !l; }});
  return def;
}

const records::RecordDef<Evaluation>& Evaluation::record_def() {
  using R = Evaluation;
  static const auto def = records::RecordDef<R>("Evaluation")
                              .field("dbid", &R::dbid, {.required = true})
                              .field("name", &R::name, {.required = true})
                              .field("objective", &R::objective, {.required = true});
  return def;
}

const records::RecordDef<Constraint>& Constraint::record_def() {
  using R = Constraint;
  static const auto def = records::RecordDef<R>("Constraint")
                              .field("comperator", &R::comperator, {.required = true})
                              .field("considered", &R::considered, {.required = true})
                              .field("dbid", &R::dbid, {.required = true})
                              .field("name", &R::name, {.required = true});
  return def;
}

const records::RecordDef<ConstraintValue>& ConstraintValue::record_def() {
  using R = ConstraintValue;
  // The limit is part of each design's value, not of the pool's Constraint, so it can differ from
  // design to design.
  static const auto def = records::RecordDef<R>("ConstraintValue")
                              .field("limit", &R::limit, {.required = true})
                              .field("monitor", &R::monitor, {.required = true})
                              .field("state", &R::state, {.required = true});
  return def;
}

const records::RecordDef<Design>& Design::record_def() {
  using R = Design;
  // Shares the keys constraints, design_variables and evaluations with DesignsOfRun, but holds
  // values here, where the pool holds descriptions: evaluations is a list of plain numbers in a
  // design and of Evaluation records in the pool.
  static const auto def = records::RecordDef<R>("Design")
                              .field("constraints", &R::constraints, {.required = true})
                              .field("dbid", &R::dbid, {.required = true})
                              .field("design_variables", &R::design_variables, {.required = true})
                              .field("evaluations", &R::evaluations, {.required = true})
                              .field("name", &R::name, {.required = true})
                              .field("runid", &R::runid, {.required = true})
                              .field("state", &R::state, {.required = true});
  return def;
}

const records::RecordDef<DesignsOfRun>& DesignsOfRun::record_def() {
  using R = DesignsOfRun;
  // The order of the lists carries meaning: evaluations[1] here describes the second number in
  // every design's evaluations, so sorting or filtering one list alone would mismatch them.
  static const auto def = records::RecordDef<R>("DesignsOfRun", "One design pool of the application.")
                              .field("constraints", &R::constraints, {.required = true})
                              .field("design_variables", &R::design_variables, {.required = true})
                              .field("designs", &R::designs, {.required = true})
                              .field("evaluations", &R::evaluations, {.required = true});
  return def;
}

}  // namespace tarnova::integrations
