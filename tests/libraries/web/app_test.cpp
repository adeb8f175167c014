// The HTTP layer on loopback, spoken to over raw sockets.
#include "web/app.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/http.hpp"

namespace {

using testsupport::HttpConnection;
using testsupport::HttpGet;
using testsupport::HttpReply;

// Larger than the socket buffers, so that the reply has to wait for room on the way;
// no byte repeats at a short period, so a wrong offset shows.
const std::string kBig = [] {
  std::string s(4u << 20, '\0');
  // The i / 251 term breaks the 256-byte period of i * 7: byte 0 is 0, but byte 256 is (1792 + 1)
  // % 256 = 1, so a body shifted by 256 bytes does not compare equal.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return s;
}();

// Must stay below kBig: objects at namespace scope in one file are initialised from top to bottom,
// and the first entry reads it.
const web::EmbeddedFile kFiles[] = {
    {"static/big.bin", kBig},
    {"static/css/a.css", "body{}"},
    {"static/js/b.js", "var b;"},
    {"templates/page.htm", "<p>{{Name}}</p>{{#Flag}}on{{/Flag}}"},
};

// The co_return is what makes this a coroutine. Without it the function would be an ordinary one
// that runs off its end without returning an awaitable.
web::asio::awaitable<void> hello(web::Context& ctx) {
  ctx.String(200, "hello " + ctx.Query("name"));
  co_return;
}

// Gives each test an App of its own on a port of its own, since gtest builds a new fixture object
// per test. The routes set up here are shared ground: the tests compare exact bodies and headers,
// so a changed handler shows up in several of them.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fs = std::make_shared<const web::EmbeddedFS>(kFiles);
    // The views add the suffix themselves: the name "templates/page" finds the entry
    // "templates/page.htm". They read the same file set as the static handler below.
    app_.SetViews(std::make_shared<const web::Views>(fs, ".htm", false));
    // Registered before the other middleware, so that replies which those give themselves, such as
    // the 204 of a preflight or a static file, carry the Server header too. The tests check it on
    // those and on a 404.
    app_.Use([](web::Context& ctx) -> web::asio::awaitable<void> {
      ctx.SetHeader("Server", "T");
      co_return;
    });
    app_.Use(web::CORS());
    // What follows the prefix is the name of the entry: "/assets/static/css/a.css" gives
    // "static/css/a.css".
    app_.Use(web::StaticFiles("/assets", fs));
    // Registered in mixed case, so both the lower-case and the upper-case requests of the routing
    // test differ from the pattern.
    app_.Get("/Hello", {hello});
    app_.Post("/echo", {[](web::Context& ctx) -> web::asio::awaitable<void> {
                ctx.String(200, ctx.FormValue("body"));
                co_return;
              }});
    app_.Get("/page", {[](web::Context& ctx) -> web::asio::awaitable<void> {
               // Name holds characters that HTML must escape, and Flag opens the {{#Flag}}
               // section, so one page covers both.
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
    // A chain of two handlers. Abort keeps hello from running; co_return alone would end just this
    // handler, and the chain would go on to hello after the 401 was written.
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
                   // The timer runs on the writer's executor, so the coroutine resumes where the
                   // stream is served. The 5 ms pauses make the pieces leave one by one while the
                   // reply is under way.
                   web::asio::steady_timer t(w.Executor(), std::chrono::milliseconds(5));
                   co_await t.async_wait(web::asio::use_awaitable);
                   (void)co_await w.Write("data: " + std::to_string(i) + "\n\n");
                 }
               });
               co_return;
             }});
    // Port 0 lets the system pick a free port, so runs side by side do not collide; Start hands
    // back the port really bound.
    auto port = app_.Start("127.0.0.1:0");
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against port 0.
    ASSERT_TRUE(port) << port.Err().Text();
    port_ = *port;
  }

  web::App app_{web::AppSettings{.threads = 2}};
  std::uint16_t port_ = 0;
};

TEST_F(AppTest, RoutingIsCaseInsensitiveAndIgnoresTrailingSlashes) {
  for (const char* target :
       {"/hello?name=a", "/HELLO?name=a", "/hello/?name=a", "/hello//?name=a"}) {
    HttpReply r = HttpGet(port_, target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body, "hello a") << target;
    EXPECT_EQ(r.Header("server"), "T");
  }
}

TEST_F(AppTest, NotFoundMethodNotAllowedAndHead) {
  HttpReply r = HttpGet(port_, "/nothing/here?x=1");
  EXPECT_EQ(r.status, 404);
  // The message names the path without its query string.
  EXPECT_EQ(r.body, "Cannot GET /nothing/here");
  EXPECT_EQ(r.Header("server"), "T");

  // One connection carries the three requests below, so a reply with a wrong length would spoil
  // the one after it.
  HttpConnection conn(port_);
  r = conn.Request("POST", "/hello");
  EXPECT_EQ(r.status, 405);
  r = conn.Request("HEAD", "/hello?name=b");
  EXPECT_EQ(r.status, 200);
  // The length is that of the body a GET would get, "hello b", 7 bytes, though none is sent.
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
  // The prefix is matched without regard to case, and a slash after the file name is dropped.
  EXPECT_EQ(HttpGet(port_, "/ASSETS/static/js/b.js/").status, 200);
  // A directory inside the file set, like the bare prefix below, is refused with 403 rather than
  // reported as missing.
  EXPECT_EQ(HttpGet(port_, "/assets/static/js/").status, 403);
  EXPECT_EQ(HttpGet(port_, "/assets").status, 403);
  // Each of these must miss. Dot segments are not resolved, even where the result would name a
  // real file; an encoded slash does not separate directories; and "/assetsx" shares the letters
  // of the prefix but does not end at a segment border.
  for (const char* target : {"/assets/static/missing.css", "/assets/static/../static/css/a.css",
                             "/assets/static%2Fcss%2Fa.css", "/assets/static/css/a.css%00",
                             "/assets/../../etc/passwd", "/assetsx/static/css/a.css"}) {
    r = HttpGet(port_, target);
    EXPECT_EQ(r.status, 404) << target;
    // rfind with position 0 can match at the start alone, so this is a test for the prefix. The
    // text is the same as for an unknown route.
    EXPECT_EQ(r.body.rfind("Cannot GET ", 0), 0u) << target;
  }
  HttpConnection conn(port_);
  r = conn.Request("POST", "/assets/static/css/a.css");
  // The static handler does not take POST, and no route has this path, so the answer is 404 and
  // not 405.
  EXPECT_EQ(r.status, 404);
}

TEST_F(AppTest, LargeStaticFileKeepsTheConnectionAndHeadSendsNoBody) {
  HttpConnection conn(port_);
  HttpReply r = conn.Request("GET", "/assets/static/big.bin");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-length"), std::to_string(kBig.size()));
  // Compared with == inside EXPECT_TRUE because EXPECT_EQ would print both 4 MiB strings on
  // failure.
  EXPECT_TRUE(r.body == kBig) << "body of " << r.body.size() << " bytes differs";
  // A second request on the same connection gets the right reply only if exactly content-length
  // bytes were sent before it.
  EXPECT_EQ(conn.Request("GET", "/assets/static/css/a.css").body, "body{}");
  r = conn.Request("HEAD", "/assets/static/big.bin");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-length"), std::to_string(kBig.size()));
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(conn.Request("GET", "/assets/static/js/b.js").body, "var b;");
}

// Uses plain sockets to choose the moment of the close: after the first bytes of the file, with
// the rest still on its way. Afterwards the whole file must still be served to a new client.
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
  // An OPTIONS request with Access-Control-Request-Method is a preflight. The CORS middleware
  // answers it with 204 before routing, though /guarded has just a GET route.
  HttpReply r = conn.Request("OPTIONS", "/guarded",
                             {"Origin: http://site", "Access-Control-Request-Method: GET",
                              "Access-Control-Request-Headers: X-A"});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.Header("access-control-allow-origin"), "*");
  EXPECT_EQ(r.Header("access-control-allow-methods"), "GET,POST,HEAD,PUT,DELETE,PATCH");
  // The allowed headers echo what the client asked for.
  EXPECT_EQ(r.Header("access-control-allow-headers"), "X-A");
  EXPECT_EQ(r.Header("vary"),
            "Access-Control-Request-Method, Access-Control-Request-Headers, Origin");
  EXPECT_EQ(r.Header("access-control-allow-credentials"), "");
  EXPECT_EQ(r.Header("access-control-max-age"), "");
  EXPECT_EQ(r.Header("server"), "T");

  // Without Access-Control-Request-Method this is no preflight: it goes on to the router, which
  // has no OPTIONS route for /hello and answers 405. Vary still names Origin.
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
  // The exact body shows that hello did not run after the Abort.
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
  // The 500 body names the view that was not found.
  EXPECT_NE(r.body.find("templates/nope"), std::string::npos);

  HttpConnection conn(port_);
  // The same field in both places: FormValue takes the one in the query over the one in the body.
  r = conn.Request("POST", "/echo?body=from-query",
                   {"Content-Type: application/x-www-form-urlencoded"}, "body=from-form");
  EXPECT_EQ(r.body, "from-query");
  // Form decoding turns %2B into a plus and a plus into a space, so "a%2Bb+c" becomes "a+b c".
  r = conn.Request("POST", "/echo", {"Content-Type: application/x-www-form-urlencoded"},
                   "body=a%2Bb+c");
  EXPECT_EQ(r.body, "a+b c");
  // The line break before the closing boundary belongs to the boundary, not to the value, so the
  // value is the one character alone.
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
  // The last chunk ends the body without ending the connection, so the next request on it is
  // answered.
  EXPECT_EQ(conn.Request("GET", "/hello?name=after").body, "hello after");
}

TEST_F(AppTest, LimitsAndMalformedRequests) {
  {
    HttpConnection conn(port_);
    // The 5000 bytes of the name alone go past the 4096 bytes allowed for the head.
    HttpReply r = conn.Request("GET", "/hello?name=" + std::string(5000, 'x'));
    EXPECT_EQ(r.status, 431);
  }
  {
    // Just under the limit still works.
    std::string target = "/hello?name=" + std::string(3900, 'x');
    // The target is 12 + 3900 = 3912 bytes, which leaves 184 of the 4096 for the method, the
    // version and the client's headers.
    EXPECT_EQ(HttpGet(port_, target).status, 200);
  }
  {
    HttpConnection conn(port_);
    // Declares one byte more than 4 MiB and sends no body: the 413 has to come from the header
    // alone.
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
  // The last text has its length, 20, spelled out because it holds a zero byte, at which the
  // constructor without a length would stop.
  for (const std::string& raw :
       {std::string("GARBAGE\r\n\r\n"), std::string("GET / HTTP/1.1\r\nBad Header\r\n\r\n"),
        std::string("GET / HTTP/1.1\r\nX: a\x01z\r\n\r\n"),
        std::string("GET /\0x HTTP/1.1\r\n\r\n", 20)}) {
    HttpConnection conn(port_);
    conn.SendRaw(raw);
    HttpReply r = conn.Read();
    EXPECT_TRUE(r.status == 400 || r.closed) << raw;
  }
  // None of the requests above may have taken the server down.
  EXPECT_EQ(HttpGet(port_, "/hello?name=still-up").body, "hello still-up");
}

// A socket listening on a free loopback port, with SO_REUSEPORT when asked: one the loops'
// own listeners could join, were the port not checked by a plain bind first.
class Holder {
 public:
  explicit Holder(bool reuse_port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    const int on = 1;
    // The option has effect on the port check just when it is set before bind.
    if (reuse_port) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname reads the room available from size and writes back the length used, hence a
    // variable and not a bare sizeof.
    socklen_t size = sizeof addr;
    // Binding to port 0 lets the system choose, and getsockname tells which port it was. If a step
    // fails, port_ stays 0, which the test below checks.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), size) == 0 && ::listen(fd_, 8) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~Holder() { ::close(fd_); }
  // Not copyable, since two owners would close the same descriptor twice.
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  [[nodiscard]] std::uint16_t Port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

TEST(AppListen, AddressInUseIsReported) {
  // Several loops per process must not let a second process (or App) share the port.
  web::App first{web::AppSettings{.threads = 2}};
  auto port = first.Start("127.0.0.1:0");
  ASSERT_TRUE(port);
  web::App second{web::AppSettings{.threads = 2}};
  // An Error is true when it holds a failure, so the ASSERT_TRUE below expects the Listen to fail.
  common::Error err = second.Listen("127.0.0.1:" + std::to_string(*port));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("address already in use"), std::string::npos) << err.Text();
  // Nor a port some other program holds, with SO_REUSEPORT or without, nor one held on every
  // interface.
  for (bool reuse_port : {false, true}) {
    // Lives for one round of the loop, so the port is given back before the next holder asks for
    // one.
    Holder holder(reuse_port);
    ASSERT_NE(holder.Port(), 0);
    for (const std::string host : {"127.0.0.1", ""}) {
      err = second.Listen(host + ":" + std::to_string(holder.Port()));
      ASSERT_TRUE(err) << reuse_port << " " << host;
      EXPECT_NE(err.Text().find("bind: address already in use"), std::string::npos) << err.Text();
    }
  }
  // The highest port is 65535, so 65536 and 70000 are refused along with text, a negative number
  // and no number.
  for (const char* address : {"127.0.0.1:notaport", "127.0.0.1:70000", ":65536", ":-1", ":"}) {
    err = second.Listen(address);
    ASSERT_TRUE(err) << address;
    EXPECT_NE(err.Text().find("invalid port"), std::string::npos) << err.Text();
  }
  // Both loops of the first one take connections.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(HttpGet(*port, "/x").status, 404);
}

// Every loop listens on its own socket, so each gets a share of the connections, and its thread
// carries its name.
TEST(AppListen, ConnectionsAreSpreadOverTheLoops) {
  constexpr int kLoops = 4;
  web::App app{web::AppSettings{.threads = kLoops}};
  // Handler::Now takes a plain function that finishes without waiting, so no coroutine is needed.
  app.Get("/loop", {web::Handler::Now([](web::Context& ctx) {
            // Linux limits a thread name to 16 bytes with its end mark; "hvn-loop-0" takes 11.
            char name[16] = {};
            ::pthread_getname_np(::pthread_self(), name, sizeof name);
            ctx.String(200, name);
          })});
  auto port = app.Start("127.0.0.1:0");
  ASSERT_TRUE(port) << port.Err().Text();
  std::map<std::string, int> served;
  // About 100 connections fall to each of the 4 loops. If each loop is equally likely, the chance
  // that a given one gets none is 0.75 to the power of 400, about 1 in 10^50.
  for (int i = 0; i < 400; ++i) {
    HttpReply r = HttpGet(*port, "/loop");  // a connection of its own each
    ASSERT_EQ(r.status, 200);
    ++served[r.body];
  }
  // Must come before the loop below, where served[name] would add a missing name with a count of
  // 0.
  ASSERT_EQ(served.size(), std::size_t{kLoops});
  for (int loop = 0; loop < kLoops; ++loop) {
    const std::string name = "hvn-loop-" + std::to_string(loop);
    EXPECT_GT(served[name], 0) << name;
  }
}

// Deadlines, body reading after the checks, and the protocol's corners, with short time
// limits so that the tests wait fractions of a second.
class HardenedAppTest : public ::testing::Test {
 protected:
  // Long enough that a busy machine does not miss them, short enough to wait out.
  static constexpr auto kHead = std::chrono::milliseconds(800);
  // Limits the gap between bytes of the body, not the whole of it: a body that takes 2 s but keeps
  // arriving is accepted.
  static constexpr auto kBody = std::chrono::milliseconds(800);
  // Longer than the other limits, so a connection closed by the wrong one would be closed too
  // early for the idle case.
  static constexpr auto kIdle = std::chrono::milliseconds(1500);
  static constexpr auto kWrite = std::chrono::milliseconds(800);

  void SetUp() override {
    web::AppSettings settings{.threads = 2};
    settings.head_timeout = kHead;
    settings.body_timeout = kBody;
    settings.idle_timeout = kIdle;
    settings.write_timeout = kWrite;
    // Called on the threads of the loops while the test reads errors_ on its own, hence the lock
    // on both sides.
    settings.error_log = [this](std::string_view text) {
      std::lock_guard lock(mu_);
      errors_.emplace_back(text);
    };
    app_ = std::make_unique<web::App>(std::move(settings));
    app_->Get("/hello", {hello});
    web::Handler guard = [](web::Context& ctx) -> web::asio::awaitable<void> {
      if (ctx.Query("pass").empty()) {
        ctx.JSON(401, {{"code", std::int64_t{401}}});
        ctx.Abort();
      }
      co_return;
    };
    // The first list runs before the body is read and the second after it. A refusal by the guard
    // therefore does not wait for the body.
    app_->Post("/echo", {guard}, {[](web::Context& ctx) -> web::asio::awaitable<void> {
                 ctx.String(200, std::to_string(ctx.Req().body.size()));
                 co_return;
               }});
    app_->Get("/throw", {[](web::Context&) -> web::asio::awaitable<void> {
                // The throw ends the handler; the co_return after it is never reached, but makes
                // the lambda a coroutine.
                throw std::runtime_error("boom");
                co_return;
              }});
    app_->Get("/stream", {[](web::Context& ctx) -> web::asio::awaitable<void> {
                // Asks for keep-alive on purpose of the protocol test, where the reply has to say
                // close all the same.
                ctx.SetHeader("Connection", "keep-alive");
                ctx.Stream([](web::StreamWriter& w) -> web::asio::awaitable<void> {
                  for (int i = 0; i < 3; ++i)
                    (void)co_await w.Write("data: " + std::to_string(i) + "\n\n");
                });
                co_return;
              }});
    // Writes until the client stops taking bytes; tells how that ended.
    flood_ended = false;
    app_->Get("/flood", {[](web::Context& ctx) -> web::asio::awaitable<void> {
                ctx.Stream([](web::StreamWriter& w) -> web::asio::awaitable<void> {
                  const std::string block(std::size_t{64} * 1024, 'x');
                  for (;;) {
                    // A failed Write is the one way out of this loop, so the flag below is set
                    // when the server has given up on the client.
                    const common::Error failed = co_await w.Write(block);
                    if (failed) break;
                  }
                  flood_ended = true;
                });
                co_return;
              }});
    auto port = app_->Start("127.0.0.1:0");
    ASSERT_TRUE(port) << port.Err().Text();
    port_ = *port;
  }
  // Ends the App while mu_ and errors_ still exist. Members are destroyed in reverse order of
  // declaration, so without this the log callback could use them after they were gone.
  void TearDown() override { app_.reset(); }

  std::unique_ptr<web::App> app_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<std::string> errors_;
  // Static because the handler that sets it captures nothing, and atomic because a loop's thread
  // writes it while the test polls it.
  static inline std::atomic<bool> flood_ended{false};
};

TEST_F(HardenedAppTest, SlowAndSilentClientsAreClosedAtTheirDeadlinesWhileOthersAreServed) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::string first;                 // sent at once
    std::string trickle;               // then one byte every 100 ms
    std::chrono::milliseconds closed;  // closed after about this long
  } cases[] = {
      {"silent", "", "", kHead},
      {"head trickling in", "GET /hello HTTP/1.1\r\n", std::string(100, 'X'), kHead},
      {"body that stops", "POST /echo?pass=1 HTTP/1.1\r\nContent-Length: 100000\r\n\r\nabc", "",
       kBody},
      {"idle after a request", "GET /hello?name=a HTTP/1.1\r\n\r\n", "", kIdle},
  };
  for (const Case& c : cases) {
    HttpConnection conn(port_);
    auto start = std::chrono::steady_clock::now();
    conn.SendRaw(c.first);
    // The 100 bytes would take 10 s at this pace, yet the connection must close after about 800
    // ms: bytes of the head do not extend its deadline. WaitClosed both sets the pace and notices
    // the close.
    for (char byte : c.trickle) {
      if (conn.WaitClosed(100ms)) break;
      conn.SendRaw(std::string(1, byte));
    }
    // Others are answered meanwhile.
    EXPECT_EQ(HttpGet(port_, "/hello?name=b").body, "hello b") << c.name;
    EXPECT_TRUE(conn.WaitClosed(c.closed + 2s)) << c.name;
    auto took = std::chrono::steady_clock::now() - start;
    // Closing too early is a failure as well; the 50 ms allow for differences between the clocks
    // of the two sides.
    EXPECT_GE(took, c.closed - 50ms) << c.name;
  }
}

TEST_F(HardenedAppTest, ABodyThatKeepsArrivingIsRead) {
  HttpConnection conn(port_);
  conn.SendRaw("POST /echo?pass=1 HTTP/1.1\r\nContent-Length: 100000\r\n\r\n");
  for (int i = 0; i < 10; ++i) {  // 2 s in all, never 800 ms without a byte
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Ten pieces of 10000 bytes make up the 100000 that were declared.
    conn.SendRaw(std::string(10000, 'b'));
  }
  HttpReply r = conn.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "100000");
}

TEST_F(HardenedAppTest, AWriterWhoseClientStopsReadingIsEnded) {
  HttpConnection conn(port_, 4096);
  conn.SendRaw("GET /flood HTTP/1.1\r\n\r\n");
  // Polls for at most 100 * 50 ms = 5 s without reading a byte, so the buffers fill and a Write
  // has to run into its 800 ms limit.
  for (int i = 0; i < 100 && !flood_ended; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(flood_ended) << "the write never gave up";
  EXPECT_TRUE(conn.WaitClosed(std::chrono::seconds(2)));
}

TEST_F(HardenedAppTest, ChecksRunBeforeTheBodyIsRead) {
  struct Case {
    const char* name;
    std::string head;  // the body is never sent
    int status;
  } cases[] = {
      {"refused by the check", "POST /echo HTTP/1.1\r\nContent-Length: 4000000\r\n\r\n", 401},
      {"unknown path", "POST /nothing HTTP/1.1\r\nContent-Length: 4000000\r\n\r\n", 404},
      {"wrong method", "POST /hello HTTP/1.1\r\nContent-Length: 4000000\r\n\r\n", 405},
      {"chunked, refused", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 401},
      {"expecting 100, refused",
       "POST /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", 401},
  };
  // The declared 4000000 bytes stay under the body limit of 4194304, so a 413 cannot hide the
  // status expected here.
  for (const Case& c : cases) {
    HttpConnection conn(port_);
    conn.SendRaw(c.head);
    HttpReply r = conn.Read();
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.Header("connection"), "close") << c.name;  // the unread body ends the connection
    EXPECT_TRUE(conn.WaitClosed(std::chrono::seconds(2))) << c.name;
  }

  // A passing check is followed by 100 Continue; the body then comes and is read.
  HttpConnection conn(port_);
  conn.SendRaw("POST /echo?pass=1 HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(conn.Read().status, 100);
  conn.SendRaw("hello");
  HttpReply r = conn.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "5");
  EXPECT_EQ(conn.Request("GET", "/hello?name=c").body, "hello c");  // still kept alive
}

TEST_F(HardenedAppTest, ProtocolCorners) {
  // The head limit counts the request line, the headers and the blank line that ends them.
  auto headOf = [](std::size_t size) {
    std::string head = "GET /hello?name=x HTTP/1.1\r\nX-Pad: \r\n\r\n";
    // The text without padding is 39 bytes, so headOf(4096) inserts 4057 letters right after
    // "X-Pad: ". A size below 39 would wrap around in the unsigned subtraction.
    head.insert(head.find("X-Pad: ") + 7, size - head.size(), 'p');
    return head;
  };
  struct Case {
    const char* name;
    std::string raw;
    int status;
    std::string body;
  } cases[] = {
      {"empty lines before the request line", "\r\n\r\n\nGET /hello?name=e HTTP/1.1\r\n\r\n", 200,
       "hello e"},
      {"head of exactly 4096 bytes", headOf(4096), 200, "hello x"},
      {"head of 4097 bytes", headOf(4097), 431, "Request Header Fields Too Large"},
      // What it threw goes to the log, not to the client.
      {"a handler that throws", "GET /throw HTTP/1.1\r\n\r\n", 500, "Internal Server Error"},
  };
  for (const Case& c : cases) {
    HttpConnection conn(port_);
    conn.SendRaw(c.raw);
    HttpReply r = conn.Read();
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
  {
    std::lock_guard lock(mu_);
    // One entry in all: the 431 is not logged. The entry has to be written before the 500 goes
    // out, or this could run too early.
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_NE(errors_[0].find("GET /throw"), std::string::npos) << errors_[0];
    EXPECT_NE(errors_[0].find("boom"), std::string::npos) << errors_[0];
  }

  // HTTP/1.0 knows no chunks: the streamed body ends with the connection, under one
  // Connection header.
  HttpConnection old(port_);
  old.SendRaw("GET /stream HTTP/1.0\r\n\r\n");
  HttpReply r = old.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.count("connection"), 1u);
  // The handler set keep-alive itself; the server's close must replace it, not stand beside it.
  EXPECT_EQ(r.Header("connection"), "close");
  EXPECT_EQ(r.headers.count("transfer-encoding"), 0u);
  EXPECT_EQ(r.body, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
  EXPECT_TRUE(r.closed);
  // HTTP/1.1 asking to close: chunked, and still one Connection header.
  HttpConnection closing(port_);
  r = closing.Request("GET", "/stream", {"Connection: close"});
  EXPECT_EQ(r.headers.count("connection"), 1u);
  EXPECT_EQ(r.Header("connection"), "close");
  EXPECT_EQ(r.Header("transfer-encoding"), "chunked");
  EXPECT_EQ(r.body, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
}

}  // namespace

namespace {

using namespace std::chrono_literals;

// Writes a piece, then waits for an hour unless asked to end (when ask is set).
web::Handler waiting(bool ask) {
  // ask is captured by value in both lambdas, as they run long after waiting has returned.
  return [ask](web::Context& ctx) -> web::asio::awaitable<void> {
    ctx.Stream([ask](web::StreamWriter& w) -> web::asio::awaitable<void> {
      (void)co_await w.Write("data: start\n\n");
      web::asio::steady_timer t(w.Executor(), std::chrono::hours(1));
      // The callback refers to t, a local of this coroutine, so it is taken back below before t
      // goes away.
      if (ask) w.OnEnd([&t](web::StreamEnding) { t.cancel(); });
      // as_tuple hands the cancellation back as a value. With use_awaitable alone it would be
      // thrown, and the last piece would not be written.
      co_await t.async_wait(web::asio::as_tuple(web::asio::use_awaitable));
      w.OnEnd(nullptr);
      (void)co_await w.Write("data: asked to end\n\n");
    });
    co_return;
  };
}

TEST(AppShutdown, RunningStreamsFinishWaitingConnectionsCloseAndLateStreamsEnd) {
  web::AppSettings settings{.threads = 2};
  // Longer than the 3 * 150 = 450 ms that /short needs, so that stream ends by itself, while the
  // two others outlast the limit.
  settings.drain_timeout = 600ms;
  web::App app(std::move(settings));
  app.Get("/hello", {hello});
  app.Get("/short", {[](web::Context& ctx) -> web::asio::awaitable<void> {
            ctx.Stream([](web::StreamWriter& w) -> web::asio::awaitable<void> {
              for (int i = 0; i < 3; ++i) {
                web::asio::steady_timer t(w.Executor(), 150ms);
                co_await t.async_wait(web::asio::use_awaitable);
                (void)co_await w.Write("data: " + std::to_string(i) + "\n\n");
              }
            });
            co_return;
          }});
  app.Get("/long", {waiting(true)});
  app.Get("/stubborn", {waiting(false)});
  auto port = app.Start("127.0.0.1:0");
  ASSERT_TRUE(port) << port.Err().Text();

  HttpConnection idle(*port);
  ASSERT_EQ(idle.Request("GET", "/hello?name=x").body, "hello x");
  HttpConnection short_one(*port), long_one(*port), stubborn(*port);
  for (auto [conn, path] :
       {std::pair{&short_one, "/short"}, {&long_one, "/long"}, {&stubborn, "/stubborn"}}) {
    conn->SendRaw(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  std::this_thread::sleep_for(100ms);  // all three under way
  auto start = std::chrono::steady_clock::now();
  app.Shutdown();

  EXPECT_TRUE(idle.WaitClosed(1s));
  bool refused = false;
  // The listeners may close a little after Shutdown returns, so new connections are tried for up
  // to about 1 s.
  for (int i = 0; i < 50 && !refused; ++i) {
    refused = !HttpConnection(*port).Ok();
    if (!refused) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(refused) << "the listener still accepts";

  HttpReply r = short_one.Read();
  EXPECT_EQ(r.body, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
  EXPECT_TRUE(short_one.WaitClosed(1s)) << "kept alive while stopping";

  r = long_one.Read();
  EXPECT_EQ(r.body, "data: start\n\ndata: asked to end\n\n");
  // The request to end comes only once the drain time is over; until then the stream is left to
  // run.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);

  EXPECT_TRUE(stubborn.WaitClosed(5s)) << "a stream that ignores the stop is cut off";
  // Its handler still waits on its timer: serving ends a little later without it.
  for (int i = 0; i < 300 && !app.Drained(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(app.Drained());
}

}  // namespace
