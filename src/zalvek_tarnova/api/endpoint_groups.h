#pragma once
// Registration functions of the endpoint groups, called by the assembly in
// their fixed order.
#include "zalvek_tarnova/api/service_context.h"
#include "zalvek_tarnova/platform/http/router.h"

namespace tarnova::api {

// The {workflow_id} path parameter of the workflow routes.
inline const http::Param kWorkflowId{.name = "workflow_id", .in = http::ParamIn::Path, .required = true};

void register_designpool_routes(http::Router& router, const Context& ctx);
void register_workflow_core_routes(http::Router& router, const Context& ctx);
void register_workflow_node_routes(http::Router& router, const Context& ctx);
void register_workflow_connection_routes(http::Router& router, const Context& ctx);
void register_workflow_document_routes(http::Router& router, const Context& ctx);
void register_workflow_execution_routes(http::Router& router, const Context& ctx);
void register_workflow_surrogate_routes(http::Router& router, const Context& ctx);
void register_workflow_event_routes(http::Router& router, const Context& ctx);
void register_noderegistry_routes(http::Router& router, const Context& ctx);
void register_ui_store_routes(http::Router& router, const Context& ctx);
void register_task_routes(http::Router& router, const Context& ctx);

}  // namespace tarnova::api
