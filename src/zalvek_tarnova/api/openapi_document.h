#pragma once
// Completes the application's OpenAPI document with what the web layer
// cannot know: the configuration records of the node types, which are
// plug-ins. Their schemas become components, the nested definitions they
// carry are hoisted beside them, and NodeResponse.config becomes a choice
// among them with a node type to schema mapping.
#include <string>

#include "zalvek_tarnova/platform/http/app.h"
#include "zalvek_tarnova/platform/json.h"

namespace tarnova::api {

// The completed document of `app`. Built on the first call and kept with the
// application: node types never change once discovery has run.
const json::object& customize_openapi_schema(const http::Application& app);

// The cached document as JSON text, as served.
const std::string& openapi_document_text(const http::Application& app);

// Forgets every application's document: each is rebuilt on its next use
// (after routes or node types were added).
void reset_openapi_schema();

// Moves every nested $defs of the component schemas into the components,
// named "{Component}_{Definition}", and points the references at them.
// Works in place and returns the same document.
json::object& hoist_nested_defs(json::object& openapi_schema);

}  // namespace tarnova::api
