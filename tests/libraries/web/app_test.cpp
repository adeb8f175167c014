// The HTTP layer on loopback, spoken to over raw sockets.
#include "web/app.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/http.hpp"

namespace {

using testsupport::HttpConnection;
using testsupport::HttpGet;
using testsupport::HttpReply;

// Larger than the socket buffers, so that the reply has to wait for room on the way;
// no byte repeats at a short period, so a wrong offset shows.
const std::string kBig = [] {
  std::string s(4u << 20, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return s;
}();

const web::EmbeddedFile kFiles[] = {
    {"static/big.bin", kBig},
    {"static/css/a.css", "body{}"},
    {"static/js/b.js", "var b;"},
    {"templates/page.htm", "<p>{{Name}}</p>{{#Flag}}on{{/Flag}}"},
};

web::asio::awaitable<void> hello(web::Context& ctx) {
  ctx.String(200, "hello " + ctx.Query("name"));
  co_return;
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fs = std::make_shared<const web::EmbeddedFS>(kFiles);
    app_.SetViews(std::make_shared<const web::Views>(fs, ".htm", false));
    app_.Use([](web::Context& ctx) -> web::asio::awaitable<void> {
      ctx.SetHeader("Server", "T");
      co_return;
    });
    app_.Use(web::CORS());
    app_.Use(web::StaticFiles("/assets", fs));
    app_.Get("/Hello", {hello});
    app_.Post("/echo", {[](web::Context& ctx) -> web::asio::awaitable<void> {
      ctx.String(200, ctx.FormValue("body"));
      co_return;
    }});
    app_.Get("/page", {[](web::Context& ctx) -> web::asio::awaitable<void> {
      ctx.Render("templates/page", {{"Name", std::string("<b>&")}, {"Flag", true}});
      co_return;
    }});
    app_.Get("/missing-view", {[](web::Context& ctx) -> web::asio::awaitable<void> {
      ctx.Render("templates/nope", {});
      co_return;
    }});
    app_.Get("/json", {[](web::Context& ctx) -> web::asio::awaitable<void> {
      ctx.JSON(200, {{"msg", std::string("<ok>")}, {"code", std::int64_t{0}}});
      co_return;
    }});
    app_.Get("/guarded", {[](web::Context& ctx) -> web::asio::awaitable<void> {
                            if (ctx.Query("pass").empty()) {
                              ctx.JSON(401, {{"code", std::int64_t{401}}});
                              ctx.Abort();
                            }
                            co_return;
                          },
                          hello});
    app_.Get("/stream", {[](web::Context& ctx) -> web::asio::awaitable<void> {
      ctx.SetHeader("Content-Type", "text/event-stream");
      ctx.Stream([](web::StreamWriter& w) -> web::asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
          web::asio::steady_timer t(w.Executor(), std::chrono::milliseconds(5));
          co_await t.async_wait(web::asio::use_awaitable);
          co_await w.Write("data: " + std::to_string(i) + "\n\n");
        }
      });
      co_return;
    }});
    auto port = app_.Start("127.0.0.1:0");
    ASSERT_TRUE(port) << port.Err().Text();
    port_ = *port;
  }

  web::App app_{web::AppSettings{4096, 4u << 20, 2}};
  std::uint16_t port_ = 0;
};

TEST_F(AppTest, RoutingIsCaseInsensitiveAndIgnoresTrailingSlashes) {
  for (const char* target : {"/hello?name=a", "/HELLO?name=a", "/hello/?name=a", "/hello//?name=a"}) {
    HttpReply r = HttpGet(port_, target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body, "hello a") << target;
    EXPECT_EQ(r.Header("server"), "T");
  }
}

TEST_F(AppTest, NotFoundMethodNotAllowedAndHead) {
  HttpReply r = HttpGet(port_, "/nothing/here?x=1");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "Cannot GET /nothing/here");
  EXPECT_EQ(r.Header("server"), "T");

  HttpConnection conn(port_);
  r = conn.Request("POST", "/hello");
  EXPECT_EQ(r.status, 405);
  r = conn.Request("HEAD", "/hello?name=b");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-length"), "7");
  EXPECT_TRUE(r.body.empty());
  r = conn.Request("GET", "/hello?name=c");  // the same connection is kept alive
  EXPECT_EQ(r.body, "hello c");
}

TEST_F(AppTest, StaticFiles) {
  HttpReply r = HttpGet(port_, "/assets/static/css/a.css");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "body{}");
  EXPECT_EQ(r.Header("content-type"), "text/css; charset=utf-8");
  EXPECT_EQ(r.Header("server"), "T");
  EXPECT_EQ(HttpGet(port_, "/ASSETS/static/js/b.js/").status, 200);
  EXPECT_EQ(HttpGet(port_, "/assets/static/js/").status, 403);
  EXPECT_EQ(HttpGet(port_, "/assets").status, 403);
  for (const char* target : {"/assets/static/missing.css", "/assets/static/../static/css/a.css",
                             "/assets/static%2Fcss%2Fa.css", "/assets/static/css/a.css%00",
                             "/assets/../../etc/passwd", "/assetsx/static/css/a.css"}) {
    r = HttpGet(port_, target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body.rfind("Cannot GET ", 0), 0u) << target;
  }
  HttpConnection conn(port_);
  r = conn.Request("POST", "/assets/static/css/a.css");
  EXPECT_EQ(r.status, 404);
}

TEST_F(AppTest, LargeStaticFileKeepsTheConnectionAndHeadSendsNoBody) {
  HttpConnection conn(port_);
  HttpReply r = conn.Request("GET", "/assets/static/big.bin");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-length"), std::to_string(kBig.size()));
  EXPECT_TRUE(r.body == kBig) << "body of " << r.body.size() << " bytes differs";
  EXPECT_EQ(conn.Request("GET", "/assets/static/css/a.css").body, "body{}");
  r = conn.Request("HEAD", "/assets/static/big.bin");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-length"), std::to_string(kBig.size()));
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(conn.Request("GET", "/assets/static/js/b.js").body, "var b;");
}

TEST_F(AppTest, ClientGoneInTheMiddleOfAFile) {
  for (int i = 0; i < 3; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string request = "GET /assets/static/big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    char first[1024];
    EXPECT_GT(::recv(fd, first, sizeof first, 0), 0);  // the body has started
    ::close(fd);  // unread bytes: the server meets a reset in the middle of the file
  }
  HttpReply r = HttpGet(port_, "/assets/static/big.bin");
  EXPECT_TRUE(r.body == kBig);
}

TEST_F(AppTest, CrossOrigin) {
  HttpConnection conn(port_);
  HttpReply r = conn.Request("OPTIONS", "/guarded",
                             {"Origin: http://site", "Access-Control-Request-Method: GET",
                              "Access-Control-Request-Headers: X-A"});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.Header("access-control-allow-origin"), "*");
  EXPECT_EQ(r.Header("access-control-allow-methods"), "GET,POST,HEAD,PUT,DELETE,PATCH");
  EXPECT_EQ(r.Header("access-control-allow-headers"), "X-A");
  EXPECT_EQ(r.Header("vary"), "Access-Control-Request-Method, Access-Control-Request-Headers, Origin");
  EXPECT_EQ(r.Header("access-control-allow-credentials"), "");
  EXPECT_EQ(r.Header("access-control-max-age"), "");
  EXPECT_EQ(r.Header("server"), "T");

  r = conn.Request("OPTIONS", "/hello", {"Origin: http://site"});
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.Header("vary"), "Origin");
  EXPECT_EQ(r.Header("access-control-allow-origin"), "");

  r = conn.Request("GET", "/hello", {"Origin: http://site"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("access-control-allow-origin"), "*");
  r = conn.Request("GET", "/hello");
  EXPECT_EQ(r.Header("access-control-allow-origin"), "");
}

TEST_F(AppTest, ChainsJsonViewsAndForms) {
  EXPECT_EQ(HttpGet(port_, "/guarded").body, "{\"code\":401}");
  EXPECT_EQ(HttpGet(port_, "/guarded").status, 401);
  EXPECT_EQ(HttpGet(port_, "/guarded?pass=1&name=z").body, "hello z");

  HttpReply r = HttpGet(port_, "/json");
  EXPECT_EQ(r.body, "{\"code\":0,\"msg\":\"\\u003cok\\u003e\"}");
  EXPECT_EQ(r.Header("content-type"), "application/json");

  r = HttpGet(port_, "/page");
  EXPECT_EQ(r.body, "<p>&lt;b&gt;&amp;</p>on");
  EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8");
  r = HttpGet(port_, "/missing-view");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("templates/nope"), std::string::npos);

  HttpConnection conn(port_);
  r = conn.Request("POST", "/echo?body=from-query",
                   {"Content-Type: application/x-www-form-urlencoded"}, "body=from-form");
  EXPECT_EQ(r.body, "from-query");
  r = conn.Request("POST", "/echo", {"Content-Type: application/x-www-form-urlencoded"},
                   "body=a%2Bb+c");
  EXPECT_EQ(r.body, "a+b c");
  r = conn.Request("POST", "/echo", {"Content-Type: multipart/form-data; boundary=B"},
                   "--B\r\nContent-Disposition: form-data; name=\"body\"\r\n\r\n多\r\n--B--\r\n");
  EXPECT_EQ(r.body, "多");
}

TEST_F(AppTest, StreamedBodyIsChunked) {
  HttpConnection conn(port_);
  HttpReply r = conn.Request("GET", "/stream");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("transfer-encoding"), "chunked");
  EXPECT_EQ(r.body, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
  EXPECT_EQ(conn.Request("GET", "/hello?name=after").body, "hello after");
}

TEST_F(AppTest, LimitsAndMalformedRequests) {
  {
    HttpConnection conn(port_);
    HttpReply r = conn.Request("GET", "/hello?name=" + std::string(5000, 'x'));
    EXPECT_EQ(r.status, 431);
  }
  {
    // Just under the limit still works.
    std::string target = "/hello?name=" + std::string(3900, 'x');
    EXPECT_EQ(HttpGet(port_, target).status, 200);
  }
  {
    HttpConnection conn(port_);
    conn.SendRaw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                 std::to_string((4u << 20) + 1) + "\r\n\r\n");
    EXPECT_EQ(conn.Read().status, 413);
  }
  {
    HttpConnection conn(port_);
    std::string body(4u << 20, 'a');
    HttpReply r = conn.Request("POST", "/echo", {"Content-Type: text/plain"}, body);
    EXPECT_EQ(r.status, 200);  // exactly 4 MiB is allowed
  }
  for (std::string raw : {std::string("GARBAGE\r\n\r\n"), std::string("GET / HTTP/1.1\r\nBad Header\r\n\r\n"),
                          std::string("GET / HTTP/1.1\r\nX: a\x01z\r\n\r\n"),
                          std::string("GET /\0x HTTP/1.1\r\n\r\n", 20)}) {
    HttpConnection conn(port_);
    conn.SendRaw(raw);
    HttpReply r = conn.Read();
    EXPECT_TRUE(r.status == 400 || r.closed) << raw;
  }
  EXPECT_EQ(HttpGet(port_, "/hello?name=still-up").body, "hello still-up");
}

TEST(AppListen, AddressInUseIsReported) {
  web::App first{web::AppSettings{4096, 4u << 20, 1}};
  auto port = first.Start("127.0.0.1:0");
  ASSERT_TRUE(port);
  web::App second{web::AppSettings{4096, 4u << 20, 1}};
  common::Error err = second.Listen("127.0.0.1:" + std::to_string(*port));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("address already in use"), std::string::npos) << err.Text();
  EXPECT_TRUE(second.Listen("127.0.0.1:notaport"));
}

}  // namespace
