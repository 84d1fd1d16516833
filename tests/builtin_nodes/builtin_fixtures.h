#pragma once
// Helpers for the built-in node tests: the plug-ins loaded through discovery
// from the build tree, nodes built through the registry as the service builds
// them, small workflows run on the process loop, and data set fixtures.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "workflow/graph_fixtures.h"
#include "zalvek_tarnova/models/dataset.h"
#include "zalvek_tarnova/nodes/discovery.h"
#include "zalvek_tarnova/nodes/registry.h"
#include "zalvek_tarnova/workflow/graph.h"

namespace tarnova::builtin_test {

using graph_test::run;
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// The process registry holding the built-in node types, loaded once.
inline NodeRegistry& builtin_registry() {
  static const bool loaded = [] {
    _discover_nodes_in_directory(builtin_nodes_dir(), get_node_registry(), false);
    return true;
  }();
  (void)loaded;
  return get_node_registry();
}

// Configuration as the service builds it from JSON; throws ValidationError.
inline std::shared_ptr<NodeConfig> make_config(const std::string& type, const std::string& config_json) {
  json::object config = json::parse(config_json).as_object();
  if (!config.contains("name")) config["name"] = type;
  return builtin_registry().get_config_class(type).create(config);
}

// The message construction fails with ("" when it succeeds): configuration
// record first, then the node itself.
inline std::string construction_error(const std::string& type, const std::string& config_json) {
  try {
    auto cfg = make_config(type, config_json);
    builtin_registry().get_node_class(type).create("n", cfg, std::nullopt);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

inline NodePtr make_node(const std::string& type, const std::string& id, const std::string& config_json = "{}") {
  auto cfg = make_config(type, config_json);
  NodePtr node(builtin_registry().get_node_class(type).create(id, cfg, std::nullopt).release());
  node->node_type = type;
  return node;
}

// A node that hands out a fixed data set, standing in for any upstream.
class FixedNode : public WorkflowNode {
 public:
  FixedNode(std::string id, std::shared_ptr<const DataSet> ds)
      : WorkflowNode(std::move(id), default_config()), dataset(std::move(ds)) {}
  std::shared_ptr<const DataSet> dataset;
  PortSchema get_input_schema() const override { return {}; }
  PortSchema get_output_schema() const override { return {{"output", port::DataSet()}}; }

 protected:
  awaitable<NodeOutputs> _execute_impl(const NodeInputs&) override {
    NodeOutputs out;
    out["output"] = NodeOutput{.data = dataset};
    co_return out;
  }

 private:
  static std::shared_ptr<const NodeConfig> default_config() {
    auto c = std::make_shared<NodeConfig>();
    c->name = "fixed";
    c->cache_enabled = false;
    return c;
  }
};

// A workflow under construction: nodes by id, connections, execution.
class Flow {
 public:
  Flow() : graph(graph_test::make_graph("wf_builtin")) {}
  WorkflowPtr graph;

  Flow& node(const std::string& id, const std::string& type, const std::string& config_json = "{}") {
    graph->add_node(make_node(type, id, config_json));
    return *this;
  }
  Flow& fixed(const std::string& id, std::shared_ptr<const DataSet> ds) {
    graph->add_node(std::make_shared<FixedNode>(id, std::move(ds)));
    return *this;
  }
  Flow& connect(const std::string& from, const std::string& to, const std::string& out = "output",
                const std::string& in = "dataset") {
    auto r = run(graph->add_connection(graph_test::conn(from, to, out, in)));
    if (r && !r->is_valid) throw std::runtime_error("connection " + from + " -> " + to + " refused");
    return *this;
  }
  NodeOutputs execute(const std::string& id) { return run(graph->execute_node(id)); }
  // The failure message of executing a node, which must fail.
  std::string failure(const std::string& id) {
    try {
      run(graph->execute_node(id));
    } catch (const std::exception& e) {
      EXPECT_EQ(graph->get_node(id)->status, NodeStatus::FAILED);
      EXPECT_EQ(graph->get_node(id)->error_message.value_or(""), e.what());
      return e.what();
    }
    ADD_FAILURE() << "node " << id << " did not fail";
    return "";
  }
  std::shared_ptr<const DataSet> dataset(const std::string& id, const std::string& key = "output") {
    const auto& outs = graph->get_node(id)->outputs;
    const NodeOutput* o = outs.find(key);
    if (!o) throw std::runtime_error("no output " + key);
    return o->data.as_dataset();
  }
};

// Column values by parameter name (first match).
inline std::vector<double> column(const DataSet& ds, const std::string& name) {
  auto p = ds.registry()->get_parameter_by_name(name);
  if (!p) throw std::runtime_error("no parameter " + name);
  for (std::size_t c = 1; c < ds.column_ids().size(); ++c) {
    if (ds.registry()->get_parameter(ds.column_ids()[c]) == p) {
      std::vector<double> v;
      for (Eigen::Index r = 0; r < ds.n_designs(); ++r) v.push_back(ds.data()(r, static_cast<Eigen::Index>(c)));
      return v;
    }
  }
  throw std::runtime_error("parameter " + name + " has no column");
}

inline std::vector<std::string> column_names(const DataSet& ds) {
  std::vector<std::string> names;
  for (std::size_t c = 1; c < ds.column_ids().size(); ++c)
    names.push_back(ds.registry()->get_parameter(ds.column_ids()[c])->name);
  return names;
}

// A data set from rows; `roles` per column: "x" variable, "y" evaluation,
// "o" objective, "c" constraint. Design ids are 1..n.
inline std::shared_ptr<const DataSet> table(const std::vector<std::string>& names, const std::string& roles,
                                            const std::vector<std::vector<double>>& rows,
                                            const std::string& name = "table") {
  auto reg = std::make_shared<ParameterRegistry>();
  std::vector<std::int64_t> ids{0};
  for (std::size_t i = 0; i < names.size(); ++i) {
    ParameterArgs a;
    a.is_objective = roles[i] == 'o';
    a.is_constraint = roles[i] == 'c';
    ids.push_back(reg->add_parameter(names[i], roles[i] == 'x' ? ParameterType::DESIGN_VARIABLE
                                                                : ParameterType::EVALUATION, a));
  }
  DataMatrix m(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(names.size() + 1));
  for (std::size_t r = 0; r < rows.size(); ++r) {
    m(static_cast<Eigen::Index>(r), 0) = static_cast<double>(r + 1);
    for (std::size_t c = 0; c < names.size(); ++c)
      m(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c + 1)) = rows[r][c];
  }
  return std::make_shared<const DataSet>(name, std::move(m), ids, reg);
}

// Whether two matrices hold the same values, NaN equal to NaN.
inline bool same_values(const DataMatrix& a, const DataMatrix& b) {
  if (a.rows() != b.rows() || a.cols() != b.cols()) return false;
  for (Eigen::Index r = 0; r < a.rows(); ++r)
    for (Eigen::Index c = 0; c < a.cols(); ++c)
      if (!(a(r, c) == b(r, c) || (std::isnan(a(r, c)) && std::isnan(b(r, c))))) return false;
  return true;
}

// A snapshot of a data set's values and registry, to show a node left its input alone.
struct Snapshot {
  explicit Snapshot(const DataSet& ds) : data(ds.data()), registry(*ds.registry()) {}
  DataMatrix data;
  ParameterRegistry registry;
  bool unchanged(const DataSet& ds) const { return same_values(data, ds.data()) && registry == *ds.registry(); }
};

inline std::string contains_msg(const std::string& text, const std::string& part) {
  return text.find(part) == std::string::npos ? "'" + text + "' lacks '" + part + "'" : "";
}

}  // namespace tarnova::builtin_test
