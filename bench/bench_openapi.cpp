// OpenAPI document cost with 50 registered node types: building the completed
// document (web layer generation, configuration schemas, hoisting), serving
// the cached one, and its size.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench_node_types.h"
#include "zalvek_tarnova/api/main.h"
#include "zalvek_tarnova/api/openapi_document.h"
#include "zalvek_tarnova/nodes/registry.h"
#include "zalvek_tarnova/platform/http/test_client.h"

namespace bench {
// Registers 50 node types that share one configuration record, then times two things on the same
// app: generating the OpenAPI text after a reset, and fetching it through the in-process test
// client. The build loop must come first, since it leaves a finished document behind and records
// the size each served answer is checked against. Early samples of both loops are dropped as
// warm-up.
enum class Scale { linear, log };
}

// Gives the enum its schema name and the text of each value. It has to be declared before
// BenchConfig uses the enum as a field.
template <>
struct tarnova::records::EnumTraits<bench::Scale> {
  static constexpr std::string_view name = "Scale";
  static constexpr std::array values = {std::pair{bench::Scale::linear, std::string_view("linear")},
                                        std::pair{bench::Scale::log, std::string_view("log")}};
};

using namespace tarnova;

namespace {

// Mixes a required number, an optional number, an enum and a list of strings, so the generated
// schemas cover several kinds of field.
struct BenchConfig : ConfigRecord<BenchConfig> {
  double lower = 0.0;
  double upper = 1.0;
  bench::Scale scale = bench::Scale::linear;
  std::vector<std::string> columns;
  static const records::RecordDef<BenchConfig>& record_def() {
    static const auto def = records::RecordDef<BenchConfig>("BenchConfig")
                                .base<NodeConfig>()
                                .field("lower", &BenchConfig::lower, {.required = true, .description = "Lower bound"})
                                .field("upper", &BenchConfig::upper, {.description = "Upper bound"})
                                .field("scale", &BenchConfig::scale, {.description = "Axis scale"})
                                .field("columns", &BenchConfig::columns, {.description = "Columns"});
    return def;
  }
};

// Takes a copy, so the caller's samples keep their order. For an even count it returns the upper
// of the two middle values; an empty vector is not allowed.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double p90(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // With 100 samples this is index 90, the 91st smallest.
  return v[v.size() * 9 / 10];
}

}  // namespace

int main() {
  bench_nodes::register_bench_nodes<BenchConfig>(50);
  auto app = api::build_app(false);
  app->set_request_logging(false);

  std::vector<double> build_us;
  std::size_t bytes = 0;
  for (int i = 0; i < 120; ++i) {
    // Without the reset, passes after the first would time the cached text instead of a build.
    api::reset_openapi_schema();
    auto t0 = std::chrono::steady_clock::now();
    const auto& text = api::openapi_document_text(*app);
    auto t1 = std::chrono::steady_clock::now();
    bytes = text.size();
    // Skips the first 20 passes and keeps 100.
    if (i >= 20) build_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }

  http::TestClient client(*app);
  std::vector<double> serve_us;
  for (int i = 0; i < 220; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = client.get("/openapi.json");
    auto t1 = std::chrono::steady_clock::now();
    // A wrong status or a body of another length ends the run, so the figures never include error
    // answers.
    if (r.status != 200 || r.body.size() != bytes) {
      std::fprintf(stderr, "unexpected answer %d\n", r.status);
      return 1;
    }
    if (i >= 20) serve_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }

  std::printf("OpenAPI document, 50 node types: build median %.0f us, p90 %.0f us; size %zu bytes\n",
              median(build_us), p90(build_us), bytes);
  std::printf("GET /openapi.json (cached): median %.0f us, p90 %.0f us\n", median(serve_us), p90(serve_us));
  return 0;
}
