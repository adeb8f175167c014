#pragma once
// Text helpers shared by the library's files. Private to the library.
#include <string>
#include <string_view>

#include "common/ascii.hpp"

namespace web {

// Routes and file extensions compare without regard to ASCII letter case.
inline std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(common::ToLowerASCII(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace web
