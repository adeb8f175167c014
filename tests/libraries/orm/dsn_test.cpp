#include "orm/dsn.hpp"

#include <gtest/gtest.h>

namespace {

struct Good {
  const char* dsn;
  const char* user;
  const char* password;
  const char* host;
  unsigned port;
  const char* database;
};

// The last "/" starts the database name, the last "@" before it ends the password and the
// first ":" ends the user, so none of these characters in a password confuses the split.
const Good kGood[] = {
    {"root:secret@tcp(localhost)/Halvane?parseTime=true&loc=Local&charset=utf8", "root", "secret",
     "localhost", 3306, "Halvane"},
    {"admin:pw@tcp(db.example:3307)/site?charset=utf8mb4&parseTime=True&loc=Local", "admin", "pw",
     "db.example", 3307, "site"},
    {"root:p@ss:w/rd&#+@tcp(10.0.0.5:3306)/cms", "root", "p@ss:w/rd&#+", "10.0.0.5", 3306, "cms"},
    {"u:@@tcp(h)/d", "u", "@", "h", 3306, "d"},
    {"u:a?b=c@tcp(h)/d", "u", "a?b=c", "h", 3306, "d"},
    {"root:@tcp(127.0.0.1:3306)/", "root", "", "127.0.0.1", 3306, ""},
    {"user@tcp(h:1)/d", "user", "", "h", 1, "d"},
    {"/only_db", "", "", "127.0.0.1", 3306, "only_db"},
    {"u:p@/d", "u", "p", "127.0.0.1", 3306, "d"},
    {"u:p@tcp([::1]:3310)/d", "u", "p", "::1", 3310, "d"},
    {"u:p@tcp([fe80::1])/d", "u", "p", "fe80::1", 3306, "d"},
};

TEST(ParseDsn, SplitsLikeMySqlDrivers) {
  for (const Good& c : kGood) {
    SCOPED_TRACE(c.dsn);
    auto dsn = orm::ParseDsn(c.dsn);
    ASSERT_TRUE(dsn) << dsn.Err().Text();
    EXPECT_EQ(dsn->user, c.user);
    EXPECT_EQ(dsn->password, c.password);
    EXPECT_EQ(dsn->net, "tcp");
    EXPECT_EQ(dsn->host, c.host);
    EXPECT_EQ(dsn->port, c.port);
    EXPECT_EQ(dsn->database, c.database);
  }
}

TEST(ParseDsn, RefusesMalformedNames) {
  const char* bad[] = {
      "",                              // no slash
      "root:pw@tcp(localhost)",        // no slash
      "u:p@tcp(h:99999)/d",            // port out of range
      "u:p@tcp(h:abc)/d",              // port not a number
      "u:p@tcp(h:)/d",                 // empty port
      "u:p@tcp(a:b:c)/d",              // colons without brackets
      "u:p@tcp([::1/d",                // bracket not closed
      "u:p@tcp(h/d",                   // parenthesis not closed
      "u:p@udp(h)/d",                  // unknown network
      "u:p@tcp(h)/d?parseTime=maybe",  // not a boolean
      "u:p@tcp(h)/d?timeout=5x",       // not a duration
      "u:p@tcp(h)/d?loc=%zz",          // broken escape
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    auto dsn = orm::ParseDsn(text);
    EXPECT_FALSE(dsn);
    if (!dsn) {
      EXPECT_FALSE(dsn.Err().Text().empty());
    }
  }
}

TEST(ParseDsn, HonoursOptions) {
  auto dsn = orm::ParseDsn(
      "u:p@tcp(h)/d?parseTime=True&loc=Asia%2FShanghai&timeout=5s&readTimeout=1m30s"
      "&writeTimeout=250ms&columnsWithAlias=true&noequal");
  ASSERT_TRUE(dsn) << dsn.Err().Text();
  EXPECT_TRUE(dsn->parse_time);
  EXPECT_EQ(dsn->loc, "Asia/Shanghai");
  EXPECT_EQ(dsn->timeout, std::chrono::seconds(5));
  EXPECT_EQ(dsn->read_timeout, std::chrono::seconds(90));
  EXPECT_EQ(dsn->write_timeout, std::chrono::milliseconds(250));
  ASSERT_EQ(dsn->ignored.size(), 1u);
  EXPECT_EQ(dsn->ignored.at("columnsWithAlias"), "true");

  auto plain = orm::ParseDsn("u:p@tcp(h)/d");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->parse_time);
  EXPECT_EQ(plain->timeout.count(), 0);
}

TEST(ParseDsn, AsksUtf8mb4WhereTheNameSaysUtf8) {
  struct Case {
    const char* options;
    std::vector<std::string> charsets;
  };
  const Case cases[] = {
      {"", {"utf8mb4"}},
      {"?charset=utf8", {"utf8mb4"}},
      {"?charset=UTF8", {"utf8mb4"}},
      {"?charset=utf8mb3", {"utf8mb4"}},
      {"?charset=utf8mb4", {"utf8mb4"}},
      {"?charset=latin1", {"latin1"}},
      {"?charset=gbk,utf8", {"gbk", "utf8mb4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    auto dsn = orm::ParseDsn(std::string("u:p@tcp(h)/d") + c.options);
    ASSERT_TRUE(dsn) << dsn.Err().Text();
    EXPECT_EQ(dsn->charsets, c.charsets);
  }
}

TEST(ParseDsn, UnixSocket) {
  auto dsn = orm::ParseDsn("u:p@unix(/run/mysqld/mysqld.sock)/d");
  ASSERT_TRUE(dsn) << dsn.Err().Text();
  EXPECT_EQ(dsn->net, "unix");
  EXPECT_EQ(dsn->socket, "/run/mysqld/mysqld.sock");
  EXPECT_EQ(dsn->database, "d");
}

}  // namespace

namespace {

// Every cut of a name that uses each separator: the parser answers each with a result or
// an error, and never reads outside the text (the sanitizers watch).
TEST(ParseDsn, EveryCutOfANameIsAnsweredSafely) {
  const std::string full =
      "us:er:p@ss/w(o)rd%&#+@tcp([fe80::1]:3307)/db_name?charset=utf8,latin1&parseTime=1"
      "&loc=Asia%2FShanghai&timeout=1.5s&x=%41+b&y";
  for (std::size_t start = 0; start <= full.size(); ++start) {
    for (std::size_t len = 0; start + len <= full.size(); len += 3) {
      auto dsn = orm::ParseDsn(std::string_view(full).substr(start, len));
      if (dsn) {
        EXPECT_FALSE(dsn->charsets.empty());
      } else {
        EXPECT_FALSE(dsn.Err().Text().empty());
      }
    }
  }
  auto whole = orm::ParseDsn(full);
  ASSERT_TRUE(whole) << whole.Err().Text();
  EXPECT_EQ(whole->user, "us");
  EXPECT_EQ(whole->password, "er:p@ss/w(o)rd%&#+");
  EXPECT_EQ(whole->host, "fe80::1");
  EXPECT_EQ(whole->database, "db_name");
  EXPECT_EQ(whole->ignored.at("x"), "A b");
}

}  // namespace
