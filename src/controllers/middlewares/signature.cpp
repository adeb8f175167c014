#include "controllers/middlewares/signature.hpp"

#include <openssl/evp.h>

#include <utility>

#include "web/form.hpp"

namespace controllers::middlewares {
namespace {

void appendFormEncoded(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

std::string md5Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace

SignedQuery BuildSignedQuery(std::string_view raw_query) {
  SignedQuery query;
  for (auto& [name, value] : web::ParseQuery(raw_query)) {
    query.insert_or_assign(std::move(name), std::move(value));  // the last occurrence counts
  }
  return query;
}

std::string signWithKey(const SignedQuery& query, std::string_view key) {
  std::string canonical;
  for (const auto& [name, value] : query) {  // std::map: names in ascending byte order
    if (!canonical.empty()) canonical += '&';
    appendFormEncoded(canonical, name);
    canonical += '=';
    appendFormEncoded(canonical, value);
  }
  canonical += key;
  return md5Hex(canonical);
}

}  // namespace controllers::middlewares
