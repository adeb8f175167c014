#pragma once
// The signed API's query map and signature, apart from the middleware so that they build
// without the web stack (the fuzz target compiles them on their own).
#include <map>
#include <string>
#include <string_view>

namespace controllers::middlewares {

// The check's own view of the query: decoded names and values, the last occurrence of a
// name winning.
using SignedQuery = std::map<std::string, std::string>;
SignedQuery BuildSignedQuery(std::string_view raw_query);
// The lower-case hexadecimal MD5 of "n1=v1&n2=v2..." (names sorted, form-encoded) + key.
std::string signWithKey(const SignedQuery& query, std::string_view key);

}  // namespace controllers::middlewares
