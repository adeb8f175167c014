#pragma once
// A process-wide map from cache key to a shared read-only value behind a reader-writer lock.
// The lock is held for one lookup or one store only, never while a value is being made.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace attribute {

template <class T>
class SharedCache {
 public:
  std::shared_ptr<const T> Get(const std::string& key) const {
    std::shared_lock lock(mutex_);
    auto found = values_.find(key);
    return found == values_.end() ? nullptr : found->second;
  }

  void Set(const std::string& key, std::shared_ptr<const T> value) {
    std::unique_lock lock(mutex_);
    values_.insert_or_assign(key, std::move(value));
  }

  void Clear() {
    std::unique_lock lock(mutex_);
    values_.clear();
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const T>> values_;
};

}  // namespace attribute
