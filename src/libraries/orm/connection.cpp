#include "orm/connection.hpp"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <mutex>
#include <string>
#include <utility>

namespace orm {
namespace {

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

// A prepared statement in use, closed on every path unless it is handed back whole.
class Statement {
 public:
  explicit Statement(MYSQL_STMT* stmt) : stmt_(stmt) {}
  ~Statement() {
    if (meta_ != nullptr) mysql_free_result(meta_);
    if (stmt_ != nullptr) mysql_stmt_close(stmt_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  [[nodiscard]] MYSQL_STMT* get() const { return stmt_; }
  MYSQL_RES*& meta() { return meta_; }
  // The statement has run to its end: ready for the next execution.
  MYSQL_STMT* Release() {
    if (meta_ != nullptr) mysql_stmt_free_result(stmt_);
    return std::exchange(stmt_, nullptr);
  }

 private:
  MYSQL_STMT* stmt_;
  MYSQL_RES* meta_ = nullptr;
};

// Statements a connection keeps prepared; the service runs a couple of dozen different ones.
constexpr std::size_t kMaxPreparedStatements = 64;

}  // namespace

bool IsConnectionBroken(unsigned errnum) {
  return (errnum >= CR_MIN_ERROR && errnum <= CR_MAX_ERROR) || errnum == ER_SERVER_SHUTDOWN ||
         errnum == ER_CONNECTION_KILLED || errnum == 4031 /* idle client timed out */;
}

bool IsTransactionRetryable(unsigned errnum) {
  return errnum == ER_LOCK_DEADLOCK || errnum == ER_LOCK_WAIT_TIMEOUT;
}

common::Result<std::unique_ptr<Connection>> Connection::Dial(const Dsn& dsn) {
  initLibrary();
  common::Error last;
  for (const std::string& charset : dsn.charsets) {
    MYSQL* m = mysql_init(nullptr);
    if (m == nullptr) {
      return common::Error("out of memory while creating a MySQL client handle");
    }
    auto conn = std::unique_ptr<Connection>(new Connection(m));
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
    const char* db = dsn.database.empty() ? nullptr : dsn.database.c_str();
    const char* socket = dsn.net == "unix" ? dsn.socket.c_str() : nullptr;
    if (mysql_real_connect(m, dsn.host.c_str(), dsn.user.c_str(), dsn.password.c_str(), db,
                           dsn.port, socket, 0) != nullptr) {
      return conn;
    }
    unsigned errnum = mysql_errno(m);
    last = mysqlError(errnum, mysql_sqlstate(m), mysql_error(m));
    if (errnum != CR_CANT_READ_CHARSET) {
      break;  // only an unknown character set is worth trying the next one
    }
  }
  return last;
}

Connection::~Connection() {
  for (auto& [sql, stmt] : prepared_) mysql_stmt_close(stmt);
  if (handle_ != nullptr) {
    mysql_close(handle_);
  }
}

bool Connection::HoldsLargeBuffer() const {
  constexpr unsigned long kKeepBufferUpTo = 1UL << 20;
  return handle_->net.max_packet > kKeepBufferUpTo;
}

common::Error Connection::Ping() {
  if (mysql_ping(handle_) != 0) {
    last_errno_ = mysql_errno(handle_);
    return mysqlError(last_errno_, mysql_sqlstate(handle_), mysql_error(handle_));
  }
  last_errno_ = 0;
  return {};
}

Outcome Connection::Run(std::string_view sql, const std::vector<Value>& args, const RowSink* sink) {
  Outcome out = run(sql, args, true, sink);
  // A kept statement whose table has changed since it was prepared (a column more or less)
  // can no longer describe its rows; it has only read, so it runs again prepared afresh.
  if (out.errnum == CR_NEW_STMT_METADATA) out = run(sql, args, false, sink);
  return out;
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

Outcome Connection::run(std::string_view sql, const std::vector<Value>& args, bool reuse,
                        const RowSink* sink) {
  Outcome out;
  std::string key(sql);
  Statement stmt(takeStatement(key, reuse, out));
  if (stmt.get() == nullptr || !execute(stmt.get(), args, out)) return out;
  stmt.meta() = mysql_stmt_result_metadata(stmt.get());
  if (stmt.meta() == nullptr) {
    if (mysql_stmt_errno(stmt.get()) != 0) {
      failed(stmt.get(), out);
      return out;
    }
    out.result.rows_affected = mysql_stmt_affected_rows(stmt.get());
    out.result.last_insert_id = mysql_stmt_insert_id(stmt.get());
  } else if (!fetchRows(stmt.get(), stmt.meta(), sink, out)) {
    return out;
  }
  last_errno_ = 0;
  keep(std::move(key), stmt.Release());
  return out;
}

// A statement this connection has run before is executed as it was prepared then: one round
// trip instead of three (prepare, execute, close). One that failed is not kept.
MYSQL_STMT* Connection::takeStatement(const std::string& sql, bool reuse, Outcome& out) {
  auto kept = prepared_.extract(sql);
  if (kept && reuse) return kept.mapped();
  if (kept) mysql_stmt_close(kept.mapped());
  MYSQL_STMT* st = mysql_stmt_init(handle_);
  if (st == nullptr) {
    failed(nullptr, out);
    return nullptr;
  }
  if (mysql_stmt_prepare(st, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
    failed(st, out);
    mysql_stmt_close(st);
    return nullptr;
  }
  return st;
}

bool Connection::execute(MYSQL_STMT* st, const std::vector<Value>& args, Outcome& out) {
  unsigned long expected = mysql_stmt_param_count(st);
  if (expected != args.size()) {
    out.err = common::Error("sql: expected " + std::to_string(expected) + " arguments, got " +
                            std::to_string(args.size()));
    return false;
  }
  Params params(args);
  if (!args.empty() && mysql_stmt_bind_param(st, params.binds.data()) != 0) {
    return failed(st, out);
  }
  if (mysql_stmt_execute(st) != 0) {
    // A statement the connection lost on its way out may or may not have run.
    out.executed = true;
    return failed(st, out);
  }
  out.executed = true;
  return true;
}

bool Connection::fetchRows(MYSQL_STMT* st, MYSQL_RES* meta, const RowSink* sink, Outcome& out) {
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
  const auto bind = [&] {
    for (unsigned int c = 0; c < count; ++c) slots[c].Bind(binds[c]);
    return mysql_stmt_bind_result(st, binds.data()) == 0;
  };
  if (!bind()) return failed(st, out);
  common::Error refused;  // by the sink; the rest of the result is read and dropped
  std::vector<Value> row;
  while (true) {
    int rc = mysql_stmt_fetch(st);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) return failed(st, out);
    bool grown = false;
    row.clear();
    if (!readRow(st, slots, rc == MYSQL_DATA_TRUNCATED, grown, row, out)) return false;
    if (sink == nullptr) {
      out.result.rows.values.push_back(std::move(row));
      row = {};
    } else if (!refused) {
      refused = (*sink)(out.result.rows.columns, row);
      ++out.result.rows_handed;
    }
    // The grown buffers serve the following rows too.
    if (grown && !bind()) return failed(st, out);
  }
  if (!refused) return true;
  out.err = std::move(refused);
  return false;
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

void Connection::keep(std::string sql, MYSQL_STMT* st) {
  if (prepared_.size() >= kMaxPreparedStatements) {
    mysql_stmt_close(prepared_.begin()->second);
    prepared_.erase(prepared_.begin());
  }
  prepared_.emplace(std::move(sql), st);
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
