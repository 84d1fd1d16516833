#include "zalvek_tarnova/nodes/value.h"

#include "zalvek_tarnova/models/dataset.h"
#include "zalvek_tarnova/models/surrogate.h"

namespace tarnova {

const NodeList* NodeValue::as_list() const {
  if (auto p = std::get_if<std::shared_ptr<const NodeList>>(&v_)) return p->get();
  return nullptr;
}

const NodeDict* NodeValue::as_dict() const {
  if (auto p = std::get_if<std::shared_ptr<const NodeDict>>(&v_)) return p->get();
  return nullptr;
}

std::shared_ptr<const DataSet> NodeValue::as_dataset() const {
  if (auto p = std::get_if<std::shared_ptr<const DataSet>>(&v_)) return *p;
  return nullptr;
}

std::shared_ptr<const Surrogate> NodeValue::as_surrogate() const {
  if (auto p = std::get_if<std::shared_ptr<const Surrogate>>(&v_)) return *p;
  return nullptr;
}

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
    std::string operator()(const std::shared_ptr<const ObjectValue>& o) const { return o ? o->type_name() : "NoneType"; }
  };
  return std::visit(V{}, v_);
}

NodeValue NodeValue::from_json(const json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return {};
    case boost::json::kind::bool_: return NodeValue(v.get_bool());
    case boost::json::kind::int64: return NodeValue(v.get_int64());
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

}  // namespace tarnova
