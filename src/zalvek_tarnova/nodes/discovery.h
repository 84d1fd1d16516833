#pragma once
// Node discovery: fills the registry from the plug-in directories, once.
//
// A root holds category directories, each holding node directories; a node
// directory is a plug-in when it holds `metadata.json` (the NodeMetadata
// record) and `node.so` (the library built with tarnova_add_node). Roots: the
// built-in one that ships with the service, then those in TARNOVA_NODES_DIR.
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "zalvek_tarnova/nodes/registry.h"

namespace tarnova {

// Runs discovery the first time it is called; later calls do nothing.
void initialize_nodes();

void discover_and_register_nodes();
void _discover_nodes_in_directory(const std::filesystem::path& directory, NodeRegistry& registry, bool is_custom);
// Loads, checks and registers one node directory; never lets an error escape.
void _try_load_node(const std::filesystem::path& node_dir, NodeRegistry& registry, bool is_custom);
std::set<NodeDevState> _get_registered_dev_states();
// TARNOVA_NODES_DIR as a list of paths, in order.
std::vector<std::filesystem::path> custom_node_directories();

// The built-in root: `zalvek_tarnova/nodes` beside the service library when
// installed ({prefix}/lib/zalvek_tarnova/nodes), else the build tree's.
std::filesystem::path builtin_nodes_dir();

bool discovery_completed();
// Forgets that discovery ran, so that it runs again (tests).
void reset_discovery();

// A unit entered in the table of loaded units.
struct LoadedUnit {
  std::string name;  // "custom_node_scale_node", "zalvek_tarnova.nodes.filters.bounds.metadata"
  std::filesystem::path file;
  std::optional<NodeMetadata> metadata;  // metadata units, once read
  void* handle = nullptr;                // implementation units, once opened (never closed)
};
const records::OrderedMap<LoadedUnit>& loaded_units();

}  // namespace tarnova
