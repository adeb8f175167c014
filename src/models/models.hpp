#pragma once
// The site's data as the process reaches it, and what its three parts share.
#include <string_view>

#include "common/result.hpp"
#include "models/reads.hpp"
#include "models/records.hpp"
#include "models/session.hpp"
#include "models/usage_log.hpp"
#include "orm/logger.hpp"

namespace models {

inline constexpr std::string_view kConnectFailedText = "无法连接数据库，确保配置信息正确";
inline constexpr std::string_view kSysconfigFailedText = "无法获取系统配置信息";
inline constexpr std::string_view kAIKeyMissingText =
    "请确保Halvane系统是V6.5以上的版本，并且已经配置了cfg_ai_apikey";
// What a record operation answers while no session is open.
inline constexpr std::string_view kNoSessionText = "database session is not open";
inline common::Error NoSession() { return common::Error(std::string(kNoSessionText)); }

// info when RVENV is exactly "dev", warn otherwise.
orm::LogLevel StatementLogLevel();

// The fields of a field set «<field:name attributes…>inner</field:name>», in tag order.
common::Result<std::vector<Field>> ParseFieldSet(std::string_view text);

// The site's data in its three parts, built once at start: the session, the reads of a
// stream, and the usage log. Whatever reads or writes the site's tables takes the part it
// uses. The log ends first and the session last, as the work of each reaches the one before.
struct Store {
  Session session;
  SiteReads reads{session};
  SiteUsageLog usage{session};
};

}  // namespace models
