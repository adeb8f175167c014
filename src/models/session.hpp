#pragma once
// The site's database session as the process holds it: opened and closed, pinged, and the two
// site keys loaded with it. The reads and the usage log reach the database through it.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/published.hpp"
#include "common/result.hpp"
#include "models/records.hpp"
#include "orm/session.hpp"
#include "orm/value.hpp"

namespace models {

class Session {
 public:
  // Without a setting of their own: a few connections a loop (2 each, 1 more for the usage
  // rows), at most 16, on a machine of any size.
  static constexpr std::size_t kDefaultConnections = 16;
  static constexpr std::chrono::milliseconds kDefaultIdleTimeout{60'000};
  // The default for a process of that many event loops.
  static std::size_t DefaultConnections(std::size_t loops);

  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a session from a MySQL data-source name, its tables named with prefix, makes it
  // the current session and loads SiteCookieKey and SiteAIKey from the system-variable
  // table. Returns one of the three fixed errors of models.hpp; the underlying error of a
  // failed open goes to the diagnostics sink, and to cause when given (with its MySQL error
  // number, or kNotFound for a missing row). A failed open leaves the session as it was.
  common::Error Open(const std::string& dsn, const std::string& prefix,
                     common::Error* cause = nullptr);
  // Told how long each read of the sessions opened from now on took.
  void SetReadObserver(std::function<void(std::chrono::steady_clock::duration)> observer) {
    read_observer_ = std::move(observer);
  }
  // The connect and statement limits of the sessions opened from here on, where the
  // data-source name sets none of its own.
  void SetDefaultLimits(std::chrono::milliseconds connect, std::chrono::milliseconds statement) {
    connect_limit_ = connect;
    statement_limit_ = statement;
  }
  // The connections of the sessions opened from here on: at most `connections` in all, each
  // event loop's beyond its last used one closed after idle_timeout.
  void SetConnections(std::size_t connections, std::chrono::milliseconds idle_timeout) {
    connections_ = connections;
    idle_timeout_ = idle_timeout;
  }
  // Closes the session, if any, and leaves none. The keys keep their values.
  common::Error Close();
  // The session, or null while none is open. Callers keep the pointer for the length of
  // their work; a later Open or Close does not pull it from under them.
  // Once the service is stopping, a database known to be away counts as none: each statement
  // would only wait out its limit.
  [[nodiscard]] std::shared_ptr<orm::Session> DB() const;
  [[nodiscard]] bool HasDB() const { return DB() != nullptr; }
  // The session whatever the database's state (for the rows a stop still tries).
  [[nodiscard]] std::shared_ptr<orm::Session> Current() const { return db_.Get(); }
  // Asks the database whether it answers, from the awaiting coroutine's event loop.
  [[nodiscard]] boost::asio::awaitable<common::Error> Ping() const;
  // The site variables cfg_ai_apikey and cfg_cookie_encode as last loaded ("" before).
  [[nodiscard]] std::string SiteAIKey() const;
  [[nodiscard]] std::string SiteCookieKey() const;
  // One row of the system-variable table: condition with "?" placeholders filled by args
  // in order, then order (aid descending when absent), then aid ascending.
  common::Result<Sysconfig> SysconfigGetOne(const std::string& condition,
                                            const std::vector<orm::Value>& args,
                                            const std::optional<orm::Order>& order = {}) const;

  // The service has stopped serving: what is still to run finishes or fails fast.
  void BeginStop() { stopping_ = true; }
  [[nodiscard]] bool Stopping() const { return stopping_; }

 private:
  common::Published<orm::Session> db_;
  common::Published<const std::string> ai_key_;
  common::Published<const std::string> cookie_key_;
  std::chrono::milliseconds connect_limit_ = orm::kDefaultConnectTimeout;
  std::chrono::milliseconds statement_limit_ = orm::kDefaultReadWriteTimeout;
  std::size_t connections_ = kDefaultConnections;
  std::chrono::milliseconds idle_timeout_ = kDefaultIdleTimeout;
  std::function<void(std::chrono::steady_clock::duration)> read_observer_;
  std::atomic<bool> stopping_{false};
};

}  // namespace models
