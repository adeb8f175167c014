#pragma once
// UTF-8 text made fit for a store that takes only well-formed text of a bounded length.
#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// Appends cp (at most U+10FFFF) as UTF-8.
inline void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The character whose well-formed UTF-8 sequence starts at s[i], with that sequence's
// length; a length of 0 when none starts there (a stray continuation byte, a cut sequence,
// an overlong form, a surrogate, past U+10FFFF).
struct UTF8Char {
  char32_t cp = 0;
  std::size_t len = 0;
};

inline UTF8Char DecodeUTF8(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {};
  char32_t cp = c & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, len};
}

inline std::size_t UTF8SequenceAt(std::string_view s, std::size_t i) {
  return DecodeUTF8(s, i).len;
}

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// s with every byte that starts no well-formed sequence replaced by U+FFFD; with
// basic_plane_only, the characters beyond U+FFFF too (for columns of 3-byte UTF-8).
inline std::string ValidUTF8(std::string_view s, bool basic_plane_only = false) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = UTF8SequenceAt(s, i);
    if (len == 0 || (basic_plane_only && len == 4)) {
      out += kReplacementCharacter;
      i += len == 0 ? 1 : len;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

// The first max_chars characters of well-formed UTF-8 text, never cutting one in two.
inline std::string_view CutUTF8(std::string_view s, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; i < s.size() && n < max_chars; ++n) {
    std::size_t len = UTF8SequenceAt(s, i);
    i += len == 0 ? 1 : len;
  }
  return s.substr(0, i);
}

}  // namespace common
