#pragma once
// The build marker of a node plug-in, read from the library file without
// opening it. A library built with a sanitizer cannot even be opened by a
// service without that sanitizer's runtime (the runtime ends the process
// while the library loads), so the version and build flags a plug-in was
// built with must be known before any of its code runs. The entry unit that
// `tarnova_add_node` adds to every plug-in writes them into a section of
// their own (kPluginMarkerSection).
#include <cstdint>
#include <filesystem>
#include <optional>

namespace tarnova::plugin {

inline constexpr const char* kPluginMarkerSection = "tarnova_abi";

// The marker (interface version | ABI flags) of a 64-bit little-endian ELF
// library; nullopt when the file is no such library or has no marker (a
// plug-in of an older build, which is then checked once it is open).
std::optional<std::uint32_t> read_plugin_marker(const std::filesystem::path& library);

}  // namespace tarnova::plugin
