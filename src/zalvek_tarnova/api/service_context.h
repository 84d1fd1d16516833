#pragma once
// The service's parts, assembled once per application and handed to every
// endpoint group: a handler reaches the engine, the stores, the tasks and
// the events through the context it was registered with, never through a
// process-wide accessor.
//
// Assembling a context makes fresh stores, a fresh engine and client and
// installs them as the process's, so that the process-wide accessors
// (`get_workflow_storage()`, `get_zalvek_client()`, ...) forward to the same
// parts; an application built in a test therefore starts from empty stores,
// without resetting anything by hand. The registry, the task manager and the
// event hub are the process's own: plug-ins load once per process, and tasks
// and events belong to the one event loop.
#include <memory>

#include "zalvek_tarnova/events/manager.h"
#include "zalvek_tarnova/integrations/zalvek_client.h"
#include "zalvek_tarnova/nodes/node_services.h"
#include "zalvek_tarnova/nodes/registry.h"
#include "zalvek_tarnova/storage/dataset_storage.h"
#include "zalvek_tarnova/storage/ui_stores.h"
#include "zalvek_tarnova/storage/versions.h"
#include "zalvek_tarnova/storage/workflows.h"
#include "zalvek_tarnova/tasks/manager.h"
#include "zalvek_tarnova/workflow/engine.h"

namespace tarnova::api {

struct ServiceContext {
  NodeRegistry& registry;
  TaskManager& tasks;
  EventManager& events;
  std::shared_ptr<WorkflowStorage> workflows;
  std::shared_ptr<DataSetStorage> datasets;
  std::shared_ptr<SurrogateStorage> surrogates;
  std::shared_ptr<UIStoreStorage> ui_store;
  // The workflows' versions, recorded by the engine at every change.
  std::shared_ptr<WorkflowVersionStorage> versions;
  // The design application's client, one per service.
  std::shared_ptr<integrations::SharedZalvekClient> designpool;
  // What the nodes of this service's workflows reach: their caches save data
  // sets and surrogates into the two stores above; their status goes to the
  // events; the design-pool import uses the client above.
  std::shared_ptr<const NodeServices> node_services;
  std::shared_ptr<ExecutionEngine> engine;

  // Fresh parts, installed as the process's (see above).
  static std::shared_ptr<const ServiceContext> assemble();
  // The parts installed now (made on demand where none are), for the few
  // entry points that are called without a context.
  static std::shared_ptr<const ServiceContext> installed();
};

using Context = std::shared_ptr<const ServiceContext>;

}  // namespace tarnova::api
