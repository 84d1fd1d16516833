#pragma once
// The schema analyzer: what the workflow layer knows of port types. It names
// them, recognises list-typed inputs (which accept several connections),
// asks the port-matching unit whether an output of one type may feed an input
// of another, grades that fit and lists the conversions it implies. Stateless,
// so one shared instance serves every caller and thread.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zalvek_tarnova/nodes/node_base.h"
#include "zalvek_tarnova/nodes/port_match.h"
#include "zalvek_tarnova/nodes/port_type.h"
#include "zalvek_tarnova/platform/json.h"

namespace tarnova {

// The analysis of one port type.
struct TypeInfo {
  PortType type_obj;                   // the null type when the analysed value was absent
  std::string name;                    // full name: "Optional[list[DataSet]]", "dict[str, int]"
  bool is_optional = false;
  bool is_union = false;               // a union that is not an optional
  std::vector<PortType> union_types;   // members of a (non-optional) union, in order
  std::optional<PortType> base_type;   // optional: its member; generic: its origin
};

using ports::TypeHierarchy;

class SchemaAnalyzer {
 public:
  SchemaAnalyzer();

  // Read in order, one step only: bool feeds int but not float.
  const TypeHierarchy type_hierarchies;

  // nullopt stands for an absent value: the null type, full name "None".
  TypeInfo analyze_type(const std::optional<PortType>& type) const;
  // The short name; never shows a generic's arguments.
  std::string get_type_name(const PortType& type) const;

  // True exactly for a generic whose origin is `list` (not the bare named type).
  bool is_list_type(const std::optional<PortType>& type) const;
  // The first argument of a list generic, Any when it has none; ValueError otherwise.
  PortType get_list_element_type(const PortType& type) const;

  bool are_types_compatible(const PortType& source_type, const PortType& target_type) const;
  // 1.0 for equal types, 0.0 for incompatible ones, in between by kind of fit.
  double get_compatibility_score(const PortType& source_type, const PortType& target_type) const;
  // The conversions the fit implies ("Wrap ... as Optional", "Upcast ...", "Convert ...");
  // does not check compatibility first.
  std::vector<std::string> find_conversion_path(const PortType& source_type, const PortType& target_type) const;

  // Per port key, in schema order: type, is_optional, is_union, base_type, union_types.
  json::object get_schema_summary(const PortSchema& schema) const;
  // Both schemas of a node summarised, or `valid` false with the error when one cannot be read.
  json::object validate_node_schemas(const WorkflowNode& node) const;
};

// The process-wide analyzer.
const SchemaAnalyzer& get_schema_analyzer();

}  // namespace tarnova
