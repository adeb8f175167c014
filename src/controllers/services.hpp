#pragma once
// The process-wide services: built once by the server command before the routes are made
// and handed to them; each handler captures what it uses. Values that change while
// requests run (the configuration, the session and its keys) are published whole.
#include <atomic>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/published.hpp"
#include "common/result.hpp"
#include "config/config.hpp"
#include "controllers/metrics.hpp"
#include "models/models.hpp"
#include "openai/proxy.hpp"

namespace controllers {

// One waiting article body for the next "body_edit" task; empty is free.
class BodySlot {
 public:
  struct Waiting {
    std::string text;
    std::uint64_t serial = 0;  // which hand-over filled the slot
  };
  // A test-and-store: fails while a body waits.
  bool Store(std::string body);
  [[nodiscard]] Waiting Read() const;
  // Empties the slot if it still holds the body of that hand-over; a body handed over
  // since stays for its own task.
  void Clear(std::uint64_t serial);

 private:
  mutable std::mutex mu_;
  std::string body_;
  // Counts the bodies handed over, so that a task empties the slot only of its own body.
  std::uint64_t serial_ = 0;
};

// The /ai streams running for each editor (adminid), for the per-editor limit.
class EditorStreams {
 public:
  // Takes a place for the editor unless `limit` of its streams run already (0: no limit, and
  // nothing is counted).
  bool Take(std::int64_t admin, std::int64_t limit);
  void Release(std::int64_t admin);
  [[nodiscard]] std::size_t Running(std::int64_t admin) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::int64_t, std::size_t> running_;
};

// The time limits the service works with. The environment may set each, in milliseconds (tests
// shorten them so as not to wait out the real ones).
struct Limits {
  std::chrono::milliseconds write{60'000};         // HALVANE_WRITE_TIMEOUT_MS: a write that
                                                   // takes no byte ends the connection
  std::chrono::milliseconds drain{30'000};         // HALVANE_DRAIN_TIMEOUT_MS: for the streams
                                                   // under way when a stop begins
  std::chrono::milliseconds db_connect{10'000};    // HALVANE_DB_CONNECT_TIMEOUT_MS
  std::chrono::milliseconds db_statement{30'000};  // HALVANE_DB_STATEMENT_TIMEOUT_MS: a read
                                                   // or a write of the database
  // The defaults with what the environment sets; a value that is not a positive whole
  // number of milliseconds is an error that names it.
  static common::Result<Limits> FromEnvironment();
};

// The installer's one-time key, made at start in installer mode: its pages and actions serve
// only requests that carry it. Empty (the service started installed) grants nothing.
class InstallerToken {
 public:
  InstallerToken() = default;
  // 128 random bits from the kernel, in hexadecimal.
  static InstallerToken Make();
  [[nodiscard]] const std::string& Text() const { return text_; }
  [[nodiscard]] bool Empty() const { return text_.empty(); }
  // Whether given is the token; compared in constant time.
  [[nodiscard]] bool Granted(std::string_view given) const;

 private:
  std::string text_;
};

// The installer's address with its token, for the console and the log: a listen host that
// means every interface is written as the loopback address.
std::string InstallerAddress(const config::ServerConfig& listen, const InstallerToken& token);

// Why the site's database could not be opened or checked, as the log names it: refused,
// unknown_host, no_answer, access_denied, unknown_database, missing_table, missing_rows,
// invalid_settings or other.
std::string_view DatabaseCause(const common::Error& cause);

// Says in the log whether the database session opened, and where: host, database and user,
// never the password; a failure with its cause, when known.
void LogSession(const config::DatabaseConfig& db, const common::Error& err,
                const common::Error& cause = {});

struct Services {
  // tls: the context for provider calls (null when the trust store could not be read:
  // streams then fail to open); proxy: as the environment names it at start.
  Services(std::string exec_dir, config::Config cfg, std::shared_ptr<boost::asio::ssl::context> tls,
           openai::ProxySettings proxy);
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  const std::string exec_dir;  // where the installer writes the configuration
  Limits limits;
  // The listen address as configured (the file or the defaults), before a --port: what the
  // installer writes for listen fields left empty.
  config::ServerConfig configured_listen;
  // Made at start in installer mode, and not changed after.
  InstallerToken installer_token;
  common::Published<const config::Config> config;
  models::Store store;
  const std::shared_ptr<boost::asio::ssl::context> tls;
  const openai::ProxySettings proxy;
  BodySlot body;
  EditorStreams editor_streams;
  // What operators see on the metrics listener.
  Metrics metrics;
  // A health check's database ping is under way.
  std::atomic<bool> health_ping_waiting{false};
  // Streams relaying whose usage row is not yet in the store's hands.
  std::atomic<std::size_t> rows_to_come{0};
  // Installations and database tests run here, one at a time: each changes the session
  // that the other looks at (a test closes what it opened), so side by side a test could
  // close the session an installation had just opened. Their database calls may block for
  // a long time (an unreachable host); here they hold up no event loop and no other
  // database work.
  boost::asio::thread_pool installer{1};
  // Large pages are turned into text here rather than on a stream's loop: two at a time, beside
  // the loops, so a burst of them neither holds up other streams nor takes every core.
  boost::asio::thread_pool conversions{2};
};

}  // namespace controllers
