#pragma once
// What goes to the provider (the chat request) and what comes back in each streamed chunk,
// without any I/O.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "openai/proxy.hpp"

namespace openai {

inline constexpr std::string_view kDefaultAPIVersion = "2023-06-01";
// Resolving, connecting and the TLS handshake together.
inline constexpr std::chrono::seconds kConnectTimeout{30};
// From the request sent to the answer's status line and headers.
inline constexpr std::chrono::seconds kHeadTimeout{120};
// A provider that sends no complete event-stream line for this long while we wait for one ends
// the stream.
inline constexpr std::chrono::minutes kIdleTimeout{10};
inline constexpr std::chrono::seconds kKeepIdle{90};

struct ClientConfig {
  std::string base_url;  // the provider's address, up to the API's version ("…/v1")
  std::string api_key;   // empty: no Authorization header
  std::string api_version = std::string(kDefaultAPIVersion);
  std::chrono::steady_clock::duration connect_timeout = kConnectTimeout;
  std::chrono::steady_clock::duration head_timeout = kHeadTimeout;
  std::chrono::steady_clock::duration idle_timeout = kIdleTimeout;
  // How long a connection whose answer has ended is kept for the next request to the same
  // provider.
  std::chrono::steady_clock::duration keep_idle = kKeepIdle;
  ProxySettings proxy;  // none by default
};

struct Message {
  std::string role;
  std::string content;
};

struct ChatRequest {
  std::string model;
  std::vector<Message> messages;
};

struct Usage {
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::int64_t total_tokens = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};

struct Chunk {
  bool has_choice = false;     // `choices` has at least one element
  std::string content;         // choices[0].delta.content
  std::optional<Usage> usage;  // absent when the chunk has none or null
  friend bool operator==(const Chunk&, const Chunk&) = default;
};

// What one read from the stream gives: a chunk, the normal end, or a failure.
struct RecvResult {
  enum class Kind { kChunk, kEnd, kFailure };
  Kind kind = Kind::kEnd;
  Chunk chunk;          // kChunk
  common::Error error;  // kFailure

  static RecvResult Of(Chunk c) { return {Kind::kChunk, std::move(c), {}}; }
  static RecvResult End() { return {}; }
  static RecvResult Failure(common::Error error) { return {Kind::kFailure, {}, std::move(error)}; }
  static RecvResult Failure(std::string text) { return Failure(common::Error(std::move(text))); }
  [[nodiscard]] bool IsChunk() const { return kind == Kind::kChunk; }
  [[nodiscard]] bool IsEnd() const { return kind == Kind::kEnd; }
  [[nodiscard]] bool IsFailure() const { return kind == Kind::kFailure; }
  // Two results are alike when they would read alike: the same chunk, or a failure with the
  // same text.
  friend bool operator==(const RecvResult& a, const RecvResult& b) {
    return a.kind == b.kind && a.chunk == b.chunk && a.error.Text() == b.error.Text();
  }
};

// The chat-completions address: the base without its trailing slashes +
// "/chat/completions?api-version=" + api_version.
std::string BuildChatURL(std::string_view base_url, std::string_view api_version);

// The address as a log may show it: without a user:password@ before the host.
std::string LoggableURL(std::string_view url);

// The request body: exactly model, messages, stream and stream_options, in that order. A message
// with empty content carries only its role. Invalid UTF-8 in a text becomes U+FFFD, so that the
// body is always valid JSON.
std::string BuildChatBody(const ChatRequest& request);

// Decodes one streamed chunk (the text after "data: "). The error is the JSON decoder's text,
// or names the field whose type is wrong.
common::Result<Chunk> DecodeChunk(std::string_view json);

// The provider's message in an error object such as {"error":{"message":"..."}}: nullopt when
// the object names no error (absent or null), the decoder's text when it is not JSON.
common::Result<std::optional<std::string>> DecodeProviderError(std::string_view json);

}  // namespace openai
