/*
 * Decides whether an output type may feed an input type, and whether an actual value fits a port.
 * types_compatible takes the types apart recursively, the target's Optional or Union before the
 * source's, until named types or generics remain. Named types then match by derivation or through
 * the widening table. value_fits works on the value's type name and does not consult that table.
 */
#include "zalvek_tarnova/nodes/port_match.h"

#include "zalvek_tarnova/platform/errors.h"

namespace tarnova::ports {

namespace {

using Kind = PortType::Kind;

bool is_named(const PortType& t) { return t.kind() == Kind::Named; }

// The plain name of a generic's container ("list", "dict").
std::string container_name(const PortType& t) { return t.origin() ? t.origin()->text() : t.name(); }

// The pointer leads into the static table and stays valid. Null means that the source is not a
// named type or has no row.
const std::vector<std::string>* widening_row(const PortType& source) {
  if (!is_named(source)) return nullptr;
  for (const auto& [name, targets] : widening_table())
    if (name == source.name()) return &targets;
  return nullptr;
}

}  // namespace

const TypeHierarchy& widening_table() {
  // Order within a row matters, because widening_position returns the index. Rows are not chained:
  // bool lists int and int lists float, yet the position of float for bool is -1.
  static const TypeHierarchy table{
      {"DataSet", {"DataSet"}},
      {"Parameter", {"Parameter"}},
      {"int", {"int", "float"}},
      {"float", {"float"}},
      {"str", {"str"}},
      {"bool", {"bool", "int"}},
      {"list", {"list"}},
      {"dict", {"dict"}},
  };
  return table;
}

// Tells whether the type names null as an alternative, so Any and Null itself give false.
bool admits_null(const PortType& t) {
  if (t.kind() == Kind::Optional) return true;
  if (t.kind() != Kind::Union) return false;
  for (const auto& m : t.args())
    if (m.kind() == Kind::Null) return true;
  return false;
}

bool is_list(const PortType& t) {
  // A plain named "list" without a generic form does not count as a list here.
  if (t.kind() != Kind::Generic || !t.origin()) return false;
  return is_named(*t.origin()) && t.origin()->name() == "list";
}

PortType list_element(const PortType& t) {
  if (!is_list(t)) throw ValueError("Type " + t.text() + " is not a List type");
  // A list without an element type accepts anything, so its element is Any.
  return t.args().empty() ? PortType::any() : t.args().front();
}

std::string plain_name(const PortType& t) {
  switch (t.kind()) {
    case Kind::Named: return t.name();
    case Kind::Generic: return container_name(t);
    default: return t.text();
  }
}

bool value_fits(const NodeValue& v, const PortType& t) {
  switch (t.kind()) {
    case Kind::Any: return true;
    case Kind::Null: return v.is_null();
    case Kind::Named: return named_type_derives_from(v.type_name(), t.name());
    // Only the container is compared; the elements of a list or dict value are not checked against
    // the type's arguments.
    case Kind::Generic: return named_type_derives_from(v.type_name(), container_name(t));
    case Kind::Optional: return v.is_null() || value_fits(v, t.args()[0]);
    case Kind::Union:
      for (const auto& m : t.args())
        if (value_fits(v, m)) return true;
      return false;
  }
  return false;
}

bool derives_from(const PortType& source, const PortType& target) {
  return is_named(source) && is_named(target) && named_type_derives_from(source.name(), target.name());
}

// Gives 0 for the source's own type and higher numbers for later entries of its row: int to int is
// 0, int to float is 1. No match is -1, so callers must test for >= 0, not for a nonzero result.
int widening_position(const PortType& source, const PortType& target) {
  if (!is_named(target)) return -1;
  const auto* row = widening_row(source);
  if (!row) return -1;
  for (std::size_t i = 0; i < row->size(); ++i)
    if ((*row)[i] == target.name()) return static_cast<int>(i);
  return -1;
}

bool types_compatible(const PortType& source, const PortType& target) {
  if (source == target) return true;
  // Must come before the Optional check on the source, so that an optional output can still feed
  // an Any input.
  if (target.is_any() || source.is_any()) return true;
  if (target.kind() == Kind::Optional) {
    if (source.kind() == Kind::Null) return true;
    return types_compatible(source, target.args().front());
  }
  if (target.kind() == Kind::Union) {
    for (const auto& member : target.args())
      if (types_compatible(source, member)) return true;
    return false;
  }
  // An optional output may only feed inputs that accept the absent value,
  // and those were all decided above.
  if (source.kind() == Kind::Optional) return false;
  // The source may deliver any of its members, so all must fit, whereas one fitting member is
  // enough for a target union. A union of int and float fits float: int widens and float is equal.
  if (source.kind() == Kind::Union) {
    for (const auto& member : source.args())
      if (!types_compatible(member, target)) return false;
    return true;
  }
  if (derives_from(source, target)) return true;
  if (widening_position(source, target) >= 0) return true;
  // Generics fit by their origins alone; their arguments are not compared.
  if (source.kind() == Kind::Generic && target.kind() == Kind::Generic && source.origin() && target.origin())
    return types_compatible(*source.origin(), *target.origin());
  return false;
}

}  // namespace tarnova::ports
