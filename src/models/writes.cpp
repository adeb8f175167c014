#include "models/writes.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "global/log.hpp"

namespace models {
namespace {

class Lane {
 public:
  Lane() : worker_([this] { run(); }) { worker_.detach(); }

  void Post(std::function<void()> work) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(work));
    wake_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return !queue_.empty(); });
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
      if (queue_.empty()) idle_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  bool busy_ = false;
  std::thread worker_;
};

Lane& lane() {
  static auto* lane = new Lane();  // its thread runs as long as the process
  return *lane;
}

}  // namespace

void PostWrite(std::function<void()> work) { lane().Post(std::move(work)); }

void WaitForWrites() { lane().Wait(); }

}  // namespace models
