/*
 * Builds the SQL behind a session's reads and writes from declared tables, and creates or drops
 * the schema. Column names that callers pass to a write are checked against the table's
 * declaration before they enter the SQL text, while values travel as parameters in the order of
 * their "?" marks. Rows read back are keyed by column name, for the small readers near the top to
 * unpack. The insert, upsert and update methods do not commit: the work handed to
 * get_async_session does, as the two schema functions show. Sessions come from one process-wide
 * factory, made on first use.
 */
#include "zalvek_tarnova/storage/db/session.h"

#include <algorithm>

#include "zalvek_tarnova/platform/errors.h"
#include "zalvek_tarnova/platform/logging.h"
#include "zalvek_tarnova/platform/records.h"
#include "zalvek_tarnova/storage/db/models.h"

namespace tarnova::db {

namespace {

logging::Logger& session_log() {
  static logging::Logger& l = logging::get_logger("zalvek_tarnova.storage.db.session");
  return l;
}

std::string quoted(std::string_view name, Dialect d) {
  const char q = d == Dialect::mysql ? '`' : '"';
  return q + std::string(name) + q;
}

const Column& declared(const Table& t, const std::string& name) {
  if (const Column* c = t.column(name)) return *c;
  throw ValueError("Table '" + t.name + "' has no column '" + name + "'");
}

// A declared column that can hold the value. Text longer than a VARCHAR is
// refused here, before any engine sees it: MySQL would refuse it ("Data too
// long") where SQLite keeps it, and the two must not disagree about what is stored.
const Column& fitting(const Table& t, const std::string& name, const SqlValue& v) {
  const Column& c = declared(t, name);
  // A length of zero or less means no limit is checked, and values other than text pass whatever
  // the column's type.
  if (c.type != ColumnType::String || c.length <= 0) return c;
  if (const auto* text = std::get_if<std::string>(&v)) {
    const std::size_t chars = records::char_count(*text);
    // The limit itself is allowed: with a length of 255, a text of 255 characters passes and one
    // of 256 is refused.
    if (chars > static_cast<std::size_t>(c.length))
      throw ValueError("'" + name + "' has " + std::to_string(chars) + " characters, more than the " +
                       std::to_string(c.length) + " that column '" + t.name + "." + name + "' holds");
  }
  return c;
}

// Handed out by reference, so that get_session_factory() and reset_session_factory() change the
// same pointer.
std::shared_ptr<SessionFactory>& factory_slot() {
  static std::shared_ptr<SessionFactory> slot;
  return slot;
}

std::string joined_names() {
  std::string s;
  for (const auto& t : schema_tables()) s += (s.empty() ? "" : ", ") + t.name;
  return s;
}

}  // namespace

std::int64_t as_integer(const SqlValue& v) {
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
  // The cast drops the fraction towards zero: 2.9 gives 2 and -2.9 gives -2.
  if (auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
  if (auto* s = std::get_if<std::string>(&v)) {
    try {
      std::size_t used = 0;
      const long long n = std::stoll(*s, &used);
      // stoll stops at the first character it cannot use, so "12abc" gives 12 with `used` at 3 of
      // 5 and is refused. Text without a leading number, or too large for the type, makes stoll
      // throw; the catch lets that reach the same ValueError below.
      if (used == s->size()) return n;
    } catch (const std::exception&) {
    }
    throw ValueError("Not an integer: '" + *s + "'");
  }
  throw ValueError("Not an integer: NULL");
}

// The reference points into `row`, so it must not outlive the row.
const SqlValue& column(const NamedRow& row, std::string_view name) {
  const SqlValue* v = row.find(name);
  if (!v) throw ValueError("Missing " + std::string(name));
  return *v;
}

const std::string& text_column(const NamedRow& row, std::string_view name) {
  const auto* text = std::get_if<std::string>(&column(row, name));
  if (!text) throw ValueError("Missing " + std::string(name));
  return *text;
}

std::optional<std::string> optional_text(const NamedRow& row, std::string_view name) {
  // A column missing from the row still throws, through column(); only one that is present without
  // text gives nothing.
  const auto* text = std::get_if<std::string>(&column(row, name));
  if (!text) return std::nullopt;
  return *text;
}

std::vector<NamedRow> Session::select_rows(const Table& table, std::string_view rest,
                                           const std::vector<SqlValue>& params,
                                           const std::vector<std::string_view>& left_out) {
  const Dialect d = dialect();
  // The result columns are named by position further down, so this list has to match the SELECT
  // list in content and order.
  std::vector<const Column*> selected;
  for (const Column& c : table.columns)
    if (std::find(left_out.begin(), left_out.end(), c.name) == left_out.end()) selected.push_back(&c);
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < selected.size(); ++i) {
    const Column& c = *selected[i];
    if (i) sql += ", ";
    sql += c.type == ColumnType::DateTime ? select_datetime(c.name, d) : quote_name(c.name, d);
  }
  sql += " FROM " + quote_name(table.name, d);
  if (!rest.empty()) {
    sql += " ";
    sql += rest;
  }
  std::vector<NamedRow> rows;
  for (auto& values : query(sql, params)) {
    NamedRow row;
    for (std::size_t i = 0; i < values.size() && i < selected.size(); ++i)
      row.insert_or_assign(selected[i]->name, std::move(values[i]));
    rows.push_back(std::move(row));
  }
  return rows;
}

void Session::insert(const Table& table, const std::vector<std::pair<std::string, SqlValue>>& values) {
  const Dialect d = dialect();
  std::string cols, marks;
  std::vector<SqlValue> params;
  // Extends the column list, the marks and the parameters together, so the nth "?" always belongs
  // to the nth column.
  auto add = [&](const std::string& name, SqlValue v) {
    cols += (cols.empty() ? "" : ", ") + quoted(name, d);
    marks += marks.empty() ? "?" : ", ?";
    params.push_back(std::move(v));
  };
  for (const auto& [name, v] : values) {
    fitting(table, name, v);
    add(name, v);
  }
  // The defaults of the declaration, for the columns not named.
  const std::string now = to_db_datetime(tarnova::now(), true);
  for (const auto& c : table.columns) {
    // A column passed as NULL counts as named: it stays NULL and its default is not applied.
    if (std::any_of(values.begin(), values.end(), [&](const auto& p) { return p.first == c.name; })) continue;
    // A column whose default is none of these three kinds is left out of the statement, and the
    // database decides what it holds.
    if (std::holds_alternative<UtcNow>(c.default_value))
      add(c.name, now);
    else if (auto* i = std::get_if<std::int64_t>(&c.default_value))
      add(c.name, *i);
    else if (auto* s = std::get_if<std::string>(&c.default_value))
      add(c.name, *s);
  }
  execute("INSERT INTO " + quoted(table.name, d) + " (" + cols + ") VALUES (" + marks + ")", params);
}

void Session::upsert(const Table& table, const std::vector<std::string>& columns, const std::vector<SqlValue>& values,
                     const std::vector<std::string>& kept) {
  // Has to come before the loop, which indexes `values` by the positions of `columns`.
  if (columns.size() != values.size()) throw ValueError("Upsert into '" + table.name + "': columns and values differ");
  for (std::size_t i = 0; i < columns.size(); ++i) fitting(table, columns[i], values[i]);
  execute(upsert_sql(table, columns, kept, dialect()), values);
}

std::int64_t Session::update(const Table& table, const std::vector<std::pair<std::string, SqlValue>>& values,
                             const std::vector<std::pair<std::string, SqlValue>>& where) {
  const Dialect d = dialect();
  // Marks are bound in textual order, so the SET parameters must be pushed before the WHERE ones.
  // Setting "a" by key "id" with a refreshed column "b" binds a, now, id. An empty `where` adds no
  // condition and changes every row; a NULL in it matches none, since "= NULL" is never true in
  // SQL.
  std::string set, cond;
  std::vector<SqlValue> params;
  for (const auto& [name, v] : values) {
    fitting(table, name, v);
    set += (set.empty() ? "" : ", ") + quoted(name, d) + " = ?";
    params.push_back(v);
  }
  const std::string now = to_db_datetime(tarnova::now(), true);
  for (const auto& c : table.columns) {
    if (!c.refreshed) continue;
    if (std::any_of(values.begin(), values.end(), [&](const auto& p) { return p.first == c.name; })) continue;
    set += (set.empty() ? "" : ", ") + quoted(c.name, d) + " = ?";
    params.push_back(now);
  }
  for (const auto& [name, v] : where) {
    // Only the name is checked here, not the length: the value is compared, not stored.
    declared(table, name);
    cond += (cond.empty() ? " WHERE " : " AND ") + quoted(name, d) + " = ?";
    params.push_back(v);
  }
  return execute("UPDATE " + quoted(table.name, d) + " SET " + set + cond, params);
}

std::vector<std::string> Session::table_names() {
  // MySQL is limited to the connection's current database; its list also includes views.
  const auto rows = dialect() == Dialect::mysql
                        ? query("SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE()")
                        : query("SELECT name FROM sqlite_master WHERE type = 'table'");
  std::vector<std::string> names;
  for (const auto& r : rows)
    if (auto* s = std::get_if<std::string>(&r.at(0))) names.push_back(*s);
  return names;
}

async::awaitable<void> SessionFactory::run(std::function<void(Session&)> body) const {
  co_await engine_->run(std::move(body));
}

std::shared_ptr<SessionFactory> get_session_factory() {
  auto& slot = factory_slot();
  // The factory keeps the engine it was made with, so a different engine is picked up only after
  // reset_session_factory(). Callers still holding the old factory keep it alive.
  if (!slot) slot = std::make_shared<SessionFactory>(get_engine());
  return slot;
}

void reset_session_factory() { factory_slot().reset(); }

async::awaitable<void> init_database() {
  session_log().info("Creating database tables...");
  session_log().debug("Tables to create: " + joined_names());
  auto create = [](Session& s) {
    const auto existing = s.table_names();
    for (const auto& t : schema_tables()) {
      // A table found by name skips all of its statements, however its columns compare with the
      // declaration.
      if (std::find(existing.begin(), existing.end(), t.name) != existing.end()) continue;
      for (const auto& sql : create_table_sql(t, s.dialect())) s.execute(sql);
    }
    // Without this, closing the session would roll the new tables back.
    s.commit();
  };
  co_await get_async_session(std::move(create));
  // Reached only when the work succeeded, since its errors leave through the co_await. The number
  // is that of the declared tables, including those that already existed.
  session_log().info("Database tables created successfully: " + std::to_string(schema_tables().size()) +
             " tables initialized");
  for (const auto& t : schema_tables()) session_log().debug("  - " + t.name);
}

async::awaitable<void> drop_database() {
  auto drop = [](Session& s) {
    // Referring tables first.
    const auto& tables = schema_tables();
    // Walks the creation order backwards, so a table goes before those it refers to. MySQL commits
    // each DROP TABLE by itself, so a failure midway leaves the earlier ones dropped there.
    for (auto it = tables.rbegin(); it != tables.rend(); ++it) s.execute(drop_table_sql(*it, s.dialect()));
    s.commit();
  };
  co_await get_async_session(std::move(drop));
}

}  // namespace tarnova::db
