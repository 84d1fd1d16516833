#pragma once
// What node code may see of the workflow a node belongs to. The workflow
// layer's graph implements it; node types below that layer (their extra
// endpoints, for example) look up their neighbours through it.
#include <string>

namespace tarnova {

class WorkflowNode;

class WorkflowView {
 public:
  virtual ~WorkflowView() = default;
  // The node of that id in the workflow, or null.
  virtual WorkflowNode* find_node(const std::string& node_id) const = 0;
  virtual const std::string& workflow_name() const = 0;
};

}  // namespace tarnova
