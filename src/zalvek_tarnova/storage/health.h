#pragma once
// What keeps the stores from working as they should (a database file that
// fails its integrity check, saves that keep failing), by a key of the
// reporter's choice. /health shows every reason as "degraded" while it holds.
#include <map>
#include <string>
#include <vector>

namespace tarnova {

class StoreHealth {
 public:
  // Sets or replaces the reason under `key`.
  void report(const std::string& key, std::string reason) { reasons_[key] = std::move(reason); }
  void clear(const std::string& key) { reasons_.erase(key); }
  // In key order.
  std::vector<std::string> reasons() const {
    std::vector<std::string> out;
    for (const auto& [key, reason] : reasons_) out.push_back(reason);
    return out;
  }

 private:
  std::map<std::string, std::string> reasons_;
};

// The service's one instance; used on the event loop only.
StoreHealth& store_health();

}  // namespace tarnova
