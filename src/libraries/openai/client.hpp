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
#include <memory>
#include <string>

#include "common/result.hpp"
#include "openai/chat.hpp"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace openai {

// A TLS client context that verifies provider certificates against the system's CA store, or,
// when ca_file is given, against the certificates of that file alone.
common::Result<std::shared_ptr<boost::asio::ssl::context>> MakeTLSContext(
    const std::string& ca_file = "");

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

// Sends the request and reads the response head. Fails when the address is unusable, when
// resolving, connecting or the TLS handshake fail or take longer than config.connect_timeout
// together, and when the status is outside 200-399. `tls` serves https addresses and must
// outlive the stream.
boost::asio::awaitable<common::Result<std::unique_ptr<ChatStream>>> OpenChatStream(
    boost::asio::ssl::context& tls, ClientConfig config, ChatRequest request);

}  // namespace openai
