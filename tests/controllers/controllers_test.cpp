// The application's routes, headers and embedded files, through the real executable.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>

#include "support/http.hpp"

namespace {

namespace ts = testsupport;

// Writes two lower-case hex digits for each digest byte, so 0x0a becomes "0a" and the 16 bytes of
// an MD5 become 32 characters.
std::string MD5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  std::string out;
  // Room for the two digits and the terminating zero that snprintf adds.
  char buf[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", digest[i]);
    out += buf;
  }
  return out;
}

// One process serves all the tests of this suite, started with an empty database name. They rely
// on it staying in installer mode, so a test that installed successfully here would break the
// others.
class Pages : public ::testing::Test {
 protected:
  // The steps depend on each other: the port goes into the configuration, the configuration must
  // exist before the spawn, and the token is taken from the output collected while waiting for the
  // listen line.
  static void SetUpTestSuite() {
    dir_ = ts::MakeTempDir();
    port_ = ts::FreePort();
    ts::WriteFile(dir_ + "/halvane.toml",
                  "[server]\nhost = \"127.0.0.1\"\nport = " + std::to_string(port_) +
                      "\n[database]\nhost = \"localhost\"\nname = \"\"\n");
    proc_ = ts::Spawn(ts::HalvaneExe(), {}, dir_);
    std::string out;
    ASSERT_TRUE(ts::ReadUntil(proc_, "listen on", out, std::chrono::seconds(20))) << out;
    ASSERT_TRUE(ts::WaitForPort(port_, std::chrono::seconds(20)));
    token_ = ts::InstallerToken(out);
    ASSERT_FALSE(token_.empty()) << out;
  }
  static void TearDownTestSuite() { ts::Kill(proc_); }

  // `what` only labels a failure with the request it belongs to.
  static void expectCommonHeaders(const ts::HttpReply& r, const std::string& what) {
    EXPECT_EQ(r.Header("server"), "Halvane") << what;
    EXPECT_EQ(r.Header("powered-by"), "Halvane") << what;
  }

  static inline std::string dir_;
  static inline std::uint16_t port_ = 0;
  static inline ts::Process proc_;
  static inline std::string token_;  // the installer's, as printed at start
};

TEST_F(Pages, InstallerModeShowsTheInstallationPage) {
  ts::HttpReply r = ts::HttpGet(port_, "/?token=" + token_);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8");
  expectCommonHeaders(r, "/");
  for (const char* text :
       {"<title>初始化Halvane智能助手服务 v1.0.3</title>", "初始化Halvane智能助手服务v1.0.3",
        "action=\"/install\"", "id=\"btnCheckConnect\"", "name=\"dbprefix\"",
        "《Halvane 智能助手许可协议》", "/halvane/static/css/basic.css"}) {
    EXPECT_NE(r.body.find(text), std::string::npos) << text;
  }
  // HEAD must announce the length of the page that GET has just returned while sending no body, so
  // this part needs the reply `r` from above.
  ts::HttpConnection conn(port_);
  ts::HttpReply head = conn.Request("HEAD", "/?token=" + token_);
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(head.Header("content-length"), std::to_string(r.body.size()));
}

TEST_F(Pages, WithoutTheTokenTheHomePageSaysWhereItIsPrinted) {
  // No token, an empty one, the right one with a character too many, and the right one under a
  // capitalised name: the value must match in full and the parameter name in its exact case.
  for (const std::string& target : {std::string("/"), std::string("/?token="),
                                    "/?token=" + token_ + "0", "/?Token=" + token_}) {
    ts::HttpReply r = ts::HttpGet(port_, target);
    EXPECT_EQ(r.status, 403) << target;
    EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8");
    expectCommonHeaders(r, target);
    EXPECT_NE(r.body.find("<title>需要安装令牌 - Halvane智能助手服务 v1.0.3</title>"),
              std::string::npos)
        << target;
    // The refusal page must not carry the installation form.
    EXPECT_EQ(r.body.find("form1"), std::string::npos) << target;
  }
}

TEST_F(Pages, LicenseAnyCaseAndTrailingSlash) {
  for (const char* target : {"/license", "/license/", "/LICENSE"}) {
    ts::HttpReply r = ts::HttpGet(port_, target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_NE(r.body.find("<title>许可协议 - Halvane智能助手服务 v1.0.3</title>"),
              std::string::npos);
  }
}

TEST_F(Pages, StaticFilesAndTheirFailures) {
  // An empty `type` means that the content type of that reply is not checked.
  struct Case {
    std::string method, target;
    int status;
    std::string type;
  } cases[] = {
      {"GET", "/halvane/static/js/style.js", 200, "text/javascript; charset=utf-8"},
      {"GET", "/halvane/static/css/bootstrap.min.css", 200, "text/css; charset=utf-8"},
      {"GET", "/halvane/static/font/fonts/fontawesome-webfont.woff2", 200, "font/woff2"},
      {"GET", "/halvane/static/img/logo.png", 200, "image/png"},
      {"HEAD", "/halvane/static/js/jquery.min.js", 200, "text/javascript; charset=utf-8"},
      {"GET", "/halvane/static/missing.css", 404, ""},
      {"GET", "/halvane/static/js/", 403, ""},
      {"POST", "/halvane/static/css/basic.css", 404, ""},
      {"GET", "/halvane/static/../templates/home.htm", 404, ""},
  };
  // Each case has a connection of its own, so one reply cannot affect the next. A folder answers
  // 403, while POST to a stylesheet and a path climbing out with ".." answer 404 like a missing
  // file.
  for (const Case& c : cases) {
    ts::HttpConnection conn(port_);
    ts::HttpReply r = conn.Request(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    expectCommonHeaders(r, c.target);
    if (!c.type.empty()) {
      EXPECT_EQ(r.Header("content-type"), c.type) << c.target;
    }
  }
  EXPECT_EQ(ts::HttpGet(port_, "/halvane/static/missing.css").body,
            "Cannot GET /halvane/static/missing.css");
}

TEST_F(Pages, PingWithoutASessionFails) {
  // No database: the key is empty, so the digest of the query alone signs it.
  std::string t = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  // The digest covers only this text, "timestamp=1700000000" for example; the sign is appended
  // afterwards and is not part of what it signs.
  std::string q = "timestamp=" + t;
  ts::HttpReply r = ts::HttpGet(port_, "/api/ping?" + q + "&sign=" + MD5Hex(q));
  EXPECT_EQ(r.body, R"({"code":-1,"msg":"fail"})");
}

TEST_F(Pages, PreflightNeverReachesARoute) {
  ts::HttpConnection conn(port_);
  // The sign is a junk value, and the reply is still 204: a preflight is answered without the
  // signature being judged.
  ts::HttpReply r = conn.Request("OPTIONS", "/ai?sign=x",
                                 {"Origin: http://site", "Access-Control-Request-Method: GET"});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.Header("access-control-allow-origin"), "*");
  expectCommonHeaders(r, "preflight");
}

}  // namespace
