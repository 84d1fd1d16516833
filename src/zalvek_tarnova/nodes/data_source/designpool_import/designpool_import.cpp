// Design Pool Import: one design pool of the design application as a data
// set, read through the shared client while the loop serves other work. A
// cancelled task interrupts the wait for the application.
#include "zalvek_tarnova/integrations/designpools.h"
#include "zalvek_tarnova/nodes/builtin_common.h"
#include "zalvek_tarnova/nodes/plugin.h"

namespace tarnova::builtin::designpool_import {

// Turns a configured run id into one immutable data set. The node has no inputs: it fetches the
// pool through the service's client, suspended rather than blocking while it waits, renames the
// result if the configuration says so, and shares it on its single output.
struct DesignPoolImportConfig : ConfigRecord<DesignPoolImportConfig> {
  std::int64_t runid = 0;
  std::optional<std::string> dataset_name;

  static const records::RecordDef<DesignPoolImportConfig>& record_def() {
    static const auto def =
        records::RecordDef<DesignPoolImportConfig>("DesignPoolImportConfig", "A design pool of the ZALVEK application")
            .base<NodeConfig>()
            .field("runid", &DesignPoolImportConfig::runid,
                   {.required = true, .description = "Run id of the design pool in the ZALVEK application"})
            .field("dataset_name", &DesignPoolImportConfig::dataset_name,
                   {.description = "Name of the data set; default: the run's name in the application, or "
                                   "\"ZALVEK_DesignPool_{runid}\" when it has none"});
    return def;
  }
};

class DesignPoolImportNode : public BuiltinNode {
 public:
  using BuiltinNode::BuiltinNode;

  PortSchema get_input_schema() const override { return {}; }
  PortSchema get_output_schema() const override { return {{"output", port::DataSet()}}; }

 protected:
  awaitable<NodeOutputs> _execute_impl(const NodeInputs&) override {
    const auto& c = config_as<DesignPoolImportConfig>();
    update_progress(0.0, "Reading design pool " + std::to_string(c.runid));
    auto client = services()->designpool_client();
    DataSet ds = co_await integrations::import_design_pool(*client, c.runid);
    // A cancellation that came in during the wait ends the task here, before the pool is renamed
    // or handed on.
    check_cancellation();
    // The test is for presence, not content, so an empty configured name also replaces the
    // imported one. The name has to be set now, because the next line moves the data set into a
    // shared const object.
    if (c.dataset_name) ds.name = *c.dataset_name;
    co_return single_output(std::make_shared<const DataSet>(std::move(ds)));
  }
};

TARNOVA_CONFIG_CLASS(DesignPoolImportConfig);
TARNOVA_NODE_CLASS(DesignPoolImportNode);

}  // namespace tarnova::builtin::designpool_import
