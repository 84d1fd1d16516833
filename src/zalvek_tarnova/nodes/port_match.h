#pragma once
// The one place that decides what fits a port type: a value at an input port
// (checked before a node executes) and an output type at an input type
// (checked when a connection is made). The schema analyzer and node input
// validation both ask here.
#include <string>
#include <utility>
#include <vector>

#include "zalvek_tarnova/nodes/port_type.h"
#include "zalvek_tarnova/nodes/value.h"

namespace tarnova::ports {

// Source type name -> the targets it feeds without derivation, itself first.
using TypeHierarchy = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Read in order, one step only: bool feeds int but not float.
const TypeHierarchy& widening_table();

// A union that admits the absent value: an optional, or a union with the null type.
bool admits_null(const PortType& t);
// True exactly for a generic whose origin is `list` (not the bare named type).
bool is_list(const PortType& t);
// The first argument of a list generic, Any when it has none; ValueError otherwise.
PortType list_element(const PortType& t);
// The plain name of a type for messages: a named type's name, a generic's
// container ("list", "dict"), the text form otherwise.
std::string plain_name(const PortType& t);

// Whether a value is of a port type (derived types included; list elements and
// map members are not looked at).
bool value_fits(const NodeValue& v, const PortType& t);

// Named types only: `source` is `target` or derives from it.
bool derives_from(const PortType& source, const PortType& target);
// Position of `target` in the widening row of `source`, or -1.
int widening_position(const PortType& source, const PortType& target);
// Whether an output of `source` may feed an input of `target`.
bool types_compatible(const PortType& source, const PortType& target);

}  // namespace tarnova::ports
