#include "zalvek_tarnova/api/docs_pages.h"

#include "zalvek_tarnova/platform/http/static_files.h"
#include "zalvek_tarnova/platform/logging.h"

// Where the build found the npm packages, and the build tree itself: only an
// executable inside that tree falls back to them.
#ifndef TARNOVA_DOCS_ASSETS_DIR
#define TARNOVA_DOCS_ASSETS_DIR "apidocs/node_modules"
#endif
#ifndef TARNOVA_BUILD_TREE_DIR
#define TARNOVA_BUILD_TREE_DIR ""
#endif
// The copy an installation carries, relative to its bin/ directory: the
// files the pages load, in the packages' own layout.
#ifndef TARNOVA_DOCS_ASSETS_FROM_BIN
#define TARNOVA_DOCS_ASSETS_FROM_BIN "../share/zalvek_tarnova/docs-assets"
#endif

namespace tarnova::api {

namespace fs = std::filesystem;
using http::awaitable;
using http::Request;
using http::Response;

namespace {

// The title goes into HTML text: it is ours, but escaping keeps a title with
// markup characters from breaking the page.
std::string html_escape(std::string_view s) {
  // One pass over the input, so the & of an entity just written is not escaped again: "A&B <1>"
  // becomes "A&amp;B &lt;1&gt;".
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// One page: the common head, then what the page adds to it and its body.
std::string html_page(const std::string& title, std::string_view head, std::string_view body) {
  // Only the title is escaped; head and body go in as they are and must already be valid markup.
  std::string out = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>)";
  out += html_escape(title);
  out += "</title>\n<link rel=\"icon\" type=\"image/png\" href=\"/docs/assets/favicon-32x32.png\">\n";
  out += head;
  out += "</head>\n<body>\n";
  out += body;
  out += "</body>\n</html>\n";
  return out;
}

std::string explorer_page(const std::string& title) {
  // validatorUrl null: the explorer would otherwise send the document to an
  // outside validation service.
  return html_page(title + " - Swagger UI",
                   R"(<link rel="stylesheet" type="text/css" href="/docs/assets/swagger-ui.css">
)",
                   R"(<div id="swagger-ui"></div>
<script src="/docs/assets/swagger-ui-bundle.js"></script>
<script>
window.ui = SwaggerUIBundle({
  url: "/openapi.json",
  dom_id: "#swagger-ui",
  layout: "BaseLayout",
  deepLinking: true,
  showExtensions: true,
  showCommonExtensions: true,
  validatorUrl: null,
  presets: [SwaggerUIBundle.presets.apis]
});
</script>
)");
}

std::string reference_page(const std::string& title) {
  return html_page(title + " - ReDoc", "<style>body { margin: 0; padding: 0; }</style>\n",
                   R"(<div id="redoc-container"></div>
<script src="/redoc/assets/redoc.standalone.js"></script>
<script>
Redoc.init("/openapi.json", {}, document.getElementById("redoc-container"));
</script>
)");
}

http::Handler page(std::string html) {
  // Copies of the handler share one page text. The pointer is a capture and lives in the handler
  // object, not in the coroutine frame, so the handler must outlive the call it is answering.
  auto text = std::make_shared<const std::string>(std::move(html));
  return [text](Request&) -> awaitable<Response> { co_return Response::text(200, *text, "text/html; charset=utf-8"); };
}

}  // namespace

fs::path docs_assets_dir() {
  // The installed copy beside the executable wins; the checkout's packages
  // serve only an executable of the build tree, so that an installation never
  // depends on the checkout it was built from staying where it was.
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::path(TARNOVA_DOCS_ASSETS_DIR);
  const fs::path installed = (exe.parent_path() / TARNOVA_DOCS_ASSETS_FROM_BIN).lexically_normal();
  if (fs::is_directory(installed, ec)) return installed;
  const fs::path tree = fs::weakly_canonical(fs::path(TARNOVA_BUILD_TREE_DIR), ec);
  const fs::path inside = exe.parent_path().lexically_relative(tree);
  const bool in_build_tree = !ec && !tree.empty() && !inside.empty() && *inside.begin() != "..";
  return in_build_tree ? fs::path(TARNOVA_DOCS_ASSETS_DIR) : installed;
}

void register_docs_routes(http::Router& r, const std::string& title, const fs::path& assets) {
  const fs::path explorer = assets / "swagger-ui-dist";
  const fs::path reference = assets / "redoc" / "bundles";
  std::error_code ec;
  if (!fs::is_regular_file(explorer / "swagger-ui-bundle.js", ec) ||
      !fs::is_regular_file(reference / "redoc.standalone.js", ec))
    logging::get_logger("zalvek_tarnova.api.main")
        .warning("Documentation page assets not found in " + assets.string() +
                 " - /docs and /redoc will load without their scripts and styles (in a build tree, scripts/setup "
                 "installs them; an installation carries them)");

  r.add("GET", "/docs", {}, {.summary = "Swagger UI", .include_in_schema = false}, page(explorer_page(title)));
  r.add("GET", "/redoc", {}, {.summary = "ReDoc", .include_in_schema = false}, page(reference_page(title)));
  r.mount("/docs/assets", http::static_directory(explorer, false));
  r.mount("/redoc/assets", http::static_directory(reference, false));
}

}  // namespace tarnova::api
