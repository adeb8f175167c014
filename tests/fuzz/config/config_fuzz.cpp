// Configuration files: any bytes either decode or give an error, never a crash; what
// decodes survives the written form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = config::parseConfigString(text);
  if (cfg) {
    auto back = config::parseConfigString(config::encodeConfig(*cfg));
    if (!back || !(*back == *cfg)) std::abort();
  }
  return 0;
}
