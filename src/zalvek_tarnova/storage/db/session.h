#pragma once
// Sessions: a unit of database work run on a database thread, in a
// transaction that the work commits itself; and the creation of the tables.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zalvek_tarnova/platform/async/async.h"
#include "zalvek_tarnova/platform/ordered_map.h"
#include "zalvek_tarnova/storage/db/base.h"

namespace tarnova::db {

// A value bound to or read from a statement: SQL NULL, an integer, a double or text.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string>;
using SqlRow = std::vector<SqlValue>;
// A row by column name, in the order the columns were selected or written.
using NamedRow = OrderedMap<std::string, SqlValue>;
// A stored row's column; ValueError "Missing {name}" when the row lacks it.
const SqlValue& column(const NamedRow& row, std::string_view name);
// Its text; ValueError "Missing {name}" when it is NULL or not text either.
const std::string& text_column(const NamedRow& row, std::string_view name);
// Its text, or nothing for SQL NULL (or any other value).
std::optional<std::string> optional_text(const NamedRow& row, std::string_view name);

// A read value as an integer. SQLite gives the result of an expression
// (COUNT(*), say) as text: digits are read as the number they write.
// ValueError for SQL NULL or anything else.
std::int64_t as_integer(const SqlValue& v);

struct Table;

// One stored text value, read piece by piece.
class TextValue {
 public:
  virtual ~TextValue() = default;
  // Its length in bytes.
  virtual std::size_t size() const = 0;
  // Hands the whole value over, in order, in pieces of at most `piece_bytes`.
  virtual void read(std::size_t piece_bytes, const std::function<void(std::string_view)>& piece) = 0;
};

// One connection's unit of work, used only on its database thread. Statements
// take "?" placeholders for bound parameters; nothing from outside is ever
// spliced into SQL text. The first statement opens a transaction; commit()
// keeps what was done and the next statement opens another; what is not
// committed when the session closes is rolled back.
class Session {
 public:
  struct Impl;
  explicit Session(Impl& impl) : impl_(&impl) {}

  Dialect dialect() const;
  // Runs a statement; the number of rows it changed.
  std::int64_t execute(std::string_view sql, const std::vector<SqlValue>& params = {});
  std::vector<SqlRow> query(std::string_view sql, const std::vector<SqlValue>& params = {});
  // Every declared column of `table`'s rows that `rest` selects (the text
  // after FROM: WHERE, ORDER BY, with "?" bound to `params`), by name, in the
  // declared order; date-times read as the text they are written as.
  std::vector<NamedRow> select_rows(const Table& table, std::string_view rest = {},
                                    const std::vector<SqlValue>& params = {},
                                    const std::vector<std::string_view>& left_out = {});
  // The text in `column` of the row whose `key_column` is `key`, for reading
  // piece by piece without holding it whole: SQLite reads it from the file as
  // it goes; other databases read it whole first. Null when there is no such
  // row or the value is NULL. Valid until the session's next statement.
  std::unique_ptr<TextValue> open_text(const Table& table, std::string_view column, std::string_view key_column,
                                       const SqlValue& key);
  void commit();
  void rollback();
  bool in_transaction() const;

  // Inserts a row into a declared table: named columns with their values;
  // columns not named take their declared default (UTC now for times).
  void insert(const Table& table, const std::vector<std::pair<std::string, SqlValue>>& values);
  // Inserts the row, or updates the row of the same key keeping the `kept`
  // columns. Columns and values apart, so that a large value is not copied.
  void upsert(const Table& table, const std::vector<std::string>& columns, const std::vector<SqlValue>& values,
              const std::vector<std::string>& kept);
  // Updates the rows matching every `where` pair; refreshed columns take UTC
  // now unless named. The number of rows changed.
  std::int64_t update(const Table& table, const std::vector<std::pair<std::string, SqlValue>>& values,
                      const std::vector<std::pair<std::string, SqlValue>>& where);
  // The tables that exist in the database.
  std::vector<std::string> table_names();

 private:
  Impl* impl_;
};

// Opens sessions on one engine.
class SessionFactory {
 public:
  explicit SessionFactory(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
  const std::shared_ptr<Engine>& engine() const { return engine_; }
  // Runs `body` in a fresh session on a database thread (see get_async_session).
  async::awaitable<void> run(std::function<void(Session&)> body) const;

 private:
  std::shared_ptr<Engine> engine_;
};

// The session factory of the process, bound to get_engine(), made on first use.
std::shared_ptr<SessionFactory> get_session_factory();
void reset_session_factory();

// The scope every database user goes through: opens a session, runs `body`
// with it on a database thread and waits on the loop for its result. If the
// body fails, the session is rolled back and the error reaches the caller
// unchanged; the session is closed in every case. Nothing is committed unless
// the body calls commit().
//
//   auto save = [row](db::Session& s) { s.insert(db::workflows_table(), row); s.commit(); };
//   co_await db::get_async_session(std::move(save));
template <class F>
auto get_async_session(F body) -> async::awaitable<std::invoke_result_t<F&, Session&>> {
  using R = std::invoke_result_t<F&, Session&>;
  auto factory = get_session_factory();
  if constexpr (std::is_void_v<R>) {
    std::function<void(Session&)> work = std::move(body);
    co_await factory->run(std::move(work));
  } else {
    auto result = std::make_shared<std::optional<R>>();
    std::function<void(Session&)> work = [body = std::move(body), result](Session& s) mutable {
      result->emplace(body(s));
    };
    co_await factory->run(std::move(work));
    co_return std::move(**result);
  }
}

// Creates the tables that do not exist yet, in creation order and in one
// transaction (on MySQL each CREATE TABLE commits by itself); existing
// tables are left exactly as they are. Errors pass to the caller.
async::awaitable<void> init_database();
// Drops every table of the schema in one transaction, losing all stored data.
async::awaitable<void> drop_database();

}  // namespace tarnova::db
