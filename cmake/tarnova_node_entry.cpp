// Added to every node plug-in by tarnova_add_node: the plug-in's own list of
// classes and the entry point through which discovery reads it.
#include "zalvek_tarnova/nodes/plugin_abi.h"

namespace tarnova::plugin {

PluginManifest& manifest() {
  static PluginManifest m;
  return m;
}

}  // namespace tarnova::plugin

extern "C" TARNOVA_PLUGIN_EXPORT const void* tarnova_node_plugin(std::uint32_t* interface_version) {
  *interface_version = TARNOVA_PLUGIN_INTERFACE_VERSION | TARNOVA_PLUGIN_ABI_FLAGS;
  return &tarnova::plugin::manifest();
}
