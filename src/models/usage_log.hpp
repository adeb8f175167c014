#pragma once
// The log of AI calls: the usage row of every stream, and the mark of the model a stream used
// as the site's default. Both are written on an event loop, on a connection of that loop, as
// the reads are: no thread of their own, and no stream waits for them before its first byte.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/result.hpp"
#include "models/records.hpp"

namespace models {

class Session;
class UsageRows;  // the rows and marks on their way (models/usage_rows.hpp)

// What a stream hands over once its answer has ended, and the mark of its model.
class UsageLog {
 public:
  virtual ~UsageLog() = default;
  // Writes the row. done is told once, on ex (the caller's loop): the row is in the table, is
  // lost for good (and logged), or waits in memory for a database that cannot take it yet (an
  // error).
  virtual void Write(const boost::asio::any_io_executor& ex, AILog row,
                     std::function<void(common::Error)> done) = 0;
  // Makes the model the site's only default one, soon. False when a mark of that model waits
  // already (it would end the same).
  virtual bool MarkDefault(const boost::asio::any_io_executor& ex, std::int64_t id) = 0;
};

// The usage log in the site's database. Rows and marks are written in order by one coroutine,
// on the loop of the first stream that handed one over.
class SiteUsageLog final : public UsageLog {
 public:
  template <class T>
  using Awaitable = boost::asio::awaitable<T>;

  explicit SiteUsageLog(const Session& session);
  ~SiteUsageLog() override;
  SiteUsageLog(const SiteUsageLog&) = delete;
  SiteUsageLog& operator=(const SiteUsageLog&) = delete;

  // The rows of streams that end within 50 ms of the first go in one statement with one
  // commit; should the database refuse it, each row goes again on its own, so that one bad row
  // never takes the others with it. A row the database cannot take yet (it is away, has too
  // many connections, a lock wait or a deadlock gave the statement up) waits in memory (up to
  // 10,000) and goes again with the next rows, or after 3 s. A batch whose connection was lost
  // after it was sent is looked for in the table before it is written again. A row that can
  // never be written is logged as lost, with its model, task and caller.
  void Write(const boost::asio::any_io_executor& ex, AILog row,
             std::function<void(common::Error)> done) override;
  // At most one mark per model waits.
  bool MarkDefault(const boost::asio::any_io_executor& ex, std::int64_t id) override;

  // The record operations, each awaited on the caller's loop.
  //
  // Makes the model the only default one, in one statement that writes the flag only and
  // changes no row (and so commits nothing) when the model already is the only default. An id
  // without a row leaves no model as the default.
  [[nodiscard]] Awaitable<common::Error> AISetModelIsDefault(std::int64_t id) const;
  // Stamps DTime with the current time, inserts the row on its own and stores the new lid in
  // Lid. Texts are made to fit their columns first: invalid UTF-8 becomes U+FFFD and an
  // over-long text is cut at a character boundary. A row the database cannot take yet is
  // kept, as Write keeps it, and the error is still returned.
  Awaitable<common::Error> AIInsertLog(AILog& log);

  // Rows waiting for the database to take them again.
  [[nodiscard]] std::size_t AIPendingLogs() const;
  // Rows handed over, not yet written or logged as lost.
  [[nodiscard]] std::size_t AIUnwrittenLogs() const;
  // Usage rows written, and rows lost for good, since the process started (by every log).
  [[nodiscard]] static std::uint64_t AIWrittenLogs();
  [[nodiscard]] static std::uint64_t AILostLogs();
  // Rows and marks not yet written.
  [[nodiscard]] std::size_t WriteQueueDepth() const;
  // Returns once every row and mark handed over has been written, lost, or waits for the
  // database; false when that took longer than limit (tests).
  bool WaitForWrites(std::chrono::milliseconds limit = std::chrono::seconds(30));

  // For a service whose event loops have stopped (after Session::BeginStop): writes, on this
  // thread, what is still waiting or was under way when they stopped (checking first whether
  // a batch caught mid-statement is in the table), gives up at the first sign of a database
  // away, and logs each row that cannot be written as lost, then a line with their count.
  // Returns the rows lost. Rows handed over later are logged as lost at once.
  std::size_t AIFinishLogs();

 private:
  std::shared_ptr<UsageRows> rows_;
};

}  // namespace models
