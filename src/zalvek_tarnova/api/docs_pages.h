#pragma once
// The interactive documentation pages of development mode: an explorer that
// can send requests (/docs) and a reference page (/redoc), both reading
// /openapi.json. Their scripts and styles are npm packages installed by
// scripts/setup into apidocs/node_modules (an installation carries the few
// files the pages load beside its executable) and served by the service
// itself, so the pages work without a network.
#include <filesystem>
#include <string>

#include "zalvek_tarnova/platform/http/router.h"

namespace tarnova::api {

// Where the npm packages of the pages are installed.
std::filesystem::path docs_assets_dir();

// GET /docs, /redoc and their assets under /docs/assets and /redoc/assets.
// A missing installation is logged once; the pages then load without styles
// and scripts, and the asset paths answer 404.
void register_docs_routes(http::Router& r, const std::string& title,
                          const std::filesystem::path& assets = docs_assets_dir());

}  // namespace tarnova::api
