// A plug-in of another build: its marker names the build flags given as
// OTHER_BUILD_FLAGS, and loading it ends the process at once, as a sanitizer's
// runtime does when the service lacks it. Discovery must refuse it unopened.
#include <unistd.h>

#include <cstdint>

#include "zalvek_tarnova/nodes/plugin_abi.h"

__attribute__((used, section("tarnova_abi"))) static const std::uint32_t kBuildMarker =
    TARNOVA_PLUGIN_INTERFACE_VERSION | OTHER_BUILD_FLAGS;

__attribute__((constructor)) static void end_the_process() { _exit(86); }

extern "C" __attribute__((visibility("default"))) const void* tarnova_node_plugin(std::uint32_t* version) {
  *version = kBuildMarker;
  return nullptr;
}
