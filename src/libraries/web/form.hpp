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
// name=value pairs separated by '&', decoded, in order; a name without '=' has the empty
// value; empty pieces are skipped.
Pairs ParseQuery(std::string_view query);
// The value of the first pair with that name, or nullptr.
const std::string* FirstValue(const Pairs& pairs, std::string_view name);
// The fields of a multipart/form-data body (files included, as their bytes), or empty
// when the body does not parse.
Pairs ParseMultipart(std::string_view content_type, std::string_view body);

}  // namespace web
