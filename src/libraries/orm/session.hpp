#pragma once
// A session over a pool of MariaDB connections. Every value travels as a bound parameter
// of a server-side prepared statement; identifiers are backquoted. All calls are
// synchronous and safe to make from several threads at once: each call borrows a pooled
// connection for its statements.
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

bool IsRecordNotFound(const common::Error& err);

// Errors reported by the server or the client library carry their MySQL error number in
// this category.
const std::error_category& MysqlCategory();
// The database could not be reached or stopped answering (the statement may be worth
// running again later), as opposed to a statement the database refused.
bool IsUnavailable(const common::Error& err);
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
  // Connections kept open between calls; more are opened while calls overlap.
  std::size_t max_idle = 2;
  // Connections each event loop opens for its statements at the most; more statements wait
  // for one of them.
  std::size_t loop_connections = 4;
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
    const auto& columns = R::Columns();
    std::vector<Assignment> values;
    bool key_from_database = false;
    for (std::size_t i = 0; i < columns.Columns().size(); ++i) {
      Value v = columns.Columns()[i].read(record);
      if (i == columns.KeyIndex() && columns.Columns()[i].primary_key && IsZero(v)) {
        key_from_database = true;
        continue;
      }
      values.emplace_back(columns.Columns()[i].name, std::move(v));
    }
    auto result = insert(TableName<R>(), std::move(values), where);
    if (!result) {
      return result.Err();
    }
    if (key_from_database) {
      if (auto err = columns.Key().assign(record, Value(result->last_insert_id))) {
        return err;
      }
    }
    return result->last_insert_id;
  }

  // Inserts the records in one statement. Keys are left to the database when every record's
  // is zero (they are not read back). Returns the rows inserted.
  template <Record R>
  common::Result<std::uint64_t> InsertMany(
      const std::vector<R>& records, std::source_location where = std::source_location::current()) {
    if (records.empty()) return std::uint64_t{0};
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
    auto result = insertRows(TableName<R>(), names, values, where);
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
  common::Result<StatementResult> insert(std::string_view table, std::vector<Assignment> values,
                                         const std::source_location& where);
  // values: the rows one after another, each with a value for every name.
  common::Result<StatementResult> insertRows(std::string_view table,
                                             const std::vector<std::string>& names,
                                             const std::vector<Value>& values,
                                             const std::source_location& where);

  std::string prefix_;
};

class Connection;
class Session;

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
  // Opens eagerly: connects, asks the server for its version and pings, so a wrong host,
  // refused credentials or a missing database fail here. The failure is also logged.
  static common::Result<std::shared_ptr<Session>> Open(
      Config cfg, std::source_location where = std::source_location::current());

  ~Session() override;

  // First and FirstJoined on a connection of the awaiting coroutine's own event loop, in the
  // client's non-blocking mode: the statement never leaves that thread, and the loop goes on
  // serving while it waits. Each loop keeps its own idle connections (max_idle of them).
  // Asks the server whether it answers: as a statement, an idle connection the server dropped
  // meanwhile fails at once and the next one is asked; one that waited out its limit shows
  // the server is not answering.
  boost::asio::awaitable<common::Error> PingOn(
      std::source_location where = std::source_location::current());
  template <Record R>
  boost::asio::awaitable<common::Result<R>> FirstOn(
      Cond cond, std::optional<Order> order = {},
      std::source_location where = std::source_location::current()) {
    auto sql = firstSql<R>(cond, order);
    if (!sql) co_return sql.Err();
    co_return firstOf<R>(co_await runOn(*sql, cond.args, true, where));
  }
  template <Record R>
  boost::asio::awaitable<common::Result<std::vector<R>>> FindOn(
      Cond cond, std::source_location where = std::source_location::current()) {
    auto result = co_await runOn(selectSql(TableName<R>(), cond), cond.args, false, where);
    if (!result) co_return result.Err();
    co_return R::Columns().MapRows(result->rows);
  }
  // A read written whole by the program, its values bound, on the loop's connections.
  boost::asio::awaitable<common::Result<Rows>> QueryOn(
      std::string sql, std::vector<Value> args,
      std::source_location where = std::source_location::current());
  boost::asio::awaitable<common::Result<Rows>> FindRowsOn(
      std::string table, Cond cond, std::source_location where = std::source_location::current());
  template <Record R>
  boost::asio::awaitable<common::Error> EachOn(
      Cond cond, std::function<common::Error(R&&)> each,
      std::source_location where = std::source_location::current()) {
    std::vector<int> mapping;
    RowSink sink = eachSink<R>(each, mapping);
    auto result = co_await runOn(eachSql<R>(cond), cond.args, false, where, &sink);
    co_return result ? common::Error() : result.Err();
  }
  template <Record L, Record R>
  boost::asio::awaitable<common::Result<Joined<L, R>>> FirstJoinedOn(
      std::string ref, Cond cond, std::vector<Cond> computed,
      std::source_location where = std::source_location::current()) {
    std::vector<Value> args;
    auto sql = joinedSql<L, R>(ref, cond, computed, args);
    if (!sql) co_return sql.Err();
    co_return joinedOf<L, R>(co_await runOn(*sql, args, true, where), computed.size());
  }

  // Runs fn in one transaction on one connection: committed when fn returns no error,
  // rolled back otherwise. When the server gives the transaction up to break a deadlock
  // or a lock wait, it is rolled back and fn runs again (three tries in all), so fn must
  // keep no effects outside the database.
  common::Error Transaction(const std::function<common::Error(Tx&)>& fn,
                            std::source_location where = std::source_location::current());

  // Closes the idle connections; later calls fail with "sql: database is closed", and a
  // connection still lent out is closed when it comes back.
  common::Error Close();
  [[nodiscard]] bool Closed() const;

  // False once a statement found the server away (unreachable, or silent for its read limit),
  // until one finds it answering again.
  [[nodiscard]] bool Answering() const { return answering_.load(std::memory_order_relaxed); }

  [[nodiscard]] const Logger& Log() const { return logger_; }
  [[nodiscard]] std::size_t IdleConnections() const;
  // The connections the event loops hold, idle or lent out.
  [[nodiscard]] std::size_t LoopConnections() const;

 protected:
  common::Result<StatementResult> run(std::string_view sql, const std::vector<Value>& args,
                                      bool require_row, const std::source_location& where,
                                      const RowSink* sink) override;

 private:
  friend class Tx;
  struct Pool;
  explicit Session(Config cfg);

  common::Result<std::unique_ptr<Connection>> borrow();
  // The same for the calling event loop's connections; a new one is dialled on the loop.
  boost::asio::awaitable<common::Result<std::unique_ptr<Connection>>> borrowOn();
  void giveBackOn(std::unique_ptr<Connection> conn, bool broken);
  // With a sink, the rows go to it; it must outlive the await.
  boost::asio::awaitable<common::Result<StatementResult>> runOn(std::string sql,
                                                                std::vector<Value> args,
                                                                bool require_row,
                                                                std::source_location where,
                                                                const RowSink* sink = nullptr);
  void giveBack(std::unique_ptr<Connection> conn, bool broken);
  [[nodiscard]] bool worthAnotherTry(std::chrono::steady_clock::time_point tried,
                                     std::size_t attempt) const;
  // Runs sql on a pooled connection, replacing connections that turn out to be broken
  // before the statement reached the server.
  common::Result<StatementResult> runPooled(std::string_view sql, const std::vector<Value>& args,
                                            bool require_row, const std::source_location& where,
                                            const RowSink* sink, std::unique_ptr<Connection>* keep);

  void NoteOutcome(const common::Error& err);

  Config cfg_;
  Logger logger_;
  std::unique_ptr<Pool> pool_;
  std::atomic<bool> answering_{true};
};

}  // namespace orm
