#include "openai/exchange_h1.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "common/awaitable.hpp"
#include "openai/request.hpp"
#include "openai/stats.hpp"

namespace openai {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

using common::kAsTuple;
// One read's worth of the body; a stream keeps no more than this between reads.
constexpr std::size_t kReadSize = 2048;

bool isEndOfConnection(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// Connections whose answers have ended, per execution context, kept for the next request to the
// same place: at most kMaxKept per place, each closed after keep_idle. One timer for all of them
// closes those whose time is up, so that keeping a connection and taking it again arm and cancel
// no timer of their own.
class KeptConnections : public asio::execution_context::service {
 public:
  using key_type = KeptConnections;
  inline static asio::execution_context::id id;

  struct Kept {
    explicit Kept(Transport c) : conn(std::move(c)) {}
    Transport conn;
    Clock::time_point expires;
  };

  explicit KeptConnections(asio::execution_context& ctx) : service(ctx) {}

  std::unique_ptr<Kept> Take(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    std::unique_ptr<Kept> kept = std::move(it->second.back());  // the newest is the likeliest alive
    it->second.pop_back();
    if (it->second.empty()) idle_.erase(it);
    Stats().kept_idle.fetch_sub(1, std::memory_order_relaxed);
    Stats().reused.fetch_add(1, std::memory_order_relaxed);
    return kept;
  }

  void Put(const std::string& key, std::unique_ptr<Kept> kept, Clock::duration keep_idle) {
    std::lock_guard lock(mu_);
    auto& list = idle_[key];
    if (list.size() >= kMaxKept) {
      drop(*list.front());
      list.pop_front();
    }
    kept->expires = Clock::now() + keep_idle;
    if (!sweep_) sweep_.emplace(kept->conn.get_executor());
    if (kept->expires < armed_) arm(kept->expires);
    list.push_back(std::move(kept));
    Stats().kept_idle.fetch_add(1, std::memory_order_relaxed);
  }

 private:
  static constexpr std::size_t kMaxKept = 16;

  static void drop(Kept& kept) {
    Stats().kept_idle.fetch_sub(1, std::memory_order_relaxed);
    kept.conn.Reset();
  }
  // Under the lock.
  void arm(Clock::time_point at) {
    armed_ = at;
    sweep_->expires_at(at);
    sweep_->async_wait([this](const error_code& ec) {
      if (!ec) expire();
    });
  }
  void expire() {
    std::lock_guard lock(mu_);
    armed_ = Clock::time_point::max();
    const Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (auto it = idle_.begin(); it != idle_.end();) {
      std::erase_if(it->second, [&](const std::unique_ptr<Kept>& kept) {
        if (kept->expires <= now) {
          drop(*kept);
          return true;
        }
        next = std::min(next, kept->expires);
        return false;
      });
      it = it->second.empty() ? idle_.erase(it) : std::next(it);
    }
    if (next != Clock::time_point::max()) arm(next);
  }
  void shutdown() override {
    std::lock_guard lock(mu_);
    if (sweep_) sweep_->cancel();
    for (auto& [key, list] : idle_) {
      for (auto& kept : list) drop(*kept);
    }
    idle_.clear();
  }

  std::mutex mu_;
  std::map<std::string, std::deque<std::unique_ptr<Kept>>> idle_;
  std::optional<asio::steady_timer> sweep_;
  Clock::time_point armed_ = Clock::time_point::max();  // when sweep_ wakes
};

KeptConnections& keptConnections(const asio::any_io_executor& ex) {
  return asio::use_service<KeptConnections>(asio::query(ex, asio::execution::context));
}

}  // namespace

std::shared_ptr<H1Exchange> H1Exchange::TakeKept(const asio::any_io_executor& ex,
                                                 const Request& request, Watch& watch) {
  std::unique_ptr<KeptConnections::Kept> kept = keptConnections(ex).Take(request.key);
  if (kept == nullptr) return nullptr;
  return std::make_shared<H1Exchange>(std::move(kept->conn), request, watch);
}

H1Exchange::H1Exchange(Transport conn, const Request& request, Watch& watch)
    : Exchange(watch),
      conn_(std::move(conn)),
      key_(request.key),
      keep_idle_(request.config.keep_idle),
      buffer_(kMaxHeadBytes) {}

Transport H1Exchange::TakeConnection() {
  return std::exchange(conn_, Transport(conn_.get_executor()));
}

template <class Op>
asio::awaitable<typename Op::value_type> H1Exchange::waitFor(Op op) {
  watch_->Begin();
  auto result = co_await std::move(op);
  watch_->End();
  co_return result;
}

asio::awaitable<common::Error> H1Exchange::Open(const Request& request) {
  auto [write_ec, sent] =
      co_await waitFor(asio::async_write(conn_, asio::buffer(request.wire), kAsTuple));
  (void)sent;
  if (write_ec) {
    unanswered_ = true;
    co_return failure("send request", write_ec);
  }
  const error_code head_ec = co_await readHead();
  if (head_ec) {
    unanswered_ = !watch_->timed_out && buffer_.size() == 0;
    co_return failure("read response head", head_ec);
  }
  raw_ = received();
  co_return common::Error();
}

// Interim answers (100 Continue and the like) come before the real one and are passed over.
asio::awaitable<error_code> H1Exchange::readHead() {
  for (;;) {
    http::response_parser<http::empty_body> parser;
    parser.header_limit(kMaxHeadBytes);
    auto [ec, read] = co_await waitFor(http::async_read_header(conn_, buffer_, parser, kAsTuple));
    (void)read;
    if (ec) co_return ec;
    status_ = static_cast<int>(parser.get().result_int());
    if (status_ >= 100 && status_ < 200 && status_ != 101) continue;
    retry_after_ = std::string(parser.get()[http::field::retry_after]);
    if (parser.chunked()) {
      decoder_ = BodyDecoder::Chunked();
    } else if (parser.content_length()) {
      decoder_ = BodyDecoder::Length(*parser.content_length());
    } else if (parser.is_done()) {
      decoder_ = BodyDecoder::Length(0);
    }
    // A body that ends by its framing, on a connection the provider keeps open, leaves the
    // connection ready for the next request.
    reusable_ = status_ >= 200 && status_ < 300 && parser.get().version() >= 11 &&
                parser.get().keep_alive() && (parser.chunked() || parser.content_length());
    co_return error_code();
  }
}

Piece H1Exchange::Take() {
  if (!raw_.empty() && !decoder_.Done()) {
    auto piece = decoder_.Next(raw_);
    if (!piece) return Piece::Failed(piece.Err());
    return Piece::Bytes(*piece);
  }
  if (body_ended_ || decoder_.Done()) return Piece::End();
  if (failure_) return Piece::Failed(failure_);
  return Piece::None();
}

asio::awaitable<void> H1Exchange::Fill() {
  // The buffer is only taken once bytes are there, so that the many streams waiting on their
  // providers hold no read buffer at all.
  buffer_.clear();
  buffer_.shrink_to_fit();
  // A read that filled its room may have left more behind: that is read at once, without a
  // wait (and its system calls) for the socket to say so.
  auto want =
      conn_.HasPending() || read_was_full_ ? Transport::Want::kNothing : Transport::Want::kRead;
  error_code ec;
  std::size_t n = 0;
  for (;;) {
    if (want != Transport::Want::kNothing) {
      watch_->Begin();
      if (want == Transport::Want::kRead) {
        std::tie(ec) = co_await conn_.AwaitBytes(kAsTuple);
      } else {
        std::tie(ec) = co_await conn_.Socket().async_wait(asio::socket_base::wait_write, kAsTuple);
      }
      watch_->End();
      if (ec) break;
    }
    n = conn_.ReadNow(buffer_.prepare(kReadSize), ec, want);
    if (want == Transport::Want::kNothing) break;
  }
  if (isEndOfConnection(ec) && !watch_->timed_out && !watch_->closed) {
    failure_ = decoder_.End();
    body_ended_ = !failure_;
  } else if (ec) {
    failure_ = failure("read response body", ec);
  } else {
    buffer_.commit(n);
    raw_ = received();
  }
  read_was_full_ = !ec && n == kReadSize;
}

// As a rule the answer's last chunk has come with its last event, and the connection is kept at
// once; only one whose end is still on its way is waited for apart.
void H1Exchange::Keep() {
  if (std::optional<bool> whole = restInHand()) {
    if (*whole) keepNow();
    return;
  }
  asio::co_spawn(conn_.get_executor(),
                 keepAfterBody(std::static_pointer_cast<H1Exchange>(shared_from_this())),
                 asio::detached);
}

void H1Exchange::keepNow() {
  // Bytes after the answer's end: the connection goes with the exchange.
  if (!conn_.IsOpen() || conn_.HasPending()) return;
  auto kept = std::make_unique<KeptConnections::Kept>(std::move(conn_));
  KeptConnections& store = keptConnections(kept->conn.get_executor());
  store.Put(key_, std::move(kept), keep_idle_);
}

// Reads the rest of an ended answer and then keeps the connection; anything unexpected, or a
// provider that takes longer than a moment, closes it instead.
asio::awaitable<void> H1Exchange::keepAfterBody(std::shared_ptr<H1Exchange> self) {
  // The stream is over for its reader, whose watch may go before this ends.
  Watch apart(Clock::duration::zero(), Clock::duration::zero());
  self->watch_ = &apart;
  asio::steady_timer limit(self->conn_.get_executor(), std::chrono::seconds(2));
  limit.async_wait([weak = std::weak_ptr<H1Exchange>(self)](const error_code& ec) {
    if (ec) return;
    if (auto s = weak.lock()) s->Abort();
  });
  const bool whole = co_await self->readRest();
  limit.cancel();
  if (whole) self->keepNow();
}

asio::awaitable<bool> H1Exchange::readRest() {
  for (;;) {
    if (std::optional<bool> whole = restInHand()) co_return *whole;
    co_await Fill();
    if (failure_ || body_ended_) co_return false;
  }
}

// The body's framing, and for a chunked one the empty line that closes its trailers, with nothing
// else after them.
std::optional<bool> H1Exchange::restInHand() {
  const bool chunked = decoder_.IsChunked();
  while (!raw_.empty() && !decoder_.Done()) {
    if (!decoder_.Next(raw_)) return false;
  }
  if (decoder_.Done() && (!chunked || raw_.size() >= 2)) {
    // Trailers are not expected from a provider.
    return chunked ? raw_ == "\r\n" : raw_.empty();
  }
  // Half of the closing line: rarer than worth keeping the connection for.
  if (!raw_.empty()) return false;
  return std::nullopt;
}

std::string_view H1Exchange::received() const {
  return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
}

common::Error H1Exchange::failure(std::string_view what, const error_code& ec) const {
  return watch_->Failure({common::Errc::kGone, std::string(what) + ": " + ec.message()});
}

}  // namespace openai
