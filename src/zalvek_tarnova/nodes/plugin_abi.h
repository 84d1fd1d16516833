#pragma once
// The binary interface between the service and a node plug-in library
// (`node.so`): one exported C entry point that reports the interface version
// the plug-in was compiled against and hands over the list of classes the
// plug-in defines itself. Kept free of heavy headers: the entry unit that
// `tarnova_add_node` adds to every plug-in includes only this.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

// Raised whenever a header of the node contract changes in a way that alters
// the layout or the virtual interface of the types a plug-in shares with the service.
#define TARNOVA_PLUGIN_INTERFACE_VERSION 6u

// Build settings that change how shared types behave across the boundary, in
// the high bits of the reported version: under AddressSanitizer Eigen
// allocates its arrays another way, so a matrix allocated on one side cannot
// be freed on the other unless both agree; ThreadSanitizer instruments every
// access, and an uninstrumented side would hide or invent races.
#define TARNOVA_PLUGIN_ABI_ASAN 0x80000000u
#define TARNOVA_PLUGIN_ABI_TSAN 0x40000000u
#if defined(__SANITIZE_ADDRESS__)
#define TARNOVA_PLUGIN_ABI_FLAGS TARNOVA_PLUGIN_ABI_ASAN
#elif defined(__SANITIZE_THREAD__)
#define TARNOVA_PLUGIN_ABI_FLAGS TARNOVA_PLUGIN_ABI_TSAN
#else
#define TARNOVA_PLUGIN_ABI_FLAGS 0u
#endif
#define TARNOVA_PLUGIN_VERSION_MASK 0x3fffffffu

#define TARNOVA_PLUGIN_ENTRY_NAME "tarnova_node_plugin"
#define TARNOVA_PLUGIN_EXPORT __attribute__((visibility("default")))
#define TARNOVA_PLUGIN_LOCAL __attribute__((visibility("hidden")))

namespace boost::json {
class value;
}

namespace tarnova {
struct NodeClass;
class ConfigClass;
struct NodeMetadataBase;
}  // namespace tarnova

namespace tarnova::plugin {

struct NodeClassEntry {
  std::string name;  // the class's own name, without namespaces
  const NodeClass* node_class = nullptr;
};

struct ConfigClassEntry {
  std::string name;
  const ConfigClass* config_class = nullptr;
};

// A metadata record type the plug-in defines; entered in the table of metadata
// types as "<implementation unit name>.<name>".
struct MetadataClassEntry {
  std::string name;
  std::type_index type;
  std::function<std::shared_ptr<NodeMetadataBase>(const boost::json::value&)> factory;
};

struct PluginManifest {
  std::vector<NodeClassEntry> node_classes;
  std::vector<ConfigClassEntry> config_classes;
  std::vector<MetadataClassEntry> metadata_classes;
};

// The entry point: writes the interface version with the ABI flags, returns the PluginManifest.
// The caller reads the manifest only when the version matches its own.
using EntryPoint = const void* (*)(std::uint32_t* interface_version);

// This plug-in's own manifest (hidden: each plug-in has its own).
TARNOVA_PLUGIN_LOCAL PluginManifest& manifest();

}  // namespace tarnova::plugin
