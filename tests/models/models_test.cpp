/*
 * Tests the life of the store's session: opening under a table prefix, loading the cookie key and
 * the AI key from the sysconfig table, replacing one session by another, and closing. A failure to
 * connect leaves the former session in place, while a failure to read a key is reported with the
 * new session already open. The tests create their own databases and mostly open them through the
 * fixture, which passes on the prefix set in it. Later tests cover the statement log's level,
 * table names, reads of single sysconfig rows, and readers that run while another thread reopens.
 */
#include "models/models.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <regex>
#include <thread>

#include "db/testdb.hpp"
#include "models/model_test_support.hpp"

namespace {

using modeltest::TestName;

// Opens nothing beforehand, because these tests need to see the session before its first opening
// or choose the prefix themselves. TearDown may follow a close made in the test body, as closing
// twice is no error.
class InitModelsTest : public modeltest::StoreTest {
 protected:
  void TearDown() override { EXPECT_FALSE(store.session.Close()); }
};

TEST_F(InitModelsTest, OpensTheSessionAndLoadsBothKeys) {
  testdb::Database db(TestName());
  ASSERT_FALSE(db.Err()) << db.Err().Text();
  EXPECT_FALSE(store.session.HasDB());
  auto err = Open(db.Dsn());
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(store.session.HasDB());
  EXPECT_NE(store.session.DB(), nullptr);
  EXPECT_EQ(store.session.SiteCookieKey(), "CkE9xYv2qLm3");
  EXPECT_EQ(store.session.SiteAIKey(), "site-ai-key-7f3a9c");

  // Closing keeps the keys; a second close does nothing.
  EXPECT_FALSE(store.session.Close());
  EXPECT_FALSE(store.session.HasDB());
  EXPECT_EQ(store.session.SiteAIKey(), "site-ai-key-7f3a9c");
  EXPECT_FALSE(store.session.Close());
  EXPECT_FALSE(store.session.HasDB());
}

TEST_F(InitModelsTest, ReadsTheKeysUnderThePrefixInForce) {
  struct Case {
    std::string tables;   // prefix of the database's tables
    std::string current;  // prefix of the current configuration
    const char* override_prefix;
    std::string_view expected;  // empty: success
  };
  // In the third case the tables are called site_ but the session looks under hvn_, so no key can
  // be read. The fourth has the same tables and the same fixture prefix, and succeeds because the
  // prefix handed to Open directly takes precedence. The last is the reverse: the fixture prefix
  // would fit, and the override leads away from it.
  const Case cases[] = {
      {"site_", "site_", nullptr, ""},
      {"", "", nullptr, ""},
      {"site_", "hvn_", nullptr, models::kSysconfigFailedText},
      // An installation reads with the prefix of its form.
      {"site_", "hvn_", "site_", ""},
      {"hvn_", "hvn_", "other_", models::kSysconfigFailedText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tables + " / " + c.current);
    testdb::Database db(TestName(), testdb::Options{c.tables, true});
    ASSERT_FALSE(db.Err()) << db.Err().Text();
    SetPrefix(c.current);
    // The fixture's Open always passes its own prefix, so an override has to go to the session
    // directly.
    auto err = c.override_prefix != nullptr ? store.session.Open(db.Dsn(), c.override_prefix)
                                            : Open(db.Dsn());
    EXPECT_EQ(err.Text(), c.expected);
    // A key that cannot be read leaves the session open all the same.
    EXPECT_TRUE(store.session.HasDB());
    EXPECT_FALSE(store.session.Close());
  }
}

TEST_F(InitModelsTest, KeyRowsDecideTheOutcome) {
  struct Case {
    const char* setup;
    std::string_view expected;
    const char* cookie;  // expected SiteCookieKey afterwards
    const char* ai_key;  // expected SiteAIKey afterwards
  };
  const Case cases[] = {
      // Of two rows of one name the one with the greatest aid wins.
      {"INSERT INTO `hvn_sysconfig` VALUES (7, 'cfg_ai_apikey', '', 8, 'string', 'newer'),"
       " (0, 'cfg_ai_apikey', '', 8, 'string', 'older')",
       "", "CkE9xYv2qLm3", "newer"},
      // An empty value is a value.
      {"UPDATE `hvn_sysconfig` SET `value` = '' WHERE `varname` = 'cfg_ai_apikey'", "",
       "CkE9xYv2qLm3", ""},
      {"UPDATE `hvn_sysconfig` SET `value` = NULL WHERE `varname` = 'cfg_cookie_encode'", "", "",
       "site-ai-key-7f3a9c"},
      // Without the AI key the cookie key is already taken, the AI key keeps its value.
      {"DELETE FROM `hvn_sysconfig` WHERE `varname` = 'cfg_ai_apikey';"
       "UPDATE `hvn_sysconfig` SET `value` = 'cookie-2' WHERE `varname` = 'cfg_cookie_encode'",
       models::kAIKeyMissingText, "cookie-2", "<unchanged>"},
      // Without the cookie key neither key changes.
      {"DELETE FROM `hvn_sysconfig` WHERE `varname` = 'cfg_cookie_encode';"
       "UPDATE `hvn_sysconfig` SET `value` = 'ai-2' WHERE `varname` = 'cfg_ai_apikey'",
       models::kSysconfigFailedText, "<unchanged>", "<unchanged>"},
      {"DROP TABLE `hvn_sysconfig`", models::kSysconfigFailedText, "<unchanged>", "<unchanged>"},
      // Four-byte characters arrive whole over a connection the name asks as utf8.
      {"UPDATE `hvn_sysconfig` SET `value` = 'key-🔑-𠀀' WHERE `varname` = 'cfg_ai_apikey'", "",
       "CkE9xYv2qLm3", "key-🔑-𠀀"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    testdb::Database db(TestName());
    ASSERT_FALSE(db.Err()) << db.Err().Text();
    // The change is made before the session opens, since the keys are loaded during Open and not
    // when they are asked for.
    ASSERT_FALSE(db.Exec(c.setup));
    // Known values before the call, so that "unchanged" can be seen.
    testdb::Database before(TestName());
    // Each row's value becomes its own name with old- in front, for example old-cfg_cookie_encode.
    // A key that survives the next Open therefore shows both that it is the former value and which
    // row it came from.
    ASSERT_FALSE(before.Exec("UPDATE `hvn_sysconfig` SET `value` = CONCAT('old-', `varname`)"));
    ASSERT_FALSE(Open(before.Dsn()));

    // This opens over a session that is already open, so the keys of the first database are in
    // place when the second one's are read. The cookie key is taken before the AI key is looked
    // up, which is why a missing AI row can still leave a new cookie key behind.
    auto err = Open(db.Dsn());
    EXPECT_EQ(err.Text(), c.expected);
    EXPECT_TRUE(store.session.HasDB());
    EXPECT_EQ(store.session.SiteCookieKey(),
              std::string_view(c.cookie) == "<unchanged>" ? "old-cfg_cookie_encode" : c.cookie);
    EXPECT_EQ(store.session.SiteAIKey(),
              std::string_view(c.ai_key) == "<unchanged>" ? "old-cfg_ai_apikey" : c.ai_key);
    // Closed inside the loop, while both databases of this case still exist.
    EXPECT_FALSE(store.session.Close());
  }
}

TEST_F(InitModelsTest, AFailedOpenLeavesTheSessionAsItWas) {
  testdb::Database db(TestName());
  ASSERT_FALSE(db.Err()) << db.Err().Text();
  // A wrong password, a port where no server is expected, an unknown database and a string that is
  // no DSN at all. The caller gets the same text for each of them; the details go to the log only.
  const std::string bad[] = {
      "root:wrong@tcp(" + testdb::HostPort() + ")/" + db.Name(),
      "root:@tcp(127.0.0.1:1)/" + db.Name(),
      "root:@tcp(" + testdb::HostPort() + ")/no_such_database",
      "no slash at all",
  };
  for (const auto& dsn : bad) {
    SCOPED_TRACE(dsn);
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    // Both streams are captured around this one call, because the failure is reported on each of
    // them in a different form.
    auto err = Open(dsn);
    std::string err_out = ::testing::internal::GetCapturedStderr();
    std::string std_out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(err.Text(), models::kConnectFailedText);
    EXPECT_FALSE(store.session.HasDB());
    // The underlying error: one line on standard error with the date and time in front,
    // and an error entry in the statement log.
    EXPECT_TRUE(std::regex_match(err_out, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \S.*\n)")))
        << err_out;
    EXPECT_NE(std_out.find("failed to initialize database"), std::string::npos) << std_out;
  }

  // From here on there is a session to lose. The pointer is kept so that the failed Open below can
  // be shown to leave the very same session in place, not an equal one.
  ASSERT_FALSE(Open(db.Dsn()));
  auto open = store.session.DB();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Open("root:wrong@tcp(" + testdb::HostPort() + ")/x").Text(),
            models::kConnectFailedText);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(store.session.DB(), open);
}

TEST_F(InitModelsTest, ASecondOpenReplacesTheSessionWithoutBreakingItsHolders) {
  testdb::Database first(TestName());
  testdb::Database second(TestName());
  ASSERT_FALSE(first.Err() || second.Err());
  ASSERT_FALSE(
      second.Exec("UPDATE `hvn_sysconfig` SET `value` = 'second' "
                  "WHERE `varname` = 'cfg_ai_apikey'"));
  ASSERT_FALSE(Open(first.Dsn()));
  // DB() hands out shared ownership, so this copy keeps the first session alive after the store
  // has moved on to the second.
  auto held = store.session.DB();
  ASSERT_FALSE(Open(second.Dsn()));
  EXPECT_NE(store.session.DB(), held);
  EXPECT_EQ(store.session.SiteAIKey(), "second");
  // The caller that still holds the first session finishes its work on it.
  auto row = held->First<models::Sysconfig>(orm::Where("varname = ?", "cfg_ai_apikey"));
  ASSERT_TRUE(row) << row.Err().Text();
  // The value is that of the first database; the second holds another one in this row, so the held
  // session still talks to the database it was opened on.
  EXPECT_EQ(row->Value, "site-ai-key-7f3a9c");
}

TEST(StatementLogLevel, OnlyTheExactValueDevTurnsOnInfo) {
  struct Case {
    const char* value;  // nullptr: unset
    orm::LogLevel level;
  };
  // Upper case, a trailing space and a longer word with the same start all count as not set, so
  // the value is neither folded, trimmed nor matched by its beginning.
  const Case cases[] = {{"dev", orm::LogLevel::Info},   {"DEV", orm::LogLevel::Warn},
                        {"dev ", orm::LogLevel::Warn},  {"", orm::LogLevel::Warn},
                        {"devel", orm::LogLevel::Warn}, {nullptr, orm::LogLevel::Warn}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    // A null pointer cannot be passed to setenv, so the unset case removes the variable instead.
    // As this case comes last, the loop ends with the variable gone from the process, which the
    // other tests share.
    if (c.value == nullptr) {
      ::unsetenv("RVENV");
    } else {
      ::setenv("RVENV", c.value, 1);
    }
    EXPECT_EQ(models::StatementLogLevel(), c.level);
  }
  testdb::Database db(TestName());
  ASSERT_FALSE(db.Err()) << db.Err().Text();
  models::Store store;
  ::setenv("RVENV", "dev", 1);
  ::testing::internal::CaptureStdout();
  // The variable has to be set before this call, because Open decides the level.
  ASSERT_FALSE(store.session.Open(db.Dsn(), "hvn_"));
  std::string out = ::testing::internal::GetCapturedStdout();
  ::unsetenv("RVENV");
  // The variable is already gone again here, yet the level is still Info: a session keeps the
  // level it was opened with.
  EXPECT_EQ(store.session.DB()->Log().Level(), orm::LogLevel::Info);
  // Descending aid is what lets the row with the greatest aid win when a name occurs twice. The
  // second mention of aid orders nothing further, since the first has already settled it. The
  // statement appears with its argument filled in.
  EXPECT_NE(out.find("`hvn_sysconfig` WHERE varname = 'cfg_ai_apikey' ORDER BY "
                     "`hvn_sysconfig`.`aid` DESC,`hvn_sysconfig`.`aid` LIMIT 1"),
            std::string::npos)
      << out;
  // This test has no fixture to close its store.
  EXPECT_FALSE(store.session.Close());
}

// The session names every table by the prefix in force when it opened; the system
// variables of a prefix without tables cannot be read, but the session is open.
TEST_F(InitModelsTest, TablesAreThePrefixFollowedByTheBaseName) {
  testdb::Database db(TestName());
  ASSERT_FALSE(db.Err()) << db.Err().Text();
  struct Case {
    const char* prefix;
    std::vector<std::string> names;  // Sysconfig, AI, AIModel, AIPrompt, AILog, Archives,
                                     // Arctype, Channeltype
  };
  // One database serves all three cases, as a table's name is put together from the prefix without
  // the table having to exist. The lists are compared by position, so their order must match that
  // of the calls below.
  const Case cases[] = {
      {"hvn_",
       {"hvn_sysconfig", "hvn_ai", "hvn_ai_model", "hvn_ai_prompt", "hvn_ai_log", "hvn_archives",
        "hvn_arctype", "hvn_channeltype"}},
      {"site_",
       {"site_sysconfig", "site_ai", "site_ai_model", "site_ai_prompt", "site_ai_log",
        "site_archives", "site_arctype", "site_channeltype"}},
      {"",
       {"sysconfig", "ai", "ai_model", "ai_prompt", "ai_log", "archives", "arctype",
        "channeltype"}},
  };
  for (const Case& c : cases) {
    SetPrefix(c.prefix);
    (void)Open(db.Dsn());
    // Open replaces the session on each turn, so the pointer must be fetched anew; one kept from
    // the turn before would still answer with the old prefix.
    auto session = store.session.DB();
    ASSERT_NE(session, nullptr);
    std::vector<std::string> names = {
        session->TableName<models::Sysconfig>(), session->TableName<models::AI>(),
        session->TableName<models::AIModel>(),   session->TableName<models::AIPrompt>(),
        session->TableName<models::AILog>(),     session->TableName<models::Archives>(),
        session->TableName<models::Arctype>(),   session->TableName<models::Channeltype>()};
    EXPECT_EQ(names, c.names);
  }
}

class SysconfigTest : public modeltest::SiteTest {};

TEST_F(SysconfigTest, GetOne) {
  // A second row named cfg_webname, with a greater aid than the existing one, gives the order
  // something to decide.
  ASSERT_FALSE(
      db_.Exec("INSERT INTO `hvn_sysconfig` VALUES (9, 'cfg_webname', '', 1, 'string', "
               "'second name')"));
  struct Case {
    std::string condition;
    std::vector<orm::Value> args;
    std::optional<orm::Order> order;
    std::string value;  // "!" + error text when it fails
  };
  // Without an order the greatest aid wins, which is the row added above; any order given replaces
  // that rule, as the next two cases show by finding the older row. An argument with quotes in it
  // is compared as a single value and matches nothing. A column to order by must be one of the
  // table's own, otherwise the read fails and names it.
  const std::vector<Case> cases = {
      {"varname = ?", {orm::Value(std::string("cfg_webname"))}, {}, "second name"},
      {"varname = ?", {orm::Value(std::string("cfg_webname"))}, orm::Asc("aid"), "演示站点"},
      {"varname = ?", {orm::Value(std::string("cfg_webname"))}, orm::Desc("info"), "演示站点"},
      {"varname = ? AND groupid = ?",
       {orm::Value(std::string("cfg_ai_apikey")), orm::Value(std::int64_t{8})},
       {},
       "site-ai-key-7f3a9c"},
      {"varname = ?", {orm::Value(std::string("nothing"))}, {}, "!record not found"},
      {"varname = ?", {orm::Value(std::string("' OR ''='"))}, {}, "!record not found"},
      {"varname = ?",
       {orm::Value(std::string("cfg_webname"))},
       orm::Desc("aid; DROP TABLE x"),
       "!no column aid; DROP TABLE x to order hvn_sysconfig by"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.condition + " " + (c.order ? c.order->column : ""));
    auto row = store.session.SysconfigGetOne(c.condition, c.args, c.order);
    if (c.value.starts_with("!")) {
      ASSERT_FALSE(row);
      // The marker is cut off before comparing, so "!record not found" expects the text "record
      // not found".
      EXPECT_EQ(row.Err().Text(), c.value.substr(1));
    } else {
      ASSERT_TRUE(row) << row.Err().Text();
      EXPECT_EQ(row->Value, c.value);
    }
  }
  // After closing, a read returns an error of its own kind, which callers can tell from a row that
  // was not found.
  ASSERT_FALSE(store.session.Close());
  auto closed = store.session.SysconfigGetOne("varname = ?", {orm::Value(std::string("x"))});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.Err().Text(), models::kNoSessionText);
}

// Readers of the keys and the session see a whole old or a whole new value while another
// thread opens sessions with other keys.
TEST_F(InitModelsTest, KeysArePublishedWhole) {
  testdb::Database a(TestName());
  testdb::Database b(TestName());
  ASSERT_FALSE(a.Err() || b.Err());
  // The keys differ in length as well as in letter, so a value mixed from both, or one cut short,
  // equals neither of them.
  const std::string key_a(64, 'a');
  const std::string key_b(80, 'b');
  // Without a WHERE clause every row gets the value, so the cookie key and the AI key of one
  // database are equal and the readers can check both against the same two strings.
  ASSERT_FALSE(a.Exec("UPDATE `hvn_sysconfig` SET `value` = '" + key_a + "'"));
  ASSERT_FALSE(b.Exec("UPDATE `hvn_sysconfig` SET `value` = '" + key_b + "'"));
  ASSERT_FALSE(Open(a.Dsn()));

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  readers.reserve(3);
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        std::string ai = store.session.SiteAIKey();
        std::string cookie = store.session.SiteCookieKey();
        // Each key is checked by itself. The two are fetched by separate calls, and an Open may
        // fall between them, so one from each database is a valid outcome.
        if ((ai != key_a && ai != key_b) || (cookie != key_a && cookie != key_b)) {
          ++torn;
        }
        // The pointer is held for the length of the call, so the session stays alive even if the
        // other thread replaces it in the meantime.
        if (auto db = store.session.DB()) {
          (void)db->Closed();
        }
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    // EXPECT and not ASSERT: leaving the function here would destroy the reader threads unjoined,
    // which ends the process. Even turns open b and odd turns a, so the last, turn 19, leaves a's
    // keys in force for the final check.
    EXPECT_FALSE(Open(i % 2 == 0 ? b.Dsn() : a.Dsn()));
  }
  // Must come before the joins, as the readers loop until they see it.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(store.session.SiteAIKey(), key_a);
}

}  // namespace
