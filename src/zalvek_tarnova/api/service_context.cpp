/*
 * Puts together the parts that endpoint handlers work with, in two ways: assemble() makes new ones
 * and installs them for the process, while installed() collects those already in place. In
 * assemble() the order follows the dependencies: stores and client, then the node services over
 * them, then the workflows, and last the engine, which needs all three of workflows, services and
 * versions. Registry, task manager and event manager are held by reference in both cases.
 */
#include "zalvek_tarnova/api/service_context.h"

#include "zalvek_tarnova/api/workflow_dependencies.h"

namespace tarnova::api {

namespace {

// The event manager is stored as a plain pointer to the process-wide one. The lambda shares
// ownership of the client holder, so it lives as long as these services, and its get() runs when
// the client is asked for, not here.
std::shared_ptr<const NodeServices> node_services_over(std::shared_ptr<NodeCacheStorage> cache_storage,
                                                       std::shared_ptr<integrations::SharedZalvekClient> designpool) {
  auto services = std::make_shared<NodeServices>();
  services->cache_storage = std::move(cache_storage);
  services->events = &get_event_manager();
  services->designpool_client = [designpool = std::move(designpool)] { return designpool->get(); };
  return services;
}

// The versions the installed engine records into (a store of their own for an engine without).
std::shared_ptr<WorkflowVersionStorage> installed_versions() {
  // The cast gives null when the engine has no version store or one of another type. Each such
  // call then makes a new, empty store that the engine does not know about.
  auto held = std::dynamic_pointer_cast<WorkflowVersionStorage>(get_execution_engine()->version_store());
  return held ? held : std::make_shared<WorkflowVersionStorage>();
}

}  // namespace

std::shared_ptr<const ServiceContext> ServiceContext::assemble() {
  auto datasets = std::make_shared<DataSetStorage>();
  auto surrogates = std::make_shared<SurrogateStorage>();
  auto ui_store = std::make_shared<UIStoreStorage>();
  auto designpool = std::make_shared<integrations::SharedZalvekClient>();
  // The node cache is laid over the same two stores that go into the context, so what nodes save
  // there is what the endpoints read.
  auto node_services = node_services_over(node_cache_storage_over(datasets, surrogates), designpool);
  auto workflows = std::make_shared<WorkflowStorage>(node_services);
  auto versions = std::make_shared<WorkflowVersionStorage>();
  // The engine and the context must share this one `versions` object; with two, versions recorded
  // by the engine would not show up through the context.
  auto engine = std::make_shared<ExecutionEngine>(workflows, node_services, versions);
  // The installing calls come before the return, which moves the local pointers into the context
  // and leaves them null.
  set_workflow_storage(workflows);
  set_dataset_storage(datasets);
  set_surrogate_storage(surrogates);
  set_ui_store_storage(ui_store);
  integrations::install_zalvek_client(designpool);
  NodeServices::install(node_services);
  set_execution_engine(engine);
  return std::make_shared<const ServiceContext>(ServiceContext{.registry = get_node_registry(),
                                                               .tasks = get_task_manager(),
                                                               .events = get_event_manager(),
                                                               .workflows = std::move(workflows),
                                                               .datasets = std::move(datasets),
                                                               .surrogates = std::move(surrogates),
                                                               .ui_store = std::move(ui_store),
                                                               .versions = std::move(versions),
                                                               .designpool = std::move(designpool),
                                                               .node_services = std::move(node_services),
                                                               .engine = std::move(engine)});
}

std::shared_ptr<const ServiceContext> ServiceContext::installed() {
  auto datasets = get_dataset_storage();
  auto surrogates = get_surrogate_storage();
  auto designpool = integrations::installed_zalvek_client();
  auto node_services = NodeServices::installed();
  // Services without a cache storage are replaced by new ones over the installed stores. The
  // replacement belongs to this context alone and is not installed. The test dereferences the
  // pointer, so NodeServices::installed() must not return null.
  if (!node_services->cache_storage)
    node_services = node_services_over(node_cache_storage_over(datasets, surrogates), designpool);
  return std::make_shared<const ServiceContext>(ServiceContext{.registry = get_node_registry(),
                                                               .tasks = get_task_manager(),
                                                               .events = get_event_manager(),
                                                               .workflows = get_workflow_storage(),
                                                               .datasets = std::move(datasets),
                                                               .surrogates = std::move(surrogates),
                                                               .ui_store = get_ui_store_storage(),
                                                               .versions = installed_versions(),
                                                               .designpool = std::move(designpool),
                                                               .node_services = std::move(node_services),
                                                               .engine = get_execution_engine()});
}

}  // namespace tarnova::api
