#include "orm/session.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "common/ascii.hpp"
#include "common/awaitable.hpp"
#include "orm/connection.hpp"

namespace orm {
namespace asio = boost::asio;
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTransactionTries = 3;
// A connection the server dropped fails as soon as it is used, and the next one may serve. One
// that waited out its read limit shows that the server itself is not answering: every other
// connection would wait as long again, so the statement fails at once.
constexpr std::chrono::milliseconds kQuickFailure{1000};

std::optional<std::uint64_t> rowsOf(const StatementResult& r) {
  // A read reports the rows it returned, a write the rows it changed.
  if (!r.rows.columns.empty()) {
    return r.rows.values.size() + r.rows_handed;
  }
  return r.rows_affected;
}

// A statement's outcome as its caller sees it, logged; shared by every way of running one.
Outcome finishLogged(Outcome out, const Logger& logger, std::string_view sql,
                     const std::vector<Value>& args, bool require_row,
                     const std::source_location& where, Clock::time_point start) {
  if (!out.err && require_row && out.result.rows.values.empty()) {
    out.err = common::Error(common::Errc::kNotFound, std::string(kRecordNotFound));
  }
  std::optional<std::uint64_t> rows;
  if (out.executed && (!out.err || require_row)) {
    rows = rowsOf(out.result);
  }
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
  static const Category category;
  return category;
}

bool IsUnavailable(const common::Error& err) {
  if (!err) return false;
  const std::error_code& code = err.Code();
  if (code == std::errc::not_connected) return true;
  return code.category() == MysqlCategory() &&
         IsConnectionBroken(static_cast<unsigned>(code.value()));
}

bool IsValueRefused(const common::Error& err) {
  constexpr int kIncorrectString = 1366, kDataTooLong = 1406;
  const std::error_code& code = err.Code();
  return err && code.category() == MysqlCategory() &&
         (code.value() == kIncorrectString || code.value() == kDataTooLong);
}

bool IsDeadlock(const common::Error& err) {
  constexpr int kDeadlock = 1213;
  const std::error_code& code = err.Code();
  return err && code.category() == MysqlCategory() && code.value() == kDeadlock;
}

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

std::string Qualified(std::string_view table, std::string_view column) {
  return QuoteIdentifier(table) + "." + QuoteIdentifier(column);
}

// ---- Executor ----

common::Result<Rows> Executor::Query(std::string_view sql, const std::vector<Value>& args,
                                     std::source_location where) {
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
  if (cond.sql.empty()) {
    return common::Error(std::string(kMissingWhere));
  }
  if (sets.empty()) {
    return common::Error("update of " + std::string(table) + " names no column");
  }
  std::string sql = "UPDATE " + QuoteIdentifier(table) + " SET ";
  std::vector<Value> args;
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

common::Result<StatementResult> Executor::insert(std::string_view table,
                                                 std::vector<Assignment> values,
                                                 const std::source_location& where) {
  std::vector<std::string> names;
  std::vector<Value> row;
  names.reserve(values.size());
  row.reserve(values.size());
  for (Assignment& assignment : values) {
    names.push_back(std::move(assignment.first));
    row.push_back(std::move(assignment.second));
  }
  return insertRows(table, names, row, where);
}

common::Result<StatementResult> Executor::insertRows(std::string_view table,
                                                     const std::vector<std::string>& names,
                                                     const std::vector<Value>& values,
                                                     const std::source_location& where) {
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
  return run(sql, values, false, where, nullptr);
}

// ---- Session ----

struct Session::Pool {
  mutable std::mutex mu;
  std::vector<std::unique_ptr<Connection>> idle;
  // Each event loop's own: a connection dialled on a loop serves only that loop.
  struct Loop {
    std::vector<std::unique_ptr<Connection>> idle;
    std::size_t open = 0;  // idle and lent out
    // Statements waiting for a connection, woken one by one as connections come back.
    std::deque<asio::steady_timer*> waiting;
  };
  std::map<std::thread::id, Loop> loops;
  bool closed = false;

  // The first statement waiting for a connection of that loop goes on; mu held.
  static void wakeOne(Loop& loop) {
    if (loop.waiting.empty()) return;
    loop.waiting.front()->cancel();
    loop.waiting.pop_front();
  }
};

Session::Session(Config cfg)
    : Executor(cfg.table_prefix),
      cfg_(std::move(cfg)),
      logger_(cfg_.log),
      pool_(std::make_unique<Pool>()) {}

// Closing only lets the connections go; there is nobody left to tell of a failure.
Session::~Session() { (void)Close(); }

common::Result<std::shared_ptr<Session>> Session::Open(Config cfg, std::source_location where) {
  std::shared_ptr<Session> session(new Session(std::move(cfg)));
  for (const auto& [key, value] : session->cfg_.dsn.ignored) {
    session->logger_.Warn(where, "data source option " + key + " is not supported; ignored");
  }
  auto conn = Connection::Dial(session->cfg_.dsn);
  if (!conn) {
    session->logger_.Error(where, "failed to initialize database, got error " + conn.Err().Text());
    return conn.Err();
  }
  Outcome version = runLogged(**conn, session->logger_, "SELECT VERSION()", {}, true, where,
                              Clock::now(), nullptr);
  if (version.err) {
    session->logger_.Error(where, "failed to initialize database, got error " + version.err.Text());
    return version.err;
  }
  if (auto err = (*conn)->Ping()) {
    session->logger_.Error(where, "failed to ping the database, got error " + err.Text());
    return err;
  }
  session->giveBack(std::move(*conn), false);
  return session;
}

common::Result<std::unique_ptr<Connection>> Session::borrow() {
  {
    std::lock_guard lock(pool_->mu);
    if (pool_->closed) {
      return common::Error(std::make_error_code(std::errc::not_connected),
                           std::string(kDatabaseClosed));
    }
    if (!pool_->idle.empty()) {
      auto conn = std::move(pool_->idle.back());
      pool_->idle.pop_back();
      return conn;
    }
  }
  return Connection::Dial(cfg_.dsn);  // dialled outside the lock: it may take long
}

void Session::giveBack(std::unique_ptr<Connection> conn, bool broken) {
  if (broken || conn->HoldsLargeBuffer()) {
    return;  // closed by the destructor
  }
  std::unique_ptr<Connection> surplus;
  {
    std::lock_guard lock(pool_->mu);
    if (pool_->closed || pool_->idle.size() >= cfg_.max_idle) {
      surplus = std::move(conn);
    } else {
      pool_->idle.push_back(std::move(conn));
    }
  }
}

// A connection that failed this quickly was dropped by the server, not left without an answer:
// the next one is worth a try, up to every idle one and then a fresh dial.
bool Session::worthAnotherTry(Clock::time_point tried, std::size_t attempt) const {
  Clock::duration quick = kQuickFailure;
  if (cfg_.dsn.read_timeout.count() > 0) {
    quick = std::min<Clock::duration>(quick, cfg_.dsn.read_timeout / 2);
  }
  return Clock::now() - tried < quick && attempt <= cfg_.max_idle;
}

common::Result<StatementResult> Session::runPooled(std::string_view sql,
                                                   const std::vector<Value>& args, bool require_row,
                                                   const std::source_location& where,
                                                   const RowSink* sink,
                                                   std::unique_ptr<Connection>* keep) {
  Clock::time_point start = Clock::now();
  for (std::size_t attempt = 1;; ++attempt) {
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
    if (broken && !out.executed && worthAnotherTry(tried, attempt)) {
      logger_.Warn(where, "dropped a broken connection, trying another: " + out.err.Text());
      continue;
    }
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
  return runPooled(sql, args, require_row, where, sink, nullptr);
}

common::Error Session::Transaction(const std::function<common::Error(Tx&)>& fn,
                                   std::source_location where) {
  for (int attempt = 1;; ++attempt) {
    std::unique_ptr<Connection> conn;
    auto begun = runPooled("START TRANSACTION", {}, false, where, nullptr, &conn);
    if (!begun) {
      return begun.Err();
    }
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
    if (!tx.broken_) {
      // A rollback that fails leaves the connection in doubt: it is not reused.
      if (!tx.Exec("ROLLBACK", {}, where)) {
        tx.broken_ = true;
      }
    }
    bool retry = IsTransactionRetryable(tx.last_errno_) && attempt < kTransactionTries;
    giveBack(std::move(conn), tx.broken_);
    if (!retry) {
      return err;
    }
    logger_.Warn(where, "transaction given up by the server, running it again: " + err.Text());
  }
}

common::Error Session::Close() {
  std::vector<std::unique_ptr<Connection>> idle;
  std::vector<std::unique_ptr<Connection>> loop_idle;
  {
    std::lock_guard lock(pool_->mu);
    pool_->closed = true;
    idle.swap(pool_->idle);
    for (auto& [thread, loop] : pool_->loops) {
      for (auto& conn : loop.idle) loop_idle.push_back(std::move(conn));
      loop.open -= loop.idle.size();
      loop.idle.clear();
      // Statements waiting for a connection learn that the session is closed from the loop
      // itself, one after another, as the connections lent out come back.
    }
  }
  return {};  // closing a client handle reports nothing
}

// ---- Statements on the event loops ----

asio::awaitable<common::Result<std::unique_ptr<Connection>>> Session::borrowOn() {
  const std::size_t most = std::max<std::size_t>(1, cfg_.loop_connections);
  std::optional<asio::steady_timer> turn;
  for (;;) {
    {
      std::lock_guard lock(pool_->mu);
      Pool::Loop& loop = pool_->loops[std::this_thread::get_id()];
      if (pool_->closed) {
        Pool::wakeOne(loop);
        co_return common::Error(std::make_error_code(std::errc::not_connected),
                                std::string(kDatabaseClosed));
      }
      if (!loop.idle.empty()) {
        auto conn = std::move(loop.idle.back());
        loop.idle.pop_back();
        co_return conn;
      }
      if (loop.open < most) {
        ++loop.open;
        break;
      }
      // A loop has only a few connections: a burst of statements waits for one of them
      // rather than opening a connection each.
      if (!turn) turn.emplace(co_await asio::this_coro::executor);
      turn->expires_at(asio::steady_timer::time_point::max());
      loop.waiting.push_back(&*turn);
    }
    (void)co_await turn->async_wait(common::kAsTuple);
  }
  auto conn = co_await Connection::DialOn(cfg_.dsn);
  if (!conn) {
    std::lock_guard lock(pool_->mu);
    Pool::Loop& loop = pool_->loops[std::this_thread::get_id()];
    --loop.open;
    Pool::wakeOne(loop);
  }
  co_return conn;
}

void Session::giveBackOn(std::unique_ptr<Connection> conn, bool broken) {
  // Registered with the loop only while it runs a statement: an idle connection can then be
  // let go from any thread, a session closed from elsewhere too.
  conn->ForgetSocket();
  std::unique_ptr<Connection> dropped;  // closed once the lock is let go
  std::lock_guard lock(pool_->mu);
  Pool::Loop& loop = pool_->loops[std::this_thread::get_id()];
  if (broken || conn->HoldsLargeBuffer() || pool_->closed) {
    dropped = std::move(conn);
    --loop.open;
  } else {
    loop.idle.push_back(std::move(conn));
  }
  Pool::wakeOne(loop);
}

asio::awaitable<common::Error> Session::PingOn(std::source_location where) {
  for (std::size_t attempt = 1;; ++attempt) {
    auto conn = co_await borrowOn();
    if (!conn) co_return conn.Err();
    Clock::time_point tried = Clock::now();
    common::Error err = co_await (*conn)->PingOn();
    NoteOutcome(err);
    bool broken = err && IsConnectionBroken((*conn)->LastErrno());
    giveBackOn(std::move(*conn), broken);
    if (broken && worthAnotherTry(tried, attempt)) continue;
    if (err) {
      logger_.Error(where, "ping failed: " + err.Text());
    }
    co_return err;
  }
}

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

asio::awaitable<common::Result<StatementResult>> Session::runOn(std::string sql,
                                                                std::vector<Value> args,
                                                                bool require_row,
                                                                std::source_location where,
                                                                const RowSink* sink) {
  Clock::time_point start = Clock::now();
  for (std::size_t attempt = 1;; ++attempt) {
    auto conn = co_await borrowOn();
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
    // Before anything else: a broken connection gives its place in the loop's few back.
    giveBackOn(std::move(*conn), broken);
    if (broken && !out.executed && worthAnotherTry(tried, attempt)) {
      logger_.Warn(where, "dropped a broken connection, trying another: " + out.err.Text());
      continue;
    }
    if (cfg_.on_read && common::EqualsIgnoreCase(std::string_view(sql).substr(0, 6), "SELECT")) {
      cfg_.on_read(Clock::now() - start);
    }
    if (out.err) co_return out.err;
    co_return std::move(out.result);
  }
}

void Session::NoteOutcome(const common::Error& err) {
  // A statement the server refused still shows the server answering.
  answering_.store(!IsUnavailable(err) || err.Code() == std::errc::not_connected,
                   std::memory_order_relaxed);
}

bool Session::Closed() const {
  std::lock_guard lock(pool_->mu);
  return pool_->closed;
}

std::size_t Session::IdleConnections() const {
  std::lock_guard lock(pool_->mu);
  return pool_->idle.size();
}

std::size_t Session::LoopConnections() const {
  std::lock_guard lock(pool_->mu);
  std::size_t open = 0;
  for (const auto& [thread, loop] : pool_->loops) open += loop.open;
  return open;
}

// ---- Tx ----

Tx::Tx(Session& session, Connection& conn)
    : Executor(session.cfg_.table_prefix), session_(session), conn_(conn) {}

common::Result<StatementResult> Tx::run(std::string_view sql, const std::vector<Value>& args,
                                        bool require_row, const std::source_location& where,
                                        const RowSink* sink) {
  if (broken_) {
    common::Error err("the transaction's connection was lost");
    session_.logger_.Trace(where, {}, sql, args, std::nullopt, err);
    return err;
  }
  Outcome out =
      runLogged(conn_, session_.logger_, sql, args, require_row, where, Clock::now(), sink);
  session_.NoteOutcome(out.err);
  if (out.err) {
    if (out.errnum != 0) {
      last_errno_ = out.errnum;
    }
    if (IsConnectionBroken(out.errnum)) {
      broken_ = true;
    }
    return out.err;
  }
  return std::move(out.result);
}

}  // namespace orm
