#include "zalvek_tarnova/models/parameter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "zalvek_tarnova/models/json_fields.h"

namespace tarnova {

using namespace models_detail;

std::string_view to_string(ParameterType t) {
  switch (t) {
    case ParameterType::DESIGN_VARIABLE: return "design_variable";
    case ParameterType::EVALUATION: return "evaluation";
    case ParameterType::FLAG: return "flag";
  }
  return "design_variable";
}

ParameterType parse_parameter_type(std::string_view text) {
  if (text == "design_variable") return ParameterType::DESIGN_VARIABLE;
  if (text == "evaluation") return ParameterType::EVALUATION;
  if (text == "flag") return ParameterType::FLAG;
  throw ValueError("'" + std::string(text) + "' is not a valid ParameterType");
}

namespace {

void append_bound(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "nan";
  } else if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
  } else {
    json::append_double(out, v);
  }
}

}  // namespace

std::string Parameter::to_string() const {
  std::string out = name;
  if (type == ParameterType::DESIGN_VARIABLE && lower_bound && upper_bound) {
    out += " [";
    append_bound(out, *lower_bound);
    out += ", ";
    append_bound(out, *upper_bound);
    out += ']';
  }
  out += " (";
  out += tarnova::to_string(type);
  out += ')';
  return out;
}

std::int64_t ParameterRegistry::add_parameter(std::string name, ParameterType param_type, ParameterArgs args) {
  const std::int64_t id = next_id_++;
  Parameter p;
  p.zalvek_dbid = args.zalvek_dbid;
  p.name = std::move(name);
  p.type = param_type;
  p.lower_bound = args.lower_bound;
  p.upper_bound = args.upper_bound;
  p.unit = std::move(args.unit);
  p.description = std::move(args.description);
  p.is_objective = args.is_objective;
  p.is_constraint = args.is_constraint;
  p.metadata = std::move(args.metadata);
  parameters_.insert_or_assign(id, std::move(p));
  return id;
}

const Parameter* ParameterRegistry::get_parameter_by_name(std::string_view name) const {
  for (const auto& [id, p] : parameters_) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

std::optional<std::pair<std::int64_t, const Parameter*>> ParameterRegistry::get_parameter_by_zalvek_dbid(
    std::int64_t dbid) const {
  for (const auto& [id, p] : parameters_) {
    if (p.zalvek_dbid == dbid) return std::make_pair(id, &p);
  }
  return std::nullopt;
}

template <class Pred>
std::vector<std::int64_t> ParameterRegistry::ids_where(Pred pred) const {
  std::vector<std::int64_t> ids;
  for (const auto& [id, p] : parameters_) {
    if (pred(p)) ids.push_back(id);
  }
  return ids;
}

std::vector<std::int64_t> ParameterRegistry::get_variable_ids() const {
  return ids_where([](const Parameter& p) { return p.type == ParameterType::DESIGN_VARIABLE; });
}
std::vector<std::int64_t> ParameterRegistry::get_evaluation_ids() const {
  return ids_where([](const Parameter& p) { return p.type == ParameterType::EVALUATION; });
}
std::vector<std::int64_t> ParameterRegistry::get_objective_ids() const {
  return ids_where([](const Parameter& p) { return p.type == ParameterType::EVALUATION && p.is_objective; });
}
std::vector<std::int64_t> ParameterRegistry::get_constraint_ids() const {
  return ids_where([](const Parameter& p) { return p.type == ParameterType::EVALUATION && p.is_constraint; });
}
std::vector<std::int64_t> ParameterRegistry::get_flag_ids() const {
  return ids_where([](const Parameter& p) { return p.type == ParameterType::FLAG; });
}

namespace {

boost::json::value optional_number(const std::optional<double>& v) {
  return v ? boost::json::value(*v) : boost::json::value(nullptr);
}

}  // namespace

boost::json::object ParameterRegistry::to_json(RegistryForm form) const {
  boost::json::array list;
  list.reserve(parameters_.size());
  for (const auto& [id, p] : parameters_) {
    boost::json::object e;
    e["id"] = id;
    e["name"] = p.name;
    e["type"] = tarnova::to_string(p.type);
    e["lower_bound"] = optional_number(p.lower_bound);
    e["upper_bound"] = optional_number(p.upper_bound);
    e["is_objective"] = p.is_objective;
    e["is_constraint"] = p.is_constraint;
    if (form == RegistryForm::DataSetJson) {
      e["metadata"] = p.metadata.empty() ? boost::json::value(nullptr) : boost::json::value(p.metadata);
    } else if (form == RegistryForm::Surrogate) {
      e["zalvek_dbid"] = p.zalvek_dbid ? boost::json::value(*p.zalvek_dbid) : boost::json::value(nullptr);
    }
    list.emplace_back(std::move(e));
  }
  boost::json::object out;
  out["parameters"] = std::move(list);
  return out;
}

std::shared_ptr<ParameterRegistry> ParameterRegistry::from_json(const json::value& v, RegistryForm form) {
  const auto& obj = expect_object(v, "registry");
  const auto& list = expect_array(required(obj, "parameters", "registry"), "registry 'parameters'");
  auto reg = std::make_shared<ParameterRegistry>();
  std::int64_t max_id = 0;
  bool any = false;
  std::string where;
  for (std::size_t i = 0; i < list.size(); ++i) {
    where = "registry entry " + std::to_string(i);
    const auto& e = expect_object(list[i], where);
    const std::int64_t id = req_int(e, "id", where);
    if (id == 0) throw ValueError(where + ": id 0 is reserved for the design-id column");
    if (id == std::numeric_limits<std::int64_t>::max()) throw ValueError(where + ": 'id' is too large");
    Parameter p;
    p.name = req_text(e, "name", where);
    p.type = parse_parameter_type(req_text(e, "type", where));
    p.lower_bound = opt_number(e, "lower_bound", where);
    p.upper_bound = opt_number(e, "upper_bound", where);
    const bool strict_marks = form == RegistryForm::DataSetDatabase;
    for (auto [key, field] : {std::pair{"is_objective", &p.is_objective}, std::pair{"is_constraint", &p.is_constraint}}) {
      const json::value* m = strict_marks ? &required(e, key, where) : find(e, key);
      *field = m ? to_bool(*m, key, where) : false;
    }
    if (form == RegistryForm::DataSetJson) {
      if (const auto* m = find(e, "metadata"); m && !m->is_null()) {
        if (!m->is_object()) throw ValueError(where + ": 'metadata' must be an object, got " + std::string(kind(*m)));
        p.metadata = m->get_object();
      }
    } else if (form == RegistryForm::Surrogate) {
      p.zalvek_dbid = opt_int(e, "zalvek_dbid", where);
    }
    reg->parameters_.insert_or_assign(id, std::move(p));
    max_id = any ? std::max(max_id, id) : id;
    any = true;
  }
  // Never hand out 0 (or a negative id) after reading negative stored ids.
  if (any) reg->next_id_ = std::max<std::int64_t>(max_id + 1, 1);
  return reg;
}

}  // namespace tarnova
