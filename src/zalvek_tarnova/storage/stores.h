#pragma once
// The stores of the service, and what the start-up sequence asks of them.
#include "zalvek_tarnova/platform/async/async.h"
#include "zalvek_tarnova/storage/dataset_storage.h"
#include "zalvek_tarnova/storage/ui_stores.h"
#include "zalvek_tarnova/storage/workflows.h"

namespace tarnova {

// Makes every store load its table, in the order workflows, data sets, UI
// keys, surrogates. Restoring workflows loads the data sets and surrogates
// their node caches refer to on the way.
async::awaitable<void> restore_stores();

}  // namespace tarnova
