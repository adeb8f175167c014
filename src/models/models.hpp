#pragma once
// The site's data as the process reaches it: one Store per process, built at start and
// handed to whatever reads or writes the site's tables. It holds the database session, the
// two site keys loaded with it, the record cache, and the write lane with the usage-row
// queues behind it.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/published.hpp"
#include "common/result.hpp"
#include "models/records.hpp"
#include "models/shared_reads.hpp"
#include "orm/logger.hpp"
#include "orm/session.hpp"
#include "orm/value.hpp"

namespace cache {
class Cache;
}

namespace models {

inline constexpr std::string_view kConnectFailedText = "无法连接数据库，确保配置信息正确";
inline constexpr std::string_view kSysconfigFailedText = "无法获取系统配置信息";
inline constexpr std::string_view kAIKeyMissingText =
    "请确保Halvane系统是V6.5以上的版本，并且已经配置了cfg_ai_apikey";
// What a record operation answers while no session is open.
inline constexpr std::string_view kNoSessionText = "database session is not open";
inline common::Error NoSession() { return common::Error(std::string(kNoSessionText)); }

// info when RVENV is exactly "dev", warn otherwise.
orm::LogLevel StatementLogLevel();

// The fields of a field set «<field:name attributes…>inner</field:name>», in tag order.
common::Result<std::vector<Field>> ParseFieldSet(std::string_view text);

struct Lanes;  // the write lane and the usage-row queues (models/lanes.hpp)
class LogBatcher;

class Store {
 public:
  template <class T>
  using Awaitable = boost::asio::awaitable<T>;

  Store();
  // Waits for the writes handed over, then stops the lanes' threads.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // --- The session (models.cpp) ---
  // Opens a session from a MySQL data-source name, its tables named with prefix, makes it
  // the store's session and loads SiteCookieKey and SiteAIKey from the system-variable
  // table. Returns one of the three fixed errors above; the underlying error of a failed
  // open goes to the diagnostics sink. A failed open leaves the session as it was.
  common::Error Open(const std::string& dsn, const std::string& prefix);
  // The connect and statement limits of the sessions opened from here on, where the
  // data-source name sets none of its own.
  // Told how long each read of the sessions opened from now on took.
  void SetReadObserver(std::function<void(std::chrono::steady_clock::duration)> observer) {
    read_observer_ = std::move(observer);
  }
  void SetDefaultLimits(std::chrono::milliseconds connect, std::chrono::milliseconds statement) {
    connect_limit_ = connect;
    statement_limit_ = statement;
  }
  // Closes the session, if any, and leaves none. The keys keep their values.
  common::Error Close();
  // The session, or null while none is open. Callers keep the pointer for the length of
  // their work; a later Open or Close does not pull it from under them.
  // Once the service is stopping, a database known to be away counts as none: each statement
  // would only wait out its limit.
  [[nodiscard]] std::shared_ptr<orm::Session> DB() const;
  [[nodiscard]] bool HasDB() const { return DB() != nullptr; }
  // Asks the database whether it answers, from the awaiting coroutine's event loop.
  [[nodiscard]] Awaitable<common::Error> Ping() const;
  // The site variables cfg_ai_apikey and cfg_cookie_encode as last loaded ("" before).
  [[nodiscard]] std::string SiteAIKey() const;
  [[nodiscard]] std::string SiteCookieKey() const;
  // One row of the system-variable table: condition with "?" placeholders filled by args
  // in order, then order (aid descending when absent), then aid ascending.
  common::Result<Sysconfig> SysconfigGetOne(const std::string& condition,
                                            const std::vector<orm::Value>& args,
                                            const std::optional<orm::Order>& order = {}) const;

  // --- The AI settings and the log of AI calls (ai.cpp, ailog.cpp) ---
  // The reads below run on the awaiting coroutine's event loop, on connections of that loop.
  //
  // The model with its provider in AI, in one statement. A provider row that is missing, or
  // an AIID of 0, leaves AI empty and is no error.
  Awaitable<common::Result<AIModel>> AIGetModelByID(std::int64_t id) const;
  // AIGetModelByID shared by the callers of the loop that ask for that id in the same turn
  // of it, each given a copy of the result; a caller that asks once the read has started
  // gets a read of its own, so every caller's rows were read after it asked.
  Awaitable<common::Result<AIModel>> AIGetModelByIDShared(std::int64_t id);
  // Makes the model the only default one, in one statement that writes the flag only and
  // changes no row (and so commits nothing) when the model already is the only default.
  // An id without a row leaves no model as the default.
  common::Error AISetModelIsDefault(std::int64_t id) const;
  // AISetModelIsDefault on the write lane. At most one mark per model waits there: a mark
  // for a model that already has one waiting adds none (it would end the same). False then.
  bool AIMarkDefault(std::int64_t id);
  // AIInsertLog on the write lane, done told the outcome there. Rows of streams that end
  // together go in one statement; should it fail, each row goes again on its own, so that
  // one bad row never takes the others with it.
  void AIWriteLog(AILog row, std::function<void(common::Error)> done);
  // Stamps DTime with the current time, inserts the row and stores the new lid in Lid.
  // Texts are made to fit their columns first: invalid UTF-8 becomes U+FFFD and an
  // over-long text is cut at a character boundary. A row that fails because the database
  // cannot be reached is kept in memory (a bounded queue) and written once it answers
  // again; the error is still returned. A row that is finally lost is logged with its
  // model, task and caller.
  common::Error AIInsertLog(AILog& log);
  // Rows waiting for the database to come back.
  [[nodiscard]] std::size_t AIPendingLogs() const;
  // Rows handed to AIWriteLog or waiting for the database, not yet written or logged as lost.
  [[nodiscard]] std::size_t AIUnwrittenLogs() const;
  // Usage rows written, and rows lost for good, since the process started (by every store).
  [[nodiscard]] static std::uint64_t AIWrittenLogs();
  [[nodiscard]] static std::uint64_t AILostLogs();
  // The write lane's work: queued, and the one running.
  [[nodiscard]] std::size_t WriteLaneDepth() const;
  // For a service that has stopped serving: lets the write lane finish (a database known to
  // be away gets no more statements), tries the waiting rows once more and logs each that
  // cannot be written as lost, then a line with their count. Returns the rows lost. Rows
  // that arrive later are logged as lost at once.
  std::size_t AIFinishLogs();
  // The service has stopped serving: what is still to run finishes or fails fast.
  void BeginStop();
  Awaitable<common::Result<AIPrompt>> AIGetPromptByPName(std::string pname) const;
  // AIGetPromptByPName shared by the callers that ask for that name at once, as
  // AIGetModelByIDShared.
  Awaitable<common::Result<AIPrompt>> AIGetPromptByPNameShared(std::string pname);

  // --- The site's content (content.cpp) ---
  // Catalogues and channels are kept in the record cache for 30 minutes; a cached record
  // is shared by every caller and never changed after it is stored.
  // The document that matches, with its catalogue (from the cache), its add-on row and
  // its address. An add-on row that cannot be read leaves Addon empty and is no error.
  Awaitable<common::Result<Archives>> ArchivesGetOne(orm::Cond cond) const;
  // The catalogue with that id, with its channel, from the cache or read and then cached.
  Awaitable<common::Result<std::shared_ptr<const Arctype>>> ArctypeGetOneByID(
      std::int64_t id) const;
  // The first catalogue that matches, with its channel; a channel that cannot be read
  // fails the read.
  Awaitable<common::Result<Arctype>> ArctypeGetOne(orm::Cond cond) const;
  // Every catalogue that matches, in the database's order, each with its channel where
  // the channel could be read.
  Awaitable<common::Result<std::vector<Arctype>>> ArctypeGetAll(orm::Cond cond) const;
  // The id and name of every catalogue that matches, in the database's order, each handed to
  // `each` as it is read: only those two columns are read and no row is kept.
  Awaitable<common::Error> ArctypeNamesEach(orm::Cond cond,
                                            std::function<common::Error(ArctypeName&&)> each) const;
  // A text made by `make` (from ArctypeNamesEach, say), shared by the callers that ask under
  // the same key at once, as AIGetModelByIDShared: one read and one copy of a long list for
  // the streams that want it at the same moment.
  using SharedText = std::shared_ptr<const std::string>;
  using TextMaker = std::function<Awaitable<common::Result<std::string>>()>;
  Awaitable<common::Result<SharedText>> ArctypeTextShared(std::string key, TextMaker make);
  // The channel with that id, with its fields, from the cache or read and then cached.
  Awaitable<common::Result<std::shared_ptr<const Channeltype>>> ChanneltypeGetOneByID(
      std::int64_t id) const;
  // The first channel that matches, with its field set parsed; a field set that does not
  // parse fails the read.
  Awaitable<common::Result<Channeltype>> ChanneltypeGetOne(orm::Cond cond) const;
  // The cache of catalogues and channels.
  [[nodiscard]] cache::Cache& Records() const { return *records_; }

  // --- The write lane (writes.cpp) ---
  // Database writes that a request does not wait for before its first byte (the
  // default-model marks, the usage rows) run here, one after another, so that the reads
  // of new requests never queue behind a commit.
  void PostWrite(std::function<void()> work);
  // Returns once everything posted before has run (tests, and a stopping service).
  void WaitForWrites();

 private:
  friend class LogBatcher;  // writes through the store's queues

  common::Published<orm::Session> db_;
  common::Published<const std::string> ai_key_;
  common::Published<const std::string> cookie_key_;
  std::unique_ptr<cache::Cache> records_;
  std::chrono::milliseconds connect_limit_ = orm::kDefaultConnectTimeout;
  std::function<void(std::chrono::steady_clock::duration)> read_observer_;
  std::chrono::milliseconds statement_limit_ = orm::kDefaultReadWriteTimeout;
  std::unique_ptr<Lanes> lanes_;
};

}  // namespace models
