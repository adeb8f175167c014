// The installer end to end: the real executable, started from a folder of its own (the
// configuration is written beside the executable), against the test MariaDB.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "controllers/middlewares/middlewares.hpp"
#include "db/testdb.hpp"
#include "models/models.hpp"
#include "support/http.hpp"

namespace {

namespace ts = testsupport;
namespace mw = controllers::middlewares;

// Ping signs with this key by default, so it has to equal the one stored in the site's rows. A
// difference would make the pings after an installation fail.
constexpr const char* kSiteKey = "site-ai-key-7f3a9c";  // tests/fixtures/site_rows.sql
// The same text is expected on the installation page and in the JSON of the database test.
constexpr const char* kInstalled = "已经安装，无需重复安装";

// The service in installer mode, run from a hard link of the executable in its own folder.
class Service {
 public:
  // config: the text of a halvane.toml written before the start; none by default (a fresh
  // unpacking: the defaults, with a port of the test's own on the command line).
  explicit Service(const std::function<std::string(std::uint16_t port)>& config = nullptr)
      : dir_(ts::MakeTempDir()), port_(ts::FreePort()) {
    // The link gives the executable a second path in the new folder, so each service writes its
    // configuration there and not beside the real one. A hard link needs both paths on one file
    // system; otherwise this call throws.
    std::filesystem::create_hard_link(ts::HalvaneExe(), dir_ + "/halvane");
    std::vector<std::string> args = {"server", "-p", std::to_string(port_)};
    // An empty function counts as false. With a configuration the port comes from the file, so the
    // -p argument is dropped.
    if (config) {
      ts::WriteFile(dir_ + "/halvane.toml", config(port_));
      args = {"server"};
    }
    proc_ = ts::Spawn(dir_ + "/halvane", args, dir_);
    // The port is tried only after the listen line was seen. `out_` keeps the text read so far,
    // which the token is taken from next, so this order matters.
    ok_ = ts::ReadUntil(proc_, "listen on", out_, std::chrono::seconds(30)) &&
          ts::WaitForPort(port_, std::chrono::seconds(20));
    token_ = ts::InstallerToken(out_);
    // A service that listens but printed no token is not usable for these tests, so it counts as
    // not started.
    ok_ = ok_ && !token_.empty();
  }
  // The process ends with the scope, also when a failed ASSERT leaves the test early.
  ~Service() { ts::Kill(proc_); }

  [[nodiscard]] bool Ok() const { return ok_; }
  [[nodiscard]] std::uint16_t Port() const { return port_; }
  [[nodiscard]] const std::string& Dir() const { return dir_; }
  // True for anything of that name, a folder included.
  [[nodiscard]] bool HasFile() const { return std::filesystem::exists(dir_ + "/halvane.toml"); }
  [[nodiscard]] std::string File() const { return ts::ReadFile(dir_ + "/halvane.toml"); }
  [[nodiscard]] std::string Log() const { return ts::ReadFile(dir_ + "/halvane.log"); }
  [[nodiscard]] const std::string& Token() const { return token_; }
  [[nodiscard]] const std::string& Printed() const { return out_; }

  // With the token, as the page sends it, unless the body names one itself.
  [[nodiscard]] ts::HttpReply Install(const std::string& body) const {
    // The search covers the whole body, so "token=" inside any value also stops the addition.
    // "dbname=x" is sent as "dbname=x&token=" followed by the token.
    return InstallRaw(body.find("token=") == std::string::npos ? body + "&token=" + token_ : body);
  }
  // Sends the body exactly as given, for the tests about a missing or wrong token.
  [[nodiscard]] ts::HttpReply InstallRaw(const std::string& body) const {
    ts::HttpConnection conn(port_);
    return conn.Request("POST", "/install", {"Content-Type: application/x-www-form-urlencoded"},
                        body);
  }
  // The query goes into the address unchanged, so the caller must have encoded special characters
  // already.
  [[nodiscard]] ts::HttpReply TestDB(const std::string& query) const {
    return ts::HttpGet(port_, "/api/testdb?" + query + "&token=" + token_);
  }
  // The signed ping: code 0 while a session is open. The key is empty until one was read.
  [[nodiscard]] std::string Ping(std::string_view key = kSiteKey) const {
    // Signed first and extended afterwards: the sign covers the timestamp alone.
    std::string q = "timestamp=" + std::to_string(std::time(nullptr));
    return ts::HttpGet(port_,
                       "/api/ping?" + q + "&sign=" + mw::SignWithKey(mw::BuildSignedQuery(q), key))
        .body;
  }

 private:
  std::string dir_;
  std::uint16_t port_;
  ts::Process proc_;
  std::string out_;
  std::string token_;
  // Stays false until the constructor has seen the listen line, the open port and a token; tests
  // assert Ok() before they use the service.
  bool ok_ = false;
};

// Passed to Service as a function, because the port is chosen only inside its constructor.
std::string loopbackConfig(std::uint16_t port) {
  return "[server]\nhost = \"127.0.0.1\"\nport = " + std::to_string(port) + "\n";
}

// `extra` comes last and starts with "&", so the database name ends at the next "&" or at the end
// of the query. The log check in the next test cuts the name out on that basis.
std::string testQuery(const std::string& db, const std::string& extra = "") {
  return "dbhost=" + testdb::HostPort() + "&dbuser=root&dbname=" + db + extra;
}

// All the cases run against one service, so each also shows that the failures before it left the
// installer working.
TEST(Installer, FailuresShowTheirPageAndLeaveTheServiceInInstallerMode) {
  testdb::Database site("install_fail");
  ASSERT_FALSE(site.Err()) << site.Err().Text();
  testdb::Database keyless("install_keyless");
  // The table stays and only the key's row goes, so connecting and reading succeed and the missing
  // key is the one cause left. Exec returns an error value; false means that there was none.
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
      // No listener takes these: the service would not start again, and the installer with it.
      {host + "&dbname=" + site.Name() + "&server_port=99999", "端口号错误"},
      {host + "&dbname=" + site.Name() + "&server_port=65536", "端口号错误"},
      {host + "&dbname=" + site.Name() + "&server_port=0", "端口号错误"},
      {host + "&dbname=" + site.Name() + "&server_port=-80", "端口号错误"},
      {host + "&dbname=nosuchdb", models::kConnectFailedText},
      {host + "&dbname=" + site.Name() + "&dbprefix=zz_", models::kSysconfigFailedText},
      {host + "&dbname=" + keyless.Name(), models::kAIKeyMissingText},
  };
  // The ports tried include 0 and 65536, the first values outside 1 to 65535 on either side.
  for (const Case& c : cases) {
    ts::HttpReply r = svc.Install(c.body);
    // A failed installation still answers 200, so only the text of the page tells it from a
    // success, which redirects with 302.
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_NE(r.body.find("初始化失败"), std::string::npos) << c.body;
    EXPECT_NE(r.body.find(std::string(c.error)), std::string::npos) << c.body << "\n" << r.body;
    // Checked after each case, so a file left behind is reported with the body that caused it.
    EXPECT_FALSE(svc.HasFile()) << c.body;
  }
  // The database test's failures, and its success, which leaves installer mode on too. The
  // page shows one text for several causes; the log names each.
  struct TestCase {
    std::string query;
    int code;
    std::string_view msg;
    std::string cause;  // in the log line of the failure
  } tests[] = {
      {testQuery(site.Name(), "&dbpwd=wrong"), -1, "连接MySQL数据库失败", "access_denied"},
      {"dbhost=127.0.0.1:1&dbuser=root&dbname=refusing", -1, "连接MySQL数据库失败", "refused"},
      {testQuery("nosuchdb"), -1, models::kConnectFailedText, "unknown_database"},
      {testQuery(keyless.Name()), -1, models::kAIKeyMissingText, "missing_rows"},
      {testQuery(site.Name(), "&dbprefix=zz_"), -1, models::kSysconfigFailedText, "missing_table"},
      {testQuery(site.Name()), 0, "成功连接到MySQL数据库", ""},
  };
  for (const TestCase& t : tests) {
    ts::HttpReply r = svc.TestDB(t.query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body,
              "{\"code\":" + std::to_string(t.code) + ",\"msg\":\"" + std::string(t.msg) + "\"}")
        << t.query;
  }
  // Read once all the requests have been answered, so one copy holds the lines of every failure.
  const std::string log = svc.Log();
  for (const TestCase& t : tests) {
    if (t.cause.empty()) continue;
    // The 7 skips "dbname=". From "dbname=x&dbprefix=zz_" this leaves "x&dbprefix=zz_", and the
    // cut at "&" below leaves "x". Without an "&" the whole rest is the name.
    const std::string database = t.query.substr(t.query.find("dbname=") + 7);
    // The host varies with the test server, so any text without a space will do. The prefix must
    // not be empty, although most of the queries name none, and the match has to stay within one
    // line.
    std::regex line("level=error msg=\"\\[数据库检查失败 cause=" + t.cause +
                    " host=[^ ]+ user=root database=" + database.substr(0, database.find('&')) +
                    " prefix=[a-z_]+ [^\n]+\\]\"");
    EXPECT_TRUE(std::regex_search(log, line)) << t.cause << "\n" << log;
  }
  // This was the password of the first test case; it must not appear anywhere in the log.
  EXPECT_EQ(log.find("wrong"), std::string::npos) << "a password in the log";
  EXPECT_NE(ts::HttpGet(svc.Port(), "/?token=" + svc.Token()).body.find("form1"),
            std::string::npos);
  // The ping is signed with the site's key and fails, since neither the failures nor the
  // successful database test left a session open.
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
  // The redirect is the sign of success.
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("location"), "/?install=1");
  const std::string want =
      "[server]\n  host = \"0.0.0.0\"\n  port = 8087\n\n[database]\n  host = \"" +
      testdb::HostPort() + "\"\n  name = \"" + site.Name() +
      "\"\n  user = \"root\"\n  pwd = \"\"\n  prefix = \"hvn_\"\n"
      "  language = \"utf8\"\n";
  EXPECT_EQ(svc.File(), want);
  // The mask keeps only the nine permission bits. Read and write for the owner alone is expected,
  // as the file holds the database password.
  EXPECT_EQ(std::filesystem::status(svc.Dir() + "/halvane.toml").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The session is open at once, without a restart.
  EXPECT_EQ(svc.Ping(), "{\"code\":0,\"msg\":\"success\"}");
  // The success message depends on the install=1 parameter, as the same page without it must not
  // show it. Neither request carries a token any more.
  EXPECT_NE(ts::HttpGet(svc.Port(), "/?install=1").body.find("初始化成功"), std::string::npos);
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
  // The password holds characters with a meaning of their own in a form body: &, #, +, a space and
  // %. The DROP in front clears a user left by a run that stopped before the end of this test.
  ASSERT_FALSE(testdb::ExecOnServer(
      "DROP USER IF EXISTS 'inst'@'%'; CREATE USER 'inst'@'%' IDENTIFIED BY 'p&a#s+s %';"
      "GRANT ALL ON *.* TO 'inst'@'%'"));
  {
    // The block ends this service before the next one starts.
    Service svc;
    ASSERT_TRUE(svc.Ok());
    // The page encodes the password; it reaches the server unchanged.
    EXPECT_EQ(svc.TestDB("dbhost=" + testdb::HostPort() +
                         "&dbuser=inst&dbpwd=p%26a%23s%2Bs%20%25"
                         "&dbname=" +
                         site.Name())
                  .body,
              "{\"code\":-1,\"msg\":\"" + std::string(models::kSysconfigFailedText) + "\"}")
        << "without a prefix of its own the test reads the keys with the current one, hvn_";
    // The same request with the prefix the tables really have succeeds.
    EXPECT_EQ(
        svc.TestDB("dbhost=" + testdb::HostPort() +
                   "&dbuser=inst&dbpwd=p%26a%23s%2Bs%20%25&dbprefix=site_&dbname=" + site.Name())
            .body,
        "{\"code\":0,\"msg\":\"成功连接到MySQL数据库\"}");
    ts::HttpReply r =
        svc.Install("dbhost=" + testdb::HostPort() +
                    "&dbuser=inst&dbpwd=p%26a%23s%2Bs%20%25&dbprefix=site_&dbname=" + site.Name());
    EXPECT_EQ(r.status, 302) << r.body;
    // The file holds the password decoded, as the server knows it, not as the form sent it.
    EXPECT_NE(svc.File().find("pwd = \"p&a#s+s %\""), std::string::npos) << svc.File();
  }
  {
    // A folder stands where the file should go: the session stays open, the page says so.
    Service svc;
    ASSERT_TRUE(svc.Ok());
    // Done after the start, so the service itself came up without a configuration. With a folder
    // of that name in place, no file can be opened or renamed onto it.
    std::filesystem::create_directories(svc.Dir() + "/halvane.toml/in-the-way");
    ts::HttpReply r =
        svc.Install("dbhost=" + testdb::HostPort() + "&dbprefix=site_&dbname=" + site.Name());
    EXPECT_NE(r.body.find("写入配置文件失败"), std::string::npos) << r.body;
    EXPECT_NE(ts::ReadFile(svc.Dir() + "/halvane.log").find("level=error"), std::string::npos);
    // The settings worked and only saving them failed, so the session just opened is kept.
    EXPECT_EQ(svc.Ping(), "{\"code\":0,\"msg\":\"success\"}");
  }
  ASSERT_FALSE(testdb::ExecOnServer("DROP USER 'inst'@'%'"));
}

TEST(Installer, OnlyTheHolderOfThePrintedTokenInstalls) {
  testdb::Database site("install_token");
  ASSERT_FALSE(site.Err()) << site.Err().Text();
  Service svc;
  ASSERT_TRUE(svc.Ok()) << svc.Printed();
  // The address is printed before the listen line and logged, a wildcard host as loopback.
  const std::string address =
      "http://127.0.0.1:" + std::to_string(svc.Port()) + "/?token=" + svc.Token();
  // rfind with position 0 can match only at the very start, so this tests that the output begins
  // with the address line.
  EXPECT_EQ(svc.Printed().rfind("[Halvane AI Assistant]v1.0.3 installer at " + address + "\n", 0),
            0u)
      << svc.Printed();
  EXPECT_NE(svc.Log().find("level=info msg=\"[安装地址：" + address + "]\""), std::string::npos)
      << svc.Log();
  // The temporary Service is a second process with its own folder and port; it lives until the end
  // of this statement.
  EXPECT_NE(Service().Token(), svc.Token()) << "every start makes a token of its own";

  const std::string settings = "dbhost=" + testdb::HostPort() + "&dbname=" + site.Name();
  const std::string wrong(32, 'a');
  // The requests are kept as functions and sent in the loop below. Their captures are references,
  // so `svc`, `settings` and `wrong` must outlive the table.
  struct Refused {
    std::string what;
    std::function<ts::HttpReply()> send;
  } refused[] = {
      {"GET /", [&] { return ts::HttpGet(svc.Port(), "/"); }},
      {"GET / with a wrong token", [&] { return ts::HttpGet(svc.Port(), "/?token=" + wrong); }},
      {"GET / with a prefix of the token",
       [&] { return ts::HttpGet(svc.Port(), "/?token=" + svc.Token().substr(0, 31)); }},
      {"POST /install", [&] { return svc.InstallRaw(settings); }},
      {"POST /install with a wrong token",
       [&] { return svc.InstallRaw(settings + "&token=" + wrong); }},
      {"GET /api/testdb", [&] { return ts::HttpGet(svc.Port(), "/api/testdb?" + settings); }},
      {"POST /api/testdb", [&] {
         ts::HttpConnection conn(svc.Port());
         return conn.Request("POST", "/api/testdb",
                             {"Content-Type: application/x-www-form-urlencoded"}, settings);
       }}};
  for (const Refused& r : refused) {
    ts::HttpReply reply = r.send();
    EXPECT_EQ(reply.status, 403) << r.what;
    // The refusal has to tell the owner where the token can be read: in the journal or in this
    // service's own log file.
    for (const std::string& text :
         {std::string("<title>需要安装令牌"), std::string("journalctl -u halvane"),
          svc.Dir() + "/halvane.log"}) {
      EXPECT_NE(reply.body.find(text), std::string::npos) << r.what << ": " << text;
    }
    // The page names the places but must not give the token away.
    EXPECT_EQ(reply.body.find(svc.Token()), std::string::npos) << r.what;
  }
  // None of the requests to /install above wrote anything, although their settings name a working
  // database.
  EXPECT_FALSE(svc.HasFile());
  // No request got as far as reading the site's key, so the key is still empty and the ping is
  // signed with an empty one. It fails for want of a session, not because of its signature.
  EXPECT_EQ(svc.Ping(""), "{\"code\":-1,\"msg\":\"fail\"}") << "still in installer mode";
  // The licence and the static files stay open.
  for (const char* path : {"/license", "/halvane/static/js/style.js"}) {
    EXPECT_EQ(ts::HttpGet(svc.Port(), path).status, 200) << path;
  }

  // The form carries the token on to the installation.
  ts::HttpReply page = ts::HttpGet(svc.Port(), "/?token=" + svc.Token());
  EXPECT_EQ(page.status, 200);
  // Without this hidden field the form would post no token and be refused like the cases above.
  EXPECT_NE(page.body.find("<input type=\"hidden\" name=\"token\" value=\"" + svc.Token() + "\">"),
            std::string::npos)
      << page.body;
  // InstallRaw adds nothing, so the token in this body is the one that decides, with the same
  // settings that were refused before.
  EXPECT_EQ(svc.InstallRaw(settings + "&token=" + svc.Token()).status, 302);
  EXPECT_EQ(svc.Ping(), "{\"code\":0,\"msg\":\"success\"}");
}

TEST(Installer, ListenFieldsLeftEmptyKeepTheConfiguredAddress) {
  testdb::Database site("install_listen");
  ASSERT_FALSE(site.Err()) << site.Err().Text();
  struct Case {
    std::string fields;
    // Takes the port because each case starts a service on a port of its own, unknown when the
    // table is built.
    std::function<std::string(std::uint16_t port)> want;  // the [server] lines written
  } cases[] = {
      {"&server_host=&server_port=",
       [](std::uint16_t port) {
         return "[server]\n  host = \"127.0.0.1\"\n  port = " + std::to_string(port) + "\n";
       }},
      {"&server_port=9123",
       [](std::uint16_t) {
         return std::string("[server]\n  host = \"127.0.0.1\"\n  port = 9123\n");
       }},
      {"&server_host=0.0.0.0&server_port=",
       [](std::uint16_t port) {
         return "[server]\n  host = \"0.0.0.0\"\n  port = " + std::to_string(port) + "\n";
       }},
  };
  // A service can be installed only once, so each case needs a fresh one; they can share the
  // database.
  for (const Case& c : cases) {
    Service svc(loopbackConfig);
    ASSERT_TRUE(svc.Ok()) << svc.Printed();
    ts::HttpReply r =
        svc.Install("dbhost=" + testdb::HostPort() + "&dbname=" + site.Name() + c.fields);
    EXPECT_EQ(r.status, 302) << c.fields << ": " << r.body;
    // Only the beginning of the file is compared, so the [database] part may hold anything.
    EXPECT_EQ(svc.File().rfind(c.want(svc.Port()), 0), 0u) << c.fields << ": " << svc.File();
  }
}

TEST(Installer, TheCheckReadsTheKeysUnderThePrefixItIsGiven) {
  testdb::Database site("install_checkprefix", testdb::Options{.prefix = "site_"});
  ASSERT_FALSE(site.Err()) << site.Err().Text();
  // A configuration with [server] only: its prefix is empty.
  Service svc(loopbackConfig);
  ASSERT_TRUE(svc.Ok()) << svc.Printed();
  // This check runs first on purpose: the next one names no prefix and must fail, which shows that
  // site_ was used for this request only and not kept.
  EXPECT_EQ(svc.TestDB(testQuery(site.Name(), "&dbprefix=site_")).body,
            "{\"code\":0,\"msg\":\"成功连接到MySQL数据库\"}");
  EXPECT_EQ(svc.TestDB(testQuery(site.Name())).body,
            "{\"code\":-1,\"msg\":\"" + std::string(models::kSysconfigFailedText) + "\"}");
  EXPECT_NE(svc.Log().find("cause=missing_table"), std::string::npos) << svc.Log();
  // The successful check loaded the site's key, and left no session.
  EXPECT_EQ(svc.Ping(), "{\"code\":-1,\"msg\":\"fail\"}");
}

// Whichever request comes first, the installation must succeed and its session must survive the
// database test.
TEST(Installer, ATestAndAnInstallationAtOnceEndInstalled) {
  testdb::Database site("install_race");
  ASSERT_FALSE(site.Err()) << site.Err().Text();
  // The order in which the two requests meet differs from run to run, so several rounds are
  // played, each on a new service because an installation works only once.
  for (int round = 0; round < 6; ++round) {
    Service svc;
    ASSERT_TRUE(svc.Ok());
    // The async policy gives each request its own thread. A deferred one would run only at get(),
    // one after the other, and nothing would overlap.
    auto test = std::async(std::launch::async, [&] { return svc.TestDB(testQuery(site.Name())); });
    auto install = std::async(std::launch::async, [&] {
      return svc.Install("dbhost=" + testdb::HostPort() + "&dbname=" + site.Name());
    });
    EXPECT_EQ(install.get().status, 302) << round;
    // Its answer is not checked, as it depends on which request came first. Waiting for it
    // matters: the ping must come after both have ended.
    test.get();
    EXPECT_EQ(svc.Ping(), "{\"code\":0,\"msg\":\"success\"}") << round;
  }
}

TEST(Installer, AHangingDatabaseTestHoldsUpNoOneElse) {
  // The database test can connect here but gets no answer, so it keeps waiting until the listener
  // is closed.
  ts::SilentListener database;
  ASSERT_NE(database.Port(), 0);
  Service svc;
  ASSERT_TRUE(svc.Ok());
  auto hanging = std::async(std::launch::async, [&] {
    return svc.TestDB("dbhost=127.0.0.1:" + std::to_string(database.Port()) + "&dbname=x");
  });
  // Gives the request time to reach the listener, so that the pages below are asked for while it
  // waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (const std::string& path : {"/?token=" + svc.Token(), std::string("/license"),
                                  std::string("/halvane/static/js/style.js")}) {
    EXPECT_EQ(ts::HttpGet(svc.Port(), path).status, 200) << path;
  }
  // Signed with an empty key, since this service has not read one.
  EXPECT_EQ(svc.Ping(""), "{\"code\":-1,\"msg\":\"fail\"}");
  // A wait of zero only looks at the state: the test is still waiting after the pages were served,
  // so they did not simply come after it.
  EXPECT_EQ(hanging.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // Must come before get(), which would otherwise block for as long as the database test goes on
  // waiting.
  database.Close();  // the waiting connection is reset
  EXPECT_EQ(hanging.get().body, "{\"code\":-1,\"msg\":\"连接MySQL数据库失败\"}");
}

}  // namespace
