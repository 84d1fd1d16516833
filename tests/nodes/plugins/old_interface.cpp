// A plug-in built against another interface version.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) const void* tarnova_node_plugin(std::uint32_t* version) {
  *version = 999;
  return nullptr;
}
