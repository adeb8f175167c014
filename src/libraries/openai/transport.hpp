#pragma once
// A connection to a provider: a TCP socket and, once StartTLS has run, OpenSSL driven on that
// socket itself. OpenSSL's buffers are given back whenever they are empty (and before every
// wait for the socket), so a connection that waits for its provider holds only the small inbox
// of AwaitBytes (Asio's ssl::stream keeps two of 17 KB for as long as it lives).
//
// async_read_some and async_write_some make it a stream for Asio's and Beast's algorithms;
// ReadNow and WriteNow try once without waiting, for callers that await the socket themselves
// (AwaitBytes to read, a readiness wait to write).
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/result.hpp"

namespace openai {

class Transport {
 public:
  using executor_type = boost::asio::any_io_executor;
  using tcp = boost::asio::ip::tcp;
  using error_code = boost::system::error_code;
  // What a try that could not finish waits for before it is tried again.
  enum class Want { kNothing, kRead, kWrite };

  explicit Transport(const executor_type& ex) : socket_(ex) {}
  Transport(Transport&& other) noexcept
      : socket_(std::move(other.socket_)),
        ssl_(std::exchange(other.ssl_, nullptr)),
        inbox_(std::move(other.inbox_)),
        counted_(std::exchange(other.counted_, false)) {}
  Transport& operator=(Transport&& other) noexcept;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
  ~Transport();

  executor_type get_executor() { return socket_.get_executor(); }
  tcp::socket& Socket() { return socket_; }
  [[nodiscard]] bool IsOpen() const { return socket_.is_open(); }
  [[nodiscard]] bool IsTLS() const { return ssl_ != nullptr; }
  [[nodiscard]] SSL* Native() const { return ssl_; }
  // A read may give bytes without waiting for the socket: the inbox or OpenSSL holds some, or
  // the last AwaitBytes filled the inbox and the socket may hold more.
  [[nodiscard]] bool HasPending() const {
    return (inbox_ && (inbox_->Holds() || inbox_->filled)) ||
           (ssl_ != nullptr && SSL_has_pending(ssl_) == 1);
  }
  // The protocol the provider chose by ALPN ("h2", "http/1.1"), or empty.
  [[nodiscard]] std::string_view Protocol() const;

  // Sets TLS up over the connected socket: SNI for a host name, the provider's certificate
  // checked against the context's trust store and against the host name or address. `alpn`
  // is the protocol list in its wire form, or empty for none.
  [[nodiscard]] common::Error StartTLS(SSL_CTX* ctx, const std::string& host, bool host_is_name,
                                       std::string_view alpn);

  // Waits until the provider sends, as a read of the socket into the transport's inbox, which
  // the next reads (OpenSSL's among them) take first. Asio waits for a read on the socket's
  // edge as registered, where a readiness wait registers the socket with epoll again each time:
  // a system call for every relayed piece. Returns at once while HasPending. The end of the
  // connection, or a failed socket, is no error here: the read after it reports it. An
  // operation of its own rather than a coroutine, so a waiting stream holds no frame for it.
  template <class Token>
  auto AwaitBytes(Token&& token) {
    return boost::asio::async_compose<Token, void(error_code)>(AwaitOp{this, false}, token,
                                                               socket_);
  }

  // One try each, never waiting: the bytes moved, or ec set; `want` says what the socket must
  // become before another try can do more (kNothing when ec or the count is final).
  std::size_t ReadNow(boost::asio::mutable_buffer b, error_code& ec, Want& want);
  std::size_t WriteNow(boost::asio::const_buffer b, error_code& ec, Want& want);
  void HandshakeNow(error_code& ec, Want& want);

  // Closes the socket and lets OpenSSL's state go; the object can be connected again.
  void Reset();
  // Closes the socket only: an operation under way ends with an error.
  void Close() {
    error_code ignored;
    socket_.close(ignored);
    uncount();
  }
  // The socket is connected: it counts among the open provider connections until it closes.
  void CountOpen();

  template <class Token>
  auto async_handshake(Token&& token) {
    return boost::asio::async_compose<Token, void(error_code)>(
        Op<HandshakeTry, void(error_code)>{this, {}, false}, token, socket_);
  }
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(error_code, std::size_t)>(
        Op<ReadTry, void(error_code, std::size_t)>{this, {firstOf(buffers)}, !HasPending()}, token,
        socket_);
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(error_code, std::size_t)>(
        Op<WriteTry, void(error_code, std::size_t)>{this, {firstOf(buffers)}, false}, token,
        socket_);
  }

 private:
  template <class Buffers>
  static auto firstOf(const Buffers& buffers) {
    return *boost::asio::buffer_sequence_begin(buffers);
  }
  struct ReadTry {
    boost::asio::mutable_buffer b;
    std::size_t operator()(Transport& t, error_code& ec, Want& want) const {
      return t.ReadNow(b, ec, want);
    }
  };
  struct WriteTry {
    boost::asio::const_buffer b;
    std::size_t operator()(Transport& t, error_code& ec, Want& want) const {
      return t.WriteNow(b, ec, want);
    }
  };
  struct HandshakeTry {
    std::size_t operator()(Transport& t, error_code& ec, Want& want) const {
      t.HandshakeNow(ec, want);
      return 0;
    }
  };
  // Tries, and while the socket is not ready waits for it and tries again. A read starts
  // with a wait (unless OpenSSL holds bytes already): its data has rarely arrived yet. Every
  // wait for bytes is a read into the inbox (AwaitBytes), never a readiness wait, which would
  // register the socket with the poller again each time, and report once more at once that a
  // socket watched for room to write since its connect has room.
  template <class Try, class Signature>
  struct Op {
    Transport* t;
    Try attempt;
    bool wait_first;
    template <class Self>
    void operator()(Self& self, error_code ec = {}) {
      if (!ec && std::exchange(wait_first, false)) {
        t->AwaitBytes(std::move(self));
        return;
      }
      Want want = Want::kNothing;
      std::size_t n = 0;
      if (!ec) n = attempt(*t, ec, want);
      if (want == Want::kRead) {
        t->AwaitBytes(std::move(self));
      } else if (want == Want::kWrite) {
        t->socket_.async_wait(tcp::socket::wait_write, std::move(self));
      } else if constexpr (std::is_same_v<Signature, void(error_code)>) {
        self.complete(ec);
      } else {
        self.complete(ec, n);
      }
    }
  };

  struct AwaitOp {
    Transport* t;
    bool reading;
    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
      if (!reading) {
        const boost::asio::mutable_buffer room = t->inboxRoom();
        if (room.size() == 0) {
          self.complete(error_code{});
          return;
        }
        reading = true;
        t->socket_.async_read_some(room, std::move(self));
        return;
      }
      self.complete(t->arrived(ec, n));
    }
  };
  // The inbox's room for AwaitBytes' read, emptied first; no room when a read can go on
  // without waiting (HasPending, or the connection has ended or failed).
  boost::asio::mutable_buffer inboxRoom();
  // What that read brought: kept in the inbox; only a wait that was itself ended is an error.
  error_code arrived(const error_code& ec, std::size_t n);

  // The error of a failed OpenSSL call, as Asio's TLS stream reports it.
  error_code failure(int result);
  // After a call that did not succeed: what it waits for, or its error.
  void settle(int result, error_code& ec, Want& want);

  // What AwaitBytes read and no read has taken yet. Its own allocation, so that OpenSSL's
  // socket BIO keeps its address when the transport moves.
  struct Inbox {
    static constexpr std::size_t kRoom = 512;  // one usual piece, event and framing
    int fd = -1;                               // the socket, for OpenSSL's BIO
    std::array<char, kRoom> room{};
    std::size_t begin = 0;
    std::size_t end = 0;
    bool filled = false;  // the last wait's read took the whole room: the socket may hold more
    // The last wait's read took less than the room: the socket held nothing more then, so once
    // the inbox is empty the next read waits for the socket instead of asking it (an answer
    // that would only be "nothing yet", one system call per piece).
    bool drained = false;
    // Whether a read may skip asking the socket, once.
    bool TakeDrained() { return std::exchange(drained, false); }
    bool ended = false;  // that read found the provider's end of the connection
    error_code failed;   // or the socket's failure
    [[nodiscard]] bool Holds() const { return begin < end; }
    std::size_t Take(char* to, std::size_t size);
  };
  Inbox& inbox();

  tcp::socket socket_;
  SSL* ssl_ = nullptr;
  std::unique_ptr<Inbox> inbox_;
  bool counted_ = false;  // counted among the open connections
  void uncount();
};

}  // namespace openai
