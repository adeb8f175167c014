#include "openai/client.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "openai/body_decoder.hpp"
#include "openai/h2.hpp"
#include "openai/sse_reader.hpp"
#include "openai/transport.hpp"

namespace openai {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
// One read's worth of the body; a stream keeps no more than this between reads.
constexpr std::size_t kReadSize = 2048;
// The response head, and the part of an error answer's body kept for its message.
constexpr std::size_t kMaxHeadBytes = std::size_t{16} * 1024;
constexpr std::size_t kMaxErrorBodyBytes = 4096;

std::string formatDuration(Clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

// Where the request goes, taken apart from the chat-completions address.
struct Endpoint {
  bool tls = false;
  std::string host;  // for resolving, SNI and certificate checks
  bool host_is_name = false;
  std::uint16_t port = 0;
  std::string host_header;  // host and port as the address writes them
  std::string target;       // path and query
};

common::Result<Endpoint> parseEndpoint(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed)
    return common::Error("invalid provider address " + url + ": " + parsed.error().message());
  const auto& u = *parsed;
  Endpoint ep;
  if (u.scheme_id() == boost::urls::scheme::https) {
    ep.tls = true;
  } else if (u.scheme_id() != boost::urls::scheme::http) {
    return common::Error("unsupported protocol scheme \"" + std::string(u.scheme()) + "\"");
  }
  ep.host = u.host_address();
  if (ep.host.empty()) return common::Error("provider address " + url + " has no host");
  ep.host_is_name = u.host_type() == boost::urls::host_type::name;
  const std::string_view port = u.port();
  if (port.empty()) {
    ep.port = ep.tls ? 443 : 80;
  } else {
    unsigned long value = 0;
    for (const char c : port) {
      value = value * 10 + static_cast<unsigned long>(c - '0');  // the parser let only digits in
      if (value > 65535) break;
    }
    if (value == 0 || value > 65535)
      return common::Error("invalid port in provider address " + url);
    ep.port = static_cast<std::uint16_t>(value);
  }
  ep.host_header = u.encoded_host_and_port();
  ep.target = u.encoded_path();
  if (ep.target.empty()) ep.target = "/";
  if (u.has_query()) {
    ep.target += '?';
    ep.target += u.encoded_query();
  }
  return ep;
}

// A header value must not be able to end its line or start another header.
bool fitsInHeader(std::string_view value) {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

// host:port as a CONNECT request and its Host header name the provider.
std::string authorityOf(const Endpoint& ep) {
  const bool ipv6 = ep.host.find(':') != std::string::npos;
  return (ipv6 ? "[" + ep.host + "]" : ep.host) + ":" + std::to_string(ep.port);
}

// via: a proxy that forwards plain HTTP, which takes the whole address in the request line.
std::string buildRequest(const Endpoint& ep, const ClientConfig& config, const std::string& body,
                         const Proxy* via) {
  std::string req;
  req.reserve(256 + config.api_key.size() + body.size());
  req += "POST ";
  if (via != nullptr) req += "http://" + ep.host_header;
  req += ep.target + " HTTP/1.1\r\n";
  req += "Host: " + ep.host_header + "\r\n";
  if (via != nullptr && !via->authorization.empty()) {
    req += "Proxy-Authorization: " + via->authorization + "\r\n";
  }
  if (!config.api_key.empty()) req += "Authorization: Bearer " + config.api_key + "\r\n";
  req +=
      "Content-Type: application/json\r\n"
      "Accept: text/event-stream\r\n"
      "Cache-Control: no-cache\r\n"
      "Connection: keep-alive\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  req += body;
  return req;
}

bool isEndOfConnection(const error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

// The sessions providers have handed us, the latest per provider, so that the next connection
// to one resumes its session instead of a full handshake (no certificate chain to send and
// check, one round trip less before TLS 1.3). The store belongs to the TLS context; each
// connection carries the key of its provider, under which the session it receives is kept.
class SessionStore {
 public:
  SessionStore() = default;
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;
  ~SessionStore() {
    for (auto& [key, session] : sessions_) SSL_SESSION_free(session);
  }

  // Takes over the caller's reference.
  void Put(const std::string& key, SSL_SESSION* session) {
    std::lock_guard lock(mu_);
    if (sessions_.size() >= kMaxProviders && !sessions_.contains(key)) {
      SSL_SESSION_free(sessions_.begin()->second);
      sessions_.erase(sessions_.begin());
    }
    SSL_SESSION*& slot = sessions_[key];
    if (slot != nullptr) SSL_SESSION_free(slot);
    slot = session;
  }

  // Offers the provider's session, if there is one, for the handshake that `ssl` is about to do.
  void Offer(SSL* ssl, const std::string& key) {
    std::lock_guard lock(mu_);
    const auto found = sessions_.find(key);
    if (found != sessions_.end()) SSL_set_session(ssl, found->second);
  }

  static SessionStore* Of(SSL_CTX* ctx) {
    return static_cast<SessionStore*>(SSL_CTX_get_ex_data(ctx, ContextIndex()));
  }

  static void Attach(SSL_CTX* ctx) {
    SSL_CTX_set_ex_data(ctx, ContextIndex(), new SessionStore());
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, [](SSL* ssl, SSL_SESSION* session) -> int {
      const auto* key = static_cast<const std::string*>(SSL_get_ex_data(ssl, ConnectionIndex()));
      SessionStore* store = Of(SSL_get_SSL_CTX(ssl));
      if (key == nullptr || store == nullptr || SSL_SESSION_is_resumable(session) != 1) return 0;
      if (SSL_SESSION_get_protocol_version(session) != TLS1_3_VERSION) {
        store->Put(*key, session);
        return 1;  // the store keeps the reference
      }
      // OpenSSL marks a connection's session unusable when the connection is freed without a
      // close_notify, as ours are. TLS 1.2 asks for that; TLS 1.3 no longer does, and its
      // tickets stay good however the connection ends, so the store keeps a copy of its own.
      if (SSL_SESSION* copy = SSL_SESSION_dup(session)) store->Put(*key, copy);
      return 0;
    });
  }

  // Marks a connection with its provider's key and offers that provider's session.
  static void Prepare(SSL* ssl, const std::string& key) {
    SSL_set_ex_data(ssl, ConnectionIndex(), new std::string(key));
    if (SessionStore* store = Of(SSL_get_SSL_CTX(ssl))) store->Offer(ssl, key);
  }

 private:
  static constexpr std::size_t kMaxProviders = 256;

  // OpenSSL's slots for the store on a context and the key on a connection; each frees what
  // it holds when its owner goes.
  static int ContextIndex() {
    static const int index = SSL_CTX_get_ex_new_index(
        0, nullptr, nullptr, nullptr, [](void*, void* p, CRYPTO_EX_DATA*, int, long, void*) {
          delete static_cast<SessionStore*>(p);
        });
    return index;
  }
  static int ConnectionIndex() {
    static const int index = SSL_get_ex_new_index(
        0, nullptr, nullptr, nullptr, [](void*, void* p, CRYPTO_EX_DATA*, int, long, void*) {
          delete static_cast<std::string*>(p);
        });
    return index;
  }

  std::mutex mu_;
  std::map<std::string, SSL_SESSION*> sessions_;
};

}  // namespace

common::Result<std::shared_ptr<ssl::context>> MakeTLSContext(const std::string& ca_file) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SessionStore::Attach(ctx->native_handle());
  error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                   ec);
  if (ca_file.empty()) {
    ctx->set_default_verify_paths(ec);
  } else {
    ctx->load_verify_file(ca_file, ec);
  }
  if (ec) return common::Error("TLS trust store: " + ec.message());
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return common::Error("TLS trust store: " + ec.message());
  return ctx;
}

struct ChatStream::Impl : std::enable_shared_from_this<Impl> {
  Impl(const asio::any_io_executor& ex, const ClientConfig& config)
      : conn(ex), watchdog(ex), idle_timeout(config.idle_timeout), buffer(kMaxHeadBytes) {}

  tcp::socket& lowest() { return conn.Socket(); }

  // --- the one timer: the connect deadline first, then the idle watch ---
  void watch(Clock::time_point deadline) {
    watchdog.expires_at(deadline);
    watchdog.async_wait([self = shared_from_this(), gen = ++generation](const error_code& ec) {
      self->onWatch(ec, gen);
    });
  }
  void onWatch(const error_code& ec, std::uint32_t gen) {
    if (ec || gen != generation || closed) return;
    if (connecting) {
      timed_out = true;
      abort();
      return;
    }
    const auto now = Clock::now();
    if (!waiting) return watch(now + idle_timeout);  // the caller is busy, not the provider
    if (now < last_activity + idle_timeout) return watch(last_activity + idle_timeout);
    timed_out = true;
    abort();
  }
  void startIdleWatch() {
    connecting = false;
    last_activity = Clock::now();
    watch(last_activity + idle_timeout);
  }
  std::string idleText() const {
    return "no data from the provider for " + formatDuration(idle_timeout);
  }

  // Stops whatever is under way; the pending operation then ends with an error.
  void abort() {
    error_code ignored;
    if (resolver) resolver->cancel();
    if (h2) h2->Cancel();  // the connection carries other streams too
    lowest().close(ignored);
  }
  // A kept connection turned out closed: a fresh one takes its place, within a connect
  // deadline of its own.
  void freshTransport() {
    conn.Reset();
    buffer.clear();
    connecting = true;
    ++generation;
    watchdog.cancel();
  }
  // The connection is no longer needed: give back its socket and buffers at once, since many
  // streams may stay open long after their provider has finished.
  void release() {
    closed = true;
    ++generation;
    watchdog.cancel();
    abort();
    if (!waiting) {
      conn.Reset();
      h2.reset();
      std::string().swap(h2_taken);
      buffer.clear();
      buffer.shrink_to_fit();
      raw = body = {};
    }
  }

  // --- a stream on a shared HTTP/2 connection ---
  // Until the stream has something new: bytes, its head, its end or a failure.
  asio::awaitable<void> waitH2() {
    waiting = true;
    last_activity = Clock::now();
    co_await h2->Wait();
    waiting = false;
    last_activity = Clock::now();
  }
  // The bytes received and not read yet, in h2_taken; the window for those read before is
  // given back first. False when nothing has come.
  bool takeH2() {
    if (!h2_taken.empty()) h2->Consumed(h2_taken.size());
    h2_taken.clear();
    h2->TakeData(h2_taken);
    return !h2_taken.empty();
  }
  common::Error h2Failure() const {
    if (timed_out) return {common::Errc::kTimeout, idleText()};
    if (closed || !h2->Failure()) return common::Error("stream is closed");
    return *h2->Failure();
  }

  template <class Op>
  asio::awaitable<typename Op::value_type> waitFor(Op op) {
    waiting = true;
    last_activity = Clock::now();
    auto result = co_await std::move(op);
    waiting = false;
    last_activity = Clock::now();
    co_return result;
  }
  // Reads into the emptied buffer. The buffer is only taken once bytes are there, so that the
  // many streams waiting on their providers hold no read buffer at all.
  asio::awaitable<std::tuple<error_code, std::size_t>> readSome() {
    buffer.clear();
    buffer.shrink_to_fit();
    auto want = conn.HasPending() ? Transport::Want::kNothing : Transport::Want::kRead;
    for (;;) {
      if (want != Transport::Want::kNothing) {
        // waitFor, written out: this wait comes once for each piece of every stream.
        waiting = true;
        last_activity = Clock::now();
        auto [ec] = co_await lowest().async_wait(
            want == Transport::Want::kRead ? tcp::socket::wait_read : tcp::socket::wait_write,
            kAsTuple);
        waiting = false;
        last_activity = Clock::now();
        if (ec) co_return std::tuple(ec, std::size_t{0});
      }
      error_code read_ec;
      const std::size_t n = conn.ReadNow(buffer.prepare(kReadSize), read_ec, want);
      if (want == Transport::Want::kNothing) co_return std::tuple(read_ec, n);
    }
  }
  // The text of a failed read or write.
  common::Error failure(std::string_view what, const error_code& ec) const {
    if (timed_out) return {common::Errc::kTimeout, idleText()};
    if (closed) return common::Error("stream is closed");
    return {common::Errc::kGone, std::string(what) + ": " + ec.message()};
  }

  // `keep` holds the connection while the read is under way, whatever becomes of the stream.
  asio::awaitable<RecvResult> recv(std::shared_ptr<Impl> keep);
  asio::awaitable<std::string> readErrorBody();
  RecvResult finish(RecvResult result) {
    ending = result;
    release();
    return result;
  }
  // The answer has ended: what is left of the body is read apart and the connection kept.
  RecvResult finishKept(RecvResult result);

  Transport conn;
  std::shared_ptr<h2::Stream> h2;           // or a stream on a shared connection
  std::string h2_taken;                     // its bytes that the line reader is reading
  std::unique_ptr<tcp::resolver> resolver;  // while resolving
  asio::steady_timer watchdog;
  Clock::duration idle_timeout;
  Clock::time_point last_activity;
  std::uint32_t generation = 0;  // tells a stale watchdog wake-up from the current one
  bool connecting = true;
  bool waiting = false;  // an operation on the provider is pending
  bool timed_out = false;
  bool closed = false;

  beast::flat_buffer buffer;
  std::string_view raw;   // received bytes that the body decoder has not taken yet
  std::string_view body;  // body bytes that the line reader has not taken yet
  BodyDecoder decoder = BodyDecoder::UntilClose();
  bool body_ended = false;
  SSEReader reader;
  std::optional<RecvResult> ending;

  // Keeping the connection for the next request to the same provider.
  std::string keep_key;         // where it goes: scheme, host, port and proxy
  Clock::duration keep_idle{};  // how long it may wait there
  bool reusable = false;        // the answer lets the connection serve another request
};

// Connections whose answers have ended, per execution context, kept for the next request to
// the same place: at most kMaxKept per place, each closed after keep_idle.
class KeptConnections : public asio::execution_context::service {
 public:
  using key_type = KeptConnections;
  inline static asio::execution_context::id id;

  struct Kept {
    explicit Kept(Transport c) : conn(std::move(c)), expiry(conn.get_executor()) {}
    Transport conn;
    asio::steady_timer expiry;
    bool taken = false;
  };

  explicit KeptConnections(asio::execution_context& ctx) : service(ctx) {}

  std::shared_ptr<Kept> Take(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    std::shared_ptr<Kept> kept = std::move(it->second.back());  // the newest is the likeliest alive
    it->second.pop_back();
    if (it->second.empty()) idle_.erase(it);
    kept->taken = true;
    kept->expiry.cancel();
    return kept;
  }

  void Put(const std::string& key, std::shared_ptr<Kept> kept, Clock::duration keep_idle) {
    std::lock_guard lock(mu_);
    auto& list = idle_[key];
    if (list.size() >= kMaxKept) {
      drop(*list.front());
      list.pop_front();
    }
    kept->expiry.expires_after(keep_idle);
    kept->expiry.async_wait([this, key, weak = std::weak_ptr<Kept>(kept)](const error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) expire(key, self);
    });
    list.push_back(std::move(kept));
  }

 private:
  static constexpr std::size_t kMaxKept = 16;

  static void drop(Kept& kept) {
    kept.taken = true;
    kept.expiry.cancel();
    kept.conn.Reset();
  }
  void expire(const std::string& key, const std::shared_ptr<Kept>& kept) {
    std::lock_guard lock(mu_);
    if (kept->taken) return;
    auto it = idle_.find(key);
    if (it == idle_.end()) return;
    std::erase(it->second, kept);
    if (it->second.empty()) idle_.erase(it);
    drop(*kept);
  }
  void shutdown() override {
    std::lock_guard lock(mu_);
    for (auto& [key, list] : idle_) {
      for (auto& kept : list) drop(*kept);
    }
    idle_.clear();
  }

  std::mutex mu_;
  std::map<std::string, std::deque<std::shared_ptr<Kept>>> idle_;
};

KeptConnections& keptConnections(const asio::any_io_executor& ex) {
  return asio::use_service<KeptConnections>(asio::query(ex, asio::execution::context));
}

// Reads the rest of an ended answer (a chunked body's last chunk, as a rule already on its
// way) and then keeps the connection; anything unexpected, or a provider that takes longer
// than a moment, closes it instead.
asio::awaitable<void> keepAfterBody(std::shared_ptr<ChatStream::Impl> self) {
  ChatStream::Impl& impl = *self;
  asio::steady_timer limit(impl.lowest().get_executor(), std::chrono::seconds(2));
  limit.async_wait([weak = std::weak_ptr<ChatStream::Impl>(self)](const error_code& ec) {
    if (ec) return;
    if (auto s = weak.lock()) s->abort();
  });
  // The body's framing, and for a chunked one the empty line that closes its trailers.
  const bool chunked = impl.decoder.IsChunked();
  bool whole = true;
  for (;;) {
    while (whole && !impl.raw.empty() && !impl.decoder.Done()) {
      auto piece = impl.decoder.Next(impl.raw);
      whole = piece.Ok();
    }
    if (!whole) break;
    if (impl.decoder.Done() && (!chunked || impl.raw.size() >= 2)) break;
    if (!impl.raw.empty()) {
      whole = false;  // half of the closing line: rarer than worth keeping the connection for
      break;
    }
    auto [ec, n] = co_await impl.readSome();
    if (ec) {
      whole = false;
      break;
    }
    impl.buffer.commit(n);
    impl.raw =
        std::string_view(static_cast<const char*>(impl.buffer.data().data()), impl.buffer.size());
  }
  if (whole && chunked) {
    whole = impl.raw == "\r\n";  // trailers are not expected from a provider
    impl.raw = {};
  }
  limit.cancel();
  if (!whole || !impl.raw.empty() || !impl.lowest().is_open()) {
    impl.release();
    co_return;
  }
  auto kept = std::make_shared<KeptConnections::Kept>(std::move(impl.conn));
  KeptConnections& store = keptConnections(kept->expiry.get_executor());
  store.Put(impl.keep_key, std::move(kept), impl.keep_idle);
  impl.buffer.clear();
  impl.buffer.shrink_to_fit();
  impl.raw = impl.body = {};
}

RecvResult ChatStream::Impl::finishKept(RecvResult result) {
  ending = result;
  // From here the stream is over for its reader; the watchdog stops and a Close does
  // nothing, while the connection finishes its answer apart.
  closed = true;
  ++generation;
  watchdog.cancel();
  asio::co_spawn(lowest().get_executor(), keepAfterBody(shared_from_this()), asio::detached);
  return result;
}

asio::awaitable<RecvResult> ChatStream::Impl::recv(std::shared_ptr<Impl> keep) {
  (void)keep;
  if (ending) co_return *ending;
  if (closed) co_return finish(RecvResult::Failure("stream is closed"));
  for (;;) {
    if (!body.empty()) {
      if (auto result = reader.Next(body)) {
        // What follows the end of the event stream in the body is of no use.
        if (result->IsEnd() && reusable) co_return finishKept(std::move(*result));
        if (!result->IsChunk()) co_return finish(std::move(*result));
        co_return std::move(*result);
      }
      continue;
    }
    if (h2) {
      if (closed) co_return finish(RecvResult::Failure(h2Failure()));
      if (takeH2()) {
        body = h2_taken;
        continue;
      }
      if (h2->Ended()) {
        RecvResult result = reader.Finish();  // the last line may still hold a chunk
        if (result.IsChunk()) co_return result;
        co_return finish(std::move(result));
      }
      if (h2->Failure()) co_return finish(RecvResult::Failure(h2Failure()));
      h2_taken.shrink_to_fit();  // a waiting stream holds no buffer
      co_await waitH2();
      continue;
    }
    if (!raw.empty() && !decoder.Done()) {
      auto piece = decoder.Next(raw);
      if (!piece) co_return finish(RecvResult::Failure(piece.Err()));
      body = *piece;
      continue;
    }
    if (body_ended || decoder.Done()) {
      body_ended = true;
      RecvResult result = reader.Finish();  // the last line may still hold a chunk
      if (result.IsChunk()) co_return result;
      if (result.IsEnd() && reusable && decoder.Done()) co_return finishKept(std::move(result));
      co_return finish(std::move(result));
    }

    auto [ec, n] = co_await readSome();
    if (isEndOfConnection(ec) && !timed_out && !closed) {
      if (auto error = decoder.End()) co_return finish(RecvResult::Failure(std::move(error)));
      body_ended = true;
      continue;
    }
    if (ec) co_return finish(RecvResult::Failure(failure("read response body", ec)));
    buffer.commit(n);
    raw = std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size());
  }
}

// The provider's own message from an error answer, if it sent one within the first bytes.
asio::awaitable<std::string> ChatStream::Impl::readErrorBody() {
  std::string text;
  if (h2) {
    while (text.size() < kMaxErrorBodyBytes && !closed) {
      if (takeH2()) {
        text += h2_taken;
        continue;
      }
      if (h2->Ended() || h2->Failure()) break;
      co_await waitH2();
    }
    co_return text;
  }
  while (text.size() < kMaxErrorBodyBytes && !decoder.Done()) {
    while (!raw.empty() && !decoder.Done()) {
      auto piece = decoder.Next(raw);
      if (!piece) co_return text;
      text.append(*piece);
    }
    if (decoder.Done()) break;
    auto [ec, n] = co_await readSome();
    if (ec) break;
    buffer.commit(n);
    raw = std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size());
  }
  co_return text;
}

namespace {
common::Result<std::unique_ptr<ChatStream>> failOpen(ChatStream::Impl& impl, common::Error err) {
  impl.release();
  return err;
}
}  // namespace

ChatStream::ChatStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChatStream::~ChatStream() { Close(); }

// Not a coroutine of its own: the read's frame is the only one between the caller and the socket.
asio::awaitable<RecvResult> ChatStream::Recv() { return impl_->recv(impl_); }

void ChatStream::Close() {
  if (!impl_->closed) impl_->release();
}

// Resolves, connects (through the proxy's tunnel where there is one) and shakes hands, within
// the connect deadline that the caller has set.
asio::awaitable<common::Error> connectFresh(ChatStream::Impl& impl, ssl::context& tls_context,
                                            const Endpoint& ep, const Proxy* via,
                                            const std::string& where,
                                            const std::string& connect_timeout_text) {
  const auto ex = impl.conn.get_executor();
  const std::string& dial_host = via ? via->host : ep.host;
  const std::uint16_t dial_port = via ? via->port : ep.port;
  std::vector<tcp::endpoint> addresses;
  error_code literal_ec;
  const auto literal = asio::ip::make_address(dial_host, literal_ec);
  if (!literal_ec) {
    // An address needs no lookup; the resolver's single thread is kept for names.
    addresses.emplace_back(literal, dial_port);
  } else {
    impl.resolver = std::make_unique<tcp::resolver>(ex);
    auto [resolve_ec, found] =
        co_await impl.resolver->async_resolve(dial_host, std::to_string(dial_port), kAsTuple);
    impl.resolver.reset();
    if (impl.timed_out) co_return common::Error(common::Errc::kTimeout, connect_timeout_text);
    if (resolve_ec) {
      co_return common::Error("resolve " + (via ? where + " " : "") + dial_host + ": " +
                              resolve_ec.message());
    }
    for (const auto& entry : found) addresses.push_back(entry.endpoint());
  }

  error_code connect_ec = asio::error::host_not_found;
  for (const auto& address : addresses) {
    error_code ignored;
    impl.lowest().close(ignored);
    std::tie(connect_ec) = co_await impl.lowest().async_connect(address, kAsTuple);
    if (impl.timed_out || !connect_ec) break;
  }
  if (impl.timed_out) co_return common::Error(common::Errc::kTimeout, connect_timeout_text);
  if (connect_ec) co_return common::Error("connect " + where + ": " + connect_ec.message());
  {
    // Events are small writes; waiting to fill a segment would hold them back.
    error_code ignored;
    impl.lowest().set_option(tcp::no_delay(true), ignored);
    impl.lowest().non_blocking(true, ignored);  // reads follow a wait for readability
  }

  if (via != nullptr && ep.tls) {
    // A tunnel through the proxy; TLS and its checks then run end to end with the provider.
    const std::string authority = authorityOf(ep);
    std::string connect = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!via->authorization.empty()) {
      connect += "Proxy-Authorization: " + via->authorization + "\r\n";
    }
    connect += "\r\n";
    auto [connect_write_ec, sent] =
        co_await asio::async_write(impl.conn, asio::buffer(connect), kAsTuple);
    (void)sent;
    if (impl.timed_out) co_return common::Error(common::Errc::kTimeout, connect_timeout_text);
    if (connect_write_ec) {
      co_return common::Error("send CONNECT to " + where + ": " + connect_write_ec.message());
    }
    http::response_parser<http::empty_body> answer;
    answer.header_limit(kMaxHeadBytes);
    answer.skip(true);  // a tunnel's answer has no body
    auto [answer_ec, read] =
        co_await http::async_read_header(impl.conn, impl.buffer, answer, kAsTuple);
    (void)read;
    if (impl.timed_out) co_return common::Error(common::Errc::kTimeout, connect_timeout_text);
    if (answer_ec) {
      co_return common::Error("read CONNECT answer from " + where + ": " + answer_ec.message());
    }
    const unsigned tunnel = answer.get().result_int();
    if (tunnel < 200 || tunnel > 299 || impl.buffer.size() != 0) {
      co_return common::Error(common::Errc::kRefused,
                              where + " refused the tunnel to " + authority +
                                  ": status code: " + std::to_string(tunnel));
    }
  }

  if (ep.tls) {
    if (common::Error err =
            impl.conn.StartTLS(tls_context.native_handle(), ep.host, ep.host_is_name, h2::kALPN)) {
      co_return err;
    }
    SessionStore::Prepare(impl.conn.Native(), impl.keep_key);
    auto [handshake_ec] = co_await impl.conn.async_handshake(kAsTuple);
    if (impl.timed_out) co_return common::Error(common::Errc::kTimeout, connect_timeout_text);
    if (handshake_ec) {
      co_return common::Error("TLS handshake with " + ep.host + ":" + std::to_string(ep.port) +
                              (via ? " through " + where : "") + ": " + handshake_ec.message());
    }
  }
  co_return common::Error();
}

// The request as HTTP/2 sends it: what the HTTP/1.1 request says, less what belongs to a
// connection.
h2::Headers h2Headers(const Endpoint& ep, const ClientConfig& config, std::size_t body_size) {
  h2::Headers headers = {{":method", "POST"},
                         {":scheme", "https"},
                         {":authority", ep.host_header},
                         {":path", ep.target}};
  if (!config.api_key.empty()) headers.emplace_back("authorization", "Bearer " + config.api_key);
  headers.emplace_back("content-type", "application/json");
  headers.emplace_back("accept", "text/event-stream");
  headers.emplace_back("cache-control", "no-cache");
  headers.emplace_back("content-length", std::to_string(body_size));
  return headers;
}

// Sends the request as a stream on a shared HTTP/2 connection and waits for its head. A
// stream that got no byte of an answer because the provider refused it or its connection went
// away sets `unanswered`: a connection that was open already may have been closed by the
// provider meanwhile, and the request may go again on a fresh one.
asio::awaitable<common::Error> openOnH2(ChatStream::Impl& impl, h2::Connection& conn,
                                        const h2::Headers& headers, const std::string& body,
                                        int& status, bool& unanswered) {
  auto stream = conn.Submit(headers, body);
  if (!stream) co_return stream.Err();
  impl.h2 = std::move(*stream);
  impl.startIdleWatch();
  while (!impl.h2->HeadDone() && !impl.h2->Failure() && !impl.closed) co_await impl.waitH2();
  if (impl.h2->HeadDone() && !impl.closed) {
    status = impl.h2->Status();
    co_return common::Error();
  }
  unanswered = impl.h2->Refused() && !impl.closed;
  co_return impl.h2Failure();
}

asio::awaitable<common::Result<std::unique_ptr<ChatStream>>> OpenChatStream(
    ssl::context& tls_context, ClientConfig config, ChatRequest request) {
  auto endpoint = parseEndpoint(BuildChatURL(config.base_url, config.api_version));
  if (!endpoint) co_return endpoint.Err();
  const Endpoint& ep = *endpoint;
  if (!fitsInHeader(config.api_key)) {
    co_return common::Error("the API key holds characters that a request header cannot carry");
  }
  common::Result<std::optional<Proxy>> proxy = ProxyFor(config.proxy, ep.tls, ep.host);
  if (!proxy) co_return proxy.Err();
  const Proxy* via = *proxy ? &**proxy : nullptr;
  std::string body = BuildChatBody(request);
  std::string wire = buildRequest(ep, config, body, ep.tls ? nullptr : via);

  const auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_shared<ChatStream::Impl>(ex, config);
  // From here on every way out closes the connection and stops the timer.
  const std::string where = via ? "proxy " + via->display : ep.host + ":" + std::to_string(ep.port);
  const std::string connect_timeout_text =
      "connecting to " + where + " timed out after " + formatDuration(config.connect_timeout);
  impl->keep_key = (ep.tls ? "https://" : "http://") + authorityOf(ep);
  if (via != nullptr) impl->keep_key += " via " + via->display + " " + via->authorization;
  impl->keep_idle = config.keep_idle;
  // A provider that speaks HTTP/2 takes the stream on a connection it has open already.
  std::shared_ptr<h2::Connection> shared = ep.tls ? h2::Find(ex, impl->keep_key) : nullptr;
  std::shared_ptr<KeptConnections::Kept> kept =
      shared ? nullptr : keptConnections(ex).Take(impl->keep_key);

  int status = 0;
  bool on_h2 = shared != nullptr;
  if (on_h2) {
    bool unanswered = false;
    common::Error err = co_await openOnH2(*impl, *shared, h2Headers(ep, config, body.size()), body,
                                          status, unanswered);
    if (err && !unanswered) co_return failOpen(*impl, std::move(err));
    if (err) {
      on_h2 = false;  // again, on a connection of its own
      impl->h2.reset();
      impl->connecting = true;
    }
  }
  while (!on_h2) {
    // A kept connection that the provider has closed meanwhile fails before any byte of
    // the answer; the request then goes again on a fresh one.
    const bool reused = kept != nullptr;
    if (reused) {
      impl->conn = std::move(kept->conn);
      kept.reset();
    } else {
      impl->watch(Clock::now() + config.connect_timeout);
      if (common::Error err =
              co_await connectFresh(*impl, tls_context, ep, via, where, connect_timeout_text)) {
        co_return failOpen(*impl, std::move(err));
      }
      if (impl->conn.Protocol() == "h2") {
        auto started = h2::Connection::Start(std::exchange(impl->conn, Transport(ex)),
                                             impl->keep_key, config.keep_idle);
        if (!started) co_return failOpen(*impl, started.Err());
        h2::Add(ex, impl->keep_key, *started);
        bool unanswered = false;
        if (common::Error err = co_await openOnH2(
                *impl, **started, h2Headers(ep, config, body.size()), body, status, unanswered)) {
          co_return failOpen(*impl, std::move(err));
        }
        break;
      }
    }

    impl->startIdleWatch();

    error_code write_ec;
    std::tie(write_ec, std::ignore) =
        co_await impl->waitFor(asio::async_write(impl->conn, asio::buffer(wire), kAsTuple));
    if (write_ec && reused && !impl->closed) {
      impl->freshTransport();
      continue;
    }
    if (write_ec) co_return failOpen(*impl, impl->failure("send request", write_ec));

    // Interim replies (100 Continue and the like) come before the real one and are skipped.
    error_code head_ec;
    for (bool interim = true; interim && !head_ec;) {
      http::response_parser<http::empty_body> parser;
      parser.header_limit(kMaxHeadBytes);
      std::tie(head_ec, std::ignore) = co_await impl->waitFor(
          http::async_read_header(impl->conn, impl->buffer, parser, kAsTuple));
      if (head_ec) break;
      status = static_cast<int>(parser.get().result_int());
      interim = status >= 100 && status < 200 && status != 101;
      if (interim) continue;
      if (parser.chunked()) {
        impl->decoder = BodyDecoder::Chunked();
      } else if (parser.content_length()) {
        impl->decoder = BodyDecoder::Length(*parser.content_length());
      } else if (parser.is_done()) {
        impl->decoder = BodyDecoder::Length(0);
      }
      // A body that ends by its framing, on a connection the provider keeps open, leaves the
      // connection ready for the next request.
      impl->reusable = status >= 200 && status < 300 && parser.get().version() >= 11 &&
                       parser.get().keep_alive() && (parser.chunked() || parser.content_length());
    }
    if (head_ec && reused && !impl->closed && !impl->timed_out && impl->buffer.size() == 0) {
      impl->freshTransport();
      continue;
    }
    if (head_ec) co_return failOpen(*impl, impl->failure("read response head", head_ec));
    break;
  }
  std::string().swap(wire);
  impl->raw =
      std::string_view(static_cast<const char*>(impl->buffer.data().data()), impl->buffer.size());

  if (status < 200 || status > 399) {
    std::string text = "status code: " + std::to_string(status);
    const std::string error_body = co_await impl->readErrorBody();
    if (auto message = DecodeProviderError(error_body); message && *message) {
      text += ", message: " + **message;
    }
    co_return failOpen(*impl, common::Error(common::Errc::kRefused, std::move(text)));
  }
  co_return std::make_unique<ChatStream>(std::move(impl));
}

}  // namespace openai
