#include "config/parse.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace config {
void PrintTo(const UnknownKey& u, std::ostream* os) {
  *os << (u.section ? "section " : "key ") << u.name << " line " << u.line;
}
}  // namespace config

namespace {

TEST(ParseConfigString, KeysAndTables) {
  struct Case {
    const char* name;
    const char* text;
    config::Config want;
  } cases[] = {
      {"empty file", "", {}},
      {"database only",
       "[database]\nname = \"site\"\n",
       {{}, {"", "site", "", "", "", ""}, {}, {}, {}, {}, {}}},
      {"keys match case-insensitively",
       "[Server]\nHost = \"127.0.0.1\"\nPORT = 9000\n[database]\nPrefix = \"p_\"\n",
       {{"127.0.0.1", 9000}, {"", "", "", "", "p_", ""}, {}, {}, {}, {}, {}}},
      {"exact match wins",
       "[server]\nHOST = \"a\"\nhost = \"b\"\n",
       {{"b", 0}, {}, {}, {}, {}, {}, {}}},
      {"unknown keys ignored",
       "timeout = 5\n[server]\ntimeout = 3\nport = 1\n[other]\nx=1\n",
       {{"", 1}, {}, {}, {}, {}, {}, {}}},
      {"metrics",
       "[metrics]\nlisten = \"127.0.0.1:9187\"\n",
       {{}, {}, {"127.0.0.1:9187"}, {}, {}, {}, {}}},
  };
  for (const Case& c : cases) {
    auto got = config::parseConfigString(c.text);
    ASSERT_TRUE(got) << c.name << ": " << got.Err().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ParseConfigString, WrongTypesAndBadTOMLAreErrors) {
  struct Case {
    const char* text;
    // A part of the message. A wrong type is valid TOML and is found when the value is taken over;
    // the run of nines exceeds a 64-bit integer, so the parser itself refuses it and names the
    // line.
    const char* expect;
  } cases[] = {
      {"[server]\nport = \"8087\"\n", "incompatible types"},
      {"[database]\nname = 5\n", "incompatible types"},
      {"server = 1\n", "incompatible types"},
      {"[server]\nport = 99999999999999999999\n", "line 2"},
      {"[server\n", "line 1"},
      // Characters toml++'s blank table cannot classify, where no character may stand: the
      // error names the character as written.
      {"[server]\nport = 1\u00e9\n",
       "line 2: Error while parsing decimal integer: expected digit, saw '\u00e9'"},
      {"[database]\n\u3002 = 1\n", "line 2"},
      {"[server]\nhost = \"a\"\uFEFE\n", "line 2"},
  };
  for (const Case& c : cases) {
    auto got = config::parseConfigString(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_NE(got.Err().Text().find(c.expect), std::string::npos) << got.Err().Text();
  }
}

// After a line-ending backslash in a multi-line string, toml++ asks of each character
// whether it is a blank; its table has no answer for the ranges below. Each is read as written.
TEST(ParseConfigString, CharactersAfterALineEndingBackslash) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  } cases[] = {
      {"first of the low range", "\u00a1", "\u00a1"},
      {"accented letter", "\u00e9t\u00e9", "\u00e9t\u00e9"},
      {"last of the low range", "\u0499", "\u0499"},
      {"first of the middle range", "\u2c5e", "\u2c5e"},
      {"ideographic full stop", "\u3002\u4e2d", "\u3002\u4e2d"},
      {"last of the middle range", "\u3057", "\u3057"},
      {"first of the high range", "\ufb26", "\ufb26"},
      {"last of the high range", "\ufefe", "\ufefe"},
      {"a blank of the middle range is still skipped", "\u3000\u3001", "\u3001"},
      {"answered neighbours", "\u049a\u2c5d\u3058\ufb25\U0001f600",
       "\u049a\u2c5d\u3058\ufb25\U0001f600"},
  };
  for (const Case& c : cases) {
    // The backslash ends the line inside the string, so TOML drops the newline, the two spaces and
    // further blanks up to the next other character. With U+3000 and U+3001 as the text, the
    // ideographic space goes too and U+3001 alone is left.
    std::string text = std::string("[database]\npwd = \"\"\"\\\n  ") + c.text + "\"\"\"\n";
    auto got = config::parseConfigString(text);
    ASSERT_TRUE(got) << c.name << ": " << got.Err().Text();
    EXPECT_EQ(got->Database.Pwd, c.want) << c.name;
  }
}

// Such characters are read through another plane; characters the text already has there,
// written or escaped, stay as they are.
TEST(ParseConfigString, CharactersOfEveryPlaneStayApart) {
  struct Case {
    const char* name;
    // With a doubled backslash the TOML text holds an escape for the parser to decode; with a
    // single one the compiler puts the character itself there. Each has the offset 00E9 of the
    // letter é in another plane, such as U+1000E9 in plane 16, where it could be confused with a
    // moved é.
    const char* name_value;
    const char* want_name;
  } cases[] = {
      {"written", "\U001000e9\U000f00e9", "\U001000e9\U000f00e9"},
      {"escaped", "\\U001000E9\\U000f00e9", "\U001000e9\U000f00e9"},
      {"escaped in every plane but the first",
       "\\U001000E9\\U000F00E9\\U000E00E9\\U000D00E9\\U000C00E9\\U000B00E9\\U000A00E9"
       "\\U000900E9\\U000800E9\\U000700E9\\U000600E9\\U000500E9\\U000400E9\\U000300E9"
       "\\U000200E9",
       "\U001000e9\U000f00e9\U000e00e9\U000d00e9\U000c00e9\U000b00e9\U000a00e9\U000900e9"
       "\U000800e9\U000700e9\U000600e9\U000500e9\U000400e9\U000300e9\U000200e9"},
  };
  for (const Case& c : cases) {
    // The letter é stands after a line-ending backslash in pwd and in a literal string in user.
    // Both must come back as U+00E9, next to a name that keeps its own characters.
    std::string text = std::string("[database]\nname = \"") + c.name_value +
                       "\"\npwd = \"\"\"\\\n\u00e9\"\"\"\nuser = '\u00e9'\n";
    auto got = config::parseConfigString(text);
    ASSERT_TRUE(got) << c.name << ": " << got.Err().Text();
    EXPECT_EQ(got->Database.Name, c.want_name) << c.name;
    EXPECT_EQ(got->Database.Pwd, "\u00e9") << c.name;
    EXPECT_EQ(got->Database.User, "\u00e9") << c.name;
  }

  // The third case uses planes 2 to 16, and this escape adds plane 1, so no plane is left to read
  // é through. It counts even inside a comment, where TOML would not decode it.
  std::string every_plane = "# \\U000100E9\n";
  every_plane +=
      std::string("[database]\nname = \"") + cases[2].name_value + "\"\nuser = '\u00e9'\n";
  auto got = config::parseConfigString(every_plane);
  ASSERT_FALSE(got);
  EXPECT_NE(got.Err().Text().find("every Unicode plane"), std::string::npos) << got.Err().Text();
}

}  // namespace

TEST(ParseConfigString, MetricsListenAddress) {
  // The host may be left out, port 0 is allowed, and so is an empty address. Refused are a missing
  // or empty port, one above 65535, a negative one, one with a letter after the digits, and an
  // IPv6 address in brackets.
  struct Case {
    const char* listen;
    bool ok;
  } cases[] = {
      {"127.0.0.1:9187", true}, {":9187", true},
      {"0.0.0.0:0", true},      {"", true},
      {"localhost:9187", true}, {"127.0.0.1", false},
      {"127.0.0.1:", false},    {"127.0.0.1:65536", false},
      {"127.0.0.1:91a", false}, {"[::1]:9187", false},
      {"127.0.0.1:-1", false},
  };
  for (const Case& c : cases) {
    auto got = config::parseConfigString(std::string("[metrics]\nlisten = \"") + c.listen + "\"\n");
    ASSERT_EQ(static_cast<bool>(got), c.ok) << c.listen;
    if (c.ok) {
      EXPECT_EQ(got->Metrics.Listen, c.listen);
    } else {
      // The message must name the setting at fault.
      EXPECT_NE(got.Err().Text().find("metrics.listen"), std::string::npos) << got.Err().Text();
    }
  }
  // The installer's file never has the section.
  config::Config cfg;
  // Set on purpose, so that the section is missing because encodeConfig leaves it out and not
  // because it is empty.
  cfg.Metrics.Listen = "127.0.0.1:9187";
  EXPECT_EQ(config::encodeConfig(cfg).find("metrics"), std::string::npos);
}

// The provider, stream, limits and database_pool sections: each key optional with its default,
// whole numbers within their range.
TEST(ParseConfigString, TuningSections) {
  auto none = config::parseConfigString("");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Provider, (config::ProviderConfig{10, 120, 300, 3, 10}));
  EXPECT_EQ(none->Stream, (config::StreamConfig{0, false, false}));
  EXPECT_EQ(none->Limits.StreamsPerAdmin, 0);
  EXPECT_EQ(none->Reads.PromptCacheSeconds, 0);
  EXPECT_EQ(none->DatabasePool, (config::DatabasePoolConfig{0, 60}));

  auto set = config::parseConfigString(
      "[provider]\nconnect_timeout = 2\nhead_timeout = 3\nidle_timeout = 4\nattempts = 1\n"
      "retry_after_max = 0\ntls_groups = \"P-256:X25519\"\n[stream]\nkeepalive = 20\n"
      "coalesce = true\naccess_log = true\n"
      "[limits]\nstreams_per_admin = 2\n[reads]\nprompt_cache_seconds = 5\n"
      "[database_pool]\nconnections = 5\nidle_timeout = 9\n");
  ASSERT_TRUE(set) << set.Err().Text();
  config::ProviderConfig want{2, 3, 4, 1, 0};
  want.TLSGroups = "P-256:X25519";
  EXPECT_EQ(set->Provider, want);
  EXPECT_EQ(set->Stream, (config::StreamConfig{20, true, true}));
  EXPECT_EQ(set->Limits.StreamsPerAdmin, 2);
  EXPECT_EQ(set->Reads.PromptCacheSeconds, 5);
  EXPECT_EQ(set->DatabasePool, (config::DatabasePoolConfig{5, 9}));
  auto some = config::parseConfigString("[provider]\nattempts = 5\n");
  ASSERT_TRUE(some);
  EXPECT_EQ(some->Provider, (config::ProviderConfig{10, 120, 300, 5, 10}));

  struct Case {
    const char* text;
    const char* expect;
  } bad[] = {
      {"[provider]\nattempts = 0\n", "line 2 (last key \"provider.attempts\"): must be at least 1"},
      {"[provider]\nhead_timeout = 0\n", "provider.head_timeout"},
      {"[provider]\nidle_timeout = \"5m\"\n", "incompatible types"},
      {"[provider]\ntls_groups = [\"X25519\"]\n", "provider.tls_groups"},
      {"[stream]\nkeepalive = -1\n", "stream.keepalive"},
      {"[stream]\ncoalesce = 1\n", "destination has type bool"},
      {"[stream]\naccess_log = \"yes\"\n", "destination has type bool"},
      {"[limits]\nstreams_per_admin = -2\n", "limits.streams_per_admin"},
      {"[reads]\nprompt_cache_seconds = -1\n", "reads.prompt_cache_seconds"},
      // One connection would leave the reads none beside the one kept for the usage rows.
      {"[database_pool]\nconnections = 1\n",
       "line 2 (last key \"database_pool.connections\"): must be 0 or at least 2"},
      {"[database_pool]\nconnections = -3\n", "database_pool.connections"},
      {"[database_pool]\nidle_timeout = 0\n", "database_pool.idle_timeout"},
      {"provider = 3\n", "incompatible types"},
  };
  for (const Case& c : bad) {
    auto got = config::parseConfigString(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_NE(got.Err().Text().find(c.expect), std::string::npos) << got.Err().Text();
  }
  // The installer's file never has them.
  const std::string written = config::encodeConfig(*set);
  for (const char* name : {"provider", "stream", "limits", "reads", "keepalive", "access_log",
                           "tls_groups", "database_pool"}) {
    EXPECT_EQ(written.find(name), std::string::npos) << name;
  }
}

// What no setting reads is named with its line, so that a misspelt key does not pass in
// silence; what a setting reads, in any letter case, is not.
TEST(ParseConfigText, UnknownKeysAndSections) {
  using U = config::UnknownKey;
  struct Case {
    const char* name;
    const char* text;
    std::vector<U> want;
  } cases[] = {
      {"every key known", "[server]\nHost = \"a\"\nport = 1\n[Stream]\ncoalesce = true\n", {}},
      {"a misspelt key", "[server]\nport = 1\nhots = \"a\"\n", {{"server.hots", 3, false}}},
      {"a section of its own", "[nosuch]\nx = 1\n[server]\nport = 1\n", {{"nosuch", 1, true}}},
      {"a key outside any section", "timeout = 5\n[server]\nport = 1\n", {{"timeout", 1, false}}},
      {"the loser of two spellings",
       "[server]\nHOST = \"a\"\nhost = \"b\"\n",
       {{"server.HOST", 2, false}}},
      {"a table inside a section",
       "[database]\nname = \"x\"\n[database.extra]\ny = 1\n",
       {{"database.extra", 3, false}}},
      {"in file order",
       "[stream]\nkeepalve = 1\n[provider]\nretries = 2\nattempts = 2\n[zzz]\n",
       {{"stream.keepalve", 2, false}, {"provider.retries", 4, false}, {"zzz", 6, true}}},
  };
  for (const Case& c : cases) {
    std::vector<U> got = {{"left over from before", 0, false}};
    auto cfg = config::parseConfigText(c.text, "halvane.toml", &got);
    ASSERT_TRUE(cfg) << c.name << ": " << cfg.Err().Text();
    EXPECT_EQ(got, c.want) << c.name;
  }
}
