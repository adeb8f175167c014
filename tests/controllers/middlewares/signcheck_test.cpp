// The signature check in front of a handler, on the real HTTP stack. No database is open
// here, so the key is empty and a valid signature is the digest of the query alone.
#include <gtest/gtest.h>

#include <chrono>

#include "controllers/middlewares/middlewares.hpp"
#include "support/http.hpp"

namespace {

namespace mw = controllers::middlewares;
namespace ts = testsupport;

TEST(SignWithKey, KnownDigests) {
  mw::SignedQuery q = mw::BuildSignedQuery("timestamp=1700000000&a=1&b=x+y");
  EXPECT_EQ(mw::SignWithKey(q, ""), "78ff28b922f052e95fc8893430d51589");
  EXPECT_EQ(mw::SignWithKey(q, "secret-key"), "1b74f6adb717997ae0ad490bd3c70e90");
  // Chinese values as upper-case escapes of their UTF-8 bytes, empty values as "x=".
  q = mw::BuildSignedQuery("y=-_.~!*&x=&n=%E4%B8%AD%E6%96%87&timestamp=1700000000");
  EXPECT_EQ(mw::SignWithKey(q, "k"), "79294916a9b189ba23dfb3a448480703");
}

TEST(BuildSignedQuery, LastOccurrenceWinsAndMalformedEscapesStay) {
  mw::SignedQuery q = mw::BuildSignedQuery("a=1&a=2&b&c=%zz%4&Sign=x&d=%2B+");
  mw::SignedQuery want = {{"a", "2"}, {"b", ""}, {"c", "%zz%4"}, {"Sign", "x"}, {"d", "+ "}};
  EXPECT_EQ(q, want);
}

// The in-place check decodes, orders and picks the last occurrence as the map does.
TEST(CheckSignedQuery, AgreesWithTheMap) {
  const std::string queries[] = {
      "timestamp=1700000000&a=1&b=x+y",
      "b=2&a=1&a=3&timestamp=1700000000",
      "n=%E4%B8%AD&%61=x&a=y&timestamp=1700000000&c=%zz%4&d&&e=",
      "sign=stale&timestamp=1&timestamp=1700000000&z=%2B+",
  };
  for (const std::string& q : queries) {
    mw::SignedQuery map = mw::BuildSignedQuery(q);
    map.erase("sign");
    const std::string good = mw::SignWithKey(map, "key");
    std::string signed_query = q;
    signed_query.append("&sign=").append(good);
    // A second "sign" after the first is the one that counts.
    EXPECT_EQ(mw::CheckSignedQuery(signed_query, "key", 1700000000), mw::SignCheck::kPassed) << q;
    EXPECT_EQ(mw::CheckSignedQuery(signed_query, "other", 1700000000), mw::SignCheck::kBadSign)
        << q;
    EXPECT_EQ(mw::CheckSignedQuery(signed_query + "&x=1", "key", 1700000000),
              mw::SignCheck::kBadSign)
        << q;
  }
}

std::string now(long offset = 0) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count() +
                        offset);
}

// The query with its signature appended, signed over `signed_part` (decoded the same way).
std::string signedTarget(const std::string& query) {
  return "/api/test?" + query + "&sign=" + mw::SignWithKey(mw::BuildSignedQuery(query), "");
}

class SignCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.Get("/api/test",
             {mw::AISignCheck(store_.session), [](web::Context& ctx) -> web::asio::awaitable<void> {
                ctx.String(200, "passed sign=" + ctx.Query("sign"));
                co_return;
              }});
    auto port = app_.Start("127.0.0.1:0");
    ASSERT_TRUE(port);
    port_ = *port;
  }
  // No session: the site's key is empty.
  models::Store store_;
  web::App app_{web::AppSettings{.threads = 1}};
  std::uint16_t port_ = 0;
};

TEST_F(SignCheck, RefusalsInOrder) {
  std::string t = now();
  std::string good = mw::SignWithKey(mw::BuildSignedQuery("timestamp=" + t), "");
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string query;
    int status;
    std::string body;
  } cases[] = {
      {"", 401, R"({"code":401,"message":"缺少签名参数"})"},
      {"timestamp=" + t, 401, R"({"code":401,"message":"缺少签名参数"})"},
      {"sign=abc", 401, R"({"code":401,"message":"缺少时间戳参数"})"},
      {"Sign=abc&timestamp=" + t, 401, R"({"code":401,"message":"缺少签名参数"})"},
      {"sign=abc&timestamp=abc", 400, R"({"code":400,"message":"时间戳格式错误"})"},
      {"sign=abc&timestamp=", 400, R"({"code":400,"message":"时间戳格式错误"})"},
      {"sign=abc&timestamp=+" + t, 400,
       R"({"code":400,"message":"时间戳格式错误"})"},  // '+' is a blank
      {"sign=abc&timestamp=%2B-5", 400, R"({"code":400,"message":"时间戳格式错误"})"},
      {"sign=abc&timestamp=99999999999999999999", 400,
       R"({"code":400,"message":"时间戳格式错误"})"},
      {"sign=abc&timestamp=" + now(-301), 401, R"({"code":401,"message":"请求已过期"})"},
      {"sign=abc&timestamp=-9223372036854775808", 401, R"({"code":401,"message":"请求已过期"})"},
      {"sign=&timestamp=" + t, 401, R"({"code":401,"message":"签名无效"})"},
      {"sign=" + upper + "&timestamp=" + t, 401, R"({"code":401,"message":"签名无效"})"},
      {"sign=" + good + "&timestamp=" + t + "&extra=1", 401,
       R"({"code":401,"message":"签名无效"})"},
  };
  for (const Case& c : cases) {
    ts::HttpReply r = ts::HttpGet(port_, "/api/test?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
    EXPECT_EQ(r.Header("content-type"), "application/json") << c.query;
  }
}

TEST_F(SignCheck, ValidSignaturesPass) {
  const std::string queries[] = {
      "timestamp=" + now(-300),                           // exactly 300 seconds old
      "timestamp=" + now(86400),                          // a day ahead
      "timestamp=%2B" + now(),                            // an escaped plus sign
      "timestamp=" + now(-1000) + "&timestamp=" + now(),  // the last one counts
      "x=&b=%E4%B8%AD%E6%96%87&a=x+y&c=50%25",
  };
  for (std::string q : queries) {
    if (q.rfind("x=", 0) == 0) q += "&timestamp=" + now();
    std::string target = signedTarget(q);
    ts::HttpReply r = ts::HttpGet(port_, target);
    EXPECT_EQ(r.status, 200) << target << " " << r.body;
    EXPECT_EQ(r.body.rfind("passed sign=", 0), 0u) << r.body;
    EXPECT_GT(r.body.size(), std::string("passed sign=").size());  // the handler still sees it
  }
}

}  // namespace
