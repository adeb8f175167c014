#pragma once
// Reads the provider's event stream line by line: bytes of the response body in, chunks, the
// normal end or a failure out. No I/O; a line may arrive in any number of pieces.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "openai/chat.hpp"

namespace openai {

inline constexpr std::string_view kTooManyEmptyMessages = "stream has sent too many empty messages";
// Put before the provider's own message when it reports an error inside the stream.
inline constexpr std::string_view kProviderErrorPrefix = "error, ";

class SSEReader {
 public:
  // More lines than this in a row that are not data lines end the stream.
  static constexpr std::size_t kMaxOtherLines = 300;
  // A longer line ends the stream rather than growing the buffer without bound.
  static constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;
  // The set-aside lines are kept only while they may still form an error object of this size.
  static constexpr std::size_t kMaxSetAsideBytes = std::size_t{64} << 10;

  // Takes bytes from the front of `input` up to the end of the first complete line and
  // returns what that line means; nullopt when the line says nothing yet (more input needed).
  // Once the stream has ended, the same ending is returned again.
  std::optional<RecvResult> Next(std::string_view& input);
  // The body has ended: its last line (if it had no line feed) and then the ending.
  RecvResult Finish();

 private:
  std::optional<RecvResult> line(std::string_view text);
  void setAside(std::string_view text);
  RecvResult end(RecvResult result);

  std::string partial_;              // the start of a line that has not ended yet
  std::string set_aside_;            // the lines that were not data lines, joined
  bool set_aside_hopeless_ = false;  // they can no longer form a JSON object
  std::size_t other_lines_ = 0;      // lines in a row that were not data lines
  std::optional<RecvResult> ending_;
};

}  // namespace openai
