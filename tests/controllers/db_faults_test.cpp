// The usage record against the ordinary faults of a shared database: the real executable, the
// scripted provider, and real MariaDB servers (the test server, or one of the test's own where
// the fault would disturb the other tests: a full connection table, a restart).
#include <gtest/gtest.h>
#include <mysql.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controllers/middlewares/middlewares.hpp"
#include "db/tcp_proxy.hpp"
#include "db/testdb.hpp"
#include "support/http.hpp"
#include "support/provider/provider.hpp"

namespace {

namespace ts = testsupport;
namespace mw = controllers::middlewares;
using namespace std::chrono_literals;

constexpr const char* kSiteKey = "site-ai-key-7f3a9c";  // tests/fixtures/site_rows.sql
constexpr const char* kClose = "event: close\ndata: Stream finished\n\n";
constexpr const char* kLostLine = "AI日志未能写入";

std::string signedAI(const std::string& query) {
  const std::string q = query + "&timestamp=" +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
  return "/ai?" + q + "&sign=" + mw::SignWithKey(mw::BuildSignedQuery(q), kSiteKey);
}

// A service of the test's own against a site database (on whichever server, or through a relay
// in front of it), with settings added to its configuration.
struct Service {
  Service(const std::string& db_host, const std::string& db_name, const std::string& more_toml) {
    dir = ts::MakeTempDir();
    port = ts::FreePort();
    ts::WriteFile(dir + "/halvane.toml",
                  "[server]\nhost = \"127.0.0.1\"\nport = " + std::to_string(port) +
                      "\n[database]\nhost = \"" + db_host + "\"\nname = \"" + db_name +
                      "\"\nuser = \"root\"\nprefix = \"hvn_\"\n" + more_toml);
    proc = ts::Spawn(ts::HalvaneExe(), {}, dir);
    std::string out;
    started = ts::ReadUntil(proc, "listen on", out, 30s) && ts::WaitForPort(port, 20s);
  }
  ~Service() {
    ::kill(proc.pid, SIGTERM);
    std::string out, err;
    ts::Wait(proc, &out, &err, 40s);
    std::cerr << out << err;
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  [[nodiscard]] std::string Log() const { return ts::ReadFile(dir + "/halvane.log"); }

  ts::Process proc;
  std::uint16_t port = 0;
  std::string dir;
  bool started = false;
};

// Streams opened together, each a browser of its own asking with its own prompt text.
class Streams {
 public:
  // Connected first and asked after, so that the streams start (and end) within moments.
  Streams(std::uint16_t port, int n, const std::string& prompt) {
    std::vector<std::string> requests;
    for (int i = 0; i < n; ++i) {
      requests.push_back(
          "GET " +
          signedAI("pname=translate&modelid=5&adminid=7&prompt=" + prompt + std::to_string(i)) +
          " HTTP/1.1\r\nHost: x\r\n\r\n");
      browsers_.push_back(std::make_unique<ts::HttpConnection>(port));
    }
    for (int i = 0; i < n; ++i) browsers_[i]->SendRaw(requests[i]);
  }
  // Reads every stream to its end; the bodies that did not end with the close event.
  std::vector<std::string> Failed() {
    std::vector<std::string> failed;
    for (auto& b : browsers_) {
      const ts::HttpReply r = b->Read();
      if (!r.body.ends_with(kClose) || r.body.find("event: error") != std::string::npos) {
        failed.push_back(r.body);
      }
    }
    return failed;
  }

 private:
  std::vector<std::unique_ptr<ts::HttpConnection>> browsers_;
};

class DatabaseFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = provider::Provider::Start(provider::Options{.tls = false});
    ASSERT_TRUE(started.Ok()) << started.Err().Text();
    provider_ = std::move(*started).release();
    // About one and three seconds long, with usage 1, 2, 3.
    ASSERT_FALSE(provider_->AddScript(
        "steady", R"({"steps":[{"content":"one"},{"pause_ms":400},{"content":"two"},)"
                  R"({"pause_ms":400},{"content":"three"},{"usage":[1,2,3]},{"done":true}]})"));
    ASSERT_FALSE(provider_->AddScript(
        "lingering", R"({"steps":[{"content":"one"},{"pause_ms":1500},{"content":"two"},)"
                     R"({"pause_ms":1500},{"content":"three"},{"usage":[1,2,3]},)"
                     R"({"done":true}]})"));
  }
  static void TearDownTestSuite() { delete provider_; }

  // The site's provider row plays `script`.
  static void useScript(const testdb::Database& db, const std::string& script) {
    ASSERT_FALSE(db.Exec("UPDATE hvn_ai SET baseurl = '" + provider_->URL("/" + script + "/v1") +
                         "', apikey = 'sk-local-0002' WHERE id = 2"));
  }
  // Waits until the provider has had `count` requests in all: the streams have read what they
  // need and are answering.
  static bool providerAsked(std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (provider_->Requests().size() < count && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    return provider_->Requests().size() >= count;
  }
  // Waits until the rows whose prompt starts with `prompt` number `want` (or the limit passes);
  // returns how many there are.
  static int rowsOf(const testdb::Database& db, const std::string& prompt, int want,
                    std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    int n = 0;
    for (;;) {
      // -1 while the test itself cannot read the table (the server full, say).
      const std::string count =
          db.Scalar("SELECT COUNT(*) FROM hvn_ai_log WHERE prompt LIKE '" + prompt + "%'");
      n = count.empty() ? -1 : std::stoi(count);
      if (n >= want || std::chrono::steady_clock::now() >= until) return n;
      std::this_thread::sleep_for(100ms);
    }
  }
  // Prompts that are in the table more than once.
  static std::string doubled(const testdb::Database& db, const std::string& prompt) {
    return db.Scalar(
        "SELECT GROUP_CONCAT(p) FROM (SELECT prompt AS p FROM hvn_ai_log WHERE prompt "
        "LIKE '" +
        prompt + "%' GROUP BY prompt HAVING COUNT(*) > 1) AS d");
  }
  // Every row of the streams asked with `prompt` is in the table, each once (after a wait that
  // a second write would come within), and none was logged as lost.
  static void expectEachOnce(const testdb::Database& db, const Service& svc,
                             const std::string& prompt, int streams) {
    EXPECT_EQ(rowsOf(db, prompt, streams, 20s), streams);
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(rowsOf(db, prompt, 0, 0s), streams);
    EXPECT_EQ(doubled(db, prompt), "");
    EXPECT_EQ(svc.Log().find(kLostLine), std::string::npos) << svc.Log();
  }
  // The service's connections to the database (`name`), as the server lists them.
  static std::vector<std::string> connectionsOf(const testdb::Database& db) {
    auto rows = db.Select(
        "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND "
        "ID <> CONNECTION_ID() AND COMMAND <> 'Killed'");
    std::vector<std::string> ids;
    if (!rows) return ids;
    for (const auto& row : *rows) ids.push_back(row[0].value_or(""));
    return ids;
  }
  // Kills them from the server's side, as a DBA's KILL or wait_timeout would; returns how many.
  static std::size_t killConnectionsOf(const testdb::Database& db, int port = 0) {
    std::size_t killed = 0;
    for (const std::string& id : connectionsOf(db)) {
      if (!testdb::ExecOnServer("KILL CONNECTION " + id, port)) ++killed;
    }
    return killed;
  }

  static inline provider::Provider* provider_ = nullptr;
};

// Another client holds every connection the server allows: rows whose streams end meanwhile
// wait for the database and go in once it lets go, each once, none logged as lost.
TEST_F(DatabaseFaults, TooManyConnectionsKeepsTheRowsUntilTheDatabaseTakesThem) {
  testdb::Server server({"--max-connections=12"});
  ASSERT_FALSE(server.Err()) << server.Err().Text();
  testdb::Database db("too_many", {.port = server.Port()});
  ASSERT_FALSE(db.Err()) << db.Err().Text();
  useScript(db, "lingering");
  Service svc(server.HostPort(), db.Name(), "[database_pool]\nconnections = 4\n");
  ASSERT_TRUE(svc.started);

  constexpr int kStreams = 30;
  const std::size_t asked = provider_->Requests().size();
  Streams streams(svc.port, kStreams, "held-");
  ASSERT_TRUE(providerAsked(asked + kStreams));
  // The service's connections go, and another client takes every place there is.
  std::vector<MYSQL*> held;
  auto holdAll = [&] {
    for (;;) {
      MYSQL* m = mysql_init(nullptr);
      unsigned int protocol = MYSQL_PROTOCOL_TCP;
      mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
      if (mysql_real_connect(m, "127.0.0.1", "root", "", nullptr,
                             static_cast<unsigned int>(server.Port()), nullptr, 0) == nullptr) {
        const unsigned err = mysql_errno(m);
        mysql_close(m);
        return err;
      }
      held.push_back(m);
    }
  };
  EXPECT_GT(killConnectionsOf(db, server.Port()), 0u);
  EXPECT_EQ(holdAll(), 1040u);  // too many connections
  ASSERT_FALSE(held.empty());
  const std::vector<std::string> failed = streams.Failed();
  EXPECT_TRUE(failed.empty()) << failed.size() << " failed, first: " << failed.front();
  // Held for a few tries of the service; the test asks on a connection it holds.
  std::this_thread::sleep_for(4s);
  const std::string count =
      "SELECT COUNT(*) FROM `" + db.Name() + "`.hvn_ai_log WHERE prompt LIKE 'held-%'";
  ASSERT_EQ(mysql_query(held.front(), count.c_str()), 0) << mysql_error(held.front());
  MYSQL_RES* res = mysql_store_result(held.front());
  ASSERT_NE(res, nullptr);
  MYSQL_ROW row = mysql_fetch_row(res);
  EXPECT_STREQ(row != nullptr ? row[0] : "", "0");
  mysql_free_result(res);
  for (MYSQL* m : held) mysql_close(m);
  expectEachOnce(db, svc, "held-", kStreams);
}

// The service's connections are killed from the server's side, twice, in the middle of a burst,
// on a server that allows 20 connections: no stream fails for want of a connection, every row is
// in once, and the service never holds more connections than its budget (the default one).
TEST_F(DatabaseFaults, ConnectionsKilledDuringABurstCostNoStreamAndNoRow) {
  testdb::Server server({"--max-connections=20"});
  ASSERT_FALSE(server.Err()) << server.Err().Text();
  testdb::Database db("killed_burst", {.port = server.Port()});
  ASSERT_FALSE(db.Err()) << db.Err().Text();
  useScript(db, "steady");
  constexpr std::size_t kDefaultBudgetAtMost = 16;
  Service svc(server.HostPort(), db.Name(), "");
  ASSERT_TRUE(svc.started);

  std::atomic<bool> bursting{true};
  std::atomic<std::size_t> most{0};
  std::thread watch([&] {
    while (bursting) {
      most = std::max(most.load(), connectionsOf(db).size());
      std::this_thread::sleep_for(20ms);
    }
  });
  std::atomic<std::size_t> killed{0};
  std::thread killer([&] {
    for (auto after : {300ms, 900ms}) {
      std::this_thread::sleep_for(after);
      killed += killConnectionsOf(db, server.Port());
    }
  });
  constexpr int kStreams = 600;
  Streams streams(svc.port, kStreams, "burst-");
  const std::vector<std::string> failed = streams.Failed();
  killer.join();
  EXPECT_GT(killed.load(), 0u);
  EXPECT_TRUE(failed.empty()) << failed.size() << " failed, first: " << failed.front();
  bursting = false;
  watch.join();
  EXPECT_LE(most.load(), kDefaultBudgetAtMost);
  expectEachOnce(db, svc, "burst-", kStreams);
}

// A restart of the database leaves every connection the service kept stale: once it answers
// again, no stream fails.
TEST_F(DatabaseFaults, AfterARestartNoStreamFails) {
  testdb::Server server;
  ASSERT_FALSE(server.Err()) << server.Err().Text();
  testdb::Database db("restart", {.port = server.Port()});
  ASSERT_FALSE(db.Err()) << db.Err().Text();
  ASSERT_FALSE(db.Exec("UPDATE hvn_ai SET baseurl = '" + provider_->URL("/normal/v1") +
                       "', apikey = 'sk-local-0002' WHERE id = 2"));
  Service svc(server.HostPort(), db.Name(), "");
  ASSERT_TRUE(svc.started);
  // Connections kept on the loops.
  EXPECT_TRUE(Streams(svc.port, 40, "before-").Failed().empty());

  ASSERT_FALSE(server.Stop());
  ASSERT_FALSE(server.Start()) << "the server did not come back";
  const std::vector<std::string> failed = Streams(svc.port, 100, "after-").Failed();
  EXPECT_TRUE(failed.empty()) << failed.size() << " of 100 failed, first: " << failed.front();
  EXPECT_EQ(rowsOf(db, "after-", 100, 20s), 100);
}

// The connection goes after a batch's commit and before its reply: the batch is found in the
// table, and not written again.
TEST_F(DatabaseFaults, ABatchWhoseReplyIsLostIsWrittenOnce) {
  testdb::Database db("lost_reply");
  ASSERT_FALSE(db.Err()) << db.Err().Text();
  useScript(db, "steady");
  testdb::TcpProxy relay(testdb::Port());
  ASSERT_NE(relay.Port(), 0);
  Service svc(relay.HostPort(), db.Name(), "");
  ASSERT_TRUE(svc.started);
  // The rows of the streams that end together carry it, the reads do not.
  relay.CutBeforeReply("reply-lost-");
  constexpr int kStreams = 10;
  EXPECT_TRUE(Streams(svc.port, kStreams, "reply-lost-").Failed().empty());
  expectEachOnce(db, svc, "reply-lost-", kStreams);
  EXPECT_TRUE(relay.Cut());
}

// The rows of streams that end together go in one statement, or a few on a busy machine: the
// provider holds every answer until all 200 streams are under way, then lets them end at once.
TEST_F(DatabaseFaults, TwoHundredStreamsEndingTogetherShareOneInsert) {
  testdb::Server server;
  ASSERT_FALSE(server.Err()) << server.Err().Text();
  testdb::Database db("group_commit", {.port = server.Port()});
  ASSERT_FALSE(db.Err()) << db.Err().Text();
  const std::string gate = ts::MakeTempDir() + "/go";
  ASSERT_FALSE(provider_->AddScript(
      "together", R"({"steps":[{"content":"one"},{"wait_file":")" + gate +
                      R"("},{"content":"two"},{"usage":[1,2,3]},{"done":true}]})"));
  useScript(db, "together");
  Service svc(server.HostPort(), db.Name(), "");
  ASSERT_TRUE(svc.started);
  auto inserts = [&] {
    return std::stoi(
        db.Scalar("SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
                  "WHERE VARIABLE_NAME = 'COM_INSERT'"));
  };
  const int before = inserts();
  constexpr int kStreams = 200;
  const std::size_t asked = provider_->Requests().size();
  Streams streams(svc.port, kStreams, "together-");
  ASSERT_TRUE(providerAsked(asked + kStreams));
  std::this_thread::sleep_for(300ms);  // every first piece relayed, every stream waiting
  ts::WriteFile(gate, "");
  EXPECT_TRUE(streams.Failed().empty());
  EXPECT_EQ(rowsOf(db, "together-", kStreams, 10s), kStreams);
  // One statement where the streams end within the 50 ms window; a machine short of CPU spreads
  // their ends over a window or two more. Without the grouping it would be 200.
  EXPECT_GE(inserts() - before, 1);
  EXPECT_LE(inserts() - before, 3);
}

}  // namespace
