#pragma once
// The log of AI calls: the usage row of every stream, and the mark of the model a stream used
// as the site's default. Writes a stream does not wait for before its first byte run on a lane
// of their own, one after another, so that the reads of new requests never queue behind a
// commit.
#include <cstdint>
#include <functional>
#include <memory>

#include "common/result.hpp"
#include "models/records.hpp"

namespace models {

class Session;
struct Lanes;  // the write lane and the usage-row queues (models/lanes.hpp)
class LogBatcher;

// What a stream hands over once its answer has ended, and the mark of its model.
class UsageLog {
 public:
  virtual ~UsageLog() = default;
  // Writes the row; done is told the outcome, on whichever thread that is known.
  virtual void Write(AILog row, std::function<void(common::Error)> done) = 0;
  // Makes the model the site's only default one, later. False when a mark of that model
  // waits already (it would end the same).
  virtual bool MarkDefault(std::int64_t id) = 0;
};

// The usage log in the site's database.
class SiteUsageLog final : public UsageLog {
 public:
  explicit SiteUsageLog(const Session& session);
  // Waits for the writes handed over, then stops the lanes' threads.
  ~SiteUsageLog() override;
  SiteUsageLog(const SiteUsageLog&) = delete;
  SiteUsageLog& operator=(const SiteUsageLog&) = delete;

  // AIInsertLog on the write lane. Rows of streams that end together go in one statement;
  // should it fail, each row goes again on its own, so that one bad row never takes the
  // others with it.
  void Write(AILog row, std::function<void(common::Error)> done) override;
  // AISetModelIsDefault on the write lane. At most one mark per model waits there.
  bool MarkDefault(std::int64_t id) override;

  // Makes the model the only default one, in one statement that writes the flag only and
  // changes no row (and so commits nothing) when the model already is the only default.
  // An id without a row leaves no model as the default.
  common::Error AISetModelIsDefault(std::int64_t id) const;
  // Stamps DTime with the current time, inserts the row and stores the new lid in Lid.
  // Texts are made to fit their columns first: invalid UTF-8 becomes U+FFFD and an
  // over-long text is cut at a character boundary. A row that fails because the database
  // cannot be reached is kept in memory (a bounded queue) and written once it answers
  // again; the error is still returned. A row that is finally lost is logged with its
  // model, task and caller.
  common::Error AIInsertLog(AILog& log);

  // Rows waiting for the database to come back.
  [[nodiscard]] std::size_t AIPendingLogs() const;
  // Rows handed to Write or waiting for the database, not yet written or logged as lost.
  [[nodiscard]] std::size_t AIUnwrittenLogs() const;
  // Usage rows written, and rows lost for good, since the process started (by every log).
  [[nodiscard]] static std::uint64_t AIWrittenLogs();
  [[nodiscard]] static std::uint64_t AILostLogs();
  // The write lane's work: queued, and the one running.
  [[nodiscard]] std::size_t WriteLaneDepth() const;
  // For a service that has stopped serving (Session::BeginStop): lets the write lane finish
  // (a database known to be away gets no more statements), tries the waiting rows once more
  // and logs each that cannot be written as lost, then a line with their count. Returns the
  // rows lost. Rows that arrive later are logged as lost at once.
  std::size_t AIFinishLogs();

  // Work for the write lane, run in order after what was posted before.
  void PostWrite(std::function<void()> work);
  // Returns once everything posted before has run (tests, and a stopping service).
  void WaitForWrites();

 private:
  friend class LogBatcher;  // writes through the log's queues
  // Serving has ended (the session's stop) or the log is finishing: a database known to be
  // away gets no more statements.
  [[nodiscard]] bool stopping() const;

  const Session& session_;
  std::unique_ptr<Lanes> lanes_;
};

}  // namespace models
