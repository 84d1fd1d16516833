#pragma once
// Runs a coroutine on the process loop until the loop has no more work, for
// benchmarks that drive the engine without a server.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>

#include "zalvek_tarnova/nodes/registry.h"
#include "zalvek_tarnova/platform/async/async.h"

namespace bench_loop {

template <class T>
T run(tarnova::async::awaitable<T> work) {
  std::optional<T> result;
  std::exception_ptr error;
  boost::asio::co_spawn(tarnova::async::loop(), std::move(work), [&](std::exception_ptr e, T v) {
    if (e)
      error = e;
    else
      result = std::move(v);
  });
  tarnova::async::loop().restart();
  tarnova::async::loop().run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

// A node of a registered type named after its id, without its cache (each
// benchmark run computes).
inline std::shared_ptr<tarnova::WorkflowNode> make_node(const std::string& type, const std::string& id, const std::string& config) {
  auto& reg = tarnova::get_node_registry();
  tarnova::json::object c = tarnova::json::parse(config).as_object();
  c["name"] = id;
  c["cache_enabled"] = false;
  std::shared_ptr<tarnova::WorkflowNode> n(reg.get_node_class(type).create(id, reg.get_config_class(type).create(c), std::nullopt).release());
  n->node_type = type;
  return n;
}

}  // namespace bench_loop
