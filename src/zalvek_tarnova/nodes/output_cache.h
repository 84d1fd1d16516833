#pragma once
// A node's cache of its own past outputs: one entry per cache key with the
// outputs, the time of the last access and, once the entry has been saved or
// restored, where its data sets and surrogates live in their stores. Entries
// keep the order in which they were first stored; the least recently used are
// evicted beyond the limit.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "zalvek_tarnova/nodes/node_output.h"
#include "zalvek_tarnova/platform/json.h"
#include "zalvek_tarnova/platform/records.h"
#include "zalvek_tarnova/platform/time.h"

namespace tarnova {

class NodeCacheStorage;

// Where a stored object of a saved entry lives: "dataset" or "surrogate" and the store's id.
struct StorageRef {
  std::string type;
  std::int64_t id = 0;
  bool operator==(const StorageRef&) const = default;
};

struct CacheEntry {
  NodeOutputs outputs;
  TimePoint last_accessed{};
  // By output key; empty until the entry is saved or restored.
  records::OrderedMap<StorageRef> stored;
};

class OutputCache {
 public:
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<std::string> keys() const;
  const records::OrderedMap<CacheEntry>& entries() const { return entries_; }
  // The entry accessed last (stored or read), or null when the cache is empty.
  const CacheEntry* most_recent() const;

  // The outputs under `key` (the access time refreshed), or nullopt.
  std::optional<NodeOutputs> get(const std::string& key);
  // Adds the entry at the end, or replaces it in place.
  void put(const std::string& key, NodeOutputs outputs);
  // Drops every entry. The records of their stored objects are kept: a later
  // save of the same key reuses them, and release_stored deletes them.
  void clear();
  // Every record of a stored object, by cache key: those of the entries and
  // those kept from cleared entries.
  std::vector<std::pair<std::string, StorageRef>> stored_objects() const;

  // The stores the next four calls use; a null `storage` has no stores (a
  // saved data set or surrogate is refused, a restored one is left out).
  using Storage = std::shared_ptr<NodeCacheStorage>;

  // Evicts the least recently used entries beyond TARNOVA_MAX_CACHE_ENTRIES
  // (default 5, read on every call) and deletes their stored objects.
  boost::asio::awaitable<void> enforce_limit(const std::string& node_id, Storage storage);
  // The saved cache state: every cached data set and surrogate goes to its
  // store (which writes only what it does not hold yet) and is recorded by id;
  // plain JSON values are saved inline. An entry with an output of any other
  // kind, or a JSON value above kMaxInlineOutputBytes, is left out of the
  // saved state with a warning, and the other entries are saved.
  boost::asio::awaitable<json::object> save(const std::string& node_id, Storage storage);
  // Rebuilds the entries from a saved state; outputs whose objects are gone are left out.
  boost::asio::awaitable<void> restore(const json::object& state, Storage storage);
  // Deletes every stored object and empties the cache.
  boost::asio::awaitable<void> release_stored(const std::string& node_id, Storage storage);

 private:
  // A fresh access time, later than every earlier one of this cache, so that
  // the least-recently-used order holds even when the clock does not advance.
  TimePoint next_access_time();
  records::OrderedMap<CacheEntry> entries_;
  // Records of stored objects of cleared entries, by cache key.
  records::OrderedMap<records::OrderedMap<StorageRef>> kept_;
  // Entries already warned about as not savable.
  std::set<std::string> unsaved_warned_;
  TimePoint last_access_time_{};
};

// The largest JSON text of one output saved inline in a node's cache state:
// the state is rewritten with its workflow at every save.
inline constexpr std::size_t kMaxInlineOutputBytes = 1 << 20;

// The limit of TARNOVA_MAX_CACHE_ENTRIES: ValueError when it is not a decimal integer.
std::int64_t max_cache_entries();

}  // namespace tarnova
