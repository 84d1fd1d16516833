#pragma once
// The process's data-set and surrogate stores, and the seam through which
// node caches reach them.
#include <memory>

#include "zalvek_tarnova/nodes/cache_storage.h"
#include "zalvek_tarnova/storage/datasets.h"
#include "zalvek_tarnova/storage/surrogates.h"

namespace tarnova {

// Made on first call (evaluating the persistence switch then).
std::shared_ptr<DataSetStorage> get_dataset_storage();
void reset_dataset_storage();
void set_dataset_storage(std::shared_ptr<DataSetStorage> storage);

std::shared_ptr<SurrogateStorage> get_surrogate_storage();
void reset_surrogate_storage();
void set_surrogate_storage(std::shared_ptr<SurrogateStorage> storage);

// What node caches save into (and restore from): these two stores.
std::shared_ptr<NodeCacheStorage> node_cache_storage_over(std::shared_ptr<DataSetStorage> datasets,
                                                          std::shared_ptr<SurrogateStorage> surrogates);

}  // namespace tarnova
