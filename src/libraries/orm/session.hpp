#pragma once
// A session over pools of MariaDB connections. Every value travels as a bound parameter of a
// server-side prepared statement; identifiers are backquoted.
//
// Its statements come in two forms. Those awaited on an event loop (the ...On calls and the
// leases) run on connections of that loop, which the loop keeps as a service of its context;
// the statement never leaves the loop's thread, and the loop serves on while it waits. The
// synchronous ones (First, Insert, Transaction…) are for threads of their own: start-up, an
// installer, tests; they block the calling thread. Every connection of the session, on every
// loop and blocking, counts against one budget.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "orm/columns.hpp"
#include "orm/dsn.hpp"
#include "orm/logger.hpp"
#include "orm/value.hpp"

namespace orm {

inline constexpr std::string_view kRecordNotFound = "record not found";
inline constexpr std::string_view kDatabaseClosed = "sql: database is closed";
inline constexpr std::string_view kMissingWhere = "WHERE conditions required";
inline constexpr std::string_view kNoConnectionFree = "no database connection came free within ";

bool IsRecordNotFound(const common::Error& err);

// Errors reported by the server or the client library carry their MySQL error number in
// this category.
const std::error_category& MysqlCategory();
// The database could not be reached or stopped answering, as opposed to a statement the
// database refused.
bool IsUnavailable(const common::Error& err);
// The statement may well succeed when run again later: the database away or lost, too many
// connections, a lock wait or a deadlock that gave it up, no connection of the budget free in
// time, the server read-only for a moment. Everything else can never succeed as it stands.
bool IsLater(const common::Error& err);
// A value that does not fit its column: an invalid or unstorable character (1366), a text
// too long (1406).
bool IsValueRefused(const common::Error& err);
// The server gave the statement up, with its transaction, to break a deadlock: it may
// succeed when run again.
bool IsDeadlock(const common::Error& err);

// `name` with every backquote inside doubled, so that any text is one identifier.
std::string QuoteIdentifier(std::string_view name);
// `table`.`column`
std::string Qualified(std::string_view table, std::string_view column);

// A condition written by the program, with "?" for each value; the values are bound.
struct Cond {
  std::string sql;
  std::vector<Value> args;
};
template <class... A>
Cond Where(std::string sql, A&&... args) {
  return Cond{std::move(sql), {ToValue(std::forward<A>(args))...}};
}

// An order by one column of the record read.
struct Order {
  std::string column;
  bool descending = false;
};
inline Order Asc(std::string column) { return Order{std::move(column), false}; }
inline Order Desc(std::string column) { return Order{std::move(column), true}; }

using Assignment = std::pair<std::string, Value>;

// A statement and the values it binds.
struct Statement {
  std::string sql;
  std::vector<Value> args;
};

// INSERT INTO table (names) VALUES (?, …), one group of marks per row; values holds the rows
// one after another, each with a value for every name.
common::Result<Statement> InsertRowsStatement(std::string_view table,
                                              const std::vector<std::string>& names,
                                              std::vector<Value> values);

// The records in one INSERT. Keys are left to the database when every record's is zero.
template <Record R>
common::Result<Statement> InsertManyStatement(std::string_view table,
                                              const std::vector<R>& records) {
  const auto& columns = R::Columns();
  const auto& all = columns.Columns();
  bool keys_from_database = all[columns.KeyIndex()].primary_key;
  for (const R& record : records) {
    if (keys_from_database && !IsZero(columns.Key().read(record))) keys_from_database = false;
  }
  auto sent = [&](std::size_t i) { return !(keys_from_database && i == columns.KeyIndex()); };
  std::vector<std::string> names;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (sent(i)) names.push_back(all[i].name);
  }
  std::vector<Value> values;
  values.reserve(names.size() * records.size());
  for (const R& record : records) {
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (sent(i)) values.push_back(all[i].read(record));
    }
  }
  return InsertRowsStatement(table, names, std::move(values));
}

// The record in one INSERT; a zero primary key is left to the database (key_from_database).
template <Record R>
common::Result<Statement> InsertStatement(std::string_view table, const R& record,
                                          bool& key_from_database) {
  const auto& columns = R::Columns();
  std::vector<std::string> names;
  std::vector<Value> values;
  key_from_database = false;
  for (std::size_t i = 0; i < columns.Columns().size(); ++i) {
    Value v = columns.Columns()[i].read(record);
    if (i == columns.KeyIndex() && columns.Columns()[i].primary_key && IsZero(v)) {
      key_from_database = true;
      continue;
    }
    names.push_back(columns.Columns()[i].name);
    values.push_back(std::move(v));
  }
  return InsertRowsStatement(table, names, std::move(values));
}

// Who a connection is for: a read never takes the last connection the budget has room for,
// which is left for the writes; a stop's last writes may go past the budget by their one.
enum class Use { kRead, kWrite, kLast };

// A record with the record of another table that it refers to.
template <class L, class R>
struct Joined {
  L record;
  std::optional<R> related;     // empty when the other table has no row of that key
  std::vector<Value> computed;  // the values of the extra expressions asked for, in order
};

struct ExecResult {
  std::uint64_t rows_affected = 0;
  std::uint64_t last_insert_id = 0;
};

struct Config {
  Dsn dsn;
  LoggerConfig log;
  // Put in front of every record's base name to form its table's name.
  std::string table_prefix;
  // Connections of the process at the most, on every loop and for the synchronous calls, reads
  // and writes together (at least 2: one of them is only ever taken by a write). A statement
  // that finds no room waits for it.
  std::size_t max_connections = 16;
  // Connections each event loop opens for its reads at the most.
  std::size_t loop_connections = 4;
  // A loop's idle connections beyond its most recently used one are closed once they have
  // been idle this long.
  std::chrono::milliseconds idle_timeout{60'000};
  // How long a statement waits for a connection when none is free; zero: the connect limit of
  // the data source, or 10 s without one. It then fails with an error IsLater takes.
  std::chrono::milliseconds connection_wait{0};
  // The synchronous calls' connections kept open between calls.
  std::size_t max_idle = 1;
  // Told how long each read (a SELECT outside a transaction) took, whether or not it failed.
  std::function<void(std::chrono::steady_clock::duration)> on_read = nullptr;
};

// Told each row of a result as it is fetched, in place of keeping it in Rows; an error stops
// the handing over (the rest of the result is read and dropped).
using RowSink = std::function<common::Error(const std::vector<std::string>& columns,
                                            const std::vector<Value>& row)>;

// What a statement produced; internal to the executors.
struct StatementResult {
  Rows rows;
  // Rows handed to a sink instead of being kept.
  std::uint64_t rows_handed = 0;
  std::uint64_t rows_affected = 0;
  std::uint64_t last_insert_id = 0;
};

// The statements common to a session and a transaction.
class Executor {
 public:
  explicit Executor(std::string table_prefix) : prefix_(std::move(table_prefix)) {}
  virtual ~Executor() = default;
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // The table of record type R: the prefix followed directly by R's base name.
  template <Record R>
  [[nodiscard]] std::string TableName() const {
    return prefix_ + R::Columns().Base();
  }

  common::Result<Rows> Query(std::string_view sql, const std::vector<Value>& args = {},
                             std::source_location where = std::source_location::current());
  common::Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args = {},
                                  std::source_location where = std::source_location::current());

  // Reading one row: the condition, then the caller's order if any, then the table's key
  // column ascending, LIMIT 1; no row is the error "record not found".
  template <Record R>
  common::Result<R> First(const Cond& cond = {}, const std::optional<Order>& order = {},
                          std::source_location where = std::source_location::current()) {
    auto sql = firstSql<R>(cond, order);
    if (!sql) return sql.Err();
    return firstOf<R>(run(*sql, cond.args, true, where, nullptr));
  }

  // Reading one row of L with the row of R it refers to, in one statement: L LEFT JOIN R on
  // L's column `ref` equal to R's key, the condition, then L's key ascending, LIMIT 1. The
  // two tables may share column names, so the condition names its columns qualified
  // (Qualified(TableName<L>(), ...)). No row of L is "record not found"; no row of R leaves
  // `related` empty. Each of `computed` is one more expression selected after the two
  // tables' columns (its "?" filled before the condition's); its value is in `computed`.
  template <Record L, Record R>
  common::Result<Joined<L, R>> FirstJoined(
      std::string_view ref, const Cond& cond = {}, const std::vector<Cond>& computed = {},
      std::source_location where = std::source_location::current()) {
    std::vector<Value> args;
    auto sql = joinedSql<L, R>(ref, cond, computed, args);
    if (!sql) return sql.Err();
    return joinedOf<L, R>(run(*sql, args, true, where, nullptr), computed.size());
  }

  // The record of R's table in the first row of a read that joined several tables, from the
  // columns the row names with that table; none when its key there is NULL (a LEFT JOIN that
  // found no row of R).
  template <Record R>
  [[nodiscard]] common::Result<std::optional<R>> RecordOf(const Rows& rows) const {
    const auto& columns = R::Columns();
    const std::vector<Value>& row = rows.values.front();
    std::vector<int> mapping = columns.Mapping(rows, TableName<R>());
    for (std::size_t j = 0; j < mapping.size() && j < row.size(); ++j) {
      if (mapping[j] == static_cast<int>(columns.KeyIndex()) &&
          !std::holds_alternative<std::monostate>(row[j])) {
        auto record = columns.MapRow(mapping, rows.columns, row);
        if (!record) return record.Err();
        return std::optional<R>(std::move(*record));
      }
    }
    return std::optional<R>();
  }

  // Reading rows: the condition only, no order and no limit.
  template <Record R>
  common::Result<std::vector<R>> Find(
      const Cond& cond = {}, std::source_location where = std::source_location::current()) {
    auto result = run(selectSql(TableName<R>(), cond), cond.args, false, where, nullptr);
    if (!result) {
      return result.Err();
    }
    return R::Columns().MapRows(result->rows);
  }

  // Reading rows as Find does, but only R's own columns, named in the statement, and each
  // record is handed to `each` as it arrives instead of being kept: a long list costs one
  // row at a time. An error from `each` is the read's error; the rows after it are skipped.
  template <Record R>
  common::Error Each(const Cond& cond, const std::function<common::Error(R&&)>& each,
                     std::source_location where = std::source_location::current()) {
    std::vector<int> mapping;
    RowSink sink = eachSink<R>(each, mapping);
    auto result = run(eachSql<R>(cond), cond.args, false, where, &sink);
    return result ? common::Error() : result.Err();
  }

  // Reading rows of a table named whole at run time (no prefix is added), as the database
  // hands them over: the condition only, no order and no limit.
  common::Result<Rows> FindRows(std::string_view table, const Cond& cond = {},
                                std::source_location where = std::source_location::current());

  // Sets the named columns on the rows matching the condition; returns the rows changed.
  // A missing condition is refused rather than changing the whole table.
  template <Record R>
  common::Result<std::uint64_t> Update(
      const std::vector<Assignment>& sets, const Cond& cond,
      std::source_location where = std::source_location::current()) {
    return update(TableName<R>(), sets, cond, where);
  }

  // Writes every column but the key to the row whose key equals the record's.
  template <Record R>
  common::Result<std::uint64_t> Save(const R& record,
                                     std::source_location where = std::source_location::current()) {
    const auto& columns = R::Columns();
    std::vector<Assignment> sets;
    for (std::size_t i = 0; i < columns.Columns().size(); ++i) {
      if (i != columns.KeyIndex()) {
        sets.emplace_back(columns.Columns()[i].name, columns.Columns()[i].read(record));
      }
    }
    const auto& key = columns.Key();
    const std::string table = TableName<R>();
    return update(table, sets, Cond{Qualified(table, key.name) + " = ?", {key.read(record)}},
                  where);
  }

  // Inserts the record; a zero key is left to the database and then set from the new row.
  // Returns the last insert id.
  template <Record R>
  common::Result<std::uint64_t> Insert(
      R& record, std::source_location where = std::source_location::current()) {
    bool key_from_database = false;
    auto st = InsertStatement(TableName<R>(), record, key_from_database);
    if (!st) return st.Err();
    auto result = run(st->sql, st->args, false, where, nullptr);
    if (!result) return result.Err();
    if (key_from_database) {
      if (auto err = R::Columns().Key().assign(record, Value(result->last_insert_id))) return err;
    }
    return result->last_insert_id;
  }

  // Inserts the records in one statement. Keys are left to the database when every record's
  // is zero (they are not read back). Returns the rows inserted.
  template <Record R>
  common::Result<std::uint64_t> InsertMany(
      const std::vector<R>& records, std::source_location where = std::source_location::current()) {
    if (records.empty()) return std::uint64_t{0};
    auto st = InsertManyStatement(TableName<R>(), records);
    if (!st) return st.Err();
    auto result = run(st->sql, st->args, false, where, nullptr);
    if (!result) return result.Err();
    return result->rows_affected;
  }

 protected:
  // Runs one statement; with require_row an empty result is "record not found". With a sink,
  // the rows go to it instead of into the result. The statement is logged here, with its
  // outcome.
  virtual common::Result<StatementResult> run(std::string_view sql, const std::vector<Value>& args,
                                              bool require_row, const std::source_location& where,
                                              const RowSink* sink) = 0;

  // SELECT * or, with names, those columns.
  static std::string selectSql(std::string_view table, const Cond& cond);
  static std::string selectSql(std::string_view table, const std::vector<std::string>& names,
                               const Cond& cond);

  // Each's statement, naming R's columns, and the sink that hands each row over as a record.
  template <Record R>
  [[nodiscard]] std::string eachSql(const Cond& cond) const {
    std::vector<std::string> names;
    names.reserve(R::Columns().Columns().size());
    for (const auto& column : R::Columns().Columns()) names.push_back(column.name);
    return selectSql(TableName<R>(), names, cond);
  }
  // `each` and `mapping` (learned from the first row) must outlive the sink.
  template <Record R>
  static RowSink eachSink(const std::function<common::Error(R&&)>& each,
                          std::vector<int>& mapping) {
    return [&each, &mapping](const std::vector<std::string>& result_columns,
                             const std::vector<Value>& row) -> common::Error {
      const auto& columns = R::Columns();
      if (mapping.empty()) mapping = columns.Mapping(result_columns);
      auto record = columns.MapRow(mapping, result_columns, row);
      if (!record) return record.Err();
      return each(std::move(*record));
    };
  }

  // The statements of First and FirstJoined, and their records from what the statement gave,
  // for every way of running them.
  template <Record R>
  common::Result<std::string> firstSql(const Cond& cond, const std::optional<Order>& order) const {
    const auto& columns = R::Columns();
    const std::string table = TableName<R>();
    std::string sql = selectSql(table, cond) + " ORDER BY ";
    if (order) {
      if (columns.Find(order->column) == nullptr) {
        return common::Error("no column " + order->column + " to order " + table + " by");
      }
      sql += Qualified(table, order->column) + (order->descending ? " DESC," : ",");
    }
    sql += Qualified(table, columns.Key().name) + " LIMIT 1";
    return sql;
  }

  template <Record R>
  static common::Result<R> firstOf(common::Result<StatementResult> result) {
    if (!result) {
      return result.Err();
    }
    auto records = R::Columns().MapRows(result->rows);
    if (!records) {
      return records.Err();
    }
    return std::move(records->front());
  }

  // args: filled with the values to bind, in order.
  template <Record L, Record R>
  common::Result<std::string> joinedSql(std::string_view ref, const Cond& cond,
                                        const std::vector<Cond>& computed,
                                        std::vector<Value>& args) const {
    const auto& left = L::Columns();
    const auto& right = R::Columns();
    const std::string ltable = TableName<L>();
    const std::string rtable = TableName<R>();
    const Column<L>* by = left.Find(ref);
    if (by == nullptr) {
      return common::Error("no column " + std::string(ref) + " of " + ltable + " to join " +
                           rtable + " by");
    }
    if (common::EqualsIgnoreCase(ltable, rtable)) {
      return common::Error("no join of " + ltable + " with itself");
    }
    std::string sql = "SELECT " + QuoteIdentifier(ltable) + ".*," + QuoteIdentifier(rtable) + ".*";
    for (const Cond& c : computed) {
      sql += ",(" + c.sql + ")";
      args.insert(args.end(), c.args.begin(), c.args.end());
    }
    args.insert(args.end(), cond.args.begin(), cond.args.end());
    sql += " FROM " + QuoteIdentifier(ltable) + " LEFT JOIN " + QuoteIdentifier(rtable) + " ON " +
           Qualified(ltable, by->name) + " = " + Qualified(rtable, right.Key().name);
    if (!cond.sql.empty()) {
      sql += " WHERE " + cond.sql;
    }
    sql += " ORDER BY " + Qualified(ltable, left.Key().name) + " LIMIT 1";
    return sql;
  }

  template <Record L, Record R>
  common::Result<Joined<L, R>> joinedOf(common::Result<StatementResult> result,
                                        std::size_t computed) const {
    if (!result) {
      return result.Err();
    }
    const auto& left = L::Columns();
    const Rows& rows = result->rows;
    const std::vector<Value>& row = rows.values.front();
    if (row.size() < computed) {
      return common::Error("a joined read of " + TableName<L>() + " gave too few columns");
    }
    auto record = left.MapRow(left.Mapping(rows, TableName<L>()), rows.columns, row);
    if (!record) {
      return record.Err();
    }
    // Where R has no such row, the join gives NULL for each of its columns, its key among
    // them; a row that is there has a key.
    auto related = RecordOf<R>(rows);
    if (!related) {
      return related.Err();
    }
    Joined<L, R> out{std::move(*record), std::move(*related), {}};
    out.computed.assign(row.end() - static_cast<std::ptrdiff_t>(computed), row.end());
    return out;
  }

 private:
  common::Result<std::uint64_t> update(std::string_view table, const std::vector<Assignment>& sets,
                                       const Cond& cond, const std::source_location& where);

  std::string prefix_;
};

class Connection;
class Session;
class Lease;
class LoopPool;
class PoolShared;

// Statements on the one connection of an open transaction.
class Tx : public Executor {
 public:
 protected:
  common::Result<StatementResult> run(std::string_view sql, const std::vector<Value>& args,
                                      bool require_row, const std::source_location& where,
                                      const RowSink* sink) override;

 private:
  friend class Session;
  Tx(Session& session, Connection& conn);

  Session& session_;
  Connection& conn_;
  unsigned last_errno_ = 0;
  bool broken_ = false;
};

class Session : public Executor {
 public:
  template <class T>
  using Awaitable = boost::asio::awaitable<T>;

  // Opens eagerly: connects, asks the server for its version and pings, so a wrong host,
  // refused credentials or a missing database fail here. The failure is also logged.
  static common::Result<std::shared_ptr<Session>> Open(
      Config cfg, std::source_location where = std::source_location::current());

  ~Session() override;

  // Reads on a connection of the awaiting coroutine's own event loop. A read whose connection
  // turns out to be gone (the server restarted, or dropped it) before any row came runs once
  // more, on a connection dialled afresh, unless the failure took long enough to show the
  // server itself is not answering. A read never takes the budget's last connection.
  //
  // Asks the server whether it answers.
  Awaitable<common::Error> PingOn(std::source_location where = std::source_location::current());
  template <Record R>
  Awaitable<common::Result<R>> FirstOn(
      Cond cond, std::optional<Order> order = {},
      std::source_location where = std::source_location::current()) {
    auto sql = firstSql<R>(cond, order);
    if (!sql) co_return sql.Err();
    co_return firstOf<R>(co_await runOn(*sql, cond.args, true, where));
  }
  template <Record R>
  Awaitable<common::Result<std::vector<R>>> FindOn(
      Cond cond, std::source_location where = std::source_location::current()) {
    auto result = co_await runOn(selectSql(TableName<R>(), cond), cond.args, false, where);
    if (!result) co_return result.Err();
    co_return R::Columns().MapRows(result->rows);
  }
  // A read written whole by the program, its values bound, on the loop's connections.
  Awaitable<common::Result<Rows>> QueryOn(
      std::string sql, std::vector<Value> args,
      std::source_location where = std::source_location::current());
  Awaitable<common::Result<Rows>> FindRowsOn(
      std::string table, Cond cond, std::source_location where = std::source_location::current());
  template <Record R>
  Awaitable<common::Error> EachOn(Cond cond, std::function<common::Error(R&&)> each,
                                  std::source_location where = std::source_location::current()) {
    std::vector<int> mapping;
    RowSink sink = eachSink<R>(each, mapping);
    auto result = co_await runOn(eachSql<R>(cond), cond.args, false, where, &sink);
    co_return result ? common::Error() : result.Err();
  }
  template <Record L, Record R>
  Awaitable<common::Result<Joined<L, R>>> FirstJoinedOn(
      std::string ref, Cond cond, std::vector<Cond> computed,
      std::source_location where = std::source_location::current()) {
    std::vector<Value> args;
    auto sql = joinedSql<L, R>(ref, cond, computed, args);
    if (!sql) co_return sql.Err();
    co_return joinedOf<L, R>(co_await runOn(*sql, args, true, where), computed.size());
  }

  // A connection of the awaiting coroutine's event loop, lent for the statements the caller
  // runs on it one after another (writes, which decide for themselves what a lost connection
  // means). fresh: dialled anew, not one that has been idle. Waits for room in the budget
  // within connection_wait.
  // A failure to get one is logged as a failed statement is.
  Awaitable<common::Result<Lease>> LeaseOn(
      Use use, bool fresh = false, std::source_location where = std::source_location::current());

  // Runs fn in one transaction on one connection: committed when fn returns no error,
  // rolled back otherwise. When the server gives the transaction up to break a deadlock
  // or a lock wait, it is rolled back and fn runs again (three tries in all), so fn must
  // keep no effects outside the database.
  common::Error Transaction(const std::function<common::Error(Tx&)>& fn,
                            std::source_location where = std::source_location::current());

  // Closes the idle connections, on every loop; later calls fail with "sql: database is
  // closed", and a connection still lent out is closed when it comes back.
  common::Error Close();
  [[nodiscard]] bool Closed() const;
  // Closes the idle connections of the synchronous calls (after start-up, which needs them no
  // more).
  void CloseIdleBlocking();

  // False once a statement found the server away (unreachable, or silent for its read limit),
  // until one finds it answering again.
  [[nodiscard]] bool Answering() const { return answering_.load(std::memory_order_relaxed); }

  [[nodiscard]] const Logger& Log() const { return logger_; }
  // The synchronous calls' idle connections.
  [[nodiscard]] std::size_t IdleConnections() const;
  // The connections the event loops hold, idle or lent out.
  [[nodiscard]] std::size_t LoopConnections() const;
  // Every connection of the session, within max_connections.
  [[nodiscard]] std::size_t OpenConnections() const;

 protected:
  common::Result<StatementResult> run(std::string_view sql, const std::vector<Value>& args,
                                      bool require_row, const std::source_location& where,
                                      const RowSink* sink) override;

 private:
  friend class Tx;
  friend class Lease;
  struct Blocking;
  explicit Session(Config cfg);

  // The synchronous calls' connections: an idle one, or one dialled in place.
  common::Result<std::unique_ptr<Connection>> borrow();
  void giveBack(std::unique_ptr<Connection> conn, bool broken);
  // Runs sql on a connection of the synchronous calls; a connection that turns out broken
  // before the statement reached the server is replaced once. keep: takes the connection.
  common::Result<StatementResult> runBlocking(std::string_view sql, const std::vector<Value>& args,
                                              bool require_row, const std::source_location& where,
                                              const RowSink* sink,
                                              std::unique_ptr<Connection>* keep);
  // With a sink, the rows go to it; it must outlive the await.
  Awaitable<common::Result<StatementResult>> runOn(std::string sql, std::vector<Value> args,
                                                   bool require_row, std::source_location where,
                                                   const RowSink* sink = nullptr);
  // A failure that came this quickly was a connection the server had dropped, not a server
  // that stopped answering.
  [[nodiscard]] bool quickFailure(std::chrono::steady_clock::time_point tried) const;

  void NoteOutcome(const common::Error& err);

  Config cfg_;
  Logger logger_;
  std::shared_ptr<PoolShared> shared_;
  std::unique_ptr<Blocking> blocking_;
  std::atomic<bool> answering_{true};
};

// A connection of one event loop, lent by Session::LeaseOn for several statements in a row,
// on that loop only; given back to the loop when the lease goes, or closed if it broke.
class Lease {
 public:
  template <class T>
  using Awaitable = boost::asio::awaitable<T>;

  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // One statement, logged as the session's are.
  Awaitable<common::Result<Rows>> Query(
      std::string sql, std::vector<Value> args,
      std::source_location where = std::source_location::current());
  Awaitable<common::Result<ExecResult>> Exec(
      std::string sql, std::vector<Value> args,
      std::source_location where = std::source_location::current());
  // Executor::InsertMany and Insert on this connection.
  template <Record R>
  Awaitable<common::Result<std::uint64_t>> InsertMany(
      const std::vector<R>& records, std::source_location where = std::source_location::current()) {
    auto st = InsertManyStatement(session_->TableName<R>(), records);
    if (!st) co_return st.Err();
    auto done = co_await Exec(std::move(st->sql), std::move(st->args), where);
    if (!done) co_return done.Err();
    co_return done->rows_affected;
  }
  template <Record R>
  Awaitable<common::Result<std::uint64_t>> Insert(
      R& record, std::source_location where = std::source_location::current()) {
    bool key_from_database = false;
    auto st = InsertStatement(session_->TableName<R>(), record, key_from_database);
    if (!st) co_return st.Err();
    auto done = co_await Exec(std::move(st->sql), std::move(st->args), where);
    if (!done) co_return done.Err();
    if (key_from_database) {
      if (auto err = R::Columns().Key().assign(record, Value(done->last_insert_id))) co_return err;
    }
    co_return done->last_insert_id;
  }

  // The last statement went out and the connection was lost before its reply: it may or may
  // not have run. The connection serves no more statements.
  [[nodiscard]] bool InDoubt() const { return in_doubt_; }
  [[nodiscard]] bool Broken() const { return broken_; }
  // The server's number for the connection (CONNECTION_ID()), to look it up in the process
  // list once it is lost.
  [[nodiscard]] std::uint64_t ServerThreadId() const;

 private:
  friend class Session;
  Lease(Session& session, std::shared_ptr<LoopPool> pool, std::unique_ptr<Connection> conn);
  Awaitable<common::Result<StatementResult>> run(std::string sql, std::vector<Value> args,
                                                 std::source_location where);
  void giveBack() noexcept;

  Session* session_;
  std::shared_ptr<LoopPool> pool_;
  std::unique_ptr<Connection> conn_;
  bool broken_ = false;
  bool in_doubt_ = false;
};

}  // namespace orm
