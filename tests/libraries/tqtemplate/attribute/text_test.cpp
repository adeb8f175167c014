/*
 * Pins down the text helpers by literal input and output: UTF-8 decoding and encoding, the
 * white-space test and trimming, one-to-one case mapping and the SHA-1 cache key. The tests share
 * no state and can run in any order.
 */
#include "tqtemplate/attribute/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace attribute {
namespace {

TEST(Text, DecodeReadsEachInvalidByteAsReplacement) {
  struct DecodeCase {
    const char* label;
    std::string bytes;
    std::u32string code_points;
  };
  // Replacement goes byte by byte, not once per broken sequence: the two bytes E4 B8 of a cut-off
  // three-byte character give two U+FFFD, and the three bytes of an encoded surrogate give three.
  const std::vector<DecodeCase> cases{
      {"ASCII", "a<{", U"a<{"},
      {"two, three and four bytes", "é中😀", U"é中😀"},
      {"lone continuation byte",
       "a\x80"
       "b",
       U"a\uFFFDb"},
      {"truncated sequence", "\xE4\xB8", U"\uFFFD\uFFFD"},
      {"truncated sequence before ASCII", "\xE4\xB8x", U"\uFFFD\uFFFDx"},
      {"overlong encoding", "\xC0\xAF", U"\uFFFD\uFFFD"},
      {"surrogate", "\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"bytes that never begin a sequence", "\xFE\xFF", U"\uFFFD\uFFFD"},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(DecodeUTF8(c.bytes), c.code_points);
  }
}

TEST(Text, EncodeRoundTripsValidText) {
  // Only valid text survives the round trip, since a bad byte would come back as the three bytes
  // of U+FFFD.
  const std::string text = "a中é😀\u3000";
  EXPECT_EQ(EncodeUTF8(DecodeUTF8(text)), text);
}

TEST(Text, WhiteSpaceIsTheUnicodeProperty) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680',
                     U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(IsWhiteSpace(c)) << static_cast<unsigned>(c);
  }
  // Zero-width space, the byte order mark and U+180E look blank but lack the White_Space property.
  for (char32_t c : {U'a', U'\0', U'\u200B', U'\uFEFF', U'\u180E', U'\uFFFD'}) {
    EXPECT_FALSE(IsWhiteSpace(c)) << static_cast<unsigned>(c);
  }
  // Trimming works on both ends and leaves the inner blank alone.
  EXPECT_EQ(TrimWhiteSpace(U"\u3000 a b\u00A0\n"), U"a b");
  EXPECT_EQ(TrimWhiteSpace(U" \t "), U"");
}

TEST(Text, SimpleCaseMapping) {
  EXPECT_EQ(SimpleLower(U'Ä'), U'ä');
  EXPECT_EQ(SimpleUpper(U'ä'), U'Ä');
  // Simple mapping keeps one code point: ß has no one-character upper case.
  EXPECT_EQ(SimpleUpper(U'ß'), U'ß');
  EXPECT_EQ(SimpleLower(U'中'), U'中');
}

TEST(Text, CacheKeyIsLowerCaseSha1Hex) {
  EXPECT_EQ(CacheKey(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(CacheKey("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace
}  // namespace attribute
