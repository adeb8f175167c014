#pragma once
// The one database session of the process, the two site keys loaded with it, table naming
// by the configured prefix, and the site's system-variable record.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "orm/columns.hpp"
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

// Base names of the site's tables; the table is the configured prefix followed directly
// by the base name.
inline constexpr std::string_view kAIBase = "ai";
inline constexpr std::string_view kAIModelBase = "ai_model";
inline constexpr std::string_view kAILogBase = "ai_log";
inline constexpr std::string_view kAIPromptBase = "ai_prompt";
inline constexpr std::string_view kArchivesBase = "archives";
inline constexpr std::string_view kArctypeBase = "arctype";
inline constexpr std::string_view kChanneltypeBase = "channeltype";
inline constexpr std::string_view kSysconfigBase = "sysconfig";

// The prefix of the current configuration followed by base, with nothing between.
std::string PrefixedName(std::string_view base);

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

// One system variable of the site.
struct Sysconfig {
  std::int64_t AID = 0;
  std::string Varname;
  std::string Info;
  std::int64_t Groupid = 0;
  std::string Type;
  std::string Value;

  static std::string TableName();
  static const orm::ColumnTable<Sysconfig>& Columns();
};

// Reading one row of the system-variable table: condition with "?" placeholders filled by
// args in order, then order ("aid DESC" when empty), then aid ascending.
common::Result<Sysconfig> SysconfigGetOne(const std::string& condition,
                                          const std::vector<orm::Value>& args,
                                          const std::string& order);

}  // namespace models
