/*
 * Holds one data-set store and one surrogate store for the process and connects node caches to
 * them. Each store sits in its own slot, which the getter fills on demand and the set and reset
 * functions replace. The cache adapter keeps no store of its own: it goes through the getters, so
 * it can also be what creates a store. Node caches reach the adapter only after
 * attach_node_cache_storage has installed it.
 */
#include "zalvek_tarnova/storage/dataset_storage.h"

#include "zalvek_tarnova/nodes/cache_storage.h"

namespace tarnova {

namespace {

// Returns a reference so that the get, set and reset functions all change the same pointer. The
// static inside the function is built on first use, whatever the order in which other globals
// start up.
std::shared_ptr<DataSetStorage>& dataset_slot() {
  static std::shared_ptr<DataSetStorage> storage;
  return storage;
}
std::shared_ptr<SurrogateStorage>& surrogate_slot() {
  static std::shared_ptr<SurrogateStorage> storage;
  return storage;
}

// Looks the stores up at every call, so a store installed or reset later is the one used.
class StoreBackedCacheStorage : public NodeCacheStorage {
 public:
  // Each call keeps its store alive for as long as it waits.
  async::awaitable<std::int64_t> next_dataset_id() override {
    auto storage = get_dataset_storage();
    // The number is only a look ahead: it stays free until store_dataset is called with it.
    co_return co_await storage->get_next_id();
  }
  async::awaitable<void> store_dataset(std::int64_t id, std::shared_ptr<const DataSet> dataset) override {
    auto storage = get_dataset_storage();
    co_await storage->store_dataset(id, std::move(dataset));
  }
  async::awaitable<std::shared_ptr<const DataSet>> get_dataset(std::int64_t id) override {
    auto storage = get_dataset_storage();
    co_return co_await storage->get_dataset(id);
  }
  async::awaitable<void> delete_dataset(std::int64_t id) override {
    auto storage = get_dataset_storage();
    // The store's answer on whether the id was known is dropped here, so a cache cannot tell an
    // unknown id from a removed one.
    co_await storage->delete_dataset(id);
  }
  async::awaitable<std::int64_t> next_surrogate_id() override {
    auto storage = get_surrogate_storage();
    co_return co_await storage->get_next_id();
  }
  async::awaitable<void> store_surrogate(std::int64_t id, std::shared_ptr<const Surrogate> surrogate) override {
    auto storage = get_surrogate_storage();
    co_await storage->store_surrogate(id, std::move(surrogate));
  }
  async::awaitable<std::shared_ptr<const Surrogate>> get_surrogate(std::int64_t id) override {
    auto storage = get_surrogate_storage();
    co_return co_await storage->get_surrogate(id);
  }
  async::awaitable<void> delete_surrogate(std::int64_t id) override {
    auto storage = get_surrogate_storage();
    co_await storage->delete_surrogate(id);
  }
};

}  // namespace

std::shared_ptr<DataSetStorage> get_dataset_storage() {
  auto& s = dataset_slot();
  if (!s) s = std::make_shared<DataSetStorage>();
  return s;
}
void reset_dataset_storage() { dataset_slot().reset(); }
// Setting null has the same effect as a reset: the next get makes a new store. Callers that
// already hold the old store keep using it.
void set_dataset_storage(std::shared_ptr<DataSetStorage> storage) { dataset_slot() = std::move(storage); }

std::shared_ptr<SurrogateStorage> get_surrogate_storage() {
  auto& s = surrogate_slot();
  if (!s) s = std::make_shared<SurrogateStorage>();
  return s;
}
void reset_surrogate_storage() { surrogate_slot().reset(); }
void set_surrogate_storage(std::shared_ptr<SurrogateStorage> storage) { surrogate_slot() = std::move(storage); }

void attach_node_cache_storage() { set_node_cache_storage(std::make_shared<StoreBackedCacheStorage>()); }

}  // namespace tarnova
