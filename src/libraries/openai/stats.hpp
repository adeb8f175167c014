#pragma once
// What the provider connections of this process do, counted as it happens; read at any time.
#include <atomic>
#include <cstdint>

namespace openai {

struct ProviderStats {
  std::atomic<std::int64_t> connections_open{0};
  // HTTP/1.1 connections whose answer has ended, kept for the next stream.
  std::atomic<std::int64_t> kept_idle{0};
  // Streams that went on a connection open already (a kept one, or a shared HTTP/2 one).
  std::atomic<std::uint64_t> reused{0};
  // TLS handshakes that resumed an earlier session.
  std::atomic<std::uint64_t> tls_resumed{0};
};

ProviderStats& Stats();

}  // namespace openai
