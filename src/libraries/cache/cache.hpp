#pragma once
// An in-memory key-value store with a lifetime per entry and a background sweep.
#include <any>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace cache {

class Cache {
 public:
  using Clock = std::chrono::steady_clock;
  // A default lifetime of zero keeps entries stored without one of their own for ever;
  // a sweep interval of zero runs no background sweep (lookups still skip expired entries).
  Cache(Clock::duration default_lifetime, Clock::duration sweep_interval);
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  static constexpr Clock::duration kDefault = Clock::duration::min();
  static constexpr Clock::duration kNoExpiry = Clock::duration::zero();

  void Set(const std::string& key, std::any value, Clock::duration lifetime = kDefault);
  std::optional<std::any> Get(const std::string& key) const;
  void Delete(const std::string& key);
  std::size_t Count() const;
  // Drops every expired entry now; the background sweep calls this.
  void DeleteExpired();

 private:
  struct Entry {
    std::any value;
    Clock::time_point expires;  // max() for no expiry
  };
  void sweepLoop();

  Clock::duration default_lifetime_;
  Clock::duration sweep_interval_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> items_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread sweeper_;
};

}  // namespace cache
