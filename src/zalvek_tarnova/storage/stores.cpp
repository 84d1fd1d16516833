/*
 * Loads each store at start-up by awaiting one listing after another, and owns the single health
 * record for the process.
 */
#include "zalvek_tarnova/storage/stores.h"
#include "zalvek_tarnova/storage/health.h"

namespace tarnova {

async::awaitable<void> restore_stores() {
  // The returned ids are dropped; only the load behind each listing counts.
  auto workflows = get_workflow_storage();
  co_await workflows->list_workflows();
  auto datasets = get_dataset_storage();
  co_await datasets->list_datasets();
  auto ui = get_ui_store_storage();
  co_await ui->list_ui_keys();
  auto surrogates = get_surrogate_storage();
  co_await surrogates->list_surrogates();
}

}  // namespace tarnova

namespace tarnova {

StoreHealth& store_health() {
  static StoreHealth health;
  return health;
}

}  // namespace tarnova
