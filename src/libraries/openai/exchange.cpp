/*
 * Turns a limit into text and picks which cause a failed wait reports.
 */
#include "openai/exchange.hpp"

namespace openai {

std::string FormatDuration(Clock::duration d) {
  // Rounds toward zero: 1500ms gives "1500ms", 2000ms "2s", 900us "0s".
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

common::Error Watch::Failure(common::Error error) const {
  if (timed_out && phase == Phase::kHead) {
    return {common::Errc::kTimeout,
            "no answer from the provider within " + FormatDuration(head_timeout)};
  }
  if (timed_out) {
    return {common::Errc::kTimeout,
            "no data from the provider for " + FormatDuration(idle_timeout)};
  }
  // Tested after the deadlines, so a stream both timed out and closed reports the timeout.
  if (closed) return common::Error(std::string(kStreamClosed));
  return error;
}

}  // namespace openai
