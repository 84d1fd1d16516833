/*
 * Converts a variable's domain between parameter metadata and a checked in-memory form, and tests
 * values against it. Reading rejects malformed input with a ValueError that names the variable, so
 * a categorical domain read here has at least one level and no repeated names. A level's position
 * in the list is its code, which both admits and level_code rely on, so reordering levels changes
 * what stored numbers mean.
 */
#include "zalvek_tarnova/models/domain.h"

#include <cmath>
#include <set>

#include "zalvek_tarnova/models/parameter.h"
#include "zalvek_tarnova/platform/errors.h"
#include "zalvek_tarnova/platform/records.h"

namespace tarnova {

VariableDomain VariableDomain::from_metadata(const boost::json::object& metadata, std::string_view what) {
  VariableDomain d;
  const auto* kind = metadata.if_contains("domain");
  const auto* levels = metadata.if_contains("levels");
  const std::string who = "Variable '" + std::string(what) + "'";
  // Metadata that claims no domain is continuous whatever else it holds:
  // "levels" alone may mean something else to whoever wrote it.
  if (!kind || kind->is_null()) return d;
  if (!kind->is_string())
    throw ValueError(who + ": domain must be continuous, integer or categorical");
  const auto parsed = records::from_text<DomainKind>(std::string_view(kind->as_string()));
  if (!parsed)
    throw ValueError(who + ": domain must be continuous, integer or categorical, not '" +
                     std::string(kind->as_string()) + "'");
  d.kind = *parsed;
  if (d.kind != DomainKind::categorical) {
    // An explicit "continuous" is refused here too when levels accompany it; a null "levels"
    // counts as absent.
    if (levels && !levels->is_null()) throw ValueError(who + " has levels but no categorical domain");
    return d;
  }
  if (!levels || !levels->is_array() || levels->as_array().empty())
    throw ValueError(who + " is categorical and needs a list of level names");
  // The views point into the metadata's own strings, which outlive this set.
  std::set<std::string_view> seen;
  for (const auto& level : levels->as_array()) {
    if (!level.is_string() || level.as_string().empty())
      throw ValueError(who + ": every level must be a non-empty text");
    if (!seen.insert(std::string_view(level.as_string())).second)
      throw ValueError(who + ": level '" + std::string(level.as_string()) + "' is listed twice");
    d.levels.emplace_back(level.as_string());
  }
  return d;
}

void VariableDomain::write_to(boost::json::object& metadata) const {
  // Levels belong to the domain only where one was written: others stay.
  if (metadata.erase("domain") || kind == DomainKind::categorical) metadata.erase("levels");
  // Continuous is stored as the absence of "domain", which from_metadata reads back as continuous.
  if (kind == DomainKind::continuous) return;
  metadata["domain"] = records::to_text(kind);
  if (kind == DomainKind::categorical) {
    boost::json::array a;
    for (const auto& l : levels) a.emplace_back(l);
    metadata["levels"] = std::move(a);
  }
}

bool VariableDomain::admits(double value) const {
  // Needed before the whole-number test, since infinity equals its own truncation and would pass
  // as an integer.
  if (!std::isfinite(value)) return false;
  switch (kind) {
    case DomainKind::continuous:
      return true;
    case DomainKind::integer:
      return std::trunc(value) == value;
    case DomainKind::categorical:
      // With two levels, 0.0 and 1.0 are admitted; 2.0, -1.0 and 0.5 are not.
      return std::trunc(value) == value && value >= 0 && value < static_cast<double>(levels.size());
  }
  return false;
}

std::optional<std::size_t> VariableDomain::level_code(std::string_view name) const {
  // The match is exact, including case.
  for (std::size_t i = 0; i < levels.size(); ++i)
    if (levels[i] == name) return i;
  return std::nullopt;
}

VariableDomain domain_of(const Parameter& parameter) {
  // Metadata of other parameter types is not parsed, so a malformed "domain" there raises no
  // error.
  if (parameter.type != ParameterType::DESIGN_VARIABLE) return {};
  return VariableDomain::from_metadata(parameter.metadata, parameter.name);
}

}  // namespace tarnova
