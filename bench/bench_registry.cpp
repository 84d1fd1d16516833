// Catalogue cost: GET /noderegistry with 50 registered node types builds every
// public description (two schemas, a throwaway configuration and node) per request.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench_node_types.h"
#include "zalvek_tarnova/api/main.h"
#include "zalvek_tarnova/nodes/registry.h"
#include "zalvek_tarnova/platform/http/test_client.h"

using namespace tarnova;

namespace {

// Registers 50 node types with one shared configuration record, builds the app and requests the
// catalogue repeatedly through the in-process test client. Registration comes before the app is
// built and before the first request, so every request sees the full set. Request logging is
// turned off to keep its cost out of the figures, which are the median and the 90th percentile of
// the request times.
struct BenchConfig : ConfigRecord<BenchConfig> {
  double lower = 0.0;
  double upper = 1.0;
  std::vector<std::string> columns;
  static const records::RecordDef<BenchConfig>& record_def() {
    static const auto def = records::RecordDef<BenchConfig>("BenchConfig")
                                .base<NodeConfig>()
                                .field("lower", &BenchConfig::lower, {.required = true, .description = "Lower bound"})
                                .field("upper", &BenchConfig::upper, {.description = "Upper bound"})
                                .field("columns", &BenchConfig::columns, {.description = "Columns"});
    return def;
  }
};

}  // namespace

int main() {
  bench_nodes::register_bench_nodes<BenchConfig>(50);
  auto app = api::build_app(false);
  app->set_request_logging(false);
  http::TestClient client(*app);
  std::vector<double> us;
  std::size_t bytes = 0;
  for (int i = 0; i < 200; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = client.get("/noderegistry");
    auto t1 = std::chrono::steady_clock::now();
    bytes = r.body.size();
    // The first 20 requests are warm-up; 180 samples remain.
    if (i >= 20) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  // The percentiles are picked by position, so the samples must be in order: of 180, index 90 is
  // the median and index 162 the 90th percentile.
  std::sort(us.begin(), us.end());
  std::printf("GET /noderegistry, 50 node types: median %.0f us, p90 %.0f us, body %zu bytes\n", us[us.size() / 2],
              us[us.size() * 9 / 10], bytes);
  return 0;
}
