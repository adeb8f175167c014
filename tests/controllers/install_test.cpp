// The installer end to end: the real executable, started from a folder of its own (the
// configuration is written beside the executable), against the test MariaDB.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "controllers/middlewares/middlewares.hpp"
#include "db/testdb.hpp"
#include "models/models.hpp"
#include "support/http.hpp"

namespace {

namespace ts = testsupport;
namespace mw = controllers::middlewares;

// The default key of Ping. It must equal the one in the fixture rows, which the service reads once
// it has opened such a database.
constexpr const char* kSiteKey = "site-ai-key-7f3a9c";  // tests/fixtures/site_rows.sql
// The same text is expected in the page of a repeated installation and in the JSON reply of a
// database test made after it.
constexpr const char* kInstalled = "已经安装，无需重复安装";

// The service in installer mode, run from a hard link of the executable in its own folder.
class Service {
 public:
  Service() : dir_(ts::MakeTempDir()), port_(ts::FreePort()) {
    // The configuration goes beside the executable, so a link in a new folder keeps each Service
    // apart from the others and from the build folder. A hard link cannot cross file systems; if
    // the temporary folder is on another one, this call throws.
    std::filesystem::create_hard_link(ts::HalvaneExe(), dir_ + "/halvane");
    // A fresh unpacking: no configuration file, the defaults and a port of the test's own.
    proc_ = ts::Spawn(dir_ + "/halvane", {"server", "-p", std::to_string(port_)}, dir_);
    std::string out;
    // ASSERT macros cannot be used in a constructor, so the result is kept for the test to check
    // through Ok(). The port is tried only after the line has appeared.
    ok_ = ts::ReadUntil(proc_, "listen on", out, std::chrono::seconds(30)) &&
          ts::WaitForPort(port_, std::chrono::seconds(20));
  }
  // Runs also when a failed ASSERT leaves the test early, so no service outlives its test.
  ~Service() { ts::Kill(proc_); }

  [[nodiscard]] bool Ok() const { return ok_; }
  [[nodiscard]] std::uint16_t Port() const { return port_; }
  [[nodiscard]] const std::string& Dir() const { return dir_; }
  // True for a folder of that name too, not just for a regular file.
  [[nodiscard]] bool HasFile() const { return std::filesystem::exists(dir_ + "/halvane.toml"); }
  [[nodiscard]] std::string File() const { return ts::ReadFile(dir_ + "/halvane.toml"); }

  // The body is sent as it stands, so the caller must percent-encode special characters. A
  // redirect is not followed: the tests see the 302 itself.
  [[nodiscard]] ts::HttpReply Install(const std::string& body) const {
    ts::HttpConnection conn(port_);
    return conn.Request("POST", "/install", {"Content-Type: application/x-www-form-urlencoded"},
                        body);
  }
  [[nodiscard]] ts::HttpReply TestDB(const std::string& query) const {
    return ts::HttpGet(port_, "/api/testdb?" + query);
  }
  // The signed ping: code 0 while a session is open. The key is empty until one was read.
  [[nodiscard]] std::string Ping(std::string_view key = kSiteKey) const {
    // A fresh timestamp for each call, because the service refuses expired ones.
    std::string q = "timestamp=" + std::to_string(std::time(nullptr));
    return ts::HttpGet(port_,
                       "/api/ping?" + q + "&sign=" + mw::SignWithKey(mw::BuildSignedQuery(q), key))
        .body;
  }

 private:
  std::string dir_;
  std::uint16_t port_;
  ts::Process proc_;
  bool ok_ = false;
};

// extra is appended unchanged and has to start with "&", as in "&dbpwd=wrong".
std::string testQuery(const std::string& db, const std::string& extra = "") {
  return "dbhost=" + testdb::HostPort() + "&dbuser=root&dbname=" + db + extra;
}

// All cases run against one service, so each also shows that the failures before it left the
// installer usable. The order of the database tests matters to the ping at the end.
TEST(Installer, FailuresShowTheirPageAndLeaveTheServiceInInstallerMode) {
  testdb::Database site("install_fail");
  ASSERT_FALSE(site.Err()) << site.Err().Text();
  testdb::Database keyless("install_keyless");
  // The table stays and only the key's row goes, which separates a missing key from an unreadable
  // table.
  ASSERT_FALSE(keyless.Exec("DELETE FROM hvn_sysconfig WHERE varname = 'cfg_ai_apikey'"));
  Service svc;
  ASSERT_TRUE(svc.Ok());
  const std::string host = "dbhost=" + testdb::HostPort();
  struct Case {
    std::string body;
    std::string_view error;
  } cases[] = {
      {host + "&dbname=" + site.Name() + "&server_port=abc", "端口号错误"},
      {host + "&dbname=" + site.Name() + "&server_port=1.5", "端口号错误"},
      {host + "&dbname=nosuchdb", models::kConnectFailedText},
      {host + "&dbname=" + site.Name() + "&dbprefix=zz_", models::kSysconfigFailedText},
      {host + "&dbname=" + keyless.Name(), models::kAIKeyMissingText},
  };
  // A failed installation still answers 200 with a page; only a successful one redirects. The file
  // is checked after every case, so nothing may be written before all checks have passed.
  for (const Case& c : cases) {
    ts::HttpReply r = svc.Install(c.body);
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_NE(r.body.find("初始化失败"), std::string::npos) << c.body;
    EXPECT_NE(r.body.find(std::string(c.error)), std::string::npos) << c.body << "\n" << r.body;
    EXPECT_FALSE(svc.HasFile()) << c.body;
  }
  // The database test's failures, and its success, which leaves installer mode on too.
  struct TestCase {
    std::string query;
    int code;
    std::string_view msg;
  } tests[] = {
      {testQuery(site.Name(), "&dbpwd=wrong"), -1, "连接MySQL数据库失败"},
      {"dbhost=127.0.0.1:1&dbuser=root&dbname=x", -1, "连接MySQL数据库失败"},
      {testQuery("nosuchdb"), -1, models::kConnectFailedText},
      {testQuery(keyless.Name()), -1, models::kAIKeyMissingText},
      {testQuery(site.Name()), 0, "成功连接到MySQL数据库"},
  };
  // The replies tell two failures apart: the server cannot be reached or refuses the login, or the
  // login works but the database does not exist. The whole body is compared, so the order of the
  // fields counts too.
  for (const TestCase& t : tests) {
    ts::HttpReply r = svc.TestDB(t.query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body,
              "{\"code\":" + std::to_string(t.code) + ",\"msg\":\"" + std::string(t.msg) + "\"}")
        << t.query;
  }
  // form1 belongs to the installation page, so finding it shows that the successful database test
  // did not switch the service over.
  EXPECT_NE(ts::HttpGet(svc.Port(), "/").body.find("form1"), std::string::npos);
  // Signed with the site key, because the last database test succeeded and so has read it. The
  // reply is still a failure, as that test opens no lasting session.
  EXPECT_EQ(svc.Ping(), "{\"code\":-1,\"msg\":\"fail\"}");
}

TEST(Installer, InstallsOnceWritesTheFileAndRefusesASecondTime) {
  testdb::Database site("install_ok");
  ASSERT_FALSE(site.Err()) << site.Err().Text();
  Service svc;
  ASSERT_TRUE(svc.Ok());
  // Every other field empty: the defaults.
  ts::HttpReply r = svc.Install("dbhost=" + testdb::HostPort() + "&dbname=" + site.Name() +
                                "&dbuser=&dbpwd=&dbprefix=&server_host=&server_port=");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("location"), "/?install=1");
  const std::string want =
      "[server]\n  host = \"0.0.0.0\"\n  port = 8087\n\n[database]\n  host = \"" +
      testdb::HostPort() + "\"\n  name = \"" + site.Name() +
      "\"\n  user = \"root\"\n  pwd = \"\"\n  prefix = \"hvn_\"\n"
      "  language = \"utf8\"\n";
  EXPECT_EQ(svc.File(), want);
  // The mask keeps the nine read, write and execute bits. Only the owner's read and write may be
  // set (0600), since the file holds the database password.
  EXPECT_EQ(std::filesystem::status(svc.Dir() + "/halvane.toml").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The running process already uses the new session. It still answers on the port of its command
  // line, although the file now says 8087.
  EXPECT_EQ(svc.Ping(), "{\"code\":0,\"msg\":\"success\"}");
  EXPECT_NE(ts::HttpGet(svc.Port(), "/?install=1").body.find("初始化成功"), std::string::npos);
  // The message depends on the query parameter, not on the state of the service, so the plain page
  // does not show it.
  EXPECT_EQ(ts::HttpGet(svc.Port(), "/").body.find("初始化成功"), std::string::npos);

  // Installed: a second installation and a database test change nothing.
  r = svc.Install("dbhost=" + testdb::HostPort() + "&dbname=" + site.Name() + "&server_port=1");
  EXPECT_NE(r.body.find(kInstalled), std::string::npos);
  EXPECT_EQ(svc.TestDB(testQuery(site.Name())).body,
            std::string("{\"code\":-1,\"msg\":\"") + kInstalled + "\"}");
  EXPECT_EQ(svc.File(), want);
  EXPECT_EQ(svc.Ping(), "{\"code\":0,\"msg\":\"success\"}");
}

TEST(Installer, PrefixesPasswordsAndAFileThatCannotBeWritten) {
  testdb::Database site("install_prefix", testdb::Options{.prefix = "site_"});
  ASSERT_FALSE(site.Err()) << site.Err().Text();
  // The account belongs to the server, not to the test database, so one left by an aborted run is
  // dropped first. Its password is made of characters with a meaning in form data: "&" separates
  // fields, "+" stands for a space and "%" starts an escape.
  ASSERT_FALSE(testdb::ExecOnServer(
      "DROP USER IF EXISTS 'inst'@'%'; CREATE USER 'inst'@'%' IDENTIFIED BY 'p&a#s+s %';"
      "GRANT ALL ON *.* TO 'inst'@'%'"));
  {
    Service svc;
    ASSERT_TRUE(svc.Ok());
    // The page encodes the password; it reaches the server unchanged.
    EXPECT_EQ(svc.TestDB("dbhost=" + testdb::HostPort() +
                         "&dbuser=inst&dbpwd=p%26a%23s%2Bs%20%25"
                         "&dbname=" +
                         site.Name())
                  .body,
              "{\"code\":-1,\"msg\":\"" + std::string(models::kSysconfigFailedText) + "\"}")
        << "the test reads the keys with the current prefix, hvn_";
    // Decoding turns p%26a%23s%2Bs%20%25 into "p&a#s+s %". The login proves that the server
    // received exactly that, and the file must hold the same text, not the encoded form.
    ts::HttpReply r =
        svc.Install("dbhost=" + testdb::HostPort() +
                    "&dbuser=inst&dbpwd=p%26a%23s%2Bs%20%25&dbprefix=site_&dbname=" + site.Name());
    EXPECT_EQ(r.status, 302) << r.body;
    EXPECT_NE(svc.File().find("pwd = \"p&a#s+s %\""), std::string::npos) << svc.File();
  }
  {
    // A folder stands where the file should go: the session stays open, the page says so.
    Service svc;
    ASSERT_TRUE(svc.Ok());
    // Created after the start, so the service came up without it. The inner folder keeps the outer
    // one from being empty, so a plain remove could not clear the way either.
    std::filesystem::create_directories(svc.Dir() + "/halvane.toml/in-the-way");
    ts::HttpReply r =
        svc.Install("dbhost=" + testdb::HostPort() + "&dbprefix=site_&dbname=" + site.Name());
    EXPECT_NE(r.body.find("写入配置文件失败"), std::string::npos) << r.body;
    EXPECT_NE(ts::ReadFile(svc.Dir() + "/halvane.log").find("level=error"), std::string::npos);
    // The session is opened before the file is written, and the failed write does not close it
    // again.
    EXPECT_EQ(svc.Ping(), "{\"code\":0,\"msg\":\"success\"}");
  }
  ASSERT_FALSE(testdb::ExecOnServer("DROP USER 'inst'@'%'"));
}

TEST(Installer, ATestAndAnInstallationAtOnceEndInstalled) {
  testdb::Database site("install_race");
  ASSERT_FALSE(site.Err()) << site.Err().Text();
  // The outcome depends on timing, so the race is run six times. Each round needs a new service,
  // because an installed one refuses to install again.
  for (int round = 0; round < 6; ++round) {
    Service svc;
    ASSERT_TRUE(svc.Ok());
    // Both futures are declared after svc and waited for within the round, so the service outlives
    // the two requests that refer to it.
    auto test = std::async(std::launch::async, [&] { return svc.TestDB(testQuery(site.Name())); });
    auto install = std::async(std::launch::async, [&] {
      return svc.Install("dbhost=" + testdb::HostPort() + "&dbname=" + site.Name());
    });
    EXPECT_EQ(install.get().status, 302) << round;
    // The test may run before or after the installation, so its reply is not checked. Waiting for
    // it matters all the same: the ping must look at the state after both have ended.
    test.get();
    EXPECT_EQ(svc.Ping(), "{\"code\":0,\"msg\":\"success\"}") << round;
  }
}

TEST(Installer, AHangingDatabaseTestHoldsUpNoOneElse) {
  // Takes connections but sends nothing. In the MySQL protocol the server speaks first, so the
  // client waits for a greeting that does not come.
  ts::SilentListener database;
  ASSERT_NE(database.Port(), 0);
  Service svc;
  ASSERT_TRUE(svc.Ok());
  auto hanging = std::async(std::launch::async, [&] {
    return svc.TestDB("dbhost=127.0.0.1:" + std::to_string(database.Port()) + "&dbname=x");
  });
  // Gives the request time to reach the service and get stuck in its connection attempt before the
  // other pages are asked for.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (const char* path : {"/", "/license", "/halvane/static/js/style.js"}) {
    EXPECT_EQ(ts::HttpGet(svc.Port(), path).status, 200) << path;
  }
  // No key has been read in this service, so the ping is signed with the empty one.
  EXPECT_EQ(svc.Ping(""), "{\"code\":-1,\"msg\":\"fail\"}");
  // The database test is still waiting here, which proves that the replies above came while it
  // hung. std::launch::async is needed for this: a deferred call would report another status.
  EXPECT_EQ(hanging.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  database.Close();  // the waiting connection is reset
  EXPECT_EQ(hanging.get().body, "{\"code\":-1,\"msg\":\"连接MySQL数据库失败\"}");
}

}  // namespace
