#pragma once
#include <string>

#include "common/result.hpp"

namespace helpers {

// Connects to the MySQL server at host (optionally "host:port") without selecting a
// database and pings it. No time limit of its own: an unreachable host takes the system's
// connection time-out. The handle is closed whatever happens. A failure carries the client's
// MySQL error number (orm::MysqlCategory), or kParse for settings that make no address.
common::Error ConnDBTest(const std::string& host, const std::string& user, const std::string& pwd);

}  // namespace helpers
