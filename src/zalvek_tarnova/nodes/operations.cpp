/*
 * Matches the endpoints a node type declares with the operations its class offers: one function
 * checks a whole set of declarations and throws at the first mismatch, the other finds the
 * operation for one call on a live node.
 */
#include "zalvek_tarnova/nodes/operations.h"

namespace tarnova {

const NodeOperations& WorkflowNode::get_operations() {
  // A node class that does not hide this static function shares this empty list, where every
  // lookup gives null.
  static const NodeOperations none;
  return none;
}

void check_endpoint_operations(const std::string& node_type, const std::vector<NodeEndpointDefinition>& endpoints,
                               const NodeOperations& ops) {
  for (const auto& e : endpoints) {
    const NodeOperation* op = ops.find(e.handler_name);
    if (!op)
      throw TypeError("Node type '" + node_type + "' declares the endpoint '" + e.path + "' with handler '" +
                      e.handler_name + "', which its class does not offer");
    // The query record wins over the body record, as the endpoint reads it.
    const records::RecordType* declared = e.query_model ? e.query_model : e.request_model;
    // Compares addresses, as invoke_operation does with the input it gets; two nulls match, so an
    // endpoint without records fits an operation without input.
    if (op->input_record != declared) {
      auto name = [](const records::RecordType* r) { return r ? r->name() : std::string("no record"); };
      throw TypeError("Node type '" + node_type + "' declares the endpoint '" + e.path + "' with input " +
                      name(declared) + ", but its handler '" + e.handler_name + "' takes " +
                      name(op->input_record));
    }
  }
}

const NodeOperation* resolve_node_operation(const WorkflowNode& node, const NodeClass& cls,
                                            const std::string& node_type, const std::string& handler_name) {
  // Nodes of derived classes pass; an empty is_instance refuses every node.
  if (!cls.is_instance || !cls.is_instance(node))
    throw ValueError("Node '" + node.node_id + "' is not of type '" + node_type + "'");
  return cls.operations ? cls.operations().find(handler_name) : nullptr;
}

}  // namespace tarnova
