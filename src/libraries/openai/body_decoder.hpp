#pragma once
// Takes the framing off an HTTP/1.1 response body (chunked, Content-Length or up to the end of
// the connection) as the bytes arrive, so that every byte of the body can be used at once. No
// I/O and no copies: the body bytes are views into the input.
#include <cstdint>
#include <string_view>

#include "common/result.hpp"

namespace openai {

class BodyDecoder {
 public:
  static BodyDecoder Chunked() { return BodyDecoder(Framing::kChunked, 0); }
  static BodyDecoder Length(std::uint64_t length) { return BodyDecoder(Framing::kLength, length); }
  static BodyDecoder UntilClose() { return BodyDecoder(Framing::kUntilClose, 0); }

  // Takes framing and body bytes from the front of `raw` and returns the body bytes among them
  // (possibly none, when only framing was taken). Bytes after the end of the body stay in
  // `raw`. An error when the framing is malformed.
  common::Result<std::string_view> Next(std::string_view& raw);
  // The whole body has been seen. For a chunked body that is the last chunk's size line: the
  // empty line that ends its trailers follows in `raw`.
  [[nodiscard]] bool Done() const { return state_ == State::kDone; }
  [[nodiscard]] bool IsChunked() const { return framing_ == Framing::kChunked; }
  // The connection has ended: an error unless that is a proper end of the body.
  common::Error End() const;
  // What End gives for a body cut short, for transports that frame bodies themselves.
  static common::Error Truncated();

 private:
  enum class Framing { kChunked, kLength, kUntilClose };
  enum class State { kSize, kSizeTail, kExtension, kSizeLF, kData, kDataCR, kDataLF, kDone };

  BodyDecoder(Framing framing, std::uint64_t length);

  Framing framing_;
  State state_;
  std::uint64_t remaining_;  // body bytes left in the chunk or in the Content-Length
  int digits_ = 0;           // hex digits read of the current chunk size
};

}  // namespace openai
