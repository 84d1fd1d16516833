#pragma once
// Node types with ports chosen by the test, and ones whose schemas cannot be
// read, for the schema analyzer and connection validator tests.
#include <memory>
#include <stdexcept>
#include <string>

#include "zalvek_tarnova/nodes/node_base.h"
#include "zalvek_tarnova/platform/errors.h"
#include "zalvek_tarnova/platform/json.h"

namespace tarnova::validator_test {

inline std::shared_ptr<const NodeConfig> plain_config(std::string name = "n") {
  auto c = std::make_shared<NodeConfig>();
  c->name = std::move(name);
  return c;
}

// A node whose input and output ports the test sets.
class PortNode : public WorkflowNode {
 public:
  PortNode(std::string id, PortSchema in, PortSchema out)
      : WorkflowNode(std::move(id), plain_config()), input_schema(std::move(in)), output_schema(std::move(out)) {}
  PortSchema input_schema;
  PortSchema output_schema;

  PortSchema get_input_schema() const override { return input_schema; }
  PortSchema get_output_schema() const override { return output_schema; }

 protected:
  awaitable<NodeOutputs> _execute_impl(const NodeInputs&) override { co_return NodeOutputs{}; }
};

// Its output ports cannot be named: a plug-in whose declaration is broken.
class BrokenOutputNode : public PortNode {
 public:
  BrokenOutputNode(std::string id, PortSchema in) : PortNode(std::move(id), std::move(in), {}) {}
  PortSchema get_output_schema() const override { throw ValueError("output ports unavailable"); }
};

class BrokenInputNode : public PortNode {
 public:
  BrokenInputNode(std::string id, PortSchema out) : PortNode(std::move(id), {}, std::move(out)) {}
  PortSchema get_input_schema() const override { throw std::runtime_error("input ports unavailable"); }
};

// A plug-in's own record type that derives from DataSet.
inline PortType derived_dataset() {
  register_named_type("DerivedDataSet", "DataSet");
  return PortType::named("DerivedDataSet");
}

// The List-declared spelling of a list generic.
inline PortType List_of(PortType element) {
  return PortType::generic("List", PortType::named("list"), {std::move(element)});
}

inline std::string text_of(const json::value& v) { return json::serialize(v); }

}  // namespace tarnova::validator_test
