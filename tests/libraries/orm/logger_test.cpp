/*
 * Checks how log entries are built: first how bound values are written into a statement's text,
 * then which calls to Trace produce an entry and how that entry is laid out. The logger hands a
 * finished entry to a sink callback, and the tests point that sink at a vector of strings they can
 * inspect. Elapsed times, row counts and errors are passed in as plain arguments, so slow
 * statements and failures are tested with no database and no waiting.
 */
#include "orm/logger.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace {

using namespace std::chrono_literals;

// The sink keeps a pointer to this object, so it must outlive the logger it hands out and must not
// be moved in between. The tests declare it before the logger for that reason.
struct Captured {
  std::vector<std::string> entries;
  orm::Logger logger(orm::LogLevel level, std::chrono::nanoseconds slow = 200ms) {
    // False keeps colour codes out, so entries can be matched as plain text. The sink copies its
    // view into a string because a view does not keep the text alive.
    return orm::Logger(orm::LoggerConfig{level, slow, false,
                                         [this](std::string_view e) { entries.emplace_back(e); }});
  }
};

TEST(WriteInValues, WritesEachArgumentAtItsPlaceholder) {
  struct Case {
    const char* sql;
    std::vector<orm::Value> args;
    const char* expected;
  };
  // Numbers are written bare, strings in single quotes and an empty Value as NULL.
  const Case cases[] = {
      {"SELECT * FROM `t` WHERE a = ? AND b = ?",
       {orm::Value(std::int64_t{-5}), orm::Value(std::string("x"))},
       "SELECT * FROM `t` WHERE a = -5 AND b = 'x'"},
      {"UPDATE `t` SET `v`=? WHERE id > ?",
       {orm::Value(), orm::Value(std::uint64_t{0})},
       "UPDATE `t` SET `v`=NULL WHERE id > 0"},
      // Quotes, backslashes and line breaks cannot end the literal or the entry's line.
      {"SELECT ?",
       {orm::Value(std::string("it's\\ a\nnew\rline\x01"))},
       "SELECT 'it\\'s\\\\ a\\nnew\\rline\\x01'"},
      // A "?" inside quotes or backquotes is no placeholder.
      {"SELECT '?', `a?b`, \"?\", ? FROM `t`",
       {orm::Value(1.5)},
       "SELECT '?', `a?b`, \"?\", 1.5 FROM `t`"},
      {"SELECT 'a\\'?', ?", {orm::Value(std::string("z"))}, "SELECT 'a\\'?', 'z'"},
      // More placeholders than values: the rest stay as they are.
      {"SELECT ?, ?", {orm::Value(std::int64_t{1})}, "SELECT 1, ?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(orm::WriteInValues(c.sql, c.args), c.expected);
  }
}

TEST(Logger, LevelsDecideWhatIsWritten) {
  const common::Error none;
  const common::Error failed("Error 1146 (42S02): Table 'x' doesn't exist");
  struct Case {
    orm::LogLevel level;
    std::chrono::nanoseconds elapsed;
    bool fails;
    const char* expected_tag;  // nullptr: nothing written
  };
  // Against the default threshold of 200ms, 1ms is fast and 250ms is slow. Warn writes failures
  // and slow statements, Info adds the fast ones, Error keeps failures alone and Silent drops even
  // those.
  const Case cases[] = {
      {orm::LogLevel::Warn, 1ms, false, nullptr},
      {orm::LogLevel::Warn, 1ms, true, "Error 1146"},
      {orm::LogLevel::Warn, 250ms, false, "SLOW SQL >= 200.000ms"},
      {orm::LogLevel::Info, 1ms, false, ""},
      {orm::LogLevel::Info, 250ms, false, "SLOW SQL >= 200.000ms"},
      {orm::LogLevel::Error, 250ms, false, nullptr},
      {orm::LogLevel::Error, 1ms, true, "Error 1146"},
      {orm::LogLevel::Silent, 1ms, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    Captured cap;
    auto logger = cap.logger(c.level);
    logger.Trace(std::source_location::current(), c.elapsed, "SELECT ?",
                 {orm::Value(std::int64_t{7})}, std::uint64_t{1}, c.fails ? failed : none);
    if (c.expected_tag == nullptr) {
      EXPECT_TRUE(cap.entries.empty());
      continue;
    }
    ASSERT_EQ(cap.entries.size(), 1u);
    const std::string& e = cap.entries[0];
    EXPECT_NE(e.find(c.expected_tag), std::string::npos) << e;
    EXPECT_NE(e.find("SELECT 7"), std::string::npos) << e;
    EXPECT_NE(e.find("logger_test.cpp:"), std::string::npos) << e;
  }
}

TEST(Logger, EntryLayout) {
  Captured cap;
  auto logger = cap.logger(orm::LogLevel::Info);
  // 1234567ns is 1.234567ms, which rounds to the 1.235ms in the layout below. With no row count
  // the entry shows a dash.
  logger.Trace(std::source_location::current(), 1234567ns, "UPDATE `t` SET `a`=?", {orm::Value()},
               std::nullopt, common::Error());
  logger.Trace(std::source_location::current(), 2ms, "SELECT 1", {}, std::uint64_t{3},
               common::Error());
  ASSERT_EQ(cap.entries.size(), 2u);
  const std::regex layout(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \S+logger_test\.cpp:\d+\n\[1\.235ms\] \[rows:-\] UPDATE `t` SET `a`=NULL\n)");
  // regex_match must cover the whole entry, so an extra line or a missing final newline fails
  // here.
  EXPECT_TRUE(std::regex_match(cap.entries[0], layout)) << cap.entries[0];
  EXPECT_NE(cap.entries[1].find("[2.000ms] [rows:3] SELECT 1\n"), std::string::npos);
}

TEST(Logger, ZeroThresholdTurnsTheSlowMarkOff) {
  Captured cap;
  // Ten seconds would pass any real threshold, so silence shows that zero means "no threshold" and
  // not "everything is slow".
  auto logger = cap.logger(orm::LogLevel::Warn, 0ns);
  logger.Trace(std::source_location::current(), 10s, "SELECT 1", {}, std::uint64_t{1},
               common::Error());
  EXPECT_TRUE(cap.entries.empty());
}

TEST(Logger, ColoursOnlyWhenAsked) {
  std::vector<std::string> entries;
  orm::Logger logger(orm::LoggerConfig{orm::LogLevel::Warn, 200ms, true,
                                       [&](std::string_view e) { entries.emplace_back(e); }});
  logger.Error(std::source_location::current(), "boom");
  ASSERT_EQ(entries.size(), 1u);
  // The escape character followed by a bracket begins a terminal colour sequence.
  EXPECT_NE(entries[0].find("\033["), std::string::npos);
  EXPECT_NE(entries[0].find("boom"), std::string::npos);
}

}  // namespace
