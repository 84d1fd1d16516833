/*
 * Holds the process-wide table that links metadata record types to qualified names, in both
 * directions. Registration fills a map from name to factory and a map from C++ type to name;
 * lookups by name serve rebuilding a record, lookups by type serve naming one. All access goes
 * through one mutex.
 */
#include "zalvek_tarnova/nodes/metadata_base.h"

#include <map>
#include <mutex>
#include <unordered_map>

namespace tarnova {

const records::RecordDef<NodeMetadataBase>& NodeMetadataBase::record_def() {
  static const auto def =
      records::RecordDef<NodeMetadataBase>("NodeMetadataBase", "Base class for typed node output metadata.")
          .field("created_at", &NodeMetadataBase::created_at,
                 {.description = "Timestamp when the metadata was created", .show_default = false})
          .extra(records::Extra::Forbid);
  return def;
}

json::value NodeMetadataBase::to_json() const { return record_def().to_json(*this); }

namespace {

// The mutex guards both maps, which are changed together under one lock.
struct MetadataTable {
  std::mutex mutex;
  std::map<std::string, MetadataFactory> by_name;
  std::unordered_map<std::type_index, std::string> names;
};

// Created on first use, so registrations during static initialization work in any order, and never
// deleted, so it outlives static destruction. The base type is entered before the table becomes
// visible.
MetadataTable& metadata_table() {
  static MetadataTable* t = [] {
    auto* table = new MetadataTable;
    table->by_name["zalvek_tarnova.nodes.metadata_base.NodeMetadataBase"] = metadata_factory<NodeMetadataBase>();
    table->names[std::type_index(typeid(NodeMetadataBase))] = "zalvek_tarnova.nodes.metadata_base.NodeMetadataBase";
    return table;
  }();
  return *t;
}

}  // namespace

// Registering a type under a second name changes the name it reports, but the factory under the
// first name remains.
void register_metadata_type(const std::string& qualified_name, std::type_index type, MetadataFactory factory) {
  auto& t = metadata_table();
  std::lock_guard lock(t.mutex);
  t.by_name[qualified_name] = std::move(factory);
  t.names[type] = qualified_name;
}

// Hands out a copy of the factory, so the caller runs it without holding the lock.
MetadataFactory find_metadata_type(const std::string& qualified_name) {
  auto& t = metadata_table();
  std::lock_guard lock(t.mutex);
  auto it = t.by_name.find(qualified_name);
  return it == t.by_name.end() ? nullptr : it->second;
}

std::optional<std::string> metadata_type_name(const NodeMetadataBase& metadata) {
  auto& t = metadata_table();
  std::lock_guard lock(t.mutex);
  // typeid on the reference gives the dynamic type, so an unregistered derived record yields
  // nullopt and not the base's name.
  auto it = t.names.find(std::type_index(typeid(metadata)));
  if (it == t.names.end()) return std::nullopt;
  return it->second;
}

}  // namespace tarnova
