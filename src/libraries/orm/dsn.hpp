#pragma once
// The MySQL data-source name "user:password@tcp(host:port)/name?key=value&...".
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace orm {

struct Dsn {
  std::string user;
  std::string password;
  std::string net = "tcp";  // "tcp" or "unix"
  std::string host = "127.0.0.1";
  std::uint16_t port = 3306;
  std::string socket;  // the path, when net is "unix"
  std::string database;
  // Tried in order when connecting; "utf8" and "utf8mb3" already replaced by utf8mb4.
  std::vector<std::string> charsets;
  bool parse_time = false;
  std::string loc = "UTC";
  // Zero keeps the client's default.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds read_timeout{0};
  std::chrono::milliseconds write_timeout{0};
  // Options this client does not act on, kept so that the caller can report them.
  std::map<std::string, std::string> ignored;
};

// Limits for a name that sets none of its own, so that a database that stops answering fails
// the statement (or the connect) instead of holding its caller for good.
inline constexpr std::chrono::seconds kDefaultConnectTimeout{10};
inline constexpr std::chrono::seconds kDefaultReadWriteTimeout{30};
void WithDefaultLimits(Dsn& dsn, std::chrono::milliseconds connect = kDefaultConnectTimeout,
                       std::chrono::milliseconds read_write = kDefaultReadWriteTimeout);

// Splits the text the way MySQL drivers do: the last "/" starts the database name, the
// last "@" before it ends the password, the first ":" ends the user. So a password may
// hold "@", ":", "/", "&", "#" or "+". A host without a port gets 3306.
common::Result<Dsn> ParseDsn(std::string_view text);

// The character set a connection asks for. A 3-byte "utf8" connection turns every 4-byte
// character (emoji, rarer CJK) into "?", so the names that mean it are asked as utf8mb4,
// which holds everything they hold.
std::string ConnectionCharset(std::string_view requested);

}  // namespace orm
