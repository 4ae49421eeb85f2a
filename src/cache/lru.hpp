#pragma once
// A bounded map with least-recently-used eviction. Each entry carries the
// tick of its last insertion or successful lookup; eviction scans for the
// smallest. Capacities are small, so a scan beats keeping a recency list.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace velmora::cache {

template <class V>
class LruCache {
 public:
  explicit LruCache(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  std::optional<V> get_cloned(const std::string& key) {
    if (map_.empty()) return std::nullopt;
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;  // a miss does not count as use
    it->second.second = ++tick_;
    return it->second.first;
  }

  // Returns the value that left the cache: the one previously stored under
  // key, else the one evicted to make room, if any. The caller decides where
  // it is destroyed.
  std::optional<V> insert(const std::string& key, V value) {
    ++tick_;
    auto it = map_.find(key);
    if (it != map_.end()) {
      std::optional<V> old(std::move(it->second.first));
      it->second = {std::move(value), tick_};
      return old;
    }
    std::optional<V> evicted;
    if (!map_.empty() && map_.size() >= capacity_) evicted = evict_one();
    map_.emplace(key, std::make_pair(std::move(value), tick_));
    return evicted;
  }

  std::optional<V> evict_one() {
    auto oldest = map_.end();
    for (auto it = map_.begin(); it != map_.end(); ++it) {
      if (oldest == map_.end() || it->second.second < oldest->second.second) oldest = it;
    }
    if (oldest == map_.end()) return std::nullopt;
    std::optional<V> evicted(std::move(oldest->second.first));
    map_.erase(oldest);
    return evicted;
  }

  std::size_t size() const { return map_.size(); }
  std::size_t capacity() const { return capacity_; }
  bool contains(const std::string& key) const { return map_.count(key) != 0; }

 private:
  std::unordered_map<std::string, std::pair<V, std::uint64_t>> map_;
  std::uint64_t tick_ = 0;
  std::size_t capacity_;
};

}  // namespace velmora::cache
