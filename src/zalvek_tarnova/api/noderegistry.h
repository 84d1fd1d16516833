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

// Every node group with the node types registered in it: one member per
// group, named by the group's text, in the groups' fixed order.
struct NodeGroupsResponse {
  std::vector<std::pair<NodeGroup, std::vector<std::string>>> groups;
  // The node types of `group`; none when it has no entry.
  std::vector<std::string> types_in(NodeGroup group) const;
  static const records::RecordDef<NodeGroupsResponse>& record_def();
};

}  // namespace tarnova::api
