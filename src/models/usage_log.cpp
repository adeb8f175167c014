// The usage rows: every one that the database does not take is either kept for later or
// logged as lost, never dropped silently.
#include "models/usage_log.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "common/utf8.hpp"
#include "global/log.hpp"
#include "models/lanes.hpp"
#include "models/models.hpp"

namespace models {
namespace {

// About 10 MB of rows with short prompts; a database away for that long has bigger trouble.
constexpr std::size_t kQueueLimit = 10'000;
constexpr std::chrono::seconds kRetryEvery{3};

constexpr std::string_view kLostText = "AI日志未能写入，记录丢失";
constexpr std::string_view kDroppedText = "AI日志待写队列已满，丢弃最早的记录";
constexpr std::string_view kStopLostText = "服务停止时AI日志未能写入";
constexpr std::string_view kStopAwayText = "database did not answer while stopping";

// Usage rows written, and rows lost for good, since the process started.
std::atomic<std::uint64_t> rows_written{0};
std::atomic<std::uint64_t> rows_lost{0};

void countWritten(std::size_t n) { rows_written.fetch_add(n, std::memory_order_relaxed); }

void logLost(std::string_view what, const AILog& row, const std::string& why) {
  rows_lost.fetch_add(1, std::memory_order_relaxed);
  global::ErrorLog(what, "model=" + row.Model, "pname=" + row.PName,
                   "adminid=" + std::to_string(row.AdminID), "ip=" + row.CIP,
                   "prompt_tokens=" + std::to_string(row.PromptTokens),
                   "completion_tokens=" + std::to_string(row.CompletionTokens),
                   "total_tokens=" + std::to_string(row.TotalTokens), why);
}

// A database that cannot be reached fails the read; one that answers without the table's
// columns gives no capacities.
common::Result<Capacities> readCapacities(orm::Session& db, const std::string& table) {
  auto rows = db.Query(
      "SELECT COLUMN_NAME, CHARACTER_MAXIMUM_LENGTH FROM information_schema.COLUMNS "
      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?",
      {orm::Value(table)});
  Capacities out;
  if (!rows) {
    if (orm::IsUnavailable(rows.Err())) return rows.Err();
    return out;
  }
  for (const auto& row : rows->values) {
    std::string name;
    std::uint64_t size = 0;
    if (row.size() < 2 || orm::FromValue(row[0], name) || orm::FromValue(row[1], size)) continue;
    if (size > 0) out[name] = size;
  }
  return out;
}

}  // namespace

common::Result<Capacities> LogColumns::Get(const std::shared_ptr<orm::Session>& db,
                                           const std::string& table, bool refresh) {
  const Key key{db.get(), table};
  {
    std::lock_guard lock(mu_);
    auto it = known_.find(key);
    if (it != known_.end() && !refresh) return it->second;
  }
  common::Result<Capacities> read = readCapacities(*db, table);
  if (read && !read->empty()) {
    std::lock_guard lock(mu_);
    known_[key] = *read;
  }
  return read;
}

namespace {
void fitText(std::string& text, const Capacities& caps, std::string_view column, bool bmp_only) {
  text = common::ValidUTF8(text, bmp_only);
  auto it = caps.find(column);
  if (it != caps.end() && it->second < text.size()) {
    text = std::string(common::CutUTF8(text, static_cast<std::size_t>(it->second)));
  }
}

// Statements stay well below the server's packet and placeholder limits.
constexpr std::size_t kMaxBatch = 200;
// Half a stream's pause after its row: the row is written before the pause is over.
constexpr std::chrono::milliseconds kGroupWindow{50};

}  // namespace

void FitRow(AILog& row, const Capacities& caps, bool bmp_only) {
  fitText(row.Model, caps, "model", bmp_only);
  fitText(row.PName, caps, "pname", bmp_only);
  fitText(row.Prompt, caps, "prompt", bmp_only);
  fitText(row.CIP, caps, "cip", bmp_only);
}

common::Error InsertFitted(LogColumns& columns, const std::shared_ptr<orm::Session>& db,
                           AILog& row) {
  const std::string table = db->TableName<AILog>();
  common::Result<Capacities> caps = columns.Get(db, table);
  if (!caps) return caps.Err();
  FitRow(row, *caps, false);
  auto id = db->Insert(row);
  if (id || !orm::IsValueRefused(id.Err())) return id ? common::Error() : id.Err();
  caps = columns.Get(db, table, true);
  if (!caps) return caps.Err();
  FitRow(row, *caps, true);
  id = db->Insert(row);
  return id ? common::Error() : id.Err();
}

PendingLogs::~PendingLogs() { (void)Stop(); }

std::vector<AILog> PendingLogs::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    wake_.notify_all();
  }
  if (worker_.joinable()) worker_.join();
  std::lock_guard lock(mu_);
  std::vector<AILog> left;
  left.reserve(rows_.size());
  for (Entry& entry : rows_) left.push_back(std::move(entry.row));
  rows_.clear();
  return left;
}

void PendingLogs::Push(std::shared_ptr<orm::Session> db, AILog row) {
  std::unique_lock lock(mu_);
  if (stopping_) {
    // Nobody writes it any more.
    lock.unlock();
    logLost(kLostText, row, std::string(kStopAwayText));
    return;
  }
  if (rows_.size() >= kQueueLimit) {
    Entry oldest = std::move(rows_.front());
    rows_.pop_front();
    ++dropped_;
    std::size_t dropped = dropped_;
    lock.unlock();
    logLost(kDroppedText, oldest.row, "dropped=" + std::to_string(dropped));
    lock.lock();
  }
  rows_.push_back({++last_seq_, std::move(db), std::move(row)});
  if (!worker_.joinable() && !stopping_) worker_ = std::thread([this] { run(); });
}

void PendingLogs::Nudge() {
  std::lock_guard lock(mu_);
  if (!rows_.empty()) wake_.notify_one();
}

std::size_t PendingLogs::Size() {
  std::lock_guard lock(mu_);
  return rows_.size();
}

void PendingLogs::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    wake_.wait_for(lock, kRetryEvery);
    while (!rows_.empty() && !stopping_) {
      Entry entry = rows_.front();
      lock.unlock();
      // A session closed since (the service is stopping) takes no more rows.
      common::Error err =
          entry.db->Closed() ? NoSession() : InsertFitted(columns_, entry.db, entry.row);
      lock.lock();
      if (!entry.db->Closed() && orm::IsUnavailable(err)) break;  // still away: next round
      if (!err) countWritten(1);
      if (err) {
        lock.unlock();
        logLost(kLostText, entry.row, err.Text());
        lock.lock();
      }
      // The front may have been dropped for room meanwhile; only this row leaves.
      if (!rows_.empty() && rows_.front().seq == entry.seq) {
        rows_.pop_front();
      }
    }
  }
}

// Writes the rows: several in one statement, fitted to their columns, and one at a time should
// the database refuse that statement, so that a row it refuses costs only itself. Each row's
// outcome goes to told(index, error), except when the database is away for the one statement:
// that error comes back, and the rows are the caller's to keep or to log as lost. The one
// routine of the running service's lane and of a stop.
common::Error insertRows(LogColumns& columns, const std::shared_ptr<orm::Session>& db,
                         std::vector<AILog>& rows,
                         const std::function<void(std::size_t, const common::Error&)>& told) {
  if (rows.size() > 1) {
    common::Result<Capacities> caps = columns.Get(db, db->TableName<AILog>());
    if (!caps) return caps.Err();
    std::vector<AILog> fitted = rows;
    for (AILog& row : fitted) FitRow(row, *caps, false);
    auto written = db->InsertMany(fitted);
    if (written) {
      countWritten(rows.size());
      for (std::size_t i = 0; i < rows.size(); ++i) told(i, {});
      return {};
    }
    if (orm::IsUnavailable(written.Err())) return written.Err();
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    common::Error err = InsertFitted(columns, db, rows[i]);
    if (!err) countWritten(1);
    told(i, err);
  }
  return {};
}

void LogBatcher::Add(AILog row, std::function<void(common::Error)> done) {
  unwritten_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  waiting_.push_back({std::move(row), std::move(done)});
  if (scheduled_) return;
  scheduled_ = true;
  // The first row waits a little for the rows of streams that end soon after it: one
  // statement and one durable commit for all of them. Its stream waits out its 100 ms pause
  // meanwhile, so the wait costs nobody time.
  log_.lanes_->lane.PostAfter(kGroupWindow, [this] { flush(); });
}

void LogBatcher::flush() {
  for (;;) {
    std::vector<Waiting> batch;
    {
      std::lock_guard lock(mu_);
      if (waiting_.empty()) {
        scheduled_ = false;
        return;
      }
      const std::size_t n = std::min(waiting_.size(), kMaxBatch);
      batch.assign(std::make_move_iterator(waiting_.begin()),
                   std::make_move_iterator(waiting_.begin() + static_cast<std::ptrdiff_t>(n)));
      waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    write(batch);
    unwritten_.fetch_sub(batch.size(), std::memory_order_relaxed);
  }
}

void LogBatcher::write(std::vector<Waiting>& batch) {
  Lanes& lanes = *log_.lanes_;
  auto db = log_.session_.Current();
  const auto keep = [&](const common::Error& err) {
    for (Waiting& w : batch) {
      w.row.DTime = static_cast<std::uint32_t>(std::time(nullptr));
      lanes.pending.Push(db, w.row);
      w.done(err);
    }
  };
  // Stopping, a database known to be away gets no more statements that would each wait out
  // their limit: the rows go where the stop looks for them.
  if (db && log_.stopping() && !db->Answering()) {
    return keep(common::Error(common::Errc::kGone, std::string(kStopAwayText)));
  }
  if (!db) {
    for (Waiting& w : batch) w.done(log_.AIInsertLog(w.row));  // each logged as lost
    return;
  }
  const auto now = static_cast<std::uint32_t>(std::time(nullptr));
  std::vector<AILog> rows;
  rows.reserve(batch.size());
  for (Waiting& w : batch) {
    w.row.DTime = now;
    rows.push_back(w.row);
  }
  // A row that fails because the database went away meanwhile is kept for later.
  bool answered = false;
  const auto told = [&](std::size_t i, const common::Error& err) {
    if (!err) {
      answered = true;
    } else if (orm::IsUnavailable(err)) {
      lanes.pending.Push(db, rows[i]);
    } else {
      logLost(kLostText, rows[i], err.Text());
    }
    batch[i].done(err);
  };
  if (common::Error away = insertRows(lanes.columns, db, rows, told)) return keep(away);
  // The database answers: rows that wait for it go now.
  if (answered) lanes.pending.Nudge();
}

common::Error SiteUsageLog::AIInsertLog(AILog& log) {
  log.DTime = static_cast<std::uint32_t>(std::time(nullptr));
  auto db = session_.DB();
  if (!db) {
    common::Error err = NoSession();
    logLost(kLostText, log, err.Text());
    return err;
  }
  common::Error err = InsertFitted(lanes_->columns, db, log);
  if (!err) {
    countWritten(1);
    lanes_->pending.Nudge();
    return {};
  }
  if (orm::IsUnavailable(err)) {
    lanes_->pending.Push(std::move(db), log);
  } else {
    logLost(kLostText, log, err.Text());
  }
  return err;
}

std::size_t SiteUsageLog::AIPendingLogs() const { return lanes_->pending.Size(); }

std::uint64_t SiteUsageLog::AIWrittenLogs() { return rows_written.load(std::memory_order_relaxed); }

std::uint64_t SiteUsageLog::AILostLogs() { return rows_lost.load(std::memory_order_relaxed); }

std::size_t SiteUsageLog::WriteLaneDepth() const { return lanes_->lane.Depth(); }

std::size_t SiteUsageLog::AIUnwrittenLogs() const {
  return lanes_->batcher.Unwritten() + lanes_->pending.Size();
}

std::size_t SiteUsageLog::AIFinishLogs() {
  Lanes& lanes = *lanes_;
  lanes.stopping = true;
  lanes.lane.Wait();
  std::vector<AILog> rows = lanes.pending.Stop();
  if (rows.empty()) return 0;
  auto db = session_.Current();
  common::Error why = db ? common::Error() : NoSession();
  std::size_t written = 0;
  std::size_t lost = 0;
  // In batches, as the lane writes them; the first sign of a database away ends the tries,
  // so that the stop waits out at most one statement's limit.
  while (!why && written < rows.size()) {
    if (!db->Answering()) {
      why = common::Error(common::Errc::kGone, std::string(kStopAwayText));
      break;
    }
    const std::size_t n = std::min(rows.size() - written, kMaxBatch);
    std::vector<AILog> batch(rows.begin() + static_cast<std::ptrdiff_t>(written),
                             rows.begin() + static_cast<std::ptrdiff_t>(written + n));
    const auto told = [&](std::size_t i, const common::Error& err) {
      if (!err) return;
      logLost(kLostText, batch[i], err.Text());
      ++lost;
    };
    if (common::Error away = insertRows(lanes.columns, db, batch, told)) {
      why = std::move(away);
      break;
    }
    written += n;
  }
  for (std::size_t i = written; i < rows.size(); ++i) {
    logLost(kLostText, rows[i], why.Text());
    ++lost;
  }
  if (lost > 0) {
    global::ErrorLog(kStopLostText, "lost=" + std::to_string(lost),
                     "waiting=" + std::to_string(rows.size()));
  }
  return lost;
}

void SiteUsageLog::Write(AILog row, std::function<void(common::Error)> done) {
  lanes_->batcher.Add(std::move(row), std::move(done));
}

common::Error SiteUsageLog::AISetModelIsDefault(std::int64_t id) const {
  auto db = session_.DB();
  if (!db) {
    return NoSession();
  }
  // Only rows whose flag is not what it should be are written: none when the model already
  // is the only default, and then nothing is committed. The flag alone is written, so an
  // administrator's edit of the row's other columns stays whatever its timing. One statement
  // scans the table in key order, so concurrent marks queue behind one another's row locks
  // and never deadlock among themselves, and no reader sees none or two defaults.
  const std::string table = db->TableName<AIModel>();
  const std::string flag = orm::Qualified(table, "isdefault");
  const std::string is_model = "(" + orm::Qualified(table, AIModel::Columns().Key().name) + " = ?)";
  const std::string sql = "UPDATE " + orm::QuoteIdentifier(table) + " SET " + flag + " = " +
                          is_model + " WHERE NOT (" + flag + " <=> " + is_model + ")";
  // An administrator's transaction may hold rows in another order; the server then gives one
  // side up, and the mark is worth running again.
  constexpr int kTries = 3;
  common::Error err;
  for (int attempt = 1; attempt <= kTries; ++attempt) {
    auto changed = db->Exec(sql, {orm::Value(id), orm::Value(id)});
    if (changed) return {};
    err = changed.Err();
    if (!orm::IsDeadlock(err)) break;
  }
  return err;
}

bool SiteUsageLog::MarkDefault(std::int64_t id) {
  WaitingMarks& waiting = lanes_->marks;
  {
    std::lock_guard lock(waiting.mu);
    if (!waiting.ids.insert(id).second) return false;
  }
  PostWrite([this, id, &waiting] {
    {
      // From here on a new request's mark is worth its own run: another model may have
      // been marked in between.
      std::lock_guard lock(waiting.mu);
      waiting.ids.erase(id);
    }
    // Stopping, a database known to be away is not asked again: the mark would only wait
    // out its limit. The last default stays in place.
    auto db = session_.Current();
    if (stopping() && db && !db->Answering()) {
      global::ErrorLog("服务停止时数据库无响应，未能标记默认模型", "modelid=" + std::to_string(id));
      return;
    }
    // A failed mark leaves the last default in place, and the statement log has the
    // failure; no stream waits on it.
    (void)AISetModelIsDefault(id);
  });
  return true;
}

}  // namespace models
