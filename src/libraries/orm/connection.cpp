#include "orm/connection.hpp"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/awaitable.hpp"

namespace orm {
namespace asio = boost::asio;
namespace {

// The library runs each non-blocking call on a stack of its own, allocated without a guard
// page: an overflow would write over the heap unseen. Its 60 KiB default is close to what a
// connect with its character-set and authentication work uses, so ours has room to spare.
constexpr std::size_t kClientStackSize = std::size_t{256} * 1024;

// Long texts start here and grow to their length when the client reports truncation.
constexpr unsigned long kInitialTextBuffer = 256;

common::Error mysqlError(unsigned errnum, const char* sqlstate, const char* text) {
  std::string msg = "Error " + std::to_string(errnum);
  if (sqlstate != nullptr && *sqlstate != '\0' && std::string_view(sqlstate) != "00000") {
    msg += " (";
    msg += sqlstate;
    msg += ")";
  }
  msg += ": ";
  msg += text != nullptr ? text : "";
  return common::Error(std::error_code(static_cast<int>(errnum), MysqlCategory()), msg);
}

void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

unsigned int seconds(std::chrono::milliseconds ms) {
  return static_cast<unsigned int>((ms.count() + 999) / 1000);
}

enum class Kind { Int, UInt, Double, Text };

Kind kindOf(const MYSQL_FIELD& field) {
  switch (field.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR: return (field.flags & UNSIGNED_FLAG) != 0 ? Kind::UInt : Kind::Int;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE: return Kind::Double;
    default:
      // Decimals, texts, binary strings, dates and times arrive as their text.
      return Kind::Text;
  }
}

// Arguments bound as the client reads them (never writes them); the lengths stay until the
// statement has run.
struct Params {
  explicit Params(const std::vector<Value>& args) : binds(args.size()), lengths(args.size()) {
    for (std::size_t k = 0; k < args.size(); ++k) {
      MYSQL_BIND& b = binds[k];
      const Value& v = args[k];
      if (const auto* i = std::get_if<std::int64_t>(&v)) {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<std::int64_t*>(i);
      } else if (const auto* u = std::get_if<std::uint64_t>(&v)) {
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<std::uint64_t*>(u);
        b.is_unsigned = 1;
      } else if (const auto* d = std::get_if<double>(&v)) {
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = const_cast<double*>(d);
      } else if (const auto* s = std::get_if<std::string>(&v)) {
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(s->data());
        b.buffer_length = s->size();
        lengths[k] = s->size();
        b.length = &lengths[k];
      } else {
        b.buffer_type = MYSQL_TYPE_NULL;
      }
    }
  }
  Params(const Params&) = delete;
  Params& operator=(const Params&) = delete;

  std::vector<MYSQL_BIND> binds;
  std::vector<unsigned long> lengths;
};

// Statements a connection keeps prepared; the service runs a couple of dozen different ones.
constexpr std::size_t kMaxPreparedStatements = 64;

template <typename T>
asio::awaitable<void> deliver(asio::awaitable<T> op, std::optional<T>& into) {
  into.emplace(co_await std::move(op));
}

// Waits in place for what the library asked for: the readiness of its socket, within its time
// limit when it names one.
int pollFor(MYSQL* handle, int status) {
  pollfd p{};
  p.fd = mysql_get_socket(handle);
  if ((status & MYSQL_WAIT_READ) != 0) p.events |= POLLIN;
  if ((status & MYSQL_WAIT_WRITE) != 0) p.events |= POLLOUT;
  if ((status & MYSQL_WAIT_EXCEPT) != 0) p.events |= POLLPRI;
  const int limit = (status & MYSQL_WAIT_TIMEOUT) != 0
                        ? static_cast<int>(mysql_get_timeout_value_ms(handle))
                        : -1;
  if (p.fd < 0) return MYSQL_WAIT_TIMEOUT;
  for (;;) {
    const int n = ::poll(&p, 1, limit);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return MYSQL_WAIT_TIMEOUT;
    // An error or a hang-up is the library's to find: it reads or writes and learns of it.
    if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return status & ~MYSQL_WAIT_TIMEOUT;
    int ready = 0;
    if ((p.revents & POLLIN) != 0) ready |= MYSQL_WAIT_READ;
    if ((p.revents & POLLOUT) != 0) ready |= MYSQL_WAIT_WRITE;
    if ((p.revents & POLLPRI) != 0) ready |= MYSQL_WAIT_EXCEPT;
    return ready;
  }
}

// Runs `op` of a blocking connection to its end in place: its waits block in poll(), so the
// context only resumes the coroutine and never polls. A row sink may itself run a statement
// synchronously, so each level of nesting has a context of its own: a context must not be run
// from inside one of its own handlers.
template <typename T>
T runHere(asio::awaitable<T> op) {
  thread_local std::vector<std::unique_ptr<asio::io_context>> contexts;
  thread_local std::size_t depth = 0;
  if (contexts.size() == depth) contexts.push_back(std::make_unique<asio::io_context>(1));
  asio::io_context& here = *contexts[depth];
  ++depth;
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(here, deliver(std::move(op), result),
                 [&failure](std::exception_ptr e) { failure = std::move(e); });
  here.run();
  here.restart();
  --depth;
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace

struct Connection::Waits {
  explicit Waits(const asio::any_io_executor& ex) : socket(ex), timer(ex) {}

  // Registered with the loop at the connection's first wait and kept for its life; the library
  // owns the descriptor and closes it.
  asio::posix::stream_descriptor socket;
  asio::steady_timer timer;
};

Connection::Connection(MYSQL* handle, bool blocking) : handle_(handle), blocking_(blocking) {}

bool Outcome::InDoubt() const {
  if (!executed || !err) return false;
  // A client error after the statement went out is a connection lost before the reply; a
  // server that is killing the connection or shutting down may have run it first.
  return (errnum >= CR_MIN_ERROR && errnum <= CR_MAX_ERROR) || errnum == ER_CONNECTION_KILLED ||
         errnum == ER_SERVER_SHUTDOWN;
}

std::uint64_t Connection::ServerThreadId() const {
  return handle_ != nullptr ? mysql_thread_id(handle_) : 0;
}

bool IsConnectionBroken(unsigned errnum) {
  return (errnum >= CR_MIN_ERROR && errnum <= CR_MAX_ERROR) || errnum == ER_SERVER_SHUTDOWN ||
         errnum == ER_CONNECTION_KILLED || errnum == 4031 /* idle client timed out */;
}

bool IsTransactionRetryable(unsigned errnum) {
  return errnum == ER_LOCK_DEADLOCK || errnum == ER_LOCK_WAIT_TIMEOUT;
}

Connection::Awaitable<common::Result<std::unique_ptr<Connection>>> Connection::DialOn(
    const Dsn& dsn) {
  return dial(dsn, false);
}

Connection::Awaitable<common::Result<std::unique_ptr<Connection>>> Connection::dial(const Dsn& dsn,
                                                                                    bool blocking) {
  initLibrary();
  common::Error last;
  for (const std::string& charset : dsn.charsets) {
    MYSQL* m = mysql_init(nullptr);
    if (m == nullptr) {
      co_return common::Error("out of memory while creating a MySQL client handle");
    }
    auto conn = std::unique_ptr<Connection>(new Connection(m, blocking));
    // The form names tcp(...), and the client would take "localhost" for its Unix socket.
    unsigned int protocol = dsn.net == "unix" ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
    my_bool report_truncation = 1;
    mysql_optionsv(m, MYSQL_REPORT_DATA_TRUNCATION, &report_truncation);
    // A server must not be able to ask this process for its local files.
    unsigned int local_infile = 0;
    mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &local_infile);
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, charset.c_str());
    if (dsn.timeout.count() > 0) {
      unsigned int s = seconds(dsn.timeout);
      mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &s);
    }
    if (dsn.read_timeout.count() > 0) {
      unsigned int s = seconds(dsn.read_timeout);
      mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &s);
    }
    if (dsn.write_timeout.count() > 0) {
      unsigned int s = seconds(dsn.write_timeout);
      mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &s);
    }
    std::size_t stack_size = kClientStackSize;
    if (mysql_optionsv(m, MYSQL_OPT_NONBLOCK, &stack_size) != 0) {
      co_return common::Error("out of memory while creating a MySQL client handle");
    }
    // A reconnect would swap the descriptor under the loop's registration; a lost connection
    // is reported instead, and the pool dials a new one.
    my_bool reconnect = 0;
    mysql_optionsv(m, MYSQL_OPT_RECONNECT, &reconnect);
    const char* db = dsn.database.empty() ? nullptr : dsn.database.c_str();
    const char* socket = dsn.net == "unix" ? dsn.socket.c_str() : nullptr;
    MYSQL* connected = nullptr;
    int status = mysql_real_connect_start(&connected, m, dsn.host.c_str(), dsn.user.c_str(),
                                          dsn.password.c_str(), db, dsn.port, socket, 0);
    while (status != 0) {
      status = mysql_real_connect_cont(&connected, m, co_await conn->wait(status));
    }
    if (connected != nullptr) co_return std::move(conn);
    unsigned errnum = mysql_errno(m);
    last = mysqlError(errnum, mysql_sqlstate(m), mysql_error(m));
    if (errnum != CR_CANT_READ_CHARSET) {
      break;  // only an unknown character set is worth trying the next one
    }
  }
  co_return last;
}

Connection::~Connection() {
  forgetSocket();
  for (MYSQL_STMT* st : orphans_) mysql_stmt_close(st);
  for (auto& [sql, stmt] : prepared_) mysql_stmt_close(stmt);
  if (handle_ != nullptr) {
    mysql_close(handle_);
  }
}

// Their waits block in poll(), so they register the socket with no loop.
common::Result<std::unique_ptr<Connection>> Connection::Dial(const Dsn& dsn) {
  return runHere(dial(dsn, true));
}

Outcome Connection::Run(std::string_view sql, const std::vector<Value>& args, const RowSink* sink) {
  return runHere(RunOn(sql, args, sink));
}

common::Error Connection::Ping() { return runHere(PingOn()); }

// The library closes the descriptor of a connection it loses (a time limit, a reset), inside
// the call that loses it; the registration goes before anything else on this loop can take the
// number. The registration's removal then only finds the number closed.
void Connection::forgetSocket() {
  if (waits_ == nullptr) return;
  if (waits_->socket.is_open()) (void)waits_->socket.release();
  waits_.reset();
}

Connection::Awaitable<int> Connection::wait(int status) {
  if (blocking_) co_return pollFor(handle_, status);
  if (waits_ == nullptr) waits_ = std::make_unique<Waits>(co_await asio::this_coro::executor);
  Waits& w = *waits_;
  const bool on_socket = (status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT)) != 0;
  if (on_socket) {
    // Valid once the connect has made its socket; the same for the connection's life, as the
    // library never reconnects. A wait that cannot be made is answered as the end of the
    // limit, which fails the call.
    const int fd = mysql_get_socket(handle_);
    if (w.socket.is_open() && w.socket.native_handle() != fd) (void)w.socket.release();
    if (fd < 0) co_return MYSQL_WAIT_TIMEOUT;
    if (!w.socket.is_open()) {
      boost::system::error_code ec;
      w.socket.assign(fd, ec);
      if (ec) co_return MYSQL_WAIT_TIMEOUT;
    }
  }
  // The library asks for one kind of readiness at a time.
  const int ready = (status & MYSQL_WAIT_READ) != 0    ? MYSQL_WAIT_READ
                    : (status & MYSQL_WAIT_WRITE) != 0 ? MYSQL_WAIT_WRITE
                                                       : MYSQL_WAIT_EXCEPT;
  const auto kind = ready == MYSQL_WAIT_READ    ? asio::posix::descriptor_base::wait_read
                    : ready == MYSQL_WAIT_WRITE ? asio::posix::descriptor_base::wait_write
                                                : asio::posix::descriptor_base::wait_error;
  if ((status & MYSQL_WAIT_TIMEOUT) == 0) {
    auto [ec] = co_await w.socket.async_wait(kind, common::kAsTuple);
    co_return ec ? MYSQL_WAIT_TIMEOUT : ready;
  }
  // The library keeps the connection's limits but arms no timer of its own.
  w.timer.expires_after(std::chrono::milliseconds(mysql_get_timeout_value_ms(handle_)));
  if (!on_socket) {
    (void)co_await w.timer.async_wait(common::kAsTuple);
    co_return MYSQL_WAIT_TIMEOUT;
  }
  auto [order, socket_ec, timer_ec] =
      co_await asio::experimental::make_parallel_group(w.socket.async_wait(kind, asio::deferred),
                                                       w.timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_ec;
  co_return order[0] == 0 && !socket_ec ? ready : MYSQL_WAIT_TIMEOUT;
}

bool Connection::HoldsLargeBuffer() const {
  constexpr unsigned long kKeepBufferUpTo = 1UL << 20;
  return handle_ != nullptr && handle_->net.max_packet > kKeepBufferUpTo;
}

void Connection::forgetLostSocket() {
  if (waits_ != nullptr && (handle_ == nullptr || handle_->net.pvio == nullptr)) forgetSocket();
}

Connection::Awaitable<common::Error> Connection::PingOn() {
  int rc = 0;
  int status = mysql_ping_start(&rc, handle_);
  while (status != 0) status = mysql_ping_cont(&rc, handle_, co_await wait(status));
  forgetLostSocket();
  if (rc != 0) {
    last_errno_ = mysql_errno(handle_);
    co_return mysqlError(last_errno_, mysql_sqlstate(handle_), mysql_error(handle_));
  }
  last_errno_ = 0;
  co_return common::Error{};
}

Connection::Awaitable<Outcome> Connection::RunOn(std::string_view sql,
                                                 const std::vector<Value>& args,
                                                 const RowSink* sink) {
  while (!orphans_.empty()) {
    MYSQL_STMT* st = orphans_.back();
    orphans_.pop_back();
    co_await closeStatement(st);
  }
  Outcome out = co_await run(sql, args, true, sink);
  // A kept statement whose table has changed since it was prepared (a column more or less)
  // can no longer describe its rows; it has only read, so it runs again prepared afresh.
  if (out.errnum == CR_NEW_STMT_METADATA) out = co_await run(sql, args, false, sink);
  forgetLostSocket();
  co_return out;
}

Connection::Awaitable<void> Connection::CloseOn() {
  for (MYSQL_STMT* st : orphans_) co_await closeStatement(st);
  orphans_.clear();
  for (auto& [sql, st] : prepared_) co_await closeStatement(st);
  prepared_.clear();
  if (handle_ == nullptr) co_return;
  // The goodbye is a few bytes into a send buffer that is all but always empty; a server that
  // has stopped reading is not waited for. So the socket leaves the loop before the library
  // closes it, and a wait asked for here is answered at once with the end of its limit.
  forgetSocket();
  int status = mysql_close_start(handle_);
  while (status != 0) status = mysql_close_cont(handle_, MYSQL_WAIT_TIMEOUT);
  handle_ = nullptr;
}

// A result's column, fetched into buffers of its own kind.
struct Connection::Slot {
  // Points `b` at this slot's buffers.
  void Bind(MYSQL_BIND& b) {
    b = MYSQL_BIND{};
    b.length = &length;
    b.is_null = &is_null;
    b.error = &error;
    switch (kind) {
      case Kind::Int:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &i;
        break;
      case Kind::UInt:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &u;
        b.is_unsigned = 1;
        break;
      case Kind::Double:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &d;
        break;
      case Kind::Text:
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = text.data();
        b.buffer_length = text.size();
        break;
    }
  }

  [[nodiscard]] Value Number() const {
    if (kind == Kind::Int) return i;
    if (kind == Kind::UInt) return u;
    return d;
  }

  Kind kind = Kind::Text;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::string text;
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
};

// Keeps a statement for the connection to close if an exception leaves run before it has
// decided the statement's fate.
class Connection::Held {
 public:
  Held(Connection& conn, MYSQL_STMT* st) : conn_(conn), st_(st) {}
  ~Held() {
    if (st_ != nullptr) conn_.orphans_.push_back(st_);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  [[nodiscard]] MYSQL_STMT* get() const { return st_; }
  MYSQL_STMT* Release() { return std::exchange(st_, nullptr); }

 private:
  Connection& conn_;
  MYSQL_STMT* st_;
};

Connection::Awaitable<Outcome> Connection::run(std::string_view sql, const std::vector<Value>& args,
                                               bool reuse, const RowSink* sink) {
  Outcome out;
  std::string key(sql);
  Held stmt(*this, co_await takeStatement(key, reuse, out));
  if (stmt.get() == nullptr) co_return out;
  bool whole = co_await execute(stmt.get(), args, out);
  if (whole) {
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt.get());
    if (meta == nullptr) {
      if (mysql_stmt_errno(stmt.get()) != 0) {
        whole = failed(stmt.get(), out);
      } else {
        out.result.rows_affected = mysql_stmt_affected_rows(stmt.get());
        out.result.last_insert_id = mysql_stmt_insert_id(stmt.get());
      }
    } else {
      whole = co_await fetchRows(stmt.get(), meta, sink, out);
      // A result's description holds no connection: freeing it does no I/O.
      mysql_free_result(meta);
      if (whole) {
        my_bool rc = 0;
        int status = mysql_stmt_free_result_start(&rc, stmt.get());
        while (status != 0) {
          status = mysql_stmt_free_result_cont(&rc, stmt.get(), co_await wait(status));
        }
      }
    }
  }
  if (!whole) {
    co_await closeStatement(stmt.Release());
    co_return out;
  }
  last_errno_ = 0;
  co_await keep(std::move(key), stmt.Release());
  co_return out;
}

// A statement this connection has run before is executed as it was prepared then: one round
// trip instead of three (prepare, execute, close). One that failed is not kept.
Connection::Awaitable<MYSQL_STMT*> Connection::takeStatement(const std::string& sql, bool reuse,
                                                             Outcome& out) {
  auto kept = prepared_.extract(sql);
  if (kept && reuse) co_return kept.mapped();
  if (kept) co_await closeStatement(kept.mapped());
  MYSQL_STMT* st = mysql_stmt_init(handle_);
  if (st == nullptr) {
    failed(nullptr, out);
    co_return nullptr;
  }
  int rc = 0;
  int status =
      mysql_stmt_prepare_start(&rc, st, sql.data(), static_cast<unsigned long>(sql.size()));
  while (status != 0) status = mysql_stmt_prepare_cont(&rc, st, co_await wait(status));
  if (rc != 0) {
    failed(st, out);
    co_await closeStatement(st);
    co_return nullptr;
  }
  co_return st;
}

Connection::Awaitable<bool> Connection::execute(MYSQL_STMT* st, const std::vector<Value>& args,
                                                Outcome& out) {
  unsigned long expected = mysql_stmt_param_count(st);
  if (expected != args.size()) {
    out.err = common::Error("sql: expected " + std::to_string(expected) + " arguments, got " +
                            std::to_string(args.size()));
    co_return false;
  }
  Params params(args);
  if (!args.empty() && mysql_stmt_bind_param(st, params.binds.data()) != 0) {
    co_return failed(st, out);
  }
  int rc = 0;
  int status = mysql_stmt_execute_start(&rc, st);
  while (status != 0) status = mysql_stmt_execute_cont(&rc, st, co_await wait(status));
  // A statement the connection lost on its way out may or may not have run.
  out.executed = true;
  if (rc != 0) co_return failed(st, out);
  co_return true;
}

Connection::Awaitable<bool> Connection::fetchRows(MYSQL_STMT* st, MYSQL_RES* meta,
                                                  const RowSink* sink, Outcome& out) {
  unsigned int count = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  std::vector<Slot> slots(count);
  std::vector<MYSQL_BIND> binds(count);
  out.result.rows.columns.reserve(count);
  out.result.rows.tables.reserve(count);
  for (unsigned int c = 0; c < count; ++c) {
    out.result.rows.columns.emplace_back(fields[c].name, fields[c].name_length);
    out.result.rows.tables.emplace_back(fields[c].table != nullptr ? fields[c].table : "",
                                        fields[c].table != nullptr ? fields[c].table_length : 0);
    slots[c].kind = kindOf(fields[c]);
    if (slots[c].kind == Kind::Text) {
      slots[c].text.resize(kInitialTextBuffer);
    }
  }
  if (!bindSlots(st, slots, binds)) co_return failed(st, out);
  common::Error refused;  // by the sink; the rest of the result is read and dropped
  std::vector<Value> row;
  while (true) {
    int rc = 0;
    int status = mysql_stmt_fetch_start(&rc, st);
    while (status != 0) status = mysql_stmt_fetch_cont(&rc, st, co_await wait(status));
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) co_return failed(st, out);
    bool grown = false;
    row.clear();
    if (!readRow(st, slots, rc == MYSQL_DATA_TRUNCATED, grown, row, out)) co_return false;
    if (sink == nullptr) {
      out.result.rows.values.push_back(std::move(row));
      row = {};
    } else if (!refused) {
      refused = (*sink)(out.result.rows.columns, row);
      ++out.result.rows_handed;
    }
    // The grown buffers serve the following rows too.
    if (grown && !bindSlots(st, slots, binds)) co_return failed(st, out);
  }
  if (!refused) co_return true;
  out.err = std::move(refused);
  co_return false;
}

bool Connection::bindSlots(MYSQL_STMT* st, std::vector<Slot>& slots,
                           std::vector<MYSQL_BIND>& binds) {
  for (std::size_t c = 0; c < slots.size(); ++c) slots[c].Bind(binds[c]);
  return mysql_stmt_bind_result(st, binds.data()) == 0;
}

// Takes the fetched row into `row`. A number cut short (`truncated` says some value was) is an
// error; a text longer than its buffer is fetched again whole, into the buffer grown to its
// length (`grown`).
bool Connection::readRow(MYSQL_STMT* st, std::vector<Slot>& slots, bool truncated, bool& grown,
                         std::vector<Value>& row, Outcome& out) {
  row.reserve(slots.size());
  for (unsigned int c = 0; c < slots.size(); ++c) {
    Slot& s = slots[c];
    if (s.is_null != 0) {
      row.emplace_back(std::monostate{});
    } else if (s.kind != Kind::Text) {
      if (truncated && s.error != 0) {
        out.err = common::Error("numeric value of column " + out.result.rows.columns[c] +
                                " does not fit");
        return false;
      }
      row.push_back(s.Number());
    } else {
      if (s.length > s.text.size()) {
        s.text.resize(s.length);
        MYSQL_BIND whole{};
        s.Bind(whole);
        if (mysql_stmt_fetch_column(st, &whole, c, 0) != 0) return failed(st, out);
        grown = true;
      }
      row.emplace_back(std::string(s.text.data(), s.length));
    }
  }
  return true;
}

Connection::Awaitable<void> Connection::keep(std::string sql, MYSQL_STMT* st) {
  if (prepared_.size() >= kMaxPreparedStatements) {
    MYSQL_STMT* oldest = prepared_.begin()->second;
    prepared_.erase(prepared_.begin());
    co_await closeStatement(oldest);
  }
  prepared_.emplace(std::move(sql), st);
}

// Also sends the statement's unread rows to the void, which may wait on the server.
Connection::Awaitable<void> Connection::closeStatement(MYSQL_STMT* st) {
  my_bool rc = 0;
  int status = mysql_stmt_close_start(&rc, st);
  while (status != 0) status = mysql_stmt_close_cont(&rc, st, co_await wait(status));
}

bool Connection::failed(MYSQL_STMT* st, Outcome& out) {
  if (st != nullptr && mysql_stmt_errno(st) != 0) {
    out.errnum = mysql_stmt_errno(st);
    out.err = mysqlError(out.errnum, mysql_stmt_sqlstate(st), mysql_stmt_error(st));
  } else {
    out.errnum = mysql_errno(handle_);
    out.err = mysqlError(out.errnum, mysql_sqlstate(handle_), mysql_error(handle_));
  }
  if (!out.err || out.errnum == 0) {
    out.err = common::Error("statement failed without an error from the client");
  }
  last_errno_ = out.errnum;
  return false;
}

}  // namespace orm
