#pragma once
// Where a node's cache keeps the data sets and surrogates of saved entries: the
// data-set and surrogate stores, handed to the node with its services.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

namespace tarnova {

class DataSet;
struct Surrogate;

class NodeCacheStorage {
 public:
  virtual ~NodeCacheStorage() = default;
  // The next free identifier, not reserved; storing under it advances the counter.
  virtual boost::asio::awaitable<std::int64_t> next_dataset_id() = 0;
  virtual boost::asio::awaitable<void> store_dataset(std::int64_t id, std::shared_ptr<const DataSet> dataset) = 0;
  // nullptr when the store has no such data set.
  virtual boost::asio::awaitable<std::shared_ptr<const DataSet>> get_dataset(std::int64_t id) = 0;
  virtual boost::asio::awaitable<void> delete_dataset(std::int64_t id) = 0;

  virtual boost::asio::awaitable<std::int64_t> next_surrogate_id() = 0;
  virtual boost::asio::awaitable<void> store_surrogate(std::int64_t id, std::shared_ptr<const Surrogate> surrogate) = 0;
  virtual boost::asio::awaitable<std::shared_ptr<const Surrogate>> get_surrogate(std::int64_t id) = 0;
  virtual boost::asio::awaitable<void> delete_surrogate(std::int64_t id) = 0;
};

}  // namespace tarnova
