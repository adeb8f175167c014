#pragma once
// Inside the usage log: the write lane, the default-model marks waiting on it, and the usage
// rows on their way to the table. Only the log's own sources include this.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "models/records.hpp"
#include "orm/session.hpp"

namespace models {

class SiteUsageLog;

// One thread running the posted work in order.
class WriteLane {
 public:
  WriteLane();
  // Runs what is queued, then ends the thread.
  ~WriteLane();
  WriteLane(const WriteLane&) = delete;
  WriteLane& operator=(const WriteLane&) = delete;

  void Post(std::function<void()> work);
  // Runs work once delay has passed, or as soon as somebody waits for the lane or it ends.
  void PostAfter(std::chrono::steady_clock::duration delay, std::function<void()> work);
  // Returns once everything posted before has run, the delayed work included (at once).
  void Wait();
  // Work queued or delayed, and the one running.
  [[nodiscard]] std::size_t Depth();

 private:
  void run();
  // Moves the delayed work due by `until` to the queue; mu_ held.
  void dueNow(std::chrono::steady_clock::time_point until);

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> deferred_;
  int hurried_ = 0;  // callers in Wait
  bool busy_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

// The models with a default-model mark waiting on the lane.
struct WaitingMarks {
  std::mutex mu;
  std::unordered_set<std::int64_t> ids;
};

// The character capacity of each text column of a table, as the database declares it;
// empty when it cannot be read (the texts then go as they are).
using Capacities = std::map<std::string, std::uint64_t, std::less<>>;

class LogColumns {
 public:
  // Learned once per table and session: the schema does not change under a running site.
  // Fails only when the database cannot be reached.
  common::Result<Capacities> Get(const std::shared_ptr<orm::Session>& db, const std::string& table,
                                 bool refresh = false);

 private:
  using Key = std::pair<const orm::Session*, std::string>;
  std::mutex mu_;
  std::map<Key, Capacities> known_;
};

// Rows whose database was away, written in order once it answers again.
class PendingLogs {
 public:
  explicit PendingLogs(LogColumns& columns) : columns_(columns) {}
  // Ends the retrying thread; rows still waiting are not written.
  ~PendingLogs();
  // Ends the retrying thread and hands over the rows still waiting; a row pushed after this
  // is logged as lost.
  std::vector<AILog> Stop();
  PendingLogs(const PendingLogs&) = delete;
  PendingLogs& operator=(const PendingLogs&) = delete;

  void Push(std::shared_ptr<orm::Session> db, AILog row);
  // Something was written: the database is back, so the queue need not wait its turn.
  void Nudge();
  std::size_t Size();

 private:
  struct Entry {
    std::uint64_t seq;
    std::shared_ptr<orm::Session> db;
    AILog row;
  };
  void run();

  LogColumns& columns_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Entry> rows_;
  std::size_t dropped_ = 0;
  std::uint64_t last_seq_ = 0;
  bool stopping_ = false;
  std::thread worker_;  // started with the first row
};

// Rows handed over while a batch is being written wait for the next one.
class LogBatcher {
 public:
  explicit LogBatcher(SiteUsageLog& log) : log_(log) {}
  void Add(AILog row, std::function<void(common::Error)> done);
  // Rows handed over whose outcome is not known yet.
  [[nodiscard]] std::size_t Unwritten() const { return unwritten_.load(std::memory_order_relaxed); }

 private:
  struct Waiting {
    AILog row;
    std::function<void(common::Error)> done;
  };
  void flush();
  void write(std::vector<Waiting>& batch);

  SiteUsageLog& log_;
  std::mutex mu_;
  std::vector<Waiting> waiting_;
  bool scheduled_ = false;
  std::atomic<std::size_t> unwritten_{0};
};

// Declared in the order they are built; they end in the reverse order, the lane (which
// runs the batcher's work) before the queues it feeds.
struct Lanes {
  explicit Lanes(SiteUsageLog& log) : pending(columns), batcher(log) {}
  LogColumns columns;
  PendingLogs pending;
  WaitingMarks marks;
  LogBatcher batcher;
  // Set once serving has ended: a database known to be away gets no more writes.
  std::atomic<bool> stopping{false};
  WriteLane lane;
};

// Fits the row's texts to its table and inserts it; a value the database still refuses
// gets one more try with what it takes.
common::Error InsertFitted(LogColumns& columns, const std::shared_ptr<orm::Session>& db,
                           AILog& row);
void FitRow(AILog& row, const Capacities& caps, bool bmp_only);

}  // namespace models
