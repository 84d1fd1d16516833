#pragma once
// Node types and helpers for the graph and engine tests. Everything runs on
// the process-wide loop, as in the service, so background tasks and parallel
// branches interleave for real.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zalvek_tarnova/events/manager.h"
#include "zalvek_tarnova/nodes/node_base.h"
#include "zalvek_tarnova/platform/async/async.h"
#include "zalvek_tarnova/platform/http/test_client.h"
#include "zalvek_tarnova/workflow/graph.h"

namespace tarnova::graph_test {

using namespace std::chrono_literals;

// Runs a coroutine on the process loop until it ends; flows it started may
// still be pending afterwards.
template <class T>
T run(awaitable<T> work) {
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  boost::asio::co_spawn(async::loop(), std::move(work), [&](std::exception_ptr e, T v) {
    done = true;
    if (e)
      error = e;
    else
      result = std::move(v);
  });
  http::TestClient::run_until([&] { return done; }, 30s);
  if (!done) throw std::runtime_error("work did not end");
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void run(awaitable<void> work) {
  auto wrapped = [](awaitable<void> w) -> awaitable<int> {
    co_await std::move(w);
    co_return 0;
  };
  run(wrapped(std::move(work)));
}

// The message of the error a piece of work ends with ("" when none).
template <class T>
std::string error_of(awaitable<T> work) {
  try {
    run(std::move(work));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Shared record of what the nodes did, in order: "A+" started, "A-" ended.
using Trace = std::shared_ptr<std::vector<std::string>>;

// A node whose ports, delay and failure the test decides. Its output
// "output" is the list of its inputs' values (key=value), or its name when it
// has no inputs.
class StepNode : public WorkflowNode {
 public:
  using WorkflowNode::WorkflowNode;
  PortSchema inputs_schema{{"dataset", PortType::optional(port::Any())}};
  PortSchema outputs_schema{{"output", port::Any()}};
  std::chrono::milliseconds delay{0};
  std::optional<std::string> fail_with;
  Trace trace;
  int runs = 0;
  // Called during the work, after the delay.
  std::function<void()> during;

  PortSchema get_input_schema() const override { return inputs_schema; }
  PortSchema get_output_schema() const override { return outputs_schema; }

 protected:
  awaitable<NodeOutputs> _execute_impl(const NodeInputs& in) override {
    ++runs;
    const std::string name = config->name;
    if (trace) trace->push_back(name + "+");
    if (delay.count() > 0) co_await async::sleep_for(delay);
    check_cancellation();
    if (during) during();
    if (trace) trace->push_back(name + "-");
    if (fail_with) throw ValueError(*fail_with);
    NodeList parts;
    for (const auto& [k, v] : in) {
      if (auto l = v.as_list()) {
        for (const auto& e : *l) parts.push_back(e);
      } else {
        parts.push_back(v);
      }
    }
    NodeOutputs out;
    out["output"] = NodeOutput{.data = parts.empty() ? NodeValue(name) : NodeValue(std::move(parts))};
    co_return out;
  }
};

inline std::shared_ptr<StepNode> step(const std::string& id, std::optional<std::string> name = std::nullopt) {
  auto c = std::make_shared<NodeConfig>();
  c->name = name.value_or(id);
  return std::make_shared<StepNode>(id, c);
}

inline WorkflowPtr make_graph(const std::string& id = "wf") {
  WorkflowMetadata md;
  md.name = id;
  return std::make_shared<WorkflowGraph>(id, md);
}

inline NodeConnection conn(std::string s, std::string t, std::string out = "output", std::string in = "dataset") {
  return NodeConnection{std::move(s), std::move(t), std::move(out), std::move(in)};
}

// The text form of a node output value: strings as they are, lists as "[a, b]".
inline std::string text_of(const NodeValue& v) {
  if (v.is<std::string>()) return v.get<std::string>();
  if (auto l = v.as_list()) {
    std::string s = "[";
    for (std::size_t i = 0; i < l->size(); ++i) s += (i ? ", " : "") + text_of((*l)[i]);
    return s + "]";
  }
  return v.type_name();
}

// Events of one workflow: "type" or "type:node:status".
class Events {
 public:
  explicit Events(std::string workflow_id) : id_(std::move(workflow_id)) { q_ = get_event_manager().subscribe(id_); }
  ~Events() { get_event_manager().unsubscribe(id_, q_); }
  std::vector<std::string> take() {
    std::vector<std::string> out;
    while (q_->size() > 0) {
      auto m = run(q_->pop(0ms));
      auto obj = json::parse(std::string_view(*m).substr(m->find("data: ") + 6)).as_object();
      std::string s(obj.at("event_type").as_string());
      const auto& d = obj.at("data").as_object();
      if (auto n = d.if_contains("node_id"))
        s += ":" + std::string(n->as_string()) + ":" + std::string(d.at("status").as_string());
      out.push_back(s);
    }
    return out;
  }

 private:
  std::string id_;
  std::shared_ptr<async::MessageQueue> q_;
};

}  // namespace tarnova::graph_test
