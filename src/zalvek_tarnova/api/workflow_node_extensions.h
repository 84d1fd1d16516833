#pragma once
// The extra endpoints that node types declare, one route per declaration
// under /workflows/{workflow_id}/{node_type}/{node_id}/{path}. Built once at
// assembly from the registry as it is then, and registered after every fixed
// route so that a fixed route of the same shape wins.
#include "zalvek_tarnova/api/service_context.h"
#include "zalvek_tarnova/platform/http/router.h"

namespace tarnova::api {

// A new router holding the routes of every node type that declares
// endpoints, over the context's parts; without one, over the parts installed now.
http::Router create_node_extensions_router(const Context& ctx);
http::Router create_node_extensions_router();
http::Router get_router();

// Adds those routes to `router`, after what it holds; one that a route it
// holds shadows is left out of the published description.
void register_node_extension_routes(http::Router& router, const Context& ctx);

}  // namespace tarnova::api
