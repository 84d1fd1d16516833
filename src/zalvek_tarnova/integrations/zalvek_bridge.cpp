/*
 * Converts design pools to data set tables and back. Both directions rely on one column order: the
 * design's id in column 0, then variables, then evaluations, with constraints last. On the way in,
 * parameters are registered first, the column ids are then looked up by name, and the rows are
 * filled in that same order. On the way out, the columns are sorted by parameter type into lists,
 * and each row is cut up by the sizes of those lists.
 */
#include "zalvek_tarnova/integrations/zalvek_bridge.h"

#include <set>
#include <unordered_map>
#include <vector>

#include "zalvek_tarnova/platform/errors.h"

namespace tarnova::integrations {

namespace {

// An evaluation whose name is in this set is treated as the constraint of that name, both in the
// import and in the parameter mapping.
std::set<std::string> constraint_names(const DesignsOfRun& pool) {
  std::set<std::string> names;
  for (const auto& c : pool.constraints) names.insert(c.name);
  return names;
}

}  // namespace

DataSet zalvek_to_dataset(const DesignsOfRun& pool, std::string dataset_name, std::optional<std::string> description) {
  auto registry = std::make_shared<ParameterRegistry>();
  const auto constraints = constraint_names(pool);
  std::unordered_map<std::string, std::int64_t> id_of;  // the last registration of each name wins

  // Variables, evaluations and constraints must be registered before any column id is looked up,
  // because a later registration can replace the id held for a name.
  for (const auto& v : pool.design_variables) {
    ParameterArgs args{.lower_bound = v.lower_bound, .upper_bound = v.upper_bound,
                       .description = "Design variable from ZALVEK: " + v.name, .zalvek_dbid = truncate_id(v.dbid)};
    if (v.domain) {
      VariableDomain d{*v.domain, v.levels.value_or(std::vector<std::string>{})};
      d.write_to(args.metadata);
      (void)VariableDomain::from_metadata(args.metadata, v.name);  // a malformed domain fails the conversion
    }
    id_of[v.name] = registry->add_parameter(v.name, ParameterType::DESIGN_VARIABLE, std::move(args));
  }
  // Positions in the pool's evaluation list of the evaluations that get a column of their own.
  std::vector<std::size_t> evaluation_positions;
  // For evaluations mass, stress, cost and a constraint stress, the positions kept are 0 and 2.
  // Stress gets its column from the constraint loop below, so it is not registered twice.
  for (std::size_t i = 0; i < pool.evaluations.size(); ++i) {
    const auto& e = pool.evaluations[i];
    if (constraints.count(e.name)) continue;
    evaluation_positions.push_back(i);
    id_of[e.name] = registry->add_parameter(e.name, ParameterType::EVALUATION,
                                            {.description = "Evaluation from ZALVEK: " + e.name,
                                             .is_objective = e.objective != 0, .zalvek_dbid = truncate_id(e.dbid)});
  }
  for (const auto& c : pool.constraints) {
    id_of[c.name] = registry->add_parameter(c.name, ParameterType::EVALUATION,
                                            {.description = "Constraint from ZALVEK: " + c.name,
                                             .is_constraint = true, .zalvek_dbid = truncate_id(c.dbid)});
  }

  // Column 0 holds the design's id, under the fixed id 0. If a name was registered as 4 and then
  // as 5, both of its columns get 5 here, which the data set rejects as a duplicate.
  std::vector<std::int64_t> column_ids{0};
  for (const auto& v : pool.design_variables) column_ids.push_back(id_of[v.name]);
  for (std::size_t i : evaluation_positions) column_ids.push_back(id_of[pool.evaluations[i].name]);
  for (const auto& c : pool.constraints) column_ids.push_back(id_of[c.name]);

  const auto n_columns = static_cast<Eigen::Index>(column_ids.size());
  DataMatrix data(static_cast<Eigen::Index>(pool.designs.size()), n_columns);
  std::vector<double> row;
  for (std::size_t r = 0; r < pool.designs.size(); ++r) {
    const Design& d = pool.designs[r];
    row.clear();
    row.push_back(d.dbid);
    row.insert(row.end(), d.design_variables.begin(), d.design_variables.end());
    for (std::size_t i : evaluation_positions) {
      // Evaluations are picked by index, so the bound must be checked before the read; variables
      // and constraints are copied whole and need no such check.
      if (i >= d.evaluations.size())
        throw ValueError("Design " + std::to_string(truncate_id(d.dbid)) + " has " +
                         std::to_string(d.evaluations.size()) + " evaluation values; the pool has " +
                         std::to_string(pool.evaluations.size()) + " evaluations");
      row.push_back(d.evaluations[i]);
    }
    // Only the monitor value enters the table; the constraint's limit and state are not carried
    // over.
    for (const auto& cv : d.constraints) row.push_back(cv.monitor);
    // Two variables, two kept evaluations and one constraint make 6 columns with the id. The check
    // must precede the copy below, which reads `row` up to `n_columns`.
    if (static_cast<Eigen::Index>(row.size()) != n_columns) {
      // Unequal rows cannot form a table; the id checks of the data set come first
      // so that a repeated name is reported as such.
      DataSet(dataset_name, std::make_shared<const DataMatrix>(0, n_columns), column_ids, registry);
      throw ValueError("Design " + std::to_string(truncate_id(d.dbid)) + " has " + std::to_string(row.size()) +
                       " values; the pool has " + std::to_string(n_columns) + " columns");
    }
    for (Eigen::Index c = 0; c < n_columns; ++c) data(static_cast<Eigen::Index>(r), c) = row[c];
  }
  return DataSet(std::move(dataset_name), std::make_shared<const DataMatrix>(std::move(data)), std::move(column_ids),
                 std::move(registry), std::move(description));
}

DesignsOfRun dataset_to_zalvek_response(const DataSet& dataset, std::int64_t /*dataset_id*/) {
  DesignsOfRun out;
  const ParameterRegistry& registry = *dataset.registry();
  // Evaluation positions (in the evaluation list) of the constraints.
  std::vector<std::size_t> constraint_positions;
  // Starts at 1 because column 0 is the design's id and not a parameter.
  for (std::size_t c = 1; c < dataset.column_ids().size(); ++c) {
    const std::int64_t id = dataset.column_ids()[c];
    const Parameter* p = registry.get_parameter(id);
    if (!p) continue;
    if (p->type == ParameterType::DESIGN_VARIABLE) {
      // The ids sent out are the data set's own column ids, not the `zalvek_dbid` stored at
      // import. Missing bounds become 0 and 1.
      DesignVariable v{.active = true, .dbid = static_cast<double>(id), .lower_bound = p->lower_bound.value_or(0.0),
                       .name = p->name, .upper_bound = p->upper_bound.value_or(1.0)};
      // The domain is set only for variables that are not continuous, and levels only for
      // categorical ones; otherwise those fields stay unset.
      if (const VariableDomain d = domain_of(*p); !d.is_continuous()) {
        v.domain = d.kind;
        if (d.kind == DomainKind::categorical) v.levels = d.levels;
      }
      out.design_variables.push_back(std::move(v));
    } else if (p->type == ParameterType::EVALUATION) {
      if (p->is_constraint) {
        // Must run before the evaluation is appended below, as the current size is the index that
        // evaluation is about to take. A constraint thus appears in both lists.
        constraint_positions.push_back(out.evaluations.size());
        out.constraints.push_back(
            {.comperator = "<=", .considered = true, .dbid = static_cast<double>(id), .name = p->name});
      }
      out.evaluations.push_back(
          {.dbid = static_cast<double>(id), .name = p->name, .objective = p->is_objective ? 1.0 : 0.0});
    }
  }

  const DataMatrix& data = dataset.data();
  const Eigen::Index n_vars = static_cast<Eigen::Index>(out.design_variables.size());
  const Eigen::Index n_evals = static_cast<Eigen::Index>(out.evaluations.size());
  out.designs.reserve(static_cast<std::size_t>(data.rows()));
  for (Eigen::Index r = 0; r < data.rows(); ++r) {
    Design d;
    const std::int64_t dbid = truncate_id(data(r, 0));
    d.dbid = static_cast<double>(dbid);
    d.name = "Design_" + std::to_string(dbid);
    for (Eigen::Index i = 0; i < n_vars; ++i) d.design_variables.push_back(data(r, 1 + i));
    // With columns id, x, y, mass, stress there are 2 variables and 2 evaluations, so mass is read
    // from column 3 and stress from column 4. If stress is a constraint, its position is 1 and its
    // monitor is the second evaluation value.
    for (Eigen::Index i = 0; i < n_evals; ++i) d.evaluations.push_back(data(r, 1 + n_vars + i));
    for (std::size_t pos : constraint_positions) {
      const double monitor = d.evaluations[pos];
      // NaN is not at most 1.0, so a missing value counts as violated.
      d.constraints.push_back({.limit = 1.0, .monitor = monitor, .state = monitor <= 1.0 ? "satisfied" : "violated"});
    }
    d.runid = 1;
    d.state = "completed";
    out.designs.push_back(std::move(d));
  }
  return out;
}

// Variables and constraints are numbered by their place in the pool's lists, while objectives and
// other evaluations each have their own counter. Objective flags 1, 0, 1 give objective 0,
// evaluation 0, objective 1.
ParameterMapping get_parameter_mapping(const DesignsOfRun& pool) {
  ParameterMapping mapping;
  for (std::size_t i = 0; i < pool.design_variables.size(); ++i)
    mapping[pool.design_variables[i].name] = {"design_variable", static_cast<std::int64_t>(i)};
  const auto constraints = constraint_names(pool);
  std::int64_t objectives = 0, others = 0;
  for (const auto& e : pool.evaluations) {
    // Skipped without advancing either counter, so constraints leave no gaps in the numbering.
    if (constraints.count(e.name)) continue;
    if (e.objective != 0)
      mapping[e.name] = {"objective", objectives++};
    else
      mapping[e.name] = {"evaluation", others++};
  }
  for (std::size_t i = 0; i < pool.constraints.size(); ++i)
    mapping[pool.constraints[i].name] = {"equality_constraint", static_cast<std::int64_t>(i)};
  return mapping;
}

// Compares counts only, not names or values, and a pool without designs passes.
// `zalvek_to_dataset` does not call this; it makes its own checks and throws.
bool validate_zalvek_response(const DesignsOfRun& pool) noexcept {
  for (const auto& d : pool.designs) {
    if (d.design_variables.size() != pool.design_variables.size() || d.evaluations.size() != pool.evaluations.size() ||
        d.constraints.size() != pool.constraints.size())
      return false;
  }
  return true;
}

}  // namespace tarnova::integrations
