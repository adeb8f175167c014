/*
 * Runs posted work on one worker thread, in the order it was posted. Callers add to a queue under
 * the mutex and wake the worker, which takes one item at a time; the Store methods pass on to such
 * a lane.
 */
#include <exception>

#include "global/log.hpp"
#include "models/lanes.hpp"
#include "models/models.hpp"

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

std::size_t WriteLane::Depth() {
  std::lock_guard lock(mu_);
  return queue_.size() + (busy_ ? 1 : 0);
}

void WriteLane::Wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void WriteLane::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) return;  // stopping, and nothing is left to run
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    // Unlocked while the work runs, so that Post and Depth need not wait for it; busy_ keeps the
    // taken item counted.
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
    if (queue_.empty()) idle_.notify_all();
  }
}

void Store::PostWrite(std::function<void()> work) { lanes_->lane.Post(std::move(work)); }

void Store::WaitForWrites() { lanes_->lane.Wait(); }

}  // namespace models
