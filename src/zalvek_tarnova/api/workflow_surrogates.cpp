// The service-wide listing of surrogate nodes, for clients that pick a trained
// model by the evaluation it predicts.
#include <algorithm>

#include "zalvek_tarnova/api/endpoint_groups.h"
#include "zalvek_tarnova/api/workflow_dependencies.h"
#include "zalvek_tarnova/nodes/machine_learning/surrogate_base/node_base.h"

namespace tarnova::api {

using http::Param;
using http::ParamIn;
using http::ParamKind;
using http::Request;
using http::Response;

// The handler keeps its own copy of `ctx`, because it runs for each request after this
// registration call has returned.
void register_workflow_surrogate_routes(http::Router& r, const Context& ctx) {
  const Param evaluation_dbid{.name = "evaluation_dbid",
                              .in = ParamIn::Query,
                              .kind = ParamKind::Integer,
                              .required = false,
                              .description = "Filter by evaluation parameter ZALVEK dbid"};
  r.add("GET", "/surrogates/list", {evaluation_dbid},
        {.tags = {"Surrogates"},
         .summary = "List Surrogates",
         .description = "Every surrogate node of every workflow, trained or not, with the evaluations it is "
                        "configured for.",
         .response_schema = array_schema("SurrogateNodeInfo"),
         .schema_records = {&SurrogateNodeInfo::record_def()}},
        [ctx](Request& req) -> awaitable<Response> {
          std::optional<std::int64_t> wanted;
          // An absent parameter leaves `wanted` empty, which lists every surrogate; 0 is therefore
          // an ordinary filter value and does not mean "no filter".
          if (!req.param("evaluation_dbid").is_null()) wanted = req.param_int("evaluation_dbid");
          std::vector<SurrogateNodeInfo> listed;
          // This is the handler's one suspension, and it ends before the first node is looked at,
          // so the walk below runs through without yielding to other tasks.
          for (const WorkflowPtr& workflow : co_await ctx->engine->all_workflows()) {
            for (const auto& [node_id, node] : workflow->nodes) {
              // The cast to the common base picks out surrogates of every kind; other nodes, and a
              // null node pointer, give null and are skipped.
              const auto* surrogate = dynamic_cast<const surrogate_base::SurrogateBaseNode*>(node.get());
              if (!surrogate) continue;
              SurrogateNodeInfo info;
              info.evaluation_parameters = surrogate->listed_evaluation_parameters();
              // With `wanted` 7, a node configured for 3 and 7 is listed and one for 3 alone is
              // not. A node with no evaluations is dropped too, since none_of is true for an empty
              // range.
              if (wanted && std::none_of(info.evaluation_parameters.begin(), info.evaluation_parameters.end(),
                                         [&](const EvaluationParameterInfo& e) { return e.dbid == wanted; }))
                continue;
              info.workflow_id = workflow->workflow_id;
              info.workflow_name = workflow->metadata.name;
              info.node_id = node_id;
              info.node_name = node->config ? node->config->name : std::string();
              info.surrogate_type = node->node_type.value_or("unknown");
              info.status = std::string(records::to_text(node->status));
              listed.push_back(std::move(info));
            }
          }
          // The explicit return type makes the projection hand back a reference; plain `auto`
          // would copy each record.
          co_return list_answer<SurrogateNodeInfo>(listed, [](const SurrogateNodeInfo& s) -> const auto& { return s; });
        });
}

}  // namespace tarnova::api
