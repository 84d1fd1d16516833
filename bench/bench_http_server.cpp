// The real HTTP server with the service's middleware chain (cross-origin
// layer, request logging) and one trivial JSON route, GET /bench, for load
// generators: `bench_http_server PORT`. Logging is set up as the service does
// it (LOG_LEVEL, LOG_FORMAT, LOG_FILE); redirect standard output to a file.
#include <cstdio>
#include <cstdlib>

#include "zalvek_tarnova/platform/http/server.h"
#include "zalvek_tarnova/platform/logging.h"

using namespace tarnova;
using namespace tarnova::http;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  logging::setup_logging();

  Application app;
  app.set_cors(CorsPolicy::from_setting("*"));
  app.set_request_logging(true);
  app.router().add("GET", "/bench", {}, {}, [](Request&) -> awaitable<Response> {
    co_return Response::json_text(200, R"({"ok":true})");
  });

  ServerOptions opt = ServerOptions::from_environment();
  opt.port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  Server server(app, opt);
  server.bind();
  server.run();
  return 0;
}
