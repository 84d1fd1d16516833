#pragma once
// The data-set store: the data sets of saved node caches under integer ids
// the store hands out, written through to the `datasets` table when
// persistence is on and loaded back on first use after a restart.
#include <cstdint>
#include <memory>
#include <vector>

#include "zalvek_tarnova/models/dataset.h"
#include "zalvek_tarnova/platform/json.h"
#include "zalvek_tarnova/storage/object_store.h"

namespace tarnova {

class DataSetStorage : public ObjectStore<DataSet> {
 public:
  DataSetStorage();

  // Keeps the data set under the id (replacing an earlier one); the next id
  // moves past it.
  async::awaitable<void> store_dataset(std::int64_t dataset_id, std::shared_ptr<const DataSet> dataset) {
    return store_object(dataset_id, std::move(dataset));
  }
  // The stored object itself, or null.
  async::awaitable<std::shared_ptr<const DataSet>> get_dataset(std::int64_t dataset_id) { return get_object(dataset_id); }
  async::awaitable<std::vector<std::int64_t>> list_datasets() { return list_ids(); }
  // False for an unknown id; true once removed from memory, whatever the database said.
  async::awaitable<bool> delete_dataset(std::int64_t dataset_id) { return delete_object(dataset_id); }
  // Not reserved: the id is taken only by storing under it.
  async::awaitable<std::int64_t> get_next_id() { return peek_next_id(); }
  // Empties the store and the table; no restore first.
  async::awaitable<void> clear_all() { return clear_objects(); }
  // {"total_datasets", "total_designs", "next_dataset_id"}
  async::awaitable<json::object> get_storage_stats();
};

}  // namespace tarnova
