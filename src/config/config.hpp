#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace cache {
class Cache;
}

namespace config {

struct ServerConfig {
  std::string Host;
  std::int64_t Port = 0;
  bool operator==(const ServerConfig&) const = default;
};

struct DatabaseConfig {
  std::string Host;
  std::string Name;
  std::string User;
  std::string Pwd;
  std::string Prefix;
  std::string Language;
  bool operator==(const DatabaseConfig&) const = default;
};

struct Config {
  ServerConfig Server;
  DatabaseConfig Database;
  bool operator==(const Config&) const = default;
};

inline constexpr std::string_view kParseErrorText = "配置文件解析错误";
// The file read at start (from the working directory) and written by the installer
// (beside the executable).
inline constexpr std::string_view kConfigFileName = "halvane.toml";

// The current configuration, published whole: readers get the old or the new record.
// Never null; before InitConfig succeeds it is an empty record.
std::shared_ptr<const Config> Current();
void SetCurrent(Config cfg);

// The process-wide record cache, created by a successful InitConfig (null before).
std::shared_ptr<cache::Cache> RecordCache();

// Loads the file at path (or the built-in defaults when it does not exist), makes it
// current and creates the record cache.
common::Error InitConfig(const std::string& path);
common::Result<Config> parseConfigFile(const std::string& path);
common::Result<Config> parseConfigString(std::string_view text);
// The exact written form: [server] host/port, a blank line, [database] with six keys.
std::string encodeConfig(const Config& cfg);
// Writes the file whole or not at all: a temporary file in the same folder, flushed to
// disk, then renamed over path (mode 0600).
common::Error ConfigToFile(const Config& cfg, const std::string& path);

}  // namespace config
