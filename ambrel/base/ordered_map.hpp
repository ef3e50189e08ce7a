// A map that keeps its entries in the order they were first inserted (macros are listed and
// edited in the order they were defined). Lookups go through an index; iteration follows the
// insertion order. Meant for the small tables of a console, not for bulk data.
#pragma once

#include <cstddef>
#include <map>
#include <utility>
#include <vector>

namespace ambrel {

template <class K, class V>
class InsertionOrderedMap {
 public:
  using value_type = std::pair<K, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::size_t count(const K& key) const { return index_.count(key); }
  bool contains(const K& key) const { return index_.count(key) != 0; }

  iterator find(const K& key) {
    auto it = index_.find(key);
    return it == index_.end() ? entries_.end() : entries_.begin() + std::ptrdiff_t(it->second);
  }
  const_iterator find(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? entries_.end() : entries_.begin() + std::ptrdiff_t(it->second);
  }

  // Adds the entry at the end, or leaves an existing one where it is; true when added.
  std::pair<iterator, bool> insert(value_type entry) {
    if (auto it = find(entry.first); it != end()) return {it, false};
    index_.emplace(entry.first, entries_.size());
    entries_.push_back(std::move(entry));
    return {entries_.end() - 1, true};
  }
  // Sets the value of `key`; a new key goes at the end, an existing one keeps its place.
  std::pair<iterator, bool> insert_or_assign(const K& key, V value) {
    if (auto it = find(key); it != end()) {
      it->second = std::move(value);
      return {it, false};
    }
    return insert({key, std::move(value)});
  }
  // The value of `key`, added empty at the end when there is none.
  V& operator[](const K& key) { return insert({key, V{}}).first->second; }
  V& at(const K& key) { return entries_.at(index_.at(key)).second; }
  const V& at(const K& key) const { return entries_.at(index_.at(key)).second; }

  // Removes `key`; the others keep their order. Returns the number removed (0 or 1).
  std::size_t erase(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return 0;
    std::size_t pos = it->second;
    index_.erase(it);
    entries_.erase(entries_.begin() + std::ptrdiff_t(pos));
    for (auto& [k, i] : index_)
      if (i > pos) --i;
    return 1;
  }
  iterator erase(const_iterator pos) {
    std::size_t at = std::size_t(pos - entries_.cbegin());
    erase(K(pos->first));
    return entries_.begin() + std::ptrdiff_t(at);
  }
  void clear() {
    entries_.clear();
    index_.clear();
  }

 private:
  std::vector<value_type> entries_;
  std::map<K, std::size_t> index_;
};

}  // namespace ambrel
