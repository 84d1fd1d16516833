#pragma once
// Data sets for the surrogate tests: a, b (design variables in [0, 4]),
// y = a + b (objective), g = a - b (constraint), ids 1 to 4 in that order.
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "builtin_nodes/builtin_fixtures.h"
#include "probe_surrogate.h"

namespace tarnova::surrogate_test {

using builtin_test::NaN;
using graph_test::run;

struct Column {
  std::string name;
  char role;  // x variable, o objective, c constraint, e evaluation
  std::optional<std::int64_t> dbid = std::nullopt;
  json::object metadata = {};  // a design variable's domain, for one
};

inline std::vector<Column> standard_columns() {
  return {{"a", 'x', 101}, {"b", 'x', 102}, {"y", 'o', 42}, {"g", 'c', 43}};
}

// Rows of (a, b); y and g follow from them unless `values` gives whole rows.
inline std::shared_ptr<const DataSet> make_set(const std::vector<Column>& columns,
                                               const std::vector<std::vector<double>>& rows,
                                               std::shared_ptr<const DatasetNormalizationInfo> info = nullptr) {
  auto reg = std::make_shared<ParameterRegistry>();
  std::vector<std::int64_t> ids{0};
  for (const auto& c : columns) {
    ParameterArgs a;
    a.is_objective = c.role == 'o';
    a.is_constraint = c.role == 'c';
    a.zalvek_dbid = c.dbid;
    a.metadata = c.metadata;
    if (c.role == 'x') {
      a.lower_bound = 0.0;
      a.upper_bound = 4.0;
    }
    ids.push_back(
        reg->add_parameter(c.name, c.role == 'x' ? ParameterType::DESIGN_VARIABLE : ParameterType::EVALUATION, a));
  }
  DataMatrix m(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(columns.size() + 1));
  for (std::size_t r = 0; r < rows.size(); ++r) {
    m(static_cast<Eigen::Index>(r), 0) = static_cast<double>(r + 1);
    for (std::size_t c = 0; c < columns.size(); ++c)
      m(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c + 1)) = rows[r][c];
  }
  return std::make_shared<const DataSet>("set", std::make_shared<const DataMatrix>(std::move(m)), ids, reg,
                                         std::nullopt, std::nullopt, std::nullopt, std::move(info));
}

// n designs of the standard columns, a and b spread over [0, 4].
inline std::shared_ptr<const DataSet> standard_set(int n, int offset = 0,
                                                   std::shared_ptr<const DatasetNormalizationInfo> info = nullptr) {
  std::vector<std::vector<double>> rows;
  for (int i = 0; i < n; ++i) {
    const double a = std::fmod(0.37 * (i + offset), 4.0), b = std::fmod(1.3 + 0.71 * (i + offset), 4.0);
    rows.push_back({a, b, a + b, a - b});
  }
  return make_set(standard_columns(), rows, std::move(info));
}

inline std::shared_ptr<const ProbeSurrogateConfig> probe_config(const std::string& config_json) {
  json::object o = json::parse(config_json).as_object();
  if (!o.contains("name")) o["name"] = "probe";
  return std::make_shared<const ProbeSurrogateConfig>(ProbeSurrogateConfig::record_def().parse(json::value(o)));
}

// A workflow: fixed train/val/(test) sources and a probe surrogate "s".
struct SurrogateFlow {
  explicit SurrogateFlow(const std::string& config_json, std::shared_ptr<const DataSet> train,
                         std::shared_ptr<const DataSet> val, std::shared_ptr<const DataSet> test = nullptr)
      : graph(graph_test::make_graph("wf_surrogate")) {
    graph->add_node(std::make_shared<builtin_test::FixedNode>("train", std::move(train)));
    graph->add_node(std::make_shared<builtin_test::FixedNode>("val", std::move(val)));
    node = std::make_shared<ProbeSurrogateNode>("s", probe_config(config_json));
    node->node_type = "probe_surrogate";
    graph->add_node(node);
    connect("train", "train_dataset");
    connect("val", "val_dataset");
    if (test) {
      graph->add_node(std::make_shared<builtin_test::FixedNode>("test", std::move(test)));
      connect("test", "test_dataset");
    }
  }
  void connect(const std::string& from, const std::string& input) {
    run(graph->add_connection(graph_test::conn(from, "s", "output", input)));
  }
  std::shared_ptr<const Surrogate> execute() {
    NodeOutputs out = run(graph->execute_node("s"));
    return out.find("output")->data.as_surrogate();
  }
  std::string failure() {
    try {
      run(graph->execute_node("s"));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  WorkflowPtr graph;
  std::shared_ptr<ProbeSurrogateNode> node;
};

// The built-in node types, loaded again when another suite cleared the process registry.
inline NodeRegistry& registry_with(const std::string& node_type) {
  auto& reg = get_node_registry();
  if (!reg.contains(node_type)) _discover_nodes_in_directory(builtin_nodes_dir(), reg, false);
  return reg;
}

// builtin_test::construction_error for a built-in surrogate node type.
inline std::string surrogate_construction_error(const std::string& node_type, const std::string& config_json) {
  registry_with(node_type);
  return builtin_test::construction_error(node_type, config_json);
}

// A workflow: fixed train/val sources and a built-in surrogate node "s" of
// `node_type` with the configuration `config_json` (a name is added).
struct BuiltinSurrogateFlow {
  BuiltinSurrogateFlow(std::string type, const std::string& config_json, std::shared_ptr<const DataSet> train,
                       std::shared_ptr<const DataSet> val)
      : node_type(std::move(type)), graph(graph_test::make_graph("wf_" + node_type)) {
    graph->add_node(std::make_shared<builtin_test::FixedNode>("train", std::move(train)));
    graph->add_node(std::make_shared<builtin_test::FixedNode>("val", std::move(val)));
    node = make("s", config_json);
    graph->add_node(node);
    run(graph->add_connection(graph_test::conn("train", "s", "output", "train_dataset")));
    run(graph->add_connection(graph_test::conn("val", "s", "output", "val_dataset")));
  }
  std::shared_ptr<SurrogateBaseNode> make(const std::string& id, const std::string& config_json) const {
    auto& reg = registry_with(node_type);
    json::object c = json::parse(config_json).as_object();
    c["name"] = node_type;
    auto cfg = reg.get_config_class(node_type).create(c);
    std::shared_ptr<WorkflowNode> n(reg.get_node_class(node_type).create(id, cfg, std::nullopt).release());
    n->node_type = node_type;
    return std::dynamic_pointer_cast<SurrogateBaseNode>(n);
  }
  // The trained surrogate; a failed execution raises with the node's error
  // and its printed output.
  std::shared_ptr<const Surrogate> execute() {
    testing::internal::CaptureStdout();
    std::optional<NodeOutputs> out;
    std::string error;
    try {
      out = run(graph->execute_node("s"));
    } catch (const std::exception& e) {
      error = e.what();
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    if (!out) throw std::runtime_error(error + "\n" + printed);
    return out->find("output")->data.as_surrogate();
  }
  // The node's error when its execution fails, "" when it succeeds.
  std::string failure() {
    testing::internal::CaptureStdout();
    std::string error;
    try {
      run(graph->execute_node("s"));
    } catch (const std::exception& e) {
      error = e.what();
    }
    testing::internal::GetCapturedStdout();
    return error;
  }
  // Predictions of evaluation `eval_id` for designs given as rows of input values (ids 1..d).
  static std::vector<double> evaluate(SurrogateBaseNode& n, const std::vector<std::vector<double>>& designs,
                                      std::int64_t eval_id, bool batch = true) {
    EvaluationRequest req;
    req.variables.is_batch = batch;
    for (const auto& d : designs) {
      IdMap<double> design;
      for (std::size_t k = 0; k < d.size(); ++k) design.insert_or_assign(static_cast<std::int64_t>(k + 1), d[k]);
      req.variables.designs.push_back(std::move(design));
    }
    std::vector<double> out;
    for (const auto& p : n.evaluate(req).predictions.designs) out.push_back(p.at(eval_id));
    return out;
  }
  std::string node_type;
  WorkflowPtr graph;
  std::shared_ptr<SurrogateBaseNode> node;
};

// The i-th corruption of model bytes for the fuzz tests: flipped bits, cut
// short, or grown with noise, in turn.
inline std::vector<std::uint8_t> corrupted(std::vector<std::uint8_t> bytes, int i, std::mt19937_64& rng) {
  switch (i % 3) {
    case 0:
      for (int k = 0; k < 1 + static_cast<int>(rng() % 4); ++k) bytes[rng() % bytes.size()] ^= 1u << (rng() % 8);
      break;
    case 1:
      bytes.resize(rng() % bytes.size());
      break;
    default:
      for (int k = 0; k < 1 + static_cast<int>(rng() % 64); ++k) bytes.push_back(static_cast<std::uint8_t>(rng()));
  }
  return bytes;
}

}  // namespace tarnova::surrogate_test
