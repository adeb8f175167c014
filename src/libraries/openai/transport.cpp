#include "openai/transport.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>

namespace openai {
namespace asio = boost::asio;
using error_code = boost::system::error_code;

Transport& Transport::operator=(Transport&& other) noexcept {
  if (this != &other) {
    Reset();
    socket_ = std::move(other.socket_);
    ssl_ = std::exchange(other.ssl_, nullptr);
  }
  return *this;
}

Transport::~Transport() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

void Transport::Reset() {
  Close();
  if (ssl_ != nullptr) SSL_free(std::exchange(ssl_, nullptr));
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
  if (SSL_set_fd(ssl_, socket_.native_handle()) != 1) {
    return common::Error("TLS: cannot attach the connection to its socket");
  }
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
  if (result == 1) return n;
  settle(result, ec, want);
  return 0;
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
