#pragma once
#include "zalvek_tarnova/nodes/registry.h"
#include "zalvek_tarnova/platform/records.h"

namespace tarnova::api {

// Node types listed by group: groups in the order their first node type occurs.
struct GroupedNodeRegistry {
  records::OrderedMap<std::vector<NodeRegistryInfo>> groups;
  static const records::RecordDef<GroupedNodeRegistry>& record_def();
  static GroupedNodeRegistry from(const std::vector<NodeRegistryInfo>& infos);
};

}  // namespace tarnova::api
