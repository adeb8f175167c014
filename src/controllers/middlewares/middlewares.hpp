#pragma once
#include <map>
#include <string>
#include <string_view>

#include "web/app.hpp"

namespace controllers::middlewares {

// Every reply carries Server and Powered-By: Halvane.
web::Handler Server();

// The signed API: a fresh timestamp and the MD5 signature of the sorted, form-encoded
// query followed by the site's AI key. Refusals answer {code, message} with that status.
web::Handler AISignCheck();

// The check's own view of the query: decoded names and values, the last occurrence of a
// name winning.
using SignedQuery = std::map<std::string, std::string>;
SignedQuery BuildSignedQuery(std::string_view raw_query);
// The lower-case hexadecimal MD5 of "n1=v1&n2=v2..." (names sorted, form-encoded) + key.
std::string signWithKey(const SignedQuery& query, std::string_view key);
// signWithKey with the site's AI key.
std::string generateSignature(const SignedQuery& query);

}  // namespace controllers::middlewares
