#include "openai/proxy.hpp"

#include <gtest/gtest.h>

namespace openai {
namespace {

TEST(BypassesProxy, HostsDomainsAndTheStar) {
  struct Case {
    const char* no_proxy;
    const char* host;
    bool direct;
  } cases[] = {
      {"", "api.example.com", false},
      {"*", "api.example.com", true},
      {"example.com", "example.com", true},
      {"example.com", "api.example.com", true},
      {".example.com", "api.example.com", true},
      {".example.com", "example.com", true},
      {"EXAMPLE.com", "Api.Example.COM", true},
      {"example.com", "badexample.com", false},
      {"example.com", "example.com.evil", false},
      {"localhost, 127.0.0.1 ,10.0.0.1", "127.0.0.1", true},
      {"localhost,127.0.0.1", "127.0.0.2", false},
      {"::1", "[::1]", true},
      {",,", "example.com", false},
      {"a.com,*", "b.com", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BypassesProxy(c.no_proxy, c.host), c.direct) << c.no_proxy << " / " << c.host;
  }
}

TEST(ProxyFor, TheSchemesProxyWithItsAuthorisation) {
  ProxySettings settings{"http://plain:3128", "http://user:p%40ss@secure.example:8080",
                         "internal.example"};
  auto https = ProxyFor(settings, true, "api.example.com");
  ASSERT_TRUE(https) << https.Err().Text();
  ASSERT_TRUE(*https);
  EXPECT_EQ((*https)->host, "secure.example");
  EXPECT_EQ((*https)->port, 8080);
  EXPECT_EQ((*https)->authorization, "Basic dXNlcjpwQHNz");  // user:p@ss
  EXPECT_EQ((*https)->display, "http://secure.example:8080");

  auto http = ProxyFor(settings, false, "api.example.com");
  ASSERT_TRUE(http && *http);
  EXPECT_EQ((*http)->host, "plain");
  EXPECT_EQ((*http)->authorization, "");

  auto direct = ProxyFor(settings, true, "llm.internal.example");
  ASSERT_TRUE(direct);
  EXPECT_FALSE(*direct);
  auto none = ProxyFor(ProxySettings{}, true, "api.example.com");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // No scheme means an HTTP proxy; no port means 1080.
  auto bare = ProxyFor(ProxySettings{"", "proxy.lan", ""}, true, "x");
  ASSERT_TRUE(bare && *bare);
  EXPECT_EQ((*bare)->port, 1080);
  EXPECT_EQ((*bare)->display, "http://proxy.lan:1080");

  for (const char* bad :
       {"socks5://user:secret@proxy:1080", "https://proxy:443", "http://", "http://proxy:0"}) {
    auto refused = ProxyFor(ProxySettings{"", bad, ""}, true, "x");
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.Err().Text().find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace openai
