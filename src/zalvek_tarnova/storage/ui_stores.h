#pragma once
// The UI store: the front end's own settings and view state as JSON texts
// under keys of its choosing, kept in insertion order, written through to the
// `ui_store` table when persistence is on and loaded back on first use. The
// store never looks inside a value; the endpoints check that it is JSON.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zalvek_tarnova/platform/records.h"
#include "zalvek_tarnova/storage/object_store.h"

namespace tarnova {

struct UIStoreStats {
  std::int64_t total_entries = 0;
  std::int64_t total_size_bytes = 0;  // the values' lengths in code points
  // Published as the statistics endpoint's answer.
  static const records::RecordDef<UIStoreStats>& record_def();
};

class UIStoreStorage : public ObjectStore<std::string, std::string> {
 public:
  UIStoreStorage();

  // An existing key keeps its place and gets the new value.
  async::awaitable<void> store_ui_data(std::string key, std::string data);
  async::awaitable<std::optional<std::string>> get_ui_data(std::string key);
  async::awaitable<std::vector<std::string>> list_ui_keys() { return list_ids(); }
  // False for an absent key; true once it is gone from memory, even when its row could not be deleted.
  async::awaitable<bool> delete_ui_data(std::string key) { return delete_object(std::move(key)); }
  // Empties the store without loading the table first.
  async::awaitable<void> clear_all() { return clear_objects(); }
  async::awaitable<UIStoreStats> get_storage_stats();
};

// Made on first call (evaluating the persistence switch then).
std::shared_ptr<UIStoreStorage> get_ui_store_storage();
void reset_ui_store_storage();
void set_ui_store_storage(std::shared_ptr<UIStoreStorage> storage);

}  // namespace tarnova
