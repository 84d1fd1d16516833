/*
 * Answers read-only questions about the registered node types over HTTP: a grouped list with
 * optional search, the types of each group, a filter on input types, and one type's public
 * information or configuration schema. Handlers reach the registry through the context they
 * captured and turn its entries into records; the same record definitions write the answers and
 * describe them in the routes. The list and filter endpoints both finish in grouped(), so they
 * share one answer shape. The two single-type endpoints ask contains() first and answer 404 before
 * they call a getter.
 */
#include "zalvek_tarnova/api/noderegistry.h"

#include "zalvek_tarnova/api/endpoint_groups.h"
#include "zalvek_tarnova/platform/http/router.h"
#include "zalvek_tarnova/platform/logging.h"

namespace tarnova::api {

using http::awaitable;
using http::Param;
using http::ParamIn;
using http::ParamKind;
using http::Request;
using http::Response;

// The definition is built on the first call and lives as long as the process, so the routes can
// keep its address.
const records::RecordDef<GroupedNodeRegistry>& GroupedNodeRegistry::record_def() {
  static const auto def = records::RecordDef<GroupedNodeRegistry>("GroupedNodeRegistry",
                                                                  "Node registry information grouped by category.")
                              .field("groups", &GroupedNodeRegistry::groups,
                                     {.required = true, .description = "Nodes grouped by category"});
  return def;
}

GroupedNodeRegistry GroupedNodeRegistry::from(const std::vector<NodeRegistryInfo>& infos) {
  GroupedNodeRegistry g;
  // Indexing creates a group's list when its first node arrives, so a group without nodes is
  // absent from the answer, not empty. Nodes from groups A, B, A give A with two entries and B
  // with one.
  for (const auto& info : infos) g.groups[records::to_text(info.group)].push_back(info);
  return g;
}

std::vector<std::string> NodeGroupsResponse::types_in(NodeGroup group) const {
  // A linear scan that returns a copy of the first match; a second entry for the same group would
  // not be reached.
  for (const auto& [g, types] : groups)
    if (g == group) return types;
  return {};
}

const records::RecordDef<NodeGroupsResponse>& NodeGroupsResponse::record_def() {
  static const auto def = [] {
    records::RecordDef<NodeGroupsResponse> d("NodeGroupsResponse",
                                             "Every node group with the node types registered in it.");
    // The groups are data, not struct members, so each one is added as a computed member that
    // calls types_in(). A new group in all_node_groups() therefore appears in the answer and in
    // its schema without a change here.
    for (const NodeGroup group : all_node_groups()) {
      const std::string text(records::to_text(group));
      // The lambda copies `group` because it outlives the loop. The result of computed() is
      // dropped and `d` is used again, so the loop relies on the call changing `d` itself.
      std::move(d).computed<std::vector<std::string>>(
          text, [group](const NodeGroupsResponse& r) { return r.types_in(group); },
          {.description = "Node types of the group " + text + ", in the order they were registered",
           .always_written = true});
    }
    return d;
  }();
  return def;
}

namespace {

std::string lower(std::string_view s) {
  std::string r(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which bytes above 127 can give where char is signed. Letters are folded byte
  // by byte, so multi-byte UTF-8 letters are not matched across case.
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

Response grouped(const std::vector<NodeRegistryInfo>& infos) {
  return Response::json_text(200, records::to_text(GroupedNodeRegistry::from(infos)));
}

// Allowed values of the `group` query parameter, taken from the same list that names the members
// of NodeGroupsResponse, so the two stay in step.
std::vector<std::string> group_labels() {
  std::vector<std::string> out;
  for (auto g : all_node_groups()) out.emplace_back(records::to_text(g));
  return out;
}

Response not_in_registry(const std::string& node_type) {
  return Response::detail(404, "Node type '" + node_type + "' not found in registry");
}

}  // namespace

// Each handler copies the shared pointer, which keeps the context alive as long as its route. A
// coroutine lambda reads its captures from the lambda object, so the router must keep a handler in
// place until its answer is complete.
void register_noderegistry_routes(http::Router& r, const Context& ctx) {
  const std::vector<std::string> tags{"noderegistry"};

  r.add("GET", "/noderegistry",
        {{.name = "group",
          .description = "Filter by node group",
          .enum_values = group_labels(),
          .enum_name = "NodeGroup"},
         {.name = "query", .description = "Search query for name, description or node type"},
         {.name = "tags", .repeated = true, .description = "Filter by tags"}},
        {.tags = tags,
         .summary = "Get Node Registry",
         .description = "List the registered node types, grouped by category, optionally searched.",
         .response = &GroupedNodeRegistry::record_def()},
        [ctx](Request& req) -> awaitable<Response> {
          auto& reg = ctx->registry;
          std::optional<NodeGroup> group;
          // The string test comes first because get_string() is meant for a string value; without
          // one, `group` stays empty and is passed on that way.
          if (req.param("group").is_string())
            group = records::from_text<NodeGroup>(std::string_view(req.param("group").get_string()));
          std::string query = req.param_text("query");
          auto tag_list = req.param_list("tags");
          // A group by itself is not a search: it goes to list_public_nodes(). As soon as there is
          // a query or a tag, search_nodes() gets all three conditions.
          if (!query.empty() || !tag_list.empty())
            co_return grouped(reg.search_nodes(query, group, tag_list));
          co_return grouped(reg.list_public_nodes(group));
        });

  r.add("GET", "/noderegistry/groups/list", {},
        {.tags = tags,
         .summary = "List Node Groups",
         .description = "Every node group with the node types registered in it.",
         .response = &NodeGroupsResponse::record_def()},
        [ctx](Request&) -> awaitable<Response> {
          co_return Response::json_text(200,
                                        records::to_text(NodeGroupsResponse{ctx->registry.get_nodes_by_group()}));
        });

  r.add("GET", "/noderegistry/filter/by-input-type",
        {{.name = "input_type", .required = true, .description = "Input type to filter by"}},
        {.tags = tags,
         .summary = "Filter Nodes By Input Type",
         .description = "Node types with an input whose type contains the given text.",
         .response = &GroupedNodeRegistry::record_def()},
        [ctx](Request& req) -> awaitable<Response> {
          // Both sides are lowered, so "float" finds an input of type "List[Float]". An empty text
          // is found in each string, so it keeps every node that has at least one input.
          std::string wanted = lower(req.param_text("input_type"));
          std::vector<NodeRegistryInfo> keep;
          for (auto& info : ctx->registry.list_public_nodes()) {
            // One flag per node, so a node with several matching inputs is kept once, and a node
            // without inputs is left out.
            bool match = false;
            for (const auto& [k, text] : info.input_schema)
              if (lower(text).find(wanted) != std::string::npos) match = true;
            // The entry is moved out of the list being walked, so list_public_nodes() has to
            // return a list of its own and not the registry's storage.
            if (match) keep.push_back(std::move(info));
          }
          co_return grouped(keep);
        });

  r.add("GET", "/noderegistry/{node_type}", {},
        {.tags = tags,
         .summary = "Get Node Info",
         .description = "Public information about one node type.",
         .response = &NodeRegistryInfo::record_def(),
         .errors = {{404, "Node type not found"}}},
        [ctx](Request& req) -> awaitable<Response> {
          std::string node_type = req.param_text("node_type");
          auto& reg = ctx->registry;
          if (!reg.contains(node_type)) co_return not_in_registry(node_type);
          co_return Response::json_text(200, records::to_text(reg.get_public_node_info(node_type)));
        });

  r.add("GET", "/noderegistry/{node_type}/schema", {},
        {.tags = tags,
         .summary = "Get Node Config Schema",
         .description = "The JSON Schema of the node type's configuration.",
         // The answer is itself a JSON Schema document, whose members are
         // those of the node type's own configuration record.
         .response_schema = json::object{{"additionalProperties", true},
                                         {"description",
                                          "A JSON Schema: the node type's configuration record, its nested "
                                          "definitions under $defs"},
                                         {"title", "Node Config Schema"},
                                         {"type", "object"}},
         .errors = {{404, "Node type not found"}, {500, "Schema generation failed"}}},
        [ctx](Request& req) -> awaitable<Response> {
          std::string node_type = req.param_text("node_type");
          auto& reg = ctx->registry;
          if (!reg.contains(node_type)) co_return not_in_registry(node_type);
          // Holds the message beyond the handler: e.what() belongs to the exception, which ends
          // with the catch block, while the 500 answer is made after it.
          std::string failure;
          try {
            co_return Response::json(200, reg.get_config_class(node_type).json_schema());
          } catch (const std::exception& e) {
            failure = e.what();
          }
          co_return Response::detail(500, "Failed to generate schema: " + failure);
        });
}

}  // namespace tarnova::api
