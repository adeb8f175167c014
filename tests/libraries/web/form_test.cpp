/*
 * Pins form decoding and JSON encoding to exact results: literal input goes in and the whole
 * output is compared, malformed input included.
 */
#include "web/form.hpp"

#include <gtest/gtest.h>

#include "web/app.hpp"

namespace {

TEST(FormDecode, EscapesPlusAndMalformed) {
  // In "%%41" the first percent lacks two hex digits and stays, then %41 becomes A. The NUL case
  // needs its length of 3, or the expected string would end at "a".
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a+b", "a b"},   {"%E4%B8%AD", "中"}, {"%2B", "+"},   {"%zz", "%zz"},
      {"100%", "100%"}, {"%4", "%4"},        {"%%41", "%A"}, {"a%00b", std::string("a\0b", 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(web::FormDecode(c.in), c.out) << c.in;
}

TEST(ParseQuery, PairsInOrder) {
  // The empty piece in && yields no pair, but "=v" yields one with an empty name.
  web::Pairs got = web::ParseQuery("a=1&b&&c=x+y&a=2&=v&d=%E4%BD%A0");
  web::Pairs want = {{"a", "1"}, {"b", ""}, {"c", "x y"}, {"a", "2"}, {"", "v"}, {"d", "你"}};
  EXPECT_EQ(got, want);
  ASSERT_NE(web::FirstValue(got, "a"), nullptr);
  EXPECT_EQ(*web::FirstValue(got, "a"), "1");
  EXPECT_EQ(web::FirstValue(got, "A"), nullptr);
}

TEST(ParseMultipart, FieldsAndBadBodies) {
  std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"body\"\r\n\r\n<p>正文</p>\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n"
      "Content-Type: text/plain\r\n\r\nline1\r\nline2\r\n--XyZ--\r\n";
  // The CRLF before a delimiter belongs to it, so f keeps only its inner line break.
  web::Pairs got = web::ParseMultipart("multipart/form-data; boundary=XyZ", body);
  web::Pairs want = {{"body", "<p>正文</p>"}, {"f", "line1\r\nline2"}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(web::ParseMultipart("multipart/form-data", body).empty());
  EXPECT_TRUE(web::ParseMultipart("multipart/form-data; boundary=XyZ", "--XyZ\r\ngarbage").empty());
}

TEST(EncodeJSON, SortedKeysAndEscapes) {
  EXPECT_EQ(web::EncodeJSON({{"msg", std::string("success")}, {"code", std::int64_t{0}}}),
            "{\"code\":0,\"msg\":\"success\"}");
  EXPECT_EQ(web::EncodeJSON({{"message", std::string("<a href=\"x\">&</a>\n\x01")}}),
            "{\"message\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\\n\\u0001\"}");
  // The byte \xff is invalid UTF-8 and becomes U+FFFD; U+2028 is escaped, while Chinese text stays
  // raw.
  EXPECT_EQ(web::EncodeJSON({{"m", std::string("签名无效\xff\u2028")}}),
            "{\"m\":\"签名无效\\ufffd\\u2028\"}");
  EXPECT_EQ(web::EncodeJSON({{"code", std::int64_t{-1}}}), "{\"code\":-1}");
}

}  // namespace
