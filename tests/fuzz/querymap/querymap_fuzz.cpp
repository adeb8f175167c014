// Query strings and form bodies from outside: decoding, the signed query map, multipart.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "controllers/middlewares/signature.hpp"
#include "web/form.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  web::Pairs pairs = web::ParseQuery(text);
  auto query = controllers::middlewares::BuildSignedQuery(text);
  controllers::middlewares::signWithKey(query, "k");
  // The first line is the content type, the rest the body.
  std::size_t eol = text.find('\n');
  if (eol != std::string_view::npos) web::ParseMultipart(text.substr(0, eol), text.substr(eol + 1));
  return pairs.size() > size ? 1 : 0;
}
