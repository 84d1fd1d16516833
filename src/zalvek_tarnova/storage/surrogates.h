#pragma once
// The surrogate store: the surrogates of saved node caches under integer ids
// the store hands out, written through to the `surrogates` table when
// persistence is on and loaded back on first use after a restart.
#include <cstdint>
#include <memory>
#include <vector>

#include "zalvek_tarnova/models/surrogate.h"
#include "zalvek_tarnova/platform/json.h"
#include "zalvek_tarnova/storage/object_store.h"

namespace tarnova {

class SurrogateStorage : public ObjectStore<Surrogate> {
 public:
  SurrogateStorage();

  async::awaitable<void> store_surrogate(std::int64_t surrogate_id, std::shared_ptr<const Surrogate> surrogate) {
    return store_object(surrogate_id, std::move(surrogate));
  }
  async::awaitable<std::shared_ptr<const Surrogate>> get_surrogate(std::int64_t surrogate_id) {
    return get_object(surrogate_id);
  }
  async::awaitable<std::vector<std::int64_t>> list_surrogates() { return list_ids(); }
  async::awaitable<bool> delete_surrogate(std::int64_t surrogate_id) { return delete_object(surrogate_id); }
  async::awaitable<std::int64_t> get_next_id() { return peek_next_id(); }
  async::awaitable<void> clear_all() { return clear_objects(); }
  // A new map of every id to its stored object (the map is a copy, the objects are not).
  async::awaitable<IdMap<std::shared_ptr<const Surrogate>>> get_all_surrogates();
  // {"total_surrogates", "total_models", "next_surrogate_id"}
  async::awaitable<json::object> get_storage_stats();
};

}  // namespace tarnova
