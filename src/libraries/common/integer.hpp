#pragma once
// Integers as the service's inputs write them.
#include <charconv>
#include <cstdint>
#include <string_view>

namespace common {

// An optional "+" or "-" and decimal digits within the signed 64-bit range, nothing else
// (no blanks, no "+-").
inline bool ParseInt64(std::string_view s, std::int64_t& out) {
  const bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s.front() == '-')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace common
