#pragma once
// Node types, data sets, an event log and a coroutine runner shared by the node tests.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zalvek_tarnova/events/manager.h"
#include "zalvek_tarnova/models/dataset.h"
#include "zalvek_tarnova/nodes/node_base.h"

namespace tarnova::node_test {

// The inputs of a node call from name-value pairs.
inline NodeInputs inputs_of(std::initializer_list<std::pair<std::string, NodeValue>> kv) {
  NodeInputs in;
  for (const auto& [k, v] : kv) in[k] = v;
  return in;
}

// Runs a coroutine to its end on a loop of its own.
template <class T>
T run(awaitable<T> work) {
  boost::asio::io_context ctx;
  std::optional<T> result;
  std::exception_ptr error;
  boost::asio::co_spawn(ctx, std::move(work), [&](std::exception_ptr e, T v) {
    if (e)
      error = e;
    else
      result = std::move(v);
  });
  ctx.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void run(awaitable<void> work) {
  boost::asio::io_context ctx;
  std::exception_ptr error;
  boost::asio::co_spawn(ctx, std::move(work), [&](std::exception_ptr e) { error = e; });
  ctx.run();
  if (error) std::rethrow_exception(error);
}

// Sets an environment variable for the life of the guard.
class EnvGuard {
 public:
  EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
      setenv(name_.c_str(), value->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  ~EnvGuard() {
    if (old_)
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct ScaleConfig : ConfigRecord<ScaleConfig> {
  double factor = 1.0;
  static const records::RecordDef<ScaleConfig>& record_def() {
    static const auto def = records::RecordDef<ScaleConfig>("ScaleConfig")
                                .base<NodeConfig>()
                                .field("factor", &ScaleConfig::factor, {.description = "Multiplier"});
    return def;
  }
};

inline std::shared_ptr<const NodeConfig> scale_config(std::string name = "n", double factor = 1.0) {
  auto c = std::make_shared<ScaleConfig>();
  c->name = std::move(name);
  c->factor = factor;
  return c;
}

// A node whose ports and work the test decides.
class ScriptedNode : public WorkflowNode {
 public:
  using WorkflowNode::WorkflowNode;
  PortSchema input_schema;
  std::function<NodeOutputs(const NodeInputs&)> work = [](const NodeInputs&) {
    NodeOutputs o;
    o["output"] = NodeOutput{.data = 1};
    return o;
  };
  // Awaited before the work, to let a test interrupt a waiting execution.
  std::function<awaitable<void>()> wait;
  int runs = 0;
  std::set<std::string> invalidating;

  PortSchema get_input_schema() const override { return input_schema; }
  PortSchema get_output_schema() const override { return {{"output", port::Any()}}; }

 protected:
  awaitable<NodeOutputs> _execute_impl(const NodeInputs& input_data) override {
    ++runs;
    if (wait) co_await wait();
    co_return work(input_data);
  }
  std::set<std::string> _invalidating_fields() const override { return invalidating; }
};

// Same work under another class name: the class name enters the cache key.
class OtherScriptedNode : public ScriptedNode {
 public:
  using ScriptedNode::ScriptedNode;
};

class Example : public ScriptedNode {
 public:
  using ScriptedNode::ScriptedNode;
};

// A data set with design ids 1..n in column 0 and one variable and one
// objective column.
inline std::shared_ptr<const DataSet> make_dataset(std::string name, std::vector<std::pair<double, double>> rows,
                                                   bool objective = true) {
  auto reg = std::make_shared<ParameterRegistry>();
  std::int64_t x = reg->add_parameter("x", ParameterType::DESIGN_VARIABLE);
  ParameterArgs args;
  args.is_objective = objective;
  std::int64_t y = reg->add_parameter("y", ParameterType::EVALUATION, args);
  DataMatrix m(static_cast<Eigen::Index>(rows.size()), 3);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    m(static_cast<Eigen::Index>(i), 0) = static_cast<double>(i + 1);
    m(static_cast<Eigen::Index>(i), 1) = rows[i].first;
    m(static_cast<Eigen::Index>(i), 2) = rows[i].second;
  }
  return std::make_shared<const DataSet>(std::move(name), std::move(m), std::vector<std::int64_t>{0, x, y}, reg);
}

// The node status changes the event hub published for one workflow.
class EventLog {
 public:
  explicit EventLog(std::string workflow_id) : workflow_id_(std::move(workflow_id)) {
    queue_ = get_event_manager().subscribe(workflow_id_);
  }
  ~EventLog() { get_event_manager().unsubscribe(workflow_id_, queue_); }

  // The `data` members of the events published since the last call.
  std::vector<json::object> take() {
    std::vector<json::object> out;
    while (queue_->size() > 0) {
      auto message = run(queue_->pop(std::chrono::milliseconds(0)));
      auto at = message->find("data: ");
      out.push_back(json::parse(std::string_view(*message).substr(at + 6)).as_object().at("data").as_object());
    }
    return out;
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> s;
    for (const auto& d : take()) s.emplace_back(d.at("status").as_string());
    return s;
  }

 private:
  std::string workflow_id_;
  std::shared_ptr<async::MessageQueue> queue_;
};

}  // namespace tarnova::node_test
