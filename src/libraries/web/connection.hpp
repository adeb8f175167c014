#pragma once
// A client connection and the event loop that owns it: the socket, the watch over its
// deadlines, the lists of connections that wait for a request, and the writes every reply is
// made of. Private to the library.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "common/awaitable.hpp"
#include "common/result.hpp"
#include "web/app.hpp"

namespace web {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using common::kAsTuple;

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNever = Clock::time_point::max();

struct Loop;
class IdleList;

// One client connection: its socket and the watch over its current deadline. The watch is
// one timer per connection that is moved only when a deadline comes nearer; a later deadline
// (the next write of a stream, say) is just noted, and taken up when the timer wakes.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(tcp::socket s, const AppSettings& settings, Loop& loop);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Which deadline a connection waits out, for the count of those that ended it.
  enum class Deadline : std::uint8_t { kHead, kBody, kIdle, kWrite };
  // The write deadline unless kind says otherwise: every write sets its own.
  void Expire(Clock::duration d, Deadline kind = Deadline::kWrite) {
    deadline_kind = kind;
    SetDeadline(Clock::now() + d);
  }
  void SetDeadline(Clock::time_point t) {
    deadline = t;
    if (t < armed) arm(t);
  }
  void NoDeadline() { deadline = kNever; }
  // Closes the socket: whatever waits on it ends with an error.
  void Drop();

  tcp::socket socket;
  asio::ip::address remote;  // the client's, as the accept gave it
  asio::steady_timer timer;
  const AppSettings& settings;
  Loop& loop;
  Clock::time_point deadline = kNever;
  Deadline deadline_kind = Deadline::kHead;
  Clock::time_point armed = kNever;  // when the timer wakes; kNever: not waiting
  bool timed_out = false;
  boost::system::error_code write_failed;  // the first write failure; no write follows it
  // Links of the loop's list of connections that wait for a request.
  Conn* idle_prev = nullptr;
  Conn* idle_next = nullptr;
  IdleList* idle_list = nullptr;
  Clock::time_point idle_since;
  // Set by a streamed body: asks it to end when the client has left or the server stops.
  std::function<void(StreamEnding)> on_end;
  // Tells the streamed body, if it asked, that it is to end.
  void EndStream(StreamEnding why) {
    if (on_end) std::exchange(on_end, nullptr)(why);
  }
  bool client_gone = false;
  std::uint64_t streams = 0;   // streams this connection has carried
  std::uint64_t watching = 0;  // the one whose client is watched; 0: none

  // While a stream runs, a client that closes or resets its connection is noticed at once,
  // not at the stream's next write, which may be minutes away when the provider is silent.
  // The wait costs no system call of its own: the socket is in the loop's poll set already.
  void WatchForLeaving();
  void StopWatching();

 private:
  void waitReadable(std::uint64_t stream);
  void onReadable(std::uint64_t stream);
  void arm(Clock::time_point t);
  void onTimer();
};

// Connections of one loop that wait for a request, oldest first. Touched only by the
// loop's own thread.
class IdleList {
 public:
  void Add(Conn* c);
  // Takes c off whichever list holds it.
  static void Remove(Conn* c);
  // Closes up to n of the oldest that have waited since before `waiting_since`; returns how
  // many.
  std::size_t Shed(std::size_t n, Clock::time_point waiting_since = kNever);

 private:
  Conn* head_ = nullptr;
  Conn* tail_ = nullptr;
};

struct Loop {
  ~Loop();

  IdleList kept_alive;  // served a request, wait for the next
  IdleList fresh;       // accepted, nothing received yet
  // Every connection of the loop, for a graceful stop.
  std::unordered_set<Conn*> live;
  bool draining = false;          // stopping: no new request after the current ones
  bool streams_ending = false;    // stopping, and the drain time is over
  std::function<void()> drained;  // called once no connection is left while draining
  ServerStats* stats = nullptr;   // the server's, shared by its loops
  // Closes up to n waiting connections, kept-alive ones first; returns how many. A fresh
  // one must have been silent for a while: accept reports a shortage of descriptors even
  // when no connection waits, and the one just accepted has not been read yet.
  std::size_t Shed(std::size_t n);

  asio::io_context context{1};
};

// Writes all of buffers; every write that takes some bytes gives the next one its full
// time again, so a slow reader is fine and a stalled one is cut off.
//
// After one failed write the connection is done with: Asio stops trying writes at once
// after a failure and waits for the socket's next edge, which a reset connection never
// gives, so a second write would wait forever.
//
// The first try goes straight to the socket, which is non-blocking: a write that the kernel
// takes whole, as nearly every one is, arms no deadline and costs no trip through the loop.
template <class Buffers>
asio::awaitable<boost::system::error_code> WriteAll(Conn& conn, const Buffers& buffers) {
  if (conn.write_failed) co_return conn.write_failed;
  beast::buffers_suffix<Buffers> rest(buffers);
  if (conn.socket.non_blocking()) {
    boost::system::error_code ec;
    rest.consume(conn.socket.write_some(rest, ec));
    if (ec && ec != asio::error::would_block) {
      conn.write_failed = ec;
      co_return ec;
    }
  }
  while (beast::buffer_bytes(rest) > 0) {
    conn.Expire(conn.settings.write_timeout);
    auto [ec, n] = co_await conn.socket.async_write_some(rest, kAsTuple);
    if (ec) {
      conn.write_failed = ec;
      break;
    }
    rest.consume(n);
  }
  conn.NoDeadline();
  co_return conn.write_failed;
}

// A streamed body: chunked on HTTP/1.1, the bare bytes up to the connection's close on
// HTTP/1.0.
class BodyWriter final : public StreamWriter {
 public:
  BodyWriter(Conn& conn, bool chunked) : conn_(conn), chunked_(chunked) {}
  asio::awaitable<common::Error> Write(std::string_view data) override {
    return write(data, false);
  }
  asio::awaitable<common::Error> WriteLast(std::string_view data) override {
    return write(data, true);
  }
  asio::any_io_executor Executor() override { return conn_.socket.get_executor(); }
  void OnEnd(std::function<void(StreamEnding)> end) override;
  ~BodyWriter() override;
  // The body's end has been written (or tried) by WriteLast.
  [[nodiscard]] bool Ended() const { return ended_; }

 private:
  asio::awaitable<common::Error> write(std::string_view data, bool last);

  Conn& conn_;
  bool chunked_;
  bool ended_ = false;
};

}  // namespace web
