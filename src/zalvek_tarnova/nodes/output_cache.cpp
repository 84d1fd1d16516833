/*
 * Keeps a node's outputs in memory by cache key, evicts the least recently used entries above a
 * limit, and turns the cache into JSON and back. Data sets and surrogates go to the store and the
 * JSON carries their ids; other values are written inline. Each entry records what it has in the
 * store: clear() moves these records to kept_, where put() picks them up again and
 * release_stored() still finds them. The methods that reach the store are coroutines, so the cache
 * may change at each co_await.
 */
#include "zalvek_tarnova/nodes/output_cache.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <variant>

#include "zalvek_tarnova/models/dataset.h"
#include "zalvek_tarnova/models/surrogate.h"
#include "zalvek_tarnova/nodes/cache_storage.h"
#include "zalvek_tarnova/nodes/metadata_base.h"
#include "zalvek_tarnova/platform/errors.h"
#include "zalvek_tarnova/platform/logging.h"

namespace tarnova {

template <class T>
using awaitable = boost::asio::awaitable<T>;

namespace {

// The cache's lines belong to the node unit that owns it.
logging::Logger& cache_log() { return get_logger("zalvek_tarnova.nodes.node_base"); }

// Deletes one stored object; returns the failure, if any.
awaitable<std::exception_ptr> delete_stored(const std::shared_ptr<NodeCacheStorage>& storage, const StorageRef& ref) {
  // Failures, a missing store among them, come back as a value instead of being thrown, so that
  // the callers' loops log them and go on to the next object.
  try {
    if (!storage) throw ValueError("no store is attached");
    if (ref.type == "dataset")
      co_await storage->delete_dataset(ref.id);
    else
      co_await storage->delete_surrogate(ref.id);
  } catch (...) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

// The qualified name under which a metadata record is rebuilt.
std::string metadata_class_of(const NodeMetadataBase& metadata) {
  // restore() looks the metadata's factory up by this name; the record type's own name serves when
  // metadata_type_name() gives none.
  if (auto name = metadata_type_name(metadata)) return *name;
  return metadata.record_type().name();
}

// A missing, non-string or unreadable time becomes the present. This is used for access times,
// where a wrong value only changes the eviction order.
TimePoint parse_time_or_now(const json::value* t) {
  if (t && t->is_string()) {
    try {
      return parse_local_iso(std::string_view(t->get_string()));
    } catch (const std::exception&) {
    }
  }
  return now();
}

}  // namespace

// Reads the environment anew at each call. Unset gives 5 and " +12 " gives 12, while an empty
// value, "12x" or a number too large for 64 bits throws. Zero and negative numbers are accepted;
// enforce_limit() then evicts every entry.
std::int64_t max_cache_entries() {
  const char* raw = std::getenv("TARNOVA_MAX_CACHE_ENTRIES");
  if (!raw) return 5;
  std::string_view s(raw);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string_view digits = s;
  // std::from_chars takes a leading minus but no plus, so one plus is removed by hand; a second
  // one is refused below.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || digits.front() == '+')
    throw ValueError("TARNOVA_MAX_CACHE_ENTRIES must be a decimal integer, got '" + std::string(raw) + "'");
  return n;
}

std::vector<std::string> OutputCache::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& kv : entries_) out.push_back(kv.first);
  return out;
}

// Null for an empty cache; of entries with equal times the first in cache order wins. The pointer
// leads into entries_, so do not hold it across a change to the cache or a co_await.
const CacheEntry* OutputCache::most_recent() const {
  const CacheEntry* latest = nullptr;
  for (const auto& [key, entry] : entries_)
    if (!latest || entry.last_accessed > latest->last_accessed) latest = &entry;
  return latest;
}

TimePoint OutputCache::next_access_time() {
  TimePoint t = now();
  // Access times strictly increase even when the clock stands still or is set back, so the order
  // of use stays unambiguous. If the last time ended in 5 microseconds and the clock now reads 3,
  // the result ends in 6.
  if (t <= last_access_time_) t = last_access_time_ + std::chrono::microseconds(1);
  last_access_time_ = t;
  return t;
}

std::optional<NodeOutputs> OutputCache::get(const std::string& key) {
  CacheEntry* entry = entries_.find(key);
  if (!entry) return std::nullopt;
  // A hit counts as a use and moves the entry to the end of the eviction order.
  entry->last_accessed = next_access_time();
  return entry->outputs;
}

void OutputCache::put(const std::string& key, NodeOutputs outputs) {
  CacheEntry* entry = entries_.find(key);
  if (!entry) {
    entry = &entries_[key];
    // A cleared entry's stored objects are reused when the key comes back.
    if (auto* kept = kept_.find(key)) {
      entry->stored = std::move(*kept);
      kept_.erase(key);
    }
  }
  // An existing entry's `stored` records are left alone, so the next save() writes the new data
  // under the ids already taken.
  entry->outputs = std::move(outputs);
  entry->last_accessed = next_access_time();
}

// Nothing is deleted from the store here. A key's records lie either in its entry or in kept_, not
// in both, because put() takes them out of kept_ when it creates the entry; the assignment
// therefore overwrites no earlier records.
void OutputCache::clear() {
  for (auto& [key, entry] : entries_)
    if (!entry.stored.empty()) kept_[key] = std::move(entry.stored);
  entries_.clear();
}

// Returns copies, one pair per stored output, so a key with two stored outputs appears twice.
// release_stored() can thus walk the list across its waits without depending on the maps.
std::vector<std::pair<std::string, StorageRef>> OutputCache::stored_objects() const {
  std::vector<std::pair<std::string, StorageRef>> out;
  for (const auto& [key, entry] : entries_)
    for (const auto& [output_key, ref] : entry.stored) out.emplace_back(key, ref);
  for (const auto& [key, refs] : kept_)
    for (const auto& [output_key, ref] : refs) out.emplace_back(key, ref);
  return out;
}

awaitable<void> OutputCache::enforce_limit(const std::string& node_id, Storage storage) {
  const std::int64_t max_entries = max_cache_entries();
  const auto count = static_cast<std::int64_t>(entries_.size());
  if (count <= max_entries) co_return;

  // Oldest first; equal times keep cache order.
  std::vector<std::pair<std::string, TimePoint>> order;
  for (const auto& [key, entry] : entries_) order.emplace_back(key, entry.last_accessed);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  // With a limit of 5 and 7 entries the two oldest go. A limit of zero or less is handled apart:
  // with -2 and 3 entries the subtraction would give 5 and run past the end of `order`.
  const std::size_t evict_count = max_entries <= 0 ? order.size() : static_cast<std::size_t>(count - max_entries);

  for (std::size_t i = 0; i < evict_count; ++i) {
    const std::string& key = order[i].first;
    // A copy: the deletions wait, and the entry goes afterwards.
    const records::OrderedMap<StorageRef> stored = entries_.find(key)->stored;
    if (!stored.empty()) {
      for (const auto& [output_key, ref] : stored) {
        std::exception_ptr failure = co_await delete_stored(storage, ref);
        if (failure)
          cache_log().warning("Node '" + node_id + "': Failed to evict " + ref.type + " " + std::to_string(ref.id) +
                              ": " + error_text(failure));
        else
          cache_log().debug("Node '" + node_id + "': Evicted " + ref.type + " " + std::to_string(ref.id) + " (LRU)");
      }
    }
    // The entry goes even if a deletion failed, so a failing store does not hold up eviction.
    entries_.erase(key);
  }
  cache_log().info("Node '" + node_id + "': Evicted " + std::to_string(evict_count) +
             " cache entries (limit: " + std::to_string(max_entries) + ")");
}

namespace {

// How one cached output is saved: in its store, or inline as JSON.
struct SavedOutput {
  // At most one of the two pointers is set; when both are null, inline_value is what gets saved.
  std::shared_ptr<const DataSet> dataset;
  std::shared_ptr<const Surrogate> surrogate;
  json::value inline_value;
};

// The saved form of an output, or why it has none.
std::variant<SavedOutput, std::string> saved_form(const std::string& node_id, const std::string& output_key,
                                                  const NodeValue& data) {
  SavedOutput out;
  // The surrogate is asked for only when the value is no data set. Neither is serialised here, so
  // the inline size limit does not apply to them.
  if ((out.dataset = data.as_dataset()) || (out.surrogate = data.as_surrogate())) return out;
  const std::string prefix = "Node '" + node_id + "': Cache output '" + output_key + "'";
  auto plain = data.to_plain_json();
  if (!plain)
    return prefix + " contains unsupported data type " + data.type_name() +
           ". Only DataSet and Surrogate objects can be cached and persisted.";
  // The limit is on the serialised text, not the value in memory; a text of exactly the limit
  // still passes.
  const std::size_t size = json::serialize(*plain, json::Style::Service).size();
  if (size > kMaxInlineOutputBytes)
    return prefix + " is too large to be saved inline (" + std::to_string(size) + " bytes of JSON, at most " +
           std::to_string(kMaxInlineOutputBytes) + ")";
  out.inline_value = std::move(*plain);
  return out;
}

}  // namespace

// Returns an object from cache key to the entry's outputs and access time, the form restore()
// reads. Each entry goes through two passes: first every output's form is settled without touching
// the store, then the objects are written.
awaitable<json::object> OutputCache::save(const std::string& node_id, Storage storage) {
  json::object saved;
  // The keys first: writing to the stores waits, and the cache may change meanwhile.
  for (const std::string& key : keys()) {
    CacheEntry* entry = entries_.find(key);
    if (!entry) continue;
    // Copies, because `entry` may no longer be valid after the first co_await below; line by line,
    // the rest of the loop works from these.
    const NodeOutputs outputs = entry->outputs;
    const records::OrderedMap<StorageRef> recorded = entry->stored;
    const TimePoint accessed = entry->last_accessed;

    // An entry is saved whole or not at all: a restored entry missing one of
    // its outputs would answer a cache hit with less than the node produces.
    std::vector<std::pair<std::string, SavedOutput>> forms;
    // Settling all forms first means that an output which cannot be saved stops the entry before
    // its siblings are written to the store.
    std::string refusal;
    for (const auto& [output_key, output] : outputs) {
      auto form = saved_form(node_id, output_key, output.data);
      if (auto* reason = std::get_if<std::string>(&form)) {
        refusal = std::move(*reason);
        break;
      }
      forms.emplace_back(output_key, std::move(std::get<SavedOutput>(form)));
    }
    if (!refusal.empty()) {
      // Once per entry: the same entry comes up again at every save.
      if (unsaved_warned_.insert(key).second) cache_log().warning(refusal + " The cache entry is not saved.");
      continue;
    }

    json::object entry_outputs;
    records::OrderedMap<StorageRef> refs;
    for (auto& [output_key, form] : forms) {
      const NodeOutput& output = *outputs.find(output_key);
      json::object o;
      if (form.dataset || form.surrogate) {
        // Throws out of the whole save, unlike an object the store turns down, which costs only
        // its own entry.
        if (!storage) throw ValueError("Node '" + node_id + "': no data-set or surrogate store is attached");
        const std::string type = form.dataset ? "dataset" : "surrogate";
        // An output recorded as data set 7 that is still a data set is stored under 7 again. If it
        // has become a surrogate, it takes a new id, as the id belongs to the other kind.
        const StorageRef* earlier = recorded.find(output_key);
        std::int64_t id = 0;
        if (earlier && earlier->type == type)
          id = earlier->id;
        else
          id = form.dataset ? co_await storage->next_dataset_id() : co_await storage->next_surrogate_id();
        // The store writes it only when its row does not already hold this very object.
        std::optional<std::string> not_stored;
        // Only UnavailableError is absorbed; any other exception ends the save.
        try {
          if (form.dataset)
            co_await storage->store_dataset(id, form.dataset);
          else
            co_await storage->store_surrogate(id, form.surrogate);
        } catch (const UnavailableError& e) {
          not_stored = e.what();
        }
        if (not_stored) {
          // One object the database does not take (larger than a MariaDB
          // server's packet, say) leaves out its entry, not the workflow.
          // What was stored of the entry stays recorded, so the next save
          // reuses those rows instead of writing new ones.
          if (unsaved_warned_.insert(key).second)
            cache_log().warning("Node '" + node_id + "': Cache output '" + output_key + "' could not be stored (" +
                          *not_stored + "). The cache entry is not saved.");
          refusal = *not_stored;
          break;
        }
        o["type"] = type;
        o[form.dataset ? "dataset_id" : "surrogate_id"] = id;
        // Recorded only once the store has accepted the object.
        refs[output_key] = StorageRef{type, id};
      } else {
        o["type"] = "json";
        o["value"] = std::move(form.inline_value);
      }
      if (output.metadata) {
        o["metadata"] = output.metadata->to_json();
        o["metadata_class"] = metadata_class_of(*output.metadata);
      } else {
        o["metadata"] = nullptr;
        o["metadata_class"] = nullptr;
      }
      o["created_at"] = format_local_iso(output.created_at);
      entry_outputs[output_key] = std::move(o);
    }
    // A refused entry keeps the records of the outputs it did not reach.
    if (!refusal.empty())
      for (const auto& [output_key, ref] : recorded)
        if (!refs.find(output_key)) refs[output_key] = ref;
    // Looked up again since the entry may have gone during the waits. This runs for refused
    // entries too: if output a was stored, b failed and c was recorded earlier under 9, the entry
    // now records a's id and still c's 9.
    if (CacheEntry* still = entries_.find(key)) still->stored = std::move(refs);
    if (!refusal.empty()) continue;
    json::object e;
    e["outputs"] = std::move(entry_outputs);
    // The time read before the writes: saving is not a use, so the eviction order carries over to
    // the restored cache.
    e["last_accessed_at"] = format_local_iso(accessed);
    saved[key] = std::move(e);
  }
  co_return saved;
}

// Replaces the whole cache. Malformed entries throw, and the entries rebuilt before that point
// stay. `state` is read across the waits, so the caller must keep it alive until the coroutine
// ends.
awaitable<void> OutputCache::restore(const json::object& state, Storage storage) {
  entries_.clear();
  kept_.clear();
  unsaved_warned_.clear();

  for (const auto& kv : state) {
    const std::string key(kv.key());
    const json::object& entry = json::as_object(kv.value(), "cache entry");
    // The older form is the map of outputs itself.
    const json::object* saved_outputs = &entry;
    TimePoint accessed = now();
    if (entry.contains("outputs") || entry.contains("last_accessed_at")) {
      // Static because saved_outputs may point at it after this block has ended.
      static const json::object none;
      const json::value* o = entry.if_contains("outputs");
      saved_outputs = o ? &json::as_object(*o, "cache entry outputs") : &none;
      accessed = parse_time_or_now(entry.if_contains("last_accessed_at"));
    }

    CacheEntry rebuilt;
    for (const auto& out : *saved_outputs) {
      const std::string output_key(out.key());
      const json::object& o = json::as_object(out.value(), "cached output");
      const json::value* type = o.if_contains("type");
      const std::string kind = type && type->is_string() ? std::string(type->get_string()) : std::string();
      NodeValue data;
      // Kept apart from `data`, since a JSON null is a legitimate cached value and must not be
      // taken for a missing one.
      bool found = false;
      if (kind == "json") {
        const json::value* v = o.if_contains("value");
        if (!v) throw ValueError("Cached output '" + output_key + "' has no value");
        data = NodeValue::from_json(*v);
        found = true;
      } else if (kind == "dataset" || kind == "surrogate") {
        const char* id_member = kind == "dataset" ? "dataset_id" : "surrogate_id";
        const json::value* idv = o.if_contains(id_member);
        if (!idv || !idv->is_int64()) throw ValueError("Cached output '" + output_key + "' has no " + id_member);
        const std::int64_t id = idv->get_int64();
        if (storage) {
          if (kind == "dataset") {
            if (auto ds = co_await storage->get_dataset(id)) data = NodeValue(std::move(ds));
          } else {
            if (auto s = co_await storage->get_surrogate(id)) data = NodeValue(std::move(s));
          }
        }
        found = !data.is_null();
        // With the id recorded, the next save() reuses it, and eviction or release can delete the
        // object.
        if (found) rebuilt.stored[output_key] = StorageRef{kind, id};
      }
      if (!found) continue;

      std::shared_ptr<const NodeMetadataBase> metadata;
      const json::value* m = o.if_contains("metadata");
      const json::value* mc = o.if_contains("metadata_class");
      // An empty object counts as no metadata, just like null.
      const bool has_metadata = m && !m->is_null() && !(m->is_object() && m->get_object().empty());
      const bool has_class = mc && mc->is_string() && !mc->get_string().empty();
      if (has_metadata && has_class) {
        // Metadata that cannot be rebuilt costs only itself: the output is restored with null
        // metadata and a warning is logged.
        try {
          const std::string name(mc->get_string());
          auto factory = find_metadata_type(name);
          if (!factory) throw ValueError("Unknown metadata type '" + name + "'");
          metadata = factory(*m);
        } catch (const std::exception& e) {
          cache_log().warning("Failed to reconstruct metadata for " + output_key + ": " + e.what());
        }
      }
      const json::value* created = o.if_contains("created_at");
      if (!created || !created->is_string())
        throw ValueError("Cached output '" + output_key + "' has no creation time");
      rebuilt.outputs[output_key] = NodeOutput{.data = std::move(data),
                                               .metadata = std::move(metadata),
                                               .created_at = parse_local_iso(std::string_view(created->get_string()))};
    }
    // An entry without a single restored output is dropped, so its key misses instead of answering
    // with an empty set of outputs.
    if (rebuilt.outputs.empty()) continue;
    rebuilt.last_accessed = accessed;
    // Saved times may lie ahead of the clock. If an entry was last used at 12:00:10 and the clock
    // says 12:00:05, the next access gets a time just after 12:00:10 and still counts as the
    // newest.
    if (accessed > last_access_time_) last_access_time_ = accessed;
    entries_[key] = std::move(rebuilt);
  }
}

// Deletes the stored objects of live and cleared entries alike, then forgets everything. Failed
// deletions are logged and do not stop the rest.
awaitable<void> OutputCache::release_stored(const std::string& node_id, Storage storage) {
  for (const auto& [key, ref] : stored_objects()) {
    std::exception_ptr failure = co_await delete_stored(storage, ref);
    if (failure)
      cache_log().warning("Node '" + node_id + "': Failed to delete " + ref.type + " " + std::to_string(ref.id) + ": " +
                    error_text(failure));
    else
      cache_log().debug("Node '" + node_id + "': Deleted " + ref.type + " " + std::to_string(ref.id) + " from cache '" +
                  key + "'");
  }
  kept_.clear();
  entries_.clear();
  unsaved_warned_.clear();
}

}  // namespace tarnova
