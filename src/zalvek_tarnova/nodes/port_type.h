#pragma once
// Port types: the declared type of a node's input or output port. Small value
// objects: any, the null type, a named type (with an optional base it derives
// from), a generic (origin applied to arguments), an optional, a union.
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnova {

class PortType {
 public:
  enum class Kind { Any, Null, Named, Generic, Optional, Union };

  static PortType any();
  static PortType null_type();
  // A named type; its base (what it derives from) comes from the named-type table.
  static PortType named(std::string name);
  // `declared` is the name the generic was declared under ("list" or "List", "dict" or "Dict").
  static PortType generic(std::string declared, PortType origin, std::vector<PortType> args);
  static PortType list_of(PortType element);            // list[T]
  static PortType dict_of(PortType key, PortType value);  // dict[K, V]
  static PortType optional(PortType member);              // Union[T, NoneType]
  // A union; the null type and exactly one other member make an optional.
  static PortType union_of(std::vector<PortType> members);

  Kind kind() const { return kind_; }
  // Named: the name; generic: the declared name; others: empty.
  const std::string& name() const { return name_; }
  // Generic: its arguments; optional: {member}; union: its members in order.
  const std::vector<PortType>& args() const { return args_; }
  // Generic: its origin.
  const PortType* origin() const { return origin_.get(); }

  bool is_any() const { return kind_ == Kind::Any; }
  // The public text form: "DataSet", "Any", "list[DataSet]", "dict[str, int]",
  // "Union[DataSet, NoneType]", "Union[DataSet, Surrogate]".
  std::string text() const;

  bool operator==(const PortType& other) const;

 private:
  Kind kind_ = Kind::Any;
  std::string name_;
  std::vector<PortType> args_;
  std::shared_ptr<const PortType> origin_;
};

// The table of named types and what each derives from. The service's own
// ("DataSet", "Surrogate", "Parameter", the plain types) are present from the
// start, with bool deriving from int; plug-ins add their own.
void register_named_type(const std::string& name, std::optional<std::string> base = std::nullopt);
std::optional<std::string> named_type_base(const std::string& name);
// Whether named type `name` is `ancestor` or derives from it (transitively).
bool named_type_derives_from(const std::string& name, const std::string& ancestor);

namespace port {
inline PortType DataSet() { return PortType::named("DataSet"); }
inline PortType Surrogate() { return PortType::named("Surrogate"); }
inline PortType Parameter() { return PortType::named("Parameter"); }
inline PortType Int() { return PortType::named("int"); }
inline PortType Float() { return PortType::named("float"); }
inline PortType Str() { return PortType::named("str"); }
inline PortType Bool() { return PortType::named("bool"); }
inline PortType List() { return PortType::named("list"); }
inline PortType Dict() { return PortType::named("dict"); }
inline PortType Any() { return PortType::any(); }
}  // namespace port

}  // namespace tarnova
