/*
 * Checks the documentation pages by sending requests to an application through a test client. The
 * first test reads the asset links out of each page, fetches them from the service and compares
 * the bytes with the installed files. The second expects the pages and assets to be gone in
 * production mode, and the third registers the routes on a bare application with a missing
 * directory and reads the captured log.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "zalvek_tarnova/api/docs_pages.h"
#include "zalvek_tarnova/api/main.h"
#include "zalvek_tarnova/platform/http/app.h"
#include "zalvek_tarnova/platform/http/test_client.h"

using namespace tarnova;

namespace {

// Every script, style sheet and icon that a page loads from the service.
std::vector<std::string> local_assets(const std::string& html) {
  std::vector<std::string> out;
  // Group 1 is the path. Only double-quoted values that begin with a slash match, so
  // `href="/docs/assets/a.css"` is taken and `href="a.css"` is not.
  static const std::regex attr(R"re((?:src|href)="(/[^"]*)")re");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), attr); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1].str());
  return out;
}

// The installed file that an asset path names.
std::filesystem::path installed_file(const std::string& asset) {
  const auto root = api::docs_assets_dir();
  // `/redoc/assets/redoc.standalone.js` becomes `redoc/bundles/redoc.standalone.js` under the
  // root.
  for (const auto& [prefix, dir] : {std::pair{std::string("/docs/assets/"), root / "swagger-ui-dist"},
                                    std::pair{std::string("/redoc/assets/"), root / "redoc" / "bundles"}})
    if (asset.rfind(prefix, 0) == 0) return dir / asset.substr(prefix.size());
  // Marks the test as failed but lets it run on, so a path must still be returned.
  ADD_FAILURE() << asset << " is not an asset path";
  return {};
}

std::string file_text(const std::filesystem::path& p) {
  // Binary mode keeps line ends as they are, for the byte comparison. A file that cannot be opened
  // gives an empty string.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string content_type(const http::TestResponse& r) { return std::string(r.headers.get("content-type").value_or("")); }

}  // namespace

TEST(DocsPages, DevelopmentModeServesBothPagesWithTheirAssetsFromTheService) {
  auto app = api::build_app(false);
  http::TestClient c(*app);
  const std::map<std::string, std::string> type_by_extension = {
      {".js", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"}, {".png", "image/png"}};

  for (const std::string page : {"/docs", "/redoc"}) {
    SCOPED_TRACE(page);
    auto r = c.get(page);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(content_type(r), "text/html; charset=utf-8");
    EXPECT_NE(r.body.find("\"/openapi.json\""), std::string::npos);
    // Nothing comes from another host: the pages must work without a network.
    EXPECT_EQ(r.body.find("http://"), std::string::npos);
    EXPECT_EQ(r.body.find("https://"), std::string::npos);

    auto assets = local_assets(r.body);
    // Without this, a page with no local links would pass the loop below unchecked.
    ASSERT_FALSE(assets.empty());
    std::set<std::string> extensions;
    for (const auto& a : assets) {
      SCOPED_TRACE(a);
      auto asset = c.get(a);
      ASSERT_EQ(asset.status, 200) << "run scripts/setup to install the npm packages of apidocs/";
      // The extension starts at the last dot. `at` below throws for one that is not in the map, so
      // a new kind of asset needs an entry there.
      const std::string ext = a.substr(a.rfind('.'));
      extensions.insert(ext);
      EXPECT_EQ(content_type(asset), type_by_extension.at(ext));
      EXPECT_EQ(asset.body, file_text(installed_file(a)));
    }
    EXPECT_TRUE(extensions.contains(".js"));
  }
  EXPECT_EQ(c.get("/openapi.json").status, 200);
  EXPECT_EQ(c.get("/docs/assets/no-such-file.js").status, 404);
  // Dot segments, plain here and percent-encoded in the next request, must not lead out of the
  // asset directories.
  EXPECT_EQ(c.get("/docs/assets/../../package.json").status, 404);
  EXPECT_EQ(c.get("/docs/assets/%2e%2e/redoc/package.json").status, 404);
  // The path is known but the method is not, hence 405 and not 404.
  EXPECT_EQ(c.post("/docs").status, 405);
}

TEST(DocsPages, ProductionModeServesNeitherPageNorAssets) {
  auto app = api::build_app(true);
  http::TestClient c(*app);
  for (const char* path : {"/docs", "/redoc", "/docs/assets/swagger-ui-bundle.js", "/redoc/assets/redoc.standalone.js"})
    EXPECT_EQ(c.get(path).status, 404) << path;
  EXPECT_EQ(c.get("/openapi.json").status, 200);
}

TEST(DocsPages, MissingInstallationIsReportedAndThePagesStillAnswer) {
  // Set up before the routes are registered, so that a warning given during registration is caught
  // too.
  test_support::LogCapture logs;
  http::Application app;
  api::register_docs_routes(app.router(), "T<&>", "/nonexistent/apidocs/node_modules");
  http::TestClient c(app);
  auto page = c.get("/docs");
  EXPECT_EQ(page.status, 200);
  // The title is escaped for HTML: `T<&>` must appear as `T&lt;&amp;&gt;`.
  EXPECT_NE(page.body.find("<title>T&lt;&amp;&gt; - Swagger UI</title>"), std::string::npos);
  EXPECT_EQ(c.get("/docs/assets/swagger-ui-bundle.js").status, 404);
  std::vector<std::string> warnings;
  for (const auto& rec : logs.records)
    if (rec.level == logging::Level::Warning) warnings.push_back(rec.message);
  // One warning in all, although a page and an asset have been requested by now.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("/nonexistent/apidocs/node_modules"), std::string::npos);
}
