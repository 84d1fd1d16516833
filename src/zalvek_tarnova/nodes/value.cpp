/*
 * Gives the values that pass between nodes their typed access, their type names and their
 * conversions to and from JSON. A value holds one alternative of a variant, and the accessors
 * answer null when it holds another, so callers probe instead of catching exceptions. JSON comes
 * in through from_json and leaves by two ways: to_plain_json, which gives up on whatever is not
 * plain JSON data, and the codec's write, which also has a form for data sets, surrogates, arrays
 * and objects. Lists and dictionaries are handled by recursion in all three.
 */
#include "zalvek_tarnova/nodes/value.h"

#include "zalvek_tarnova/models/dataset.h"
#include "zalvek_tarnova/models/surrogate.h"

namespace tarnova {

// The pointer is borrowed from the list this value shares, so it must not outlive the last owner
// of that list. An empty list still gives a non-null pointer.
const NodeList* NodeValue::as_list() const {
  if (auto p = std::get_if<std::shared_ptr<const NodeList>>(&v_)) return p->get();
  return nullptr;
}

const NodeDict* NodeValue::as_dict() const {
  if (auto p = std::get_if<std::shared_ptr<const NodeDict>>(&v_)) return p->get();
  return nullptr;
}

// Unlike as_list and as_dict this returns shared ownership, so the data set stays alive after the
// value is gone.
std::shared_ptr<const DataSet> NodeValue::as_dataset() const {
  if (auto p = std::get_if<std::shared_ptr<const DataSet>>(&v_)) return *p;
  return nullptr;
}

std::shared_ptr<const Surrogate> NodeValue::as_surrogate() const {
  if (auto p = std::get_if<std::shared_ptr<const Surrogate>>(&v_)) return *p;
  return nullptr;
}

// The names are those of Python's types, such as NoneType, str and ndarray. The visitor needs an
// overload for each alternative of the variant; one that no overload accepts does not compile.
std::string NodeValue::type_name() const {
  struct V {
    std::string operator()(std::monostate) const { return "NoneType"; }
    std::string operator()(bool) const { return "bool"; }
    std::string operator()(std::int64_t) const { return "int"; }
    std::string operator()(double) const { return "float"; }
    std::string operator()(const std::string&) const { return "str"; }
    std::string operator()(const std::shared_ptr<const NodeList>&) const { return "list"; }
    std::string operator()(const std::shared_ptr<const NodeDict>&) const { return "dict"; }
    std::string operator()(const std::shared_ptr<const DataSet>&) const { return "DataSet"; }
    std::string operator()(const std::shared_ptr<const Surrogate>&) const { return "Surrogate"; }
    std::string operator()(const std::shared_ptr<const NdArray>&) const { return "ndarray"; }
    // An object names itself; a null pointer counts as no value.
    std::string operator()(const std::shared_ptr<const ObjectValue>& o) const { return o ? o->type_name() : "NoneType"; }
  };
  return std::visit(V{}, v_);
}

NodeValue NodeValue::from_json(const json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return {};
    case boost::json::kind::bool_: return NodeValue(v.get_bool());
    case boost::json::kind::int64: return NodeValue(v.get_int64());
    // The integer alternative is signed 64-bit, so an unsigned number is stored as a double and
    // may lose its last digits: 18446744073709551615 becomes 18446744073709551616.
    case boost::json::kind::uint64: return NodeValue(static_cast<double>(v.get_uint64()));
    case boost::json::kind::double_: return NodeValue(v.get_double());
    case boost::json::kind::string: return NodeValue(std::string(v.get_string()));
    case boost::json::kind::array: {
      NodeList l;
      for (const auto& e : v.get_array()) l.push_back(from_json(e));
      return NodeValue(std::move(l));
    }
    case boost::json::kind::object: {
      NodeDict d;
      for (const auto& kv : v.get_object()) d[kv.key()] = from_json(kv.value());
      return NodeValue(std::move(d));
    }
  }
  return {};
}

// Each list or dictionary uses up one level of max_depth, while single values need none. With
// max_depth 1, [1, 2] converts but [[1]] does not, as the inner list meets depth 0. Even an empty
// list fails there.
std::optional<json::value> NodeValue::to_plain_json(std::size_t max_depth) const {
  if (auto l = as_list()) {
    if (max_depth == 0) return std::nullopt;
    json::array a;
    a.reserve(l->size());
    for (const auto& e : *l) {
      auto j = e.to_plain_json(max_depth - 1);
      // One element that cannot be converted makes the whole result nullopt, so a caller never
      // gets a list with gaps.
      if (!j) return std::nullopt;
      a.push_back(std::move(*j));
    }
    return json::value(std::move(a));
  }
  if (auto d = as_dict()) {
    if (max_depth == 0) return std::nullopt;
    json::object o;
    o.reserve(d->size());
    for (const auto& [k, e] : *d) {
      auto j = e.to_plain_json(max_depth - 1);
      if (!j) return std::nullopt;
      o[k] = std::move(*j);
    }
    return json::value(std::move(o));
  }
  if (is_null()) return json::value(nullptr);
  if (is<bool>()) return json::value(get<bool>());
  if (is<std::int64_t>()) return json::value(get<std::int64_t>());
  if (is<double>()) return json::value(get<double>());
  if (is<std::string>()) return json::value(json::string(get<std::string>()));
  // Data sets, surrogates, arrays and objects end here, as they have no plain form.
  return std::nullopt;
}

}  // namespace tarnova

namespace tarnova::records {

// Tests the alternatives in turn and writes exactly one JSON value. A null data set, surrogate,
// list or dictionary pointer fails its own test and falls through to the final null.
void Codec<NodeValue>::write(json::Writer& w, const NodeValue& value) {
  if (auto ds = value.as_dataset()) {
    ds->write_json(w);
  } else if (auto s = value.as_surrogate()) {
    s->write_json(w);
  } else if (value.is<std::shared_ptr<const NdArray>>()) {
    const auto& a = *value.get<std::shared_ptr<const NdArray>>();
    // Nested lists, row-major; a 0-d array is its single number.
    if (a.shape.empty()) {
      // Without a shape and without a value there is no number to write, so null stands in.
      if (a.values.empty())
        w.null();
      else
        w.number(a.values.front());
      return;
    }
    // One running position shared by all levels of the recursion, which gives row-major order:
    // shape 2 by 3 with 1 to 6 is written [[1,2,3],[4,5,6]].
    std::size_t at = 0;
    // The lambda is passed to itself as an argument because it cannot call itself by name while
    // its type is still being deduced.
    auto rec = [&](auto&& self, std::size_t dim) -> void {
      w.begin_array();
      for (std::size_t i = 0; i < a.shape[dim]; ++i) {
        // Only the innermost dimension writes numbers. The shape decides how many, and cells
        // beyond the stored values are written as 0.
        if (dim + 1 == a.shape.size())
          w.number(at < a.values.size() ? a.values[at++] : 0.0);
        else
          self(self, dim + 1);
      }
      w.end_array();
    };
    rec(rec, 0);
  } else if (auto l = value.as_list()) {
    w.begin_array();
    for (const auto& e : *l) write(w, e);
    w.end_array();
  } else if (auto d = value.as_dict()) {
    w.begin_object();
    for (const auto& [k, e] : *d) {
      w.key(k);
      write(w, e);
    }
    w.end_object();
  } else if (value.is<std::shared_ptr<const ObjectValue>>()) {
    w.value(value.get<std::shared_ptr<const ObjectValue>>()->to_json());
  } else if (value.is<bool>()) {
    w.boolean(value.get<bool>());
  } else if (value.is<std::int64_t>()) {
    w.integer(value.get<std::int64_t>());
  } else if (value.is<double>()) {
    w.number(value.get<double>());
  } else if (value.is<std::string>()) {
    w.string(value.get<std::string>());
  } else {
    w.null();
  }
}

// A data set or surrogate in its JSON form, a numeric array as nested lists,
// any other JSON value, or nothing.
json::object Codec<NodeValue>::schema(SchemaContext& sc) {
  json::object numbers{{"type", "array"}, {"items", json::object{{"type", "number"}}}};
  json::object matrix{{"type", "array"}, {"items", std::move(numbers)}};
  json::array any_of;
  any_of.emplace_back(Codec<DataSetSchema>::schema(sc));
  any_of.emplace_back(Codec<Surrogate>::schema(sc));
  any_of.emplace_back(std::move(matrix));
  // An empty schema accepts any JSON, which covers single values, dictionaries and lists nested
  // other than two deep.
  any_of.emplace_back(json::object{});
  any_of.emplace_back(json::object{{"type", "null"}});
  return json::object{{"anyOf", std::move(any_of)}};
}

}  // namespace tarnova::records
