/*
 * Turns a data set into a row of the datasets table and back, and hands both functions to
 * ObjectStore, which keeps the objects. A row carries the matrix as one flat text of doubles; its
 * shape, column ids, registry and normalization sit beside it as JSON, so the shape has to be read
 * before the values can be placed. The encoder and the decoder must change together, since stored
 * rows outlive the process.
 */
#include "zalvek_tarnova/storage/datasets.h"

#include <span>

#include "zalvek_tarnova/models/codec.h"
#include "zalvek_tarnova/platform/errors.h"
#include "zalvek_tarnova/platform/large_arrays.h"

namespace tarnova {

namespace {

using db::SqlValue;

// An absent text becomes SQL NULL while an empty one stays an empty text, so the row keeps the two
// apart.
SqlValue text_or_null_value(const std::optional<std::string>& s) { return s ? SqlValue(*s) : SqlValue(); }

ObjectStore<DataSet>::Row encode_dataset(std::int64_t id, const DataSet& d, db::Dialect dialect) {
  const DataMatrix& m = d.data();
  // The span borrows the matrix's memory, in whatever order the matrix holds it. The row does not
  // record that order, so a change to DataMatrix's layout would scramble the values of rows
  // already stored.
  std::string blob = encode_array(std::span<const double>(m.data(), static_cast<std::size_t>(m.size())));
  json::array shape{json::value(static_cast<std::int64_t>(m.rows())), json::value(static_cast<std::int64_t>(m.cols()))};
  json::object meta;
  json::array column_ids;
  for (std::int64_t c : d.column_ids()) column_ids.emplace_back(c);
  meta["column_ids"] = std::move(column_ids);
  meta["registry"] = d.registry()->to_json(RegistryForm::DataSetDatabase);
  if (d.normalization_info) meta["normalization_info"] = DatasetNormalizationInfo::record_def().to_json(*d.normalization_info);
  return {{"dataset_id", id},
          {"name", d.name},
          {"description", text_or_null_value(d.description)},
          {"n_designs", static_cast<std::int64_t>(d.n_designs())},
          {"n_columns", static_cast<std::int64_t>(d.n_columns())},
          {"data_blob", std::move(blob)},
          {"data_dtype", std::string("float64")},
          {"data_shape", db::to_db_json(json::value(std::move(shape)), dialect)},
          {"metadata_json", db::to_db_json(json::value(std::move(meta)), dialect)},
          {"created_at", db::to_db_datetime(d.created_date, false)},
          {"updated_at", db::to_db_datetime(d.updated_date, false)}};
}

std::shared_ptr<const DataSet> decode_dataset(const db::NamedRow& row, db::TextValue* stored_array) {
  const std::string dtype = db::text_column(row, "data_dtype");
  if (dtype != "float64") throw ValueError("Unsupported data type '" + dtype + "'");
  const auto shape = db::from_db_json(db::column(row, "data_shape"));
  if (!shape || !shape->is_array() || shape->get_array().size() != 2)
    throw ValueError("data_shape must be a list of two dimensions");
  const std::int64_t rows = shape->get_array()[0].to_number<std::int64_t>();
  const std::int64_t cols = shape->get_array()[1].to_number<std::int64_t>();
  // Checked before the matrix is made: a negative size would otherwise be cast to std::size_t
  // below and become a huge length.
  if (rows < 0 || cols < 0) throw ValueError("data_shape must not be negative");
  DataMatrix m(rows, cols);
  const std::span<double> values(m.data(), static_cast<std::size_t>(m.size()));
  large_arrays::advise_huge_pages(values.data(), values.size_bytes());
  if (stored_array) {
    // Read in pieces: the text (a third larger than the matrix) is never held
    // whole.
    Base64Decoder text(stored_array->size());
    // A full piece is 1,048,576 characters, a multiple of four, so it holds 262,144 whole base64
    // groups and yields 786,432 bytes of the matrix.
    stored_array->read(std::size_t{1} << 20, [&](std::string_view piece) { text.feed(piece); });
    decode_array(text, values);
  } else {
    // Without a stream the row itself must carry the text. Both branches fill the same span, so
    // the matrix is complete after either one.
    decode_array(db::text_column(row, "data_blob"), values);
  }

  const auto meta_value = db::from_db_json(db::column(row, "metadata_json"));
  if (!meta_value) throw ValueError("metadata_json is missing");
  const json::object& meta = json::as_object(*meta_value, "metadata_json");
  std::vector<std::int64_t> column_ids;
  const json::value* ids = meta.if_contains("column_ids");
  if (!ids || !ids->is_array()) throw ValueError("metadata_json has no column_ids list");
  for (const auto& c : ids->get_array()) column_ids.push_back(c.to_number<std::int64_t>());
  const json::value* reg = meta.if_contains("registry");
  if (!reg) throw ValueError("metadata_json has no registry");
  // The form has to be the one encode_dataset wrote with.
  auto registry = ParameterRegistry::from_json(*reg, RegistryForm::DataSetDatabase);
  std::shared_ptr<const DatasetNormalizationInfo> norm;
  const json::value* ni = meta.if_contains("normalization_info");
  // A missing key, a JSON null and an empty object all mean no normalization and leave the pointer
  // null; encode_dataset leaves the key out.
  if (ni && !ni->is_null() && !(ni->is_object() && ni->get_object().empty()))
    norm = std::make_shared<const DatasetNormalizationInfo>(DatasetNormalizationInfo::record_def().parse(*ni));
  std::optional<std::string> description = db::optional_text(row, "description");
  return std::make_shared<const DataSet>(db::text_column(row, "name"), std::make_shared<const DataMatrix>(std::move(m)),
                                         std::move(column_ids), std::move(registry), std::move(description),
                                         db::from_db_datetime(db::text_column(row, "created_at"), false),
                                         db::from_db_datetime(db::text_column(row, "updated_at"), false), std::move(norm));
}

}  // namespace

// The streamed column must be the one encode_dataset fills with the matrix text, because
// decode_dataset feeds whatever is streamed to the base64 decoder.
DataSetStorage::DataSetStorage()
    : ObjectStore<DataSet>(Kind{.table = &db::datasets_table,
                                .key_column = "dataset_id",
                                .noun = "dataset",
                                .plural = "datasets",
                                .logger = "zalvek_tarnova.storage.datasets",
                                .encode = encode_dataset,
                                .decode = decode_dataset,
                                .streamed_column = "data_blob"}) {}

// Two data sets of 10 and 25 designs give total_datasets 2 and total_designs 35. The next id is
// only looked at, so asking for statistics uses up no id.
async::awaitable<json::object> DataSetStorage::get_storage_stats() {
  const auto* all = co_await objects();
  std::int64_t designs = 0;
  for (const auto& [id, d] : *all) designs += d->n_designs();
  const std::int64_t next = co_await peek_next_id();
  json::object stats;
  stats["total_datasets"] = static_cast<std::int64_t>(all->size());
  stats["total_designs"] = designs;
  stats["next_dataset_id"] = next;
  co_return stats;
}

}  // namespace tarnova
