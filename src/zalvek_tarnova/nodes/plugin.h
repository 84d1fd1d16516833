#pragma once
// Writing a node plug-in. A plug-in is a shared library `node.so` beside a
// `metadata.json` (the NodeMetadata record), built with `tarnova_add_node`.
// It declares the classes it defines itself:
//
//   struct ScaleConfig : tarnova::ConfigRecord<ScaleConfig> { ... };
//   class ScaleNode : public tarnova::WorkflowNode { ... };
//   TARNOVA_CONFIG_CLASS(ScaleConfig);
//   TARNOVA_NODE_CLASS(ScaleNode);
//
// A node type with extra endpoints lists the operations they call with
// TARNOVA_NODE_OPERATION (nodes/operations.h); registration refuses a
// declaration whose operation the class does not offer.
//
// Discovery takes, of each kind, the class whose name sorts last. Classes a
// plug-in uses from elsewhere (a shared base, a configuration of another
// plug-in) are not declared and take no part in that choice.
#include <string_view>

#include "zalvek_tarnova/nodes/metadata_base.h"
#include "zalvek_tarnova/nodes/node_base.h"
#include "zalvek_tarnova/nodes/operations.h"
#include "zalvek_tarnova/nodes/plugin_abi.h"

namespace tarnova::plugin {

inline std::string bare_name(std::string_view qualified) {
  auto cut = qualified.rfind("::");
  return std::string(cut == std::string_view::npos ? qualified : qualified.substr(cut + 2));
}

template <class N>
bool add_node_class(std::string_view name) {
  static_assert(std::is_base_of_v<WorkflowNode, N>, "TARNOVA_NODE_CLASS needs a class derived from WorkflowNode");
  std::string bare = bare_name(name);
  manifest().node_classes.push_back({bare, &node_class<N>(bare)});
  return true;
}

template <class C>
bool add_config_class(std::string_view name) {
  static_assert(std::is_base_of_v<NodeConfig, C>, "TARNOVA_CONFIG_CLASS needs a record derived from NodeConfig");
  manifest().config_classes.push_back({bare_name(name), &config_class<C>()});
  return true;
}

template <class M>
bool add_metadata_class(std::string_view name) {
  static_assert(std::is_base_of_v<NodeMetadataBase, M>,
                "TARNOVA_METADATA_CLASS needs a record derived from NodeMetadataBase");
  manifest().metadata_classes.push_back({bare_name(name), std::type_index(typeid(M)), metadata_factory<M>()});
  return true;
}

}  // namespace tarnova::plugin

#define TARNOVA_PLUGIN_CONCAT_(a, b) a##b
#define TARNOVA_PLUGIN_CONCAT(a, b) TARNOVA_PLUGIN_CONCAT_(a, b)

// Each declares one class of the plug-in; use at namespace scope.
#define TARNOVA_NODE_CLASS(Cls)                                                  \
  [[maybe_unused]] static const bool TARNOVA_PLUGIN_CONCAT(tarnova_node_class_, \
                                                           __COUNTER__) = ::tarnova::plugin::add_node_class<Cls>(#Cls)
#define TARNOVA_CONFIG_CLASS(Cls)                                                  \
  [[maybe_unused]] static const bool TARNOVA_PLUGIN_CONCAT(tarnova_config_class_, \
                                                           __COUNTER__) = ::tarnova::plugin::add_config_class<Cls>(#Cls)
#define TARNOVA_METADATA_CLASS(Cls)                                                  \
  [[maybe_unused]] static const bool TARNOVA_PLUGIN_CONCAT(tarnova_metadata_class_, \
                                                           __COUNTER__) = ::tarnova::plugin::add_metadata_class<Cls>(#Cls)
