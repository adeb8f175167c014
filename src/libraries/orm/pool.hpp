#pragma once
// The connections of a session (internal to the mapper): one budget for the process, and each
// event loop's own connections, kept by a service of the loop's io_context.
//
// A statement finds its loop's pool without a lock shared with other loops, and takes an idle
// connection of it, or dials one where the budget has room. Only a statement that finds no room
// takes the session's lock, to say that it waits (and to ask a loop with idle connections to
// close one); a connection closed anywhere wakes such a statement on its own loop.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "common/result.hpp"
#include "orm/dsn.hpp"
#include "orm/session.hpp"

namespace orm {

class Connection;
class LoopPool;

// What every pool of one session shares. It outlives the session for as long as a loop's pool
// or a lent connection refers to it.
class PoolShared {
 public:
  using Clock = std::chrono::steady_clock;

  PoolShared(const Dsn& dsn, const Config& cfg);
  PoolShared(const PoolShared&) = delete;
  PoolShared& operator=(const PoolShared&) = delete;

  const std::uint64_t id;  // a number no other session of the process has
  const Dsn dsn;
  const std::size_t budget;    // at least 2
  const std::size_t per_loop;  // a loop's reads, at least 1
  const Clock::duration idle_timeout;
  const Clock::duration wait_limit;

  // Takes room in the budget for one more connection, if there is room for the use.
  bool TryOpen(Use use);
  // Counts one more connection whatever the budget.
  void ForceOpen() { open_.fetch_add(1, std::memory_order_relaxed); }
  // One connection fewer (from any thread); a statement waiting for room is woken.
  void Release();
  [[nodiscard]] std::size_t Open() const { return open_.load(std::memory_order_relaxed); }
  // Statements waiting for room, on every loop.
  [[nodiscard]] bool Wanted() const { return wanting_.load() > 0; }
  // Whether a connection of pool's that came free serves better where a statement waits for
  // room: a write, or a read of a loop that holds none, or two fewer than pool.
  [[nodiscard]] bool ShouldYield(const LoopPool& pool) const;

  // A statement of pool's loop waits for room (until Unwant): the loop is woken when a
  // connection closes, and another loop that keeps idle connections is asked to close one.
  void Want(LoopPool& pool, Use use);
  void Unwant(LoopPool& pool, Use use);

  void Register(const std::shared_ptr<LoopPool>& pool);
  void Deregister(const LoopPool& pool);
  // Nothing is lent from now on; every loop closes its idle connections.
  void Close();
  [[nodiscard]] bool Closed() const { return closed_.load(std::memory_order_acquire); }
  // The connections the loops hold, idle or lent.
  [[nodiscard]] std::size_t LoopOpen() const;

 private:
  // Whether `wanting`'s statement of that use should have a connection of `than`'s.
  static bool poorer(const LoopPool& wanting, Use use, const LoopPool& than);

  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> wanting_{0};  // statements waiting for room, on every loop
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;  // for loops_ and the loops' want counts
  std::vector<std::weak_ptr<LoopPool>> loops_;
};

// One loop's connections of one session. Everything but the marked members belongs to the
// loop's thread.
class LoopPool : public std::enable_shared_from_this<LoopPool> {
 public:
  using Clock = std::chrono::steady_clock;

  LoopPool(std::shared_ptr<PoolShared> shared, boost::asio::any_io_executor ex);
  LoopPool(const LoopPool&) = delete;
  LoopPool& operator=(const LoopPool&) = delete;

  // A connection for `use`: the most recently used idle one (unless fresh), else one dialled
  // where the budget has room; failing both, waits for one within the wait limit.
  boost::asio::awaitable<common::Result<std::unique_ptr<Connection>>> Take(Use use, bool fresh);
  // Back to the idle ones, or closed when broken, holding a large buffer, or the pool closed.
  void GiveBack(std::unique_ptr<Connection> conn, bool broken);

  // Run on the loop, posted by others: room in the budget came free.
  void WakeForRoom();
  void ShedOne();
  void CloseIdle();
  // The loop's context is shutting down (on whichever thread destroys it): the idle
  // connections close now, those still lent out when they come back.
  void Shutdown();

  [[nodiscard]] const boost::asio::any_io_executor& Executor() const { return ex_; }
  // Read by other threads.
  [[nodiscard]] std::size_t IdleCount() const {
    return idle_count_.load(std::memory_order_relaxed);
  }
  [[nodiscard]] std::size_t OpenCount() const {
    return open_count_.load(std::memory_order_relaxed);
  }

  // Guarded by the shared lock: this loop's statements waiting for room.
  std::size_t want_reads = 0;
  std::size_t want_writes = 0;

 private:
  struct Idle {
    std::unique_ptr<Connection> conn;
    Clock::time_point since;
  };
  // A connection of this loop came free (idle) or its room did (closed): the first statement
  // waiting that can use it goes on, writes first.
  void wakeForIdle();
  // Closes a connection of this loop and gives its room back.
  void drop(std::unique_ptr<Connection> conn);
  void dropOldestIdle();
  void armIdleTimer();
  void onIdleTimer();
  void counted();

  std::shared_ptr<PoolShared> shared_;
  boost::asio::any_io_executor ex_;
  std::vector<Idle> idle_;  // the most recently used last
  std::size_t open_ = 0;    // idle and lent
  std::atomic<std::size_t> idle_count_{0};
  std::atomic<std::size_t> open_count_{0};
  // Statements waiting for a connection of this loop, woken one at a time, writes first.
  std::deque<boost::asio::steady_timer*> waiting_writes_;
  std::deque<boost::asio::steady_timer*> waiting_reads_;
  boost::asio::steady_timer idle_timer_;
  bool idle_timer_armed_ = false;
  bool dead_ = false;
};

// The pools of the sessions whose statements ran on this loop.
std::shared_ptr<LoopPool> LoopPoolFor(const std::shared_ptr<PoolShared>& shared,
                                      const boost::asio::any_io_executor& ex);
// Whether this thread runs an event loop whose pools are in use (a blocking statement here
// would stall it).
bool OnLoopThread();

}  // namespace orm
