#include "zalvek_tarnova/api/service_context.h"

#include "zalvek_tarnova/api/workflow_dependencies.h"

namespace tarnova::api {

std::shared_ptr<const ServiceContext> ServiceContext::assemble() {
  auto workflows = std::make_shared<WorkflowStorage>();
  auto datasets = std::make_shared<DataSetStorage>();
  auto surrogates = std::make_shared<SurrogateStorage>();
  auto ui_store = std::make_shared<UIStoreStorage>();
  auto node_cache = node_cache_storage_over(datasets, surrogates);
  auto engine = std::make_shared<ExecutionEngine>(workflows);
  set_workflow_storage(workflows);
  set_dataset_storage(datasets);
  set_surrogate_storage(surrogates);
  set_ui_store_storage(ui_store);
  set_node_cache_storage(node_cache);
  set_execution_engine(engine);
  return std::make_shared<const ServiceContext>(ServiceContext{.registry = get_node_registry(),
                                                               .tasks = get_task_manager(),
                                                               .events = get_event_manager(),
                                                               .workflows = std::move(workflows),
                                                               .datasets = std::move(datasets),
                                                               .surrogates = std::move(surrogates),
                                                               .ui_store = std::move(ui_store),
                                                               .node_cache = std::move(node_cache),
                                                               .engine = std::move(engine)});
}

std::shared_ptr<const ServiceContext> ServiceContext::installed() {
  auto datasets = get_dataset_storage();
  auto surrogates = get_surrogate_storage();
  auto node_cache = node_cache_storage();
  if (!node_cache) node_cache = node_cache_storage_over(datasets, surrogates);
  return std::make_shared<const ServiceContext>(ServiceContext{.registry = get_node_registry(),
                                                               .tasks = get_task_manager(),
                                                               .events = get_event_manager(),
                                                               .workflows = get_workflow_storage(),
                                                               .datasets = std::move(datasets),
                                                               .surrogates = std::move(surrogates),
                                                               .ui_store = get_ui_store_storage(),
                                                               .node_cache = std::move(node_cache),
                                                               .engine = get_execution_engine()});
}

}  // namespace tarnova::api
