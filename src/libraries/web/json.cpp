/*
 * Encodes a flat object of integers and strings as compact JSON. EncodeJSON walks the map and
 * sends keys and string values alike through appendJSONString, which also escapes what could break
 * out of a script or HTML page.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "common/ascii.hpp"
#include "common/utf8.hpp"
#include "web/app.hpp"

namespace web {

namespace {

void appendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the < 0x20 test below.
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += common::HexDigit(c >> 4);
      out += common::HexDigit(c);
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    // Multi-byte UTF-8: copy valid sequences, replace invalid bytes with U+FFFD, and
    // escape the line and paragraph separators that break JavaScript.
    const common::UTF8Char ch = common::DecodeUTF8(s, i);
    // Only this one byte is consumed, so decoding resumes at the next.
    if (ch.len == 0) {
      out += "\\ufffd";
    } else if (ch.cp == 0x2028 || ch.cp == 0x2029) {
      out += ch.cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += ch.len - 1;
    } else {
      out.append(s.substr(i, ch.len));
      // The loop's own ++i adds the last step: a three-byte character moves i by 2 here.
      i += ch.len - 1;
    }
  }
  out += '"';
}

}  // namespace

std::string EncodeJSON(const JsonObject& object) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : object) {  // std::map: keys in byte order
    if (!first) out += ',';
    first = false;
    appendJSONString(out, key);
    out += ':';
    if (const auto* n = std::get_if<std::int64_t>(&value)) {
      out += std::to_string(*n);
    } else {
      appendJSONString(out, std::get<std::string>(value));
    }
  }
  out += '}';
  return out;
}

}  // namespace web
