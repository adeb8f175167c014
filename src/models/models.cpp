#include "models/models.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "config/config.hpp"
#include "orm/dsn.hpp"

namespace models {
namespace {

// A process-wide value that readers take whole: the lock is held for the swap or the copy
// of the pointer only.
template <class T>
class Published {
 public:
  std::shared_ptr<T> Get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  std::shared_ptr<T> Exchange(std::shared_ptr<T> next) {
    std::lock_guard lock(mu_);
    value_.swap(next);
    return next;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

Published<orm::Session> g_db;
Published<const std::string> g_ai_key;
Published<const std::string> g_cookie_key;

constexpr std::chrono::seconds kConnectTimeout{10};
constexpr std::size_t kIdleConnections = 16;
constexpr std::chrono::seconds kReadWriteTimeout{30};

std::string textOf(const Published<const std::string>& p) {
  auto v = p.Get();
  return v ? *v : std::string();
}

// One line on standard error with the date and time in front.
void stderrLine(const std::string& text) {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s %s\n", stamp, text.c_str());
  std::fflush(stderr);
}

common::Result<Sysconfig> sysconfigGetOne(orm::Session& db, const std::string& condition,
                                          const std::vector<orm::Value>& args,
                                          const std::optional<orm::Order>& order) {
  return db.First<Sysconfig>(orm::Cond{condition, args}, order ? *order : orm::Desc("aid"));
}

common::Error initModels(const std::string& dsn_text, const std::string& prefix) {
  orm::Config cfg;
  cfg.log.level = StatementLogLevel();
  // The prefix in force when the session opens names its tables for its whole life: the
  // configuration and the session only ever change together.
  cfg.table_prefix = prefix;
  // The reads of new requests find a connection open: one per request thread and more.
  cfg.max_idle = kIdleConnections;
  auto dsn = orm::ParseDsn(dsn_text);
  if (!dsn) {
    orm::Logger(cfg.log).Error(std::source_location::current(),
                               "failed to initialize database, got error " + dsn.Err().Text());
    stderrLine(dsn.Err().Text());
    return common::Error(std::string(kConnectFailedText));
  }
  cfg.dsn = std::move(*dsn);
  // A database that stops answering must fail the statement, not hold its caller forever.
  if (cfg.dsn.timeout.count() == 0) cfg.dsn.timeout = kConnectTimeout;
  if (cfg.dsn.read_timeout.count() == 0) cfg.dsn.read_timeout = kReadWriteTimeout;
  if (cfg.dsn.write_timeout.count() == 0) cfg.dsn.write_timeout = kReadWriteTimeout;
  auto opened = orm::Session::Open(std::move(cfg));
  if (!opened) {
    stderrLine(opened.Err().Text());
    return common::Error(std::string(kConnectFailedText));
  }
  std::shared_ptr<orm::Session> session = *opened;
  // The session it replaces closes its connections once its last user lets go of it.
  g_db.Exchange(session);

  auto cookie = sysconfigGetOne(*session, "varname = ?",
                                {orm::Value(std::string("cfg_cookie_encode"))}, {});
  if (!cookie) {
    return common::Error(std::string(kSysconfigFailedText));
  }
  g_cookie_key.Exchange(std::make_shared<const std::string>(std::move(cookie->Value)));

  auto ai_key = sysconfigGetOne(*session, "varname = ?",
                                {orm::Value(std::string("cfg_ai_apikey"))}, {});
  if (!ai_key) {
    return common::Error(std::string(kAIKeyMissingText));
  }
  g_ai_key.Exchange(std::make_shared<const std::string>(std::move(ai_key->Value)));
  return {};
}

}  // namespace

orm::LogLevel StatementLogLevel() {
  const char* env = std::getenv("RVENV");
  return env != nullptr && std::string_view(env) == "dev" ? orm::LogLevel::Info
                                                          : orm::LogLevel::Warn;
}

common::Error InitModels(const std::string& dsn) {
  return initModels(dsn, config::Current()->Database.Prefix);
}

common::Error InitModels(const std::string& dsn, const std::string& prefix) {
  return initModels(dsn, prefix);
}

common::Error CloseModel() {
  std::shared_ptr<orm::Session> session = g_db.Exchange(nullptr);
  if (!session) {
    return {};
  }
  return session->Close();
}

std::shared_ptr<orm::Session> DB() { return g_db.Get(); }

bool HasDB() { return g_db.Get() != nullptr; }

std::string SiteAIKey() { return textOf(g_ai_key); }

std::string SiteCookieKey() { return textOf(g_cookie_key); }

common::Result<Sysconfig> SysconfigGetOne(const std::string& condition,
                                          const std::vector<orm::Value>& args,
                                          const std::optional<orm::Order>& order) {
  auto db = DB();
  if (!db) {
    return NoSession();
  }
  return sysconfigGetOne(*db, condition, args, order);
}

}  // namespace models
