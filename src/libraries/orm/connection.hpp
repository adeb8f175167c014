#pragma once
// One client connection (internal to the mapper; keeps the MariaDB headers out of the
// public ones).
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "orm/dsn.hpp"
#include "orm/session.hpp"
#include "orm/value.hpp"

struct st_mysql;
struct st_mysql_res;
struct st_mysql_stmt;

namespace orm {

struct Outcome {
  common::Error err;
  unsigned errnum = 0;
  // False while the statement surely never ran, so it may be tried on another connection.
  bool executed = false;
  StatementResult result;
};

class Connection {
 public:
  static common::Result<std::unique_ptr<Connection>> Dial(const Dsn& dsn);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // With a sink, the rows go to it as they are fetched instead of into the outcome.
  Outcome Run(std::string_view sql, const std::vector<Value>& args, const RowSink* sink = nullptr);
  common::Error Ping();
  unsigned LastErrno() const { return last_errno_; }
  // The client library's packet buffer grows to the largest row read and never shrinks: a
  // connection that has read a large one is not worth keeping idle.
  [[nodiscard]] bool HoldsLargeBuffer() const;

 private:
  struct Slot;

  explicit Connection(st_mysql* handle) : handle_(handle) {}
  // reuse: a statement kept prepared for this text may serve.
  Outcome run(std::string_view sql, const std::vector<Value>& args, bool reuse,
              const RowSink* sink);
  // The steps of run. One that fails leaves its error in `out` and returns false, or null.
  st_mysql_stmt* takeStatement(const std::string& sql, bool reuse, Outcome& out);
  bool execute(st_mysql_stmt* st, const std::vector<Value>& args, Outcome& out);
  bool fetchRows(st_mysql_stmt* st, st_mysql_res* meta, const RowSink* sink, Outcome& out);
  bool readRow(st_mysql_stmt* st, std::vector<Slot>& slots, bool truncated, bool& grown,
               std::vector<Value>& row, Outcome& out);
  void keep(std::string sql, st_mysql_stmt* st);
  // Puts the client's error for the statement (or for the connection, when the statement has
  // none) in `out`, and returns false for the failing step to return.
  bool failed(st_mysql_stmt* st, Outcome& out);

  st_mysql* handle_;
  unsigned last_errno_ = 0;
  // Statements that ran to their end, by their text, ready to run again.
  std::unordered_map<std::string, st_mysql_stmt*> prepared_;
};

// Errors after which the connection cannot be used again.
bool IsConnectionBroken(unsigned errnum);
// Errors after which the server has given up the whole transaction, or asks to retry it.
bool IsTransactionRetryable(unsigned errnum);

}  // namespace orm
