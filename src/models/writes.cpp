#include <exception>

#include "global/log.hpp"
#include "models/lanes.hpp"
#include "models/models.hpp"
#include "models/usage_log.hpp"

namespace models {

WriteLane::WriteLane() : worker_([this] { run(); }) {}

// Work still queued is run before the join returns.
WriteLane::~WriteLane() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    wake_.notify_all();
  }
  worker_.join();
}

void WriteLane::Post(std::function<void()> work) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(work));
  wake_.notify_all();
}

void WriteLane::PostAfter(std::chrono::steady_clock::duration delay, std::function<void()> work) {
  std::lock_guard lock(mu_);
  if (hurried_ > 0 || stopping_) {
    queue_.push_back(std::move(work));
  } else {
    deferred_.emplace(std::chrono::steady_clock::now() + delay, std::move(work));
  }
  wake_.notify_all();
}

std::size_t WriteLane::Depth() {
  std::lock_guard lock(mu_);
  return queue_.size() + deferred_.size() + (busy_ ? 1 : 0);
}

void WriteLane::Wait() {
  std::unique_lock lock(mu_);
  // Whoever waits for the writes does not wait out their delays as well.
  ++hurried_;
  dueNow(std::chrono::steady_clock::time_point::max());
  wake_.notify_all();
  idle_.wait(lock, [this] { return queue_.empty() && deferred_.empty() && !busy_; });
  --hurried_;
}

void WriteLane::dueNow(std::chrono::steady_clock::time_point until) {
  while (!deferred_.empty() && deferred_.begin()->first <= until) {
    queue_.push_back(std::move(deferred_.begin()->second));
    deferred_.erase(deferred_.begin());
  }
}

void WriteLane::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    dueNow(stopping_ ? std::chrono::steady_clock::time_point::max()
                     : std::chrono::steady_clock::now());
    if (queue_.empty()) {
      if (stopping_) return;  // nothing is left to run
      if (deferred_.empty()) {
        wake_.wait(lock);
      } else {
        // A copy: the entry may be taken (a Wait hurries it) while this waits.
        const std::chrono::steady_clock::time_point due = deferred_.begin()->first;
        wake_.wait_until(lock, due);
      }
      continue;
    }
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    try {
      work();
    } catch (const std::exception& e) {
      global::ErrorLog("database write failed", e.what());
    } catch (...) {
      global::ErrorLog("database write failed");
    }
    lock.lock();
    busy_ = false;
    if (queue_.empty() && deferred_.empty()) idle_.notify_all();
  }
}

SiteUsageLog::SiteUsageLog(const Session& session)
    : session_(session), lanes_(std::make_unique<Lanes>(*this)) {}

// The lanes end first, while the session their work reaches is still there; their pointer
// stays set until they have ended.
SiteUsageLog::~SiteUsageLog() { WaitForWrites(); }

void SiteUsageLog::PostWrite(std::function<void()> work) { lanes_->lane.Post(std::move(work)); }

void SiteUsageLog::WaitForWrites() { lanes_->lane.Wait(); }

bool SiteUsageLog::stopping() const { return session_.Stopping() || lanes_->stopping; }

}  // namespace models
