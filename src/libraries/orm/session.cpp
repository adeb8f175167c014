/*
 * Runs SQL for a session along two paths that share one count of open connections: blocking calls
 * borrow from a mutex-guarded idle list, while coroutine calls take from the pool of the loop they
 * run on. Both paths log the outcome, note whether the server answers, and may try a second
 * connection when the first turns out to be dead. A transaction or a lease stays on one connection
 * instead, because its state lives in that server session. A connection leaves through a give-back
 * call, which either keeps it idle and counted or closes it and releases its room.
 */
#include "orm/session.hpp"

#include <errmsg.h>
#include <mysqld_error.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <optional>

#include "common/ascii.hpp"
#include "common/awaitable.hpp"
#include "orm/connection.hpp"
#include "orm/pool.hpp"

namespace orm {
namespace asio = boost::asio;
namespace {

using Clock = std::chrono::steady_clock;

// Counts the first run too: a transaction is run again after attempts 1 and 2, and the third
// result stands.
constexpr int kTransactionTries = 3;
// A connection the server dropped fails as soon as it is used, and a new one may serve. One
// that waited out its read limit shows that the server itself is not answering: every other
// connection would wait as long again, so the statement fails at once.
constexpr std::chrono::milliseconds kQuickFailure{1000};

// The presence of columns tells a read from a write, so a SELECT that matched nothing counts 0
// rows rather than falling through to rows_affected.
std::optional<std::uint64_t> rowsOf(const StatementResult& r) {
  // A read reports the rows it returned, a write the rows it changed.
  if (!r.rows.columns.empty()) {
    // Rows passed on to a sink are counted apart from those kept here: 0 kept and 500 handed on
    // gives 500.
    return r.rows.values.size() + r.rows_handed;
  }
  // No columns came back, so the statement is taken for a write.
  return r.rows_affected;
}

// A statement's outcome as its caller sees it, logged; shared by every way of running one.
Outcome finishLogged(Outcome out, const Logger& logger, std::string_view sql,
                     const std::vector<Value>& args, bool require_row,
                     const std::source_location& where, Clock::time_point start) {
  // An error already present wins: an empty result becomes kNotFound only when the statement
  // itself succeeded.
  if (!out.err && require_row && out.result.rows.values.empty()) {
    out.err = common::Error(common::Errc::kNotFound, std::string(kRecordNotFound));
  }
  std::optional<std::uint64_t> rows;
  // A lookup that found nothing carries an error by now, yet it ran, so its count of 0 is still
  // logged. Without require_row, a failed statement logs no count.
  if (out.executed && (!out.err || require_row)) {
    rows = rowsOf(out.result);
  }
  // The caller chooses start. The pooled paths set it before they obtain a connection, so the
  // logged time includes waiting, dialling and a first failed try; a lease or a transaction sets
  // it just before the statement is sent.
  logger.Trace(where, Clock::now() - start, sql, args, rows, out.err);
  return out;
}

// Runs one statement on conn and logs it; shared by the pooled and the transaction paths.
Outcome runLogged(Connection& conn, const Logger& logger, std::string_view sql,
                  const std::vector<Value>& args, bool require_row,
                  const std::source_location& where, Clock::time_point start, const RowSink* sink) {
  return finishLogged(conn.Run(sql, args, sink), logger, sql, args, require_row, where, start);
}

}  // namespace

bool IsRecordNotFound(const common::Error& err) { return err.Is(common::Errc::kNotFound); }

const std::error_category& MysqlCategory() {
  struct Category final : std::error_category {
    [[nodiscard]] const char* name() const noexcept override { return "mysql"; }
    [[nodiscard]] std::string message(int ev) const override {
      return "MySQL error " + std::to_string(ev);
    }
    // Every MySQL error is a database failure to those who only ask for the kind.
    [[nodiscard]] std::error_condition default_error_condition(int) const noexcept override {
      return common::make_error_condition(common::Errc::kDatabase);
    }
  };
  // Error categories compare by address, so the tests against MysqlCategory() in the functions
  // below depend on there being this single object. It is built at first use, which the language
  // makes thread-safe for a local static.
  static const Category category;
  return category;
}

// True for a lost connection and for not_connected, the code borrow gives once the session is
// closed. The category is checked before the number, since a number means something only within
// its own category.
bool IsUnavailable(const common::Error& err) {
  if (!err) return false;
  const std::error_code& code = err.Code();
  if (code == std::errc::not_connected) return true;
  return code.category() == MysqlCategory() &&
         IsConnectionBroken(static_cast<unsigned>(code.value()));
}

// Wider than IsUnavailable: it adds errors that come from load, locks or the server's present
// state rather than from the statement, so the same statement may succeed later. A deadlock, for
// one, is true here and false for a category other than MySQL's.
bool IsLater(const common::Error& err) {
  if (!err) return false;
  const std::error_code& code = err.Code();
  if (code == std::errc::not_connected || code == std::errc::resource_unavailable_try_again) {
    return true;
  }
  if (code.category() != MysqlCategory()) return false;
  const auto errnum = static_cast<unsigned>(code.value());
  if (IsConnectionBroken(errnum)) return true;  // gone away, lost, can't connect, killed…
  switch (errnum) {
    case ER_CON_COUNT_ERROR:            // too many connections
    case ER_TOO_MANY_USER_CONNECTIONS:  // the user's own limit
    case ER_USER_LIMIT_REACHED:
    case ER_LOCK_WAIT_TIMEOUT:
    case ER_LOCK_DEADLOCK:
    case ER_QUERY_INTERRUPTED:          // KILL QUERY
    case ER_OPTION_PREVENTS_STATEMENT:  // read-only for a switch-over
    case ER_OUT_OF_RESOURCES:
    case ER_TOO_MANY_CONCURRENT_TRXS: return true;
    default: return false;
  }
}

// These two numbers concern the value sent, not the state of the server, which is why neither
// appears in IsLater's list. No error at all gives false.
bool IsValueRefused(const common::Error& err) {
  constexpr int kIncorrectString = 1366, kDataTooLong = 1406;
  const std::error_code& code = err.Code();
  return err && code.category() == MysqlCategory() &&
         (code.value() == kIncorrectString || code.value() == kDataTooLong);
}

// The number counts only within the MySQL category; 1213 from another category is not a deadlock.
bool IsDeadlock(const common::Error& err) {
  constexpr int kDeadlock = 1213;
  const std::error_code& code = err.Code();
  return err && code.category() == MysqlCategory() && code.value() == kDeadlock;
}

// Names cannot be bound to a ? placeholder, so they go into the text quoted, with an inner
// backtick doubled to keep it from ending the name: a`b becomes `a``b`.
std::string QuoteIdentifier(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') {
      out += '`';
    }
    out += c;
  }
  out += '`';
  return out;
}

// The parts are quoted apart, giving `t`.`c`. Quoting t.c in one piece would name a single
// identifier with a dot in it.
std::string Qualified(std::string_view table, std::string_view column) {
  return QuoteIdentifier(table) + "." + QuoteIdentifier(column);
}

// ---- Executor ----

common::Result<Rows> Executor::Query(std::string_view sql, const std::vector<Value>& args,
                                     std::source_location where) {
  // Session and Tx supply run: a Session finds a connection for the call, a Tx stays on its own.
  // The same Query therefore works inside and outside a transaction.
  auto result = run(sql, args, false, where, nullptr);
  if (!result) {
    return result.Err();
  }
  return std::move(result->rows);
}

common::Result<ExecResult> Executor::Exec(std::string_view sql, const std::vector<Value>& args,
                                          std::source_location where) {
  auto result = run(sql, args, false, where, nullptr);
  if (!result) {
    return result.Err();
  }
  return ExecResult{result->rows_affected, result->last_insert_id};
}

std::string Executor::selectSql(std::string_view table, const Cond& cond) {
  return selectSql(table, {}, cond);
}

// Table and column names are quoted, but cond.sql is appended as it stands, so its values belong
// in cond.args behind ? marks. Names a and b, table t and condition id=? give SELECT `a`,`b` FROM
// `t` WHERE id=?; an empty list of names selects *.
std::string Executor::selectSql(std::string_view table, const std::vector<std::string>& names,
                                const Cond& cond) {
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    sql += (i == 0 ? "" : ",") + QuoteIdentifier(names[i]);
  }
  sql += (names.empty() ? "* FROM " : " FROM ") + QuoteIdentifier(table);
  if (!cond.sql.empty()) {
    sql += " WHERE " + cond.sql;
  }
  return sql;
}

common::Result<Rows> Executor::FindRows(std::string_view table, const Cond& cond,
                                        std::source_location where) {
  auto result = run(selectSql(table, cond), cond.args, false, where, nullptr);
  if (!result) {
    return result.Err();
  }
  return std::move(result->rows);
}

common::Result<std::uint64_t> Executor::update(std::string_view table,
                                               const std::vector<Assignment>& sets,
                                               const Cond& cond,
                                               const std::source_location& where) {
  // Without a condition the UPDATE would change the whole table, so it is refused before any SQL
  // is built.
  if (cond.sql.empty()) {
    return common::Error(std::string(kMissingWhere));
  }
  // An empty list would leave nothing between SET and WHERE, which the server could only reject as
  // a syntax error.
  if (sets.empty()) {
    return common::Error("update of " + std::string(table) + " names no column");
  }
  std::string sql = "UPDATE " + QuoteIdentifier(table) + " SET ";
  std::vector<Value> args;
  // Placeholders are filled by position, so the new values go first and the condition's after
  // them: SET `a`=?,`b`=? WHERE id=? takes the values of a, b and id in that order.
  args.reserve(sets.size() + cond.args.size());
  for (std::size_t i = 0; i < sets.size(); ++i) {
    sql += (i == 0 ? "" : ",") + QuoteIdentifier(sets[i].first) + "=?";
    args.push_back(sets[i].second);
  }
  sql += " WHERE " + cond.sql;
  args.insert(args.end(), cond.args.begin(), cond.args.end());
  auto result = run(sql, args, false, where, nullptr);
  if (!result) {
    return result.Err();
  }
  return result->rows_affected;
}

// Builds one INSERT for many rows from a flat list of values, row after row in the order of names.
// Two names and six values give VALUES (?,?),(?,?),(?,?). The statement is returned, not run.
common::Result<Statement> InsertRowsStatement(std::string_view table,
                                              const std::vector<std::string>& names,
                                              std::vector<Value> values) {
  // The test for no names comes first because it also keeps the remainder from dividing by zero.
  // Two names with five values are refused, since the last row would be incomplete.
  if (names.empty() || values.size() % names.size() != 0) {
    return common::Error("insert into " + std::string(table) + " names no column");
  }
  std::string sql = "INSERT INTO " + QuoteIdentifier(table) + " (";
  std::string marks = "(";
  for (std::size_t i = 0; i < names.size(); ++i) {
    sql += (i == 0 ? "" : ",") + QuoteIdentifier(names[i]);
    marks += i == 0 ? "?" : ",?";
  }
  marks += ")";
  sql += ") VALUES ";
  for (std::size_t r = 0; r < values.size() / names.size(); ++r) {
    if (r > 0) sql += ',';
    sql += marks;
  }
  return Statement{std::move(sql), std::move(values)};
}

// ---- Session ----

// The synchronous calls' connections, each made by Dial.
struct Session::Blocking {
  // Guards idle. It is held just long enough to move connections in or out, not while one is
  // dialled or closed, as both can wait on the network.
  mutable std::mutex mu;
  // Used from the back, so the connection returned last is lent first. Those kept here still count
  // as open in the shared budget.
  std::vector<std::unique_ptr<Connection>> idle;
};

// The base class is initialised before the members, so it reads table_prefix before cfg is moved
// from. The members after that read cfg_, not the emptied parameter.
Session::Session(Config cfg)
    : Executor(cfg.table_prefix),
      cfg_(std::move(cfg)),
      logger_(cfg_.log),
      shared_(std::make_shared<PoolShared>(cfg_.dsn, cfg_)),
      blocking_(std::make_unique<Blocking>()) {}

// Closing only lets the connections go; there is nobody left to tell of a failure (nor of
// memory that ran out while the loops were told).
Session::~Session() {
  // An exception that left a destructor would end the process.
  try {
    (void)Close();
  } catch (...) {  // NOLINT(bugprone-empty-catch)
  }
}

// Proves the settings before anyone gets the session: one connection must answer a query and a
// ping. It then goes to the idle list, ready for the first blocking call. On failure the
// half-opened session is destroyed with its last pointer.
common::Result<std::shared_ptr<Session>> Session::Open(Config cfg, std::source_location where) {
  std::shared_ptr<Session> session(new Session(std::move(cfg)));
  for (const auto& [key, value] : session->cfg_.dsn.ignored) {
    session->logger_.Warn(where, "data source option " + key + " is not supported; ignored");
  }
  auto conn = session->borrow();
  if (!conn) {
    session->logger_.Error(where, "failed to initialize database, got error " + conn.Err().Text());
    return conn.Err();
  }
  Outcome version = runLogged(**conn, session->logger_, "SELECT VERSION()", {}, true, where,
                              Clock::now(), nullptr);
  if (version.err) {
    // Passed as broken whatever the error was, so that the connection is closed and its room
    // released rather than kept idle.
    session->giveBack(std::move(*conn), true);
    session->logger_.Error(where, "failed to initialize database, got error " + version.err.Text());
    return version.err;
  }
  if (auto err = (*conn)->Ping()) {
    session->giveBack(std::move(*conn), true);
    session->logger_.Error(where, "failed to ping the database, got error " + err.Text());
    return err;
  }
  session->giveBack(std::move(*conn), false);
  return session;
}

// The caller owns the connection it gets and must hand it to giveBack, otherwise its place in the
// budget stays taken.
common::Result<std::unique_ptr<Connection>> Session::borrow() {
  if (shared_->Closed()) {
    return common::Error(std::make_error_code(std::errc::not_connected),
                         std::string(kDatabaseClosed));
  }
  {
    std::lock_guard lock(blocking_->mu);
    if (!blocking_->idle.empty()) {
      auto conn = std::move(blocking_->idle.back());
      blocking_->idle.pop_back();
      return conn;
    }
  }
  // Counted, never held back: these are start-up's, an installer's and a stop's few.
  shared_->ForceOpen();
  auto conn = Connection::Dial(cfg_.dsn);  // dialled outside the lock: it may take long
  // ForceOpen counted the connection before it existed. A failed dial has to undo that, or the
  // budget would lose one place for good.
  if (!conn) shared_->Release();
  return conn;
}

// A connection kept idle stays counted; one that is closed is released. It is looked at only when
// not broken, and it must not be null then.
void Session::giveBack(std::unique_ptr<Connection> conn, bool broken) {
  if (!broken && !conn->HoldsLargeBuffer() && !shared_->Closed()) {
    std::lock_guard lock(blocking_->mu);
    // With max_idle at 0 nothing is kept and each returned connection is closed.
    if (blocking_->idle.size() < cfg_.max_idle) {
      blocking_->idle.push_back(std::move(conn));
      return;
    }
  }
  // Closed before its room is released, so a statement woken by Release does not dial while the
  // old connection is still open.
  conn.reset();
  shared_->Release();
}

// Tells a dropped connection from a server that does not answer, by the time since tried. A read
// timeout of 600 ms makes the limit 300 ms; one of 10 s leaves it at 1 s, as does a timeout of 0.
bool Session::quickFailure(Clock::time_point tried) const {
  Clock::duration quick = kQuickFailure;
  if (cfg_.dsn.read_timeout.count() > 0) {
    quick = std::min<Clock::duration>(quick, cfg_.dsn.read_timeout / 2);
  }
  return Clock::now() - tried < quick;
}

// On success the connection goes to keep if that is given, and the caller must then give it back;
// in the other cases this function returns it itself. start stays outside the loop, so the logged
// time covers both tries.
common::Result<StatementResult> Session::runBlocking(
    std::string_view sql, const std::vector<Value>& args, bool require_row,
    const std::source_location& where, const RowSink* sink, std::unique_ptr<Connection>* keep) {
  // A blocking call on a loop's thread would stall every stream of that loop.
  if (OnLoopThread()) {
    // Logged but not refused: the statement still runs.
    logger_.Error(where, "a blocking statement on an event loop's thread: " + std::string(sql));
  }
  Clock::time_point start = Clock::now();
  for (int attempt = 1;; ++attempt) {
    auto conn = borrow();
    if (!conn) {
      logger_.Trace(where, Clock::now() - start, sql, args, std::nullopt, conn.Err());
      NoteOutcome(conn.Err());
      return conn.Err();
    }
    Clock::time_point tried = Clock::now();
    Outcome out = runLogged(**conn, logger_, sql, args, require_row, where, start, sink);
    NoteOutcome(out.err);
    bool broken = out.err && IsConnectionBroken(out.errnum);
    // Runs again only if the statement was not executed, as a write might otherwise be applied
    // twice. The second try is the last, whatever its outcome.
    if (broken && !out.executed && attempt == 1 && quickFailure(tried)) {
      giveBack(std::move(*conn), true);
      logger_.Warn(where, "dropped a broken connection, trying another: " + out.err.Text());
      continue;
    }
    // Failed reads are reported too, with the time since start. Only text that begins with SELECT
    // counts, in upper or lower case; leading white space rules it out.
    if (cfg_.on_read && common::EqualsIgnoreCase(sql.substr(0, 6), "SELECT")) {
      cfg_.on_read(Clock::now() - start);
    }
    if (out.err) {
      giveBack(std::move(*conn), broken);
      return out.err;
    }
    if (keep != nullptr) {
      *keep = std::move(*conn);
    } else {
      giveBack(std::move(*conn), false);
    }
    return std::move(out.result);
  }
}

common::Result<StatementResult> Session::run(std::string_view sql, const std::vector<Value>& args,
                                             bool require_row, const std::source_location& where,
                                             const RowSink* sink) {
  return runBlocking(sql, args, require_row, where, sink, nullptr);
}

// fn can run up to three times, each time with a new Tx and perhaps on another connection, so
// whatever it does outside the database must bear repeating. An error from fn causes a rollback,
// and so does a failed COMMIT.
common::Error Session::Transaction(const std::function<common::Error(Tx&)>& fn,
                                   std::source_location where) {
  for (int attempt = 1;; ++attempt) {
    std::unique_ptr<Connection> conn;
    // Beginning through runBlocking lets a stale idle connection be replaced here, before fn has
    // done any work that would be lost with it.
    auto begun = runBlocking("START TRANSACTION", {}, false, where, nullptr, &conn);
    if (!begun) {
      return begun.Err();
    }
    // tx refers to the connection without owning it, so conn must stay in place until tx has run
    // its last statement.
    Tx tx(*this, *conn);
    common::Error err = fn(tx);
    if (!err) {
      auto committed = tx.Exec("COMMIT", {}, where);
      if (committed) {
        giveBack(std::move(conn), false);
        return {};
      }
      err = committed.Err();
    }
    // On a lost connection there is nothing to send: the server rolls back an open transaction
    // when its session ends.
    if (!tx.broken_) {
      // A rollback that fails leaves the connection in doubt: it is not reused.
      if (!tx.Exec("ROLLBACK", {}, where)) {
        tx.broken_ = true;
      }
    }
    // Decided by the last server error number tx saw, not by err, since fn may return an error of
    // its own after a deadlock.
    bool retry = IsTransactionRetryable(tx.last_errno_) && attempt < kTransactionTries;
    // Given back before the next attempt, which borrows anew.
    giveBack(std::move(conn), tx.broken_);
    if (!retry) {
      return err;
    }
    logger_.Warn(where, "transaction given up by the server, running it again: " + err.Text());
  }
}

common::Error Session::Close() {
  // Marked closed first, so that a connection given back from now on is closed instead of joining
  // the list emptied next.
  shared_->Close();
  CloseIdleBlocking();
  return {};  // closing a client handle reports nothing
}

// Takes the list over under the lock and closes outside it, so other threads are not held up
// meanwhile. Connections lent out are not touched; they end in giveBack.
void Session::CloseIdleBlocking() {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard lock(blocking_->mu);
    idle.swap(blocking_->idle);
  }
  for (auto& conn : idle) {
    conn.reset();
    shared_->Release();
  }
}

// ---- Statements on the event loops ----

asio::awaitable<common::Result<Lease>> Session::LeaseOn(Use use, bool fresh,
                                                        std::source_location where) {
  // The pool is chosen by the executor of the calling coroutine, which ties the connection to that
  // loop.
  std::shared_ptr<LoopPool> pool = LoopPoolFor(shared_, co_await asio::this_coro::executor);
  auto conn = co_await pool->Take(use, fresh);
  if (!conn) {
    NoteOutcome(conn.Err());
    logger_.Error(where, "no connection for the statements: " + conn.Err().Text());
    co_return conn.Err();
  }
  // The lease shares ownership of the pool but holds a plain pointer to the session, which must
  // therefore outlive the lease's statements.
  co_return Lease(*this, std::move(pool), std::move(*conn));
}

asio::awaitable<common::Error> Session::PingOn(std::source_location where) {
  std::shared_ptr<LoopPool> pool = LoopPoolFor(shared_, co_await asio::this_coro::executor);
  for (int attempt = 1;; ++attempt) {
    // The first try accepts an idle connection; the second asks for a fresh one, since the other
    // idle ones may be just as dead.
    auto conn = co_await pool->Take(Use::kRead, attempt > 1);
    if (!conn) {
      NoteOutcome(conn.Err());
      logger_.Error(where, "ping failed: " + conn.Err().Text());
      co_return conn.Err();
    }
    Clock::time_point tried = Clock::now();
    common::Error err = co_await (*conn)->PingOn();
    NoteOutcome(err);
    // The error number lives in the connection, so it is read before GiveBack takes the connection
    // away.
    bool broken = err && IsConnectionBroken((*conn)->LastErrno());
    pool->GiveBack(std::move(*conn), broken);
    if (broken && attempt == 1 && quickFailure(tried)) continue;
    if (err) {
      logger_.Error(where, "ping failed: " + err.Text());
    }
    co_return err;
  }
}

// Text and arguments are taken by value: the coroutine may be suspended long after the caller's
// temporaries are gone.
asio::awaitable<common::Result<Rows>> Session::QueryOn(std::string sql, std::vector<Value> args,
                                                       std::source_location where) {
  auto result = co_await runOn(std::move(sql), std::move(args), false, where);
  if (!result) co_return result.Err();
  co_return std::move(result->rows);
}

asio::awaitable<common::Result<Rows>> Session::FindRowsOn(std::string table, Cond cond,
                                                          std::source_location where) {
  auto result = co_await runOn(selectSql(table, cond), cond.args, false, where);
  if (!result) co_return result.Err();
  co_return std::move(result->rows);
}

// Meant for reads. The retry asks whether rows were handed on, not whether the statement was
// executed, so a write must not come this way. A sink is held by pointer and has to live until the
// coroutine ends.
asio::awaitable<common::Result<StatementResult>> Session::runOn(std::string sql,
                                                                std::vector<Value> args,
                                                                bool require_row,
                                                                std::source_location where,
                                                                const RowSink* sink) {
  std::shared_ptr<LoopPool> pool = LoopPoolFor(shared_, co_await asio::this_coro::executor);
  Clock::time_point start = Clock::now();
  for (int attempt = 1;; ++attempt) {
    // The second try is on a connection dialled afresh: after a restart every idle one is as
    // stale as the first.
    auto conn = co_await pool->Take(Use::kRead, attempt > 1);
    if (!conn) {
      logger_.Trace(where, Clock::now() - start, sql, args, std::nullopt, conn.Err());
      NoteOutcome(conn.Err());
      co_return conn.Err();
    }
    Clock::time_point tried = Clock::now();
    Outcome out = finishLogged(co_await (*conn)->RunOn(sql, args, sink), logger_, sql, args,
                               require_row, where, start);
    NoteOutcome(out.err);
    bool broken = out.err && IsConnectionBroken(out.errnum);
    // Before anything else: a broken connection gives its room back.
    pool->GiveBack(std::move(*conn), broken);
    // A read that has handed no row on runs again whole; one that has, cannot.
    if (broken && attempt == 1 && out.result.rows_handed == 0 && quickFailure(tried)) {
      logger_.Warn(where, "the connection was gone, reading again on a new one: " + out.err.Text());
      continue;
    }
    if (cfg_.on_read && common::EqualsIgnoreCase(std::string_view(sql).substr(0, 6), "SELECT")) {
      cfg_.on_read(Clock::now() - start);
    }
    if (out.err) co_return out.err;
    co_return std::move(out.result);
  }
}

// Success and refused statements store true, a lost MySQL connection stores false. not_connected
// counts as unavailable but still stores true, because it is raised on this side, as by borrow on
// a closed session, and says nothing about the server. The flag orders no other data, so relaxed
// is enough.
void Session::NoteOutcome(const common::Error& err) {
  // A statement the server refused still shows the server answering.
  answering_.store(!IsUnavailable(err) || err.Code() == std::errc::not_connected,
                   std::memory_order_relaxed);
}

bool Session::Closed() const { return shared_->Closed(); }

// Covers the blocking calls' list; idle connections of the loops are not in it.
std::size_t Session::IdleConnections() const {
  std::lock_guard lock(blocking_->mu);
  return blocking_->idle.size();
}

std::size_t Session::LoopConnections() const { return shared_->LoopOpen(); }

std::size_t Session::OpenConnections() const { return shared_->Open(); }

// ---- Lease ----

Lease::Lease(Session& session, std::shared_ptr<LoopPool> pool, std::unique_ptr<Connection> conn)
    : session_(&session), pool_(std::move(pool)), conn_(std::move(conn)) {}

// The source is left with no connection and no pool, so its destructor gives nothing back. It
// keeps session_, which run needs to log and refuse a statement on a moved-from lease.
Lease::Lease(Lease&& other) noexcept
    : session_(other.session_),
      pool_(std::move(other.pool_)),
      conn_(std::move(other.conn_)),
      broken_(other.broken_),
      in_doubt_(other.in_doubt_) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The connection held so far goes back with its own broken_ flag, before both are overwritten.
    giveBack();
    session_ = other.session_;
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    broken_ = other.broken_;
    in_doubt_ = other.in_doubt_;
  }
  return *this;
}

Lease::~Lease() { giveBack(); }

// The pool belongs to its loop's thread, so a lease has to be destroyed or assigned to there. A
// second call finds conn_ null and does nothing.
void Lease::giveBack() noexcept {
  try {
    if (conn_ != nullptr && pool_ != nullptr) pool_->GiveBack(std::move(conn_), broken_);
  } catch (...) {  // NOLINT(bugprone-empty-catch): out of memory, the connection is closed
  }
  conn_.reset();
}

std::uint64_t Lease::ServerThreadId() const {
  return conn_ != nullptr ? conn_->ServerThreadId() : 0;
}

// Unlike runOn it does not try another connection: a transaction, lock or session variable set
// through the lease exists on this one alone.
asio::awaitable<common::Result<StatementResult>> Lease::run(std::string sql,
                                                            std::vector<Value> args,
                                                            std::source_location where) {
  // Once broken_ is set no later statement gets past this point, so the flag stays set, and
  // in_doubt_ keeps what the last statement sent had left.
  if (broken_ || conn_ == nullptr) {
    common::Error err(std::make_error_code(std::errc::not_connected),
                      "the lent connection was lost");
    // Traced with a duration of zero, as nothing was sent.
    session_->logger_.Trace(where, {}, sql, args, std::nullopt, err);
    co_return err;
  }
  Clock::time_point start = Clock::now();
  Outcome out = finishLogged(co_await conn_->RunOn(sql, args, nullptr), session_->logger_, sql,
                             args, false, where, start);
  session_->NoteOutcome(out.err);
  if (out.err) {
    broken_ = IsConnectionBroken(out.errnum);
    in_doubt_ = out.InDoubt();
    co_return out.err;
  }
  in_doubt_ = false;
  co_return std::move(out.result);
}

asio::awaitable<common::Result<Rows>> Lease::Query(std::string sql, std::vector<Value> args,
                                                   std::source_location where) {
  auto result = co_await run(std::move(sql), std::move(args), where);
  if (!result) co_return result.Err();
  co_return std::move(result->rows);
}

asio::awaitable<common::Result<ExecResult>> Lease::Exec(std::string sql, std::vector<Value> args,
                                                        std::source_location where) {
  auto result = co_await run(std::move(sql), std::move(args), where);
  if (!result) co_return result.Err();
  co_return ExecResult{result->rows_affected, result->last_insert_id};
}

// ---- Tx ----

Tx::Tx(Session& session, Connection& conn)
    : Executor(session.cfg_.table_prefix), session_(session), conn_(conn) {}

common::Result<StatementResult> Tx::run(std::string_view sql, const std::vector<Value>& args,
                                        bool require_row, const std::source_location& where,
                                        const RowSink* sink) {
  // Later statements of fn fail here without touching the dead connection, even if fn ignored the
  // first error.
  if (broken_) {
    common::Error err("the transaction's connection was lost");
    session_.logger_.Trace(where, {}, sql, args, std::nullopt, err);
    return err;
  }
  Outcome out =
      runLogged(conn_, session_.logger_, sql, args, require_row, where, Clock::now(), sink);
  session_.NoteOutcome(out.err);
  if (out.err) {
    // An error without a server number leaves the earlier one standing: 1213 followed by an error
    // with 0 still reads 1213 when Transaction decides on another run.
    if (out.errnum != 0) {
      last_errno_ = out.errnum;
    }
    if (IsConnectionBroken(out.errnum)) {
      // Makes Transaction skip the ROLLBACK and close the connection instead of keeping it idle.
      broken_ = true;
    }
    return out.err;
  }
  return std::move(out.result);
}

}  // namespace orm
