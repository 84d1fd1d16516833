/*
 * Builds, prints and compares port types, and keeps the process-wide table of which named type
 * derives from which. A named type holds just its name; its ancestry is looked up in the table
 * when asked for, so a port type can be built before its name is registered. Unions are reduced as
 * they are built, and equality relies on repeated members having been dropped there. Access to the
 * table goes through one mutex, taken separately for each lookup or registration.
 */
#include "zalvek_tarnova/nodes/port_type.h"

#include <map>
#include <mutex>

namespace tarnova {

namespace {

struct NamedTable {
  std::mutex mutex;
  std::map<std::string, std::optional<std::string>> bases{
      {"DataSet", std::nullopt}, {"Surrogate", std::nullopt}, {"Parameter", std::nullopt},
      {"int", std::nullopt},     {"float", std::nullopt},     {"str", std::nullopt},
      {"bool", "int"},           {"list", std::nullopt},      {"dict", std::nullopt},
      {"ndarray", std::nullopt},
  };
};

// Built on first use, so a registration made during static initialisation of another source file
// finds the table ready.
NamedTable& named_table() {
  static NamedTable t;
  return t;
}

}  // namespace

PortType PortType::any() { return PortType(); }

PortType PortType::null_type() {
  PortType t;
  t.kind_ = Kind::Null;
  return t;
}

PortType PortType::named(std::string name) {
  PortType t;
  t.kind_ = Kind::Named;
  t.name_ = std::move(name);
  return t;
}

PortType PortType::generic(std::string declared, PortType origin, std::vector<PortType> args) {
  PortType t;
  t.kind_ = Kind::Generic;
  t.name_ = std::move(declared);
  // Copies of this type share the one origin object, which is why it is const.
  t.origin_ = std::make_shared<const PortType>(std::move(origin));
  t.args_ = std::move(args);
  return t;
}

PortType PortType::list_of(PortType element) { return generic("list", named("list"), {std::move(element)}); }

PortType PortType::dict_of(PortType key, PortType value) {
  return generic("dict", named("dict"), {std::move(key), std::move(value)});
}

PortType PortType::optional(PortType member) {
  // Keeps the form flat: an optional of an optional, or of the null type, is the member itself.
  if (member.kind_ == Kind::Optional || member.kind_ == Kind::Null) return member;
  PortType t;
  t.kind_ = Kind::Optional;
  t.args_ = {std::move(member)};
  return t;
}

PortType PortType::union_of(std::vector<PortType> members) {
  // Flatten nested unions and drop repeated members, as a union type does.
  std::vector<PortType> flat;
  auto add = [&flat](const PortType& m) {
    for (const auto& f : flat)
      if (f == m) return;
    flat.push_back(m);
  };
  for (auto& m : members) {
    if (m.kind_ == Kind::Union) {
      for (const auto& inner : m.args_) add(inner);
    } else if (m.kind_ == Kind::Optional) {
      // An optional is taken apart so that its parts take part in dropping repeats: DataSet with
      // Union[DataSet, NoneType] gives DataSet and the null type, which the two-member case below
      // turns back into one optional.
      add(m.args_[0]);
      add(null_type());
    } else {
      add(m);
    }
  }
  // Any absorbs the other members, since a union with it admits whatever Any admits.
  for (const auto& m : flat)
    if (m.is_any()) return any();
  if (flat.size() == 1) return flat[0];
  if (flat.size() == 2) {
    for (int i = 0; i < 2; ++i)
      if (flat[i].kind_ == Kind::Null && flat[1 - i].kind_ != Kind::Null) return optional(flat[1 - i]);
  }
  PortType t;
  t.kind_ = Kind::Union;
  t.args_ = std::move(flat);
  return t;
}

std::string PortType::text() const {
  switch (kind_) {
    case Kind::Any: return "Any";
    case Kind::Null: return "NoneType";
    case Kind::Named: return name_;
    case Kind::Generic: {
      // Both declared spellings publish the lower-case origin name.
      std::string origin = origin_ ? origin_->text() : name_;
      if (args_.empty()) return origin;
      std::string s = origin + "[";
      for (std::size_t i = 0; i < args_.size(); ++i) {
        if (i) s += ", ";
        s += args_[i].text();
      }
      return s + "]";
    }
    case Kind::Optional: return "Union[" + args_[0].text() + ", NoneType]";
    case Kind::Union: {
      std::string s = "Union[";
      for (std::size_t i = 0; i < args_.size(); ++i) {
        if (i) s += ", ";
        s += args_[i].text();
      }
      return s + "]";
    }
  }
  return {};
}

bool PortType::operator==(const PortType& o) const {
  auto members = [](const PortType& t) {
    std::vector<PortType> m = t.args_;
    if (t.kind_ == Kind::Optional) m.push_back(null_type());
    return m;
  };
  bool this_union = kind_ == Kind::Union || kind_ == Kind::Optional;
  bool other_union = o.kind_ == Kind::Union || o.kind_ == Kind::Optional;
  if (this_union || other_union) {
    if (!(this_union && other_union)) return false;
    auto a = members(*this), b = members(o);
    if (a.size() != b.size()) return false;
    // Order does not count: Union[DataSet, Surrogate] equals Union[Surrogate, DataSet]. Looking in
    // one direction is enough because the sizes match and neither side repeats a member.
    for (const auto& x : a) {
      bool found = false;
      for (const auto& y : b)
        if (x == y) found = true;
      if (!found) return false;
    }
    return true;
  }
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::Any:
    case Kind::Null: return true;
    case Kind::Named: return name_ == o.name_;
    case Kind::Generic:
      // The declared name is left out, so a generic declared as "List" equals one declared as
      // "list" when origin and arguments agree. Arguments are compared in order.
      return ((origin_ && o.origin_ && *origin_ == *o.origin_) || (!origin_ && !o.origin_)) && args_ == o.args_;
    default: return false;
  }
}

void register_named_type(const std::string& name, std::optional<std::string> base) {
  auto& t = named_table();
  std::lock_guard lock(t.mutex);
  // Registering a name again replaces its base.
  t.bases[name] = std::move(base);
}

std::optional<std::string> named_type_base(const std::string& name) {
  auto& t = named_table();
  std::lock_guard lock(t.mutex);
  auto it = t.bases.find(name);
  // An unknown name and a known name without a base both give nullopt.
  return it == t.bases.end() ? std::nullopt : it->second;
}

bool named_type_derives_from(const std::string& name, const std::string& ancestor) {
  std::string current = name;
  // The name itself is tested first, so a type derives from itself even when unregistered; bool
  // then reaches int in one step. The bound ends the walk if registered bases form a cycle. The
  // mutex must not be held here, because named_type_base locks it and it is not recursive.
  for (int guard = 0; guard < 64; ++guard) {
    if (current == ancestor) return true;
    auto base = named_type_base(current);
    if (!base) return false;
    current = *base;
  }
  return false;
}

}  // namespace tarnova
