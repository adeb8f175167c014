#pragma once
// Placeholder substitution in texts.
#include <string>
#include <string_view>

namespace common {

// text with every occurrence of from replaced by to, scanning left to right; what a
// replacement writes is not scanned again. An empty from changes nothing.
inline std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  // Sized once: a long replacement (a list of thousands of lines) is copied once, not again
  // at every growth.
  std::size_t hits = 0;
  for (std::size_t at = text.find(from); at != std::string_view::npos;
       at = text.find(from, at + from.size())) {
    ++hits;
  }
  std::string out;
  out.reserve(text.size() + hits * to.size() - hits * from.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string_view::npos;
       pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out.append(to);
  }
  out.append(text, pos);
  return out;
}

}  // namespace common
