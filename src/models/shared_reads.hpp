#pragma once
// One read for every coroutine of an event loop that asks the same thing in the same turn of
// that loop.
//
// The first caller opens a group for its key and lets the loop finish its turn before it
// starts the read: the requests that arrived together with its own join the group and share
// its result (no copy each). Once the read has started, the next caller's read is a new one: every
// caller gets rows read after it asked, and nothing is kept once the group's callers have their
// result. A group belongs to one loop, so its callers never change thread.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "common/awaitable.hpp"
#include "common/result.hpp"

namespace models {

template <class Key, class T>
class SharedReads {
 public:
  using Result = common::Result<T>;

  SharedReads() = default;
  SharedReads(const SharedReads&) = delete;
  SharedReads& operator=(const SharedReads&) = delete;

  // read() gives the awaitable read; the callers of a group share its one result, which
  // nobody changes. A read that throws tells every caller of its group an error.
  template <class Read>
  boost::asio::awaitable<std::shared_ptr<const Result>> Get(Key key, Read read) {
    namespace asio = boost::asio;
    const auto ex = co_await asio::this_coro::executor;
    const Slot slot{std::this_thread::get_id(), std::move(key)};
    std::shared_ptr<Group> group;
    bool joined = false;
    {
      std::lock_guard lock(mu_);
      auto [queued, opened] = queued_.try_emplace(slot);
      if (opened) queued->second = std::make_shared<Group>(ex);
      group = queued->second;
      joined = !opened;
    }
    if (joined) {
      (void)co_await group->done.async_wait(common::kAsTuple);
      co_return group->result;
    }
    // The rest of this turn of the loop: the requests that came with this one ask meanwhile.
    co_await asio::post(ex, asio::use_awaitable);
    {
      std::lock_guard lock(mu_);
      queued_.erase(slot);
    }
    group->result = std::make_shared<const Result>(co_await call(std::move(read)));
    group->done.cancel();
    co_return group->result;
  }

  // Keys whose read has not started (for tests).
  [[nodiscard]] std::size_t Queued() const {
    std::lock_guard lock(mu_);
    return queued_.size();
  }

 private:
  struct Group {
    explicit Group(const boost::asio::any_io_executor& ex) : done(ex) {
      done.expires_at(boost::asio::steady_timer::time_point::max());
    }
    boost::asio::steady_timer done;  // cancelled once the result is there
    std::shared_ptr<const Result> result;
  };
  using Slot = std::pair<std::thread::id, Key>;

  template <class Read>
  static boost::asio::awaitable<Result> call(Read read) {
    std::string failure;
    try {
      co_return co_await read();
    } catch (const std::exception& e) {
      failure = std::string("the read failed: ") + e.what();
    } catch (...) {
      failure = "the read failed: unknown exception";
    }
    co_return Result(common::Error(failure));
  }

  mutable std::mutex mu_;
  std::map<Slot, std::shared_ptr<Group>> queued_;  // groups whose read has not started
};

}  // namespace models
