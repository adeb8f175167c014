#pragma once
// The streaming chat-completions call: one POST per stream (TCP, or TLS with SNI and host-name
// verification), the event stream read as it arrives. A connection whose answer ended whole
// is kept on the executor's context for the next stream to the same provider (at most 16
// per provider, each for keep_idle); one that the provider closed meanwhile is replaced
// without an error.
//
// Everything runs on the executor of the coroutine that calls OpenChatStream, which Recv and
// Close must share; when the io_context runs on several threads that executor is a strand.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "openai/chat.hpp"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace openai {

// The key-exchange groups a provider connection offers, in order of preference, whatever the
// machine's OpenSSL configuration prefers: a handshake sends its key share for the first one, so
// a slow first group (P-384 on OpenSSL's generic code, over a millisecond) would cost every new
// connection that much. Every TLS 1.3 server must take P-256.
inline constexpr std::string_view kDefaultTLSGroups = "X25519:P-256";

// A TLS client context that verifies provider certificates against the system's CA store, or,
// when ca_file is given, against the certificates of that file alone, and offers `groups` (in
// OpenSSL's list form, "X25519:P-256"). Groups OpenSSL does not know fail it with kParse.
common::Result<std::shared_ptr<boost::asio::ssl::context>> MakeTLSContext(
    const std::string& ca_file = "", std::string_view groups = kDefaultTLSGroups);

class ChatStream {
 public:
  struct Impl;
  explicit ChatStream(std::shared_ptr<Impl> impl);
  ChatStream(const ChatStream&) = delete;
  ChatStream& operator=(const ChatStream&) = delete;
  ~ChatStream();  // closes the connection

  // The next chunk as soon as its line has arrived, or the end of the stream (normal or a
  // failure). One call at a time; after the end, the same ending again.
  boost::asio::awaitable<RecvResult> Recv();
  // Closes the connection; a Recv that is waiting ends with a failure. Safe to call again.
  void Close();
  // How the answer comes: over HTTP/2 (else HTTP/1.1), over TLS.
  [[nodiscard]] bool OverHTTP2() const;
  [[nodiscard]] bool OverTLS() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// How an opening failed, for a caller that may try it again.
struct OpenFailure {
  enum class Kind {
    kOther,            // nothing another try would mend: an address, a certificate, a tunnel…
    kConnect,          // the connect was refused, reset or cut off
    kConnectDeadline,  // connecting took longer than connect_timeout
    kClosed,           // the connection closed before the answer's head
    kStatus,           // the answer's status is an error: `status`, `retry_after`
    kHeadDeadline,     // no head within head_timeout of the request
    kAborted,          // the caller aborted it
  };
  Kind kind = Kind::kOther;
  int status = 0;
  std::string retry_after;  // the answer's Retry-After, as sent
};

// A caller's hold on an opening: Abort ends it at once, whatever it waits for (resolving,
// connecting, the handshake, the head); after a failure, Failure says what failed. Used on
// the opening's executor only.
class OpenHandle {
 public:
  void Abort();
  [[nodiscard]] bool Aborted() const { return aborted_; }
  [[nodiscard]] const OpenFailure& Failure() const { return failure_; }

 private:
  friend boost::asio::awaitable<common::Result<std::unique_ptr<ChatStream>>> OpenChatStream(
      boost::asio::ssl::context& tls, ClientConfig config,
      std::shared_ptr<const ChatRequest> request, OpenHandle* handle);
  std::weak_ptr<ChatStream::Impl> impl_;
  bool aborted_ = false;
  OpenFailure failure_;
};

// Sends the request and reads the response head. Fails when the address is unusable, when
// resolving, connecting or the TLS handshake fail or take longer than config.connect_timeout
// together, when no head comes within config.head_timeout, and when the status is outside
// 200-399. `tls` serves https addresses and must outlive the stream. `handle`, when given,
// lets the caller abort the opening and tells how it failed. The request is shared, so that a
// caller that may try again keeps it without a copy of its prompt.
boost::asio::awaitable<common::Result<std::unique_ptr<ChatStream>>> OpenChatStream(
    boost::asio::ssl::context& tls, ClientConfig config, std::shared_ptr<const ChatRequest> request,
    OpenHandle* handle = nullptr);
// The same, for a caller that asks once.
boost::asio::awaitable<common::Result<std::unique_ptr<ChatStream>>> OpenChatStream(
    boost::asio::ssl::context& tls, ClientConfig config, ChatRequest request);

// The wait a Retry-After value asks for: whole seconds, or an HTTP date (none when it is past);
// nullopt when the value is neither.
std::optional<std::chrono::steady_clock::duration> ParseRetryAfter(
    std::string_view value, std::chrono::system_clock::time_point now);

}  // namespace openai
