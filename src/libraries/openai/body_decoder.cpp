#include "openai/body_decoder.hpp"

#include <algorithm>

#include "common/ascii.hpp"

namespace openai {

namespace {
constexpr std::string_view kMalformed = "malformed chunked encoding in the response body";
constexpr std::string_view kTruncated = "connection closed before the end of the response body";
// More digits than this would overflow the size; no real chunk comes near it.
constexpr int kMaxSizeDigits = 15;

}  // namespace

BodyDecoder::BodyDecoder(Framing framing, std::uint64_t length)
    : framing_(framing),
      state_(framing == Framing::kChunked ? State::kSize : State::kData),
      remaining_(length) {
  // A Content-Length of 0 is finished before any byte arrives; left in kData, Done would stay
  // false until a further byte came.
  if (framing == Framing::kLength && length == 0) state_ = State::kDone;
}

common::Result<std::string_view> BodyDecoder::Next(std::string_view& raw) {
  if (framing_ == Framing::kUntilClose) {
    std::string_view body = raw;
    raw = {};
    return body;
  }
  while (!raw.empty() && state_ != State::kDone) {
    if (state_ == State::kData) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, raw.size()));
      std::string_view body = raw.substr(0, n);
      raw.remove_prefix(n);
      remaining_ -= n;
      if (remaining_ == 0) {
        state_ = framing_ == Framing::kLength ? State::kDone : State::kDataCR;
      }
      return body;
    }
    const char c = raw.front();
    raw.remove_prefix(1);
    switch (state_) {
      case State::kSize:
        if (const int v = common::HexValue(c); v >= 0) {
          if (++digits_ > kMaxSizeDigits)
            return common::Error(common::Errc::kParse, std::string(kMalformed));
          remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(v);
          break;
        }
        if (digits_ == 0) return common::Error(common::Errc::kParse, std::string(kMalformed));
        state_ = State::kSizeTail;
        [[fallthrough]];
      case State::kSizeTail:
        if (c == ';') {
          state_ = State::kExtension;
        } else if (c == '\r') {
          state_ = State::kSizeLF;
        } else if (c == '\n') {
          state_ = remaining_ == 0 ? State::kDone : State::kData;
        } else if (c != ' ' && c != '\t') {
          return common::Error(common::Errc::kParse, std::string(kMalformed));
        }
        break;
      case State::kExtension:
        if (c == '\n') state_ = remaining_ == 0 ? State::kDone : State::kData;
        break;
      case State::kSizeLF:
        if (c != '\n') return common::Error(common::Errc::kParse, std::string(kMalformed));
        state_ = remaining_ == 0 ? State::kDone : State::kData;
        break;
      case State::kDataCR:
        if (c == '\r') {
          state_ = State::kDataLF;
          break;
        }
        [[fallthrough]];
      case State::kDataLF:
        if (c != '\n') return common::Error(common::Errc::kParse, std::string(kMalformed));
        state_ = State::kSize;
        digits_ = 0;
        break;
      case State::kData:
      case State::kDone: break;
    }
  }
  return std::string_view();
}

common::Error BodyDecoder::End() const {
  if (framing_ == Framing::kUntilClose || state_ == State::kDone) return {};
  return Truncated();
}

common::Error BodyDecoder::Truncated() {
  return common::Error(common::Errc::kGone, std::string(kTruncated));
}

}  // namespace openai
