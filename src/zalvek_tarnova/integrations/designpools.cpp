#include "zalvek_tarnova/integrations/designpools.h"

#include "zalvek_tarnova/integrations/zalvek_bridge.h"
#include "zalvek_tarnova/platform/records.h"

namespace tarnova::integrations {

// Listed ids are floating-point numbers, so each is truncated before the comparison: 7.0 matches
// 7.
std::optional<std::string> run_name(const DesignRuns& runs, std::int64_t runid) {
  for (const auto& r : runs.runs)
    if (truncate_id(r.runid) == runid) return r.name;
  return std::nullopt;
}

std::string design_pool_description(std::int64_t runid) {
  return "Design pool data from ZALVEK run ID " + std::to_string(runid);
}

async::awaitable<NamedPool> read_named_pool(ZalvekClient& client, std::int64_t runid, std::string fallback_name) {
  const DesignRuns runs = co_await client.get_design_pools();
  NamedPool out;
  // The application names its pools as it likes; the data set's name must
  // fit where the stores keep it (with the ellipsis of a cut name).
  out.name = records::fit_stored_name(run_name(runs, runid).value_or(std::move(fallback_name)));
  out.pool = co_await client.get_design_pool_data(runid);
  co_return out;
}

async::awaitable<DataSet> import_design_pool(ZalvekClient& client, std::int64_t runid) {
  std::string fallback = "ZALVEK_DesignPool_" + std::to_string(runid);
  NamedPool named = co_await read_named_pool(client, runid, std::move(fallback));
  co_return zalvek_to_dataset(named.pool, std::move(named.name), design_pool_description(runid));
}

}  // namespace tarnova::integrations
