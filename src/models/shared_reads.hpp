#pragma once
// One read for every coroutine of an event loop that asks the same thing in the same turn of
// that loop.
//
// The first caller opens a group for its key and lets the loop finish its turn before it
// starts the read: the requests that arrived together with its own join the group and share
// its result (no copy each). Once the read has started, the next caller's read is a new one: every
// caller gets rows read after it asked, and nothing is kept once the group's callers have their
// result. A group belongs to one loop, kept by a service of the loop's context, so its callers
// never change thread and no lock is shared with other loops.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/awaitable.hpp"
#include "common/result.hpp"

namespace models {

// The open groups of every SharedReads on one loop, by the SharedReads' number.
class LoopGroups : public boost::asio::execution_context::service {
 public:
  using key_type = LoopGroups;
  inline static boost::asio::execution_context::id id;  // NOLINT(readability-identifier-naming)
  explicit LoopGroups(boost::asio::execution_context& ctx) : service(ctx) {}

  template <class Groups>
  Groups& Of(std::uint64_t owner) {
    std::shared_ptr<void>& groups = groups_[owner];
    if (!groups) groups = std::make_shared<Groups>();
    return *static_cast<Groups*>(groups.get());
  }

 private:
  void shutdown() override { groups_.clear(); }
  std::unordered_map<std::uint64_t, std::shared_ptr<void>> groups_;
};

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
    Groups& queued = asio::use_service<LoopGroups>(asio::query(ex, asio::execution::context))
                         .template Of<Groups>(owner_);
    auto [it, opened] = queued.try_emplace(key);
    if (!opened) {
      std::shared_ptr<Group> group = it->second;
      (void)co_await group->done.async_wait(common::kAsTuple);
      co_return group->result;
    }
    it->second = std::make_shared<Group>(ex);
    std::shared_ptr<Group> group = it->second;
    queued_.fetch_add(1, std::memory_order_relaxed);
    // The rest of this turn of the loop: the requests that came with this one ask meanwhile.
    co_await asio::post(ex, asio::use_awaitable);
    queued.erase(key);
    queued_.fetch_sub(1, std::memory_order_relaxed);
    group->result = std::make_shared<const Result>(co_await call(std::move(read)));
    group->done.cancel();
    co_return group->result;
  }

  // Keys whose read has not started, on every loop (for tests).
  [[nodiscard]] std::size_t Queued() const { return queued_.load(std::memory_order_relaxed); }

 private:
  struct Group {
    explicit Group(const boost::asio::any_io_executor& ex) : done(ex) {
      done.expires_at(boost::asio::steady_timer::time_point::max());
    }
    boost::asio::steady_timer done;  // cancelled once the result is there
    std::shared_ptr<const Result> result;
  };
  using Groups = std::map<Key, std::shared_ptr<Group>>;  // groups whose read has not started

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

  static std::uint64_t nextOwner() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
  }

  // Never reused, so a loop's groups of a SharedReads gone can never be taken for another's.
  const std::uint64_t owner_ = nextOwner();
  std::atomic<std::size_t> queued_{0};
};

}  // namespace models
