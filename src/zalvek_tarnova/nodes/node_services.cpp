/*
 * Holds the process's one installed set of node services in an atomic shared pointer, so one
 * thread may install a set while others read. Before a set is installed, or once null is
 * installed, readers get a default set whose client function throws.
 */
#include <atomic>

#include "zalvek_tarnova/events/manager.h"
#include "zalvek_tarnova/nodes/node_services.h"
#include "zalvek_tarnova/platform/errors.h"

namespace tarnova {

namespace {

std::shared_ptr<const NodeServices> unassembled() {
  auto s = std::make_shared<NodeServices>();
  s->events = &get_event_manager();
  s->designpool_client = []() -> std::shared_ptr<integrations::ZalvekClient> {
    throw ValueError("No design application client: the service is not assembled");
  };
  return s;
}

std::atomic<std::shared_ptr<const NodeServices>>& services_slot() {
  static std::atomic<std::shared_ptr<const NodeServices>> slot{unassembled()};
  return slot;
}

}  // namespace

std::shared_ptr<const NodeServices> NodeServices::installed() { return services_slot().load(); }

void NodeServices::install(std::shared_ptr<const NodeServices> services) {
  services_slot().store(services ? std::move(services) : unassembled());
}

}  // namespace tarnova
