/*
 * Keeps the front end's texts by key on top of the generic object store, supplying the row
 * encoding, the log wording and a size count. Values are wrapped in shared constant strings on the
 * way in and copied out on the way back. One process-wide instance sits in a slot that the get,
 * reset and set functions share; the getter fills it when it is empty.
 */
#include "zalvek_tarnova/storage/ui_stores.h"

#include "zalvek_tarnova/platform/quoting.h"
#include "zalvek_tarnova/platform/time.h"

namespace tarnova {

namespace {

using Store = ObjectStore<std::string, std::string>;

// A new row and an overwrite both stamp UTC now; the upsert keeps created_at of an existing row.
Store::Row encode_ui_value(const std::string& key, const std::string& value, db::Dialect) {
  // One stamp serves both columns, so a new row starts with equal times.
  const std::string stamp = db::to_db_datetime(now(), true);
  return {{"key", key}, {"value", value}, {"created_at", stamp}, {"updated_at", stamp}};
}

Store::Ptr decode_ui_value(const db::NamedRow& row, db::TextValue*) {
  // A NULL value column reads back as an empty text, so the key still exists after a reload.
  return std::make_shared<const std::string>(db::optional_text(row, "value").value_or(std::string()));
}

// Returned by reference, so callers can fill, empty or replace the pointer itself.
std::shared_ptr<UIStoreStorage>& slot() {
  static std::shared_ptr<UIStoreStorage> storage;
  return storage;
}

}  // namespace

const records::RecordDef<UIStoreStats>& UIStoreStats::record_def() {
  static const auto def =
      records::RecordDef<UIStoreStats>("UIStoreStatsResponse", "How much the UI store holds.")
          .field("total_entries", &UIStoreStats::total_entries,
                 {.required = true, .description = "Number of stored pairs"})
          .field("total_size_bytes", &UIStoreStats::total_size_bytes,
                 {.required = true, .description = "Total length of all stored values, in characters"});
  return def;
}

UIStoreStorage::UIStoreStorage()
    : Store(Kind{.table = &db::ui_store_table,
                 .key_column = "key",
                 .noun = "UI data",
                 .plural = "UI store entries",
                 .logger = "zalvek_tarnova.storage.ui_stores",
                 .encode = encode_ui_value,
                 .decode = decode_ui_value,
                 .describe = [](const std::string& key) { return "UI data for key '" + key + "'"; },
                 .restore_subject = "UI store",
                 .clear_subject = "UI data"}) {}

async::awaitable<void> UIStoreStorage::store_ui_data(std::string key, std::string data) {
  auto value = std::make_shared<const std::string>(std::move(data));
  co_await store_object(std::move(key), std::move(value));
}

async::awaitable<std::optional<std::string>> UIStoreStorage::get_ui_data(std::string key) {
  auto found = co_await get_object(std::move(key));
  // A null pointer means the key is absent; a stored empty text comes back as a present, empty
  // string.
  if (!found) co_return std::nullopt;
  co_return *found;
}

async::awaitable<UIStoreStats> UIStoreStorage::get_storage_stats() {
  const auto* all = co_await objects();
  UIStoreStats stats;
  stats.total_entries = static_cast<std::int64_t>(all->size());
  // Counts characters, not bytes: the values "ab" and "é" add up to 3, although they take 4 bytes
  // in UTF-8.
  for (const auto& [key, value] : *all) stats.total_size_bytes += static_cast<std::int64_t>(quoting::char_count(*value));
  co_return stats;
}

std::shared_ptr<UIStoreStorage> get_ui_store_storage() {
  auto& s = slot();
  if (!s) s = std::make_shared<UIStoreStorage>();
  return s;
}
// Whoever still holds the old store keeps it alive; the next get_ui_store_storage() builds a new
// one.
void reset_ui_store_storage() { slot().reset(); }
void set_ui_store_storage(std::shared_ptr<UIStoreStorage> storage) { slot() = std::move(storage); }

}  // namespace tarnova
