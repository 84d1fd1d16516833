/*
 * Supplies four small workflow nodes whose results can be worked out by hand, and a function that
 * puts them into a registry. A source builds a data set from its config, a wait node hands one on
 * after a delay, a collect node adds up row counts, and a halve node works on a single number.
 * Inputs are looked up by the port name given in the input schema, and results are stored under
 * the name given in the output schema, so the two spellings must stay equal. No node here keeps
 * state between runs.
 */
#pragma once
// Node types for the workflow API tests, registered under their keys for the
// life of a test.
#include <chrono>

#include "zalvek_tarnova/models/dataset.h"
#include "zalvek_tarnova/nodes/registry.h"
#include "zalvek_tarnova/platform/async/async.h"

namespace tarnova::api_nodes {

// A data set of `rows` designs (x = 1..rows, y = 2x), scaled by `factor`;
// a change of `factor` invalidates the node.
struct SourceConfig : ConfigRecord<SourceConfig> {
  std::int64_t rows = 3;
  double factor = 1.0;
  static const records::RecordDef<SourceConfig>& record_def() {
    // Built on the first call and kept for the rest of the program, so the returned reference
    // stays valid.
    static const auto def = records::RecordDef<SourceConfig>("SourceConfig")
                                .base<NodeConfig>()
                                .field("rows", &SourceConfig::rows, {.description = "Number of designs"})
                                .field("factor", &SourceConfig::factor, {.description = "Scale of the values"});
    return def;
  }
};

class SourceNode : public WorkflowNode {
 public:
  using WorkflowNode::WorkflowNode;
  PortSchema get_input_schema() const override { return {}; }
  PortSchema get_output_schema() const override { return {{"output", port::DataSet()}}; }

 protected:
  // The entry has to match the field key used in `record_def`. `rows` is not in the set, so a test
  // that wants invalidation must change `factor`.
  std::set<std::string> _invalidating_fields() const override { return {"factor"}; }
  awaitable<NodeOutputs> _execute_impl(const NodeInputs&) override {
    const auto& c = config_as<SourceConfig>();
    auto reg = std::make_shared<ParameterRegistry>();
    std::int64_t x = reg->add_parameter("x", ParameterType::DESIGN_VARIABLE);
    std::int64_t y = reg->add_parameter("y", ParameterType::EVALUATION);
    // Three columns, in the order of the ids {0, x, y} given to the data set below.
    DataMatrix m(c.rows, 3);
    for (Eigen::Index i = 0; i < c.rows; ++i) {
      // The running number is not scaled. With `factor` 2 the second row is (2, 4, 8); with the
      // defaults it is (2, 2, 4).
      m(i, 0) = static_cast<double>(i + 1);
      m(i, 1) = static_cast<double>(i + 1) * c.factor;
      m(i, 2) = 2.0 * static_cast<double>(i + 1) * c.factor;
    }
    NodeOutputs out;
    out["output"] = NodeOutput{
        .data = std::make_shared<const DataSet>("source", std::move(m), std::vector<std::int64_t>{0, x, y}, reg)};
    co_return out;
  }
};

// Passes its data set on after waiting `delay_ms`, checking for cancellation.
struct WaitConfig : ConfigRecord<WaitConfig> {
  std::int64_t delay_ms = 0;
  bool fail = false;
  static const records::RecordDef<WaitConfig>& record_def() {
    static const auto def = records::RecordDef<WaitConfig>("WaitConfig")
                                .base<NodeConfig>()
                                .field("delay_ms", &WaitConfig::delay_ms, {.description = "Wait before passing on"})
                                .field("fail", &WaitConfig::fail, {.description = "Fail with \"boom\""});
    return def;
  }
};

class WaitNode : public WorkflowNode {
 public:
  using WorkflowNode::WorkflowNode;
  PortSchema get_input_schema() const override { return {{"dataset", PortType::optional(port::DataSet())}}; }
  PortSchema get_output_schema() const override { return {{"output", port::DataSet()}}; }

 protected:
  awaitable<NodeOutputs> _execute_impl(const NodeInputs& in) override {
    const auto& c = config_as<WaitConfig>();
    // Sleeps in 10 ms steps, so a delay of 25 takes three steps just as 30 does. With a delay of 0
    // the body is skipped, which also keeps the division below from meeting a zero.
    for (std::int64_t waited = 0; waited < c.delay_ms; waited += 10) {
      co_await async::sleep_for(std::chrono::milliseconds(10));
      // Checked after every step, so a cancel need not wait for the whole delay to pass.
      check_cancellation();
      // `waited` still has its value from before the sleep: a delay of 30 reports 0, 33.3 and
      // 66.7, and never 100.
      update_progress(100.0 * static_cast<double>(waited) / static_cast<double>(c.delay_ms));
    }
    // Thrown after the wait, so a failing node can first be seen running for `delay_ms`.
    if (c.fail) throw ValueError("boom");
    NodeOutputs out;
    const NodeValue* v = in.find("dataset");
    // The input is optional; with nothing connected the output is an empty `NodeValue`.
    out["output"] = NodeOutput{.data = v ? *v : NodeValue()};
    co_return out;
  }
};

// Collects any number of data sets; outputs how many designs they hold.
class CollectNode : public WorkflowNode {
 public:
  using WorkflowNode::WorkflowNode;
  PortSchema get_input_schema() const override { return {{"datasets", PortType::list_of(port::DataSet())}}; }
  PortSchema get_output_schema() const override { return {{"count", port::Int()}}; }

 protected:
  awaitable<NodeOutputs> _execute_impl(const NodeInputs& in) override {
    std::int64_t n = 0;
    // An absent port leaves the count at 0. Two sources with default configs give 6.
    if (const NodeValue* v = in.find("datasets"))
      for (const auto& d : *v->as_list()) n += d.as_dataset()->data().rows();
    NodeOutputs out;
    out["count"] = NodeOutput{.data = n};
    co_return out;
  }
};

// Takes a float, for the int-to-float conversion note.
class HalveNode : public WorkflowNode {
 public:
  using WorkflowNode::WorkflowNode;
  PortSchema get_input_schema() const override { return {{"value", port::Float()}}; }
  PortSchema get_output_schema() const override { return {{"output", port::Float()}}; }

 protected:
  awaitable<NodeOutputs> _execute_impl(const NodeInputs& in) override {
    const NodeValue& v = *in.find("value");
    // An integer may arrive here unconverted. It is cast before the division, so 3 gives 1.5 and
    // not 1.
    double d = v.is<double>() ? v.get<double>() : static_cast<double>(v.get<std::int64_t>());
    NodeOutputs out;
    out["output"] = NodeOutput{.data = d / 2};
    co_return out;
  }
};

inline void register_all(NodeRegistry& reg) {
  // The key is passed twice per registration, here and to `register_node`; both must be the same
  // string.
  auto md = [](std::string key, std::string name, NodeGroup g) {
    NodeMetadata m;
    m.node_type = key;
    m.name = std::move(name);
    m.description = "A test node";
    m.group = g;
    return m;
  };
  reg.register_node("source", node_class<SourceNode>("SourceNode"), config_class<SourceConfig>(),
                    md("source", "Source", NodeGroup::DATA_SOURCE));
  reg.register_node("wait", node_class<WaitNode>("WaitNode"), config_class<WaitConfig>(),
                    md("wait", "Wait", NodeGroup::PROCESSING));
  // Collect and halve have no settings of their own, so they use the plain `NodeConfig`.
  reg.register_node("collect", node_class<CollectNode>("CollectNode"), config_class<NodeConfig>(),
                    md("collect", "Collect", NodeGroup::OUTPUT));
  reg.register_node("halve", node_class<HalveNode>("HalveNode"), config_class<NodeConfig>(),
                    md("halve", "Halve", NodeGroup::PROCESSING));
}

}  // namespace tarnova::api_nodes
