#pragma once
// Numbers as the service's inputs and settings write them.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace common {

// The whole of s as a T: an integer in `base`, or a floating-point number, with nothing before
// or after it and within T's range.
template <class T>
bool ParseWhole(std::string_view s, T& out, int base = 10) {
  const char* const first = s.data();
  const char* const end = first + s.size();
  std::from_chars_result got;
  if constexpr (std::is_floating_point_v<T>) {
    (void)base;
    got = std::from_chars(first, end, out);
  } else {
    got = std::from_chars(first, end, out, base);
  }
  return !s.empty() && got.ec == std::errc() && got.ptr == end;
}

// A TCP port: decimal digits, 0 to 65535.
inline std::optional<std::uint16_t> ParsePort(std::string_view s) {
  unsigned value = 0;
  if (!ParseWhole(s, value) || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// An optional "+" or "-" and decimal digits within the signed 64-bit range, nothing else
// (no blanks, no "+-").
inline bool ParseInt64(std::string_view s, std::int64_t& out) {
  const bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s.front() == '-')) return false;
  return ParseWhole(s, out);
}

}  // namespace common
