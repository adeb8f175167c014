/*
 * Tests loading and saving the configuration with real files in temporary folders. A missing file
 * must give the defaults, an unreadable or wrongly typed one a parse error, and a saved one must
 * match byte for byte and read back equal. The last test takes the write right from the folder to
 * see what a failed save leaves behind.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/http.hpp"

namespace {

using testsupport::MakeTempDir;
using testsupport::ReadFile;
using testsupport::WriteFile;

config::Config defaults() {
  config::Config c;
  c.Server = {"0.0.0.0", 8087};
  c.Database = {"localhost", "", "", "", "hvn_", "utf8"};
  return c;
}

TEST(LoadConfig, MissingFileGivesDefaultsAndCreatesNothing) {
  std::string dir = MakeTempDir();
  std::string path = dir + "/halvane.toml";
  auto loaded = config::LoadConfig(path);
  ASSERT_TRUE(loaded) << loaded.Err().Text();
  EXPECT_EQ(*loaded, defaults());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(LoadConfig, UnreadableOrInvalidFileIsAParseError) {
  std::string dir = MakeTempDir();
  WriteFile(dir + "/bad.toml", "[server]\nport = \"8087\"\n");
  // The folder's own path serves as a file that cannot be read. Both failures must give the same
  // general text, whatever the cause.
  for (const std::string& path : {dir, dir + "/bad.toml"}) {
    auto loaded = config::LoadConfig(path);
    ASSERT_FALSE(loaded) << path;
    EXPECT_TRUE(loaded.Err().Is(common::Errc::kParse));
    EXPECT_EQ(loaded.Err().Text(), "配置文件解析错误");
  }
}

TEST(ConfigToFile, WritesTheExactFormAndReadsBack) {
  std::string dir = MakeTempDir();
  std::string path = dir + "/halvane.toml";
  config::Config c;
  c.Server = {"0.0.0.0", 8087};
  c.Database = {"localhost", "Halvane", "root", "", "hvn_", "utf8"};
  // The returned error is true when something went wrong, so ASSERT_FALSE here demands success.
  ASSERT_FALSE(config::ConfigToFile(c, path));
  EXPECT_EQ(ReadFile(path),
            "[server]\n  host = \"0.0.0.0\"\n  port = 8087\n\n[database]\n  host = \"localhost\"\n"
            "  name = \"Halvane\"\n  user = \"root\"\n  pwd = \"\"\n  prefix = \"hvn_\"\n"
            "  language = \"utf8\"\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Quotes, backslashes, control characters and Chinese text survive the round trip.
  c.Server.Port = -3;
  c.Database.Pwd = "p\"a\\s\ns\t\x01\x7f#@&+/";
  c.Database.Name = "站点数据库";
  WriteFile(path, "# hand-written\n[server]\nport = 1\n");
  ASSERT_FALSE(config::ConfigToFile(c, path));
  // Saving replaces the content and does not merge with it, so hand-written comments are lost.
  EXPECT_EQ(ReadFile(path).find("hand-written"), std::string::npos);
  auto back = config::parseConfigFile(path);
  ASSERT_TRUE(back) << back.Err().Text();
  EXPECT_EQ(*back, c);
}

TEST(ConfigToFile, AFailedWriteLeavesTheOldFileWhole) {
  config::Config c;
  EXPECT_TRUE(config::ConfigToFile(c, MakeTempDir() + "/missing/dir/halvane.toml"));

  // The folder takes no new file: the old one stays as it was, and nothing is left behind.
  std::string dir = MakeTempDir();
  std::string path = dir + "/halvane.toml";
  WriteFile(path, "[server]\nport = 1\n");
  ::chmod(path.c_str(), 0644);
  // Without the write right no file can be created in the folder, though the old file itself stays
  // writable: writing in place would succeed and change it.
  ASSERT_EQ(::chmod(dir.c_str(), 0500), 0);
  common::Error err = config::ConfigToFile(c, path);
  ::chmod(dir.c_str(), 0700);
  if (::geteuid() != 0) {  // root writes anyway
    EXPECT_TRUE(err);
    EXPECT_EQ(ReadFile(path), "[server]\nport = 1\n");
  }
  // A successful write replaces the file whole, with the owner's rights alone.
  ASSERT_FALSE(config::ConfigToFile(c, path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Counts what the folder holds: a temporary file left by either save would make it two.
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) files += entry.exists();
  EXPECT_EQ(files, 1u);
}

}  // namespace
