#pragma once
// Registration functions of the endpoint groups, called by the assembly in
// their fixed order.
#include "zalvek_tarnova/platform/http/router.h"

namespace tarnova::api {

void register_noderegistry_routes(http::Router& router);

}  // namespace tarnova::api
