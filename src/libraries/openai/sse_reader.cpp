/*
 * Turns body bytes into results, one line at a time. Next cuts lines out of the input, joining the
 * pieces of a split one in partial_, and line decides what each means. Lines without data are
 * gathered, since together they may form a JSON error object, which Finish decodes once the body
 * is over. Each ending goes through end, which records it, so later calls repeat it and read
 * nothing more.
 */
#include "openai/sse_reader.hpp"

namespace openai {

namespace {
constexpr std::string_view kDataPrefix = "data: ";
constexpr std::string_view kErrorLinePrefix = "data: {\"error\":";
constexpr std::string_view kDone = "[DONE]";
// Beyond this a partial line's buffer is released rather than kept for the next line.
constexpr std::size_t kKeptCapacity = 4096;

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

RecvResult SSEReader::end(RecvResult result) {
  ending_ = result;
  // The swap gives the memory back, which clear() need not do.
  std::string().swap(set_aside_);
  return result;
}

std::optional<RecvResult> SSEReader::Next(std::string_view& input) {
  if (ending_) {
    // Dropping the rest lets a caller that loops until the input is empty come to a stop.
    input = {};
    return ending_;
  }
  const auto lf = input.find('\n');
  const std::size_t piece = lf == std::string_view::npos ? input.size() : lf;
  // Checked before anything is appended, so partial_ cannot grow past the limit; the line feed is
  // not counted.
  if (partial_.size() + piece > kMaxLineBytes) {
    input = {};
    return end(RecvResult::Failure(
        common::Error(common::Errc::kParse,
                      "stream line longer than " + std::to_string(kMaxLineBytes) + " bytes")));
  }
  if (lf == std::string_view::npos) {
    partial_.append(input);
    input = {};
    return std::nullopt;
  }
  std::optional<RecvResult> result;
  if (partial_.empty()) {
    result = line(input.substr(0, lf));
  } else {
    partial_.append(input.substr(0, lf));
    result = line(partial_);
    // line reads a view of partial_, so the buffer is emptied only after it has returned.
    if (ending_ || partial_.capacity() > kKeptCapacity) {
      std::string().swap(partial_);
    } else {
      partial_.clear();
    }
  }
  input.remove_prefix(lf + 1);
  return result;
}

RecvResult SSEReader::Finish() {
  if (ending_) return *ending_;
  if (!partial_.empty()) {
    const std::string last = std::move(partial_);
    // If the last line is a chunk, it is returned with no ending recorded, and the ending takes
    // another Finish call. That call must find partial_ empty, which the move alone does not
    // promise.
    partial_.clear();
    if (auto result = line(last)) return *result;
  }
  if (!set_aside_hopeless_ && !set_aside_.empty()) {
    auto error = DecodeProviderError(set_aside_);
    // Text that does not decode, or names no error, is passed over and the stream ends normally.
    if (error && *error) {
      return end(RecvResult::Failure(std::string(kProviderErrorPrefix) + **error));
    }
  }
  return end(RecvResult::End());
}

std::optional<RecvResult> SSEReader::line(std::string_view text) {
  // This also removes the CR of a CRLF line end, and shortens an empty "data: " to "data:", which
  // then counts as a line without data.
  text = trim(text);
  if (text.starts_with(kErrorLinePrefix)) {
    auto error = DecodeProviderError(text.substr(kDataPrefix.size()));
    if (!error) return end(RecvResult::Failure(error.Err()));
    if (*error) return end(RecvResult::Failure(std::string(kProviderErrorPrefix) + **error));
    // "error": null names no error; the line is an ordinary chunk.
  }
  if (text.starts_with(kDataPrefix)) {
    const std::string_view data = text.substr(kDataPrefix.size());
    if (data == kDone) return end(RecvResult::End());
    other_lines_ = 0;
    auto chunk = DecodeChunk(data);
    if (!chunk) return end(RecvResult::Failure(chunk.Err()));
    return RecvResult::Of(std::move(*chunk));
  }
  // Blank lines between events count too, but the next data line resets the count: 300 in a row
  // pass, the 301st fails.
  if (++other_lines_ > kMaxOtherLines) {
    return end(RecvResult::Failure(std::string(kTooManyEmptyMessages)));
  }
  setAside(text);
  return std::nullopt;
}

void SSEReader::setAside(std::string_view text) {
  if (set_aside_hopeless_ || text.empty()) return;
  // Only an object can be an error object; comments and other lines are not worth keeping.
  if ((set_aside_.empty() && text.front() != '{') ||
      set_aside_.size() + text.size() > kMaxSetAsideBytes) {
    set_aside_hopeless_ = true;
    std::string().swap(set_aside_);
    return;
  }
  // Joined without line breaks, which JSON does not need between its tokens.
  set_aside_.append(text);
}

}  // namespace openai
