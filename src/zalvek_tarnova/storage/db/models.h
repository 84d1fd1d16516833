#pragma once
// The tables of the service (the seven of workflows, caches, data sets, UI
// data and surrogates, and the workflows' versions), declared once. The DDL of each dialect,
// the defaults applied on insert, the refreshed times and the comparison with
// a live database (migrations) are all read from this declaration.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zalvek_tarnova/platform/json.h"
#include "zalvek_tarnova/platform/time.h"
#include "zalvek_tarnova/storage/db/base.h"
#include "zalvek_tarnova/storage/db/session.h"

namespace tarnova::db {

enum class ColumnType { Integer, String, Text, Float, Json, DateTime };

// A default the service applies when it inserts a row without the column;
// the DDL itself carries no DEFAULT clause.
struct UtcNow {};
using ColumnDefault = std::variant<std::monostate, std::int64_t, std::string, UtcNow>;

struct Column {
  std::string name;
  ColumnType type;
  int length = 0;  // VARCHAR(n)
  bool nullable = false;
  bool primary_key = false;
  bool autoincrement = false;  // assigned by the database
  ColumnDefault default_value{};
  bool refreshed = false;  // set to UTC now by every plain update
};

struct ForeignKey {
  std::string column, ref_table, ref_column;
  std::string on_delete;  // "CASCADE"
};

struct Index {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;  // a named unique constraint
};

struct Table {
  std::string name;
  std::string row_type;  // the name the stores know the row by
  std::vector<Column> columns;
  std::vector<ForeignKey> foreign_keys;
  std::vector<Index> indexes;  // unique constraints first, then plain indexes

  const Column* column(std::string_view column_name) const;
};

// The tables in creation order: a table after the one it refers to.
const std::vector<Table>& schema_tables();
const Table& schema_table(std::string_view name);

const Table& datasets_table();
const Table& node_cache_table();
const Table& surrogates_table();
const Table& ui_store_table();
const Table& workflows_table();
const Table& workflow_connections_table();
const Table& workflow_nodes_table();
const Table& workflow_versions_table();

// The statements that create one table with its constraints and indexes.
std::vector<std::string> create_table_sql(const Table& table, Dialect dialect);
std::string drop_table_sql(const Table& table, Dialect dialect);
// A table or column name quoted for the dialect (names come from the declaration only).
std::string quote_name(std::string_view name, Dialect dialect);
// An insert of `columns` (bound as "?" in that order) that, when a row with
// the same primary key exists, updates every listed column except the key
// and those in `kept` instead: SQLite's ON CONFLICT form, MySQL's ON
// DUPLICATE KEY form.
std::string upsert_sql(const Table& table, const std::vector<std::string>& columns,
                       const std::vector<std::string>& kept, Dialect dialect);
// The SQL type of a column in a dialect.
std::string column_sql_type(const Column& column, Dialect dialect);

// Storage forms. Times: "YYYY-MM-DD HH:MM:SS.ffffff" (six fraction digits,
// no zone), in local time or UTC as the column's meaning says.
std::string to_db_datetime(TimePoint t, bool utc);
TimePoint from_db_datetime(std::string_view text, bool utc);
// A time column in a SELECT list, read back as that text on every dialect.
std::string select_datetime(std::string_view column, Dialect dialect);
// JSON columns: the service's own JSON text (", " and ": ", \u escapes,
// NaN/Infinity words); absent is the JSON text null. MySQL's JSON type holds
// no non-finite numbers: there they are written as null.
SqlValue to_db_json(const std::optional<json::value>& value, Dialect dialect);
// SQL NULL and JSON null both read as absent.
std::optional<json::value> from_db_json(const SqlValue& stored);

}  // namespace tarnova::db
