#pragma once
// Values that flow between nodes. Every value knows its runtime type name, so
// that input validation can say "expected type DataSet, got int". Large values
// are shared and immutable.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zalvek_tarnova/platform/json.h"
#include "zalvek_tarnova/platform/records.h"

namespace tarnova {

class DataSet;
struct Surrogate;
class NodeValue;

using NodeList = std::vector<NodeValue>;
using NodeDict = records::OrderedMap<NodeValue>;

// An n-dimensional array of doubles, row-major.
struct NdArray {
  std::vector<std::size_t> shape;
  std::vector<double> values;
};

// A node type's own value type. `type_name` is its named port type; the
// object may offer a JSON form.
class ObjectValue {
 public:
  virtual ~ObjectValue() = default;
  virtual std::string type_name() const = 0;
  // The JSON form, or null when the object has none.
  virtual json::value to_json() const { return nullptr; }
  // A deterministic text that changes whenever the content changes (cache keys).
  virtual std::string content_text() const = 0;
};

class NodeValue {
 public:
  using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, std::shared_ptr<const NodeList>,
                               std::shared_ptr<const NodeDict>, std::shared_ptr<const DataSet>,
                               std::shared_ptr<const Surrogate>, std::shared_ptr<const NdArray>,
                               std::shared_ptr<const ObjectValue>>;

  NodeValue() = default;
  NodeValue(std::nullptr_t) {}
  NodeValue(bool b) : v_(b) {}
  NodeValue(int i) : v_(static_cast<std::int64_t>(i)) {}
  NodeValue(std::int64_t i) : v_(i) {}
  NodeValue(double d) : v_(d) {}
  NodeValue(std::string s) : v_(std::move(s)) {}
  NodeValue(const char* s) : v_(std::string(s)) {}
  NodeValue(NodeList l) : v_(std::make_shared<const NodeList>(std::move(l))) {}
  NodeValue(NodeDict d) : v_(std::make_shared<const NodeDict>(std::move(d))) {}
  NodeValue(std::shared_ptr<const DataSet> d) : v_(std::move(d)) {}
  NodeValue(std::shared_ptr<const Surrogate> s) : v_(std::move(s)) {}
  NodeValue(std::shared_ptr<const NdArray> a) : v_(std::move(a)) {}
  NodeValue(std::shared_ptr<const ObjectValue> o) : v_(std::move(o)) {}

  const Storage& storage() const { return v_; }
  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T& get() const {
    return std::get<T>(v_);
  }
  const NodeList* as_list() const;
  const NodeDict* as_dict() const;
  std::shared_ptr<const DataSet> as_dataset() const;
  std::shared_ptr<const Surrogate> as_surrogate() const;

  // "NoneType", "bool", "int", "float", "str", "list", "dict", "DataSet",
  // "Surrogate", "ndarray", or an object's own type name.
  std::string type_name() const;

  // Plain values from JSON (objects become dicts, arrays lists).
  static NodeValue from_json(const json::value& v);
  // The inverse for plain values (null, booleans, numbers, text, and lists and
  // dicts of them, at most `max_depth` levels deep): what from_json reads back
  // as an equal value. nullopt when the value holds anything else.
  std::optional<json::value> to_plain_json(std::size_t max_depth = 64) const;

 private:
  Storage v_;
};

}  // namespace tarnova

// An output value travels in its JSON form: a data set or surrogate in
// theirs, an n-dimensional array as nested lists, plain values unchanged.
// Read back, JSON gives plain values.
template <>
struct tarnova::records::Codec<tarnova::NodeValue> {
  static bool parse(const json::value& v, NodeValue& out, Context&) {
    out = NodeValue::from_json(v);
    return true;
  }
  static void write(json::Writer& w, const NodeValue& v);
  static json::object schema(SchemaContext& sc);
};
