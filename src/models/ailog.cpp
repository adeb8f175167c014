// The usage rows: every one that the database does not take is either kept for later or
// logged as lost, never dropped silently.
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "common/utf8.hpp"
#include "global/log.hpp"
#include "models/ai.hpp"
#include "models/models.hpp"
#include "models/writes.hpp"

namespace models {
namespace {

// About 10 MB of rows with short prompts; a database away for that long has bigger trouble.
constexpr std::size_t kQueueLimit = 10'000;
// The longest the retrying thread sleeps between rounds; a nudge or a stop wakes it sooner.
constexpr std::chrono::seconds kRetryEvery{3};

constexpr std::string_view kLostText = "AI日志未能写入，记录丢失";
constexpr std::string_view kDroppedText = "AI日志待写队列已满，丢弃最早的记录";

void logLost(std::string_view what, const AILog& row, const std::string& why) {
  global::ErrorLog(what, "model=" + row.Model, "pname=" + row.PName,
                   "adminid=" + std::to_string(row.AdminID), "ip=" + row.CIP, why);
}

// The character capacity of each text column of a table, as the database declares it;
// empty when it cannot be read (the texts then go as they are).
using Capacities = std::map<std::string, std::uint64_t, std::less<>>;

Capacities readCapacities(orm::Session& db, const std::string& table) {
  auto rows = db.Query(
      "SELECT COLUMN_NAME, CHARACTER_MAXIMUM_LENGTH FROM information_schema.COLUMNS "
      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?",
      {orm::Value(table)});
  Capacities out;
  if (!rows) return out;
  for (const auto& row : rows->values) {
    std::string name;
    std::uint64_t size = 0;
    if (row.size() < 2 || orm::FromValue(row[0], name) || orm::FromValue(row[1], size)) continue;
    if (size > 0) out[name] = size;
  }
  return out;
}

class LogColumns {
 public:
  // Learned once per table and session: the schema does not change under a running site.
  Capacities Get(const std::shared_ptr<orm::Session>& db, const std::string& table,
                 bool refresh = false) {
    const Key key{db.get(), table};
    {
      std::lock_guard lock(mu_);
      auto it = known_.find(key);
      if (it != known_.end() && !refresh) return it->second;
    }
    Capacities read = readCapacities(*db, table);
    if (!read.empty()) {
      std::lock_guard lock(mu_);
      known_[key] = read;
    }
    return read;
  }

 private:
  using Key = std::pair<const orm::Session*, std::string>;
  std::mutex mu_;
  std::map<Key, Capacities> known_;
};

LogColumns& logColumns() {
  static auto* columns = new LogColumns();  // lives as long as the process
  return *columns;
}

// Validation comes before the length check because it can change the size: one invalid byte
// replaced by U+FFFD becomes three. The check compares bytes with a limit in characters, which
// errs on the careful side: a text of 9 bytes has at most 9 characters and surely fits 10, so only
// a longer one goes on to the cut.
void fitText(std::string& text, const Capacities& caps, std::string_view column, bool bmp_only) {
  text = common::ValidUTF8(text, bmp_only);
  auto it = caps.find(column);
  if (it != caps.end() && it->second < text.size()) {
    text = std::string(common::CutUTF8(text, static_cast<std::size_t>(it->second)));
  }
}

void fitRow(AILog& row, const Capacities& caps, bool bmp_only) {
  fitText(row.Model, caps, "model", bmp_only);
  fitText(row.PName, caps, "pname", bmp_only);
  fitText(row.Prompt, caps, "prompt", bmp_only);
  fitText(row.CIP, caps, "cip", bmp_only);
}

// One insert on db, with the texts fitted; a value the database still refuses (a column of
// 3-byte UTF-8, say, or a size not learned yet) gets one more try with what it takes.
common::Error insertFitted(const std::shared_ptr<orm::Session>& db, AILog& row) {
  const std::string table = db->TableName<AILog>();
  fitRow(row, logColumns().Get(db, table), false);
  auto id = db->Insert(row);
  if (id || !orm::IsValueRefused(id.Err())) return id ? common::Error() : id.Err();
  fitRow(row, logColumns().Get(db, table, true), true);
  id = db->Insert(row);
  return id ? common::Error() : id.Err();
}

// Rows whose database was away, written in order once it answers again.
class PendingQueue {
 public:
  void Push(std::shared_ptr<orm::Session> db, AILog row) {
    std::unique_lock lock(mu_);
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
    if (!worker_started_) {
      worker_started_ = true;
      std::thread([this] { run(); }).detach();
    }
  }
  // Something was written: the database is back, so the queue need not wait its turn.
  void Nudge() {
    std::lock_guard lock(mu_);
    if (!rows_.empty()) wake_.notify_one();
  }
  std::size_t Size() {
    std::lock_guard lock(mu_);
    return rows_.size();
  }

 private:
  struct Entry {
    std::uint64_t seq;
    std::shared_ptr<orm::Session> db;
    AILog row;
  };

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait_for(lock, kRetryEvery);
      while (!rows_.empty()) {
        Entry entry = rows_.front();
        lock.unlock();
        // A session closed since (the service is stopping) takes no more rows.
        common::Error err = entry.db->Closed() ? NoSession()
                                               : insertFitted(entry.db, entry.row);
        lock.lock();
        if (!entry.db->Closed() && orm::IsUnavailable(err)) break;  // still away: next round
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

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Entry> rows_;
  std::size_t dropped_ = 0;
  std::uint64_t last_seq_ = 0;
  bool worker_started_ = false;
};

PendingQueue& pending() {
  static auto* queue = new PendingQueue();  // its thread runs as long as the process
  return *queue;
}

}  // namespace

common::Error AIInsertLog(AILog& log) {
  log.DTime = static_cast<std::uint32_t>(std::time(nullptr));
  auto db = DB();
  if (!db) {
    common::Error err = NoSession();
    logLost(kLostText, log, err.Text());
    return err;
  }
  common::Error err = insertFitted(db, log);
  if (!err) {
    pending().Nudge();
    return {};
  }
  if (orm::IsUnavailable(err)) {
    pending().Push(std::move(db), log);
  } else {
    logLost(kLostText, log, err.Text());
  }
  return err;
}

std::size_t AIPendingLogs() { return pending().Size(); }

namespace {

// Statements stay well below the server's packet and placeholder limits.
constexpr std::size_t kMaxBatch = 200;

// Rows handed over while a batch is being written wait for the next one.
class LogBatcher {
 public:
  void Add(AILog row, std::function<void(common::Error)> done) {
    std::lock_guard lock(mu_);
    waiting_.push_back({std::move(row), std::move(done)});
    if (scheduled_) return;
    scheduled_ = true;
    PostWrite([this] { flush(); });
  }

 private:
  struct Waiting {
    AILog row;
    std::function<void(common::Error)> done;
  };

  void flush() {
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
    }
  }

  static void write(std::vector<Waiting>& batch) {
    auto db = DB();
    if (batch.size() > 1 && db) {
      const std::string table = db->TableName<AILog>();
      const Capacities caps = logColumns().Get(db, table);
      const auto now = static_cast<std::uint32_t>(std::time(nullptr));
      std::vector<AILog> rows;
      rows.reserve(batch.size());
      for (Waiting& w : batch) {
        w.row.DTime = now;
        rows.push_back(w.row);
        fitRow(rows.back(), caps, false);
      }
      auto written = db->InsertMany(rows);
      if (written) {
        pending().Nudge();
        for (Waiting& w : batch) w.done({});
        return;
      }
      if (orm::IsUnavailable(written.Err())) {
        for (Waiting& w : batch) {
          pending().Push(db, w.row);
          w.done(written.Err());
        }
        return;
      }
    }
    // One at a time: a row the database refuses costs only itself, and a database that is
    // away keeps every row for later.
    for (Waiting& w : batch) w.done(AIInsertLog(w.row));
  }

  std::mutex mu_;
  std::vector<Waiting> waiting_;
  bool scheduled_ = false;
};

LogBatcher& batcher() {
  static auto* batcher = new LogBatcher();  // fed until the process ends
  return *batcher;
}

}  // namespace

void AIWriteLog(AILog row, std::function<void(common::Error)> done) {
  batcher().Add(std::move(row), std::move(done));
}

}  // namespace models
