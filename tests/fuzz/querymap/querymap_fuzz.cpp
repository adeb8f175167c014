// Query strings and form bodies from outside: decoding, the signed query map, multipart.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/integer.hpp"
#include "controllers/middlewares/signature.hpp"
#include "web/form.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  web::Pairs pairs = web::ParseQuery(text);
  namespace mw = controllers::middlewares;
  auto query = mw::BuildSignedQuery(text);
  // The in-place check agrees with the map: the same refusal, and a signature that passes
  // exactly when it is the map's. (The earliest now, so that no timestamp is too old.)
  const std::int64_t now = INT64_MIN + mw::kSignMaxAgeSeconds;
  mw::SignCheck want = mw::SignCheck::kPassed;
  std::int64_t ts = 0;
  if (!query.contains("sign")) {
    want = mw::SignCheck::kNoSign;
  } else if (!query.contains("timestamp")) {
    want = mw::SignCheck::kNoTimestamp;
  } else if (!common::ParseInt64(query["timestamp"], ts)) {
    want = mw::SignCheck::kBadTimestamp;
  } else {
    const std::string given = query["sign"];
    query.erase("sign");
    if (given != mw::SignWithKey(query, "k")) want = mw::SignCheck::kBadSign;
  }
  if (mw::CheckSignedQuery(text, "k", now) != want) __builtin_trap();
  // The first line is the content type, the rest the body.
  std::size_t eol = text.find('\n');
  if (eol != std::string_view::npos) web::ParseMultipart(text.substr(0, eol), text.substr(eol + 1));
  return pairs.size() > size ? 1 : 0;
}
