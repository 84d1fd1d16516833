#pragma once
// What values a design variable takes: any number in its bounds
// (continuous), whole numbers (integer), or one of a list of named levels
// (categorical), a cell then holding the level's index 0..k-1 as a number.
// The domain travels in the parameter's metadata as {"domain": "integer"} or
// {"domain": "categorical", "levels": ["steel", "aluminium"]}; a parameter
// whose metadata says nothing is continuous, as every older form reads.
#include <boost/json/object.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnova {

struct Parameter;

enum class DomainKind { continuous, integer, categorical };

struct VariableDomain {
  DomainKind kind = DomainKind::continuous;
  std::vector<std::string> levels;  // categorical only: the names, by code

  // Read from a parameter's metadata; ValueError naming `what` (the
  // parameter) when a domain is given but malformed: an unknown domain,
  // levels that are not distinct non-empty texts, levels on a domain without
  // them. Without a "domain" member the variable is continuous.
  static VariableDomain from_metadata(const boost::json::object& metadata, std::string_view what);
  // Sets the members in `metadata` (removes a domain's for a continuous
  // one) and leaves the others as they are.
  void write_to(boost::json::object& metadata) const;

  bool is_continuous() const { return kind == DomainKind::continuous; }
  // Whether `value` is one the domain takes: any finite number when
  // continuous, a whole number when integer, a level's code when categorical.
  bool admits(double value) const;
  // The code of the level called `name`.
  std::optional<std::size_t> level_code(std::string_view name) const;

  friend bool operator==(const VariableDomain&, const VariableDomain&) = default;
};

// The domain of a parameter (continuous for evaluations and flags).
VariableDomain domain_of(const Parameter& parameter);

}  // namespace tarnova

namespace tarnova::records {
template <class E>
struct EnumTraits;
}  // namespace tarnova::records

template <>
struct tarnova::records::EnumTraits<tarnova::DomainKind> {
  using K = tarnova::DomainKind;
  static constexpr std::string_view name = "VariableDomain";
  static constexpr std::array values = {
      std::pair{K::continuous, std::string_view("continuous")},
      std::pair{K::integer, std::string_view("integer")},
      std::pair{K::categorical, std::string_view("categorical")},
  };
};
