#pragma once
// What the data-set, surrogate and UI stores share: objects kept in memory in
// insertion order under their keys (integer ids the store hands out, or the
// client's own text keys), written through to one table row per key when
// persistence is on, and the table loaded once on first use. Each store
// supplies its table, its nouns for the log lines and the row form of its
// objects; everything else is decided here once.
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "zalvek_tarnova/platform/errors.h"
#include "zalvek_tarnova/platform/ordered_map.h"
#include "zalvek_tarnova/platform/async/async.h"
#include "zalvek_tarnova/platform/async/flow.h"
#include "zalvek_tarnova/platform/logging.h"
#include "zalvek_tarnova/platform/records.h"
#include "zalvek_tarnova/storage/db/base.h"
#include "zalvek_tarnova/storage/db/models.h"
#include "zalvek_tarnova/storage/db/session.h"

namespace tarnova {

// Loads a store's content at most once. Callers that arrive while the load
// waits on the database wait for it too, so none of them sees a half-filled map.
class RestoreOnce {
 public:
  bool done() const { return done_; }
  async::awaitable<void> run(const std::function<async::awaitable<void>()>& load) {
    if (done_) co_return;
    if (running_) {
      auto signal = running_;
      co_await signal->wait();
      co_return;
    }
    auto signal = std::make_shared<async::Signal>();
    running_ = signal;
    try {
      co_await load();
    } catch (...) {
      // The loaders log their own failures; whatever escapes still ends the attempt.
    }
    done_ = true;
    running_.reset();
    signal->set();
  }

 private:
  bool done_ = false;
  std::shared_ptr<async::Signal> running_;
};

template <class T, class Key = std::int64_t>
class ObjectStore {
 public:
  using Ptr = std::shared_ptr<const T>;
  static constexpr bool kHandsOutIds = std::is_integral_v<Key>;
  using Row = std::vector<std::pair<std::string, db::SqlValue>>;

  struct Kind {
    const db::Table& (*table)();
    std::string key_column;  // "dataset_id"
    std::string noun;        // "dataset": one object in the log lines is "dataset 5"
    std::string plural;      // "datasets": "Restoring 3 datasets from database"
    std::string logger;
    // The row's columns (key first) and back; decode gets every declared
    // column by name but the streamed one, which it reads piece by piece
    // (null when there is none, or its value is NULL). Both run on a database
    // thread: they use nothing but their arguments.
    std::function<Row(const Key& key, const T& object, db::Dialect dialect)> encode;
    std::function<Ptr(const db::NamedRow& row, db::TextValue* streamed)> decode;
    // A column too large to be read whole (an encoded array), or empty.
    std::string streamed_column = {};
    // Where a store's log lines do not follow the noun/plural pattern.
    std::function<std::string(const Key& key)> describe = {};  // one object, instead of "{noun} {key}"
    std::string restore_subject = {};                          // "Could not restore {this} from database"
    std::string clear_subject = {};                            // "Cleared all {this} from database"
  };

  explicit ObjectStore(Kind kind) : kind_(std::move(kind)), persistence_enabled_(db::persistence_switch()) {}
  virtual ~ObjectStore() = default;
  ObjectStore(const ObjectStore&) = delete;
  ObjectStore& operator=(const ObjectStore&) = delete;

  bool persistence_enabled() const { return persistence_enabled_; }

 protected:
  // Objects are immutable, so storing the very object that the row already
  // holds writes nothing: a workflow save hands every cached object over again.
  async::awaitable<void> store_object(Key id, Ptr object) {
    co_await ensure_restored();
    const Ptr* held = objects_.find(id);
    if (held && *held == object && (!persistence_enabled_ || written_.contains(id))) co_return;
    const Ptr before = held ? *held : nullptr;
    const bool before_written = written_.contains(id);
    put(id, object);
    if (!persistence_enabled_) co_return;
    if (auto failure = co_await persist(id, object)) {
      // Not stored: memory goes back to what the table holds (unless a later
      // store replaced it meanwhile), and the caller hears of the failure.
      if (const Ptr* now = objects_.find(id); now && *now == object) {
        if (before) {
          objects_.insert_or_assign(id, before);
          if (before_written) written_.insert(id);
        } else {
          objects_.erase(id);
        }
      }
      throw UnavailableError("Could not save " + describe(id) + ": " + *failure);
    }
  }
  async::awaitable<Ptr> get_object(Key id) {
    co_await ensure_restored();
    const Ptr* found = objects_.find(id);
    co_return found ? *found : nullptr;
  }
  async::awaitable<std::vector<Key>> list_ids() {
    co_await ensure_restored();
    std::vector<Key> ids;
    ids.reserve(objects_.size());
    for (const auto& [id, o] : objects_) ids.push_back(id);
    co_return ids;
  }
  // The row goes first: while it cannot be deleted, the object stays.
  async::awaitable<bool> delete_object(Key id) {
    co_await ensure_restored();
    if (!objects_.find(id)) co_return false;
    if (persistence_enabled_)
      if (auto failure = co_await delete_row(id))
        throw UnavailableError("Could not delete " + describe(id) + ": " + *failure);
    objects_.erase(id);
    written_.erase(id);
    co_return true;
  }
  async::awaitable<std::int64_t> peek_next_id()
    requires kHandsOutIds
  {
    co_await ensure_restored();
    co_return next_id_;
  }
  async::awaitable<void> clear_objects() {
    if (persistence_enabled_)
      if (auto failure = co_await clear_rows()) throw UnavailableError("Could not clear " + clear_subject() + ": " + *failure);
    objects_.clear();
    written_.clear();
    next_id_ = 1;
  }
  // After the restore: the objects in map order.
  async::awaitable<const OrderedMap<Key, Ptr>*> objects() {
    co_await ensure_restored();
    co_return &objects_;
  }

 private:
  logging::Logger& log() const { return get_logger(kind_.logger); }
  std::string describe(const Key& key) const {
    if (kind_.describe) return kind_.describe(key);
    if constexpr (kHandsOutIds)
      return kind_.noun + " " + std::to_string(key);
    else
      return kind_.noun + " " + key;
  }
  const std::string& restore_subject() const {
    return kind_.restore_subject.empty() ? kind_.plural : kind_.restore_subject;
  }
  const std::string& clear_subject() const { return kind_.clear_subject.empty() ? kind_.plural : kind_.clear_subject; }
  static Key key_of(const db::SqlValue& v) {
    if constexpr (kHandsOutIds)
      return db::as_integer(v);
    else
      return std::get<std::string>(v);
  }

  // Map changes are synchronous on the one loop: no caller sees them half done.
  void put(const Key& id, Ptr object) {
    if (const Ptr* held = objects_.find(id); !held || *held != object) written_.erase(id);
    objects_.insert_or_assign(id, std::move(object));
    if constexpr (kHandsOutIds)
      if (id >= next_id_) next_id_ = id + 1;
  }

  async::awaitable<void> ensure_restored() {
    if (!persistence_enabled_ || restore_.done()) co_return;
    const std::function<async::awaitable<void>()> load = [this]() -> async::awaitable<void> { return restore(); };
    co_await restore_.run(load);
  }

  // One row's outcome: the object, or why it could not be rebuilt.
  struct Restored {
    Key id{};
    Ptr object;
    std::string error;
  };

  // Rows are read and decoded on the database thread, one at a time when a
  // column is streamed: memory holds the finished objects and the parts of
  // one row, never every row's text at once, and the loop is not held up.
  static std::vector<Restored> read_all(const Kind& kind, db::Session& s) {
    const db::Table& table = kind.table();
    const std::string order = "ORDER BY " + db::quote_name(kind.key_column, s.dialect()) + " ASC";
    std::vector<Restored> out;
    auto decode = [&](const db::NamedRow& row, db::TextValue* streamed) {
      Restored r;
      try {
        r.id = key_of(db::column(row, kind.key_column));
        r.object = kind.decode(row, streamed);
      } catch (const std::exception& e) {
        r.object = nullptr;
        r.error = e.what();
      }
      out.push_back(std::move(r));
    };
    if (kind.streamed_column.empty()) {
      for (const auto& row : s.select_rows(table, order)) decode(row, nullptr);
      return out;
    }
    const std::string keys =
        "SELECT " + db::quote_name(kind.key_column, s.dialect()) + " FROM " + db::quote_name(table.name, s.dialect());
    const std::string one = "WHERE " + db::quote_name(kind.key_column, s.dialect()) + " = ?";
    for (const auto& key : s.query(keys + " " + order)) {
      try {
        auto rows = s.select_rows(table, one, {key.at(0)}, {kind.streamed_column});
        if (rows.empty()) continue;
        auto streamed = s.open_text(table, kind.streamed_column, kind.key_column, key.at(0));
        decode(rows.front(), streamed.get());
      } catch (const std::exception& e) {
        out.push_back(Restored{.id = key_of(key.at(0)), .object = nullptr, .error = e.what()});
      }
    }
    return out;
  }

  async::awaitable<void> restore() {
    std::vector<Restored> restored;
    try {
      auto read = [kind = kind_](db::Session& s) { return read_all(kind, s); };
      restored = co_await db::get_async_session(std::move(read));
    } catch (const std::exception& e) {
      log().warning("Could not restore " + restore_subject() + " from database: " + e.what());
      co_return;
    }
    log().info("Restoring " + std::to_string(restored.size()) + " " + kind_.plural + " from database");
    for (auto& r : restored) {
      if (!r.object) {
        log().error("Failed to restore " + describe(r.id) + ": " + r.error);
        continue;
      }
      put(r.id, std::move(r.object));
      written_.insert(r.id);
    }
    log().info("Successfully restored " + std::to_string(objects_.size()) + " " + kind_.plural + " from database");
  }

  // The reason when the row could not be written.
  async::awaitable<std::optional<std::string>> persist(const Key& id, const Ptr& object) {
    const std::string what = describe(id);
    try {
      // Encoded on the database thread: an encoded data set takes a good part
      // of a second, which the loop does not wait for.
      auto write = [encode = kind_.encode, table = kind_.table, id, object](db::Session& s) {
        Row row = encode(id, *object, s.dialect());
        std::vector<std::string> columns;
        std::vector<db::SqlValue> values;
        for (auto& [c, v] : row) {
          columns.push_back(c);
          values.push_back(std::move(v));
        }
        s.upsert(table(), columns, values, {"created_at"});
        s.commit();
      };
      co_await db::get_async_session(std::move(write));
      // The last write to finish is what the row holds: the object in the map, or an older one.
      if (const Ptr* held = objects_.find(id); held && *held == object)
        written_.insert(id);
      else
        written_.erase(id);
      log().debug("Persisted " + what + " to database");
    } catch (const std::exception& e) {
      written_.erase(id);
      log().error("Failed to persist " + what + " to database: " + e.what());
      co_return db::reason_of(e);
    }
    co_return std::nullopt;
  }

  async::awaitable<std::optional<std::string>> delete_row(const Key& id) {
    const std::string what = describe(id);
    try {
      const db::Dialect dialect = db::get_engine()->dialect();
      std::string sql = "DELETE FROM " + db::quote_name(kind_.table().name, dialect) + " WHERE " +
                        db::quote_name(kind_.key_column, dialect) + " = ?";
      auto remove = [sql = std::move(sql), id](db::Session& s) {
        s.execute(sql, {db::SqlValue(id)});
        s.commit();
      };
      co_await db::get_async_session(std::move(remove));
      log().debug("Deleted " + what + " from database");
    } catch (const std::exception& e) {
      log().error("Failed to delete " + what + " from database: " + e.what());
      co_return db::reason_of(e);
    }
    co_return std::nullopt;
  }

  async::awaitable<std::optional<std::string>> clear_rows() {
    try {
      std::string sql = "DELETE FROM " + db::quote_name(kind_.table().name, db::get_engine()->dialect());
      auto clear = [sql = std::move(sql)](db::Session& s) {
        s.execute(sql);
        s.commit();
      };
      co_await db::get_async_session(std::move(clear));
      log().debug("Cleared all " + clear_subject() + " from database");
    } catch (const std::exception& e) {
      log().error("Failed to clear " + clear_subject() + " from database: " + e.what());
      co_return db::reason_of(e);
    }
    co_return std::nullopt;
  }

  Kind kind_;
  bool persistence_enabled_;
  RestoreOnce restore_;
  OrderedMap<Key, Ptr> objects_;
  // Keys whose row holds the object in the map, as far as this store wrote or read it.
  std::unordered_set<Key> written_;
  std::int64_t next_id_ = 1;
};

}  // namespace tarnova
