#pragma once
// The signed API's query map and signature, apart from the middleware so that they build
// without the web stack (the fuzz target compiles them on their own).
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace controllers::middlewares {

// The check's own view of the query: decoded names and values, the last occurrence of a
// name winning.
using SignedQuery = std::map<std::string, std::string>;
SignedQuery BuildSignedQuery(std::string_view raw_query);
// The lower-case hexadecimal MD5 of "n1=v1&n2=v2..." (names sorted, form-encoded) + key.
std::string SignWithKey(const SignedQuery& query, std::string_view key);

// What the check of a signed query found, in the order the checks run.
enum class SignCheck { kPassed, kNoSign, kNoTimestamp, kBadTimestamp, kExpired, kBadSign };
inline constexpr std::int64_t kSignMaxAgeSeconds = 300;
// Checks a raw query: "sign" and "timestamp" present, the timestamp a decimal integer no
// older than kSignMaxAgeSeconds before now (Unix seconds), and "sign" equal to SignWithKey
// over the rest of the query. Works on the query in place, without a map or copies of it.
SignCheck CheckSignedQuery(std::string_view raw_query, std::string_view key, std::int64_t now);

}  // namespace controllers::middlewares
