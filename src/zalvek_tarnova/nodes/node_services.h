#pragma once
// What a node reaches beyond its inputs while it runs or saves: the stores its
// cache keeps data sets and surrogates in, the event hub its status changes go
// to, and the design application's client. The engine and the workflow store
// hand their context's services to every node they make; a node made on its
// own (a test, a plug-in author's harness) uses the process's installed ones.
#include <functional>
#include <memory>

namespace tarnova {

class EventManager;
class NodeCacheStorage;
namespace integrations {
class ZalvekClient;
}

struct NodeServices {
  // Null: cached data sets and surrogates cannot be saved or restored.
  std::shared_ptr<NodeCacheStorage> cache_storage;
  EventManager* events = nullptr;
  // The shared client of the design application, connected; raises when the
  // settings do not allow one.
  std::function<std::shared_ptr<integrations::ZalvekClient>()> designpool_client;

  // The services installed for the process (by the application's assembly);
  // before any are, no cache storage, the process's event hub, and no client.
  static std::shared_ptr<const NodeServices> installed();
  static void install(std::shared_ptr<const NodeServices> services);
};

}  // namespace tarnova
