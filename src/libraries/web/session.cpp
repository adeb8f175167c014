#include "web/session.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/report.hpp"
#include "web/response.hpp"

namespace web {

namespace http = beast::http;

namespace {

// A body up to this size, announced by its length, is read with the head: refusing it
// unread would cost the connection and save next to nothing.
constexpr std::uint64_t kEagerBodyLimit = std::uint64_t{64} * 1024;

bool isQuietEnd(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == http::error::partial_message ||
         ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

// Reads the body behind a parsed head, each piece within the body deadline.
class ParserBody final : public BodySource {
 public:
  ParserBody(Conn& conn, beast::flat_buffer& buffer, http::request_parser<http::string_body>& p,
             bool expect_continue)
      : conn_(conn), buffer_(buffer), parser_(p), expect_continue_(expect_continue) {}
  asio::awaitable<int> Read(Request& req) override {
    if (!parser_.is_done() && expect_continue_) {
      expect_continue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      const auto failed = co_await WriteAll(conn_, asio::buffer(kContinue));
      if (failed) co_return -1;
    }
    while (!parser_.is_done()) {
      conn_.Expire(conn_.settings.body_timeout, Conn::Deadline::kBody);
      auto [ec, n] = co_await http::async_read_some(conn_.socket, buffer_, parser_, kAsTuple);
      (void)n;
      if (ec) {
        conn_.NoDeadline();
        if (ec == http::error::body_limit) co_return 413;
        if (isQuietEnd(ec)) co_return -1;
        co_return 400;
      }
    }
    conn_.NoDeadline();
    req.body = std::move(parser_.get().body());
    co_return 0;
  }

 private:
  Conn& conn_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::string_body>& parser_;
  bool expect_continue_;
};

// Waits for the first byte of a request and drops the empty lines that may come before a
// request line. False when the connection ends or its deadline passes first.
asio::awaitable<bool> awaitRequest(Conn& conn, beast::flat_buffer& buffer, bool first) {
  if (first) {
    // A fresh connection reads at once: its request has usually come with it, and a read
    // finds it without the poller's help, where a readiness wait would register the socket
    // again.
    conn.loop.fresh.Add(&conn);
    auto [ec, n] = co_await conn.socket.async_read_some(buffer.prepare(512), kAsTuple);
    IdleList::Remove(&conn);
    if (ec) co_return false;
    buffer.commit(n);
  } else if (buffer.size() == 0) {
    // Between requests the connection holds no read buffer.
    buffer.shrink_to_fit();
    conn.Expire(conn.settings.idle_timeout, Conn::Deadline::kIdle);
    conn.loop.kept_alive.Add(&conn);
    auto [ec] = co_await conn.socket.async_wait(tcp::socket::wait_read, kAsTuple);
    IdleList::Remove(&conn);
    if (ec) co_return false;
  }
  // A fresh connection has had its head deadline since it was accepted.
  if (!first) conn.Expire(conn.settings.head_timeout, Conn::Deadline::kHead);
  for (;;) {
    auto bytes = static_cast<const char*>(buffer.data().data());
    std::size_t skip = 0;
    while (skip < buffer.size()) {
      if (bytes[skip] == '\n') {
        ++skip;
      } else if (bytes[skip] == '\r' && skip + 1 < buffer.size() && bytes[skip + 1] == '\n') {
        skip += 2;
      } else {
        break;
      }
    }
    buffer.consume(skip);
    if (buffer.size() > 0 && !(buffer.size() == 1 && bytes[skip] == '\r')) co_return true;
    auto [ec, n] = co_await conn.socket.async_read_some(buffer.prepare(512), kAsTuple);
    if (ec) co_return false;
    buffer.commit(n);
  }
}

asio::awaitable<void> runChain(Context& ctx, const std::vector<Handler>& chain,
                               const AppSettings& settings) {
  if (chain.empty()) co_return;
  std::exception_ptr thrown;
  try {
    if (chain[0].Waits()) {
      co_await chain[0].Run(ctx);
    } else {
      chain[0].RunNow(ctx);
    }
    co_await ctx.Next();
  } catch (...) {
    thrown = std::current_exception();
  }
  if (thrown) {
    std::string text = ExceptionText(thrown);
    LogError(settings, std::string("handler for ") + std::string(ctx.Method()) + " " +
                           std::string(ctx.Path()) + " failed: " + text);
    ctx.Res().stream = nullptr;
    // The details are for the log: they may tell a client what it has no business knowing.
    ctx.Fail(500, "Internal Server Error");
  }
}

}  // namespace

asio::awaitable<void> Serve(std::shared_ptr<Conn> conn, Site& site) {
  const AppSettings& settings = conn->settings;
  beast::flat_buffer buffer;
  const std::string remote_ip = conn->remote.to_string();
  conn->Expire(settings.head_timeout, Conn::Deadline::kHead);
  for (bool first = true;; first = false) {
    const bool arrived = co_await awaitRequest(*conn, buffer, first);
    if (!arrived) break;
    http::request_parser<http::string_body> parser;
    // Beast's own count lets a little more through; the exact limit is checked below.
    parser.header_limit(static_cast<std::uint32_t>(settings.header_limit + 64));
    parser.body_limit(settings.body_limit);
    auto [rec, head_bytes] =
        co_await http::async_read_header(conn->socket, buffer, parser, kAsTuple);
    conn->NoDeadline();
    if (!rec && head_bytes > settings.header_limit) rec = http::error::header_limit;
    if (rec) {
      if (rec == http::error::header_limit) {
        co_await WriteError(*conn, 431, "Request Header Fields Too Large");
      } else if (rec == http::error::body_limit) {
        co_await WriteError(*conn, 413, "Request Entity Too Large");
      } else if (!isQuietEnd(rec)) {
        co_await WriteError(*conn, 400, "Bad Request");
      }
      break;
    }
    const auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = msg.version();
    std::size_t qmark = req.target.find('?');
    std::string_view target = req.target;
    req.path = target.substr(0, qmark);
    req.query = qmark == std::string_view::npos ? std::string_view() : target.substr(qmark + 1);
    bool expect_continue = false;
    for (const auto& field : msg) {
      req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      if (field.name() == http::field::expect && EqualFold(field.value(), "100-continue")) {
        expect_continue = true;
      }
    }
    req.remote_ip = remote_ip;
    req.keep_alive = msg.keep_alive();

    ParserBody body(*conn, buffer, parser, expect_continue);
    auto length = parser.content_length();
    if (!parser.is_done() && !expect_continue && length && *length <= kEagerBodyLimit) {
      int status = co_await body.Read(req);
      if (status < 0) break;
      if (status > 0) {
        co_await WriteError(*conn, status,
                            status == 413 ? "Request Entity Too Large" : "Bad Request");
        break;
      }
    }

    const std::vector<Handler>& chain = site.router.Find(req);
    Context ctx(req, &chain, site.views.get(), parser.is_done() ? nullptr : &body);
    co_await runChain(ctx, chain, settings);
    if (ctx.Dropped()) break;
    if (settings.on_request) settings.on_request(req.path, ctx.Res().status);
    // A body left unread (the request was refused before it) cannot be skipped cheaply.
    // A stopping server closes each connection after its reply.
    bool keep_alive = req.keep_alive && parser.is_done() && !conn->loop.draining;
    bool head = req.method == "HEAD";
    const bool written = co_await WriteResponse(*conn, ctx.Res(), head, keep_alive, req.version,
                                                site.streams_running);
    if (!written) break;
    // A stop that began while the reply was under way closes the connection too, and a client
    // that a stream saw leave sends no other request.
    if (!keep_alive || conn->loop.draining || conn->client_gone) break;
  }
  conn->NoDeadline();
  conn->Drop();
}

}  // namespace web
