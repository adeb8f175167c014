// A stand-in for an OpenAI-compatible provider, built to carry thousands of streams at once
// for the /ai load runs: one event loop, no thread per stream, every byte it sends formatted
// once at start.
//
//   bench_ai_standin [--port N] [--pieces N] [--interval-ms M] [--threads 1|2]
//
// Every POST whose path ends in /chat/completions (the query is ignored) is answered with
// 200 and a chunked text/event-stream of N content chunks in the scripted provider's shape,
// the first as soon as the request is read and each next one M ms after the one before
// (timed from the request, so that the pacing does not drift), then a usage chunk and
// "data: [DONE]" together with the last piece. The connection stays open for the next request.
// A path segment "p{N}x{M}" (".../p30x100/v1/chat/completions") sets the pacing for that
// request, so one stand-in serves loads of different pacing behind different base URLs.
//
// GET /stats answers with the counters as JSON; SIGINT or SIGTERM prints them as one line on
// stdout and ends the process. On start it prints {"port": N} as one line.

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tool.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// More pieces than this in one answer are refused: the chunks are formatted at start.
constexpr int kMaxPieces = 10000;
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;
constexpr std::size_t kReadSize = 4096;

struct Options {
  std::uint16_t port = 0;
  int pieces = 10;
  int interval_ms = 100;
  int threads = 1;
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
};
Counters counters;

std::string countersJSON() {
  return "{\"connections\": " + std::to_string(counters.connections.load()) +
         ", \"requests\": " + std::to_string(counters.requests.load()) +
         ", \"streams\": " + std::to_string(counters.streams.load()) +
         ", \"open_connections\": " + std::to_string(counters.open_connections.load()) +
         ", \"open_streams\": " + std::to_string(counters.open_streams.load()) + "}";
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
    for (int k = 0; k < kMaxPieces; ++k) {
      built.pieces.push_back(chunk(
          "data: {\"id\":\"chatcmpl-test\",\"object\":\"chat.completion.chunk\",\"model\":\"test\","
          "\"choices\":[{\"index\":0,\"delta\":{\"content\":\"piece" +
          std::to_string(k) + " \"},\"finish_reason\":null}]}\n\n"));
    }
    built.tail = chunk(
                     "data: {\"id\":\"chatcmpl-test\",\"object\":\"chat.completion.chunk\","
                     "\"model\":\"test\",\"choices\":[],\"usage\":{\"prompt_tokens\":10,"
                     "\"completion_tokens\":10,\"total_tokens\":20}}\n\n") +
                 chunk("data: [DONE]\n\n") + "0\r\n\r\n";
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

// One chat answer, paced from `start`.
asio::awaitable<error_code> stream(tcp::socket& socket, asio::steady_timer& timer, Pacing pacing,
                                   Clock::time_point start) {
  const Answers& a = answers();
  ++counters.streams;
  ++counters.open_streams;
  const std::string_view tail = a.tail;
  error_code ec;
  if (pacing.pieces == 0) {
    ec = co_await send(socket, a.head, tail);
  } else {
    ec = co_await send(socket, a.head, a.pieces[0], pacing.pieces == 1 ? tail : "");
  }
  for (int k = 1; !ec && k < pacing.pieces; ++k) {
    timer.expires_at(start + std::chrono::milliseconds(std::int64_t{k} * pacing.interval_ms));
    co_await timer.async_wait(kAsTuple);
    ec = co_await send(socket, a.pieces[k], k + 1 == pacing.pieces ? tail : "");
  }
  --counters.open_streams;
  co_return ec;
}

asio::awaitable<void> serve(tcp::socket socket, Pacing fallback) {
  ++counters.connections;
  ++counters.open_connections;
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.non_blocking(true, ignored);
  asio::steady_timer timer(socket.get_executor());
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
      auto [ec, n] =
          co_await socket.async_read_some(asio::buffer(in.data() + used, kReadSize), kAsTuple);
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
        ec = co_await stream(socket, timer, pacing, start);
      } else {
        const std::string body = "{\"error\":{\"message\":\"too many pieces\"}}";
        const std::string reply =
            "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        ec = co_await send(socket, reply);
      }
    } else if (method == "GET" && path == "/stats") {
      const std::string body = countersJSON();
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body;
      ec = co_await send(socket, reply);
    } else {
      ec = co_await send(socket,
                         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n"
                         "Content-Length: 10\r\n\r\nnot found\n");
    }
    if (ec) break;
  }
  socket.close(ignored);
  --counters.open_connections;
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, Pacing fallback) {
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
    asio::co_spawn(ex, serve(std::move(socket), fallback), asio::detached);
  }
}

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "standin: %s\nusage: bench_ai_standin [--port N] [--pieces N] [--interval-ms M] "
               "[--threads 1|2]\n",
               why);
  std::exit(2);
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc) usage("missing value");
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
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  bench::PrepareForManyStreams();
  (void)answers();

  asio::io_context io(options.threads);
  tcp::acceptor acceptor(io);
  const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), options.port);
  acceptor.open(where.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(where);
  acceptor.listen(asio::socket_base::max_listen_connections);
  const Pacing fallback{options.pieces, options.interval_ms};
  asio::co_spawn(io, acceptLoop(acceptor, fallback), asio::detached);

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
