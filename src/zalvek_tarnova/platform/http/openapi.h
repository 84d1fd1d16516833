#pragma once
// The machine-readable OpenAPI 3.1 description of an application, generated
// from its route table and the typed records the routes read and answer.
//
// Records are published under #/components/schemas by their own names; the
// nested records and enumerations their JSON Schema collects under $defs
// become components of their own, so every reference the document holds
// points into the components.
#include "zalvek_tarnova/platform/http/app.h"
#include "zalvek_tarnova/platform/json.h"

namespace tarnova::http {

// The document for every route that is not a mount and is included in the
// schema, in registration order, grouped by path.
json::object generate_openapi(const Application& app);

// A record's schema as a component: its nested definitions are added to
// `components` by name and the references to them rewritten accordingly.
json::object record_component(const records::RecordType& record, json::object& components);

}  // namespace tarnova::http
