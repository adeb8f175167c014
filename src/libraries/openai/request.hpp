#pragma once
// A stream's request, worked out before any connection is made: the provider's address taken
// apart, the proxy on the way, and what is sent.
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "openai/chat.hpp"
#include "openai/proxy.hpp"

namespace openai {

// Where the request goes, taken apart from the chat-completions address.
struct Endpoint {
  bool tls = false;
  std::string host;  // for resolving, SNI and certificate checks
  bool host_is_name = false;
  std::uint16_t port = 0;
  std::string host_header;  // host and port as the address writes them
  std::string target;       // path and query
};

struct Request {
  ClientConfig config;
  Endpoint endpoint;
  std::optional<Proxy> proxy;  // the one on the way, if any
  // Which open connections may carry the request: scheme, host, port and proxy.
  std::string key;
  // What is dialled, for messages: the proxy, or the provider's host:port.
  std::string where;
  std::string body;  // the chat request as JSON
  std::string wire;  // the whole request as HTTP/1.1 writes it

  [[nodiscard]] const Proxy* Via() const { return proxy ? &*proxy : nullptr; }
};

// Fails when the address is unusable, when the API key cannot go in a header and when the
// proxy's address cannot be used.
common::Result<Request> MakeRequest(ClientConfig config, const ChatRequest& chat);

// host:port as a CONNECT request and its Host header name the provider.
std::string AuthorityOf(const Endpoint& ep);

}  // namespace openai
