#include "openai/client.hpp"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <ctime>
#include <optional>
#include <utility>

#include "common/integer.hpp"
#include "openai/dial.hpp"
#include "openai/exchange_h1.hpp"
#include "openai/exchange_h2.hpp"
#include "openai/h2.hpp"
#include "openai/request.hpp"
#include "openai/sse_reader.hpp"

namespace openai {
namespace asio = boost::asio;
namespace ssl = asio::ssl;
using boost::system::error_code;

namespace {
// How much of an error answer's body is kept for its message.
constexpr std::size_t kMaxErrorBodyBytes = 4096;
}  // namespace

struct ChatStream::Impl : std::enable_shared_from_this<Impl> {
  Impl(const asio::any_io_executor& ex, const ClientConfig& config)
      : watchdog(ex), watch(config.head_timeout, config.idle_timeout) {}

  // --- the one timer: the connect deadline, then the head's, then the idle watch ---
  void watchUntil(Clock::time_point deadline) {
    watchdog.expires_at(deadline);
    watchdog.async_wait([self = shared_from_this(), gen = ++generation](const error_code& ec) {
      self->onWatch(ec, gen);
    });
  }
  void onWatch(const error_code& ec, std::uint32_t gen) {
    if (ec || gen != generation || watch.closed) return;
    if (watch.phase != Watch::Phase::kIdle) {
      watch.timed_out = true;
      abort();
      return;
    }
    const auto now = Clock::now();
    const Clock::duration left = watch.idle_timeout - watch.Idle(now);
    // While the caller is busy the provider is not waited for, and the clock stands.
    if (!watch.waiting || left > Clock::duration::zero()) {
      return watchUntil(now + std::max(left, Clock::duration(std::chrono::milliseconds(1))));
    }
    watch.timed_out = true;
    abort();
  }
  void startConnectWatch(Clock::duration connect_timeout) {
    watch.phase = Watch::Phase::kConnect;
    watchUntil(Clock::now() + connect_timeout);
  }
  // The request goes out now: its answer's head must come within the head deadline.
  void startHeadWatch() {
    watch.phase = Watch::Phase::kHead;
    watchUntil(Clock::now() + watch.head_timeout);
  }
  void startIdleWatch() {
    watch.phase = Watch::Phase::kIdle;
    watch.Progress();
    watchUntil(Clock::now() + watch.idle_timeout);
  }
  void stopWatch() {
    watch.closed = true;
    ++generation;
    watchdog.cancel();
  }

  // Stops whatever is under way; the pending operation then ends with an error.
  void abort() {
    if (resolver) resolver->cancel();
    if (exchange) exchange->Abort();
  }
  // The connection is no longer needed: give it back at once, with its buffers, since many
  // streams may stay open long after their provider has finished.
  void release() {
    stopWatch();
    abort();
    if (!watch.waiting) {
      exchange.reset();
      body = {};
    }
  }

  asio::awaitable<common::Error> open(const asio::any_io_executor& ex, ssl::context& tls,
                                      const Request& request);
  asio::awaitable<common::Error> connect(const asio::any_io_executor& ex, ssl::context& tls,
                                         const Request& request);
  // `keep` holds the stream while the read is under way, whatever becomes of its reader.
  asio::awaitable<RecvResult> recv(std::shared_ptr<Impl> keep);
  asio::awaitable<std::string> readErrorBody();
  RecvResult finish(RecvResult result) {
    ending = result;
    release();
    return result;
  }
  // The event stream has ended by itself: an answer that leaves its connection for the next
  // request finishes apart, while the stream is over for its reader at once.
  RecvResult end(RecvResult result) {
    if (!result.IsEnd() || !exchange->Reusable()) return finish(std::move(result));
    ending = result;
    stopWatch();
    exchange->Keep();
    exchange.reset();
    body = {};
    return result;
  }

  asio::steady_timer watchdog;
  std::uint32_t generation = 0;  // tells a stale watchdog wake-up from the current one
  Watch watch;
  std::unique_ptr<asio::ip::tcp::resolver> resolver;  // while a fresh connection resolves
  std::shared_ptr<Exchange> exchange;

  bool h2 = false;        // the answer comes over HTTP/2
  bool tls = false;       // over TLS
  std::string_view body;  // body bytes that the line reader has not taken yet
  SSEReader reader;
  std::optional<RecvResult> ending;
};

// A stream goes on a connection that is open already where there is one: a shared HTTP/2
// connection to the provider with room for it, else a kept HTTP/1.1 one. The provider may have
// closed that connection meanwhile, so a request that got no byte of an answer on it goes again,
// once, on a fresh connection; a request on a fresh connection is not tried again.
asio::awaitable<common::Error> ChatStream::Impl::open(const asio::any_io_executor& ex,
                                                      ssl::context& tls, const Request& request) {
  if (request.endpoint.tls) {
    exchange = H2Exchange::Shared(ex, request, watch);
    // A connection to the provider that is being opened may well speak HTTP/2: it is waited
    // for rather than another opened beside it.
    if (!exchange) {
      const bool opened = co_await h2::Opening::Await(ex, request.key);
      if (opened) exchange = H2Exchange::Shared(ex, request, watch);
    }
  }
  if (watch.closed) co_return watch.Failure(common::Error(std::string(kStreamClosed)));
  if (!exchange) exchange = H1Exchange::TakeKept(ex, request, watch);
  if (exchange) {
    startHeadWatch();
    common::Error err = co_await exchange->Open(request);
    if (!err || watch.closed || watch.timed_out || !exchange->Unanswered()) co_return err;
    exchange.reset();
  }
  common::Error err = co_await connect(ex, tls, request);
  if (err) co_return err;
  startHeadWatch();
  co_return co_await exchange->Open(request);
}

// A fresh connection, within the connect deadline, and the exchange its protocol calls for.
asio::awaitable<common::Error> ChatStream::Impl::connect(const asio::any_io_executor& ex,
                                                         ssl::context& tls,
                                                         const Request& request) {
  startConnectWatch(request.config.connect_timeout);
  // Streams to the same provider that arrive meanwhile wait for this connection, until it is
  // kept for them (HTTP/2) or turns out to be of no use to them.
  std::unique_ptr<h2::Opening> opening =
      request.endpoint.tls ? h2::Opening::Begin(ex, request.key) : nullptr;
  // Every connection starts as one for HTTP/1.1, whose socket the deadline closes.
  auto fresh = std::make_shared<H1Exchange>(Transport(ex), request, watch);
  exchange = fresh;
  common::Error err = co_await Dial(fresh->Connection(), resolver, watch, tls, request);
  if (err) co_return err;
  const bool http2 = fresh->Connection().Protocol() == "h2";
  if (opening) opening->Chose(http2);
  if (http2) {
    auto started = H2Exchange::Start(ex, fresh->TakeConnection(), request, watch);
    if (!started) co_return started.Err();
    exchange = std::move(*started);
    // The streams waiting for this connection go on once the provider has said how many
    // streams it takes on it: those it has no room for open connections of their own at once
    // rather than queue for a slot.
    if (opening) co_await static_cast<H2Exchange&>(*exchange).AwaitSettings();
  }
  co_return common::Error();
}

asio::awaitable<RecvResult> ChatStream::Impl::recv(std::shared_ptr<Impl> keep) {
  (void)keep;
  if (ending) co_return *ending;
  if (watch.closed) co_return finish(RecvResult::Failure(std::string(kStreamClosed)));
  for (;;) {
    if (!body.empty()) {
      // A line that completes is the provider's sign of life, whether or not it shows anything.
      if (body.find('\n') != std::string_view::npos) watch.Progress();
      if (auto result = reader.Next(body)) {
        // What follows the end of the event stream in the body is of no use.
        if (!result->IsChunk()) co_return end(std::move(*result));
        co_return std::move(*result);
      }
      continue;
    }
    Piece piece = exchange->Take();
    switch (piece.kind) {
      case Piece::Kind::kBytes: body = piece.bytes; break;
      case Piece::Kind::kNone: co_await exchange->Fill(); break;
      case Piece::Kind::kFailure: co_return finish(RecvResult::Failure(std::move(piece.error)));
      case Piece::Kind::kEnd: {
        RecvResult result = reader.Finish();  // the last line may still hold a chunk
        if (result.IsChunk()) co_return result;
        co_return end(std::move(result));
      }
    }
  }
}

// The provider's own message from an error answer, if it sent one within the first bytes.
asio::awaitable<std::string> ChatStream::Impl::readErrorBody() {
  std::string text;
  for (;;) {
    Piece piece = exchange->Take();
    for (; piece.kind == Piece::Kind::kBytes; piece = exchange->Take()) text.append(piece.bytes);
    if (piece.kind != Piece::Kind::kNone || text.size() >= kMaxErrorBodyBytes) break;
    co_await exchange->Fill();
  }
  co_return text;
}

namespace {
common::Result<std::unique_ptr<ChatStream>> failOpen(ChatStream::Impl& impl, common::Error err) {
  impl.release();
  return err;
}

// What a failed opening was stopped by, for a caller that may try again.
OpenFailure classify(const ChatStream::Impl& impl, const common::Error& err, bool aborted) {
  OpenFailure f;
  const Watch& w = impl.watch;
  if (aborted) {
    f.kind = OpenFailure::Kind::kAborted;
  } else if (w.timed_out) {
    f.kind = w.phase == Watch::Phase::kConnect ? OpenFailure::Kind::kConnectDeadline
                                               : OpenFailure::Kind::kHeadDeadline;
  } else if (w.phase == Watch::Phase::kConnect && err.Is(common::Errc::kUnreachable)) {
    f.kind = OpenFailure::Kind::kConnect;
  } else if (w.phase == Watch::Phase::kHead && err.Is(common::Errc::kGone)) {
    f.kind = OpenFailure::Kind::kClosed;
  }
  return f;
}

}  // namespace

ChatStream::ChatStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChatStream::~ChatStream() { Close(); }

// Not a coroutine of its own: the read's frame is the only one between the caller and the socket.
asio::awaitable<RecvResult> ChatStream::Recv() { return impl_->recv(impl_); }

void ChatStream::Close() {
  if (!impl_->watch.closed) impl_->release();
}

bool ChatStream::OverHTTP2() const { return impl_->h2; }

bool ChatStream::OverTLS() const { return impl_->tls; }

void OpenHandle::Abort() {
  aborted_ = true;
  if (auto impl = impl_.lock()) {
    impl->watch.closed = true;
    impl->abort();
  }
}

asio::awaitable<common::Result<std::unique_ptr<ChatStream>>> OpenChatStream(
    ssl::context& tls_context, ClientConfig config, ChatRequest request) {
  co_return co_await OpenChatStream(tls_context, std::move(config),
                                    std::make_shared<const ChatRequest>(std::move(request)));
}

asio::awaitable<common::Result<std::unique_ptr<ChatStream>>> OpenChatStream(
    ssl::context& tls_context, ClientConfig config, std::shared_ptr<const ChatRequest> request,
    OpenHandle* handle) {
  common::Result<Request> made = MakeRequest(std::move(config), *request);
  request.reset();  // what is sent is in the request made from it
  if (!made) co_return made.Err();
  Request& req = *made;
  const auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_shared<ChatStream::Impl>(ex, req.config);
  OpenHandle unused;
  OpenHandle& hold = handle != nullptr ? *handle : unused;
  hold.impl_ = impl;
  if (hold.aborted_) impl->watch.closed = true;
  // From here on every way out closes the connection and stops the timer.
  common::Error err = co_await impl->open(ex, tls_context, req);
  if (err) {
    hold.failure_ = classify(*impl, err, hold.aborted_);
    co_return failOpen(*impl, std::move(err));
  }
  impl->startIdleWatch();
  std::string().swap(req.wire);
  impl->h2 = dynamic_cast<const H2Exchange*>(impl->exchange.get()) != nullptr;
  impl->tls = req.endpoint.tls;

  const int status = impl->exchange->Status();
  if (status < 200 || status > 399) {
    std::string text = "status code: " + std::to_string(status);
    const std::string error_body = co_await impl->readErrorBody();
    if (auto message = DecodeProviderError(error_body); message && *message) {
      text += ", message: " + **message;
    }
    hold.failure_.kind = OpenFailure::Kind::kStatus;
    hold.failure_.status = status;
    hold.failure_.retry_after = impl->exchange->RetryAfter();
    co_return failOpen(*impl, common::Error(common::Errc::kRefused, std::move(text)));
  }
  co_return std::make_unique<ChatStream>(std::move(impl));
}

std::optional<Clock::duration> ParseRetryAfter(std::string_view value,
                                               std::chrono::system_clock::time_point now) {
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  // Seconds, held to a year: a number too large to read asks for longer than that.
  constexpr std::uint64_t kYear = 365ULL * 24 * 3600;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::uint64_t seconds = 0;
    if (!common::ParseWhole(value, seconds)) seconds = kYear;
    return std::chrono::seconds(std::min(seconds, kYear));
  }
  // An HTTP date, "Sun, 06 Nov 1994 08:49:37 GMT"; one in the past asks for no wait.
  std::tm tm{};
  const std::string text(value);
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  const auto at = std::chrono::system_clock::from_time_t(timegm(&tm));
  return std::max(Clock::duration::zero(), std::chrono::duration_cast<Clock::duration>(at - now));
}

}  // namespace openai
