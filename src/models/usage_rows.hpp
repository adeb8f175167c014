#pragma once
// Inside the usage log: the rows and default-model marks on their way to the database, and the
// one coroutine that writes them on an event loop. Only the log's own source includes this.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/result.hpp"
#include "models/records.hpp"
#include "orm/session.hpp"

namespace models {

class Session;

// The character capacity of each text column of a table, as the database declares it;
// empty when it cannot be read (the texts then go as they are).
using Capacities = std::map<std::string, std::uint64_t, std::less<>>;
void FitRow(AILog& row, const Capacities& caps, bool bmp_only);

// What tells a row apart in the table: every column but the key, hashed.
std::uint64_t RowIdentity(const AILog& row);

// The rows this process has written, counted by their second and identity: what a batch whose
// outcome is unknown is checked against, so that rows alike in every column (one editor's same
// request twice in a second) are still each written once.
class WrittenRows {
 public:
  void Add(const AILog& row);
  [[nodiscard]] std::size_t Count(std::uint32_t dtime, std::uint64_t identity) const;
  // Forgets the seconds before `second`.
  void ForgetBefore(std::uint32_t second);
  [[nodiscard]] std::size_t Seconds() const { return by_second_.size(); }

 private:
  std::map<std::uint32_t, std::unordered_map<std::uint64_t, std::size_t>> by_second_;
};

// A row handed over, and whom to tell of it.
struct Handed {
  AILog row;
  boost::asio::any_io_executor ex;
  std::function<void(common::Error)> done;  // empty once told
  bool parked = false;                      // waits for the database to take rows again

  // Tells done, on its loop, once.
  void Tell(const common::Error& err);
};

class UsageRows : public std::enable_shared_from_this<UsageRows> {
 public:
  using Clock = std::chrono::steady_clock;
  template <class T>
  using Awaitable = boost::asio::awaitable<T>;

  explicit UsageRows(const Session& session) : session_(session) {}
  UsageRows(const UsageRows&) = delete;
  UsageRows& operator=(const UsageRows&) = delete;

  void Add(const boost::asio::any_io_executor& ex, AILog row,
           std::function<void(common::Error)> done);
  bool Mark(const boost::asio::any_io_executor& ex, std::int64_t id);

  // AIInsertLog's work: the row alone, on the caller's loop; kept with the others when the
  // database cannot take it yet.
  Awaitable<common::Error> InsertOne(AILog& row);
  // The mark's statement, with its tries, on the caller's loop (a stop's on a connection past
  // the budget if need be).
  Awaitable<common::Error> SetDefault(std::int64_t id, orm::Use use = orm::Use::kWrite) const;

  [[nodiscard]] std::size_t Parked() const;
  [[nodiscard]] std::size_t Unwritten() const;
  [[nodiscard]] std::size_t Depth() const;
  // Everything handed over has been written, or waits for the database (tests).
  bool WaitSettled(std::chrono::milliseconds limit);
  // The last writes of a stop, on this thread; returns the rows lost.
  std::size_t Finish();
  // The context of the loop that writes is going away.
  void HomeGone(const void* context);

 private:
  // A batch whose statement went out and whose connection was lost before the reply.
  struct Doubtful {
    std::vector<Handed> rows;  // as they were sent: fitted and stamped
    std::uint64_t thread = 0;  // the lost connection's number at the server
    Clock::time_point not_before;
    int busy_checks = 0;
  };
  enum class StepKind { kMark, kResolve, kBatch, kWait, kDone };
  struct Step {
    StepKind kind = StepKind::kDone;
    std::int64_t mark = 0;
    Clock::time_point until;
  };

  // Starts the writing coroutine on the home loop if none runs; mu_ held. Returns the
  // generation to spawn, 0 for none.
  std::uint64_t wakeLocked(const boost::asio::any_io_executor& ex);
  void spawn(std::uint64_t generation);
  // New work is due at `due`: a writer waiting for longer is woken; mu_ held.
  void pokeLocked(Clock::time_point due);
  Awaitable<void> run(std::shared_ptr<UsageRows> self, std::uint64_t generation, bool finishing);
  Step next(std::uint64_t generation, bool finishing);
  [[nodiscard]] bool stale(std::uint64_t generation) const;

  Awaitable<void> runMark(std::uint64_t generation, std::int64_t id, bool finishing);
  Awaitable<void> writeBatch(std::uint64_t generation, bool finishing);
  Awaitable<void> resolve(std::uint64_t generation, bool finishing);
  // The rows in hand, once more one at a time on `lease`, after the database refused them
  // together.
  Awaitable<void> writeEach(std::uint64_t generation, orm::Lease& lease,
                            const std::shared_ptr<orm::Session>& db, bool finishing);
  Awaitable<common::Result<Capacities>> capacities(orm::Lease& lease,
                                                   const std::shared_ptr<orm::Session>& db,
                                                   bool refresh);
  // One row on `lease`, fitted to the table (again, to what a 3-byte column takes, should the
  // database still refuse a value).
  Awaitable<common::Error> insertFitted(orm::Lease& lease, const std::shared_ptr<orm::Session>& db,
                                        AILog& row);

  // A row AIInsertLog could not write yet waits with the others; false once finished.
  bool keep(const boost::asio::any_io_executor& ex, const AILog& row);
  // The batch being checked could not be: it waits in doubt for the database, or at a stop is
  // logged as lost.
  void unsettled(const common::Error& why, bool finishing);
  void homeGoneLocked();

  // What became of rows in hand (mu_ not held).
  void written(std::vector<Handed>& rows);
  void park(std::vector<Handed>& rows, const common::Error& why, bool finishing);
  void lost(std::vector<Handed>& rows, const common::Error& why);
  void doubtful(std::vector<Handed>& rows, std::uint64_t thread);
  void requeue(std::vector<Handed>& rows);
  void requeueSingles();
  // The rows in hand, taken out (what a stop would find goes with them).
  std::vector<Handed> takeInHand();
  void settledLocked();

  const Session& session_;
  mutable std::mutex mu_;
  std::condition_variable settled_;
  std::deque<Handed> rows_;  // oldest first; the parked ones in front
  std::deque<Doubtful> doubtful_;
  std::deque<std::int64_t> marks_;
  std::unordered_set<std::int64_t> marks_waiting_;
  std::size_t dropped_ = 0;

  // The loop the rows are written on (the first caller's), and the coroutine running there.
  std::optional<boost::asio::any_io_executor> home_;
  const void* home_context_ = nullptr;
  std::uint64_t generation_ = 0;
  bool running_ = false;
  bool finished_ = false;
  // The first row of a moment opens a window for those that come just after it.
  bool window_open_ = false;
  Clock::time_point window_start_;
  // The last try found that the database cannot take rows yet.
  bool away_ = false;
  Clock::time_point retry_at_;
  // The writer's timer while it waits (on the home loop), and until when.
  boost::asio::steady_timer* wait_timer_ = nullptr;
  Clock::time_point waiting_until_;

  // What the coroutine has in hand, so that a stop finds it should the loop stop under it.
  std::vector<Handed> in_hand_;
  std::deque<Handed> singles_;  // a refused batch's rows, still to go one at a time
  bool in_hand_sent_ = false;
  std::uint64_t in_hand_thread_ = 0;
  std::optional<Doubtful> resolving_;
  std::optional<std::int64_t> marking_;

  WrittenRows written_;
  // Every row of ours has a greater lid than this: a check reads from here on.
  std::uint64_t lid_floor_ = 0;
  Capacities caps_;
  const orm::Session* caps_of_ = nullptr;
  std::size_t finish_lost_ = 0;
  bool finish_away_ = false;
};

}  // namespace models
