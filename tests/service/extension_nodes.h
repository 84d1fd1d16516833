#pragma once
// Node types with extra endpoints: one operation of each handler kind, a
// type whose identifier makes its route collide with a fixed one, and a type
// whose operations fail.
#include "zalvek_tarnova/api/main.h"
#include "zalvek_tarnova/nodes/operations.h"
#include "zalvek_tarnova/nodes/registry.h"
#include "zalvek_tarnova/platform/async/async.h"
#include "zalvek_tarnova/workflow/graph.h"

namespace tarnova::extension_nodes {

struct RepeatQuery {
  std::string word;
  std::int64_t times = 1;
  bool shout = false;
  static const records::RecordDef<RepeatQuery>& record_def() {
    static const auto def = records::RecordDef<RepeatQuery>("RepeatQuery")
                                .field("word", &RepeatQuery::word, {.required = true, .description = "Word to repeat"})
                                .field("times", &RepeatQuery::times)
                                .field("shout", &RepeatQuery::shout);
    return def;
  }
};

struct TotalRequest {
  std::vector<double> values;
  static const records::RecordDef<TotalRequest>& record_def() {
    static const auto def =
        records::RecordDef<TotalRequest>("TotalRequest").field("values", &TotalRequest::values, {.required = true});
    return def;
  }
};

struct ProbeAnswer {
  std::string text;
  double value = 0.0;
  static const records::RecordDef<ProbeAnswer>& record_def() {
    static const auto def = records::RecordDef<ProbeAnswer>("ProbeAnswer")
                                .field("text", &ProbeAnswer::text, {.required = true})
                                .field("value", &ProbeAnswer::value, {.required = true});
    return def;
  }
};

class ProbeNode : public WorkflowNode {
 public:
  using WorkflowNode::WorkflowNode;
  PortSchema get_input_schema() const override { return {}; }
  PortSchema get_output_schema() const override { return {{"output", port::Any()}}; }

  // Query kind, synchronous.
  ProbeAnswer repeat(const RepeatQuery& q) {
    ProbeAnswer a;
    for (std::int64_t i = 0; i < q.times; ++i) a.text += q.shout ? "HEY" : q.word;
    a.value = static_cast<double>(q.times);
    return a;
  }
  // Body kind, waits, and takes the workflow.
  awaitable<ProbeAnswer> total(const TotalRequest& body, WorkflowGraph& workflow) {
    co_await async::sleep_for(std::chrono::milliseconds(1));
    ProbeAnswer a;
    a.text = workflow.metadata.name + "/" + node_id;
    for (double v : body.values) a.value += v;
    co_return a;
  }
  // No input; plain JSON.
  json::value state() { return json::object{{"node_id", node_id}, {"calls", ++calls}}; }
  // Fits the declared record once read through it (the surplus member goes).
  json::value loose() { return json::object{{"text", "loose"}, {"value", 2}, {"surplus", true}}; }

  static std::vector<NodeEndpointDefinition> get_custom_endpoints() {
    std::vector<NodeEndpointDefinition> out = {
        {.path = "repeat", .method = "get", .handler_name = "repeat", .response_model = &ProbeAnswer::record_def(),
         .query_model = &RepeatQuery::record_def()},
        {.path = "total",
         .method = "post",
         .handler_name = "total",
         .response_model = &ProbeAnswer::record_def(),
         .request_model = &TotalRequest::record_def(),
         .summary = "Sum the values",
         .description = "Adds the values up.",
         .tags = {"Probe", "Sums"}},
        {.path = "state", .method = "GET", .handler_name = "state"},
        {.path = "loose", .method = "GET", .handler_name = "loose", .response_model = &ProbeAnswer::record_def()},
    };
    // A declaration that came without its operation, as from a stale build.
    if (declare_missing) out.push_back({.path = "gone", .method = "GET", .handler_name = "gone"});
    return out;
  }
  static const NodeOperations& get_operations() {
    static const NodeOperations ops{TARNOVA_NODE_OPERATION(ProbeNode, repeat), TARNOVA_NODE_OPERATION(ProbeNode, total),
                                    TARNOVA_NODE_OPERATION(ProbeNode, state), TARNOVA_NODE_OPERATION(ProbeNode, loose)};
    return ops;
  }

  inline static bool declare_missing = false;
  std::int64_t calls = 0;

 protected:
  awaitable<NodeOutputs> _execute_impl(const NodeInputs&) override { co_return NodeOutputs{}; }
};

// Registered under a key of its own; passes the probe routes' type check.
class ProbeChildNode : public ProbeNode {
 public:
  using ProbeNode::ProbeNode;
};

// Registered as "nodes": its route has the shape of a fixed node route.
class ShadowNode : public ProbeNode {
 public:
  using ProbeNode::ProbeNode;
  json::value shadow() { return json::object{{"shadow", true}}; }
  static std::vector<NodeEndpointDefinition> get_custom_endpoints() {
    return {{.path = "outputs", .method = "GET", .handler_name = "shadow"},
            {.path = "shadow", .method = "GET", .handler_name = "shadow"}};
  }
  static const NodeOperations& get_operations() {
    static const NodeOperations ops{TARNOVA_NODE_OPERATION(ShadowNode, shadow)};
    return ops;
  }
};

// Operations that fail.
class FaultyNode : public ProbeNode {
 public:
  using ProbeNode::ProbeNode;
  // An error with a status of its own still becomes the route's 500.
  json::value fail() { throw NotFoundError("boom"); }
  // Does not fit the declared record.
  json::value misfit() { return json::object{{"text", 5}}; }
  static std::vector<NodeEndpointDefinition> get_custom_endpoints() {
    return {{.path = "fail", .method = "POST", .handler_name = "fail"},
            {.path = "misfit", .method = "GET", .handler_name = "misfit", .response_model = &ProbeAnswer::record_def()}};
  }
  static const NodeOperations& get_operations() {
    static const NodeOperations ops{TARNOVA_NODE_OPERATION(FaultyNode, fail), TARNOVA_NODE_OPERATION(FaultyNode, misfit)};
    return ops;
  }
};

// No extra endpoints.
class PlainNode : public WorkflowNode {
 public:
  using WorkflowNode::WorkflowNode;
  PortSchema get_input_schema() const override { return {}; }
  PortSchema get_output_schema() const override { return {{"output", port::Any()}}; }

 protected:
  awaitable<NodeOutputs> _execute_impl(const NodeInputs&) override { co_return NodeOutputs{}; }
};

inline NodeMetadata metadata(std::string key) {
  NodeMetadata m;
  m.node_type = key;
  m.name = key;
  m.description = "A test node";
  m.group = NodeGroup::UTILITIES;
  return m;
}

// Registers probe, probe_child, nodes and plain.
inline void register_all(NodeRegistry& reg) {
  reg.register_node("probe", node_class<ProbeNode>("ProbeNode"), config_class<NodeConfig>(), metadata("probe"));
  reg.register_node("probe_child", node_class<ProbeChildNode>("ProbeChildNode"), config_class<NodeConfig>(),
                    metadata("probe_child"));
  reg.register_node("nodes", node_class<ShadowNode>("ShadowNode"), config_class<NodeConfig>(), metadata("nodes"));
  reg.register_node("plain", node_class<PlainNode>("PlainNode"), config_class<NodeConfig>(), metadata("plain"));
}

inline void register_faulty(NodeRegistry& reg) {
  reg.register_node("faulty", node_class<FaultyNode>("FaultyNode"), config_class<NodeConfig>(), metadata("faulty"));
}

// The application, assembled while the probe type also declares "gone",
// whose operation its class does not have.
inline std::unique_ptr<http::Application> build_app_with_stale_declaration() {
  ProbeNode::declare_missing = true;
  auto app = api::build_app(false);
  ProbeNode::declare_missing = false;
  return app;
}

}  // namespace tarnova::extension_nodes
