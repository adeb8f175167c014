/*
 * Pins down the modes the log file is created with and the exact text an entry is written as. The
 * file test runs as one sequence, since ReopenLogFile takes no path and depends on the open before
 * it. The text tests compare whole strings, so a changed escape, space or field order fails them.
 */
#include "global/log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

// The mask drops the file type bits, leaving permissions alone. A failed stat is recorded, and the
// zeroed struct then gives mode 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// The log holds the installer's one-time address: one the service creates is not for every
// local user, even under a umask that would allow it (a start by hand); one an operator made
// keeps its mode, and so does a log opened again after a rotation moved the old one away.
TEST(LogFile, CreatedForItsUserAndGroupOnly) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("hvn-log-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Under this umask a file asked for with 0666 would come out as 0644, so 0640 below has to come
  // from the log code. The umask belongs to the whole process, hence the restore.
  const mode_t old_mask = ::umask(022);
  const std::string fresh = (dir / "fresh.log").string();
  ASSERT_TRUE(global::OpenLogFile(fresh));
  EXPECT_EQ(modeOf(fresh), 0640u);
  // With the path now vacant, the reopen must create the file anew.
  std::filesystem::rename(fresh, dir / "fresh.log.1");
  ASSERT_TRUE(global::ReopenLogFile());
  EXPECT_EQ(modeOf(fresh), 0640u);
  const std::string made = (dir / "made.log").string();
  std::ofstream(made) << "";
  ::chmod(made.c_str(), 0644);
  ASSERT_TRUE(global::OpenLogFile(made));
  EXPECT_EQ(modeOf(made), 0644u);
  ::umask(old_mask);
  std::filesystem::remove_all(dir);
}

TEST(QuoteValue, BareOrQuoted) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"info", "info"},
      {"a-b.c_d/e@f^g+h", "a-b.c_d/e@f^g+h"},
      {"2026-12-17T02:20:15Z", "\"2026-12-17T02:20:15Z\""},
      {"[配置文件解析错误]", "\"[配置文件解析错误]\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"a\nb\tc\rd", "\"a\\nb\\tc\\rd\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"bad\xff", "\"bad\\xff\""},
      {"zero\u200bwidth", "\"zero\\u200bwidth\""},
      {"a b", "\"a b\""},
  };
  for (const Case& c : cases) EXPECT_EQ(global::QuoteValue(c.in), c.out) << c.in;
}

// The time is quoted by need too: its colons force quotes, while a plain "t" stays bare.
TEST(FormatEntry, PairsInOrderAndEmptyMessageLeftOut) {
  EXPECT_EQ(global::FormatEntry("2026-01-02T03:04:05+08:00", global::Level::Error, "[boom]"),
            "time=\"2026-01-02T03:04:05+08:00\" level=error msg=\"[boom]\"");
  EXPECT_EQ(global::FormatEntry("2026-01-02T03:04:05Z", global::Level::Warning, ""),
            "time=\"2026-01-02T03:04:05Z\" level=warning");
  EXPECT_EQ(global::FormatEntry("t", global::Level::Fatal, "x"), "time=t level=fatal msg=x");
}

TEST(Bracket, ValuesJoinedInBrackets) {
  EXPECT_EQ(global::Bracket(), "[]");
  EXPECT_EQ(global::Bracket(common::Error("配置文件解析错误")), "[配置文件解析错误]");
  EXPECT_EQ(global::Bracket("WWW服务：0.0.0.0:8087"), "[WWW服务：0.0.0.0:8087]");
  EXPECT_EQ(global::Bracket("a", 42, std::string("b")), "[a 42 b]");
}

TEST(FormatV, FirstVerbTakesTheList) {
  EXPECT_EQ(global::FormatV("获取模型失败: %v", "[record not found]"),
            "获取模型失败: [record not found]");
  EXPECT_EQ(global::FormatV("缓冲失败: %v. 关闭HTTP连接.\n", "[x]"),
            "缓冲失败: [x]. 关闭HTTP连接.\n");
  // "%%" becomes one percent sign without using up the list; the second "%v" stays as written.
  EXPECT_EQ(global::FormatV("100%% %v %v", "[a]"), "100% [a] %v");
}

}  // namespace
