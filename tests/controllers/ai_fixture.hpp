#pragma once
// The service started once per test program with the test MariaDB and the scripted
// providers (HTTP/1.1, and HTTP/2 over TLS), for the /ai tests.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "controllers/middlewares/middlewares.hpp"
#include "db/testdb.hpp"
#include "support/http.hpp"
#include "support/provider/provider.hpp"

namespace aitest {

namespace mw = controllers::middlewares;
namespace ts = testsupport;

constexpr const char* kSiteKey = "site-ai-key-7f3a9c";  // tests/fixtures/site_rows.sql
constexpr const char* kClose = "event: close\ndata: Stream finished\n\n";
constexpr const char* kOpenFailed =
    "event: error\ndata: 智能对话初始化失败，可能是因为没有正确配置模型的APIKey或者超出限额\n\n";

// path with the query, a fresh timestamp and the signature of the site key.
inline std::string signedPath(const std::string& path, const std::string& query) {
  std::string t = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  std::string q = query.empty() ? "timestamp=" + t : query + "&timestamp=" + t;
  return path + "?" + q + "&sign=" + mw::SignWithKey(mw::BuildSignedQuery(q), kSiteKey);
}
inline std::string signedAI(const std::string& query) { return signedPath("/ai", query); }

class AIStream : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = provider::Provider::Start();
    ASSERT_TRUE(started.Ok()) << started.Err().Text();
    provider_ = std::move(*started).release();
    provider::Options over_h2;
    over_h2.http2 = true;
    auto started_h2 = provider::Provider::Start(over_h2);
    ASSERT_TRUE(started_h2.Ok()) << started_h2.Err().Text();
    h2_ = std::move(*started_h2).release();
    db_ = new testdb::Database("ai_stream");
    ASSERT_FALSE(db_->Err()) << db_->Err().Text();
    dir_ = ts::MakeTempDir();
    port_ = ts::FreePort();
    ts::WriteFile(dir_ + "/halvane.toml",
                  "[server]\nhost = \"127.0.0.1\"\nport = " + std::to_string(port_) +
                      "\n[database]\nhost = \"" + testdb::HostPort() + "\"\nname = \"" +
                      db_->Name() + "\"\nuser = \"root\"\nprefix = \"hvn_\"\n");
    // The providers' test certificates are trusted through the system store's variable.
    ca_file_ = dir_ + "/providers-ca.pem";
    ts::WriteFile(ca_file_, ts::ReadFile(provider_->CAFile()) + ts::ReadFile(h2_->CAFile()));
    proc_ = ts::Spawn(ts::HalvaneExe(), {}, dir_, {"SSL_CERT_FILE=" + ca_file_});
    std::string out;
    ASSERT_TRUE(ts::ReadUntil(proc_, "listen on", out, std::chrono::seconds(30))) << out;
    ASSERT_TRUE(ts::WaitForPort(port_, std::chrono::seconds(20)));
  }
  static void TearDownTestSuite() {
    // Anything the service printed (a sanitizer report, say) belongs in the test output.
    ts::Signal(proc_.pid, SIGTERM);
    std::string out, err;
    ts::Wait(proc_, &out, &err, std::chrono::seconds(10));
    std::cerr << out << err;
    delete db_;
    delete provider_;
    delete h2_;
  }

  // A service of its own, on its own port and folder, for a test that stops it or gives it
  // an environment of its own; it trusts the provider's certificate.
  struct OwnService {
    ts::Process proc;
    std::uint16_t port = 0;
    std::string dir;
    ~OwnService() { ts::Kill(proc); }
  };
  // db_host: the database's address, the test server's unless given; more_toml: sections
  // added to its configuration; one_loop: it runs on one processor, so with one event loop.
  static std::unique_ptr<OwnService> startOwnService(std::vector<std::string> env = {},
                                                     const std::string& db_host = "",
                                                     const std::string& more_toml = "",
                                                     bool one_loop = false) {
    auto s = std::make_unique<OwnService>();
    s->dir = ts::MakeTempDir();
    s->port = ts::FreePort();
    ts::WriteFile(s->dir + "/halvane.toml",
                  "[server]\nhost = \"127.0.0.1\"\nport = " + std::to_string(s->port) +
                      "\n[database]\nhost = \"" + (db_host.empty() ? testdb::HostPort() : db_host) +
                      "\"\nname = \"" + db_->Name() + "\"\nuser = \"root\"\nprefix = \"hvn_\"\n" +
                      more_toml);
    const bool own_trust = std::any_of(env.begin(), env.end(), [](const std::string& e) {
      return e.starts_with("SSL_CERT_FILE=");
    });
    if (!own_trust) env.push_back("SSL_CERT_FILE=" + ca_file_);
    if (one_loop) {
      // Any one of the processors this test may run on.
      cpu_set_t mine;
      CPU_ZERO(&mine);
      int cpu = 0;
      if (::sched_getaffinity(0, sizeof mine, &mine) == 0) {
        while (cpu < CPU_SETSIZE - 1 && !CPU_ISSET(cpu, &mine)) ++cpu;
      }
      s->proc =
          ts::Spawn("/usr/bin/taskset", {"-c", std::to_string(cpu), ts::HalvaneExe()}, s->dir, env);
    } else {
      s->proc = ts::Spawn(ts::HalvaneExe(), {}, s->dir, env);
    }
    std::string out;
    EXPECT_TRUE(ts::ReadUntil(s->proc, "listen on", out, std::chrono::seconds(30))) << out;
    EXPECT_TRUE(ts::WaitForPort(s->port, std::chrono::seconds(20)));
    return s;
  }

  // A provider answer that takes about a second, with usage 1, 2, 3.
  static common::Error addSteadyScript() {
    return provider_->AddScript(
        "steady", R"({"steps":[{"content":"one"},{"pause_ms":400},{"content":"two"},)"
                  R"({"pause_ms":400},{"content":"three"},{"usage":[1,2,3]},{"done":true}]})");
  }

  // A provider answer that takes about three seconds, with usage 1, 2, 3: long enough for a
  // test to act while it runs.
  static common::Error addLingeringScript() {
    return provider_->AddScript(
        "lingering", R"({"steps":[{"content":"one"},{"pause_ms":1500},{"content":"two"},)"
                     R"({"pause_ms":1500},{"content":"three"},{"usage":[1,2,3]},{"done":true}]})");
  }

  // Browsers, each asking for a stream on a connection of its own; query(i) is the i-th one's
  // query, signed here.
  using Browsers = std::vector<std::unique_ptr<ts::HttpConnection>>;
  static Browsers openStreams(std::uint16_t port, int n,
                              const std::function<std::string(int)>& query) {
    Browsers browsers;
    for (int i = 0; i < n; ++i) {
      browsers.push_back(std::make_unique<ts::HttpConnection>(port));
      browsers.back()->SendRaw("GET " + signedAI(query(i)) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    return browsers;
  }

  // Waits until the HTTP/1.1 provider has received `count` requests in all.
  static bool waitForProviderRequests(std::size_t count) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (provider_->Requests().size() < count && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return provider_->Requests().size() >= count;
  }

  // Points the provider of model 5 ("local-chat") at base_url.
  static void useProvider(const std::string& base_url, const std::string& key = "sk-local-0002") {
    ASSERT_FALSE(db_->Exec("UPDATE hvn_ai SET baseurl = '" + base_url + "', apikey = '" + key +
                           "' WHERE id = 2"));
  }
  static std::string logCount() { return db_->Scalar("SELECT COUNT(*) FROM hvn_ai_log"); }
  // The rows in the log once those of the streams that ended before have come: the row of a
  // stream cut before its row was in follows the end of its reply.
  static int settledLogCount() {
    using Clock = std::chrono::steady_clock;
    int rows = std::stoi(logCount());
    const auto until = Clock::now() + std::chrono::seconds(3);
    for (auto still_since = Clock::now(); Clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      const int now = std::stoi(logCount());
      if (now != rows) {
        rows = now;
        still_since = Clock::now();
      } else if (Clock::now() - still_since >= std::chrono::milliseconds(250)) {
        break;
      }
    }
    return rows;
  }
  static testdb::Database::Row lastLog() {
    auto rows = db_->Select(
        "SELECT adminid, aimid, model, pname, prompt, cip, prompt_tokens, completion_tokens, "
        "total_tokens, dtime > 0 FROM hvn_ai_log ORDER BY lid DESC LIMIT 1");
    return rows && !rows->empty() ? rows->front() : testdb::Database::Row{};
  }
  static std::string serviceLog() { return ts::ReadFile(dir_ + "/halvane.log"); }
  // The descriptors the service holds open, but for its connections to the database: the
  // session keeps a number of those open on purpose.
  static int serviceFds(pid_t pid = proc_.pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::set<std::string> database_sockets;
    const std::string db_port = testdb::HostPort().substr(testdb::HostPort().rfind(':') + 1);
    char hex_port[8];
    std::snprintf(hex_port, sizeof hex_port, "%04X", static_cast<unsigned>(std::stoi(db_port)));
    std::istringstream tcp(ts::ReadFile(proc + "/net/tcp"));
    for (std::string line; std::getline(tcp, line);) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
      fields >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (remote.size() > 5 && remote.substr(remote.size() - 4) == hex_port) {
        database_sockets.insert("socket:[" + inode + "]");
      }
    }
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(proc + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      std::error_code link_ec;
      auto target = std::filesystem::read_symlink(it->path(), link_ec);
      if (!link_ec && database_sockets.contains(target.string())) continue;
      ++n;
    }
    return n;
  }
  // Waits until the log table holds want rows.
  static bool waitForRows(int want, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::stoi(logCount()) < want && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::stoi(logCount()) >= want;
  }
  // Waits until the file at path holds text.
  static bool waitForText(const std::string& path, const std::string& text,
                          std::chrono::seconds limit = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (ts::ReadFile(path).find(text) == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ts::ReadFile(path).find(text) != std::string::npos;
  }
  static bool waitForFds(int at_most, std::chrono::seconds limit, pid_t pid = proc_.pid) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (serviceFds(pid) > at_most && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return serviceFds(pid) <= at_most;
  }

  static inline provider::Provider* provider_ = nullptr;
  static inline provider::Provider* h2_ = nullptr;  // the same scripts over HTTP/2
  static inline std::string ca_file_;               // both providers' test CAs
  static inline testdb::Database* db_ = nullptr;
  static inline std::string dir_;
  static inline std::uint16_t port_ = 0;
  static inline ts::Process proc_;
};

}  // namespace aitest
