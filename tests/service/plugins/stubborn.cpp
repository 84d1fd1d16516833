// A node type whose computation ignores its cancel flag and runs for the
// configured time: what a read that never ends looks like to the service.
#include <chrono>
#include <thread>

#include "zalvek_tarnova/nodes/plugin.h"
#include "zalvek_tarnova/tasks/compute.h"

namespace stubborn_plugin {

using namespace tarnova;

struct StubbornConfig : ConfigRecord<StubbornConfig> {
  std::int64_t seconds = 60;
  static const records::RecordDef<StubbornConfig>& record_def() {
    static const auto def = records::RecordDef<StubbornConfig>("StubbornConfig")
                                .base<NodeConfig>()
                                .field("seconds", &StubbornConfig::seconds, {.description = "How long it computes"});
    return def;
  }
};

class StubbornNode : public WorkflowNode {
 public:
  using WorkflowNode::WorkflowNode;
  PortSchema get_input_schema() const override { return {}; }
  PortSchema get_output_schema() const override { return {{"output", port::Int()}}; }

 protected:
  awaitable<NodeOutputs> _execute_impl(const NodeInputs&) override {
    const auto seconds = config_as<StubbornConfig>().seconds;
    auto work = [seconds] {
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      return seconds;
    };
    const std::int64_t done = co_await run_off_loop(std::move(work));
    NodeOutputs out;
    out["output"] = NodeOutput{.data = done};
    co_return out;
  }
};

TARNOVA_NODE_CLASS(StubbornNode);
TARNOVA_CONFIG_CLASS(StubbornConfig);

}  // namespace stubborn_plugin
