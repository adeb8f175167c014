#include "web/connection.hpp"

#include <sys/socket.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <cerrno>
#include <charconv>
#include <utility>

namespace web {

namespace {

constexpr std::chrono::seconds kFreshGrace{1};

// A deadline closes the socket under the pending write, whose own error code would not tell of a
// timeout; timed_out does.
common::Error writeFailure(const Conn& conn, const boost::system::error_code& ec) {
  if (conn.timed_out) {
    return {common::Errc::kTimeout, "write tcp: the client took nothing for a long time"};
  }
  return {common::Errc::kGone, "write tcp: " + ec.message()};
}

}  // namespace

Conn::Conn(tcp::socket s, const AppSettings& settings, Loop& loop)
    : socket(std::move(s)), timer(socket.get_executor()), settings(settings), loop(loop) {
  loop.live.insert(this);
  if (loop.stats) loop.stats->connections_open.fetch_add(1, std::memory_order_relaxed);
}

Conn::~Conn() {
  IdleList::Remove(this);
  loop.live.erase(this);
  if (loop.stats) loop.stats->connections_open.fetch_sub(1, std::memory_order_relaxed);
  // Emptied before the call, so drained runs at most once.
  if (loop.draining && loop.live.empty() && loop.drained) std::exchange(loop.drained, nullptr)();
}

void Conn::Drop() {
  IdleList::Remove(this);
  // The close alone sends the FIN (or the reset, when the client left bytes unread) and ends
  // every wait on the socket; a shutdown before it only fails for a client that has reset.
  boost::system::error_code ignored;
  socket.close(ignored);
}

// Each stream gets a new number, so a wait left over from an earlier stream is recognised in
// onReadable and ignored.
void Conn::WatchForLeaving() {
  watching = ++streams;
  client_gone = false;
  waitReadable(watching);
}

void Conn::StopWatching() {
  watching = 0;
  on_end = nullptr;
}

void Conn::waitReadable(std::uint64_t stream) {
  socket.async_wait(tcp::socket::wait_read,
                    [weak = weak_from_this(), stream](const boost::system::error_code& ec) {
                      if (ec) return;
                      if (auto self = weak.lock()) self->onReadable(stream);
                    });
}

void Conn::onReadable(std::uint64_t stream) {
  if (stream != watching) return;  // that stream has ended
  char byte = 0;
  ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // Bytes of a next request: the client is there, and only a write can tell from here on.
  if (n > 0) return;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    return waitReadable(stream);
  }
  // An orderly close (0) or a reset.
  client_gone = true;
  EndStream(StreamEnding::kClientGone);
}

void Conn::arm(Clock::time_point t) {
  armed = t;
  timer.expires_at(t);
  timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;  // moved or cancelled; the connection may be gone
    if (auto self = weak.lock()) self->onTimer();
  });
}

// The deadline can move later without touching the timer: armed for second 30 with the deadline
// now at 75, it fires at 30, finds time left and arms itself for 75.
void Conn::onTimer() {
  armed = kNever;
  if (deadline == kNever) return;
  if (Clock::now() < deadline) return arm(deadline);
  timed_out = true;
  if (loop.stats) {
    std::atomic<std::uint64_t>* counts[] = {&loop.stats->deadline_head, &loop.stats->deadline_body,
                                            &loop.stats->deadline_idle,
                                            &loop.stats->deadline_write};
    // The values of deadline_kind must follow the order of this array: head, body, idle, write.
    counts[static_cast<std::size_t>(deadline_kind)]->fetch_add(1, std::memory_order_relaxed);
  }
  Drop();
}

// Appending with the current time keeps the list sorted by idle_since, which Shed relies on. A
// connection already in a list keeps its place and time.
void IdleList::Add(Conn* c) {
  if (c->idle_list) return;
  c->idle_list = this;
  c->idle_since = Clock::now();
  c->idle_prev = tail_;
  c->idle_next = nullptr;
  (tail_ ? tail_->idle_next : head_) = c;
  tail_ = c;
}

void IdleList::Remove(Conn* c) {
  IdleList* list = c->idle_list;
  if (!list) return;
  c->idle_list = nullptr;
  (c->idle_prev ? c->idle_prev->idle_next : list->head_) = c->idle_next;
  (c->idle_next ? c->idle_next->idle_prev : list->tail_) = c->idle_prev;
  c->idle_prev = c->idle_next = nullptr;
}

std::size_t IdleList::Shed(std::size_t n, Clock::time_point waiting_since) {
  std::size_t done = 0;
  // The head has waited longest, so the first one too recent ends the search.
  while (head_ && done < n && head_->idle_since < waiting_since) {
    head_->Drop();  // removes it from the list
    ++done;
  }
  return done;
}

Loop::~Loop() {
  // The context goes first (it is the last member) and with it the connections it still
  // holds; they must not report a drain that nobody waits for any more.
  drained = nullptr;
  draining = false;
}

// Kept-alive connections go first: with n = 10 and 7 of them shed, at most 3 fresh ones follow,
// each having waited over a second.
std::size_t Loop::Shed(std::size_t n) {
  std::size_t done = kept_alive.Shed(n);
  done += fresh.Shed(n - done, Clock::now() - kFreshGrace);
  if (stats) stats->connections_shed.fetch_add(done, std::memory_order_relaxed);
  return done;
}

asio::awaitable<common::Error> BodyWriter::write(std::string_view data, bool last) {
  if (ended_) co_return common::Error(common::Errc::kGone, "write: the body has ended");
  ended_ = last;
  // The last chunk of a chunked body, sent with the data before it.
  static constexpr std::string_view kEnd = "\r\n0\r\n\r\n";
  if (data.empty() && !(last && chunked_)) co_return common::Error();
  boost::system::error_code ec;
  if (chunked_ && data.empty()) {
    ec = co_await WriteAll(conn_, asio::buffer(kEnd.substr(2)));
  } else if (chunked_) {
    char size[20];
    auto [end, ec0] = std::to_chars(size, size + sizeof size - 2, data.size(), 16);
    (void)ec0;
    *end++ = '\r';
    *end++ = '\n';
    std::array<asio::const_buffer, 3> buffers = {
        asio::buffer(size, static_cast<std::size_t>(end - size)), asio::buffer(data),
        asio::buffer(last ? kEnd : kEnd.substr(0, 2))};
    ec = co_await WriteAll(conn_, buffers);
  } else {
    ec = co_await WriteAll(conn_, asio::buffer(data));
  }
  if (ec) co_return writeFailure(conn_, ec);
  co_return common::Error();
}

void BodyWriter::OnEnd(std::function<void(StreamEnding)> end) {
  conn_.on_end = nullptr;
  // Asked once the client has gone, or after the drain time: the stream is to end now.
  if (end && conn_.client_gone) return end(StreamEnding::kClientGone);
  if (end && conn_.loop.streams_ending) return end(StreamEnding::kShutdown);
  conn_.on_end = std::move(end);
}

BodyWriter::~BodyWriter() { conn_.on_end = nullptr; }

}  // namespace web
