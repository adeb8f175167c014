/*
 * Loads the service's settings from a TOML file and writes them back. Loading reads the whole file
 * into memory, hands the text to the parser and logs the keys no setting used; a missing file is
 * replaced by the built-in text above the functions. Saving encodes the settings and swaps the
 * finished file into place, so a reader meets either the old content or the new.
 */
#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config/parse.hpp"
#include "global/log.hpp"
#include "helpers/files.hpp"

namespace config {
namespace {

constexpr std::string_view kUnknownKeyText = "配置文件中的未知设置项，已忽略";
constexpr std::string_view kUnknownSectionText = "配置文件中的未知配置节，已忽略";

// Used whole when the configuration file does not exist.
constexpr std::string_view kDefaults =
    R"(# Where the HTTP application listens; an empty host means all interfaces.
[server]
host = "0.0.0.0"
port = 8087

# The site's MySQL database. With no name the service starts in installer mode.
[database]
host = "localhost"
name = ""
user = ""
pwd = ""
prefix = "hvn_"   # prefix of every table name
language = "utf8" # kept for the site; the connection character set is fixed
)";

}  // namespace

common::Result<Config> parseConfigFile(const std::string& path, std::vector<UnknownKey>* unknown) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::Error("open " + path + ": " + std::strerror(errno));
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // The message is built before close, which may overwrite errno.
      std::string err = "read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return common::Error(err);
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parseConfigText(text, path, unknown);
}

common::Result<Config> LoadConfig(const std::string& path) {
  std::vector<UnknownKey> unknown;
  // The defaults path leaves the unknown list empty, so only a real file can cause warnings below.
  common::Result<Config> cfg =
      helpers::Exists(path) ? parseConfigFile(path, &unknown) : parseConfigString(kDefaults);
  if (!cfg) {
    // The detailed cause goes to the log only; the caller gets the fixed text, even when the file
    // could not be opened.
    global::ErrorLog(cfg.Err());
    return common::Error(common::Errc::kParse, std::string(kParseErrorText));
  }
  // Read as if absent: a misspelt setting would otherwise change nothing without a word.
  for (const UnknownKey& u : unknown) {
    global::WarningLog(u.section ? kUnknownSectionText : kUnknownKeyText, u.name, "file=" + path,
                       "line=" + std::to_string(u.line));
  }
  return cfg;
}

common::Error ConfigToFile(const Config& cfg, const std::string& path) {
  const std::string bytes = encodeConfig(cfg);
  // A crash or a full disk halfway must not leave a truncated file that stops the next start.
  std::string temp = path + ".XXXXXX";
  // mkostemp writes the chosen name into temp, so the later messages, unlink and rename use the
  // real one.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return common::Error("open " + path + ": " + std::strerror(errno));
  auto fail = [&](const std::string& what) {
    common::Error err(what + " " + temp + ": " + std::strerror(errno));
    ::close(fd);
    ::unlink(temp.c_str());
    return err;
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may be partial: with 300 bytes and 200 accepted, the next call sends the last 100.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    done += static_cast<std::size_t>(n);
  }
  // Synced before the rename, or a crash could leave the final name on incomplete data.
  if (::fsync(fd) != 0) return fail("sync");
  // Not through fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    common::Error err("close " + temp + ": " + std::strerror(errno));
    ::unlink(temp.c_str());
    return err;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    common::Error err("rename " + temp + " to " + path + ": " + std::strerror(errno));
    ::unlink(temp.c_str());
    return err;
  }
  return {};
}

}  // namespace config
