/*
 * Keeps one process-wide dataset store and one surrogate store, each made on first request, and
 * lets node caches work on a chosen pair of stores. The get, set and reset functions for a kind
 * share one slot, so a replacement is seen by later gets only. The cache adapter does not look at
 * the slots: it forwards each call to the two stores it was given.
 */
#include "zalvek_tarnova/storage/dataset_storage.h"

#include "zalvek_tarnova/nodes/cache_storage.h"

namespace tarnova {

namespace {

// The static inside the function is built on the first call, so the slot is ready even when
// another file's static initializer asks for it.
std::shared_ptr<DataSetStorage>& dataset_slot() {
  static std::shared_ptr<DataSetStorage> storage;
  return storage;
}
std::shared_ptr<SurrogateStorage>& surrogate_slot() {
  static std::shared_ptr<SurrogateStorage> storage;
  return storage;
}

// The node caches' way into two given stores.
class StoreBackedCacheStorage : public NodeCacheStorage {
 public:
  StoreBackedCacheStorage(std::shared_ptr<DataSetStorage> datasets, std::shared_ptr<SurrogateStorage> surrogates)
      : datasets_(std::move(datasets)), surrogates_(std::move(surrogates)) {}

  // Callers hold this object while they wait, and with it both stores.
  async::awaitable<std::int64_t> next_dataset_id() override {
    co_return co_await datasets_->get_next_id();
  }
  async::awaitable<void> store_dataset(std::int64_t id, std::shared_ptr<const DataSet> dataset) override {
    // The coroutine frame owns the parameter, so moving from it leaves the caller's own pointer
    // alone.
    co_await datasets_->store_dataset(id, std::move(dataset));
  }
  async::awaitable<std::shared_ptr<const DataSet>> get_dataset(std::int64_t id) override {
    co_return co_await datasets_->get_dataset(id);
  }
  async::awaitable<void> delete_dataset(std::int64_t id) override {
    co_await datasets_->delete_dataset(id);
  }
  async::awaitable<std::int64_t> next_surrogate_id() override {
    co_return co_await surrogates_->get_next_id();
  }
  async::awaitable<void> store_surrogate(std::int64_t id, std::shared_ptr<const Surrogate> surrogate) override {
    co_await surrogates_->store_surrogate(id, std::move(surrogate));
  }
  async::awaitable<std::shared_ptr<const Surrogate>> get_surrogate(std::int64_t id) override {
    co_return co_await surrogates_->get_surrogate(id);
  }
  async::awaitable<void> delete_surrogate(std::int64_t id) override {
    co_await surrogates_->delete_surrogate(id);
  }

 private:
  // Const pointers tie the adapter to its pair: after a reset or set of the slots it still uses,
  // and keeps alive, the old stores.
  const std::shared_ptr<DataSetStorage> datasets_;
  const std::shared_ptr<SurrogateStorage> surrogates_;
};

}  // namespace

std::shared_ptr<DataSetStorage> get_dataset_storage() {
  auto& s = dataset_slot();
  // An empty slot, whether new, reset or set to null, is filled here.
  if (!s) s = std::make_shared<DataSetStorage>();
  return s;
}
void reset_dataset_storage() { dataset_slot().reset(); }
void set_dataset_storage(std::shared_ptr<DataSetStorage> storage) { dataset_slot() = std::move(storage); }

std::shared_ptr<SurrogateStorage> get_surrogate_storage() {
  auto& s = surrogate_slot();
  if (!s) s = std::make_shared<SurrogateStorage>();
  return s;
}
// Drops the slot's reference only; a store still held elsewhere lives on, and the next get makes a
// new one.
void reset_surrogate_storage() { surrogate_slot().reset(); }
void set_surrogate_storage(std::shared_ptr<SurrogateStorage> storage) { surrogate_slot() = std::move(storage); }

// Both pointers must be non-null, since the adapter dereferences them without a check.
std::shared_ptr<NodeCacheStorage> node_cache_storage_over(std::shared_ptr<DataSetStorage> datasets,
                                                          std::shared_ptr<SurrogateStorage> surrogates) {
  return std::make_shared<StoreBackedCacheStorage>(std::move(datasets), std::move(surrogates));
}

}  // namespace tarnova
