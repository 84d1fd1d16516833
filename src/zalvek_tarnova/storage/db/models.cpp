/*
 * Holds the table declaration and turns it into the SQL and storage forms for SQLite and MySQL.
 * Small column helpers feed declare(), whose result schema_tables() builds on first use and keeps;
 * the lookups hand out references into that one list. The statement builders take a table and a
 * dialect and return text without touching a database, so running it, in order, is the caller's
 * part. The date-time functions form a write and read pair that must be given the same utc flag,
 * and the JSON functions form another.
 */
#include "zalvek_tarnova/storage/db/models.h"

#include <algorithm>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "zalvek_tarnova/platform/errors.h"
#include "zalvek_tarnova/platform/records.h"

namespace tarnova::db {

namespace {

// Names, ids and keys: one bound on every engine (SQLite would keep more).
constexpr int kName = static_cast<int>(records::kStoredNameChars);

// On SQLite a sole primary key of type INTEGER is the rowid itself and is filled in when an insert
// omits it, which is why create_table_sql adds a keyword for MySQL alone.
Column id_column() {
  return {.name = "id", .type = ColumnType::Integer, .primary_key = true, .autoincrement = true};
}
Column text(std::string name, int length, bool nullable = false, ColumnDefault d = {}) {
  return {.name = std::move(name), .type = ColumnType::String, .length = length, .nullable = nullable,
          .default_value = std::move(d)};
}
Column of(std::string name, ColumnType type, bool nullable) {
  return {.name = std::move(name), .type = type, .nullable = nullable};
}
Column integer(std::string name, ColumnDefault d = {}) {
  return {.name = std::move(name), .type = ColumnType::Integer, .default_value = std::move(d)};
}
Column created_at(std::string name = "created_at") {
  return {.name = std::move(name), .type = ColumnType::DateTime, .default_value = UtcNow{}};
}
// Carries both marks: the default fills the time on insert, and refreshed has a plain update move
// it.
Column updated_at(std::string name = "updated_at") {
  return {.name = std::move(name), .type = ColumnType::DateTime, .default_value = UtcNow{}, .refreshed = true};
}
Column key(std::string name, ColumnType type = ColumnType::String, int length = kName) {
  return {.name = std::move(name), .type = type, .length = length, .primary_key = true};
}

// Push order is creation order, so workflows has to stay ahead of the three tables whose foreign
// keys name it. After the two names, the braces hold columns, foreign keys and indexes; a trailing
// true makes an index a unique constraint.
std::vector<Table> declare() {
  using T = ColumnType;
  std::vector<Table> t;
  t.push_back({"datasets", "DataSetModel",
               {key("dataset_id", T::Integer, 0), text("name", kName), of("description", T::Text, true),
                integer("n_designs"), integer("n_columns"), of("data_blob", T::Text, false), text("data_dtype", 50),
                of("data_shape", T::Json, false), of("metadata_json", T::Json, false), created_at(), updated_at()},
               {},
               {{"idx_dataset_name", {"name"}}, {"idx_dataset_updated", {"updated_at"}}}});
  // last_accessed_at is an updated_at column under another name, so a plain update of a row also
  // moves its access time. access_count starts at 1, so the insert itself is counted.
  t.push_back({"node_cache", "NodeCacheModel",
               {key("cache_key", T::String, 64), text("node_type", 100), of("outputs", T::Json, false),
                text("workflow_id", kName, true), text("node_id", kName, true), created_at(),
                updated_at("last_accessed_at"), integer("access_count", std::int64_t{1})},
               {},
               {{"idx_cache_workflow", {"workflow_id"}},
                {"idx_cache_last_accessed", {"last_accessed_at"}},
                {"idx_cache_node_type", {"node_type"}}}});
  t.push_back({"surrogates", "SurrogateModel",
               {key("surrogate_id", T::Integer, 0), text("name", kName), of("description", T::Text, true),
                text("model_type", 50), integer("n_training_designs"), integer("n_validation_designs"),
                integer("n_variables"), integer("n_evaluations"), of("serialized_models", T::Json, false),
                of("metadata_json", T::Json, false), created_at(), updated_at()},
               {},
               {{"idx_surrogate_name", {"name"}},
                {"idx_surrogate_model_type", {"model_type"}},
                {"idx_surrogate_updated", {"updated_at"}}}});
  t.push_back({"ui_store", "UIStoreModel",
               {key("key"), of("value", T::Text, false), created_at(), updated_at()}, {}, {}});
  t.push_back({"workflows", "WorkflowModel",
               {key("workflow_id"), text("name", kName), of("description", T::Text, true),
                text("status", 50, false, std::string("pending")), of("tags", T::Json, true),
                of("error_message", T::Text, true), of("start_time", T::DateTime, true),
                of("end_time", T::DateTime, true), created_at(), updated_at()},
               {},
               {{"idx_workflow_status", {"status"}},
                {"idx_workflow_name", {"name"}},
                {"idx_workflow_updated", {"updated_at"}}}});
  // All five columns form the unique key, so two nodes may be joined more than once: the same pair
  // with another target_input_key is a new row, while an exact repeat is refused.
  t.push_back({"workflow_connections", "WorkflowConnectionModel",
               {id_column(), text("workflow_id", kName), text("source_node_id", kName), text("target_node_id", kName),
                text("source_output_key", kName, false, std::string("output")),
                text("target_input_key", kName, false, std::string("dataset")), created_at()},
               {{"workflow_id", "workflows", "workflow_id", "CASCADE"}},
               {{"unique_connection",
                 {"workflow_id", "source_node_id", "target_node_id", "source_output_key", "target_input_key"},
                 true},
                {"idx_connection_source", {"workflow_id", "source_node_id"}},
                {"idx_connection_target", {"workflow_id", "target_node_id"}}}});
  // node_id is unique within one workflow, not across the table, so a lookup by it needs
  // workflow_id too.
  t.push_back({"workflow_nodes", "WorkflowNodeModel",
               {id_column(), text("workflow_id", kName), text("node_id", kName), text("node_type", kName),
                text("node_version", 50, true), of("node_config", T::Json, false),
                of("custom_state", T::Json, true), text("status", 50, false, std::string("pending")),
                of("error_message", T::Text, true), of("execution_time", T::Float, true), created_at(),
                updated_at()},
               {{"workflow_id", "workflows", "workflow_id", "CASCADE"}},
               {{"unique_node_per_workflow", {"workflow_id", "node_id"}, true},
                {"idx_node_type", {"node_type"}},
                {"idx_workflow_nodes", {"workflow_id"}}}});
  // Beside the seven: each version's document, recorded at every change.
  t.push_back({"workflow_versions", "WorkflowVersionModel",
               {id_column(), text("workflow_id", kName), integer("version"), of("summary", T::Text, false),
                of("document", T::Text, false), created_at()},
               {{"workflow_id", "workflows", "workflow_id", "CASCADE"}},
               {{"unique_version_per_workflow", {"workflow_id", "version"}, true}}});
  return t;
}

// Doubling keeps the name a single identifier: a"b becomes "a""b" on SQLite, while on MySQL only a
// backtick is doubled.
std::string quoted_name(std::string_view name, Dialect d) {
  // Quoted because some names ("key", "value") are reserved words; a quote
  // character inside a name (a database named in a URL) is doubled.
  const char q = d == Dialect::mysql ? '`' : '"';
  std::string out(1, q);
  for (char c : name) {
    if (c == q) out += q;
    out += c;
  }
  return out + q;
}

std::string column_list(const std::vector<std::string>& columns, Dialect d) {
  std::string s;
  for (const auto& c : columns) s += (s.empty() ? "" : ", ") + quoted_name(c, d);
  return s;
}

}  // namespace

// The pointer leads into this table's own columns vector, so it lasts no longer than the table; it
// is null for an unknown name, which callers must test.
const Column* Table::column(std::string_view column_name) const {
  for (const auto& c : columns)
    if (c.name == column_name) return &c;
  return nullptr;
}

// Built on the first call, and by one thread even if several arrive together, as C++ guarantees
// for local statics. References and column pointers taken from it stay valid until statics are
// destroyed at exit.
const std::vector<Table>& schema_tables() {
  static const std::vector<Table> tables = declare();
  return tables;
}

const Table& schema_table(std::string_view name) {
  for (const auto& t : schema_tables())
    if (t.name == name) return t;
  throw ValueError("Unknown table '" + std::string(name) + "'");
}

// These accessors search by name on each call; a name that no longer matches declare() still
// compiles and surfaces as schema_table's ValueError.
const Table& datasets_table() { return schema_table("datasets"); }
const Table& node_cache_table() { return schema_table("node_cache"); }
const Table& surrogates_table() { return schema_table("surrogates"); }
const Table& ui_store_table() { return schema_table("ui_store"); }
const Table& workflows_table() { return schema_table("workflows"); }
const Table& workflow_connections_table() { return schema_table("workflow_connections"); }
const Table& workflow_nodes_table() { return schema_table("workflow_nodes"); }
const Table& workflow_versions_table() { return schema_table("workflow_versions"); }

std::string column_sql_type(const Column& c, Dialect d) {
  const bool my = d == Dialect::mysql;
  switch (c.type) {
    case ColumnType::Integer: return "INTEGER";
    case ColumnType::String: return "VARCHAR(" + std::to_string(c.length) + ")";
    // MySQL's TEXT holds 64 KiB; stored arrays and UI values are larger.
    case ColumnType::Text: return my ? "LONGTEXT" : "TEXT";
    // MySQL's FLOAT is single precision.
    case ColumnType::Float: return my ? "DOUBLE" : "FLOAT";
    case ColumnType::Json: return "JSON";
    case ColumnType::DateTime: return my ? "DATETIME(6)" : "DATETIME";
  }
  return "TEXT";
}

// The first statement creates the table and has to run first. SQLite has no INDEX clause inside
// CREATE TABLE, so its plain indexes follow as separate statements: datasets gives three on SQLite
// and one on MySQL.
std::vector<std::string> create_table_sql(const Table& t, Dialect d) {
  const bool my = d == Dialect::mysql;
  std::string sql = "CREATE TABLE " + quoted_name(t.name, d) + " (\n";
  std::vector<std::string> keys;
  for (const auto& c : t.columns) {
    sql += "  " + quoted_name(c.name, d) + " " + column_sql_type(c, d) + (c.nullable ? "" : " NOT NULL");
    if (c.autoincrement && my) sql += " AUTO_INCREMENT";
    // A comma can follow each column because the PRIMARY KEY clause comes next; the table needs at
    // least one key column, or that clause would be empty.
    sql += ",\n";
    if (c.primary_key) keys.push_back(c.name);
  }
  sql += "  PRIMARY KEY (" + column_list(keys, d) + ")";
  for (const auto& ix : t.indexes)
    if (ix.unique) sql += ",\n  CONSTRAINT " + quoted_name(ix.name, d) + " UNIQUE (" + column_list(ix.columns, d) + ")";
  if (my)
    for (const auto& ix : t.indexes)
      if (!ix.unique) sql += ",\n  INDEX " + quoted_name(ix.name, d) + " (" + column_list(ix.columns, d) + ")";
  for (const auto& fk : t.foreign_keys)
    sql += ",\n  FOREIGN KEY (" + quoted_name(fk.column, d) + ") REFERENCES " + quoted_name(fk.ref_table, d) + " (" +
           quoted_name(fk.ref_column, d) + ") ON DELETE " + fk.on_delete;
  sql += "\n)";
  // Binary collation: keys compare exactly, as on SQLite.
  if (my) sql += " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin";
  std::vector<std::string> out{sql};
  if (!my)
    for (const auto& ix : t.indexes)
      if (!ix.unique)
        out.push_back("CREATE INDEX " + quoted_name(ix.name, d) + " ON " + quoted_name(t.name, d) + " (" +
                      column_list(ix.columns, d) + ")");
  return out;
}

std::string quote_name(std::string_view name, Dialect d) { return quoted_name(name, d); }

// The caller binds one value per entry of columns; kept adds no placeholder. For ui_store on
// SQLite with all four columns listed and created_at kept, the text ends in DO UPDATE SET "value"
// = excluded."value", "updated_at" = excluded."updated_at". At least one column must be neither
// key nor kept, as the SET list cannot be empty.
std::string upsert_sql(const Table& t, const std::vector<std::string>& columns, const std::vector<std::string>& kept,
                       Dialect d) {
  std::vector<std::string> keys;
  for (const auto& c : t.columns)
    if (c.primary_key) keys.push_back(c.name);
  std::string sql = "INSERT INTO " + quoted_name(t.name, d) + " (" + column_list(columns, d) + ") VALUES (";
  for (std::size_t i = 0; i < columns.size(); ++i) sql += i ? ", ?" : "?";
  // SQLite names the primary key as the conflict to catch; MySQL's form names none and acts on a
  // clash with any unique key of the table.
  sql += d == Dialect::mysql ? ") ON DUPLICATE KEY UPDATE " : ") ON CONFLICT (" + column_list(keys, d) + ") DO UPDATE SET ";
  bool first = true;
  for (const auto& c : columns) {
    if (std::find(keys.begin(), keys.end(), c) != keys.end() || std::find(kept.begin(), kept.end(), c) != kept.end())
      continue;
    const std::string q = quoted_name(c, d);
    sql += (first ? "" : ", ") + q + " = " + (d == Dialect::mysql ? "VALUES(" + q + ")" : "excluded." + q);
    first = false;
  }
  return sql;
}

std::string drop_table_sql(const Table& t, Dialect d) { return "DROP TABLE IF EXISTS " + quoted_name(t.name, d); }

std::string to_db_datetime(TimePoint t, bool utc) {
  using namespace std::chrono;
  // floor rounds towards the past, so the remainder is 0 to 999999 even before 1970: a quarter
  // second before the epoch gives second -1 and 750000 microseconds, where truncation would give a
  // negative fraction.
  const auto secs = floor<seconds>(t);
  const auto micros = duration_cast<microseconds>(t - secs).count();
  const std::time_t tt = system_clock::to_time_t(time_point_cast<system_clock::duration>(secs));
  std::tm tm{};
  if (utc)
    gmtime_r(&tt, &tm);
  else
    localtime_r(&tt, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06lld", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
  return buf;
}

// A date alone reads as midnight, because the time fields start at 0 and three matched numbers
// suffice. Either a blank or a T may stand before the time.
TimePoint from_db_datetime(std::string_view text, bool utc) {
  int Y, M, D, h = 0, m = 0, s = 0;
  char frac[16] = {0};
  const std::string t(text);
  const int n = std::sscanf(t.c_str(), "%d-%d-%d%*[ T]%d:%d:%d.%15[0-9]", &Y, &M, &D, &h, &m, &s, frac);
  if (n < 3) throw ValueError("Not a stored date-time: '" + t + "'");
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  // Has mktime work out daylight saving for that local date; a 0 would make it take summer times
  // as standard time.
  tm.tm_isdst = -1;
  const std::time_t tt = utc ? timegm(&tm) : mktime(&tm);
  std::string f(frac);
  // The digits are a decimal fraction, so they are padded on the right or cut to six: 5 becomes
  // 500000 microseconds, 1234567 becomes 123456, and no fraction becomes zero.
  f.resize(6, '0');
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::from_time_t(tt)) +
         std::chrono::microseconds(std::stoll(f));
}

std::string select_datetime(std::string_view column, Dialect d) {
  // SOCI reads a declared time column as a struct tm, losing the microseconds;
  // the text form keeps them.
  if (d == Dialect::mysql) return "DATE_FORMAT(" + quoted_name(column, d) + ", '%Y-%m-%d %H:%i:%s.%f')";
  // Text written by to_db_datetime is kept as text by SQLite, so the cast sheds the declared type
  // and leaves the digits as stored.
  return "CAST(" + quoted_name(column, d) + " AS TEXT)";
}

namespace {
// MySQL's JSON documents hold no NaN or Infinity.
void finite_only(json::value& v) {
  // Walks the tree depth first and edits in place: [1.5, NaN] becomes [1.5, null], so array
  // positions and member names stay.
  if (v.is_double()) {
    if (!std::isfinite(v.get_double())) v = nullptr;
  } else if (v.is_array()) {
    for (auto& e : v.get_array()) finite_only(e);
  } else if (v.is_object()) {
    for (auto& m : v.get_object()) finite_only(m.value());
  }
}
}  // namespace

SqlValue to_db_json(const std::optional<json::value>& value, Dialect d) {
  // This is the JSON text null, not SQL NULL, so an absent value also fits the columns declared
  // NOT NULL.
  if (!value) return std::string("null");
  if (d == Dialect::mysql) {
    // finite_only edits what it is given; the copy leaves the caller's value with its NaN.
    json::value copy = *value;
    finite_only(copy);
    return json::serialize(copy, json::Style::Service);
  }
  return json::serialize(*value, json::Style::Service);
}

std::optional<json::value> from_db_json(const SqlValue& stored) {
  if (!std::holds_alternative<std::string>(stored)) return std::nullopt;
  json::value v = json::parse(std::get<std::string>(stored));
  // Mirrors to_db_json, which stores absent as the text null; a JSON null written as a value also
  // comes back as absent.
  if (v.is_null()) return std::nullopt;
  return v;
}

}  // namespace tarnova::db
