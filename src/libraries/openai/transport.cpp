#include "openai/transport.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "openai/stats.hpp"

namespace openai {
namespace asio = boost::asio;
using error_code = boost::system::error_code;

namespace {

// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE when the provider has
// gone: a process that does not ignore the signal would end. This one sends with
// MSG_NOSIGNAL, as Asio does, and reads what AwaitBytes left in the transport's inbox before
// it reads the socket; otherwise it behaves as OpenSSL's. The BIO's data is the inbox, a type
// private to Transport, whose StartTLS names it to these templates.
template <class Inbox>
Inbox& inboxOf(BIO* bio) {
  return *static_cast<Inbox*>(BIO_get_data(bio));
}

bool shouldRetry(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

template <class Inbox>
int bioWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(inboxOf<Inbox>(bio).fd, data, size, MSG_NOSIGNAL);
  if (n >= 0) {
    *written = static_cast<std::size_t>(n);
    return 1;
  }
  if (shouldRetry(errno)) BIO_set_retry_write(bio);
  return 0;
}

template <class Inbox>
int bioRead(BIO* bio, char* data, std::size_t size, std::size_t* read) {
  BIO_clear_retry_flags(bio);
  Inbox& in = inboxOf<Inbox>(bio);
  if (in.Holds()) {
    *read = in.Take(data, size);
    return 1;
  }
  if (in.failed) {
    errno = in.failed.value();
    return 0;
  }
  if (!in.ended && in.TakeDrained()) {
    BIO_set_retry_read(bio);
    return 0;
  }
  ssize_t n = 0;
  if (!in.ended) {
    in.filled = false;
    n = ::recv(in.fd, data, size, 0);
  }
  if (n > 0) {
    *read = static_cast<std::size_t>(n);
    return 1;
  }
  if (n == 0) {
    BIO_set_flags(bio, BIO_FLAGS_IN_EOF);  // the provider ended its side
  } else if (shouldRetry(errno)) {
    BIO_set_retry_read(bio);
  }
  return 0;
}

long bioControl(BIO* bio, int command, long /*number*/, void* /*pointer*/) {
  if (command == BIO_CTRL_FLUSH) return 1;
  if (command == BIO_CTRL_EOF) return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
  return 0;
}

template <class Inbox>
const BIO_METHOD* socketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "provider socket");
    if (m == nullptr) return m;
    BIO_meth_set_write_ex(m, bioWrite<Inbox>);
    BIO_meth_set_read_ex(m, bioRead<Inbox>);
    BIO_meth_set_ctrl(m, bioControl);
    BIO_meth_set_create(m, [](BIO* bio) {
      BIO_set_init(bio, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

}  // namespace

ProviderStats& Stats() {
  static ProviderStats stats;
  return stats;
}

Transport& Transport::operator=(Transport&& other) noexcept {
  if (this != &other) {
    Reset();
    socket_ = std::move(other.socket_);
    ssl_ = std::exchange(other.ssl_, nullptr);
    inbox_ = std::move(other.inbox_);
    counted_ = std::exchange(other.counted_, false);
  }
  return *this;
}

std::size_t Transport::Inbox::Take(char* to, std::size_t size) {
  const std::size_t n = std::min(size, end - begin);
  std::memcpy(to, room.data() + begin, n);
  begin += n;
  return n;
}

Transport::Inbox& Transport::inbox() {
  if (!inbox_) inbox_ = std::make_unique<Inbox>();
  return *inbox_;
}

asio::mutable_buffer Transport::inboxRoom() {
  if (HasPending()) return {};
  Inbox& in = inbox();
  if (in.ended || in.failed) return {};
  in.begin = 0;
  in.drained = false;
  in.end = 0;
  return asio::buffer(in.room);
}

error_code Transport::arrived(const error_code& ec, std::size_t n) {
  Inbox& in = inbox();
  if (ec == asio::error::eof) {
    in.ended = true;
    return {};
  }
  // The wait itself was ended (the transport closed): that is the caller's to report.
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return ec;
  if (ec) {
    // A failed socket is reported by the read after, as that read would have found it:
    // OpenSSL then tells a reset from a clean end as it always does.
    in.failed = ec;
    return {};
  }
  in.end = n;
  in.filled = n == in.room.size();
  in.drained = !in.filled;
  return {};
}

Transport::~Transport() {
  uncount();
  if (ssl_ != nullptr) SSL_free(ssl_);
}

void Transport::CountOpen() {
  if (counted_) return;
  counted_ = true;
  Stats().connections_open.fetch_add(1, std::memory_order_relaxed);
}

void Transport::uncount() {
  if (!counted_) return;
  counted_ = false;
  Stats().connections_open.fetch_sub(1, std::memory_order_relaxed);
}

void Transport::Reset() {
  Close();
  if (ssl_ != nullptr) SSL_free(std::exchange(ssl_, nullptr));
  inbox_.reset();
}

std::string_view Transport::Protocol() const {
  if (ssl_ == nullptr) return {};
  const unsigned char* name = nullptr;
  unsigned int size = 0;
  SSL_get0_alpn_selected(ssl_, &name, &size);
  if (name == nullptr) return {};
  return {reinterpret_cast<const char*>(name), size};
}

common::Error Transport::StartTLS(SSL_CTX* ctx, const std::string& host, bool host_is_name,
                                  std::string_view alpn) {
  if (ssl_ != nullptr) SSL_free(std::exchange(ssl_, nullptr));
  ssl_ = SSL_new(ctx);
  if (ssl_ == nullptr) return common::Error("TLS: cannot make a connection object");
  // The socket stays ours: OpenSSL reads and writes it, and never closes it.
  const BIO_METHOD* method = socketMethod<Inbox>();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) return common::Error("TLS: cannot attach the connection to its socket");
  Inbox& in = inbox();
  in.fd = socket_.native_handle();
  BIO_set_data(bio, &in);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                         SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_connect_state(ssl_);
  if (host_is_name && SSL_set_tlsext_host_name(ssl_, host.c_str()) != 1) {
    return common::Error(common::Errc::kRefused, "TLS server name " + host + " refused");
  }
  // Checked here whatever the context says: a provider must prove who it is, by the name
  // or the address the base URL gives.
  SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  const int named = host_is_name ? X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size())
                                 : X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  if (named != 1) return common::Error("TLS: cannot check the provider against " + host);
  if (!alpn.empty() &&
      SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(alpn.data()),
                          static_cast<unsigned int>(alpn.size())) != 0) {
    return common::Error("TLS: cannot offer the application protocols");
  }
  return {};
}

error_code Transport::failure(int result) {
  const int sys = errno;
  const int kind = SSL_get_error(ssl_, result);
  const unsigned long first = ERR_peek_error();
  if (kind == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  if (kind == SSL_ERROR_SYSCALL && first == 0) {
    // The peer went without a close_notify, or the socket failed.
    if (sys != 0 && result < 0) return {sys, boost::system::system_category()};
    return asio::ssl::error::stream_truncated;
  }
  if (ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    ERR_clear_error();
    return asio::ssl::error::stream_truncated;
  }
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return asio::ssl::error::unspecified_system_error;
  return {static_cast<int>(code), asio::error::get_ssl_category()};
}

void Transport::settle(int result, error_code& ec, Want& want) {
  const int kind = SSL_get_error(ssl_, result);
  if (kind == SSL_ERROR_WANT_READ) {
    want = Want::kRead;
  } else if (kind == SSL_ERROR_WANT_WRITE) {
    want = Want::kWrite;
  } else {
    ec = failure(result);
  }
}

std::size_t Transport::ReadNow(asio::mutable_buffer b, error_code& ec, Want& want) {
  want = Want::kNothing;
  ec.clear();
  if (ssl_ == nullptr) {
    // What AwaitBytes read comes first. A full inbox leaves HasPending set, so the rest of
    // the socket is read by the next try, at once.
    if (inbox_ && inbox_->Holds()) {
      return inbox_->Take(static_cast<char*>(b.data()), b.size());
    }
    if (inbox_ && (inbox_->ended || inbox_->failed)) {
      ec = inbox_->ended ? error_code(asio::error::eof) : inbox_->failed;
      return 0;
    }
    if (inbox_ && inbox_->TakeDrained()) {
      want = Want::kRead;
      return 0;
    }
    if (inbox_) inbox_->filled = false;
    const std::size_t n = socket_.read_some(b, ec);
    if (ec == asio::error::would_block) {
      ec.clear();
      want = Want::kRead;
    }
    return n;
  }
  if (b.size() == 0) return 0;
  ERR_clear_error();
  errno = 0;
  std::size_t n = 0;
  const int result = SSL_read_ex(ssl_, b.data(), b.size(), &n);
  if (result != 1) settle(result, ec, want);
  // OpenSSL's record buffer (17 KB) outlives the read that took it: SSL_MODE_RELEASE_BUFFERS
  // does not give it back on this path, and a connection then holds it through every wait for
  // its provider (measured: one buffer per stream). Once nothing is left in it, it is given
  // back here; the next read takes a new one. SSL_has_pending also counts decrypted bytes a
  // short read left in the buffer, which SSL_free_buffers alone does not look at.
  if (!ec && SSL_has_pending(ssl_) == 0) (void)SSL_free_buffers(ssl_);
  return result == 1 ? n : 0;
}

std::size_t Transport::WriteNow(asio::const_buffer b, error_code& ec, Want& want) {
  want = Want::kNothing;
  ec.clear();
  if (ssl_ == nullptr) {
    const std::size_t n = socket_.write_some(b, ec);
    if (ec == asio::error::would_block) {
      ec.clear();
      want = Want::kWrite;
    }
    return n;
  }
  if (b.size() == 0) return 0;
  ERR_clear_error();
  errno = 0;
  std::size_t n = 0;
  const int result = SSL_write_ex(ssl_, b.data(), b.size(), &n);
  if (result == 1) return n;
  settle(result, ec, want);
  return 0;
}

void Transport::HandshakeNow(error_code& ec, Want& want) {
  want = Want::kNothing;
  ec.clear();
  ERR_clear_error();
  errno = 0;
  const int result = SSL_do_handshake(ssl_);
  if (result == 1) return;
  settle(result, ec, want);
}

}  // namespace openai
