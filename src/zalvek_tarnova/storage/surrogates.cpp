/*
 * Turns surrogates into table rows and back, and hands that pair of functions to the generic
 * object store, which does the storing, loading and id handling. Both directions pass through the
 * surrogate's JSON form: encoding splits it between plain columns, the serialized models and one
 * metadata object, and decoding puts the pieces together again and parses the result. The two
 * queries at the end work on the store's live map, which they get by awaiting objects().
 */
#include "zalvek_tarnova/storage/surrogates.h"

#include "zalvek_tarnova/platform/errors.h"
#include "zalvek_tarnova/platform/time.h"

namespace tarnova {

namespace {

using db::SqlValue;

// The members of the surrogate's own JSON form that the row keeps in
// metadata_json, in their stored order; the rest have columns of their own.
constexpr const char* kMetadataMembers[] = {
    "variables",        "variable_param_ids", "evaluations",  "evaluation_param_ids",
    "normalization_params", "training_metrics", "n_test_designs", "hyperparameters",
    "loss_history",     "tuning_history",     "candidate_models_data", "registry"};

// The list of metadata members drives both this function and decode_surrogate, so a new member of
// the JSON form that has no column of its own must be added there or it is lost on a reload.
ObjectStore<Surrogate>::Row encode_surrogate(std::int64_t id, const Surrogate& s, db::Dialect dialect) {
  const json::object form = Surrogate::record_def().to_json(s).as_object();
  json::object meta;
  for (const char* m : kMetadataMembers) {
    const json::value* v = form.if_contains(m);
    // A member missing from the form is written as null, so the stored object has the same keys
    // for each surrogate; decoding skips the nulls again.
    meta[m] = v ? *v : json::value(nullptr);
  }
  // Missing models become an empty object here, the same value decode_surrogate puts in for a NULL
  // column.
  const json::value* models = form.if_contains("serialized_models");
  return {{"surrogate_id", id},
          {"name", s.name},
          {"description", s.description ? SqlValue(*s.description) : SqlValue()},
          {"model_type", s.model_type},
          {"n_training_designs", s.n_training_designs},
          {"n_validation_designs", s.n_validation_designs},
          {"n_variables", static_cast<std::int64_t>(s.n_variables())},
          {"n_evaluations", static_cast<std::int64_t>(s.n_evaluations())},
          {"serialized_models", db::to_db_json(models ? *models : json::value(json::object()), dialect)},
          {"metadata_json", db::to_db_json(json::value(std::move(meta)), dialect)},
          {"created_at", db::to_db_datetime(s.created_date, false)},
          {"updated_at", db::to_db_datetime(s.updated_date, false)}};
}

// The row becomes the surrogate's JSON form and is read like any other, so a
// stored surrogate is validated exactly as a received one.
std::shared_ptr<const Surrogate> decode_surrogate(const db::NamedRow& row, db::TextValue*) {
  json::object form;
  form["name"] = db::text_column(row, "name");
  if (auto description = db::optional_text(row, "description")) form["description"] = *description;
  const TimePoint created = db::from_db_datetime(db::text_column(row, "created_at"), false);
  const TimePoint updated = db::from_db_datetime(db::text_column(row, "updated_at"), false);
  form["created_date"] = format_local_iso(created);
  form["updated_date"] = format_local_iso(updated);
  form["model_type"] = db::text_column(row, "model_type");
  form["n_training_designs"] = db::as_integer(db::column(row, "n_training_designs"));
  form["n_validation_designs"] = db::as_integer(db::column(row, "n_validation_designs"));
  const auto models = db::from_db_json(db::column(row, "serialized_models"));
  form["serialized_models"] = models ? *models : json::value(json::object());
  const auto meta_value = db::from_db_json(db::column(row, "metadata_json"));
  if (!meta_value) throw ValueError("metadata_json is missing");
  const json::object& meta = json::as_object(*meta_value, "metadata_json");
  for (const char* m : kMetadataMembers) {
    const json::value* v = meta.if_contains(m);
    // A null is left out rather than passed on, so the parser sees the member as absent, just as
    // it was when the row was written.
    if (v && !v->is_null()) form[m] = *v;
  }
  // The dates went through text for the parser's sake; the two assignments below put back the time
  // points read from the columns, so nothing depends on how that text is parsed.
  auto s = std::make_shared<Surrogate>(Surrogate::from_json(json::value(std::move(form))));
  s->created_date = created;
  s->updated_date = updated;
  return s;
}

}  // namespace

SurrogateStorage::SurrogateStorage()
    : ObjectStore<Surrogate>(Kind{.table = &db::surrogates_table,
                                  .key_column = "surrogate_id",
                                  .noun = "surrogate",
                                  .plural = "surrogates",
                                  .logger = "zalvek_tarnova.storage.surrogates",
                                  .encode = encode_surrogate,
                                  .decode = decode_surrogate}) {}

// objects() yields a pointer to the store's own map, so the dereference makes the copy that the
// caller keeps.
async::awaitable<IdMap<std::shared_ptr<const Surrogate>>> SurrogateStorage::get_all_surrogates() {
  const auto* all = co_await objects();
  co_return *all;
}

async::awaitable<json::object> SurrogateStorage::get_storage_stats() {
  const auto* all = co_await objects();
  std::int64_t models = 0;
  // Counts models, not surrogates: two surrogates with 2 and 3 models give total_models 5 and
  // total_surrogates 2.
  for (const auto& [id, s] : *all) models += static_cast<std::int64_t>(s->n_models());
  const std::int64_t next = co_await peek_next_id();
  json::object stats;
  stats["total_surrogates"] = static_cast<std::int64_t>(all->size());
  stats["total_models"] = models;
  stats["next_surrogate_id"] = next;
  co_return stats;
}

}  // namespace tarnova
