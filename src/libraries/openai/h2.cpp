#include "openai/h2.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

#include "common/awaitable.hpp"
#include "common/integer.hpp"
#include "openai/body_decoder.hpp"

namespace openai::h2 {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

namespace {

using common::kAsTuple;
// What a connection may carry before the provider's own limit has arrived.
constexpr std::uint32_t kStreamsBeforeSettings = 100;
// The whole connection never holds back a stream: each stream's own window does.
constexpr std::int32_t kConnectionWindow = std::int32_t{1} << 30;
constexpr std::size_t kReadSize = std::size_t{16} * 1024;

// Every frame that carries no bytes of an answer makes us work for nothing the reader gets, and
// PING and SETTINGS each make us write an acknowledgement: a provider could keep us busy with
// them for ever. An honest one sends a few as a connection starts and a keep-alive PING now and
// then; so a connection may take this many at once...
constexpr std::int64_t kControlBurst = 1000;
// ... and one more each this often: a hundred a second, where keep-alives come seconds apart.
constexpr auto kControlRefill = std::chrono::milliseconds(10);
// The rest come with our streams: the head, the end, a reset and window updates for each...
constexpr std::int64_t kControlPerStream = 16;
// ... and window updates as the provider reads a request body: one for every 1 KiB, enough for
// a provider that reads it in small pieces (most give back far more at a time).
constexpr std::size_t kBodyBytesPerControl = 1024;
// Acknowledgements not written yet: an honest provider waits for them before it sends many more,
// and the writer sends them whenever the reads pause.
constexpr std::size_t kMaxOwedAcks = 100;
// Entries in one SETTINGS frame: seven are defined; this leaves room for extensions.
constexpr std::size_t kMaxSettingsEntries = 32;

}  // namespace

// --- the connections of one execution context, per provider ---

class Pool : public asio::execution_context::service {
 public:
  using key_type = Pool;
  inline static asio::execution_context::id id;
  explicit Pool(asio::execution_context& ctx) : service(ctx) {}

  // Only a connection that runs where the caller runs is looked at: a context on several
  // threads serves each strand apart.
  std::shared_ptr<Connection> Find(const asio::any_io_executor& ex, const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = conns_.find(key);
    if (it == conns_.end()) return nullptr;
    for (const auto& conn : it->second) {
      if (conn->ex_ == ex && conn->HasRoom()) return conn;
    }
    return nullptr;
  }
  void Add(const std::string& key, std::shared_ptr<Connection> conn) {
    std::lock_guard lock(mu_);
    conns_[key].push_back(std::move(conn));
  }
  // The opening under way to `key` from `ex`, if any.
  Opening* FindOpening(const asio::any_io_executor& ex, const std::string& key) {
    std::lock_guard lock(mu_);
    return openingOf(ex, key);
  }
  // At most one opening per provider and executor, and none for a provider that chose
  // HTTP/1.1 the last time.
  bool MayOpen(const asio::any_io_executor& ex, const std::string& key) {
    std::lock_guard lock(mu_);
    return openingOf(ex, key) == nullptr && !http1_.contains(key);
  }
  void BeginOpening(Opening* opening) {
    std::lock_guard lock(mu_);
    opening_[opening->key_].push_back(opening);
  }
  // Remembers what the provider chose, and cancels the wait of the streams that wait for the
  // opening, which then look again.
  void EndOpening(Opening* opening) {
    std::lock_guard lock(mu_);
    if (opening->http2_) {
      http1_.erase(opening->key_);
    } else {
      http1_.insert(opening->key_);
    }
    auto it = opening_.find(opening->key_);
    if (it != opening_.end()) {
      std::erase(it->second, opening);
      if (it->second.empty()) opening_.erase(it);
    }
    opening->done_.cancel();
  }

  void Remove(const std::string& key, const Connection* conn) {
    std::lock_guard lock(mu_);
    auto it = conns_.find(key);
    if (it == conns_.end()) return;
    std::erase_if(it->second, [conn](const auto& c) { return c.get() == conn; });
    if (it->second.empty()) conns_.erase(it);
  }

 private:
  void shutdown() override {
    std::map<std::string, std::vector<std::shared_ptr<Connection>>> all;
    {
      std::lock_guard lock(mu_);
      all.swap(conns_);
    }
    for (auto& [key, list] : all) {
      for (auto& conn : list) conn->Close();
    }
  }

  // Under mu_.
  Opening* openingOf(const asio::any_io_executor& ex, const std::string& key) {
    auto it = opening_.find(key);
    if (it == opening_.end()) return nullptr;
    for (Opening* opening : it->second) {
      if (opening->ex_ == ex) return opening;
    }
    return nullptr;
  }

  std::mutex mu_;
  std::map<std::string, std::vector<std::shared_ptr<Connection>>> conns_;
  std::map<std::string, std::vector<Opening*>> opening_;
  std::set<std::string> http1_;  // providers whose last fresh connection chose HTTP/1.1
};

namespace {
Pool& poolOf(const asio::any_io_executor& ex) {
  return asio::use_service<Pool>(asio::query(ex, asio::execution::context));
}
}  // namespace

std::shared_ptr<Connection> Find(const asio::any_io_executor& ex, const std::string& key) {
  return poolOf(ex).Find(ex, key);
}

void Add(const asio::any_io_executor& ex, const std::string& key,
         std::shared_ptr<Connection> conn) {
  poolOf(ex).Add(key, std::move(conn));
}

// --- a connection being opened ---

Opening::Opening(const asio::any_io_executor& ex, std::string key)
    : ex_(ex), key_(std::move(key)), done_(ex, asio::steady_timer::time_point::max()) {
  poolOf(ex_).BeginOpening(this);
}

Opening::~Opening() { poolOf(ex_).EndOpening(this); }

std::unique_ptr<Opening> Opening::Begin(const asio::any_io_executor& ex, const std::string& key) {
  if (!poolOf(ex).MayOpen(ex, key)) return nullptr;
  return std::make_unique<Opening>(ex, key);
}

asio::awaitable<bool> Opening::Await(const asio::any_io_executor& ex, const std::string& key) {
  // An opening ends on its own executor, this one: it cannot end between the look and the
  // wait.
  Opening* opening = poolOf(ex).FindOpening(ex, key);
  if (opening == nullptr) co_return false;
  co_await opening->done_.async_wait(kAsTuple);
  co_return true;
}

// --- a stream ---

Stream::Stream(std::shared_ptr<Connection> conn, std::string body)
    : conn_(std::move(conn)),
      request_body_(std::move(body)),
      signal_(conn_->conn_.get_executor()) {}

Stream::~Stream() {
  conn_->forget(this);
  if (closed_) return;
  try {
    conn_->cancel(this);
  } catch (...) {  // NOLINT(bugprone-empty-catch): out of memory; the provider ends it later
  }
}

void Stream::TakeData(std::string& into) {
  into.swap(data_);
  data_.clear();
}

void Stream::Consumed(std::size_t n) {
  if (!closed_ && n > 0) conn_->consumed(this, n);
}

asio::awaitable<void> Stream::Wait() {
  signal_.expires_at(Clock::time_point::max());
  co_await signal_.async_wait(kAsTuple);
}

void Stream::Cancel() {
  if (!closed_) conn_->cancel(this);
  fail(common::Error("stream is closed"));
}

void Stream::fail(common::Error error) {
  closed_ = true;
  if (!ended_ && !failure_) failure_ = std::move(error);
  wake();
}

// --- a connection ---

Connection::Connection(Private, Transport conn, std::string key, Clock::duration idle)
    : conn_(std::move(conn)),
      ex_(conn_.get_executor()),
      key_(std::move(key)),
      keep_idle_(idle),
      settings_signal_(ex_),
      control_allowance_(kControlBurst),
      control_refilled_(Clock::now()),
      idle_(ex_) {}

Connection::~Connection() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

common::Result<std::shared_ptr<Connection>> Connection::Start(Transport conn, std::string key,
                                                              Clock::duration keep_idle) {
  auto self = std::make_shared<Connection>(Private{}, std::move(conn), std::move(key), keep_idle);
  if (common::Error err = self->setUp()) return err;
  asio::co_spawn(self->conn_.get_executor(), self->readLoop(self), asio::detached);
  self->flush();
  return self;
}

common::Error Connection::setUp() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return common::Error("HTTP/2: out of memory");
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, &Connection::onBeginFrame);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Connection::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Connection::onFrame);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Connection::onData);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Connection::onClose);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Each stream's window is given back when its reader has taken the bytes.
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_option_set_peer_max_concurrent_streams(option, kStreamsBeforeSettings);
  nghttp2_option_set_max_outbound_ack(option, kMaxOwedAcks);
  nghttp2_option_set_max_settings(option, kMaxSettingsEntries);
  const int made = nghttp2_session_client_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (made != 0) return common::Error(std::string("HTTP/2: ") + nghttp2_strerror(made));
  const std::array<nghttp2_settings_entry, 1> settings = {{{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}}};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  return {};
}

asio::awaitable<void> Connection::AwaitSettings() {
  if (settings_seen_ || dead_) co_return;
  // A provider sends its settings first thing; one that does not is not waited for long.
  constexpr std::chrono::seconds kSettingsWait{1};
  settings_signal_.expires_after(kSettingsWait);
  (void)co_await settings_signal_.async_wait(common::kAsTuple);
}

bool Connection::HasRoom() const {
  // Before its settings nobody knows how many streams the provider takes: a stream sent then
  // could end up queued for a slot. The stream that opened the connection goes on it anyway.
  if (dead_ || !settings_seen_ || nghttp2_session_check_request_allowed(session_) == 0) {
    return false;
  }
  const std::uint32_t limit =
      nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  return streams_ + reserved_ < limit;
}

common::Result<std::shared_ptr<Stream>> Connection::Submit(const Headers& headers, std::string body,
                                                           bool reserved) {
  if (reserved) Unreserve();
  if (dead_) return common::Error(common::Errc::kGone, "HTTP/2 connection closed");
  const auto earned =
      kControlPerStream + static_cast<std::int64_t>(body.size() / kBodyBytesPerControl);
  auto stream = std::make_shared<Stream>(shared_from_this(), std::move(body));
  std::vector<nghttp2_nv> nva;
  nva.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                   value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  provider.read_callback = &Connection::readBody;
  const std::int32_t id =
      nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                             stream->request_body_.empty() ? nullptr : &provider, stream.get());
  if (id < 0) {
    stream->closed_ = true;
    return common::Error(std::string("HTTP/2: ") + nghttp2_strerror(id));
  }
  stream->id_ = id;
  ++streams_;
  control_allowance_ += earned;
  live_.insert(stream.get());
  idle_.cancel();
  flush();
  return stream;
}

void Connection::Close() {
  fail(common::Error(common::Errc::kGone, "read response head: HTTP/2 connection closed"),
       BodyDecoder::Truncated());
}

void Connection::fail(const common::Error& before_head, const common::Error& in_body) {
  if (dead_) return;
  dead_ = true;
  settings_signal_.cancel();
  poolOf(conn_.get_executor()).Remove(key_, this);
  conn_.Close();
  idle_.cancel();
  for (Stream* stream : std::exchange(live_, {})) {
    stream->refused_ = !stream->HeadDone() && stream->data_.empty();
    stream->fail(stream->HeadDone() ? in_body : before_head);
  }
}

// The connection went away under its streams.
void Connection::lost(const error_code& ec) {
  const bool ended = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
  fail(common::Error(common::Errc::kGone, "read response head: " + ec.message()),
       ended ? BodyDecoder::Truncated()
             : common::Error(common::Errc::kGone, "read response body: " + ec.message()));
}

// A provider that floods us loses the connection; its streams end as on any connection that
// drops, and may go again on a fresh one as those do. The GOAWAY that tells it why goes only as
// far as the socket takes it at once, and not into the middle of a frame being written.
void Connection::shed() {
  if (!mid_write_ && nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM) == 0) {
    for (;;) {
      const uint8_t* data = nullptr;
      const ssize_t size = nghttp2_session_mem_send(session_, &data);
      if (size <= 0) break;
      error_code ec;
      auto want = Transport::Want::kNothing;
      const std::size_t sent =
          conn_.WriteNow(asio::buffer(data, static_cast<std::size_t>(size)), ec, want);
      if (sent < static_cast<std::size_t>(size)) break;
    }
  }
  lost(asio::error::eof);
}

// Takes one frame from what the provider may send without an answer in it: a token bucket that
// fills with time up to kControlBurst, and with every stream we open above that.
bool Connection::allowControlFrame() {
  const Clock::time_point now = Clock::now();
  const auto due = (now - control_refilled_) / kControlRefill;
  control_refilled_ += due * kControlRefill;
  if (control_allowance_ < kControlBurst) {
    control_allowance_ = std::min(kControlBurst, control_allowance_ + due);
  }
  if (control_allowance_ == 0) return false;
  --control_allowance_;
  return true;
}

void Connection::forget(Stream* stream) {
  live_.erase(stream);
  if (!dead_ && stream->id_ > 0)
    nghttp2_session_set_stream_user_data(session_, stream->id_, nullptr);
}

void Connection::cancel(Stream* stream) {
  if (dead_ || stream->id_ <= 0) return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id_, NGHTTP2_CANCEL);
  forget(stream);
  flush();
}

void Connection::consumed(Stream* stream, std::size_t n) {
  if (dead_ || stream->id_ <= 0) return;
  nghttp2_session_consume_stream(session_, stream->id_, n);
  flush();
}

void Connection::idleCheck() {
  if (dead_ || streams_ > 0) return;
  idle_.expires_after(keep_idle_);
  idle_.async_wait([weak = weak_from_this()](const error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock(); self && self->streams_ == 0) self->Close();
  });
}

// Writing starts from the event loop, never from inside nghttp2's callbacks.
void Connection::flush() {
  if (writing_ || dead_ || nghttp2_session_want_write(session_) == 0) return;
  writing_ = true;
  asio::post(conn_.get_executor(), [self = shared_from_this()] {
    asio::co_spawn(self->conn_.get_executor(), self->writeLoop(self), asio::detached);
  });
}

asio::awaitable<void> Connection::writeLoop(std::shared_ptr<Connection> self) {
  (void)self;
  while (!dead_) {
    const uint8_t* data = nullptr;
    const ssize_t size = nghttp2_session_mem_send(session_, &data);
    if (size < 0) {
      const common::Error err(std::string("HTTP/2: ") + nghttp2_strerror(static_cast<int>(size)));
      fail(err, err);
      break;
    }
    if (size == 0) break;
    std::size_t sent = 0;
    mid_write_ = true;
    while (sent < static_cast<std::size_t>(size) && !dead_) {
      error_code ec;
      Transport::Want want = Transport::Want::kNothing;
      sent += conn_.WriteNow(asio::buffer(data + sent, static_cast<std::size_t>(size) - sent), ec,
                             want);
      if (!ec && want != Transport::Want::kNothing) {
        std::tie(ec) = co_await conn_.Socket().async_wait(want == Transport::Want::kRead
                                                              ? asio::socket_base::wait_read
                                                              : asio::socket_base::wait_write,
                                                          kAsTuple);
      }
      if (ec) {
        const common::Error err(common::Errc::kGone, "send request: " + ec.message());
        fail(err, err);
      }
    }
    mid_write_ = false;
  }
  writing_ = false;
  flush();  // what was queued while this one wrote
}

asio::awaitable<void> Connection::readLoop(std::shared_ptr<Connection> self) {
  (void)self;
  std::array<uint8_t, kReadSize> buffer;
  auto want = Transport::Want::kRead;
  while (!dead_) {
    if (want != Transport::Want::kNothing && !conn_.HasPending()) {
      error_code ec;
      if (want == Transport::Want::kWrite) {
        std::tie(ec) = co_await conn_.Socket().async_wait(asio::socket_base::wait_write, kAsTuple);
      } else {
        std::tie(ec) = co_await conn_.AwaitBytes(kAsTuple);
      }
      if (dead_) break;
      if (ec) {
        lost(ec);
        break;
      }
    }
    error_code ec;
    const std::size_t n = conn_.ReadNow(asio::buffer(buffer), ec, want);
    if (ec) {
      lost(ec);
      break;
    }
    if (n == 0) continue;
    const ssize_t used = nghttp2_session_mem_recv(session_, buffer.data(), n);
    if (flooded_ || used == NGHTTP2_ERR_FLOODED) {
      shed();
      break;
    }
    if (used < 0) {
      const std::string text = std::string("HTTP/2: ") + nghttp2_strerror(static_cast<int>(used));
      fail(common::Error(common::Errc::kParse, "read response head: " + text),
           common::Error(common::Errc::kParse, "read response body: " + text));
      break;
    }
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
      Close();  // told to go away, and nothing left on it
      break;
    }
    flush();
    // A read that filled the buffer may have left bytes in the socket: read again before
    // waiting.
    const bool more = n == buffer.size() || conn_.HasPending();
    want = more ? Transport::Want::kNothing : Transport::Want::kRead;
  }
}

// --- nghttp2's callbacks ---

Stream* Connection::streamOf(nghttp2_session* session, std::int32_t id) {
  return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
}

int Connection::onBeginFrame(nghttp2_session* /*session*/, const nghttp2_frame_hd* hd, void* user) {
  auto* self = static_cast<Connection*>(user);
  // The bytes of an answer are bounded by the windows we give, and CONTINUATION frames by
  // nghttp2's own limit on them.
  if ((hd->type == NGHTTP2_DATA && hd->length > 0) || hd->type == NGHTTP2_CONTINUATION) return 0;
  if (self->allowControlFrame()) return 0;
  self->flooded_ = true;
  return NGHTTP2_ERR_CALLBACK_FAILURE;
}

int Connection::onHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                         size_t namelen, const uint8_t* value, size_t valuelen, uint8_t /*flags*/,
                         void* /*user*/) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  Stream* stream = streamOf(session, frame->hd.stream_id);
  if (stream == nullptr) return 0;
  const std::string_view n(reinterpret_cast<const char*>(name), namelen);
  if (n == "retry-after") {
    stream->retry_after_.assign(reinterpret_cast<const char*>(value), valuelen);
    return 0;
  }
  if (n != ":status") return 0;
  int status = 0;
  if (common::ParseWhole(std::string_view(reinterpret_cast<const char*>(value), valuelen),
                         status)) {
    stream->pending_status_ = status;
  }
  return 0;
}

int Connection::onFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Connection*>(user);
  if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
    self->settings_seen_ = true;
    self->settings_signal_.cancel();
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  Stream* stream = streamOf(session, frame->hd.stream_id);
  if (stream == nullptr) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && stream->status_ == 0 && stream->pending_status_ >= 200) {
    stream->status_ = stream->pending_status_;  // interim heads (1xx) are passed over
    stream->wake();
  }
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    stream->ended_ = true;
    stream->wake();
  }
  return 0;
}

int Connection::onData(nghttp2_session* session, uint8_t /*flags*/, int32_t id, const uint8_t* data,
                       size_t len, void* /*user*/) {
  // The connection's window is given back at once; the stream's when its reader is done.
  nghttp2_session_consume_connection(session, len);
  Stream* stream = streamOf(session, id);
  if (stream == nullptr) return 0;
  stream->data_.append(reinterpret_cast<const char*>(data), len);
  stream->wake();
  return 0;
}

int Connection::onClose(nghttp2_session* session, int32_t id, uint32_t code, void* user) {
  auto* self = static_cast<Connection*>(user);
  if (self->streams_ > 0) --self->streams_;
  if (Stream* stream = streamOf(session, id)) {
    self->live_.erase(stream);
    if (!stream->ended_) {
      stream->refused_ = code == NGHTTP2_REFUSED_STREAM && !stream->HeadDone();
      const std::string text =
          std::string(stream->HeadDone() ? "read response body" : "read response head") +
          ": stream reset by the provider (" + nghttp2_http2_strerror(code) + ")";
      stream->fail(common::Error(common::Errc::kGone, text));
    } else {
      stream->closed_ = true;
      stream->wake();
    }
  }
  self->idleCheck();
  return 0;
}

ssize_t Connection::readBody(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length,
                             uint32_t* flags, nghttp2_data_source* /*source*/, void* /*user*/) {
  Stream* stream = streamOf(session, id);
  if (stream == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const std::size_t left = stream->request_body_.size() - stream->body_sent_;
  const std::size_t n = std::min(left, length);
  std::copy_n(stream->request_body_.data() + stream->body_sent_, n, buf);
  stream->body_sent_ += n;
  if (stream->body_sent_ == stream->request_body_.size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    std::string().swap(stream->request_body_);
    stream->body_sent_ = 0;
  }
  return static_cast<ssize_t>(n);
}

}  // namespace openai::h2
