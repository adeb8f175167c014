#include "orm/connection.hpp"

#include <errmsg.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "common/awaitable.hpp"
#include "db/testdb.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orm::Connection;
using orm::Outcome;
using orm::Value;

using Conn = std::unique_ptr<Connection>;

orm::Dsn dsnOf(const std::string& text) {
  auto dsn = orm::ParseDsn(text);
  EXPECT_TRUE(dsn) << dsn.Err().Text();
  return dsn ? *dsn : orm::Dsn{};
}

// Runs `body` on `loop` until nothing is left to do there; rethrows what escaped it.
void runOn(asio::io_context& loop, asio::awaitable<void> body) {
  std::exception_ptr failure;
  asio::co_spawn(loop, std::move(body),
                 [&failure](std::exception_ptr e) { failure = std::move(e); });
  loop.run();
  loop.restart();
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> dial(orm::Dsn dsn, Conn& into, common::Error& err) {
  auto conn = co_await Connection::DialOn(dsn);
  if (conn) {
    into = std::move(*conn);
  } else {
    err = conn.Err();
  }
}

Conn dialOn(asio::io_context& loop, const orm::Dsn& dsn) {
  Conn conn;
  common::Error err;
  runOn(loop, dial(dsn, conn, err));
  EXPECT_FALSE(err) << err.Text();
  return conn;
}

asio::awaitable<void> run(Connection& conn, std::string sql, std::vector<Value> args,
                          Outcome& out) {
  out = co_await conn.RunOn(sql, args);
}

Outcome runOnLoop(asio::io_context& loop, Connection& conn, const std::string& sql,
                  std::vector<Value> args = {}) {
  Outcome out;
  runOn(loop, run(conn, sql, std::move(args), out));
  return out;
}

// Counts the loop's turns while a database call waits: a blocked loop would count none.
asio::awaitable<void> tick(int& ticks, const bool& stop) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!stop) {
    timer.expires_after(10ms);
    (void)co_await timer.async_wait(common::kAsTuple);
    ++ticks;
  }
}

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(db_.Err()) << db_.Err().Text(); }

  testdb::Database db_{"conn", {.rows = false}};
  asio::io_context loop_;
};

asio::awaitable<void> repeatSelect(Connection& conn, int times, std::vector<std::string>& counts) {
  const std::string show = "SHOW SESSION STATUS LIKE 'Com_stmt_prepare'";
  const std::string select = "SELECT ? + 1 AS n, CONCAT(?, '!') AS t UNION ALL SELECT ? * 2, NULL";
  const std::vector<Value> none;
  for (int k = 0; k < times; ++k) {
    if (k == 1 || k == times - 1) {
      Outcome shown = co_await conn.RunOn(show, none);
      EXPECT_FALSE(shown.err) << shown.err.Text();
      if (shown.result.rows.values.size() == 1) {
        counts.push_back(std::get<std::string>(shown.result.rows.values[0][1]));
      }
    }
    const std::vector<Value> args{std::int64_t{k}, std::string("row ") + std::to_string(k),
                                  std::int64_t{k}};
    Outcome out = co_await conn.RunOn(select, args);
    const std::vector<std::vector<Value>> expected{
        {std::int64_t{k + 1}, std::string("row ") + std::to_string(k) + "!"},
        {std::int64_t{2} * k, std::monostate{}}};
    EXPECT_FALSE(out.err) << out.err.Text();
    EXPECT_TRUE(out.result.rows.values == expected) << "execution " << k;
  }
}

// The statement is prepared on its first run and only executed afterwards; the server counts
// the prepares of this session, its own reading of the count included.
TEST_F(ConnectionTest, RunsOnePreparedStatementAgainAndAgain) {
  Conn conn = dialOn(loop_, dsnOf(db_.Dsn()));
  ASSERT_TRUE(conn);
  std::vector<std::string> counts;
  runOn(loop_, repeatSelect(*conn, 1000, counts));
  ASSERT_EQ(counts.size(), 2U);
  EXPECT_EQ(counts[0], counts[1]);
}

struct ValuesCase {
  const char* name;
  std::string sql;
  std::vector<Value> args;
  std::vector<std::vector<Value>> rows;
};

TEST_F(ConnectionTest, ReadsValuesWhole) {
  const std::string mib(1 << 20, 'b');
  const ValuesCase cases[] = {
      {"a text of a mebibyte",
       "SELECT CONCAT(?, REPEAT('b', 1048576)) AS t",
       {std::string("a")},
       {{"a" + mib}}},
      {"texts that grow from row to row",
       "SELECT REPEAT('x', 300) AS t UNION ALL SELECT REPEAT('y', 70000) UNION ALL SELECT 'z'",
       {},
       {{std::string(300, 'x')}, {std::string(70000, 'y')}, {std::string("z")}}},
      {"NULLs and numbers",
       "SELECT NULL AS n, CAST(? AS SIGNED) AS i, CAST(? AS UNSIGNED) AS u, ? * 1e0 AS d, "
       "? IS NULL AS isnull",
       {std::int64_t{-7}, std::uint64_t{18446744073709551615ULL}, 2.5, std::monostate{}},
       {{std::monostate{}, std::int64_t{-7}, std::uint64_t{18446744073709551615ULL}, 2.5,
         std::int64_t{1}}}},
  };
  Conn conn = dialOn(loop_, dsnOf(db_.Dsn()));
  ASSERT_TRUE(conn);
  for (const ValuesCase& c : cases) {
    Outcome out = runOnLoop(loop_, *conn, c.sql, c.args);
    EXPECT_FALSE(out.err) << c.name << ": " << out.err.Text();
    EXPECT_TRUE(out.result.rows.values == c.rows) << c.name;
  }
}

// A limit of the data-source name ends a wait that the server never answers, and the loop
// serves its other work all the while.
struct LimitCase {
  const char* name;
  bool silent_server;  // a listener that takes the connect and never says a word
  std::string options;
  std::string sql;
};

asio::awaitable<void> hitLimit(orm::Dsn dsn, std::string sql, unsigned& errnum, bool& stop) {
  auto conn = co_await Connection::DialOn(dsn);
  if (!conn) {
    errnum = static_cast<unsigned>(conn.Err().Code().value());
  } else {
    const std::vector<Value> none;
    Outcome out = co_await (*conn)->RunOn(sql, none);
    errnum = out.errnum;
    co_await (*conn)->CloseOn();
  }
  stop = true;
}

TEST_F(ConnectionTest, LimitsEndWaitsWithoutHoldingTheLoop) {
  const LimitCase cases[] = {
      {"read", false, "?readTimeout=1s", "SELECT SLEEP(5)"},
      {"connect", true, "?timeout=1s", ""},
  };
  asio::ip::tcp::acceptor silent(loop_, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string silent_dsn =
      "root:@tcp(127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + ")/";
  for (const LimitCase& c : cases) {
    orm::Dsn dsn = dsnOf((c.silent_server ? silent_dsn : db_.Dsn("")) + c.options);
    unsigned errnum = 0;
    bool stop = false;
    int ticks = 0;
    asio::co_spawn(loop_, tick(ticks, stop), asio::detached);
    const auto start = Clock::now();
    runOn(loop_, hitLimit(dsn, c.sql, errnum, stop));
    const auto took = Clock::now() - start;
    EXPECT_TRUE(orm::IsConnectionBroken(errnum)) << c.name << ": error " << errnum;
    EXPECT_GE(took, 900ms) << c.name;
    EXPECT_LT(took, 3s) << c.name;
    EXPECT_GE(ticks, 20) << c.name;
  }
}

// Two statements in flight on one loop wait side by side.
TEST_F(ConnectionTest, StatementsOnOneLoopInterleave) {
  const orm::Dsn dsn = dsnOf(db_.Dsn());
  Conn first = dialOn(loop_, dsn);
  Conn second = dialOn(loop_, dsn);
  ASSERT_TRUE(first && second);
  Outcome a;
  Outcome b;
  const auto start = Clock::now();
  asio::co_spawn(loop_, run(*first, "SELECT SLEEP(0.3)", {}, a), asio::detached);
  asio::co_spawn(loop_, run(*second, "SELECT SLEEP(0.3)", {}, b), asio::detached);
  loop_.run();
  loop_.restart();
  const auto took = Clock::now() - start;
  EXPECT_FALSE(a.err) << a.err.Text();
  EXPECT_FALSE(b.err) << b.err.Text();
  EXPECT_LT(took, 550ms);
}

asio::awaitable<void> closeConn(Connection& conn) { co_await conn.CloseOn(); }

// CloseOn closes the kept statements and the session on the server; destroying the connection
// afterwards frees what is left.
TEST_F(ConnectionTest, CloseOnEndsTheServerSession) {
  Conn conn = dialOn(loop_, dsnOf(db_.Dsn()));
  ASSERT_TRUE(conn);
  Outcome id = runOnLoop(loop_, *conn, "SELECT CONNECTION_ID()");
  ASSERT_FALSE(id.err) << id.err.Text();
  ASSERT_EQ(id.result.rows.values.size(), 1U);
  const std::string session = std::visit(
      [](const auto& v) -> std::string {
        if constexpr (std::is_integral_v<std::decay_t<decltype(v)>>) return std::to_string(v);
        return "";
      },
      id.result.rows.values[0][0]);
  ASSERT_FALSE(session.empty());
  ASSERT_FALSE(runOnLoop(loop_, *conn, "SELECT ? AS kept", {std::int64_t{1}}).err);
  runOn(loop_, closeConn(*conn));
  conn.reset();
  const std::string count =
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + session;
  const auto deadline = Clock::now() + 3s;
  while (db_.Scalar(count) != "0" && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(db_.Scalar(count), "0");
}

}  // namespace
