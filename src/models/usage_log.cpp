// The usage rows: every one that the database does not take is either kept for later or
// logged as lost, never dropped silently, and none is written twice.
#include "models/usage_log.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <ctime>
#include <exception>
#include <limits>
#include <set>
#include <string_view>
#include <utility>

#include "common/awaitable.hpp"
#include "common/utf8.hpp"
#include "global/log.hpp"
#include "models/models.hpp"
#include "models/usage_rows.hpp"

namespace models {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// About 10 MB of rows with short prompts; a database away for that long has bigger trouble.
constexpr std::size_t kQueueLimit = 10'000;
constexpr std::chrono::seconds kRetryEvery{3};
// Statements stay well below the server's packet and placeholder limits.
constexpr std::size_t kMaxBatch = 200;
// Half a stream's pause after its row: the row is written before the pause is over.
constexpr std::chrono::milliseconds kGroupWindow{50};
// A lost connection's statement the server still runs is asked after again this soon.
constexpr std::chrono::milliseconds kStillRunningPause{200};
// A stop waits this many times for such a statement before it gives its rows up.
constexpr int kStopBusyChecks = 25;
// Rows written are remembered this long for the checks (longer for the seconds rows still in
// memory carry).
constexpr std::uint32_t kRememberSeconds = 120;
// An administrator's transaction may hold rows in another order; the server then gives one
// side up, and the mark is worth running again.
constexpr int kMarkTries = 3;

constexpr std::string_view kLostText = "AI日志未能写入，记录丢失";
constexpr std::string_view kDroppedText = "AI日志待写队列已满，丢弃最早的记录";
constexpr std::string_view kStopLostText = "服务停止时AI日志未能写入";
constexpr std::string_view kStopAwayText = "database did not answer while stopping";
constexpr std::string_view kStopMarkText = "服务停止时数据库无响应，未能标记默认模型";
constexpr std::string_view kInDoubtText = "the connection was lost after the rows were sent";
constexpr std::string_view kLateText = "the usage log has finished";

// Usage rows written, and rows lost for good, since the process started.
std::atomic<std::uint64_t> rows_written{0};
std::atomic<std::uint64_t> rows_lost{0};

void logLost(std::string_view what, const AILog& row, const std::string& why) {
  rows_lost.fetch_add(1, std::memory_order_relaxed);
  global::ErrorLog(what, "model=" + row.Model, "pname=" + row.PName,
                   "adminid=" + std::to_string(row.AdminID), "ip=" + row.CIP,
                   "prompt_tokens=" + std::to_string(row.PromptTokens),
                   "completion_tokens=" + std::to_string(row.CompletionTokens),
                   "total_tokens=" + std::to_string(row.TotalTokens), why);
}

std::uint32_t unixNow() { return static_cast<std::uint32_t>(std::time(nullptr)); }

void fitText(std::string& text, const Capacities& caps, std::string_view column, bool bmp_only) {
  text = common::ValidUTF8(text, bmp_only);
  auto it = caps.find(column);
  if (it != caps.end() && it->second < text.size()) {
    text = std::string(common::CutUTF8(text, static_cast<std::size_t>(it->second)));
  }
}

void mixIn(std::uint64_t& h, std::uint64_t v) {
  // The mixing step of a 64-bit hash combine (splitmix64's finaliser).
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= h >> 31;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
}

void mixIn(std::uint64_t& h, const std::string& text) {
  mixIn(h, text.size());
  mixIn(h, std::hash<std::string>{}(text));
}

// The mark's one statement: only rows whose flag is not what it should be are written, none
// when the model already is the only default, and then nothing is committed. The flag alone
// is written, so an administrator's edit of the row's other columns stays whatever its timing.
// One statement scans the table in key order, so concurrent marks queue behind one another's
// row locks and never deadlock among themselves, and no reader sees none or two defaults.
orm::Statement markStatement(const orm::Session& db, std::int64_t id) {
  const std::string table = db.TableName<AIModel>();
  const std::string flag = orm::Qualified(table, "isdefault");
  const std::string is_model = "(" + orm::Qualified(table, AIModel::Columns().Key().name) + " = ?)";
  return {"UPDATE " + orm::QuoteIdentifier(table) + " SET " + flag + " = " + is_model +
              " WHERE NOT (" + flag + " <=> " + is_model + ")",
          {orm::Value(id), orm::Value(id)}};
}

// The rows of the table in the seconds given, past the lid floor: what a check counts.
orm::Statement rowsOfSeconds(const orm::Session& db, const std::set<std::uint32_t>& seconds,
                             std::uint64_t lid_floor) {
  std::string sql = "SELECT ";
  const auto& columns = AILog::Columns();
  bool first = true;
  for (const auto& column : columns.Columns()) {
    if (column.primary_key) continue;
    sql += (first ? "" : ",") + orm::QuoteIdentifier(column.name);
    first = false;
  }
  sql += " FROM " + orm::QuoteIdentifier(db.TableName<AILog>()) + " WHERE " +
         orm::QuoteIdentifier("lid") + " > ? AND " + orm::QuoteIdentifier("dtime") + " IN (";
  std::vector<orm::Value> args{orm::Value(lid_floor)};
  first = true;
  for (std::uint32_t s : seconds) {
    sql += first ? "?" : ",?";
    first = false;
    args.emplace_back(std::uint64_t{s});
  }
  sql += ")";
  return {std::move(sql), std::move(args)};
}

constexpr std::string_view kCapacitiesSql =
    "SELECT COLUMN_NAME, CHARACTER_MAXIMUM_LENGTH FROM information_schema.COLUMNS "
    "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?";

// Whether the server still runs a statement of the connection it knows by that number (not
// counting the connection asking).
constexpr std::string_view kStillRunningSql =
    "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ? AND ID <> CONNECTION_ID() "
    "AND COMMAND <> 'Sleep'";

// Tells the usage rows when the context of their loop goes (a test's loop, a stopped
// service's): the rows there wait for the next caller's loop, or the stop.
class HomeWatch : public asio::execution_context::service {
 public:
  using key_type = HomeWatch;
  inline static asio::execution_context::id id;  // NOLINT(readability-identifier-naming)
  explicit HomeWatch(asio::execution_context& ctx) : service(ctx) {}
  void Watch(const std::shared_ptr<UsageRows>& rows) {
    std::lock_guard lock(mu_);
    watched_.push_back(rows);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<UsageRows>> watched;
    {
      std::lock_guard lock(mu_);
      watched.swap(watched_);
    }
    for (auto& weak : watched) {
      if (auto rows = weak.lock()) rows->HomeGone(&context());
    }
  }
  std::mutex mu_;
  std::vector<std::weak_ptr<UsageRows>> watched_;
};

const void* contextOf(const asio::any_io_executor& ex) {
  return &asio::query(ex, asio::execution::context);
}

}  // namespace

void FitRow(AILog& row, const Capacities& caps, bool bmp_only) {
  fitText(row.Model, caps, "model", bmp_only);
  fitText(row.PName, caps, "pname", bmp_only);
  fitText(row.Prompt, caps, "prompt", bmp_only);
  fitText(row.CIP, caps, "cip", bmp_only);
}

std::uint64_t RowIdentity(const AILog& row) {
  std::uint64_t h = 0;
  mixIn(h, static_cast<std::uint64_t>(row.AdminID));
  mixIn(h, static_cast<std::uint64_t>(row.AIMid));
  mixIn(h, row.Model);
  mixIn(h, row.PName);
  mixIn(h, row.Prompt);
  mixIn(h, row.CIP);
  mixIn(h, row.DTime);
  mixIn(h, static_cast<std::uint64_t>(row.PromptTokens));
  mixIn(h, static_cast<std::uint64_t>(row.CompletionTokens));
  mixIn(h, static_cast<std::uint64_t>(row.TotalTokens));
  return h;
}

void WrittenRows::Add(const AILog& row) { ++by_second_[row.DTime][RowIdentity(row)]; }

std::size_t WrittenRows::Count(std::uint32_t dtime, std::uint64_t identity) const {
  auto second = by_second_.find(dtime);
  if (second == by_second_.end()) return 0;
  auto it = second->second.find(identity);
  return it == second->second.end() ? 0 : it->second;
}

void WrittenRows::ForgetBefore(std::uint32_t second) {
  by_second_.erase(by_second_.begin(), by_second_.lower_bound(second));
}

void Handed::Tell(const common::Error& err) {
  if (!done) return;
  asio::post(ex, [told = std::move(done), err] { told(err); });
  done = nullptr;
}

// ---- handing over ----

void UsageRows::Add(const asio::any_io_executor& ex, AILog row,
                    std::function<void(common::Error)> done) {
  Handed handed{std::move(row), ex, std::move(done), false};
  std::uint64_t spawn_generation = 0;
  std::optional<Handed> dropped;
  {
    std::unique_lock lock(mu_);
    if (finished_) {
      lock.unlock();
      logLost(kLostText, handed.row, std::string(kLateText));
      handed.Tell(common::Error(common::Errc::kGone, std::string(kLateText)));
      return;
    }
    if (rows_.size() >= kQueueLimit) {
      dropped.emplace(std::move(rows_.front()));
      rows_.pop_front();
      ++dropped_;
    }
    // A stream that ends has just read the database: whatever kept rows waiting may be over.
    away_ = false;
    if (!window_open_) {
      window_open_ = true;
      window_start_ = Clock::now();
    }
    rows_.push_back(std::move(handed));
    spawn_generation = wakeLocked(ex);
    pokeLocked(window_start_ + kGroupWindow);
  }
  if (dropped) {
    logLost(kDroppedText, dropped->row, "dropped=" + std::to_string(dropped_));
    dropped->Tell(common::Error(common::Errc::kGone, std::string(kDroppedText)));
  }
  spawn(spawn_generation);
}

bool UsageRows::Mark(const asio::any_io_executor& ex, std::int64_t id) {
  std::uint64_t spawn_generation = 0;
  {
    std::unique_lock lock(mu_);
    if (finished_) {
      lock.unlock();
      global::ErrorLog(kStopMarkText, "modelid=" + std::to_string(id));
      return false;
    }
    if (!marks_waiting_.insert(id).second) return false;
    marks_.push_back(id);
    spawn_generation = wakeLocked(ex);
    pokeLocked(Clock::now());
  }
  spawn(spawn_generation);
  return true;
}

std::uint64_t UsageRows::wakeLocked(const asio::any_io_executor& ex) {
  if (!home_) {
    home_ = ex;
    home_context_ = contextOf(ex);
    asio::use_service<HomeWatch>(asio::query(ex, asio::execution::context))
        .Watch(shared_from_this());
  }
  if (running_) return 0;
  running_ = true;
  return ++generation_;
}

void UsageRows::pokeLocked(Clock::time_point due) {
  // Only a writer that waits longer than the new work may (for rows kept for a database that
  // was away: a stream that ends has just read it) is woken.
  if (wait_timer_ == nullptr || waiting_until_ <= due || !home_) return;
  waiting_until_ = due;
  asio::post(*home_, [self = shared_from_this(), generation = generation_] {
    std::lock_guard lock(self->mu_);
    if (generation == self->generation_ && self->wait_timer_ != nullptr) {
      self->wait_timer_->cancel();
    }
  });
}

void UsageRows::spawn(std::uint64_t generation) {
  if (generation == 0) return;
  asio::any_io_executor home;
  {
    std::lock_guard lock(mu_);
    if (generation != generation_ || !home_) return;
    home = *home_;
  }
  // Spawned outside the lock: on its own loop the coroutine may start at once.
  asio::co_spawn(home, run(shared_from_this(), generation, false),
                 [self = shared_from_this(), generation](const std::exception_ptr& e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     global::ErrorLog("usage rows: the writer failed", ex.what());
                   } catch (...) {
                     global::ErrorLog("usage rows: the writer failed");
                   }
                   std::lock_guard lock(self->mu_);
                   if (self->generation_ == generation) self->running_ = false;
                 });
}

bool UsageRows::stale(std::uint64_t generation) const {
  std::lock_guard lock(mu_);
  return generation != generation_;
}

// ---- the writer ----

UsageRows::Awaitable<void> UsageRows::run(std::shared_ptr<UsageRows> self, std::uint64_t generation,
                                          bool finishing) {
  (void)self;  // keeps the rows while the coroutine runs
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const Step step = next(generation, finishing);
    switch (step.kind) {
      case StepKind::kDone: co_return;
      case StepKind::kWait: {
        {
          std::lock_guard lock(mu_);
          wait_timer_ = &timer;
          waiting_until_ = step.until;
        }
        timer.expires_at(step.until);
        (void)co_await timer.async_wait(common::kAsTuple);
        std::lock_guard lock(mu_);
        if (generation == generation_) wait_timer_ = nullptr;
        break;
      }
      case StepKind::kMark: co_await runMark(generation, step.mark, finishing); break;
      case StepKind::kResolve: co_await resolve(generation, finishing); break;
      case StepKind::kBatch: co_await writeBatch(generation, finishing); break;
    }
    if (stale(generation)) co_return;
  }
}

UsageRows::Step UsageRows::next(std::uint64_t generation, bool finishing) {
  std::lock_guard lock(mu_);
  Step step;
  if (generation != generation_) return step;
  // A stop that found the database away tries nothing more: the rest is logged as lost.
  if (finishing && finish_away_) return step;
  const Clock::time_point now = Clock::now();
  if (!marks_.empty()) {
    step.kind = StepKind::kMark;
    step.mark = marks_.front();
    marks_.pop_front();
    // From here on a new request's mark is worth its own run: another model may have been
    // marked in between.
    marks_waiting_.erase(step.mark);
    marking_ = step.mark;
    return step;
  }
  // A batch in doubt is settled before anything else is written: the check counts on knowing
  // every other row this process has written.
  if (!doubtful_.empty()) {
    const Clock::time_point due = finishing ? now : doubtful_.front().not_before;
    if (due <= now) {
      step.kind = StepKind::kResolve;
      resolving_.emplace(std::move(doubtful_.front()));
      doubtful_.pop_front();
      return step;
    }
    step.kind = StepKind::kWait;
    step.until = due;
    settledLocked();
    return step;
  }
  if (!rows_.empty()) {
    Clock::time_point due = now;
    if (finishing) {
      due = now;
    } else if (away_) {
      due = retry_at_;
    } else if (window_open_) {
      due = window_start_ + kGroupWindow;
    }
    if (due > now) {
      step.kind = StepKind::kWait;
      step.until = due;
      settledLocked();
      return step;
    }
    const std::size_t n = std::min(rows_.size(), kMaxBatch);
    in_hand_.clear();
    for (std::size_t i = 0; i < n; ++i) {
      in_hand_.push_back(std::move(rows_.front()));
      rows_.pop_front();
    }
    // The rows left over go next, without a window of their own.
    window_open_ = false;
    step.kind = StepKind::kBatch;
    return step;
  }
  running_ = false;
  window_open_ = false;
  settledLocked();
  return step;
}

void UsageRows::settledLocked() { settled_.notify_all(); }

UsageRows::Awaitable<void> UsageRows::runMark(std::uint64_t generation, std::int64_t id,
                                              bool finishing) {
  // Stopping, a database known to be away is not asked again: the mark would only wait out its
  // limit. The last default stays in place.
  auto db = session_.Current();
  if ((finishing || session_.Stopping()) && db && !db->Answering()) {
    global::ErrorLog(kStopMarkText, "modelid=" + std::to_string(id));
  } else {
    // A failed mark leaves the last default in place, and the statement log has the failure;
    // no stream waits on it.
    (void)co_await SetDefault(id, finishing ? orm::Use::kLast : orm::Use::kWrite);
  }
  if (stale(generation)) co_return;
  std::lock_guard lock(mu_);
  marking_.reset();
}

UsageRows::Awaitable<common::Error> UsageRows::SetDefault(std::int64_t id, orm::Use use) const {
  auto db = session_.DB();
  if (!db) co_return NoSession();
  common::Error err;
  for (int attempt = 1; attempt <= kMarkTries; ++attempt) {
    auto lease = co_await db->LeaseOn(use);
    if (!lease) co_return lease.Err();
    orm::Statement st = markStatement(*db, id);
    auto changed = co_await lease->Exec(std::move(st.sql), std::move(st.args));
    if (changed) co_return common::Error();
    err = changed.Err();
    if (!orm::IsDeadlock(err)) break;
  }
  co_return err;
}

UsageRows::Awaitable<common::Result<Capacities>> UsageRows::capacities(
    orm::Lease& lease, const std::shared_ptr<orm::Session>& db, bool refresh) {
  {
    std::lock_guard lock(mu_);
    if (caps_of_ == db.get() && !caps_.empty() && !refresh) co_return caps_;
  }
  // Learned once per session: the schema does not change under a running site.
  // GCC 12 cannot keep a braced list's array in a coroutine frame: the values go in a vector
  // of their own first.
  std::vector<orm::Value> args;
  args.emplace_back(db->TableName<AILog>());
  auto rows = co_await lease.Query(std::string(kCapacitiesSql), std::move(args));
  Capacities out;
  // A database that cannot be reached fails the read; one that answers without the table's
  // columns gives no capacities.
  if (!rows) {
    if (orm::IsLater(rows.Err())) co_return rows.Err();
    co_return out;
  }
  for (const auto& row : rows->values) {
    std::string name;
    std::uint64_t size = 0;
    if (row.size() < 2 || orm::FromValue(row[0], name) || orm::FromValue(row[1], size)) continue;
    if (size > 0) out[name] = size;
  }
  if (!out.empty()) {
    std::lock_guard lock(mu_);
    caps_ = out;
    caps_of_ = db.get();
  }
  co_return out;
}

UsageRows::Awaitable<common::Error> UsageRows::insertFitted(orm::Lease& lease,
                                                            const std::shared_ptr<orm::Session>& db,
                                                            AILog& row) {
  common::Result<Capacities> caps = co_await capacities(lease, db, false);
  if (!caps) co_return caps.Err();
  FitRow(row, *caps, false);
  auto id = co_await lease.Insert(row);
  if (id || !orm::IsValueRefused(id.Err())) co_return id ? common::Error() : id.Err();
  caps = co_await capacities(lease, db, true);
  if (!caps) co_return caps.Err();
  FitRow(row, *caps, true);
  id = co_await lease.Insert(row);
  co_return id ? common::Error() : id.Err();
}

UsageRows::Awaitable<void> UsageRows::writeBatch(std::uint64_t generation, bool finishing) {
  // in_hand_ is this coroutine's while it is not stale.
  auto db = session_.Current();
  if (!db) {
    std::vector<Handed> rows = takeInHand();
    lost(rows, NoSession());
    co_return;
  }
  // Stopping, a database known to be away gets no more statements that would each wait out
  // their limit: the rows go where the stop looks for them.
  if (!db->Answering() && (finishing || session_.Stopping())) {
    std::vector<Handed> rows = takeInHand();
    park(rows, common::Error(common::Errc::kGone, std::string(kStopAwayText)), finishing);
    co_return;
  }
  const std::uint32_t now = unixNow();
  for (Handed& h : in_hand_) {
    // A row kept from an earlier try keeps the second it was first sent in: that is how the
    // check knows it.
    if (h.row.DTime == 0) h.row.DTime = now;
  }
  auto lease = co_await db->LeaseOn(finishing ? orm::Use::kLast : orm::Use::kWrite);
  if (stale(generation)) co_return;
  common::Result<Capacities> caps = lease.Err();
  if (lease) {
    caps = co_await capacities(*lease, db, false);
    if (stale(generation)) co_return;
    if (!caps && lease->Broken()) {
      // A kept connection the server had dropped: once more, on one dialled afresh.
      lease = co_await db->LeaseOn(finishing ? orm::Use::kLast : orm::Use::kWrite, true);
      if (stale(generation)) co_return;
      if (lease) {
        caps = co_await capacities(*lease, db, false);
        if (stale(generation)) co_return;
      }
    }
  }
  if (!lease) {
    std::vector<Handed> rows = takeInHand();
    if (orm::IsLater(lease.Err())) {
      park(rows, lease.Err(), finishing);
    } else {
      lost(rows, lease.Err());
    }
    co_return;
  }
  if (!caps) {
    std::vector<Handed> rows = takeInHand();
    park(rows, caps.Err(), finishing);
    co_return;
  }
  std::vector<AILog> fitted;
  fitted.reserve(in_hand_.size());
  for (Handed& h : in_hand_) {
    FitRow(h.row, *caps, false);
    fitted.push_back(h.row);
  }
  {
    std::lock_guard lock(mu_);
    in_hand_sent_ = true;
    in_hand_thread_ = lease->ServerThreadId();
  }
  auto st = orm::InsertManyStatement(db->TableName<AILog>(), fitted);
  if (!st) {
    std::vector<Handed> rows = takeInHand();
    lost(rows, st.Err());
    co_return;
  }
  auto inserted = co_await lease->Exec(std::move(st->sql), std::move(st->args));
  if (stale(generation)) co_return;
  {
    std::lock_guard lock(mu_);
    in_hand_sent_ = false;
    // The rows took lids from the first one on: every later row of ours has a greater one.
    if (inserted && inserted->last_insert_id != 0) {
      lid_floor_ = std::max(lid_floor_, inserted->last_insert_id + fitted.size() - 1);
    }
  }
  if (inserted) {
    std::vector<Handed> rows = takeInHand();
    written(rows);
    co_return;
  }
  if (lease->InDoubt()) {
    std::vector<Handed> rows = takeInHand();
    doubtful(rows, lease->ServerThreadId());
    co_return;
  }
  if (orm::IsLater(inserted.Err())) {
    std::vector<Handed> rows = takeInHand();
    park(rows, inserted.Err(), finishing);
    co_return;
  }
  // Refused: each row goes again on its own, so that the one the database refuses costs only
  // itself (a row alone is fitted to a 3-byte column if that is what is refused).
  co_await writeEach(generation, *lease, db, finishing);
}

UsageRows::Awaitable<void> UsageRows::writeEach(std::uint64_t generation, orm::Lease& lease,
                                                const std::shared_ptr<orm::Session>& db,
                                                bool finishing) {
  {
    std::lock_guard lock(mu_);
    for (Handed& h : in_hand_) singles_.push_back(std::move(h));
    in_hand_.clear();
  }
  for (;;) {
    AILog row;
    {
      std::lock_guard lock(mu_);
      if (singles_.empty()) break;
      in_hand_.push_back(std::move(singles_.front()));
      singles_.pop_front();
      in_hand_sent_ = true;
      in_hand_thread_ = lease.ServerThreadId();
      row = in_hand_.front().row;
    }
    common::Error err = co_await insertFitted(lease, db, row);
    if (stale(generation)) co_return;
    std::vector<Handed> one;
    {
      std::lock_guard lock(mu_);
      in_hand_sent_ = false;
      one = std::exchange(in_hand_, {});
    }
    one.front().row = row;  // as it was sent
    if (!err) {
      written(one);
    } else if (lease.InDoubt()) {
      doubtful(one, lease.ServerThreadId());
      // Nothing more is written before it is settled (the check reads past the rows written
      // before it): the rest go back to the queue.
      requeueSingles();
      co_return;
    } else if (orm::IsLater(err)) {
      // The rest would meet the same: they wait with it.
      {
        std::lock_guard lock(mu_);
        for (Handed& h : singles_) one.push_back(std::move(h));
        singles_.clear();
      }
      park(one, err, finishing);
      co_return;
    } else {
      lost(one, err);
    }
  }
}

UsageRows::Awaitable<void> UsageRows::resolve(std::uint64_t generation, bool finishing) {
  // resolving_ is this coroutine's while it is not stale.
  auto db = session_.Current();
  if (!db) {
    std::vector<Handed> rows;
    {
      std::lock_guard lock(mu_);
      rows = std::exchange(resolving_->rows, {});
      resolving_.reset();
    }
    lost(rows, NoSession());
    co_return;
  }
  // Dialled afresh: the connections kept beside the lost one may be as gone as it is.
  auto lease = co_await db->LeaseOn(finishing ? orm::Use::kLast : orm::Use::kWrite, true);
  if (stale(generation)) co_return;
  if (!lease) {
    unsettled(lease.Err(), finishing);
    co_return;
  }
  // The lost connection's statement may still run at the server: until it ends, its rows may
  // yet come.
  std::vector<orm::Value> thread;
  thread.emplace_back(resolving_->thread);
  auto running = co_await lease->Query(std::string(kStillRunningSql), std::move(thread));
  if (stale(generation)) co_return;
  if (!running) {
    unsettled(running.Err(), finishing);
    co_return;
  }
  std::uint64_t busy = 0;
  if (running->values.empty() || orm::FromValue(running->values[0][0], busy)) busy = 0;
  if (busy > 0) {
    std::unique_lock lock(mu_);
    Doubtful d = std::move(*resolving_);
    resolving_.reset();
    if (!finishing || ++d.busy_checks < kStopBusyChecks) {
      d.not_before = Clock::now() + kStillRunningPause;
      doubtful_.push_front(std::move(d));
      co_return;
    }
    lock.unlock();
    lost(d.rows, common::Error(common::Errc::kTimeout, std::string(kInDoubtText)));
    co_return;
  }
  std::set<std::uint32_t> seconds;
  std::uint64_t floor = 0;
  {
    std::lock_guard lock(mu_);
    for (const Handed& h : resolving_->rows) seconds.insert(h.row.DTime);
    floor = lid_floor_;
  }
  orm::Statement st = rowsOfSeconds(*db, seconds, floor);
  auto found = co_await lease->Query(std::move(st.sql), std::move(st.args));
  if (stale(generation)) co_return;
  if (!found) {
    unsettled(found.Err(), finishing);
    co_return;
  }
  auto records = AILog::Columns().MapRows(*found);
  if (!records) {
    unsettled(records.Err(), finishing);
    co_return;
  }
  // The table's rows of those seconds, less those this process knows it wrote: what is left
  // of each kind is the batch's.
  std::map<std::pair<std::uint32_t, std::uint64_t>, std::size_t> in_table;
  for (const AILog& r : *records) ++in_table[{r.DTime, RowIdentity(r)}];
  std::vector<Handed> there;
  std::vector<Handed> again;
  {
    std::lock_guard lock(mu_);
    std::map<std::pair<std::uint32_t, std::uint64_t>, std::size_t> claimed;
    for (Handed& h : resolving_->rows) {
      const auto key = std::make_pair(h.row.DTime, RowIdentity(h.row));
      const std::size_t known = written_.Count(key.first, key.second) + claimed[key];
      if (in_table[key] > known) {
        ++claimed[key];
        there.push_back(std::move(h));
      } else {
        again.push_back(std::move(h));
      }
    }
    resolving_.reset();
  }
  written(there);
  requeue(again);
}

void UsageRows::unsettled(const common::Error& why, bool finishing) {
  std::vector<Handed> rows;
  {
    std::lock_guard lock(mu_);
    Doubtful d = std::move(*resolving_);
    resolving_.reset();
    if (orm::IsLater(why) && !finishing) {
      // In doubt until the database answers again; its streams wait no longer.
      for (Handed& h : d.rows) {
        h.parked = true;
        h.Tell(why);
      }
      away_ = true;
      retry_at_ = Clock::now() + kRetryEvery;
      d.not_before = retry_at_;
      doubtful_.push_front(std::move(d));
      return;
    }
    if (finishing) finish_away_ = true;
    rows = std::move(d.rows);
  }
  lost(rows, why);
}

// ---- outcomes ----

void UsageRows::written(std::vector<Handed>& rows) {
  if (rows.empty()) return;
  rows_written.fetch_add(rows.size(), std::memory_order_relaxed);
  {
    std::lock_guard lock(mu_);
    away_ = false;
    for (const Handed& h : rows) {
      written_.Add(h.row);
      lid_floor_ = std::max<std::uint64_t>(lid_floor_, h.row.Lid);
    }
    if (written_.Seconds() > kRememberSeconds) {
      // The seconds that rows still in memory carry stay: a check of theirs counts on them.
      std::uint32_t keep_from = unixNow() - kRememberSeconds;
      auto carried = [&keep_from](const Handed& h) {
        if (h.row.DTime != 0) keep_from = std::min(keep_from, h.row.DTime);
      };
      std::for_each(rows_.begin(), rows_.end(), carried);
      std::for_each(singles_.begin(), singles_.end(), carried);
      std::for_each(in_hand_.begin(), in_hand_.end(), carried);
      for (const Doubtful& d : doubtful_) std::for_each(d.rows.begin(), d.rows.end(), carried);
      written_.ForgetBefore(keep_from);
    }
  }
  for (Handed& h : rows) h.Tell({});
}

void UsageRows::park(std::vector<Handed>& rows, const common::Error& why, bool finishing) {
  if (rows.empty()) return;
  if (finishing) {
    // At a stop, the first sign of a database away ends the tries: each would wait out its
    // limit.
    {
      std::lock_guard lock(mu_);
      finish_away_ = true;
    }
    lost(rows, why);
    return;
  }
  std::lock_guard lock(mu_);
  away_ = true;
  retry_at_ = Clock::now() + kRetryEvery;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    it->parked = true;
    it->Tell(why);
    rows_.push_front(std::move(*it));
  }
  rows.clear();
}

void UsageRows::lost(std::vector<Handed>& rows, const common::Error& why) {
  for (Handed& h : rows) {
    logLost(kLostText, h.row, why.Text());
    h.Tell(why);
  }
  std::lock_guard lock(mu_);
  finish_lost_ += rows.size();
  rows.clear();
}

void UsageRows::doubtful(std::vector<Handed>& rows, std::uint64_t thread) {
  if (rows.empty()) return;
  std::lock_guard lock(mu_);
  Doubtful d;
  d.rows = std::move(rows);
  d.thread = thread;
  // Settled at once, on another connection: the database may well be there still.
  d.not_before = Clock::now();
  doubtful_.push_back(std::move(d));
  rows.clear();
}

std::vector<Handed> UsageRows::takeInHand() {
  std::lock_guard lock(mu_);
  return std::exchange(in_hand_, {});
}

void UsageRows::requeueSingles() {
  std::lock_guard lock(mu_);
  for (auto it = singles_.rbegin(); it != singles_.rend(); ++it) rows_.push_front(std::move(*it));
  singles_.clear();
}

void UsageRows::requeue(std::vector<Handed>& rows) {
  std::lock_guard lock(mu_);
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) rows_.push_front(std::move(*it));
  rows.clear();
}

// ---- AIInsertLog ----

bool UsageRows::keep(const asio::any_io_executor& ex, const AILog& row) {
  std::uint64_t spawn_generation = 0;
  {
    std::lock_guard lock(mu_);
    if (finished_) return false;
    // After the rows kept before it: they are written in the order they came.
    auto after =
        std::find_if(rows_.begin(), rows_.end(), [](const Handed& h) { return !h.parked; });
    rows_.insert(after, Handed{row, ex, nullptr, true});
    away_ = true;
    retry_at_ = Clock::now() + kRetryEvery;
    spawn_generation = wakeLocked(ex);
  }
  spawn(spawn_generation);
  return true;
}

UsageRows::Awaitable<common::Error> UsageRows::InsertOne(AILog& row) {
  row.DTime = unixNow();
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto db = session_.DB();
  if (!db) {
    common::Error err = NoSession();
    logLost(kLostText, row, err.Text());
    co_return err;
  }
  auto lease = co_await db->LeaseOn(orm::Use::kWrite);
  if (!lease) {
    if (!orm::IsLater(lease.Err()) || !keep(ex, row)) logLost(kLostText, row, lease.Err().Text());
    co_return lease.Err();
  }
  common::Error err = co_await insertFitted(*lease, db, row);
  std::vector<Handed> one;
  one.push_back(Handed{row, ex, nullptr, false});
  if (!err) {
    written(one);
  } else if (lease->InDoubt()) {
    doubtful(one, lease->ServerThreadId());
    std::uint64_t spawn_generation = 0;
    {
      std::lock_guard lock(mu_);
      spawn_generation = wakeLocked(ex);
    }
    spawn(spawn_generation);
  } else if (!orm::IsLater(err) || !keep(ex, row)) {
    logLost(kLostText, row, err.Text());
  }
  co_return err;
}

// ---- state ----

std::size_t UsageRows::Parked() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const Handed& h : rows_) n += h.parked ? 1 : 0;
  for (const Doubtful& d : doubtful_) {
    for (const Handed& h : d.rows) n += h.parked ? 1 : 0;
  }
  return n;
}

std::size_t UsageRows::Unwritten() const {
  std::lock_guard lock(mu_);
  std::size_t n =
      rows_.size() + singles_.size() + in_hand_.size() + (resolving_ ? resolving_->rows.size() : 0);
  for (const Doubtful& d : doubtful_) n += d.rows.size();
  return n;
}

std::size_t UsageRows::Depth() const {
  std::size_t rows = Unwritten();
  std::lock_guard lock(mu_);
  return rows + marks_.size() + (marking_ ? 1 : 0);
}

bool UsageRows::WaitSettled(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return settled_.wait_for(lock, limit, [this] {
    if (!marks_.empty() || marking_ || !in_hand_.empty() || !singles_.empty() || resolving_) {
      return false;
    }
    for (const Handed& h : rows_) {
      if (!h.parked) return false;
    }
    for (const Doubtful& d : doubtful_) {
      for (const Handed& h : d.rows) {
        if (!h.parked) return false;
      }
    }
    return true;
  });
}

void UsageRows::HomeGone(const void* context) {
  std::lock_guard lock(mu_);
  if (home_context_ == context) homeGoneLocked();
}

void UsageRows::homeGoneLocked() {
  home_.reset();
  home_context_ = nullptr;
  // The coroutine there ends with its context; what it had in hand waits for the next loop.
  ++generation_;
  running_ = false;
  wait_timer_ = nullptr;
  for (auto it = singles_.rbegin(); it != singles_.rend(); ++it) rows_.push_front(std::move(*it));
  singles_.clear();
  if (!in_hand_.empty()) {
    if (in_hand_sent_) {
      Doubtful d;
      d.rows = std::exchange(in_hand_, {});
      d.thread = in_hand_thread_;
      d.not_before = Clock::now();
      doubtful_.push_front(std::move(d));
    } else {
      for (auto it = in_hand_.rbegin(); it != in_hand_.rend(); ++it) {
        rows_.push_front(std::move(*it));
      }
    }
    in_hand_.clear();
  }
  in_hand_sent_ = false;
  if (resolving_) {
    doubtful_.push_front(std::move(*resolving_));
    resolving_.reset();
  }
  if (marking_) {
    if (marks_waiting_.insert(*marking_).second) marks_.push_front(*marking_);
    marking_.reset();
  }
  settledLocked();
}

std::size_t UsageRows::Finish() {
  std::uint64_t generation = 0;
  std::size_t waiting = 0;
  {
    std::lock_guard lock(mu_);
    finished_ = true;
    // The loops have stopped: what their writer had in hand is taken over here.
    homeGoneLocked();
    generation = ++generation_;
    running_ = true;
    finish_lost_ = 0;
    finish_away_ = false;
    waiting = rows_.size();
    for (const Doubtful& d : doubtful_) waiting += d.rows.size();
  }
  asio::io_context here(1);
  asio::co_spawn(here, run(shared_from_this(), generation, true), [](const std::exception_ptr& e) {
    if (e) global::ErrorLog("usage rows: the last writes failed");
  });
  here.run();
  std::vector<Handed> left;
  std::vector<std::int64_t> marks;
  {
    std::lock_guard lock(mu_);
    ++generation_;
    running_ = false;
    for (Handed& h : rows_) left.push_back(std::move(h));
    rows_.clear();
    for (Doubtful& d : doubtful_) {
      for (Handed& h : d.rows) left.push_back(std::move(h));
    }
    doubtful_.clear();
    marks.assign(marks_.begin(), marks_.end());
    marks_.clear();
    marks_waiting_.clear();
  }
  for (std::int64_t id : marks) global::ErrorLog(kStopMarkText, "modelid=" + std::to_string(id));
  lost(left, common::Error(common::Errc::kGone, std::string(kStopAwayText)));
  std::size_t lost_rows = 0;
  {
    std::lock_guard lock(mu_);
    lost_rows = finish_lost_;
  }
  if (lost_rows > 0) {
    global::ErrorLog(kStopLostText, "lost=" + std::to_string(lost_rows),
                     "waiting=" + std::to_string(waiting));
  }
  return lost_rows;
}

// ---- SiteUsageLog ----

SiteUsageLog::SiteUsageLog(const Session& session) : rows_(std::make_shared<UsageRows>(session)) {}

SiteUsageLog::~SiteUsageLog() = default;

void SiteUsageLog::Write(const asio::any_io_executor& ex, AILog row,
                         std::function<void(common::Error)> done) {
  rows_->Add(ex, std::move(row), std::move(done));
}

bool SiteUsageLog::MarkDefault(const asio::any_io_executor& ex, std::int64_t id) {
  return rows_->Mark(ex, id);
}

SiteUsageLog::Awaitable<common::Error> SiteUsageLog::AISetModelIsDefault(std::int64_t id) const {
  return rows_->SetDefault(id);
}

SiteUsageLog::Awaitable<common::Error> SiteUsageLog::AIInsertLog(AILog& log) {
  return rows_->InsertOne(log);
}

std::size_t SiteUsageLog::AIPendingLogs() const { return rows_->Parked(); }

std::size_t SiteUsageLog::AIUnwrittenLogs() const { return rows_->Unwritten(); }

std::uint64_t SiteUsageLog::AIWrittenLogs() { return rows_written.load(std::memory_order_relaxed); }

std::uint64_t SiteUsageLog::AILostLogs() { return rows_lost.load(std::memory_order_relaxed); }

std::size_t SiteUsageLog::WriteQueueDepth() const { return rows_->Depth(); }

bool SiteUsageLog::WaitForWrites(std::chrono::milliseconds limit) {
  return rows_->WaitSettled(limit);
}

std::size_t SiteUsageLog::AIFinishLogs() { return rows_->Finish(); }

}  // namespace models
