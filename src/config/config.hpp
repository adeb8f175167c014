#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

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

// Where the Prometheus metrics and the health check are served; empty: nowhere. The installer
// never writes this section.
struct MetricsConfig {
  std::string Listen;  // "host:port", the host an IPv4 address or empty for every interface
  bool operator==(const MetricsConfig&) const = default;
};

// How providers are called: deadlines in whole seconds, and the tries of a stream's opening.
// The installer never writes this section.
struct ProviderConfig {
  std::int64_t ConnectTimeout = 10;  // TCP connect, proxy tunnel and TLS handshake, per attempt
  std::int64_t HeadTimeout = 120;    // request sent until the answer's head has come
  std::int64_t IdleTimeout = 300;    // no complete event-stream line for this long
  std::int64_t Attempts = 3;         // tries of the opening in all (1: no retry)
  std::int64_t RetryAfterMax = 10;   // a longer Retry-After fails the opening at once
  // Where a model is asked whose provider names no address; empty: such a model cannot open.
  std::string DefaultBaseURL = "https://api.anthropic.com/v1";
  // The TLS key-exchange groups offered, in OpenSSL's list form ("X25519:P-256"); empty: the
  // provider client's own list.
  std::string TLSGroups{};
  bool operator==(const ProviderConfig&) const = default;
};

// What the browser receives besides the pieces. The installer never writes this section.
struct StreamConfig {
  std::int64_t Keepalive = 0;  // seconds without a write before a comment is sent; 0: never
  bool Coalesce = false;       // pieces that arrive during a pause go out as one event
  bool AccessLog = false;      // one info line per ended stream (never its prompt)
  bool operator==(const StreamConfig&) const = default;
};

// The installer never writes this section.
struct LimitsConfig {
  std::int64_t StreamsPerAdmin = 0;  // /ai streams running at once for one adminid; 0: none
  bool operator==(const LimitsConfig&) const = default;
};

// How a stream's reads are made. The installer never writes this section.
struct ReadsConfig {
  // How long each event loop keeps a task's prompt and a model with its provider for the next
  // streams that ask for the same two, in whole seconds; 0: every stream reads them.
  std::int64_t PromptCacheSeconds = 0;
  bool operator==(const ReadsConfig&) const = default;
};

// The database connections of the process. The installer never writes this section.
struct DatabasePoolConfig {
  std::int64_t Connections = 0;   // at most, reads and writes together; 0: 2 a loop and 1, up to 16
  std::int64_t IdleTimeout = 60;  // seconds before a loop's idle connections beyond one close
  bool operator==(const DatabasePoolConfig&) const = default;
};

struct Config {
  ServerConfig Server;
  DatabaseConfig Database;
  MetricsConfig Metrics;
  ProviderConfig Provider;
  StreamConfig Stream;
  LimitsConfig Limits;
  ReadsConfig Reads{};
  DatabasePoolConfig DatabasePool{};
  bool operator==(const Config&) const = default;
};

inline constexpr std::string_view kParseErrorText = "配置文件解析错误";
// The file read at start (from the working directory) and written by the installer
// (beside the executable).
inline constexpr std::string_view kConfigFileName = "halvane.toml";

// A key or a section of the file that no setting reads: a misspelt name, most likely. name is
// "section.key", or the section's (or a top-level key's) own name.
struct UnknownKey {
  std::string name;
  std::uint32_t line = 0;
  bool section = false;
  bool operator==(const UnknownKey&) const = default;
};

// The file at path, or the built-in defaults when it does not exist. A file that does not
// parse is logged and answers kParseErrorText; each unknown key or section of a file that
// does is logged with its line.
common::Result<Config> LoadConfig(const std::string& path);
common::Result<Config> parseConfigFile(const std::string& path,
                                       std::vector<UnknownKey>* unknown = nullptr);
common::Result<Config> parseConfigString(std::string_view text);
// The exact written form: [server] host/port, a blank line, [database] with six keys.
std::string encodeConfig(const Config& cfg);
// Writes the file whole or not at all: a temporary file in the same folder, flushed to
// disk, then renamed over path (mode 0600).
common::Error ConfigToFile(const Config& cfg, const std::string& path);

}  // namespace config
