/*
 * Stores values by string key with an expiry time that reads check, while an optional thread
 * periodically erases expired entries; one mutex guards the map, another the stop flag.
 */
#include "cache/cache.hpp"

namespace cache {

Cache::Cache(Clock::duration default_lifetime, Clock::duration sweep_interval)
    : default_lifetime_(default_lifetime), sweep_interval_(sweep_interval) {
  if (sweep_interval_ > Clock::duration::zero()) sweeper_ = std::thread([this] { sweepLoop(); });
}

Cache::~Cache() {
  {
    // Setting the flag under the lock keeps the sweeper from missing the wake-up between its check
    // and its wait.
    std::lock_guard lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

void Cache::Set(const std::string& key, std::any value, Clock::duration lifetime) {
  if (lifetime == kDefault) lifetime = default_lifetime_;
  // A lifetime of zero or less, the default's included, never expires.
  Clock::time_point expires =
      lifetime > Clock::duration::zero() ? Clock::now() + lifetime : Clock::time_point::max();
  std::unique_lock lock(mu_);
  items_[key] = Entry{std::move(value), expires};
}

std::optional<std::any> Cache::Get(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = items_.find(key);
  // An expired entry stays in the map, as a shared lock permits no erasing.
  if (it == items_.end() || it->second.expires <= Clock::now()) return std::nullopt;
  return it->second.value;
}

void Cache::Delete(const std::string& key) {
  std::unique_lock lock(mu_);
  items_.erase(key);
}

// Includes expired entries not yet erased.
std::size_t Cache::Count() const {
  std::shared_lock lock(mu_);
  return items_.size();
}

void Cache::DeleteExpired() {
  Clock::time_point now = Clock::now();
  std::unique_lock lock(mu_);
  std::erase_if(items_, [now](const auto& kv) { return kv.second.expires <= now; });
}

void Cache::sweepLoop() {
  std::unique_lock lock(stop_mu_);
  while (!stop_cv_.wait_for(lock, sweep_interval_, [this] { return stopping_; })) {
    // Released so that the destructor can set the flag during a sweep.
    lock.unlock();
    DeleteExpired();
    lock.lock();
  }
}

}  // namespace cache
