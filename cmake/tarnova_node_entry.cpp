// Added to every node plug-in by tarnova_add_node: the plug-in's own list of
// classes and the entry point through which discovery reads it.
#include "zalvek_tarnova/nodes/plugin_abi.h"

namespace tarnova::plugin {

PluginManifest& manifest() {
  static PluginManifest m;
  return m;
}

}  // namespace tarnova::plugin

// The same, readable from the file before it is opened (see plugin_marker.h):
// the section's name is what the service looks for.
__attribute__((used, section("tarnova_abi"))) static const std::uint32_t kBuildMarker =
    TARNOVA_PLUGIN_INTERFACE_VERSION | TARNOVA_PLUGIN_ABI_FLAGS;

extern "C" TARNOVA_PLUGIN_EXPORT const void* tarnova_node_plugin(std::uint32_t* interface_version) {
  *interface_version = TARNOVA_PLUGIN_INTERFACE_VERSION | TARNOVA_PLUGIN_ABI_FLAGS;
  return &tarnova::plugin::manifest();
}
