// The provider's event stream as outside input: the body framing and the line reader must take
// any bytes, cut anywhere, without crashing, and give the same results however the bytes are cut.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "openai/body_decoder.hpp"
#include "openai/sse_reader.hpp"

namespace {

// Feeds the body in pieces of `step` bytes (0: all at once) and returns what the reader made.
std::vector<openai::RecvResult> readBody(std::string_view body, std::size_t step) {
  openai::SSEReader reader;
  std::vector<openai::RecvResult> out;
  while (!body.empty()) {
    std::string_view piece = body.substr(0, step == 0 ? body.size() : step);
    body.remove_prefix(piece.size());
    while (!piece.empty()) {
      if (auto r = reader.Next(piece)) {
        out.push_back(*r);
        if (!r->IsChunk()) return out;
      }
    }
  }
  do {
    out.push_back(reader.Finish());
  } while (out.back().IsChunk());
  return out;
}

// Takes the chunked framing off `raw` (cut in pieces of `step`); false when it is malformed.
bool unchunk(std::string_view raw, std::size_t step, std::string& body) {
  auto decoder = openai::BodyDecoder::Chunked();
  while (!raw.empty() && !decoder.Done()) {
    std::string_view piece = raw.substr(0, step);
    raw.remove_prefix(piece.size());
    while (!piece.empty() && !decoder.Done()) {
      auto bytes = decoder.Next(piece);
      if (!bytes) return false;
      body.append(*bytes);
    }
  }
  (void)decoder.End();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte chooses how the rest is cut and whether it is chunked framing.
  const std::size_t step = (data[0] & 0x0F) + 1;
  const bool chunked = (data[0] & 0x10) != 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (chunked) {
    std::string whole, cut;
    const bool ok_whole = unchunk(input, input.size() + 1, whole);
    const bool ok_cut = unchunk(input, step, cut);
    if (ok_whole != ok_cut || (ok_whole && whole != cut)) __builtin_trap();
    if (ok_whole) readBody(whole, step);
    return 0;
  }
  if (readBody(input, 0) != readBody(input, step)) __builtin_trap();
  return 0;
}
