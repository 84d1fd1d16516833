#pragma once
// A map that iterates in insertion order with constant-time lookup. Assigning
// to a present key replaces the value in its place; erasing moves later
// entries up one place. Data sets, graphs and stores all list their content in
// the order it was added, so they share this one container.
#include <cstddef>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarnova {

template <class K, class V>
class OrderedMap {
 public:
  using value_type = std::pair<K, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }

  bool contains(const K& key) const { return index_.count(key) != 0; }
  const V* find(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  V* find(const K& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  const V& at(const K& key) const { return items_.at(index_.at(key)).second; }
  V& insert_or_assign(const K& key, V value) {
    auto [it, added] = index_.try_emplace(key, items_.size());
    if (added) return items_.emplace_back(key, std::move(value)).second;
    return items_[it->second].second = std::move(value);
  }
  void set(const K& key, V value) { insert_or_assign(key, std::move(value)); }
  V& operator[](const K& key) {
    if (V* found = find(key)) return *found;
    return insert_or_assign(key, V{});
  }
  // False for an absent key.
  bool erase(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    const std::size_t pos = it->second;
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(pos));
    index_.erase(it);
    for (std::size_t i = pos; i < items_.size(); ++i) index_[items_[i].first] = i;
    return true;
  }
  void clear() {
    items_.clear();
    index_.clear();
  }
  // Place of a present key in the order.
  std::size_t position(const K& key) const { return index_.at(key); }

  friend bool operator==(const OrderedMap& a, const OrderedMap& b) { return a.items_ == b.items_; }

 private:
  std::vector<value_type> items_{};
  std::unordered_map<K, std::size_t> index_{};
};

}  // namespace tarnova
