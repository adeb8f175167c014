// The load driver for /ai: opens N event streams (one connection each) on one event loop and
// times them, cheaply enough that the driver itself is not what the numbers measure.
//
//   bench_ai_driver --port N (--target PATH | --direct [--target PATH]) [--streams N]
//                   [--over-ms T | --sequential] [--timeout-s S]
//
// Relay (the default): GET PATH, the service's signed /ai URL; a stream is ok once its body
//   has ended after an "event: close"; an "event: error" fails it.
// --direct: POST PATH (/bench/v1/chat/completions unless given) with a small chat request,
//   straight to the provider stand-in; a stream is ok once its body has ended after
//   "data: [DONE]". Only data events with a delta count as pieces (not usage, not [DONE]).
// --over-ms T starts the streams evenly over T ms; 0 starts them back to back, as fast as
//   the loop can open them (the loop still reads between two starts). --sequential opens each
//   once the one before has ended.
//
// For each stream: the time from the start of its connect to its first piece, the gaps
// between its pieces, and how it ended. Prints one JSON object: n, ok, errors (count, first
// message), first_ms and gap_ms (p50, p99, max), events (pieces in all), ramp_ms (first to
// last start) and elapsed_ms.
#include <strings.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/awaitable.hpp"
#include "tool.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

using common::kAsTuple;
constexpr std::size_t kReadSize = 4096;
constexpr std::size_t kMaxHeadBytes = 16 * 1024;

struct Options {
  std::uint16_t port = 0;
  std::string target;
  bool direct = false;
  int streams = 1;
  int over_ms = 0;
  bool sequential = false;
  int timeout_s = 900;
};

double msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// What all streams found, filled in on the loop's one thread.
struct Totals {
  std::vector<double> first_ms;
  std::vector<double> gap_ms;
  std::uint64_t events = 0;
  int ok = 0;
  int errors = 0;
  int ended = 0;
  std::string first_error;
  Clock::time_point first_start{};
  Clock::time_point last_start{};
  asio::io_context* loop = nullptr;  // stopped once the last stream has ended
};

// Reads one response: the head, the chunked (or close-delimited) body and the events in it,
// split at each blank line. Takes bytes as they arrive; no copies but the event text.
class EventStream {
 public:
  EventStream(bool direct, Clock::time_point start, Totals& totals)
      : direct_(direct), start_(start), totals_(totals) {}

  // Takes a read's bytes, received at `now`. False once the response is over (or broken).
  bool Feed(std::string_view in, Clock::time_point now) {
    now_ = now;
    if (!in_body_) {
      const std::size_t before = head_.size();
      head_.append(in);
      const std::size_t end = head_.find("\r\n\r\n", before < 3 ? 0 : before - 3);
      if (end == std::string::npos) {
        if (head_.size() > kMaxHeadBytes) return fail("response head too long");
        return true;
      }
      if (!takeHead(std::string_view(head_).substr(0, end + 2))) return false;
      in = std::string_view(head_).substr(end + 4);
      in_body_ = true;
      const bool more = body(in);
      std::string().swap(head_);
      return more;
    }
    return body(in);
  }
  // The connection has ended.
  void Eof() {
    if (done_) return;
    if (in_body_ && !chunked_) {
      end();  // a close-delimited body ends here
      return;
    }
    fail(closed_ ? "connection ended after the close event, before the body's end"
                 : "connection ended early");
  }
  void Fail(std::string text) { fail(std::move(text)); }
  bool Done() const { return done_; }

 private:
  bool takeHead(std::string_view head) {
    const std::string_view status = head.substr(0, head.find("\r\n"));
    if (!status.starts_with("HTTP/1.1 200") && !status.starts_with("HTTP/1.0 200")) {
      return fail("status: " + std::string(status));
    }
    // The one header of interest; its value is matched in lower case, as servers send it.
    for (std::size_t at = 0; (at = head.find("\r\n", at)) != std::string_view::npos;) {
      at += 2;
      const std::string_view line = head.substr(at, head.find("\r\n", at) - at);
      if (line.size() > 18 && strncasecmp(line.data(), "transfer-encoding:", 18) == 0) {
        chunked_ = line.find("chunked") != std::string_view::npos;
      }
    }
    return true;
  }

  // Takes the framing off the body bytes.
  bool body(std::string_view in) {
    if (!chunked_) return events(in);
    while (!in.empty() && !done_) {
      switch (state_) {
        case State::kSize: {
          const char c = in.front();
          int digit = -1;
          if (c >= '0' && c <= '9') digit = c - '0';
          if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
          if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
          if (digit >= 0) {
            remaining_ = remaining_ * 16 + static_cast<std::size_t>(digit);
            in.remove_prefix(1);
          } else {
            state_ = State::kSizeLine;
          }
          break;
        }
        case State::kSizeLine: {  // extensions (never sent here) and the CR, up to the LF
          const std::size_t lf = in.find('\n');
          if (lf == std::string_view::npos) return true;
          in.remove_prefix(lf + 1);
          if (remaining_ == 0) return end();  // the last chunk; trailers are not read
          state_ = State::kData;
          break;
        }
        case State::kData: {
          const std::size_t n = std::min(remaining_, in.size());
          if (!events(in.substr(0, n))) return false;
          in.remove_prefix(n);
          remaining_ -= n;
          if (remaining_ == 0) state_ = State::kDataEnd;
          break;
        }
        case State::kDataEnd: {  // the CRLF after a chunk's data
          const std::size_t lf = in.find('\n');
          if (lf == std::string_view::npos) return true;
          in.remove_prefix(lf + 1);
          state_ = State::kSize;
          break;
        }
      }
    }
    return !done_;
  }

  // Splits body bytes into events at each blank line.
  bool events(std::string_view in) {
    if (done_) return false;
    std::size_t from = 0;
    if (!pending_.empty()) {
      // An event begun in an earlier read: only its end is searched for.
      const std::size_t before = pending_.size();
      pending_.append(in);
      const std::size_t end = pending_.find("\n\n", before == 0 ? 0 : before - 1);
      if (end == std::string::npos) return true;
      const bool more = event(std::string_view(pending_).substr(0, end));
      from = end + 2 - before;
      pending_.clear();
      if (!more) return false;
    }
    for (;;) {
      const std::size_t end = in.find("\n\n", from);
      if (end == std::string_view::npos) break;
      if (!event(in.substr(from, end - from))) return false;
      from = end + 2;
    }
    if (from < in.size()) pending_.assign(in.substr(from));
    return true;
  }

  bool event(std::string_view text) {
    if (text.starts_with("data: ")) {
      const std::string_view data = text.substr(6);
      if (direct_) {
        if (data == "[DONE]") {
          finished_ = true;
          return true;
        }
        if (data.find("\"delta\"") == std::string_view::npos) return true;  // usage
      }
      piece();
    } else if (text.starts_with("event: close")) {
      closed_ = true;
    } else if (text.starts_with("event: error")) {
      return fail(std::string(text));
    }
    return true;
  }

  void piece() {
    ++totals_.events;
    if (pieces_++ == 0) {
      totals_.first_ms.push_back(msBetween(start_, now_));
    } else {
      totals_.gap_ms.push_back(msBetween(last_, now_));
    }
    last_ = now_;
  }

  bool end() {
    if (direct_ ? finished_ : closed_) {
      done_ = true;
      ++totals_.ok;
      return false;
    }
    return fail(direct_ ? "body ended without [DONE]" : "body ended without a close event");
  }

  bool fail(std::string text) {
    if (done_) return false;
    done_ = true;
    if (totals_.errors++ == 0) totals_.first_error = std::move(text);
    return false;
  }

  enum class State { kSize, kSizeLine, kData, kDataEnd };

  const bool direct_;
  const Clock::time_point start_;
  Totals& totals_;
  Clock::time_point now_{};
  Clock::time_point last_{};
  std::string head_;
  std::string pending_;  // the start of an event whose end has not come yet
  bool in_body_ = false;
  bool chunked_ = false;
  State state_ = State::kSize;
  std::size_t remaining_ = 0;
  int pieces_ = 0;
  bool closed_ = false;    // relay: "event: close" seen
  bool finished_ = false;  // direct: "data: [DONE]" seen
  bool done_ = false;
};

// Writes at once when the socket takes it all; only what it leaves waits for the socket.
asio::awaitable<error_code> send(tcp::socket& socket, std::string_view data) {
  error_code ec;
  const std::size_t sent = socket.write_some(asio::buffer(data), ec);
  if (ec && ec != asio::error::would_block) co_return ec;
  if (sent == data.size()) co_return error_code();
  auto [write_ec, n] =
      co_await asio::async_write(socket, asio::buffer(data.substr(sent)), kAsTuple);
  (void)n;
  co_return write_ec;
}

asio::awaitable<void> runStream(const Options& options, const std::string& request,
                                Totals& totals) {
  const auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), options.port);
  const Clock::time_point start = Clock::now();
  if (totals.first_start == Clock::time_point{}) totals.first_start = start;
  totals.last_start = start;
  EventStream stream(options.direct, start, totals);
  auto [connect_ec] = co_await socket.async_connect(where, kAsTuple);
  if (connect_ec) {
    stream.Fail("connect: " + connect_ec.message());
  } else {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.non_blocking(true, ignored);
    const error_code ec = co_await send(socket, request);
    if (ec) stream.Fail("send request: " + ec.message());
  }
  char buffer[kReadSize];
  while (!stream.Done()) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kAsTuple);
    const Clock::time_point now = Clock::now();
    if (ec == asio::error::eof) {
      stream.Eof();
    } else if (ec) {
      stream.Fail("read: " + ec.message());
    } else {
      stream.Feed(std::string_view(buffer, n), now);
    }
  }
  // Reset rather than closed: the response is over, and a run leaves no connections in
  // TIME_WAIT behind, which would make connect() search long for a free port in the next.
  error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
  if (++totals.ended == options.streams) totals.loop->stop();
}

// Starts stream i at start + i * over / n, or at once when its time has passed; between two
// starts the loop gets to read.
asio::awaitable<void> startSpread(const Options& options, const std::string& request,
                                  Totals& totals) {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  const Clock::time_point begin = Clock::now();
  const auto over = std::chrono::duration<double, std::milli>(options.over_ms);
  for (int i = 0; i < options.streams; ++i) {
    const auto at = begin + std::chrono::duration_cast<Clock::duration>(over * i / options.streams);
    if (at > Clock::now()) {
      timer.expires_at(at);
      co_await timer.async_wait(kAsTuple);
    } else {
      co_await asio::post(ex, asio::use_awaitable);
    }
    asio::co_spawn(ex, runStream(options, request, totals), asio::detached);
  }
}

asio::awaitable<void> startSequential(const Options& options, const std::string& request,
                                      Totals& totals) {
  for (int i = 0; i < options.streams; ++i) co_await runStream(options, request, totals);
}

// Ends the run when the time allowed is over, whatever still runs.
asio::awaitable<void> deadline(const Options& options, asio::io_context& io) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::seconds(options.timeout_s));
  co_await timer.async_wait(kAsTuple);
  io.stop();
}

// p-th percentile as the Python scripts take it: the value at index n * p / 100 (sorted).
double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  const auto k = std::min(values.size() - 1, static_cast<std::size_t>(values.size() * p / 100));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

std::string quantiles(std::vector<double>& values) {
  const double max = values.empty() ? 0 : *std::max_element(values.begin(), values.end());
  char out[128];
  std::snprintf(out, sizeof out, "{\"p50\": %.3f, \"p99\": %.3f, \"max\": %.3f}",
                percentile(values, 50), percentile(values, 99), max);
  return out;
}

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
      out += esc;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "driver: %s\nusage: bench_ai_driver --port N (--target PATH | --direct "
               "[--target PATH]) [--streams N] [--over-ms T | --sequential] [--timeout-s S]\n",
               why);
  std::exit(2);
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--direct") {
      o.direct = true;
      continue;
    }
    if (name == "--sequential") {
      o.sequential = true;
      continue;
    }
    if (i + 1 >= argc) usage("missing value");
    const std::string_view value = argv[++i];
    if (name == "--target") {
      o.target = value;
      continue;
    }
    int n = 0;
    if (!bench::ParseCount(value, n)) usage("not a number");
    if (name == "--port" && n > 0 && n <= 65535) {
      o.port = static_cast<std::uint16_t>(n);
    } else if (name == "--streams" && n > 0) {
      o.streams = n;
    } else if (name == "--over-ms") {
      o.over_ms = n;
    } else if (name == "--timeout-s" && n > 0) {
      o.timeout_s = n;
    } else {
      usage("unknown option or value out of range");
    }
  }
  if (o.port == 0) usage("--port is required");
  if (o.target.empty()) {
    if (!o.direct) usage("--target is required without --direct");
    o.target = "/bench/v1/chat/completions";
  }
  return o;
}

std::string requestFor(const Options& o) {
  const std::string host = "127.0.0.1:" + std::to_string(o.port);
  if (!o.direct) {
    return "GET " + o.target + " HTTP/1.1\r\nHost: " + host +
           "\r\nAccept: text/event-stream\r\n\r\n";
  }
  const std::string body =
      R"({"model":"bench","messages":[{"role":"user","content":"hi"}],"stream":true,)"
      R"("stream_options":{"include_usage":true}})";
  return "POST " + o.target + " HTTP/1.1\r\nHost: " + host +
         "\r\nContent-Type: application/json\r\nAccept: text/event-stream\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  bench::PrepareForManyStreams();
  const std::string request = requestFor(options);
  Totals totals;
  totals.first_ms.reserve(static_cast<std::size_t>(options.streams));

  asio::io_context io(1);
  totals.loop = &io;
  const Clock::time_point begin = Clock::now();
  if (options.sequential) {
    asio::co_spawn(io, startSequential(options, request, totals), asio::detached);
  } else {
    asio::co_spawn(io, startSpread(options, request, totals), asio::detached);
  }
  asio::co_spawn(io, deadline(options, io), asio::detached);
  io.run();
  const double elapsed = msBetween(begin, Clock::now());

  // Streams still open when the time ran out count as errors.
  const int unfinished = options.streams - totals.ended;
  if (unfinished > 0) {
    if (totals.errors == 0) {
      totals.first_error = "still running after " + std::to_string(options.timeout_s) + " s";
    }
    totals.errors += unfinished;
  }
  std::printf(
      "{\"n\": %d, \"ok\": %d, \"errors\": {\"count\": %d, \"first\": %s}, \"first_ms\": %s, "
      "\"gap_ms\": %s, \"events\": %llu, \"ramp_ms\": %.1f, \"elapsed_ms\": %.1f}\n",
      options.streams, totals.ok, totals.errors, jsonString(totals.first_error).c_str(),
      quantiles(totals.first_ms).c_str(), quantiles(totals.gap_ms).c_str(),
      static_cast<unsigned long long>(totals.events),
      msBetween(totals.first_start, totals.last_start), elapsed);
  std::fflush(stdout);
  // The loop's unfinished streams are left to the process's end.
  std::_Exit(0);
}
