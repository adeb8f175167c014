#include "orm/pool.hpp"

#include <algorithm>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "common/awaitable.hpp"
#include "orm/connection.hpp"

namespace orm {
namespace asio = boost::asio;
namespace {

constexpr std::chrono::seconds kDefaultConnectionWait{10};

// The pools of the loop this thread runs, while its context lives.
thread_local const void* t_loop_pools = nullptr;

// The pools of every session whose statements ran on one loop: a service of the loop's
// context, so that they go with it.
class LoopPools : public asio::execution_context::service {
 public:
  using key_type = LoopPools;
  inline static asio::execution_context::id id;  // NOLINT(readability-identifier-naming)

  explicit LoopPools(asio::execution_context& ctx) : service(ctx) {}

  std::shared_ptr<LoopPool> For(const std::shared_ptr<PoolShared>& shared,
                                const asio::any_io_executor& ex) {
    t_loop_pools = this;
    auto it = pools_.find(shared->id);
    if (it != pools_.end()) return it->second;
    auto pool = std::make_shared<LoopPool>(shared, ex);
    shared->Register(pool);
    pools_.emplace(shared->id, pool);
    return pool;
  }
  // A closed session's pool, once it holds nothing.
  void Forget(const PoolShared& shared) { pools_.erase(shared.id); }

 private:
  void shutdown() override {
    if (t_loop_pools == this) t_loop_pools = nullptr;
    auto pools = std::exchange(pools_, {});
    for (auto& [shared, pool] : pools) pool->Shutdown();
  }

  // By the session's number, never reused.
  std::unordered_map<std::uint64_t, std::shared_ptr<LoopPool>> pools_;
};

LoopPools& poolsOf(const asio::any_io_executor& ex) {
  return asio::use_service<LoopPools>(asio::query(ex, asio::execution::context));
}

std::chrono::steady_clock::duration waitLimit(const Dsn& dsn, const Config& cfg) {
  if (cfg.connection_wait.count() > 0) return cfg.connection_wait;
  if (dsn.timeout.count() > 0) return dsn.timeout;
  return kDefaultConnectionWait;
}

common::Error closedError() {
  return common::Error(std::make_error_code(std::errc::not_connected),
                       std::string(kDatabaseClosed));
}

}  // namespace

std::shared_ptr<LoopPool> LoopPoolFor(const std::shared_ptr<PoolShared>& shared,
                                      const asio::any_io_executor& ex) {
  return poolsOf(ex).For(shared, ex);
}

bool OnLoopThread() { return t_loop_pools != nullptr; }

// ---- PoolShared ----

namespace {
std::uint64_t nextSession() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}
}  // namespace

PoolShared::PoolShared(const Dsn& d, const Config& cfg)
    : id(nextSession()),
      dsn(d),
      budget(std::max<std::size_t>(2, cfg.max_connections)),
      per_loop(std::max<std::size_t>(1, cfg.loop_connections)),
      idle_timeout(cfg.idle_timeout),
      wait_limit(waitLimit(d, cfg)) {}

bool PoolShared::TryOpen(Use use) {
  // The last connection there is room for is a write's: reads can never starve the writes.
  const std::size_t most = use == Use::kRead ? budget - 1 : budget;
  std::size_t n = open_.load();
  while (n < most) {
    if (open_.compare_exchange_weak(n, n + 1)) return true;
  }
  return false;
}

void PoolShared::Release() {
  open_.fetch_sub(1);
  // A statement that found no room has said so before it looked again (Want), so either it
  // sees this room or this sees it waiting.
  if (wanting_.load() == 0) return;
  std::shared_ptr<LoopPool> wake;
  {
    std::lock_guard lock(mu_);
    for (const auto& weak : loops_) {
      auto pool = weak.lock();
      if (!pool) continue;
      if (pool->want_writes > 0) {
        wake = std::move(pool);
        break;
      }
      if (!wake && pool->want_reads > 0) wake = std::move(pool);
    }
  }
  if (wake) asio::post(wake->Executor(), [wake] { wake->WakeForRoom(); });
}

void PoolShared::Want(LoopPool& pool, Use use) {
  std::shared_ptr<LoopPool> shed;
  {
    std::lock_guard lock(mu_);
    ++(use == Use::kRead ? pool.want_reads : pool.want_writes);
    wanting_.fetch_add(1);
    std::size_t most_idle = 0;
    for (const auto& weak : loops_) {
      auto other = weak.lock();
      if (!other || other.get() == &pool || !poorer(pool, use, *other)) continue;
      if (other->IdleCount() > most_idle) {
        most_idle = other->IdleCount();
        shed = std::move(other);
      }
    }
  }
  // A connection idle on a loop richer in them serves nobody there: it makes the room.
  if (shed) asio::post(shed->Executor(), [shed] { shed->ShedOne(); });
}

bool PoolShared::poorer(const LoopPool& wanting, Use use, const LoopPool& than) {
  // Loops of equal share keep theirs: handing connections back and forth costs a connect and
  // the statements prepared again each time.
  return use != Use::kRead || wanting.OpenCount() == 0 ||
         wanting.OpenCount() + 1 < than.OpenCount();
}

bool PoolShared::ShouldYield(const LoopPool& pool) const {
  std::lock_guard lock(mu_);
  for (const auto& weak : loops_) {
    auto other = weak.lock();
    if (!other || other.get() == &pool) continue;
    if (other->want_writes > 0 && poorer(*other, Use::kWrite, pool)) return true;
    if (other->want_reads > 0 && poorer(*other, Use::kRead, pool)) return true;
  }
  return false;
}

void PoolShared::Unwant(LoopPool& pool, Use use) {
  std::lock_guard lock(mu_);
  --(use == Use::kRead ? pool.want_reads : pool.want_writes);
  wanting_.fetch_sub(1);
}

void PoolShared::Register(const std::shared_ptr<LoopPool>& pool) {
  std::lock_guard lock(mu_);
  std::erase_if(loops_, [](const std::weak_ptr<LoopPool>& w) { return w.expired(); });
  loops_.push_back(pool);
}

void PoolShared::Deregister(const LoopPool& pool) {
  std::lock_guard lock(mu_);
  std::erase_if(loops_, [&pool](const std::weak_ptr<LoopPool>& w) {
    auto p = w.lock();
    return !p || p.get() == &pool;
  });
}

void PoolShared::Close() {
  closed_.store(true, std::memory_order_release);
  std::vector<std::shared_ptr<LoopPool>> pools;
  {
    std::lock_guard lock(mu_);
    for (const auto& weak : loops_) {
      if (auto pool = weak.lock()) pools.push_back(std::move(pool));
    }
  }
  // A registered pool's context is alive: its shutdown deregisters it under the lock first.
  for (auto& pool : pools) asio::post(pool->Executor(), [pool] { pool->CloseIdle(); });
}

std::size_t PoolShared::LoopOpen() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& weak : loops_) {
    if (auto pool = weak.lock()) n += pool->OpenCount();
  }
  return n;
}

// ---- LoopPool ----

LoopPool::LoopPool(std::shared_ptr<PoolShared> shared, asio::any_io_executor ex)
    : shared_(std::move(shared)), ex_(std::move(ex)), idle_timer_(ex_) {}

asio::awaitable<common::Result<std::unique_ptr<Connection>>> LoopPool::Take(Use use, bool fresh) {
  const auto self = shared_from_this();  // stays while this waits
  const Clock::time_point deadline = Clock::now() + shared_->wait_limit;
  std::optional<asio::steady_timer> turn;
  for (;;) {
    if (dead_ || shared_->Closed()) co_return closedError();
    if (!fresh && !idle_.empty()) {
      // The most recently used: the least likely to have been dropped by the server.
      std::unique_ptr<Connection> conn = std::move(idle_.back().conn);
      idle_.pop_back();
      counted();
      co_return conn;
    }
    const bool loop_has_room = use != Use::kRead || open_ < shared_->per_loop;
    if (loop_has_room && shared_->TryOpen(use)) break;
    if (use == Use::kLast) {
      shared_->ForceOpen();
      break;
    }
    if (fresh && !idle_.empty()) {
      // A new connection is wanted where idle ones take the room.
      dropOldestIdle();
      continue;
    }
    if (Clock::now() >= deadline) {
      co_return common::Error(
          std::make_error_code(std::errc::resource_unavailable_try_again),
          std::string(kNoConnectionFree) +
              std::to_string(
                  std::chrono::duration_cast<std::chrono::milliseconds>(shared_->wait_limit)
                      .count()) +
              " ms");
    }
    if (!turn) turn.emplace(ex_);
    turn->expires_at(deadline);
    auto& queue = use == Use::kRead ? waiting_reads_ : waiting_writes_;
    queue.push_back(&*turn);
    // Held back by the budget rather than by this loop's own few: a connection closed on any
    // loop makes room.
    const bool wants_room = loop_has_room;
    if (wants_room) {
      shared_->Want(*this, use);
      if (shared_->TryOpen(use)) {
        shared_->Unwant(*this, use);
        std::erase(queue, &*turn);
        break;
      }
    }
    (void)co_await turn->async_wait(common::kAsTuple);
    std::erase(queue, &*turn);
    if (wants_room) shared_->Unwant(*this, use);
  }
  ++open_;
  counted();
  auto conn = co_await Connection::DialOn(shared_->dsn);
  if (!conn) {
    --open_;
    counted();
    shared_->Release();
    WakeForRoom();
    co_return conn.Err();
  }
  co_return std::move(*conn);
}

void LoopPool::GiveBack(std::unique_ptr<Connection> conn, bool broken) {
  const bool waited_here = !waiting_writes_.empty() || !waiting_reads_.empty();
  // Nobody here waits, and a statement of another loop poorer in connections waits for room:
  // the connection's room serves it better than an idle connection here.
  if (broken || dead_ || shared_->Closed() || conn->HoldsLargeBuffer() ||
      (!waited_here && shared_->Wanted() && shared_->ShouldYield(*this))) {
    drop(std::move(conn));
    return;
  }
  idle_.push_back({std::move(conn), Clock::now()});
  counted();
  wakeForIdle();
  armIdleTimer();
}

void LoopPool::wakeForIdle() {
  auto& queue = !waiting_writes_.empty() ? waiting_writes_ : waiting_reads_;
  if (queue.empty()) return;
  queue.front()->cancel();
  queue.pop_front();
}

void LoopPool::WakeForRoom() {
  // A read waits for room only where this loop's own few leave it some.
  if (waiting_writes_.empty() && open_ >= shared_->per_loop) return;
  wakeForIdle();
}

void LoopPool::ShedOne() {
  if (!idle_.empty()) dropOldestIdle();
}

void LoopPool::CloseIdle() {
  const auto self = shared_from_this();
  while (!idle_.empty()) dropOldestIdle();
  // Those waiting learn that the session is closed.
  for (auto* queue : {&waiting_writes_, &waiting_reads_}) {
    for (asio::steady_timer* t : *queue) t->cancel();
    queue->clear();
  }
  if (open_ == 0 && !dead_) poolsOf(ex_).Forget(*shared_);
}

void LoopPool::Shutdown() {
  dead_ = true;
  shared_->Deregister(*this);
  std::vector<Idle> idle = std::exchange(idle_, {});
  for (Idle& i : idle) {
    i.conn.reset();
    --open_;
    shared_->Release();
  }
  counted();
  idle_timer_.cancel();
  waiting_writes_.clear();
  waiting_reads_.clear();
}

void LoopPool::drop(std::unique_ptr<Connection> conn) {
  conn.reset();
  --open_;
  counted();
  shared_->Release();
  WakeForRoom();
  // A closed session's pool holds nothing more: the loop lets it go (its callers keep it
  // until they return).
  if (open_ == 0 && shared_->Closed() && !dead_) poolsOf(ex_).Forget(*shared_);
}

void LoopPool::dropOldestIdle() {
  std::unique_ptr<Connection> conn = std::move(idle_.front().conn);
  idle_.erase(idle_.begin());
  drop(std::move(conn));
}

void LoopPool::armIdleTimer() {
  if (idle_timer_armed_ || idle_.size() <= 1 || dead_) return;
  idle_timer_armed_ = true;
  idle_timer_.expires_at(idle_.front().since + shared_->idle_timeout);
  // The sweep is no reason for a loop to run on: a loop with nothing else to do ends as if the
  // timer were not there (its connections close with its context). The work its wait counts
  // is given back here and taken again when the wait ends.
  std::optional<asio::io_context::executor_type> io;
  if (const auto* loop = ex_.target<asio::io_context::executor_type>()) io = *loop;
  idle_timer_.async_wait([weak = weak_from_this(), io](const boost::system::error_code& ec) {
    if (io) io->on_work_started();
    auto self = weak.lock();
    if (!self) return;
    self->idle_timer_armed_ = false;
    if (!ec) self->onIdleTimer();
  });
  if (io) io->on_work_finished();
}

// The loop keeps the connection it used last for the next burst; the others go once they have
// waited long enough for one.
void LoopPool::onIdleTimer() {
  const Clock::time_point now = Clock::now();
  while (idle_.size() > 1 && idle_.front().since + shared_->idle_timeout <= now) dropOldestIdle();
  armIdleTimer();
}

void LoopPool::counted() {
  idle_count_.store(idle_.size(), std::memory_order_relaxed);
  open_count_.store(open_, std::memory_order_relaxed);
}

}  // namespace orm
