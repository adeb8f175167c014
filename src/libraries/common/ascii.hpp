#pragma once
// ASCII text helpers shared by the libraries and the product.
#include <cstddef>
#include <string_view>

namespace common {

// The lower-case letter for an ASCII capital; every other byte as it is, whatever the locale.
constexpr unsigned char ToLowerASCII(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Equal without regard to ASCII letter case, as HTTP compares header names and MySQL column
// names; other bytes must match exactly.
inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLowerASCII(static_cast<unsigned char>(a[i])) !=
        ToLowerASCII(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The value of a hexadecimal digit of either case, or -1 for any other byte.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-string decoding of s into out, which has room for s.size() bytes: "+" is a blank and
// "%XX" the byte XX. An escape that is not "%" and two hexadecimal digits stays as it is, and
// sets *malformed when that is given. Returns the bytes written.
inline std::size_t PercentDecodeTo(std::string_view s, char* out, bool* malformed = nullptr) {
  char* const start = out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      *out++ = ' ';
    } else if (c == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      *out++ = static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      if (c == '%' && malformed != nullptr) *malformed = true;
      *out++ = c;
    }
  }
  return static_cast<std::size_t>(out - start);
}

// The hexadecimal digit of the low four bits of v: lower case, or upper case when asked.
constexpr char HexDigit(unsigned v, bool upper = false) {
  return (upper ? "0123456789ABCDEF" : "0123456789abcdef")[v & 15U];
}

}  // namespace common
