/*
 * Runs whole response bodies through BodyDecoder and checks the decoded bytes, the error, the done
 * flag and what is left unread. Each case is cut in several ways, because a network read may end
 * anywhere, even between CR and LF. The decode helper plays the connection: it calls Next until
 * the input or the body ends, then End once.
 */
#include "openai/body_decoder.hpp"

#include <gtest/gtest.h>

#include <string>

namespace openai {
namespace {

struct Decoded {
  std::string body;
  std::string rest;   // bytes after the end of the body
  std::string error;  // a framing error, or the error at the end of the connection
  bool done = false;
};

// Feeds `raw` in pieces of `step` bytes, then ends the connection.
Decoded decode(BodyDecoder decoder, std::string_view raw, std::size_t step) {
  Decoded out;
  while (!raw.empty() && !decoder.Done()) {
    std::string_view piece = raw.substr(0, step);
    raw.remove_prefix(piece.size());
    // Next takes what it uses off the front of piece, and one call may stop short of the end, so
    // it is called until piece is empty. On an error the bytes decoded earlier stay: "2\r\nabc"
    // gives "ab" before the refusal.
    while (!piece.empty() && !decoder.Done()) {
      auto body = decoder.Next(piece);
      if (!body) {
        out.error = body.Err().Text();
        return out;
      }
      out.body += *body;
    }
    // Unread bytes sit in two places. For Length(5) and "helloEXTRA" in threes, the second piece
    // "loE" leaves "E", and raw still holds "XTRA".
    out.rest = std::string(piece) + std::string(raw);
  }
  out.done = decoder.Done();
  if (auto e = decoder.End()) out.error = e.Text();
  return out;
}

constexpr std::string_view kMalformed = "malformed chunked encoding in the response body";
constexpr std::string_view kTruncated = "connection closed before the end of the response body";

TEST(BodyDecoder, FramingsInAnyPieces) {
  struct Case {
    std::string_view name;
    BodyDecoder decoder;
    std::string_view raw;
    Decoded want;
  };
  // The oversized chunk has 16 hex digits, 2^60, which fits 64 bits and must still be refused.
  // Length(0) must be done before any Next, as its input is empty. UntilClose is never done, yet
  // End reports no error.
  const Case cases[] = {
      {"chunked",
       BodyDecoder::Chunked(),
       "5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n",
       {"hello, world", "\r\n", "", true}},
      {"chunk extensions and upper-case hex",
       BodyDecoder::Chunked(),
       "A;name=value\r\n0123456789\r\n0 ; last\r\n",
       {"0123456789", "", "", true}},
      {"bare line feeds", BodyDecoder::Chunked(), "3\nabc\n0\n", {"abc", "", "", true}},
      {"bytes after the last chunk stay",
       BodyDecoder::Chunked(),
       "1\r\nx\r\n0\r\nTRAILER",
       {"x", "TRAILER", "", true}},
      {"chunked cut short",
       BodyDecoder::Chunked(),
       "5\r\nhel",
       {"hel", "", std::string(kTruncated), false}},
      {"chunked without its last chunk",
       BodyDecoder::Chunked(),
       "1\r\nx\r\n",
       {"x", "", std::string(kTruncated), false}},
      {"size is not hex",
       BodyDecoder::Chunked(),
       "x\r\n",
       {"", "", std::string(kMalformed), false}},
      {"size followed by junk",
       BodyDecoder::Chunked(),
       "5 5\r\nhello\r\n",
       {"", "", std::string(kMalformed), false}},
      {"data longer than its size",
       BodyDecoder::Chunked(),
       "2\r\nabc\r\n",
       {"ab", "", std::string(kMalformed), false}},
      {"size too large",
       BodyDecoder::Chunked(),
       "1000000000000000\r\n",
       {"", "", std::string(kMalformed), false}},
      {"content length", BodyDecoder::Length(5), "helloEXTRA", {"hello", "EXTRA", "", true}},
      {"content length cut short",
       BodyDecoder::Length(5),
       "hel",
       {"hel", "", std::string(kTruncated), false}},
      {"empty content", BodyDecoder::Length(0), "", {"", "", "", true}},
      {"until close", BodyDecoder::UntilClose(), "any\r\nbytes", {"any\r\nbytes", "", "", false}},
  };
  for (const auto& c : cases) {
    // The first step passes the input whole, and step 1 splits every CR LF pair.
    for (std::size_t step : {c.raw.size() + 1, std::size_t{1}, std::size_t{3}}) {
      const Decoded got = decode(c.decoder, c.raw, step);
      EXPECT_EQ(got.body, c.want.body) << c.name << " step " << step;
      EXPECT_EQ(got.error, c.want.error) << c.name << " step " << step;
      EXPECT_EQ(got.done, c.want.done) << c.name << " step " << step;
      // After a framing error decode returns before updating rest, so its value depends on the cut
      // and is not compared.
      if (c.want.error.empty()) {
        EXPECT_EQ(got.rest, c.want.rest) << c.name << " step " << step;
      }
    }
  }
}

}  // namespace
}  // namespace openai
