#include "controllers/middlewares/signature.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <boost/container/small_vector.hpp>
#include <memory>
#include <utility>

#include "common/ascii.hpp"
#include "common/integer.hpp"
#include "web/form.hpp"

namespace controllers::middlewares {
namespace {

using Digest = std::array<char, 32>;  // MD5 in lower-case hexadecimal

// MD5 over the canonical text "n1=v1&n2=v2...key", names and values form-encoded as they
// are fed. The encoded bytes are gathered in a small buffer and hashed a buffer at a time.
class CanonicalDigest {
 public:
  CanonicalDigest() : ctx_(threadContext()) { EVP_DigestInit_ex(ctx_, md5(), nullptr); }

  void Pair(std::string_view name, std::string_view value) {
    if (!first_) put('&');
    first_ = false;
    encode(name);
    put('=');
    encode(value);
  }

  Digest Finish(std::string_view key) {
    flush();
    EVP_DigestUpdate(ctx_, key.data(), key.size());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, digest, &len);
    Digest out{};
    for (std::size_t i = 0; i < len && 2 * i + 1 < out.size(); ++i) {
      out[2 * i] = common::HexDigit(digest[i] >> 4);
      out[2 * i + 1] = common::HexDigit(digest[i]);
    }
    return out;
  }

 private:
  // The digest is fetched once, and each thread keeps one context that every check on it
  // reuses, so that a check allocates nothing and takes no lock of OpenSSL's.
  static const EVP_MD* md5() {
    static const EVP_MD* const md = [] {
      const EVP_MD* fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
      return fetched != nullptr ? fetched : EVP_md5();
    }();
    return md;
  }
  static EVP_MD_CTX* threadContext() {
    thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(
        EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    return ctx.get();
  }

  void put(char c) {
    if (fill_ == buffer_.size()) flush();
    buffer_[fill_++] = c;
  }
  void encode(std::string_view s) {
    for (unsigned char c : s) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '_' || c == '.' || c == '~') {
        put(static_cast<char>(c));
      } else if (c == ' ') {
        put('+');
      } else {
        put('%');
        put(common::HexDigit(c >> 4, true));
        put(common::HexDigit(c, true));
      }
    }
  }
  void flush() {
    EVP_DigestUpdate(ctx_, buffer_.data(), fill_);
    fill_ = 0;
  }

  EVP_MD_CTX* ctx_;
  std::array<char, 256> buffer_{};
  std::size_t fill_ = 0;
  bool first_ = true;
};

struct Pair {
  std::string_view name;
  std::string_view value;
};
// A signed query is a handful of pairs in a few hundred bytes: both stay on the stack.
using Pairs = boost::container::small_vector<Pair, 16>;
using Bytes = boost::container::small_vector<char, 512>;

// The query's pairs decoded into `store` (decoding never lengthens, so the query's size is
// enough), in name order, only the last occurrence of each name kept.
Pairs decodeSorted(std::string_view raw, Bytes& store) {
  store.resize(raw.size());
  char* out = store.data();
  Pairs pairs;
  web::ForEachQueryPiece(raw, [&](std::string_view name, std::string_view value) {
    const std::string_view n(out, web::FormDecodeTo(name, out));
    out += n.size();
    const std::string_view v(out, web::FormDecodeTo(value, out));
    out += v.size();
    pairs.push_back({n, v});
  });
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const Pair& a, const Pair& b) { return a.name < b.name; });
  // Equal names stay in the order they came; the last of each run is the one that counts.
  auto kept = pairs.begin();
  for (auto it = pairs.begin(); it != pairs.end(); ++it) {
    if (std::next(it) != pairs.end() && std::next(it)->name == it->name) continue;
    *kept++ = *it;
  }
  pairs.erase(kept, pairs.end());
  return pairs;
}

}  // namespace

SignedQuery BuildSignedQuery(std::string_view raw_query) {
  SignedQuery query;
  for (auto& [name, value] : web::ParseQuery(raw_query)) {
    query.insert_or_assign(std::move(name), std::move(value));  // the last occurrence counts
  }
  return query;
}

std::string SignWithKey(const SignedQuery& query, std::string_view key) {
  CanonicalDigest digest;
  for (const auto& [name, value] : query) digest.Pair(name, value);  // in byte order
  const Digest hex = digest.Finish(key);
  return std::string(hex.data(), hex.size());
}

SignCheck CheckSignedQuery(std::string_view raw_query, std::string_view key, std::int64_t now) {
  Bytes store;
  const Pairs pairs = decodeSorted(raw_query, store);
  const auto named = [&pairs](std::string_view name) {
    return std::find_if(pairs.begin(), pairs.end(),
                        [name](const Pair& p) { return p.name == name; });
  };
  const auto sign = named("sign");
  if (sign == pairs.end()) return SignCheck::kNoSign;
  const auto timestamp = named("timestamp");
  if (timestamp == pairs.end()) return SignCheck::kNoTimestamp;
  std::int64_t ts = 0;
  if (!common::ParseInt64(timestamp->value, ts)) return SignCheck::kBadTimestamp;
  // One-sided: only age is refused; now - ts is computed without overflow.
  if (ts < now - kSignMaxAgeSeconds) return SignCheck::kExpired;

  CanonicalDigest digest;
  for (auto it = pairs.begin(); it != pairs.end(); ++it) {
    if (it != sign) digest.Pair(it->name, it->value);
  }
  const Digest expected = digest.Finish(key);
  // Constant-time comparison, so the reply time tells nothing about a partial match.
  if (sign->value.size() != expected.size() ||
      CRYPTO_memcmp(sign->value.data(), expected.data(), expected.size()) != 0) {
    return SignCheck::kBadSign;
  }
  return SignCheck::kPassed;
}

}  // namespace controllers::middlewares
