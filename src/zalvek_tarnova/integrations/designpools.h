#pragma once
// Reading a design pool of the application as a data set: the two calls
// (the listing for the pool's name, then the pool) and the conversion, shared
// by the proxy endpoints and the import node.
#include <cstdint>
#include <optional>
#include <string>

#include "zalvek_tarnova/integrations/zalvek_client.h"
#include "zalvek_tarnova/models/dataset.h"

namespace tarnova::integrations {

// The name of the first run whose id, truncated, equals `runid`.
std::optional<std::string> run_name(const DesignRuns& runs, std::int64_t runid);

// "Design pool data from ZALVEK run ID {runid}"
std::string design_pool_description(std::int64_t runid);

// The pool and its name from the listing (or `fallback_name` when the listing
// has no such run). The listing is read first, the pool after it has answered.
struct NamedPool {
  std::string name;
  DesignsOfRun pool;
};
async::awaitable<NamedPool> read_named_pool(ZalvekClient& client, std::int64_t runid, std::string fallback_name);

// The pool as a data set named from the listing, or "ZALVEK_DesignPool_{runid}".
async::awaitable<DataSet> import_design_pool(ZalvekClient& client, std::int64_t runid);

}  // namespace tarnova::integrations
