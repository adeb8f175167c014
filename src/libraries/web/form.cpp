/*
 * Turns query strings and multipart bodies into ordered name and value pairs, keeping duplicates.
 * A query is cut into pieces while still encoded and each half is then decoded; a multipart body
 * is walked from delimiter to delimiter and its bytes are copied undecoded. Nothing is shared
 * between calls, and the pairs own their text, so they outlive the input.
 */
#include "web/form.hpp"

#include <algorithm>
#include <cctype>

#include "common/ascii.hpp"

namespace web {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The value of a parameter such as boundary=... or name="..." in a header value.
std::string headerParam(std::string_view value, std::string_view param) {
  std::size_t pos = 0;
  while (pos < value.size()) {
    std::size_t semi = value.find(';', pos);
    std::string_view piece = trim(
        value.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
    std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos &&
        common::EqualsIgnoreCase(trim(piece.substr(0, eq)), param)) {
      std::string_view v = trim(piece.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        std::string out;
        for (std::size_t i = 1; i + 1 < v.size(); ++i) {
          // The bound keeps a backslash just before the closing quote literal; elsewhere the next
          // character is taken as it is, so "a\"b" gives a"b.
          if (v[i] == '\\' && i + 2 < v.size()) ++i;
          out += v[i];
        }
        return out;
      }
      return std::string(v);
    }
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  return {};
}

}  // namespace

std::size_t FormDecodeTo(std::string_view s, char* out) { return common::PercentDecodeTo(s, out); }

std::string FormDecode(std::string_view s) {
  std::string out(s.size(), '\0');
  // Decoding may shorten the text: a%20b takes 5 bytes and leaves 3.
  out.resize(FormDecodeTo(s, out.data()));
  return out;
}

Pairs ParseQuery(std::string_view query) {
  Pairs out;
  // Splitting comes before decoding, so an escaped separator stays data: a=1%262 gives a with the
  // value 1&2.
  ForEachQueryPiece(query, [&out](std::string_view name, std::string_view value) {
    out.emplace_back(FormDecode(name), FormDecode(value));
  });
  return out;
}

const std::string* FirstValue(const Pairs& pairs, std::string_view name) {
  // The result points into pairs and lasts only as long as that element does.
  for (const auto& [k, v] : pairs) {
    if (k == name) return &v;
  }
  return nullptr;
}

Pairs ParseMultipart(std::string_view content_type, std::string_view body) {
  Pairs out;
  std::string boundary = headerParam(content_type, "boundary");
  if (boundary.empty()) return out;
  const std::string delim = "--" + boundary;
  std::size_t pos = body.find(delim);
  while (pos != std::string_view::npos) {
    pos += delim.size();
    if (body.substr(pos, 2) == "--") break;  // the closing delimiter
    if (body.substr(pos, 2) == "\r\n") pos += 2;
    std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) break;
    std::string_view head = body.substr(pos, head_end - pos);
    std::size_t data_begin = head_end + 4;
    // The line break before a delimiter belongs to it, not to the value; an empty value is found
    // right at data_begin.
    std::size_t next = body.find("\r\n" + delim, data_begin);
    // An unterminated part is dropped, while the fields before it are kept.
    if (next == std::string_view::npos) break;
    std::string name;
    while (!head.empty()) {
      std::size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      std::size_t colon = line.find(':');
      if (colon != std::string_view::npos &&
          common::EqualsIgnoreCase(trim(line.substr(0, colon)), "content-disposition")) {
        // The whole parameter name is compared, so filename= is not taken for name=.
        name = headerParam(line.substr(colon + 1), "name");
      }
    }
    if (!name.empty()) {
      out.emplace_back(std::move(name), std::string(body.substr(data_begin, next - data_begin)));
    }
    // Skips only the CR and LF, leaving pos on the delimiter that the loop's start steps over.
    pos = next + 2;
  }
  return out;
}

}  // namespace web
