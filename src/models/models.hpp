#pragma once
// The one database session of the process, the two site keys loaded with it, table naming
// by the configured prefix, and the reader of the site's system variables.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "models/records.hpp"
#include "orm/logger.hpp"
#include "orm/session.hpp"
#include "orm/value.hpp"

namespace models {

inline constexpr std::string_view kConnectFailedText = "无法连接数据库，确保配置信息正确";
inline constexpr std::string_view kSysconfigFailedText = "无法获取系统配置信息";
inline constexpr std::string_view kAIKeyMissingText =
    "请确保Halvane系统是V6.5以上的版本，并且已经配置了cfg_ai_apikey";
// What a record operation answers while no session is open.
inline constexpr std::string_view kNoSessionText = "database session is not open";
inline common::Error NoSession() { return common::Error(std::string(kNoSessionText)); }

// Opens a session from a MySQL data-source name, makes it the process-wide DB and loads
// SiteCookieKey and SiteAIKey from the system-variable table. Returns one of the three
// fixed errors above; the underlying error of a failed open goes to standard error.
// A failed open leaves DB as it was.
common::Error InitModels(const std::string& dsn);
// The same, reading the two keys under the given table prefix instead of the current
// configuration's: an installation reads the site's tables before its settings are current.
common::Error InitModels(const std::string& dsn, const std::string& prefix);

// Closes the session, if any, and makes DB absent. The keys keep their values.
common::Error CloseModel();

// The session, or null while none is open. Callers keep the pointer for the length of
// their work; a later InitModels or CloseModel does not pull it from under them.
std::shared_ptr<orm::Session> DB();
bool HasDB();

// The site variables cfg_ai_apikey and cfg_cookie_encode as last loaded ("" before).
std::string SiteAIKey();
std::string SiteCookieKey();

// info when RVENV is exactly "dev", warn otherwise.
orm::LogLevel StatementLogLevel();

// Reading one row of the system-variable table: condition with "?" placeholders filled by
// args in order, then order (aid descending when absent), then aid ascending.
common::Result<Sysconfig> SysconfigGetOne(const std::string& condition,
                                          const std::vector<orm::Value>& args,
                                          const std::optional<orm::Order>& order = {});

}  // namespace models
