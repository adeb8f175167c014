#include "openai/dial.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "common/awaitable.hpp"
#include "openai/client.hpp"
#include "openai/h2.hpp"
#include "openai/request.hpp"
#include "openai/stats.hpp"

namespace openai {
namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using common::kAsTuple;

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

// One Dial, step by step; each step fails with the connect deadline's text once it has passed.
class Dialer {
 public:
  Dialer(Transport& conn, std::unique_ptr<tcp::resolver>& resolver, const Watch& watch,
         const Request& request)
      : conn_(conn),
        resolver_(resolver),
        watch_(watch),
        request_(request),
        ep_(request.endpoint),
        via_(request.Via()) {}

  asio::awaitable<common::Error> Run(ssl::context& tls) {
    auto addresses = co_await resolve();
    if (!addresses) co_return addresses.Err();
    common::Error err = co_await connect(*addresses);
    if (err) co_return err;
    if (via_ != nullptr && ep_.tls) {
      err = co_await tunnel();
      if (err) co_return err;
    }
    if (ep_.tls) co_return co_await handshake(tls);
    co_return common::Error();
  }

 private:
  asio::awaitable<common::Result<std::vector<tcp::endpoint>>> resolve() {
    const std::string& host = via_ ? via_->host : ep_.host;
    const std::uint16_t port = via_ ? via_->port : ep_.port;
    std::vector<tcp::endpoint> addresses;
    error_code literal_ec;
    const auto literal = asio::ip::make_address(host, literal_ec);
    if (!literal_ec) {
      // An address needs no lookup; the resolver's single thread is kept for names.
      addresses.emplace_back(literal, port);
      co_return addresses;
    }
    resolver_ = std::make_unique<tcp::resolver>(conn_.get_executor());
    auto [ec, found] = co_await resolver_->async_resolve(host, std::to_string(port), kAsTuple);
    resolver_.reset();
    if (watch_.timed_out) co_return timedOut();
    if (ec) {
      co_return common::Error("resolve " + (via_ ? request_.where + " " : "") + host + ": " +
                              ec.message());
    }
    for (const auto& entry : found) addresses.push_back(entry.endpoint());
    co_return addresses;
  }

  asio::awaitable<common::Error> connect(const std::vector<tcp::endpoint>& addresses) {
    error_code ec = asio::error::host_not_found;
    for (const auto& address : addresses) {
      conn_.Close();
      ec = co_await connectTo(address);
      if (watch_.timed_out || !ec) break;
    }
    if (watch_.timed_out) co_return timedOut();
    if (ec) {
      co_return common::Error(common::Errc::kUnreachable,
                              "connect " + request_.where + ": " + ec.message());
    }
    conn_.CountOpen();
    co_return common::Error();
  }

  // One connect. The socket is set up before it (non-blocking once, no delay: events are
  // small writes, and waiting to fill a segment would hold them back) and is registered with
  // the loop's poller once for its life. The wait for the connect leaves it watched for room to
  // write too, which costs nothing as long as no readiness wait registers it again: its reads
  // wait through the transport's inbox. Asio's own connect asks the socket with poll() once
  // more before it reads the outcome.
  asio::awaitable<error_code> connectTo(const tcp::endpoint& address) {
    tcp::socket& socket = conn_.Socket();
    error_code ec;
    socket.open(address.protocol(), ec);
    if (!ec) socket.non_blocking(true, ec);
    if (ec) co_return ec;
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (::connect(socket.native_handle(), address.data(), address.size()) == 0) co_return ec;
    if (errno != EINPROGRESS && errno != EINTR) {
      co_return error_code(errno, boost::system::system_category());
    }
    std::tie(ec) = co_await socket.async_wait(tcp::socket::wait_write, kAsTuple);
    if (ec) co_return ec;
    int outcome = 0;
    socklen_t size = sizeof outcome;
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &outcome, &size) != 0) {
      outcome = errno;
    }
    co_return error_code(outcome, boost::system::system_category());
  }

  // A tunnel through the proxy; TLS and its checks then run end to end with the provider.
  asio::awaitable<common::Error> tunnel() {
    const std::string& where = request_.where;
    const std::string authority = AuthorityOf(ep_);
    std::string connect = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (!via_->authorization.empty()) {
      connect += "Proxy-Authorization: " + via_->authorization + "\r\n";
    }
    connect += "\r\n";
    auto [write_ec, sent] = co_await asio::async_write(conn_, asio::buffer(connect), kAsTuple);
    (void)sent;
    if (watch_.timed_out) co_return timedOut();
    if (write_ec) co_return common::Error("send CONNECT to " + where + ": " + write_ec.message());
    boost::beast::flat_buffer buffer(kMaxHeadBytes);
    http::response_parser<http::empty_body> answer;
    answer.header_limit(kMaxHeadBytes);
    answer.skip(true);  // a tunnel's answer has no body
    auto [answer_ec, read] = co_await http::async_read_header(conn_, buffer, answer, kAsTuple);
    (void)read;
    if (watch_.timed_out) co_return timedOut();
    if (answer_ec) {
      co_return common::Error("read CONNECT answer from " + where + ": " + answer_ec.message());
    }
    const unsigned status = answer.get().result_int();
    if (status < 200 || status > 299 || buffer.size() != 0) {
      co_return common::Error(common::Errc::kRefused,
                              where + " refused the tunnel to " + authority +
                                  ": status code: " + std::to_string(status));
    }
    co_return common::Error();
  }

  asio::awaitable<common::Error> handshake(ssl::context& tls) {
    if (common::Error err =
            conn_.StartTLS(tls.native_handle(), ep_.host, ep_.host_is_name, h2::kALPN)) {
      co_return err;
    }
    SessionStore::Prepare(conn_.Native(), request_.key);
    auto [ec] = co_await conn_.async_handshake(kAsTuple);
    if (watch_.timed_out) co_return timedOut();
    if (ec) {
      co_return common::Error("TLS handshake with " + ep_.host + ":" + std::to_string(ep_.port) +
                              (via_ ? " through " + request_.where : "") + ": " + ec.message());
    }
    if (SSL_session_reused(conn_.Native()) == 1) {
      Stats().tls_resumed.fetch_add(1, std::memory_order_relaxed);
    }
    co_return common::Error();
  }

  [[nodiscard]] common::Error timedOut() const {
    return {common::Errc::kTimeout, "connecting to " + request_.where + " timed out after " +
                                        FormatDuration(request_.config.connect_timeout)};
  }

  Transport& conn_;
  std::unique_ptr<tcp::resolver>& resolver_;
  const Watch& watch_;
  const Request& request_;
  const Endpoint& ep_;
  const Proxy* via_;
};

}  // namespace

common::Result<std::shared_ptr<ssl::context>> MakeTLSContext(const std::string& ca_file,
                                                             std::string_view groups) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  const std::string group_list(groups);
  if (group_list.empty() ||
      SSL_CTX_set1_groups_list(ctx->native_handle(), group_list.c_str()) != 1) {
    ERR_clear_error();
    return common::Error(common::Errc::kParse,
                         "TLS key-exchange groups \"" + group_list +
                             "\": not a list of groups this OpenSSL knows (as X25519:P-256)");
  }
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

asio::awaitable<common::Error> Dial(Transport& conn, std::unique_ptr<tcp::resolver>& resolver,
                                    const Watch& watch, ssl::context& tls, const Request& request) {
  Dialer dialer(conn, resolver, watch, request);
  co_return co_await dialer.Run(tls);
}

}  // namespace openai
