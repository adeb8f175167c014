// The service with a site database: start-up opens the session, the signed API answers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "controllers/middlewares/middlewares.hpp"
#include "db/testdb.hpp"
#include "support/http.hpp"

namespace {

namespace mw = controllers::middlewares;
namespace ts = testsupport;

// signedTarget signs with this key, while configFor never writes it to the configuration, so the
// service can only learn it from the database. It has to stay equal to the value in the fixture
// rows or the signed requests here fail.
constexpr const char* kSiteKey = "site-ai-key-7f3a9c";  // tests/fixtures/site_rows.sql

// Appends the current Unix time in seconds, signs the query with the service's own signing
// functions and adds the signature last, outside the signed text. For example "body=first" at
// 1700000000 becomes "/api/setbody?body=first&timestamp=1700000000&sign=...". Build a new target
// for each request, because an old timestamp is refused, and pass a path without a "?", since one
// is added here.
std::string signedTarget(const std::string& path, const std::string& query) {
  std::string t = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  std::string q = query.empty() ? "timestamp=" + t : query + "&timestamp=" + t;
  return path + "?" + q + "&sign=" + mw::SignWithKey(mw::BuildSignedQuery(q), kSiteKey);
}

std::string configFor(const testdb::Database& db, std::uint16_t port) {
  return "[server]\nhost = \"127.0.0.1\"\nport = " + std::to_string(port) +
         "\n[database]\nhost = \"" + testdb::HostPort() + "\"\nname = \"" + db.Name() +
         "\"\nuser = \"root\"\npwd = \"\"\nprefix = \"hvn_\"\n";
}

// The members are not static, so each test gets its own database, folder, port and process. The
// body slot therefore starts empty in every test, whatever an earlier one stored.
class Installed : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp skips the test body, but TearDown still runs, so Kill may receive a
    // process that was never started.
    ASSERT_FALSE(db_.Err()) << db_.Err().Text();
    dir_ = ts::MakeTempDir();
    port_ = ts::FreePort();
    ts::WriteFile(dir_ + "/halvane.toml", configFor(db_, port_));
    proc_ = ts::Spawn(ts::HalvaneExe(), {}, dir_);
    std::string out;
    // The printed line shows that start-up got past the database; the port check then makes sure
    // that connections are accepted before a test sends its first request.
    ASSERT_TRUE(ts::ReadUntil(proc_, "listen on", out, std::chrono::seconds(30))) << out;
    ASSERT_TRUE(ts::WaitForPort(port_, std::chrono::seconds(20)));
  }
  void TearDown() override { ts::Kill(proc_); }

  // Opens a connection of its own for each call and only reads port_, which lets the threads of
  // the concurrency test call it at the same time.
  ts::HttpReply post(const std::string& target, const std::string& type, const std::string& body) {
    ts::HttpConnection conn(port_);
    return conn.Request("POST", target, {"Content-Type: " + type}, body);
  }

  // Destroyed with the fixture, after TearDown has killed the service that uses it.
  testdb::Database db_{"api"};
  std::string dir_;
  std::uint16_t port_ = 0;
  ts::Process proc_;
};

TEST_F(Installed, HomeShowsTheWelcomePage) {
  ts::HttpReply r = ts::HttpGet(port_, "/");
  EXPECT_NE(r.body.find("欢迎使用Halvane智能助手v1.0.3"), std::string::npos);
  EXPECT_EQ(r.body.find("初始化成功"), std::string::npos);
  EXPECT_NE(ts::HttpGet(port_, "/?install=1")
                .body.find("初始化成功，请重启 Halvane 智能助手服务，使新配置生效。"),
            std::string::npos);
  EXPECT_EQ(ts::HttpGet(port_, "/?install=2").body.find("初始化成功"), std::string::npos);
}

TEST_F(Installed, PingWithTheSiteKey) {
  ts::HttpReply r = ts::HttpGet(port_, signedTarget("/api/ping", ""));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"code":0,"msg":"success"})");
  EXPECT_EQ(r.Header("server"), "Halvane");
  // Timestamp 1 is one second after the epoch, so the request is long expired. The signature is
  // wrong as well, yet the reply names the expiry. Unlike the other replies, this one calls its
  // text "message", not "msg".
  r = ts::HttpGet(port_, "/api/ping?timestamp=1&sign=x");
  EXPECT_EQ(r.body, R"({"code":401,"message":"请求已过期"})");
}

// The posts share one slot, so their order matters: two that store nothing, one that fills it, one
// that is refused.
TEST_F(Installed, SetBodyFillsTheSlotOnce) {
  const std::string form = "application/x-www-form-urlencoded";
  // An empty or absent body leaves the slot free.
  EXPECT_EQ(post(signedTarget("/api/setbody", ""), form, "").body, R"({"code":0,"msg":"success"})");
  EXPECT_EQ(post(signedTarget("/api/setbody", ""), form, "body=").body,
            R"({"code":0,"msg":"success"})");
  // The query string's value comes before the form body's.
  EXPECT_EQ(post(signedTarget("/api/setbody", "body=first"), form, "body=second").body,
            R"({"code":0,"msg":"success"})");
  EXPECT_EQ(post(signedTarget("/api/setbody", ""), form, "body=third").body,
            R"({"code":-1,"msg":"fail"})");
  // The request is correctly signed, so the 405 comes from the method alone.
  EXPECT_EQ(ts::HttpGet(port_, signedTarget("/api/setbody", "")).status, 405);
}

TEST_F(Installed, ConcurrentSetBodyHasExactlyOneWinner) {
  std::atomic<int> wins{0}, fails{0};
  std::vector<std::thread> threads;
  threads.reserve(24);
  for (int i = 0; i < 24; ++i) {
    // i is copied because the loop goes on changing it. The rest is captured by reference, which
    // holds because the threads are joined before those variables go out of scope.
    threads.emplace_back([&, i] {
      ts::HttpReply r = post(signedTarget("/api/setbody", ""), "multipart/form-data; boundary=b",
                             "--b\r\nContent-Disposition: form-data; name=\"body\"\r\n\r\n正文" +
                                 std::to_string(i) + "\r\n--b--\r\n");
      (r.body == R"({"code":0,"msg":"success"})" ? wins : fails)++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  // Any reply other than the success text counts as a failure, so the two counters add up to the
  // 24 requests.
  EXPECT_EQ(fails.load(), 23);
}

TEST(StartUp, UnreachableDatabaseIsFatal) {
  std::string dir = ts::MakeTempDir();
  // Nothing listens on this port, so the connection should be refused at once instead of timing
  // out.
  std::uint16_t closed = ts::FreePort();
  ts::WriteFile(dir + "/halvane.toml",
                "[server]\nport = " + std::to_string(ts::FreePort()) +
                    "\n[database]\nhost = \"127.0.0.1:" + std::to_string(closed) +
                    "\"\nname = \"site\"\nuser = \"root\"\n");
  ts::Process p = ts::Spawn(ts::HalvaneExe(), {}, dir);
  std::string out, err;
  EXPECT_EQ(ts::Wait(p, &out, &err), 1);
  std::string log = ts::ReadFile(dir + "/halvane.log");
  EXPECT_NE(log.find("level=fatal msg=\"[无法连接数据库，确保配置信息正确]\""), std::string::npos)
      << log;
  // The database is opened before the service announces its port, so a failed start never prints
  // this line.
  EXPECT_EQ(out.find("listen on"), std::string::npos);
  EXPECT_FALSE(err.empty());  // the underlying error, with date and time
}

TEST(StartUp, MissingKeyIsFatal) {
  testdb::Database db("nokey");
  ASSERT_FALSE(db.Err());
  // The row has to go before the process is spawned, because the key is read during start-up.
  ASSERT_FALSE(db.Exec("DELETE FROM hvn_sysconfig WHERE varname = 'cfg_ai_apikey'"));
  std::string dir = ts::MakeTempDir();
  ts::WriteFile(dir + "/halvane.toml", configFor(db, ts::FreePort()));
  ts::Process p = ts::Spawn(ts::HalvaneExe(), {}, dir);
  EXPECT_EQ(ts::Wait(p, nullptr, nullptr), 1);
  EXPECT_NE(ts::ReadFile(dir + "/halvane.log")
                .find("[请确保Halvane系统是V6.5以上的版本，并且已经配置了cfg_ai_apikey]"),
            std::string::npos);
}

}  // namespace
