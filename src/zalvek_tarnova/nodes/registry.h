#pragma once
// The process-wide table of node types: for each key the node class, its
// configuration record type and its metadata. Filled once by discovery, read
// afterwards by the catalogue, the health endpoints and the workflow API.
#include <optional>
#include <string>
#include <vector>

#include "zalvek_tarnova/nodes/node_base.h"

namespace tarnova {

enum class NodeGroup { DATA_SOURCE, FILTERING, PROCESSING, SURROGATE, OPTIMIZATION, OUTPUT, UTILITIES };
enum class NodeDevState { PRODUCTION, TESTING, INACTIVE };

}  // namespace tarnova

template <>
struct tarnova::records::EnumTraits<tarnova::NodeGroup> {
  static constexpr std::string_view name = "NodeGroup";
  static constexpr std::array values = {
      std::pair{tarnova::NodeGroup::DATA_SOURCE, std::string_view("Data Source")},
      std::pair{tarnova::NodeGroup::FILTERING, std::string_view("Filtering")},
      std::pair{tarnova::NodeGroup::PROCESSING, std::string_view("Processing")},
      std::pair{tarnova::NodeGroup::SURROGATE, std::string_view("Surrogate")},
      std::pair{tarnova::NodeGroup::OPTIMIZATION, std::string_view("Optimization")},
      std::pair{tarnova::NodeGroup::OUTPUT, std::string_view("Output")},
      std::pair{tarnova::NodeGroup::UTILITIES, std::string_view("Utilities")},
  };
};

template <>
struct tarnova::records::EnumTraits<tarnova::NodeDevState> {
  static constexpr std::string_view name = "NodeDevState";
  static constexpr std::array values = {
      std::pair{tarnova::NodeDevState::PRODUCTION, std::string_view("production")},
      std::pair{tarnova::NodeDevState::TESTING, std::string_view("testing")},
      std::pair{tarnova::NodeDevState::INACTIVE, std::string_view("inactive")},
  };
};

namespace tarnova {

// Every group, in enumeration order.
const std::vector<NodeGroup>& all_node_groups();

struct NodeMetadata {
  std::string node_type;
  std::string name;
  std::string description;
  NodeGroup group = NodeGroup::UTILITIES;
  std::string version = "1.0.0";
  std::vector<std::string> tags;
  NodeDevState dev_state = NodeDevState::PRODUCTION;
  static const records::RecordDef<NodeMetadata>& record_def();
};

struct NodeInfo {
  const NodeClass* node_class = nullptr;
  const ConfigClass* config_class = nullptr;
  NodeMetadata metadata;
};

struct NodeRegistryInfo {
  std::string node_type;
  std::string name;
  std::string description;
  NodeGroup group = NodeGroup::UTILITIES;
  std::string version;
  std::vector<std::string> tags;
  NodeDevState dev_state = NodeDevState::PRODUCTION;
  records::OrderedMap<std::string> input_schema;
  records::OrderedMap<std::string> output_schema;
  json::object base_config_schema;
  json::object node_config_schema;
  static const records::RecordDef<NodeRegistryInfo>& record_def();
};

class NodeRegistry {
 public:
  void register_node(const std::string& node_type, const NodeClass& node_class, const ConfigClass& config_class,
                     NodeMetadata metadata);
  void unregister_node(const std::string& node_type);
  const NodeClass& get_node_class(const std::string& node_type) const;
  const ConfigClass& get_config_class(const std::string& node_type) const;
  const NodeInfo& get_node_info(const std::string& node_type) const;
  bool contains(const std::string& node_type) const;
  std::vector<std::string> list_nodes(std::optional<NodeGroup> group = std::nullopt) const;
  std::vector<NodeGroup> list_groups() const { return all_node_groups(); }
  std::vector<std::pair<NodeGroup, std::vector<std::string>>> get_nodes_by_group() const;
  NodeRegistryInfo get_public_node_info(const std::string& node_type) const;
  std::vector<NodeRegistryInfo> list_public_nodes(std::optional<NodeGroup> group = std::nullopt) const;
  std::vector<NodeRegistryInfo> search_nodes(std::optional<std::string> query = std::nullopt,
                                             std::optional<NodeGroup> group = std::nullopt,
                                             std::optional<std::vector<std::string>> tags = std::nullopt) const;
  bool has_custom_endpoints(const std::string& node_type) const;
  std::vector<NodeEndpointDefinition> get_custom_endpoints(const std::string& node_type) const;
  std::vector<std::string> list_nodes_with_custom_endpoints() const;
  std::size_t size() const { return table_.size(); }

  // A node of a registered type from its configuration's JSON form: the
  // configuration is validated by the type's record (records::ValidationError),
  // and the node carries `node_type` from then on.
  std::shared_ptr<WorkflowNode> create_node(const std::string& node_type, const std::string& node_id,
                                            json::value config) const;
  // The registry key of a node's type: its `node_type`, or for a node made
  // otherwise the first registered type whose class it is an instance of
  // (derived classes count), found once and kept on the node; "unknown" when none.
  std::string type_of(WorkflowNode& node) const;
  // Removes everything (tests only; the service fills the registry once).
  void clear();

 private:
  records::OrderedMap<NodeInfo> table_;
  std::vector<std::pair<NodeGroup, std::vector<std::string>>> groups_ = make_groups();
  static std::vector<std::pair<NodeGroup, std::vector<std::string>>> make_groups();
};

NodeRegistry& get_node_registry();

}  // namespace tarnova
