#pragma once
// A runner for the store's shared reads whose work waits until the test runs it.
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "models/shared_reads.hpp"

namespace modeltest {

class HeldRunner {
 public:
  models::ReadRunner Runner() {
    return [this](std::function<void()> work) {
      std::lock_guard lock(mu_);
      held_.push_back(std::move(work));
    };
  }
  std::size_t Held() {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  // Runs the oldest piece of work; false when there is none.
  bool RunOne() {
    std::function<void()> work;
    {
      std::lock_guard lock(mu_);
      if (held_.empty()) return false;
      work = std::move(held_.front());
      held_.pop_front();
    }
    work();
    return true;
  }
  // Runs everything held, each piece on a thread of its own.
  void RunAll() {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(mu_);
      work.swap(held_);
    }
    std::vector<std::thread> threads;
    threads.reserve(work.size());
    for (auto& w : work) threads.emplace_back(std::move(w));
    for (auto& t : threads) t.join();
  }
  // Lets the oldest piece of work go without running it, as a runner that stops may.
  void DropOne() {
    std::function<void()> work;
    std::lock_guard lock(mu_);
    work = std::move(held_.front());
    held_.pop_front();
  }

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> held_;
};

}  // namespace modeltest
