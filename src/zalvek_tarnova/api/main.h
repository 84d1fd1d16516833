#pragma once
// Application assembly: identity, mode, cross-origin policy, middleware, the
// endpoint groups in their fixed order, the service's own endpoints, the front
// end, and the lifespan (start-up and shutdown sequences).
#include <filesystem>
#include <functional>

#include "zalvek_tarnova/platform/http/app.h"

namespace tarnova::api {

inline constexpr const char* kApiTitle = "ZALVEK Tarnova API";
inline constexpr const char* kApiDescription = "REST API for managing engineering design data";
inline constexpr const char* kApiVersion = "1.0.0";
inline constexpr const char* kPackageVersion = "0.6.10";

// A build with TARNOVA_PRODUCTION runs in production mode, any other in
// development mode, installed or not (the Debian package is a development build).
bool is_production_mode();

// Assembles the application once per process (node discovery runs here) and returns it.
http::Application& create_app();

// Builds a fresh application (tests): the same assembly, with the given mode.
std::unique_ptr<http::Application> build_app(bool production);

// The stores' restoration at start-up (the persistence switch and the
// database itself are storage/db's). Empty until the stores write through.
struct PersistenceHooks {
  std::function<http::awaitable<void>()> restore_storage;
};
PersistenceHooks& persistence_hooks();

}  // namespace tarnova::api
