// libFuzzer target for the design application's replies: arbitrary bytes read
// as the client reads a reply body (the JSON reader, then the list of pools or
// one pool's records), and a pool that passes its checks converted to a data
// set. Whatever the bytes, each step either succeeds or refuses with a
// ValueError; a data set converted back to a pool converts to the same values.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "zalvek_tarnova/integrations/zalvek_bridge.h"
#include "zalvek_tarnova/integrations/zalvek_models.h"
#include "zalvek_tarnova/platform/json.h"
#include "zalvek_tarnova/platform/records.h"

namespace json = tarnova::json;
namespace records = tarnova::records;
namespace zi = tarnova::integrations;

namespace {

bool same_cell(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b;
}

template <class R>
std::optional<R> read(const json::value& doc) {
  try {
    return records::parse<R>(doc);
  } catch (const records::ValidationError&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  json::value doc;
  try {
    doc = json::parse(body);
  } catch (const json::ParseError&) {
    return 0;
  }
  if (const auto runs = read<zi::DesignRuns>(doc))
    for (const auto& r : runs->runs) (void)zi::truncate_id(r.runid);

  const auto pool = read<zi::DesignsOfRun>(doc);
  if (!pool) return 0;
  (void)zi::get_parameter_mapping(*pool);
  (void)zi::validate_zalvek_response(*pool);
  std::optional<tarnova::DataSet> ds;
  try {
    ds.emplace(zi::zalvek_to_dataset(*pool, "pool"));
  } catch (const tarnova::ValueError&) {
    return 0;
  }

  // Back to a pool and again to a data set: the same values, design ids truncated.
  const zi::DesignsOfRun back = zi::dataset_to_zalvek_response(*ds, 1);
  if (!zi::validate_zalvek_response(back)) std::abort();
  const tarnova::DataSet again = zi::zalvek_to_dataset(back, "pool");
  const auto &m = ds->data(), &n = again.data();
  if (m.rows() != n.rows() || m.cols() != n.cols()) std::abort();
  for (Eigen::Index i = 0; i < m.rows(); ++i) {
    if (n(i, 0) != static_cast<double>(zi::truncate_id(m(i, 0)))) std::abort();
    for (Eigen::Index j = 1; j < m.cols(); ++j)
      if (!same_cell(m(i, j), n(i, j))) std::abort();
  }
  return 0;
}
