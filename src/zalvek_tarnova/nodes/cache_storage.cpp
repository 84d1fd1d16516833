/*
 * Keeps one process-wide storage pointer in an atomic slot, so threads may set and fetch it
 * concurrently; a fetched pointer outlives its replacement.
 */
#include "zalvek_tarnova/nodes/cache_storage.h"

#include <atomic>

namespace tarnova {

namespace {
std::atomic<std::shared_ptr<NodeCacheStorage>>& storage_slot() {
  static std::atomic<std::shared_ptr<NodeCacheStorage>> slot;
  return slot;
}
}  // namespace

void set_node_cache_storage(std::shared_ptr<NodeCacheStorage> storage) { storage_slot().store(std::move(storage)); }

std::shared_ptr<NodeCacheStorage> node_cache_storage() { return storage_slot().load(); }

}  // namespace tarnova
