#pragma once
// Query strings, URL-encoded and multipart form bodies.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Decodes %XX escapes and '+' as a blank; a malformed escape stays as it is.
std::string FormDecode(std::string_view s);
// The same into out, which has room for s.size() bytes (decoding never lengthens); returns
// the decoded length.
std::size_t FormDecodeTo(std::string_view s, char* out);
// Calls fn(name, value) for each name=value piece of a query, in order, both still encoded:
// pieces are separated by '&', empty ones skipped, and a name without '=' has the empty value.
template <class Fn>
void ForEachQueryPiece(std::string_view query, Fn&& fn) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      fn(piece, std::string_view());
    } else {
      fn(piece.substr(0, eq), piece.substr(eq + 1));
    }
  }
}
// name=value pairs separated by '&', decoded, in order; a name without '=' has the empty
// value; empty pieces are skipped.
Pairs ParseQuery(std::string_view query);
// The value of the first pair with that name, or nullptr.
const std::string* FirstValue(const Pairs& pairs, std::string_view name);
// The fields of a multipart/form-data body (files included, as their bytes), or empty
// when the body does not parse.
Pairs ParseMultipart(std::string_view content_type, std::string_view body);

}  // namespace web
