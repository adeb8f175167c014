#include "config/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include "cache/cache.hpp"
#include "config/parse.hpp"
#include "global/log.hpp"
#include "helpers/files.hpp"
#include "global/random.hpp"

namespace config {
namespace {

// Used whole when the configuration file does not exist.
constexpr std::string_view kDefaults = R"(# Where the HTTP application listens; an empty host means all interfaces.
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

std::atomic<std::shared_ptr<const Config>> g_current{std::make_shared<const Config>()};
std::atomic<std::shared_ptr<cache::Cache>> g_record_cache;

}  // namespace

std::shared_ptr<const Config> Current() { return g_current.load(); }

std::shared_ptr<cache::Cache> RecordCache() { return g_record_cache.load(); }

void SetCurrent(Config cfg) { g_current.store(std::make_shared<const Config>(std::move(cfg))); }

common::Result<Config> parseConfigFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::Error("open " + path + ": " + std::strerror(errno));
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string err = "read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return common::Error(err);
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parseConfigText(text, path);
}

common::Error InitConfig(const std::string& path) {
  common::Result<Config> cfg =
      helpers::Exists(path) ? parseConfigFile(path) : parseConfigString(kDefaults);
  if (!cfg) {
    SetCurrent(Config{});
    global::ErrorLog(cfg.Err());
    return common::Error(std::string(kParseErrorText));
  }
  SetCurrent(std::move(*cfg));
  std::uniform_int_distribution<int> lifetime(0, 19);
  std::uniform_int_distribution<int> sweep(0, 4);
  int d = lifetime(global::RandomSource());
  int s = sweep(global::RandomSource());
  g_record_cache.store(
      std::make_shared<cache::Cache>(std::chrono::minutes(d), std::chrono::minutes(s)));
  return {};
}

common::Error ConfigToFile(const Config& cfg, const std::string& path) {
  std::string bytes = encodeConfig(cfg);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return common::Error("open " + path + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string err = "write " + path + ": " + std::strerror(errno);
      ::close(fd);
      return common::Error(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return common::Error("close " + path + ": " + std::strerror(errno));
  return {};
}

}  // namespace config
