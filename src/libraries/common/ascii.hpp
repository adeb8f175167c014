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

// The hexadecimal digit of the low four bits of v: lower case, or upper case when asked.
constexpr char HexDigit(unsigned v, bool upper = false) {
  return (upper ? "0123456789ABCDEF" : "0123456789abcdef")[v & 15U];
}

}  // namespace common
