#include "tqtemplate/attribute/text.hpp"

#include <openssl/evp.h>
#include <utf8proc.h>

#include <array>

#include "common/ascii.hpp"

namespace attribute {

std::size_t DecodeOne(std::string_view bytes, char32_t& cp) {
  const auto first = static_cast<unsigned char>(bytes.front());
  if (first < 0x80) {
    cp = first;
    return 1;
  }
  utf8proc_int32_t decoded = 0;
  const utf8proc_ssize_t taken =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(bytes.data()),
                       static_cast<utf8proc_ssize_t>(bytes.size()), &decoded);
  if (taken <= 0) {
    cp = kReplacementCharacter;
    return 1;
  }
  cp = static_cast<char32_t>(decoded);
  return static_cast<std::size_t>(taken);
}

std::u32string DecodeUTF8(std::string_view text) {
  // Every byte but a continuation byte begins one code point of valid text, so this is the
  // exact size for valid text (decoded sources stay cached for the life of the process);
  // invalid text may need more, as each stray continuation byte reads as U+FFFD.
  std::size_t expected = 0;
  for (const char byte : text) expected += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
  std::u32string out(expected, U'\0');
  std::size_t count = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    if (count == out.size()) out.resize(count + (text.size() - at));
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      out[count++] = byte;
      ++at;
      continue;
    }
    at += DecodeOne(text.substr(at), out[count++]);
  }
  out.resize(count);
  return out;
}

void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
    return;
  }
  std::array<utf8proc_uint8_t, 4> buffer{};
  const utf8proc_ssize_t length =
      utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buffer.data());
  out.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(length));
}

void AppendUTF8(std::string& out, std::u32string_view cps) {
  for (const char32_t cp : cps) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else {
      AppendUTF8(out, cp);
    }
  }
}

std::string EncodeUTF8(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  AppendUTF8(out, cps);
  return out;
}

char32_t SimpleLower(char32_t cp) {
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

char32_t SimpleUpper(char32_t cp) {
  // utf8proc maps ß to ẞ, which the Unicode simple mapping does not: ß has no simple upper case.
  if (cp == 0xDF) return cp;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp)));
}

bool IsWhiteSpace(char32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
  if (cp == 0x85) return true;  // NEL is a control character with the property
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP: return true;
    default: return false;
  }
}

std::u32string_view TrimWhiteSpace(std::u32string_view text) {
  while (!text.empty() && IsWhiteSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsWhiteSpace(text.back())) text.remove_suffix(1);
  return text;
}

namespace {

// Fetching the digest once spares every call the provider lookup, which takes a global
// lock inside OpenSSL; each thread keeps its own context so that no call allocates.
const EVP_MD* sha1() {
  static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}

struct DigestContext {
  DigestContext() : ctx(EVP_MD_CTX_new()) {}
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;
  EVP_MD_CTX* ctx;
};

}  // namespace

std::string CacheKey(std::string_view text) {
  thread_local DigestContext context;
  const EVP_MD* md = sha1();
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // An empty key tells the caches to leave the text uncached; it only comes from a broken
  // crypto library, never from the text.
  if (md == nullptr || context.ctx == nullptr ||
      EVP_DigestInit_ex2(context.ctx, md, nullptr) != 1 ||
      EVP_DigestUpdate(context.ctx, text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(context.ctx, digest.data(), &length) != 1) {
    return {};
  }
  std::string key(static_cast<std::size_t>(length) * 2, '\0');
  for (std::size_t i = 0; i < length; ++i) {
    key[2 * i] = common::HexDigit(digest[i] >> 4);
    key[2 * i + 1] = common::HexDigit(digest[i]);
  }
  return key;
}

}  // namespace attribute
