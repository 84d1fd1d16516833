/*
 * Scans category and node directories, opens each plug-in library it finds and enters the chosen
 * classes in the node registry. The built-in root is scanned before the custom ones, which is what
 * lets a built-in type win over a custom one of the same name. Nodes are loaded through
 * _try_load_node, which turns exceptions into log lines so that one bad plug-in does not end the
 * scan. The done flag and the table of units are shared by the whole process and take no lock, so
 * discovery must run on one thread at a time.
 */
#include "zalvek_tarnova/nodes/discovery.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "zalvek_tarnova/nodes/metadata_base.h"
#include "zalvek_tarnova/nodes/plugin_abi.h"
#include "zalvek_tarnova/nodes/plugin_marker.h"
#include "zalvek_tarnova/platform/logging.h"

#ifndef TARNOVA_BUILD_NODES_REL
#define TARNOVA_BUILD_NODES_REL ""
#endif

namespace tarnova {

namespace fs = std::filesystem;

namespace {

// Set at the very end of a scan, so one that leaves by an exception is started again by the next
// call.
bool discovery_done = false;

logging::Logger& reg_log() { return get_logger("zalvek_tarnova.nodes.registry"); }

// Built on first use, so it is ready even for a call made during static initialisation. Entries
// are keyed by unit name; loading the same unit again replaces its entry.
records::OrderedMap<LoadedUnit>& unit_table() {
  static records::OrderedMap<LoadedUnit> table;
  return table;
}

// The casts to unsigned char are needed because std::isspace is undefined for negative char
// values. Text of blanks alone gives an empty string.
std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece.
// Callers have to deal with blanks themselves.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    parts.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

// An error of the unit's own making, named like an error kind in log lines.
class PluginInterfaceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The library could not be opened (missing file, missing dependency, not a library).
class UnitNotLoadable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Takes the text before the first ": " of the trace and drops the namespaces, so "a::b::SomeError:
// text" gives "SomeError". Searching for the colon with its space keeps the "::" of a namespace
// from matching. A trace without ": " is used whole.
std::string kind_of(const std::exception_ptr& e) {
  std::string trace = logging::exception_trace(e);
  auto colon = trace.find(": ");
  std::string kind = colon == std::string::npos ? trace : trace.substr(0, colon);
  auto cut = kind.rfind("::");
  return cut == std::string::npos ? kind : kind.substr(cut + 2);
}

// An exception_ptr can be read only by throwing it again; something not derived from
// std::exception has no text, hence the fixed one.
std::string message_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

// Reads the metadata unit. nullopt: the file holds no NodeMetadata record
// (a JSON document that is not an object); errors: it does not parse or validate.
std::optional<NodeMetadata> read_metadata(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + file.string());
  std::stringstream text;
  text << in.rdbuf();
  json::value doc = json::parse(text.str());
  if (!doc.is_object()) return std::nullopt;
  return NodeMetadata::record_def().parse(doc);
}

// Opens the implementation unit and reads its class list.
std::string sanitizer_name(std::uint32_t abi_flags) {
  // The values are compared whole, not bit by bit: anything that is neither one of the two flags
  // alone nor zero reads as "unknown build flags".
  if (abi_flags == TARNOVA_PLUGIN_ABI_ASAN) return "AddressSanitizer";
  if (abi_flags == TARNOVA_PLUGIN_ABI_TSAN) return "ThreadSanitizer";
  return abi_flags ? "unknown build flags" : "no sanitizer";
}

// The interface version and build flags a plug-in reports, refused unless
// they are the service's own.
void check_build(const fs::path& file, std::uint32_t reported) {
  // One number carries two facts: the bits under the mask are the interface version, the remaining
  // bits the build flags. The version is compared first, so a plug-in that differs in both is
  // reported for its version.
  const std::uint32_t version = reported & TARNOVA_PLUGIN_VERSION_MASK;
  if (version != TARNOVA_PLUGIN_INTERFACE_VERSION)
    throw PluginInterfaceError(file.string() + " was built for plug-in interface version " + std::to_string(version) +
                               ", this service provides version " +
                               std::to_string(TARNOVA_PLUGIN_INTERFACE_VERSION) + "; rebuild it against this service");
  if (const std::uint32_t flags = reported & ~TARNOVA_PLUGIN_VERSION_MASK; flags != TARNOVA_PLUGIN_ABI_FLAGS)
    throw PluginInterfaceError(file.string() + " was built with " + sanitizer_name(flags) + ", this service with " +
                               sanitizer_name(TARNOVA_PLUGIN_ABI_FLAGS) + "; rebuild it with the service's settings");
}

// Returns the class list that the library's entry point hands out, so the library has to stay open
// while the list or the classes in it are in use. A file without a marker goes on to dlopen and is
// checked by what its entry point reports.
const plugin::PluginManifest& open_library(const fs::path& file, void*& handle) {
  // Before it is opened: opening a library of another build may end the process.
  if (const auto marker = plugin::read_plugin_marker(file)) check_build(file, *marker);
  // Clears an older error, so that the text read after a failure belongs to this call.
  dlerror();
  // RTLD_NOW resolves undefined functions here, so a missing one fails at loading and not in the
  // middle of a run. RTLD_LOCAL keeps the plug-in's symbols out of the lookup for libraries opened
  // later; they all export the same entry name.
  handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* err = dlerror();
    throw UnitNotLoadable(err ? err : "cannot open " + file.string());
  }
  dlerror();
  auto entry = reinterpret_cast<plugin::EntryPoint>(dlsym(handle, TARNOVA_PLUGIN_ENTRY_NAME));
  if (!entry) {
    const char* err = dlerror();
    throw PluginInterfaceError(err ? err : file.string() + ": undefined symbol: " TARNOVA_PLUGIN_ENTRY_NAME);
  }
  std::uint32_t reported = 0;
  const void* manifest = entry(&reported);
  // Must come before the cast below: the manifest has the layout this code expects only when both
  // sides were built alike.
  check_build(file, reported);
  if (!manifest) throw PluginInterfaceError(file.string() + " lists no classes");
  return *static_cast<const plugin::PluginManifest*>(manifest);
}

// The unit name in front keeps classes of the same name from two plug-ins apart.
void register_metadata_types(const plugin::PluginManifest& m, const std::string& unit_name) {
  for (const auto& entry : m.metadata_classes)
    register_metadata_type(unit_name + "." + entry.name, entry.type, entry.factory);
}

// The set is ordered by enum value, so the names are sorted again as text to give a steady log
// line such as "['a', 'b']"; an empty set gives "[]".
std::string states_text(const std::set<NodeDevState>& states) {
  std::vector<std::string> names;
  for (auto s : states) names.emplace_back(records::to_text(s));
  std::sort(names.begin(), names.end());
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", '" : "'") + names[i] + "'";
  return out + "]";
}

// The error_code overload makes a missing or unreadable path count as "no" instead of throwing.
bool is_plain_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Which classes to register: of each kind the one whose name sorts last.
struct Choice {
  // Either pointer stays null when no class of its kind qualifies; load_node then leaves the node
  // out.
  const NodeClass* node_class = nullptr;
  const ConfigClass* config_class = nullptr;
};

// Sorts copies by name and lets each match overwrite the one before, so of "A" and "B" the choice
// is "B". The sort is stable, so of two equal names the one listed later wins. The base classes
// themselves are passed over by name.
Choice choose_classes(const plugin::PluginManifest& m) {
  Choice c;
  auto nodes = m.node_classes;
  std::stable_sort(nodes.begin(), nodes.end(), [](auto& a, auto& b) { return a.name < b.name; });
  for (const auto& n : nodes)
    if (n.node_class && n.node_class->is_workflow_node && n.name != "WorkflowNode") c.node_class = n.node_class;
  auto configs = m.config_classes;
  std::stable_sort(configs.begin(), configs.end(), [](auto& a, auto& b) { return a.name < b.name; });
  for (const auto& cc : configs)
    if (cc.config_class && cc.config_class->is_node_config && cc.name != "NodeConfig")
      c.config_class = cc.config_class;
  return c;
}

// Metadata is read before the library is opened, and the development state is checked after both.
// A node skipped for its state therefore has its library open and its metadata types registered
// already. Errors of a custom node leave by exception for _try_load_node to log; the import errors
// of a built-in one are logged here under its unit name.
void load_node(const fs::path& node_dir, NodeRegistry& registry, bool is_custom) {
  const fs::path metadata_file = node_dir / "metadata.json";
  const fs::path library_file = node_dir / "node.so";
  if (!is_plain_file(metadata_file) || !is_plain_file(library_file)) return;

  auto& units = unit_table();
  NodeMetadata metadata;
  const plugin::PluginManifest* manifest = nullptr;

  if (is_custom) {
    const std::string dir_name = node_dir.filename().string();
    const std::string metadata_unit = "custom_node_" + dir_name + "_metadata";
    const std::string node_unit = "custom_node_" + dir_name + "_node";
    // Entered before it is read, and kept even when reading fails.
    units[metadata_unit] = LoadedUnit{metadata_unit, metadata_file, std::nullopt, nullptr};
    auto read = read_metadata(metadata_file);
    if (!read) return;
    units[metadata_unit].metadata = *read;
    metadata = std::move(*read);
    // Entered with a null handle first: if opening throws, the entry remains and its null handle
    // shows that the library was not taken over.
    units[node_unit] = LoadedUnit{node_unit, library_file, std::nullopt, nullptr};
    void* handle = nullptr;
    manifest = &open_library(library_file, handle);
    units[node_unit].handle = handle;
    register_metadata_types(*manifest, node_unit);
  } else {
    // zalvek_tarnova.nodes.<category>.<node>, from the components after the first "zalvek_tarnova".
    std::string package;
    // For /opt/zalvek_tarnova/nodes/filters/bounds the loop gives
    // "zalvek_tarnova.nodes.filters.bounds". A path without that component has no unit name, and
    // the node is left out silently.
    bool inside = false;
    for (const auto& part : node_dir) {
      if (!inside) {
        if (part == "zalvek_tarnova") {
          inside = true;
          package = "zalvek_tarnova";
        }
        continue;
      }
      if (part.empty() || part == ".") continue;
      package += "." + part.string();
    }
    if (!inside) return;
    const std::string metadata_unit = package + ".metadata";
    const std::string node_unit = package + ".node";

    std::optional<NodeMetadata> read;
    try {
      read = read_metadata(metadata_file);
    } catch (const std::exception& e) {
      reg_log().warning("Failed to import metadata module " + metadata_unit + ": " + e.what());
      return;
    }
    if (!read) return;
    // Unlike a custom unit, a built-in one enters the table only after it was read, so a failed
    // import leaves no entry.
    units[metadata_unit] = LoadedUnit{metadata_unit, metadata_file, *read, nullptr};
    metadata = std::move(*read);

    // The exception is kept because it is looked at several times below: for its type, its message
    // and its trace.
    std::exception_ptr failure;
    void* handle = nullptr;
    try {
      manifest = &open_library(library_file, handle);
    } catch (...) {
      failure = std::current_exception();
    }
    // Rethrown to tell by type a library that would not open from one that opened or was checked
    // and then refused. The second case also names the error kind in the log.
    if (failure) {
      bool not_found = false;
      try {
        std::rethrow_exception(failure);
      } catch (const UnitNotLoadable&) {
        not_found = true;
      } catch (...) {
      }
      if (not_found)
        reg_log().warning("Failed to import node implementation " + node_unit + ": " + message_of(failure));
      else
        reg_log().warning("Error importing node implementation " + node_unit + ": " + kind_of(failure) + ": " +
                      message_of(failure));
      reg_log().debug("Traceback: " + logging::exception_trace(failure));
      return;
    }
    units[node_unit] = LoadedUnit{node_unit, library_file, std::nullopt, handle};
    register_metadata_types(*manifest, node_unit);
  }

  // The environment variable is read again for each node that gets this far, so a change takes
  // effect without any cached state to clear.
  auto states = _get_registered_dev_states();
  if (!states.contains(metadata.dev_state)) {
    reg_log().debug("Skipping node '" + metadata.node_type + "' with dev_state=" +
                std::string(records::to_text(metadata.dev_state)) + " (registered states: " + states_text(states) +
                ")");
    return;
  }

  Choice choice = choose_classes(*manifest);
  if (!choice.node_class || !choice.config_class) return;

  const std::string& node_type = metadata.node_type;
  // The registry also holds custom nodes from directories scanned earlier, so the first of two
  // custom nodes with the same type stays. A built-in duplicate is logged and still passed to
  // register_node, which has the last word.
  if (registry.contains(node_type)) {
    if (is_custom) {
      reg_log().warning("Skipping custom node '" + node_type + "' from " + node_dir.string() +
                    ": conflicts with built-in node (built-in takes precedence)");
      return;
    }
    reg_log().error("Duplicate built-in node '" + node_type + "' found in " + node_dir.string());
  }

  try {
    // Only a ValueError is handled here, as a refused registration; other exceptions go on to
    // _try_load_node.
    registry.register_node(node_type, *choice.node_class, *choice.config_class, metadata);
  } catch (const ValueError& e) {
    if (is_custom)
      reg_log().warning("Failed to register custom node from " + node_dir.string() + ": " + e.what());
    else
      reg_log().error("Failed to register built-in node from " + node_dir.string() + ": " + e.what());
    return;
  }
  if (is_custom)
    reg_log().info("Registered custom node: " + node_type + " from " + node_dir.string());
  else
    reg_log().debug("Registered built-in node: " + node_type);
}

}  // namespace

void _try_load_node(const fs::path& node_dir, NodeRegistry& registry, bool is_custom) {
  try {
    load_node(node_dir, registry, is_custom);
  } catch (...) {
    // Built-in failures that reach this point are logged at debug level, custom ones as warnings
    // that their owner should see.
    std::string e = message_of(std::current_exception());
    if (is_custom)
      reg_log().warning("Failed to load custom node from " + node_dir.string() + ": " + e);
    else
      reg_log().debug("Failed to load node from " + node_dir.string() + ": " + e);
  }
}

// Goes exactly two levels deep and skips names starting with "_" as well as a category called
// "registry". Directory iteration has no fixed order, so which of two clashing nodes comes first
// is not fixed either. An unreadable directory throws out of this function, since only the loading
// of a node is guarded.
void _discover_nodes_in_directory(const fs::path& directory, NodeRegistry& registry, bool is_custom) {
  for (const auto& category : fs::directory_iterator(directory)) {
    const std::string name = category.path().filename().string();
    if (name.starts_with("_") || name == "registry" || !is_dir(category.path())) continue;
    for (const auto& node : fs::directory_iterator(category.path())) {
      if (node.path().filename().string().starts_with("_") || !is_dir(node.path())) continue;
      _try_load_node(node.path(), registry, is_custom);
    }
  }
}

// The result is never empty: an unset variable counts as "production", and a list without one
// valid state falls back to the same. Letter case and blanks around a state do not matter.
std::set<NodeDevState> _get_registered_dev_states() {
  const char* raw = std::getenv("TARNOVA_REGISTERED_DEV_STATES");
  std::string text = raw ? raw : "production";
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  std::set<NodeDevState> states;
  for (const auto& piece : split(text, ',')) {
    std::string state = trim(piece);
    if (auto s = records::from_text<NodeDevState>(state))
      states.insert(*s);
    else
      reg_log().warning("Invalid dev_state in TARNOVA_REGISTERED_DEV_STATES: " + state);
  }
  if (states.empty()) states.insert(NodeDevState::PRODUCTION);
  return states;
}

// Blank pieces are dropped, so "/a::/b" gives /a and /b, and a trailing colon adds no directory.
std::vector<fs::path> custom_node_directories() {
  std::vector<fs::path> dirs;
  const char* raw = std::getenv("TARNOVA_NODES_DIR");
  if (!raw) return dirs;
  for (const auto& piece : split(raw, ':')) {
    std::string path = trim(piece);
    if (!path.empty()) dirs.emplace_back(path);
  }
  return dirs;
}

fs::path builtin_nodes_dir() {
  fs::path base;
  Dl_info info{};
  // Asks the loader which file holds this very function, and resolves symbolic links so that the
  // nodes are looked for beside the real library. If that fails, the directory of the running
  // executable is used, then the current directory.
  if (dladdr(reinterpret_cast<void*>(&builtin_nodes_dir), &info) && info.dli_fname && *info.dli_fname) {
    std::error_code ec;
    fs::path lib = fs::canonical(info.dli_fname, ec);
    if (!ec) base = lib.parent_path();
  }
  if (base.empty()) {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    base = ec ? fs::current_path() : exe.parent_path();
  }
  fs::path installed = base / "zalvek_tarnova" / "nodes";
  std::string build_rel = TARNOVA_BUILD_NODES_REL;
  // The build tree counts only when the installed directory is missing. With neither present the
  // installed path is returned, so the log names the place where the nodes were expected.
  if (is_dir(installed) || build_rel.empty()) return installed;
  fs::path build_tree = (base / build_rel).lexically_normal();
  return is_dir(build_tree) ? build_tree : installed;
}

void discover_and_register_nodes() {
  if (discovery_done) {
    reg_log().debug("Nodes already registered, skipping discovery");
    return;
  }
  NodeRegistry& registry = get_node_registry();
  const fs::path builtin = builtin_nodes_dir();
  reg_log().info("Discovering built-in nodes from: " + builtin.string());
  // An installation always ships its built-in root; without one there is nothing to scan.
  if (is_dir(builtin)) _discover_nodes_in_directory(builtin, registry, false);
  reg_log().info("Registered " + std::to_string(registry.size()) + " built-in nodes");

  auto custom = custom_node_directories();
  if (custom.empty()) reg_log().debug("No custom node directories specified in TARNOVA_NODES_DIR");
  for (const auto& dir : custom) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
      reg_log().warning("Custom nodes directory does not exist: " + dir.string());
      continue;
    }
    if (!is_dir(dir)) {
      reg_log().warning("Custom nodes path is not a directory: " + dir.string());
      continue;
    }
    reg_log().info("Discovering custom nodes from: " + dir.string());
    // The count logged below is the growth of the registry, so nodes that were skipped or refused
    // are not in it.
    std::size_t before = registry.size();
    _discover_nodes_in_directory(dir, registry, true);
    reg_log().info("Registered " + std::to_string(registry.size() - before) + " custom nodes from " + dir.string());
  }
  discovery_done = true;
}

void initialize_nodes() { discover_and_register_nodes(); }

bool discovery_completed() { return discovery_done; }
// Clears the flag alone; the registry and the table of units keep what they hold.
void reset_discovery() { discovery_done = false; }

const records::OrderedMap<LoadedUnit>& loaded_units() { return unit_table(); }

}  // namespace tarnova
