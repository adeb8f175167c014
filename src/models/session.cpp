#include "models/session.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "global/log.hpp"
#include "models/models.hpp"
#include "orm/dsn.hpp"

namespace models {
namespace {

// A loop's reads wait for one of these; more would only queue at the database.
constexpr std::size_t kLoopConnections = 4;
constexpr std::size_t kConnectionsPerLoop = 2;

std::string textOf(const common::Published<const std::string>& p) {
  auto v = p.Get();
  return v ? *v : std::string();
}

common::Result<Sysconfig> sysconfigGetOne(orm::Session& db, const std::string& condition,
                                          const std::vector<orm::Value>& args,
                                          const std::optional<orm::Order>& order) {
  return db.First<Sysconfig>(orm::Cond{condition, args}, order ? *order : orm::Desc("aid"));
}

// A site key that could not be read, named by its table and variable, with the read's code.
common::Error rowError(const std::string& prefix, std::string_view varname,
                       const common::Error& err) {
  return common::Error(err.Code(), prefix + Sysconfig::Columns().Base() +
                                       " varname=" + std::string(varname) + ": " + err.Text());
}

}  // namespace

std::size_t Session::DefaultConnections(std::size_t loops) {
  return std::clamp<std::size_t>(kConnectionsPerLoop * loops + 1, 2, kDefaultConnections);
}

orm::LogLevel StatementLogLevel() {
  const char* env = std::getenv("RVENV");
  return env != nullptr && std::string_view(env) == "dev" ? orm::LogLevel::Info
                                                          : orm::LogLevel::Warn;
}

common::Error Session::Open(const std::string& dsn_text, const std::string& prefix,
                            common::Error* cause) {
  const auto because = [cause](common::Error err) {
    if (cause != nullptr) *cause = std::move(err);
  };
  orm::Config cfg;
  cfg.log.level = StatementLogLevel();
  cfg.log.sink = global::SinkOf(global::Sink::kStatements);
  // The prefix in force when the session opens names its tables for its whole life: the
  // configuration and the session only ever change together.
  cfg.table_prefix = prefix;
  // Every statement of the running service is on a loop, within this budget; the synchronous
  // ones (this opening, an installation) keep one connection between them.
  cfg.max_connections = connections_;
  cfg.loop_connections = kLoopConnections;
  cfg.idle_timeout = idle_timeout_;
  cfg.max_idle = 1;
  cfg.on_read = read_observer_;
  auto dsn = orm::ParseDsn(dsn_text);
  if (!dsn) {
    orm::Logger(cfg.log).Error(std::source_location::current(),
                               "failed to initialize database, got error " + dsn.Err().Text());
    global::DiagnosticLine(dsn.Err().Text());
    because(dsn.Err());
    return common::Error(std::string(kConnectFailedText));
  }
  cfg.dsn = std::move(*dsn);
  orm::WithDefaultLimits(cfg.dsn, connect_limit_, statement_limit_);
  auto opened = orm::Session::Open(std::move(cfg));
  if (!opened) {
    global::DiagnosticLine(opened.Err().Text());
    because(opened.Err());
    return common::Error(std::string(kConnectFailedText));
  }
  const std::shared_ptr<orm::Session>& session = *opened;
  // The session it replaces closes its connections once its last user lets go of it.
  db_.Exchange(session);

  auto cookie =
      sysconfigGetOne(*session, "varname = ?", {orm::Value(std::string("cfg_cookie_encode"))}, {});
  if (!cookie) {
    because(rowError(prefix, "cfg_cookie_encode", cookie.Err()));
    session->CloseIdleBlocking();
    return common::Error(std::string(kSysconfigFailedText));
  }
  cookie_key_.Exchange(std::make_shared<const std::string>(std::move(cookie->Value)));

  auto ai_key =
      sysconfigGetOne(*session, "varname = ?", {orm::Value(std::string("cfg_ai_apikey"))}, {});
  if (!ai_key) {
    because(rowError(prefix, "cfg_ai_apikey", ai_key.Err()));
    session->CloseIdleBlocking();
    return common::Error(std::string(kAIKeyMissingText));
  }
  ai_key_.Exchange(std::make_shared<const std::string>(std::move(ai_key->Value)));
  // Serving needs it no more: its room in the budget goes to the loops.
  session->CloseIdleBlocking();
  return {};
}

std::shared_ptr<orm::Session> Session::DB() const {
  std::shared_ptr<orm::Session> db = db_.Get();
  if (db && stopping_ && !db->Answering()) return nullptr;
  return db;
}

boost::asio::awaitable<common::Error> Session::Ping() const {
  auto db = DB();
  if (!db) co_return NoSession();
  co_return co_await db->PingOn();
}

common::Error Session::Close() {
  std::shared_ptr<orm::Session> session = db_.Exchange(nullptr);
  if (!session) {
    return {};
  }
  return session->Close();
}

std::string Session::SiteAIKey() const { return textOf(ai_key_); }

std::string Session::SiteCookieKey() const { return textOf(cookie_key_); }

common::Result<Sysconfig> Session::SysconfigGetOne(const std::string& condition,
                                                   const std::vector<orm::Value>& args,
                                                   const std::optional<orm::Order>& order) const {
  auto db = DB();
  if (!db) {
    return NoSession();
  }
  return sysconfigGetOne(*db, condition, args, order);
}

}  // namespace models
