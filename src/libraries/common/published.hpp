#pragma once
// A value that changes while requests run, published whole: a reader takes the old value
// or the new one, never a mix, and keeps what it took for the length of its work. The lock
// is held for the swap or the copy of the pointer only.
#include <memory>
#include <mutex>
#include <utility>

namespace common {

template <class T>
class Published {
 public:
  Published() = default;
  explicit Published(std::shared_ptr<T> value) : value_(std::move(value)) {}

  [[nodiscard]] std::shared_ptr<T> Get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // Publishes next and hands back the value it replaces.
  std::shared_ptr<T> Exchange(std::shared_ptr<T> next) {
    std::lock_guard lock(mu_);
    value_.swap(next);
    return next;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

}  // namespace common
