// A stand-in for an OpenAI-compatible provider, built to carry thousands of streams at once
// for the /ai load runs: one event loop, no thread per stream, every byte it sends formatted
// once at start.
//
//   bench_ai_standin [--port N] [--pieces N] [--interval-ms M] [--threads 1|2]
//                    [--tls-cert FILE --tls-key FILE [--h2]]
//
// Every POST whose path ends in /chat/completions (the query is ignored) is answered with
// 200 and a chunked text/event-stream of N content chunks in the scripted provider's shape,
// the first as soon as the request is read and each next one M ms after the one before
// (timed from the request, so that the pacing does not drift), then a usage chunk and
// "data: [DONE]" together with the last piece. The connection stays open for the next request.
// A path segment "p{N}x{M}" (".../p30x100/v1/chat/completions") sets the pacing for that
// request, so one stand-in serves loads of different pacing behind different base URLs.
//
// With --tls-cert and --tls-key (PEM: the certificate chain, the key) it serves TLS instead of
// plain HTTP, with OpenSSL driven on the socket itself. ALPN picks "http/1.1" when offered, or
// nothing. With --h2 as well, ALPN picks "h2" when the client offers it, and that connection
// speaks HTTP/2 (nghttp2): the same events as DATA frames, any number of streams at once on
// the one connection (it announces 100000 concurrent streams and windows of 1 GiB).
//
// GET /stats answers with the counters as JSON; SIGINT or SIGTERM prints them as one line on
// stdout and ends the process. On start it prints {"port": N} as one line.

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "common/awaitable.hpp"
#include "tool.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

using common::kAsTuple;
// More pieces than this in one answer are refused: the chunks are formatted at start.
constexpr int kMaxPieces = 10000;
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;
constexpr std::size_t kReadSize = 4096;
// HTTP/2: what one connection may carry at once, and the windows it opens for request bodies.
constexpr std::uint32_t kH2MaxStreams = 100000;
constexpr std::int32_t kH2Window = 1 << 30;
// HTTP/2: bytes taken from the session per write to the socket.
constexpr std::size_t kH2WriteBatch = std::size_t{64} * 1024;

struct Options {
  std::uint16_t port = 0;
  int pieces = 10;
  int interval_ms = 100;
  int threads = 1;
  std::string tls_cert;  // with tls_key: serve TLS
  std::string tls_key;
  bool h2 = false;  // with TLS: offer HTTP/2 by ALPN
};

struct Pacing {
  int pieces = 0;
  int interval_ms = 0;
};

// Shared by both threads; read by /stats and at the end.
struct Counters {
  std::atomic<std::uint64_t> connections{0};  // accepted
  std::atomic<std::uint64_t> requests{0};     // of any kind
  std::atomic<std::uint64_t> streams{0};      // chat answers begun
  std::atomic<std::int64_t> open_connections{0};
  std::atomic<std::int64_t> open_streams{0};
  std::atomic<std::uint64_t> tls_connections{0};  // handshakes completed
  std::atomic<std::uint64_t> h2_connections{0};   // of those, the ones that picked "h2"
  std::atomic<std::uint64_t> tls_resumed{0};      // of those, the ones that resumed a session
  std::atomic<std::uint64_t> handshake_errors{0};
  std::atomic<std::int64_t> open_h2_connections{0};
};
Counters counters;

std::string countersJSON() {
  return "{\"connections\": " + std::to_string(counters.connections.load()) +
         ", \"requests\": " + std::to_string(counters.requests.load()) +
         ", \"streams\": " + std::to_string(counters.streams.load()) +
         ", \"open_connections\": " + std::to_string(counters.open_connections.load()) +
         ", \"open_streams\": " + std::to_string(counters.open_streams.load()) +
         ", \"tls_connections\": " + std::to_string(counters.tls_connections.load()) +
         ", \"h2_connections\": " + std::to_string(counters.h2_connections.load()) +
         ", \"tls_resumed\": " + std::to_string(counters.tls_resumed.load()) +
         ", \"open_h2_connections\": " + std::to_string(counters.open_h2_connections.load()) +
         ", \"handshake_errors\": " + std::to_string(counters.handshake_errors.load()) + "}";
}

// One chunk of a chunked body around data.
std::string chunk(std::string_view data) {
  std::array<char, 16> hex{};
  const auto end = std::to_chars(hex.data(), hex.data() + hex.size(), data.size(), 16).ptr;
  std::string out(hex.data(), end);
  out += "\r\n";
  out += data;
  out += "\r\n";
  return out;
}

// The bytes of every answer, built before the first connection and only read after that.
struct Answers {
  std::string head;                 // status line and headers of a stream
  std::vector<std::string> pieces;  // piece k as a whole chunk
  std::string tail;                 // usage, [DONE] and the last chunk
  // The same events without the chunk framing, as HTTP/2 sends them.
  std::vector<std::string> events;
  std::string tail_events;
};
const Answers& answers() {
  static const Answers a = [] {
    Answers built;
    built.head =
        "HTTP/1.1 200 OK\r\n"
        "Content-Type: text/event-stream\r\n"
        "Cache-Control: no-cache\r\n"
        "Connection: keep-alive\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    built.pieces.reserve(kMaxPieces);
    built.events.reserve(kMaxPieces);
    for (int k = 0; k < kMaxPieces; ++k) {
      built.events.push_back(
          "data: {\"id\":\"chatcmpl-test\",\"object\":\"chat.completion.chunk\",\"model\":\"test\","
          "\"choices\":[{\"index\":0,\"delta\":{\"content\":\"piece" +
          std::to_string(k) + " \"},\"finish_reason\":null}]}\n\n");
      built.pieces.push_back(chunk(built.events.back()));
    }
    const std::string usage =
        "data: {\"id\":\"chatcmpl-test\",\"object\":\"chat.completion.chunk\","
        "\"model\":\"test\",\"choices\":[],\"usage\":{\"prompt_tokens\":10,"
        "\"completion_tokens\":10,\"total_tokens\":20}}\n\n";
    const std::string done = "data: [DONE]\n\n";
    built.tail = chunk(usage) + chunk(done) + "0\r\n\r\n";
    built.tail_events = usage + done;
    return built;
  }();
  return a;
}

// The pacing a path asks for with a segment "p{pieces}x{interval}", else the default.
Pacing pacingFor(std::string_view path, Pacing fallback) {
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (segment.size() < 4 || segment[0] != 'p') continue;
    const std::size_t x = segment.find('x');
    if (x == std::string_view::npos) continue;
    Pacing p;
    if (bench::ParseCount(segment.substr(1, x - 1), p.pieces) &&
        bench::ParseCount(segment.substr(x + 1), p.interval_ms)) {
      return p;
    }
  }
  return fallback;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// What the stand-in needs of a request head.
struct RequestHead {
  std::string_view method;
  std::string_view path;  // without the query
  std::size_t content_length = 0;
  bool close = false;  // Connection: close, or HTTP/1.0
};

std::optional<RequestHead> parseHead(std::string_view head) {
  RequestHead r;
  std::size_t eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  r.method = line.substr(0, sp1);
  r.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
  r.path = r.path.substr(0, r.path.find('?'));
  r.close = line.substr(sp2 + 1) == "HTTP/1.0";
  while (eol != std::string_view::npos && eol + 2 < head.size()) {
    const std::size_t start = eol + 2;
    eol = head.find("\r\n", start);
    const std::string_view header = head.substr(start, eol - start);
    const std::size_t colon = header.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = header.substr(0, colon);
    const std::string_view value = trim(header.substr(colon + 1));
    if (equalsNoCase(name, "content-length")) {
      int n = 0;
      if (!bench::ParseCount(value, n)) return std::nullopt;
      r.content_length = static_cast<std::size_t>(n);
    } else if (equalsNoCase(name, "connection")) {
      r.close = equalsNoCase(value, "close");
    }
  }
  return r;
}

// Writes at once when the socket takes it all, as it does for a reader that keeps up; only
// what it leaves waits for the socket. Saves the trip through the event loop per piece.
asio::awaitable<error_code> send(tcp::socket& socket, std::string_view a, std::string_view b = {},
                                 std::string_view c = {}) {
  const std::array<asio::const_buffer, 3> bufs{asio::buffer(a), asio::buffer(b), asio::buffer(c)};
  error_code ec;
  const std::size_t sent = socket.write_some(bufs, ec);
  if (ec && ec != asio::error::would_block) co_return ec;
  std::size_t total = a.size() + b.size() + c.size();
  if (sent == total) co_return error_code();
  std::string rest;
  rest.reserve(total - sent);
  std::size_t skip = sent;
  for (const std::string_view part : {a, b, c}) {
    if (skip >= part.size()) {
      skip -= part.size();
      continue;
    }
    rest.append(part.substr(skip));
    skip = 0;
  }
  auto [write_ec, n] = co_await asio::async_write(socket, asio::buffer(rest), kAsTuple);
  (void)n;
  co_return write_ec;
}

// A plain connection's bytes in and out: the socket itself.
class PlainConn {
 public:
  explicit PlainConn(tcp::socket& socket) : socket_(socket) {}
  auto ReadSome(char* data, std::size_t size) {
    return socket_.async_read_some(asio::buffer(data, size), kAsTuple);
  }
  asio::awaitable<error_code> Send(std::string_view a, std::string_view b = {},
                                   std::string_view c = {}) {
    return send(socket_, a, b, c);
  }

 private:
  tcp::socket& socket_;
};

// What an OpenSSL call left to do: 0 when it succeeded, SSL_ERROR_WANT_READ or
// SSL_ERROR_WANT_WRITE when it waits for the socket, -1 when the connection is over (its
// error queue is emptied, so that it does not mislead the next call on this thread).
int sslOutcome(SSL* ssl, int result) {
  if (result == 1) return 0;
  const int error = SSL_get_error(ssl, result);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return error;
  ERR_clear_error();
  return -1;
}

tcp::socket::wait_type waitTypeFor(int want) {
  return want == SSL_ERROR_WANT_WRITE ? tcp::socket::wait_write : tcp::socket::wait_read;
}

// A TLS connection's bytes in and out, for HTTP/1.1: OpenSSL reads and writes the
// non-blocking socket itself, and what it waits for is awaited on the event loop.
class TlsConn {
 public:
  TlsConn(tcp::socket& socket, SSL* ssl) : socket_(socket), ssl_(ssl) {}

  asio::awaitable<std::tuple<error_code, std::size_t>> ReadSome(char* data, std::size_t size) {
    for (;;) {
      std::size_t n = 0;
      const int want = sslOutcome(ssl_, SSL_read_ex(ssl_, data, size, &n));
      if (want == 0) co_return std::tuple(error_code(), n);
      if (want < 0) co_return std::tuple(error_code(asio::error::eof), std::size_t{0});
      auto [ec] = co_await socket_.async_wait(waitTypeFor(want), kAsTuple);
      if (ec) co_return std::tuple(ec, std::size_t{0});
    }
  }

  // The parts go out as one record when the socket takes them at once, as it does for a
  // reader that keeps up; otherwise OpenSSL is asked again with the same bytes, from a copy
  // of this stream's own (the context accepts a moved buffer).
  asio::awaitable<error_code> Send(std::string_view a, std::string_view b = {},
                                   std::string_view c = {}) {
    thread_local std::string joined;
    std::string_view data = a;
    if (!b.empty() || !c.empty()) {
      joined.assign(a);
      joined.append(b);
      joined.append(c);
      data = joined;
    }
    std::string rest;
    while (!data.empty()) {
      std::size_t written = 0;
      const int want = sslOutcome(ssl_, SSL_write_ex(ssl_, data.data(), data.size(), &written));
      if (want == 0) break;
      if (want < 0) co_return asio::error::connection_reset;
      if (rest.empty()) {
        rest.assign(data);
        data = rest;
      }
      auto [ec] = co_await socket_.async_wait(waitTypeFor(want), kAsTuple);
      if (ec) co_return ec;
    }
    co_return error_code();
  }

 private:
  tcp::socket& socket_;
  SSL* ssl_;
};

// One chat answer, paced from `start`.
template <class Conn>
asio::awaitable<error_code> stream(Conn& conn, asio::steady_timer& timer, Pacing pacing,
                                   Clock::time_point start) {
  const Answers& a = answers();
  ++counters.streams;
  ++counters.open_streams;
  const std::string_view tail = a.tail;
  error_code ec;
  if (pacing.pieces == 0) {
    ec = co_await conn.Send(a.head, tail);
  } else {
    ec = co_await conn.Send(a.head, a.pieces[0], pacing.pieces == 1 ? tail : "");
  }
  for (int k = 1; !ec && k < pacing.pieces; ++k) {
    timer.expires_at(start + std::chrono::milliseconds(std::int64_t{k} * pacing.interval_ms));
    co_await timer.async_wait(kAsTuple);
    ec = co_await conn.Send(a.pieces[k], k + 1 == pacing.pieces ? tail : "");
  }
  --counters.open_streams;
  co_return ec;
}

// HTTP/1.1 requests one after another on a connection, until it ends.
template <class Conn>
asio::awaitable<void> serveRequests(Conn& conn, Pacing fallback) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::string in;  // what has been read and not yet taken by a request
  for (bool open = true; open;) {
    // The head, and then the body, which is of no interest.
    std::size_t head_end = std::string::npos;
    std::optional<RequestHead> head;
    for (;;) {
      if (head_end == std::string::npos) {
        head_end = in.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          head_end += 4;
          head = parseHead(std::string_view(in).substr(0, head_end));
          if (!head || head->content_length > kMaxBodyBytes) break;
        } else if (in.size() > kMaxHeadBytes) {
          break;
        }
      }
      if (head && in.size() >= head_end + head->content_length) break;
      const std::size_t used = in.size();
      in.resize(used + kReadSize);
      auto [ec, n] = co_await conn.ReadSome(in.data() + used, kReadSize);
      in.resize(used + n);
      if (ec) break;
    }
    if (!head || in.size() < head_end + head->content_length) break;
    const Clock::time_point start = Clock::now();
    ++counters.requests;
    const std::string method(head->method);
    const std::string path(head->path);
    open = !head->close;
    // The request is taken; its buffer goes back while the answer runs.
    in.erase(0, head_end + head->content_length);
    if (in.empty()) std::string().swap(in);

    // Texts are named before they are awaited on: GCC mishandles temporaries that live
    // across a co_await inside one expression.
    error_code ec;
    if (method == "POST" && std::string_view(path).ends_with("/chat/completions")) {
      const Pacing pacing = pacingFor(path, fallback);
      if (pacing.pieces <= kMaxPieces) {
        ec = co_await stream(conn, timer, pacing, start);
      } else {
        const std::string body = "{\"error\":{\"message\":\"too many pieces\"}}";
        const std::string reply =
            "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        ec = co_await conn.Send(reply);
      }
    } else if (method == "GET" && path == "/stats") {
      const std::string body = countersJSON();
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body;
      ec = co_await conn.Send(reply);
    } else {
      ec = co_await conn.Send(
          "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n"
          "Content-Length: 10\r\n\r\nnot found\n");
    }
    if (ec) break;
  }
}

asio::awaitable<void> serve(tcp::socket socket, Pacing fallback) {
  ++counters.connections;
  ++counters.open_connections;
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.non_blocking(true, ignored);
  PlainConn conn(socket);
  co_await serveRequests(conn, fallback);
  socket.close(ignored);
  --counters.open_connections;
}

// One HTTP/2 connection over TLS: an nghttp2 server session fed from the socket by Run, every
// stream paced by a timer of its own, and what the session has to send written by Flush,
// which runs once for all the timers that fired together. Everything runs on the connection's
// strand; the timers' and the writer's handlers keep the connection alive until they have run.
class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  H2Connection(tcp::socket socket, SSL* ssl, asio::any_io_executor ex, Pacing fallback)
      : socket_(std::move(socket)), ssl_(ssl), ex_(std::move(ex)), fallback_(fallback) {
    // Each write takes what it can, so that the buffer can be taken from in any amount.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE);
  }
  H2Connection(const H2Connection&) = delete;
  H2Connection& operator=(const H2Connection&) = delete;
  ~H2Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
    SSL_free(ssl_);
  }

  // Reads until the connection ends; the streams still open end with it.
  asio::awaitable<void> Run() {
    if (!open()) {
      close();
      co_return;
    }
    flush();  // the settings
    std::array<char, std::size_t{16} * 1024> buffer;
    while (!closed_) {
      std::size_t n = 0;
      const int want = sslOutcome(ssl_, SSL_read_ex(ssl_, buffer.data(), buffer.size(), &n));
      if (want == 0) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer.data());
        if (nghttp2_session_mem_recv(session_, bytes, n) < 0) break;
        continue;
      }
      if (want < 0) break;
      // All that was there is read: the answers to it go out before the wait.
      flush();
      if (closed_) break;
      auto [ec] = co_await socket_.async_wait(waitTypeFor(want), kAsTuple);
      if (ec) break;
    }
    close();
  }

 private:
  struct Stream {
    Stream(const asio::any_io_executor& ex, std::int32_t stream_id) : timer(ex), id(stream_id) {}
    asio::steady_timer timer;
    std::int32_t id;
    std::string method;
    std::string path;
    std::string body;                      // a short answer's own bytes
    std::vector<std::string_view> queued;  // due and not yet taken by the session
    std::size_t offset = 0;                // into queued.front()
    bool all_queued = false;
    bool open = false;  // a chat answer under way, counted in open_streams
    Pacing pacing;
    Clock::time_point start{};
    int next = 0;  // the next piece to queue
  };

  bool open() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrameRecv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onStreamClose);
    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
      nghttp2_session_callbacks_del(callbacks);
      return false;
    }
    // Ended streams are forgotten at once: thousands of them pass through one connection.
    nghttp2_option_set_no_closed_streams(option, 1);
    const int made = nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (made != 0) return false;
    const std::array<nghttp2_settings_entry, 2> settings{{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kH2MaxStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kH2Window)},
    }};
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) ==
               0 &&
           nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kH2Window) == 0;
  }

  static H2Connection& of(void* user_data) { return *static_cast<H2Connection*>(user_data); }

  static int onBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    H2Connection& self = of(user_data);
    auto made = std::make_unique<Stream>(self.ex_, frame->hd.stream_id);
    nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, made.get());
    self.streams_[frame->hd.stream_id] = std::move(made);
    return 0;
  }

  static int onHeader(nghttp2_session* session, const nghttp2_frame* frame,
                      const std::uint8_t* name, std::size_t namelen, const std::uint8_t* value,
                      std::size_t valuelen, std::uint8_t /*flags*/, void* /*user_data*/) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto* stream =
        static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
    if (stream == nullptr) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      stream->method = v;
    } else if (n == ":path") {
      stream->path = v.substr(0, v.find('?'));
    }
    return 0;
  }

  // A request is whole once its END_STREAM has come, on its headers or on its last DATA.
  static int onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
      return 0;
    }
    auto* stream =
        static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
    if (stream != nullptr) of(user_data).answer(*stream);
    return 0;
  }

  static int onStreamClose(nghttp2_session* /*session*/, std::int32_t stream_id,
                           std::uint32_t /*error_code*/, void* user_data) {
    H2Connection& self = of(user_data);
    const auto found = self.streams_.find(stream_id);
    if (found == self.streams_.end()) return 0;
    if (found->second->open) --counters.open_streams;
    self.streams_.erase(found);  // its timer's wait ends as cancelled
    return 0;
  }

  // Hands the session what is due of a stream's body, and its end once all of it is.
  static ssize_t readBody(nghttp2_session* /*session*/, std::int32_t /*stream_id*/,
                          std::uint8_t* buf, std::size_t length, std::uint32_t* data_flags,
                          nghttp2_data_source* source, void* /*user_data*/) {
    auto& s = *static_cast<Stream*>(source->ptr);
    std::size_t n = 0;
    std::size_t taken = 0;
    while (n < length && taken < s.queued.size()) {
      const std::string_view part = s.queued[taken].substr(s.offset);
      const std::size_t k = std::min(part.size(), length - n);
      std::memcpy(buf + n, part.data(), k);
      n += k;
      if (k == part.size()) {
        ++taken;
        s.offset = 0;
      } else {
        s.offset += k;
      }
    }
    s.queued.erase(s.queued.begin(), s.queued.begin() + static_cast<std::ptrdiff_t>(taken));
    if (s.queued.empty() && s.all_queued) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (n == 0) {
      return NGHTTP2_ERR_DEFERRED;  // resumed when the next piece is due
    }
    return static_cast<ssize_t>(n);
  }

  void answer(Stream& s) {
    ++counters.requests;
    s.start = Clock::now();
    const char* status = "200";
    const char* type = "application/json";
    if (s.method == "POST" && std::string_view(s.path).ends_with("/chat/completions")) {
      s.pacing = pacingFor(s.path, fallback_);
      if (s.pacing.pieces <= kMaxPieces) {
        ++counters.streams;
        ++counters.open_streams;
        s.open = true;
        const Answers& a = answers();
        if (s.pacing.pieces == 0) {
          s.queued.push_back(a.tail_events);
        } else {
          s.queued.push_back(a.events[0]);
          if (s.pacing.pieces == 1) s.queued.push_back(a.tail_events);
        }
        s.next = 1;
        s.all_queued = s.pacing.pieces <= 1;
        submit(s, "200", "text/event-stream", false);
        if (!s.all_queued) armTimer(s);
        return;
      }
      status = "400";
      s.body = "{\"error\":{\"message\":\"too many pieces\"}}";
    } else if (s.method == "GET" && s.path == "/stats") {
      s.body = countersJSON();
    } else {
      status = "404";
      type = "text/plain";
      s.body = "not found\n";
    }
    s.queued.push_back(s.body);
    s.all_queued = true;
    submit(s, status, type, true);
  }

  void submit(Stream& s, const char* status, const char* type, bool sized) {
    const auto field = [](const char* name, const char* value) {
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(value)),
                        std::strlen(name), std::strlen(value), NGHTTP2_NV_FLAG_NONE};
    };
    const std::string length = std::to_string(s.body.size());
    std::array<nghttp2_nv, 4> fields{field(":status", status), field("content-type", type),
                                     field("cache-control", "no-cache"),
                                     field("content-length", length.c_str())};
    nghttp2_data_provider body{};
    body.source.ptr = &s;
    body.read_callback = readBody;
    nghttp2_submit_response(session_, s.id, fields.data(), sized ? 4 : 3, &body);
  }

  void armTimer(Stream& s) {
    s.timer.expires_at(s.start +
                       std::chrono::milliseconds(std::int64_t{s.next} * s.pacing.interval_ms));
    s.timer.async_wait([self = shared_from_this(), id = s.id](const error_code& ec) {
      if (ec || self->closed_) return;
      const auto found = self->streams_.find(id);
      if (found != self->streams_.end()) self->pieceDue(*found->second);
    });
  }

  void pieceDue(Stream& s) {
    const Answers& a = answers();
    s.queued.push_back(a.events[static_cast<std::size_t>(s.next)]);
    if (++s.next == s.pacing.pieces) {
      s.queued.push_back(a.tail_events);
      s.all_queued = true;
    }
    nghttp2_session_resume_data(session_, s.id);
    if (!s.all_queued) armTimer(s);
    scheduleFlush();
  }

  // One flush for all that became due in this turn of the loop.
  void scheduleFlush() {
    if (flush_posted_ || writing_ || closed_) return;
    flush_posted_ = true;
    asio::post(ex_, [self = shared_from_this()] {
      self->flush_posted_ = false;
      self->flush();
    });
  }

  // Writes what the session has to send until it has nothing more or the socket is full; in
  // that case it goes on once the socket can take more.
  void flush() {
    while (!writing_ && !closed_) {
      if (out_at_ == out_.size()) {
        out_.clear();
        out_at_ = 0;
        while (out_.size() < kH2WriteBatch) {
          const std::uint8_t* data = nullptr;
          const ssize_t n = nghttp2_session_mem_send(session_, &data);
          if (n < 0) {
            close();
            return;
          }
          if (n == 0) break;
          out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        if (out_.empty()) {
          if (nghttp2_session_want_read(session_) == 0 &&
              nghttp2_session_want_write(session_) == 0) {
            close();  // a GOAWAY has been sent and answered
          }
          return;
        }
      }
      std::size_t written = 0;
      const int want = sslOutcome(
          ssl_, SSL_write_ex(ssl_, out_.data() + out_at_, out_.size() - out_at_, &written));
      if (want == 0) {
        out_at_ += written;
        continue;
      }
      if (want < 0) {
        close();
        return;
      }
      writing_ = true;
      socket_.async_wait(
          waitTypeFor(want),
          asio::bind_executor(ex_, [self = shared_from_this()](const error_code& ec) {
            self->writing_ = false;
            if (ec) {
              self->close();
            } else {
              self->flush();
            }
          }));
      return;
    }
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    for (const auto& [id, stream] : streams_) {
      if (stream->open) --counters.open_streams;
    }
    streams_.clear();
    error_code ignored;
    socket_.close(ignored);
  }

  tcp::socket socket_;
  SSL* ssl_;  // owned
  asio::any_io_executor ex_;
  Pacing fallback_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;
  std::string out_;  // taken from the session, not yet all written
  std::size_t out_at_ = 0;
  bool writing_ = false;  // waiting for the socket to take more
  bool flush_posted_ = false;
  bool closed_ = false;
};

// ALPN: "h2" first when it is offered and served, else "http/1.1" when offered, else none.
int selectProtocol(SSL* /*ssl*/, const unsigned char** out, unsigned char* outlen,
                   const unsigned char* in, unsigned int inlen, void* arg) {
  const bool h2 = *static_cast<const bool*>(arg);
  const auto pick = [&](std::string_view want) {
    for (unsigned int i = 0; i < inlen;) {
      const unsigned int len = in[i];
      if (i + 1 + len > inlen) return false;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == want) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return true;
      }
      i += 1 + len;
    }
    return false;
  };
  if (h2 && pick("h2")) return SSL_TLSEXT_ERR_OK;
  if (pick("http/1.1")) return SSL_TLSEXT_ERR_OK;
  return SSL_TLSEXT_ERR_NOACK;
}

SSL_CTX* makeTLSContext(const Options& o) {
  static bool offer_h2 = false;
  offer_h2 = o.h2;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate_chain_file(ctx, o.tls_cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, o.tls_key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    std::fprintf(stderr, "standin: cannot set up TLS with %s and %s:\n", o.tls_cert.c_str(),
                 o.tls_key.c_str());
    ERR_print_errors_fp(stderr);
    std::exit(2);
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  // Idle connections give their buffers back: thousands of them wait between pieces.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_alpn_select_cb(ctx, selectProtocol, &offer_h2);
  // One session ticket per full handshake: a client keeps one session per provider.
  SSL_CTX_set_num_tickets(ctx, 1);
  return ctx;
}

asio::awaitable<void> serveTLS(tcp::socket socket, SSL_CTX* ctx, Pacing fallback) {
  ++counters.connections;
  ++counters.open_connections;
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.non_blocking(true, ignored);
  SSL* ssl = SSL_new(ctx);
  bool ready = ssl != nullptr && SSL_set_fd(ssl, socket.native_handle()) == 1;
  while (ready) {
    const int want = sslOutcome(ssl, SSL_accept(ssl));
    if (want == 0) break;
    if (want < 0) {
      ready = false;
      break;
    }
    auto [ec] = co_await socket.async_wait(waitTypeFor(want), kAsTuple);
    if (ec) ready = false;
  }
  if (!ready) {
    ++counters.handshake_errors;
    SSL_free(ssl);
    socket.close(ignored);
    --counters.open_connections;
    co_return;
  }
  ++counters.tls_connections;
  if (SSL_session_reused(ssl) == 1) ++counters.tls_resumed;
  const unsigned char* protocol = nullptr;
  unsigned int protocol_size = 0;
  SSL_get0_alpn_selected(ssl, &protocol, &protocol_size);
  if (protocol_size == 2 && std::memcmp(protocol, "h2", 2) == 0) {
    ++counters.h2_connections;
    ++counters.open_h2_connections;
    auto connection = std::make_shared<H2Connection>(std::move(socket), ssl,
                                                     co_await asio::this_coro::executor, fallback);
    co_await connection->Run();
    --counters.open_h2_connections;
  } else {
    TlsConn conn(socket, ssl);
    co_await serveRequests(conn, fallback);
    SSL_shutdown(ssl);  // the close_notify, once, without waiting for the peer's
    ERR_clear_error();
    SSL_free(ssl);
    socket.close(ignored);
  }
  --counters.open_connections;
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, Pacing fallback, SSL_CTX* tls) {
  const auto ex = acceptor.get_executor();
  asio::steady_timer backoff(ex);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kAsTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors, most likely: the pending connections wait in the backlog.
      std::fprintf(stderr, "standin: accept: %s\n", ec.message().c_str());
      backoff.expires_after(std::chrono::milliseconds(10));
      co_await backoff.async_wait(kAsTuple);
      continue;
    }
    if (tls == nullptr) {
      asio::co_spawn(ex, serve(std::move(socket), fallback), asio::detached);
    } else {
      // A strand per connection: an HTTP/2 one is worked on by its reader, its writer and
      // its streams' timers, which two threads must not run at once.
      asio::co_spawn(asio::make_strand(ex), serveTLS(std::move(socket), tls, fallback),
                     asio::detached);
    }
  }
}

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "standin: %s\nusage: bench_ai_standin [--port N] [--pieces N] [--interval-ms M] "
               "[--threads 1|2] [--tls-cert FILE --tls-key FILE [--h2]]\n",
               why);
  std::exit(2);
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--h2") {
      o.h2 = true;
      continue;
    }
    if (i + 1 >= argc) usage("missing value");
    if (name == "--tls-cert" || name == "--tls-key") {
      (name == "--tls-cert" ? o.tls_cert : o.tls_key) = argv[++i];
      continue;
    }
    int value = 0;
    if (!bench::ParseCount(argv[++i], value)) usage("not a number");
    if (name == "--port" && value <= 65535) {
      o.port = static_cast<std::uint16_t>(value);
    } else if (name == "--pieces" && value <= kMaxPieces) {
      o.pieces = value;
    } else if (name == "--interval-ms") {
      o.interval_ms = value;
    } else if (name == "--threads" && value >= 1 && value <= 2) {
      o.threads = value;
    } else {
      usage("unknown option or value out of range");
    }
  }
  if (o.tls_cert.empty() != o.tls_key.empty()) usage("--tls-cert and --tls-key go together");
  if (o.h2 && o.tls_cert.empty()) usage("--h2 needs --tls-cert and --tls-key");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  bench::PrepareForManyStreams();
  (void)answers();
  SSL_CTX* tls = options.tls_cert.empty() ? nullptr : makeTLSContext(options);

  asio::io_context io(options.threads);
  tcp::acceptor acceptor(io);
  const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), options.port);
  acceptor.open(where.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(where);
  acceptor.listen(asio::socket_base::max_listen_connections);
  const Pacing fallback{options.pieces, options.interval_ms};
  asio::co_spawn(io, acceptLoop(acceptor, fallback, tls), asio::detached);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const error_code& ec, int) {
    if (ec) return;
    std::printf("%s\n", countersJSON().c_str());
    std::fflush(stdout);
    io.stop();
  });

  std::printf("{\"port\": %u}\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  std::vector<std::thread> more;
  for (int i = 1; i < options.threads; ++i) more.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : more) t.join();
  // Streams still running are dropped with the process.
  std::_Exit(0);
}
