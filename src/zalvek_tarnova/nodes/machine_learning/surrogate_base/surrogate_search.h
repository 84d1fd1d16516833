#pragma once
// What node types that search or sample a trained surrogate's design space
// read alike from their configuration: the objectives (an evaluation and a
// direction), the constraints on predicted evaluations, and the box of the
// search (the surrogate's recorded bounds, replaced per variable by name)
// with each input's domain, as the surrogate's variable records give it.
// Also the registry of output data sets whose designs are inputs of the
// surrogate, which carries those domains on. Header-only like builtin_common.h: each plug-in compiles its
// own copy and stays independent of the others.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zalvek_tarnova/models/surrogate.h"
#include "zalvek_tarnova/nodes/builtin_common.h"

namespace tarnova::builtin::surrogate_search {
enum class Direction { MINIMIZE, MAXIMIZE };
enum class Relation { AT_MOST, AT_LEAST };
}  // namespace tarnova::builtin::surrogate_search

template <>
struct tarnova::records::EnumTraits<tarnova::builtin::surrogate_search::Direction> {
  using E = tarnova::builtin::surrogate_search::Direction;
  static constexpr std::string_view name = "OptimizationDirection";
  static constexpr std::array values = {std::pair{E::MINIMIZE, std::string_view("minimize")},
                                        std::pair{E::MAXIMIZE, std::string_view("maximize")}};
};

template <>
struct tarnova::records::EnumTraits<tarnova::builtin::surrogate_search::Relation> {
  using E = tarnova::builtin::surrogate_search::Relation;
  static constexpr std::string_view name = "ConstraintRelation";
  static constexpr std::array values = {std::pair{E::AT_MOST, std::string_view("<=")},
                                        std::pair{E::AT_LEAST, std::string_view(">=")}};
};

namespace tarnova::builtin::surrogate_search {

struct OptimizerObjective {
  std::int64_t eval_param_id = 0;
  Direction direction = Direction::MINIMIZE;
  static const records::RecordDef<OptimizerObjective>& record_def() {
    using R = OptimizerObjective;
    static const auto def = records::RecordDef<R>("OptimizerObjective", "An objective of the search")
                                .field("eval_param_id", &R::eval_param_id,
                                       {.required = true, .description = "The surrogate's evaluation (parameter id)"})
                                .field("direction", &R::direction, {.description = "minimize or maximize"})
                                .extra(records::Extra::Forbid);
    return def;
  }
};

struct OptimizerConstraint {
  std::int64_t eval_param_id = 0;
  Relation relation = Relation::AT_MOST;
  double limit = 0.0;
  static const records::RecordDef<OptimizerConstraint>& record_def() {
    using R = OptimizerConstraint;
    static const auto def =
        records::RecordDef<R>("OptimizerConstraint", "A constraint on a predicted evaluation")
            .field("eval_param_id", &R::eval_param_id,
                   {.required = true, .description = "The surrogate's evaluation (parameter id)"})
            .field("operator", &R::relation, {.description = "\"<=\": at most the limit; \">=\": at least the limit"})
            .field("limit", &R::limit, {.description = "The limit", .rules = {[](const double& v) {
                                          if (!std::isfinite(v)) throw ValueError("limit must be a finite number");
                                        }}})
            .extra(records::Extra::Forbid);
    return def;
  }
};

// Resolved against the surrogate: plain numbers.
struct Objective {
  std::int64_t eval_id = 0;
  bool maximize = false;
};

struct Constraint {
  std::int64_t eval_id = 0;
  bool at_least = false;
  double limit = 0.0;
};

inline const SurrogateEvaluationInfo* evaluation_info(const Surrogate& s, std::int64_t id) {
  for (const auto& e : s.evaluations)
    if (e.param_id == id) return &e;
  return nullptr;
}

inline std::string evaluation_name(const Surrogate& s, std::int64_t id) {
  const SurrogateEvaluationInfo* e = evaluation_info(s, id);
  return e ? e->name : "param_" + std::to_string(id);
}

inline void require_evaluation(const Surrogate& s, std::int64_t id, const char* what) {
  if (std::find(s.evaluation_param_ids.begin(), s.evaluation_param_ids.end(), id) == s.evaluation_param_ids.end())
    throw ValueError(std::string(what) + " " + std::to_string(id) + " is not an evaluation of the surrogate");
}

// The configured objectives; none configured: the surrogate's objective
// evaluations, minimised.
inline std::vector<Objective> resolve_objectives(const std::vector<OptimizerObjective>& configured, const Surrogate& s) {
  std::vector<Objective> out;
  if (configured.empty()) {
    for (std::int64_t id : s.evaluation_param_ids)
      if (const auto* e = evaluation_info(s, id); e && e->is_objective) out.push_back({id, false});
    if (out.empty()) throw ValueError("The surrogate has no objective evaluations; name the objectives in the configuration");
    return out;
  }
  for (const auto& o : configured) {
    require_evaluation(s, o.eval_param_id, "Objective");
    for (const auto& seen : out)
      if (seen.eval_id == o.eval_param_id)
        throw ValueError("Objective " + std::to_string(o.eval_param_id) + " is listed twice");
    out.push_back({o.eval_param_id, o.direction == Direction::MAXIMIZE});
  }
  return out;
}

// The configured constraints; null: each of the surrogate's constraint
// evaluations <= 0; an empty list: none.
inline std::vector<Constraint> resolve_constraints(const std::optional<std::vector<OptimizerConstraint>>& configured,
                                                   const Surrogate& s) {
  std::vector<Constraint> out;
  if (configured) {
    for (const auto& k : *configured) {
      require_evaluation(s, k.eval_param_id, "Constraint");
      out.push_back({k.eval_param_id, k.relation == Relation::AT_LEAST, k.limit});
    }
  } else {
    for (std::int64_t id : s.evaluation_param_ids)
      if (const auto* e = evaluation_info(s, id); e && e->is_constraint) out.push_back({id, false, 0.0});
  }
  return out;
}

// The box searched, per input in input order. An integer input's bounds are
// whole numbers; a categorical input's are 0 and its last level's code.
struct SearchBox {
  std::vector<double> lower, upper;
  std::vector<std::string> names;
  std::vector<VariableDomain> domains;

  bool is_discrete(std::size_t j) const { return j < domains.size() && !domains[j].is_continuous(); }
  bool any_discrete() const {
    return std::any_of(domains.begin(), domains.end(), [](const VariableDomain& d) { return !d.is_continuous(); });
  }
  // The valid value of input j nearest to v: clipped into the bounds, and a
  // whole number (a level's code) where the input is discrete.
  double snap(std::size_t j, double v) const {
    if (std::isnan(v)) v = lower[j];
    v = std::clamp(v, lower[j], upper[j]);
    return is_discrete(j) ? std::clamp(std::round(v), lower[j], upper[j]) : v;
  }
  // Whether v is a value input j takes.
  bool admits(std::size_t j, double v) const {
    return v >= lower[j] && v <= upper[j] && (j >= domains.size() || domains[j].admits(v));
  }
  // The number of values of a discrete input (whole numbers or levels).
  double values(std::size_t j) const { return upper[j] - lower[j] + 1; }
};

// The configured bounds (by variable name) over the recorded ones; every
// input needs finite bounds.
inline SearchBox resolve_bounds(const records::OrderedMap<VariableBounds>& configured, const Surrogate& s) {
  SearchBox box;
  std::vector<std::string> unbounded;
  for (std::int64_t id : s.variable_param_ids) {
    const SurrogateVariableInfo* info = nullptr;
    for (const auto& v : s.variables)
      if (v.param_id == id) info = &v;
    const std::string name = info ? info->name : "param_" + std::to_string(id);
    box.names.push_back(name);
    const VariableDomain domain = info ? info->variable_domain() : VariableDomain{};
    const VariableBounds* b = configured.find(name);
    if (domain.kind == DomainKind::categorical) {
      // The levels are the values; bounds would only drop some of them.
      if (b && (b->lower_bound || b->upper_bound))
        throw ValueError("Variable '" + name + "' is categorical: it takes its levels, not bounds");
      if (domain.levels.empty()) throw ValueError("Variable '" + name + "' is categorical but lists no levels");
      box.lower.push_back(0.0);
      box.upper.push_back(static_cast<double>(domain.levels.size() - 1));
      box.domains.push_back(domain);
      continue;
    }
    std::optional<double> lo = info ? info->lower_bound : std::nullopt, hi = info ? info->upper_bound : std::nullopt;
    if (b) {
      if (b->lower_bound) lo = b->lower_bound;
      if (b->upper_bound) hi = b->upper_bound;
    }
    if (!lo || !hi || !std::isfinite(*lo) || !std::isfinite(*hi)) {
      unbounded.push_back("'" + name + "'");
      continue;
    }
    if (*lo > *hi)
      throw ValueError("Bounds of '" + name + "': lower bound " + num_text(*lo) + " is above upper bound " +
                       num_text(*hi));
    if (domain.kind == DomainKind::integer) {
      const double whole_lo = std::ceil(*lo), whole_hi = std::floor(*hi);
      if (whole_lo > whole_hi)
        throw ValueError("Bounds of integer variable '" + name + "': no whole number between " + num_text(*lo) +
                         " and " + num_text(*hi));
      lo = whole_lo, hi = whole_hi;
    }
    box.lower.push_back(*lo);
    box.upper.push_back(*hi);
    box.domains.push_back(domain);
  }
  for (const auto& [name, b] : configured)
    if (std::find(box.names.begin(), box.names.end(), name) == box.names.end())
      throw ValueError("variable_bounds names '" + name + "', which is not an input of the surrogate (inputs: " +
                       join(box.names, ", ") + ")");
  if (!unbounded.empty())
    throw ValueError("Variables without finite bounds: " + join(unbounded, ", ") +
                     "; give their bounds in variable_bounds");
  if (box.lower.empty()) throw ValueError("The surrogate has no input variables to search");
  return box;
}

// A registry holding the surrogate's inputs under their parameter ids (so
// that the designs can be predicted or matched again), each with the bounds
// and the domain of the box: the next node and the front end see the level
// names.
inline std::shared_ptr<ParameterRegistry> input_registry(const Surrogate& s, const SearchBox& box) {
  std::vector<std::pair<std::int64_t, Parameter>> params;
  for (std::size_t j = 0; j < s.variable_param_ids.size(); ++j) {
    const std::int64_t id = s.variable_param_ids[j];
    Parameter p;
    if (const Parameter* recorded = s.registry ? s.registry->get_parameter(id) : nullptr) p = *recorded;
    for (const auto& v : s.variables)
      if (v.param_id == id) {
        p.name = v.name;
        p.zalvek_dbid = v.dbid;
      }
    p.type = ParameterType::DESIGN_VARIABLE;
    p.is_objective = p.is_constraint = false;
    p.lower_bound = box.lower[j];
    p.upper_bound = box.upper[j];
    if (j < box.domains.size()) box.domains[j].write_to(p.metadata);
    params.emplace_back(id, std::move(p));
  }
  return ParameterRegistry::restore(std::move(params));
}

// The data set's column holding the surrogate's evaluation `id`: the column of
// that id when the data set's registry names it alike, else the first column
// of the same name; -1 when there is none.
inline Eigen::Index evaluation_column(const DataSet& ds, const Surrogate& s, std::int64_t id) {
  const std::string name = evaluation_name(s, id);
  const auto& ids = ds.column_ids();
  if (const Parameter* p = ds.registry()->get_parameter(id); p && p->name == name)
    for (std::size_t c = 1; c < ids.size(); ++c)
      if (ids[c] == id) return static_cast<Eigen::Index>(c);
  return column_named(ds, name);
}

}  // namespace tarnova::builtin::surrogate_search
