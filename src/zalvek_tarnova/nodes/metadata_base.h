#pragma once
// Typed metadata that node types attach to their outputs, and the table of
// metadata record types by qualified name through which a saved cache rebuilds
// them ("zalvek_tarnova.nodes.metadata_base.NodeMetadataBase",
// "custom_node_scale_node.ScaleMetadata").
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>

#include "zalvek_tarnova/platform/json.h"
#include "zalvek_tarnova/platform/records.h"
#include "zalvek_tarnova/platform/time.h"

namespace tarnova {

// Base record of output metadata. Unknown fields are refused when a record is
// built from JSON; derived records add fields through MetadataRecord.
struct NodeMetadataBase {
  TimePoint created_at = now();

  NodeMetadataBase() = default;
  NodeMetadataBase(const NodeMetadataBase&) = default;
  NodeMetadataBase& operator=(const NodeMetadataBase&) = default;
  virtual ~NodeMetadataBase() = default;

  static const records::RecordDef<NodeMetadataBase>& record_def();

  // The record's JSON form (date-times as ISO text, enumerations as their values).
  virtual json::value to_json() const;
  virtual const records::RecordType& record_type() const { return record_def(); }
};

// CRTP helper: `struct FitMetadata : MetadataRecord<FitMetadata> {...}` with a
// static `record_def()` that starts with `.base<NodeMetadataBase>()` and ends
// with `.extra(records::Extra::Forbid)`.
template <class Derived, class Base = NodeMetadataBase>
struct MetadataRecord : Base {
  json::value to_json() const override { return Derived::record_def().to_json(static_cast<const Derived&>(*this)); }
  const records::RecordType& record_type() const override { return Derived::record_def(); }
};

// Builds a metadata record of one type from its JSON form; throws on invalid input.
using MetadataFactory = std::function<std::shared_ptr<NodeMetadataBase>(const json::value&)>;

template <class M>
MetadataFactory metadata_factory() {
  return [](const json::value& v) -> std::shared_ptr<NodeMetadataBase> {
    return std::make_shared<M>(M::record_def().parse(v));
  };
}

// The table of metadata types. A later registration under the same name or
// for the same C++ type replaces the earlier one.
void register_metadata_type(const std::string& qualified_name, std::type_index type, MetadataFactory factory);

template <class M>
void register_metadata_type(const std::string& qualified_name) {
  register_metadata_type(qualified_name, std::type_index(typeid(M)), metadata_factory<M>());
}

// The factory registered under a qualified name, or nullptr.
MetadataFactory find_metadata_type(const std::string& qualified_name);
// The qualified name of a record's dynamic type, or nullopt when it was never registered.
std::optional<std::string> metadata_type_name(const NodeMetadataBase& metadata);

}  // namespace tarnova

// Output metadata travels as its record's JSON object, an empty object when
// there is none. It is never read back through this form: a saved cache
// names the record type it needs.
template <>
struct tarnova::records::Codec<std::shared_ptr<const tarnova::NodeMetadataBase>> {
  static void write(json::Writer& w, const std::shared_ptr<const NodeMetadataBase>& m) {
    if (m)
      w.value(m->to_json());
    else
      w.value(json::object{});
  }
  static bool parse(const json::value& v, std::shared_ptr<const NodeMetadataBase>&, Context& cx) {
    cx.fail("value_error", "Output metadata cannot be read without its type", v);
    return false;
  }
  static json::object schema(SchemaContext& sc) { return Codec<json::object>::schema(sc); }
};
