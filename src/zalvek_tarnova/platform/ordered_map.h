#pragma once
// A map that iterates in insertion order. Assigning to a present key replaces
// the value in its place; erasing moves later entries up one place. Data
// sets, graphs, stores and records all list their content in the order it was
// added, so they share this one container.
//
// Most maps are small (a node's inputs, a record's members): up to
// kIndexFrom entries a lookup walks the entries, which costs less than
// hashing and needs no second allocation. Above that a hash index gives
// constant-time lookup (a store of thousands of objects, a wide data set).
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarnova {

namespace ordered_map_detail {

// Text keys are looked up by any text (a literal, a view) without a copy.
template <class K>
struct Keys {
  using Lookup = const K&;
  using Hash = std::hash<K>;
};

template <>
struct Keys<std::string> {
  using Lookup = std::string_view;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
};

}  // namespace ordered_map_detail

template <class K, class V>
class OrderedMap {
  using Keys = ordered_map_detail::Keys<K>;
  using Lookup = typename Keys::Lookup;

 public:
  using value_type = std::pair<K, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;
  static constexpr std::size_t kIndexFrom = 16;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<value_type> init) {
    for (const auto& kv : init) insert_or_assign(kv.first, kv.second);
  }

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }

  bool contains(Lookup key) const { return locate(key).has_value(); }
  const V* find(Lookup key) const {
    auto pos = locate(key);
    return pos ? &items_[*pos].second : nullptr;
  }
  V* find(Lookup key) {
    auto pos = locate(key);
    return pos ? &items_[*pos].second : nullptr;
  }
  const V& at(Lookup key) const {
    if (const V* v = find(key)) return *v;
    throw std::out_of_range("OrderedMap::at");
  }
  V& insert_or_assign(Lookup key, V value) {
    if (auto pos = locate(key)) return items_[*pos].second = std::move(value);
    items_.emplace_back(K(key), std::move(value));
    if (items_.size() == kIndexFrom)
      reindex_from(0);
    else if (items_.size() > kIndexFrom)
      index_.emplace(items_.back().first, items_.size() - 1);
    return items_.back().second;
  }
  void set(Lookup key, V value) { insert_or_assign(key, std::move(value)); }
  V& operator[](Lookup key) {
    if (V* found = find(key)) return *found;
    return insert_or_assign(key, V{});
  }
  // False for an absent key.
  bool erase(Lookup key) {
    auto pos = locate(key);
    if (!pos) return false;
    if (!index_.empty()) index_.erase(index_.find(key));
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(*pos));
    if (items_.size() < kIndexFrom)
      index_.clear();
    else
      reindex_from(*pos);
    return true;
  }
  void clear() {
    items_.clear();
    index_.clear();
  }
  // Place of a present key in the order.
  std::size_t position(Lookup key) const {
    if (auto pos = locate(key)) return *pos;
    throw std::out_of_range("OrderedMap::position");
  }

  friend bool operator==(const OrderedMap& a, const OrderedMap& b) { return a.items_ == b.items_; }

 private:
  std::optional<std::size_t> locate(Lookup key) const {
    if (items_.size() < kIndexFrom) {
      for (std::size_t i = 0; i < items_.size(); ++i)
        if (items_[i].first == key) return i;
      return std::nullopt;
    }
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }
  void reindex_from(std::size_t from) {
    for (std::size_t i = from; i < items_.size(); ++i) index_.insert_or_assign(items_[i].first, i);
  }

  std::vector<value_type> items_{};
  // Filled only from kIndexFrom entries on.
  std::unordered_map<K, std::size_t, typename Keys::Hash, std::equal_to<>> index_{};
};

}  // namespace tarnova
