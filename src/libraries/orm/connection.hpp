#pragma once
// One client connection (internal to the mapper; keeps the MariaDB headers out of the
// public ones).
//
// The client handle always runs in the library's non-blocking mode, and every call that talks
// to the server is written once, as an awaitable. A connection is made for one of two kinds of
// caller, and keeps to it for its life:
//  - an event loop's (DialOn): its waits go through the loop's poller, so a statement never
//    holds the loop's thread; the socket is registered with the poller once, at its first
//    wait, and stays registered until the connection is closed;
//  - a thread of its own (Dial: start-up, the installer, a test): the same awaitables run in
//    place, their waits blocking in poll(), and no poller is involved.
//
// A connection serves one coroutine at a time: calls are never overlapped. The arguments of an
// awaitable call must outlive its await.
#include <boost/asio/awaitable.hpp>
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
struct st_mysql_bind;

namespace orm {

struct Outcome {
  common::Error err;
  unsigned errnum = 0;
  // False while the statement surely never ran, so it may be tried on another connection.
  bool executed = false;
  StatementResult result;

  // The statement went out and the connection was lost before its reply: it may or may not
  // have run (and committed).
  [[nodiscard]] bool InDoubt() const;
};

class Connection {
 public:
  template <typename T>
  using Awaitable = boost::asio::awaitable<T>;

  // Connects on the awaiting coroutine's event loop, which the connection then keeps to.
  static Awaitable<common::Result<std::unique_ptr<Connection>>> DialOn(const Dsn& dsn);
  // With a sink, the rows go to it as they are fetched instead of into the outcome.
  Awaitable<Outcome> RunOn(std::string_view sql, const std::vector<Value>& args,
                           const RowSink* sink = nullptr);
  Awaitable<common::Error> PingOn();
  // Closes the kept statements and says goodbye to the server without blocking; the
  // connection serves nothing afterwards, and its destructor has nothing left to do.
  Awaitable<void> CloseOn();

  // The same calls for a thread that is not an event loop, on a connection made by Dial: each
  // runs to its end before it returns.
  static common::Result<std::unique_ptr<Connection>> Dial(const Dsn& dsn);
  Outcome Run(std::string_view sql, const std::vector<Value>& args, const RowSink* sink = nullptr);
  common::Error Ping();

  // A connection not closed with CloseOn is closed here with the library's blocking calls,
  // which only write (bounded by the write limit) and never wait for an answer. Destroy it
  // before the execution context it was used on.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  unsigned LastErrno() const { return last_errno_; }
  // The server's number for this connection (its CONNECTION_ID()).
  [[nodiscard]] std::uint64_t ServerThreadId() const;
  // Whether its waits block in poll() (made by Dial) rather than going through a loop.
  [[nodiscard]] bool Blocking() const { return blocking_; }
  // The client library's packet buffer grows to the largest row read and never shrinks: a
  // connection that has read a large one is not worth keeping idle.
  [[nodiscard]] bool HoldsLargeBuffer() const;

 private:
  struct Slot;
  class Held;
  // The socket's readiness waits and the library's time limits, on one executor.
  struct Waits;

  Connection(st_mysql* handle, bool blocking);
  static Awaitable<common::Result<std::unique_ptr<Connection>>> dial(const Dsn& dsn, bool blocking);
  // Hands the library the event it waited for (readiness or the end of its time limit) in
  // answer to the wait `status` it asked for.
  Awaitable<int> wait(int status);
  // Drops the socket's registration with the event loop: before the library closes the
  // socket, and after it has lost it.
  void forgetSocket();
  // The same once the library has lost the connection, which closes its socket.
  void forgetLostSocket();
  // reuse: a statement kept prepared for this text may serve.
  Awaitable<Outcome> run(std::string_view sql, const std::vector<Value>& args, bool reuse,
                         const RowSink* sink);
  // The steps of run. One that fails leaves its error in `out` and returns false, or null.
  Awaitable<st_mysql_stmt*> takeStatement(const std::string& sql, bool reuse, Outcome& out);
  Awaitable<bool> execute(st_mysql_stmt* st, const std::vector<Value>& args, Outcome& out);
  Awaitable<bool> fetchRows(st_mysql_stmt* st, st_mysql_res* meta, const RowSink* sink,
                            Outcome& out);
  static bool bindSlots(st_mysql_stmt* st, std::vector<Slot>& slots,
                        std::vector<st_mysql_bind>& binds);
  bool readRow(st_mysql_stmt* st, std::vector<Slot>& slots, bool truncated, bool& grown,
               std::vector<Value>& row, Outcome& out);
  Awaitable<void> keep(std::string sql, st_mysql_stmt* st);
  Awaitable<void> closeStatement(st_mysql_stmt* st);
  // Puts the client's error for the statement (or for the connection, when the statement has
  // none) in `out`, and returns false for the failing step to return.
  bool failed(st_mysql_stmt* st, Outcome& out);

  st_mysql* handle_;
  const bool blocking_;
  unsigned last_errno_ = 0;
  // Statements that ran to their end, by their text, ready to run again.
  std::unordered_map<std::string, st_mysql_stmt*> prepared_;
  // Statements an exception left half-read, closed by the next call.
  std::vector<st_mysql_stmt*> orphans_;
  std::unique_ptr<Waits> waits_;
};

// Errors after which the connection cannot be used again.
bool IsConnectionBroken(unsigned errnum);
// Errors after which the server has given up the whole transaction, or asks to retry it.
bool IsTransactionRetryable(unsigned errnum);

}  // namespace orm
