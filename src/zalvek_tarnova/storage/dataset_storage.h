#pragma once
// The process's data-set and surrogate stores, and the seam through which
// node caches reach them.
#include <memory>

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

// Lets node caches save into (and restore from) whichever two stores are
// current at the time of each call.
void attach_node_cache_storage();

}  // namespace tarnova
