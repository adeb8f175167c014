/*
 * Implements the state and start-up helpers that the handlers share: the installer's token, the
 * time limits, the waiting article body, the per-editor stream counts and the logging of database
 * sessions. The body slot and the stream counts each guard their data with their own mutex, held
 * only within a call. Both work in pairs of calls: the serial from Read goes back to Clear, and a
 * counted Take is matched by one Release.
 */
#include "controllers/services.hpp"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/ascii.hpp"
#include "common/integer.hpp"
#include "controllers/controllers.hpp"
#include "global/log.hpp"
#include "orm/session.hpp"

namespace controllers {

InstallerToken InstallerToken::Make() {
  unsigned char bytes[16];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from what it has got.
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // No kernel randomness: no installer either, rather than a key anyone could guess.
    if (n <= 0) global::FatalLog("getrandom: " + std::string(std::strerror(errno)));
    got += static_cast<std::size_t>(n);
  }
  InstallerToken token;
  // High half first, so 0x0f gives "0f" and the 16 bytes make 32 characters.
  for (unsigned char b : bytes) {
    token.text_ += common::HexDigit(b >> 4);
    token.text_ += common::HexDigit(b);
  }
  return token;
}

bool InstallerToken::Granted(std::string_view given) const {
  // Without the empty check, an empty token would match an empty argument. CRYPTO_memcmp also
  // needs both sides to be of equal length.
  if (text_.empty() || given.size() != text_.size()) return false;
  return CRYPTO_memcmp(given.data(), text_.data(), text_.size()) == 0;
}

std::string InstallerAddress(const config::ServerConfig& listen, const InstallerToken& token) {
  const std::string host =
      listen.Host.empty() || listen.Host == "0.0.0.0" ? std::string("127.0.0.1") : listen.Host;
  return "http://" + host + ":" + std::to_string(listen.Port) + "/?token=" + token.Text();
}

std::string_view DatabaseCause(const common::Error& cause) {
  if (cause.Is(common::Errc::kNotFound)) return "missing_rows";
  if (cause.Is(common::Errc::kParse)) return "invalid_settings";
  // The numbers below mean this only within the MySQL category; another category may use the same
  // ones differently.
  if (cause.Code().category() != orm::MysqlCategory()) return "other";
  // The server's and the client library's error numbers (mysqld_error.h, errmsg.h).
  switch (cause.Code().value()) {
    case 1044:  // access denied to the database
    case 1045:  // access denied for the user
    case 1698: return "access_denied";
    case 1049: return "unknown_database";
    case 1146: return "missing_table";
    case 2002:  // no connection to the server (socket or TCP)
    case 2003: return "refused";
    case 2005: return "unknown_host";
    case 2006:                      // the server went away
    case 2013: return "no_answer";  // lost during the connect: a greeting that never came
    default: return "other";
  }
}

void LogSession(const config::DatabaseConfig& db, const common::Error& err,
                const common::Error& cause) {
  constexpr std::string_view kOpened = "数据库会话已打开";
  constexpr std::string_view kNotOpened = "数据库会话未能打开";
  // Only err decides whether the session counts as opened; a cause without err is not logged.
  if (err && cause) {
    global::ErrorLog(kNotOpened, "host=" + db.Host, "database=" + db.Name, "user=" + db.User,
                     "prefix=" + db.Prefix, err, "cause=" + std::string(DatabaseCause(cause)),
                     cause);
  } else if (err) {
    global::ErrorLog(kNotOpened, "host=" + db.Host, "database=" + db.Name, "user=" + db.User, err);
  } else {
    global::InfoLog(kOpened, "host=" + db.Host, "database=" + db.Name, "user=" + db.User);
  }
}

Services::Services(std::string exec_dir, config::Config cfg,
                   std::shared_ptr<boost::asio::ssl::context> tls, openai::ProxySettings proxy)
    : exec_dir(std::move(exec_dir)),
      config(std::make_shared<const config::Config>(std::move(cfg))),
      tls(std::move(tls)),
      proxy(std::move(proxy)),
      metrics(RouteNames()) {}

common::Result<Limits> Limits::FromEnvironment() {
  Limits limits;
  // Each name points at the field it overrides, so a new limit needs only a new row here. An unset
  // variable keeps the default.
  const std::pair<const char*, std::chrono::milliseconds*> settings[] = {
      {"HALVANE_WRITE_TIMEOUT_MS", &limits.write},
      {"HALVANE_DRAIN_TIMEOUT_MS", &limits.drain},
      {"HALVANE_DB_CONNECT_TIMEOUT_MS", &limits.db_connect},
      {"HALVANE_DB_STATEMENT_TIMEOUT_MS", &limits.db_statement}};
  for (const auto& [name, limit] : settings) {
    const char* text = std::getenv(name);
    if (text == nullptr) continue;
    std::int64_t ms = 0;
    if (!common::ParseInt64(text, ms) || ms <= 0) {
      return common::Error(std::string(name) +
                           ": not a positive whole number of milliseconds: " + text);
    }
    *limit = std::chrono::milliseconds(ms);
  }
  return limits;
}

bool BodySlot::Store(std::string body) {
  std::lock_guard lock(mu_);
  if (!body_.empty()) return false;
  body_ = std::move(body);
  ++serial_;
  return true;
}

BodySlot::Waiting BodySlot::Read() const {
  std::lock_guard lock(mu_);
  return Waiting{body_, serial_};
}

void BodySlot::Clear(std::uint64_t serial) {
  std::lock_guard lock(mu_);
  // If a task read serial 1 and the slot has since been emptied and refilled as serial 2, its late
  // Clear(1) leaves the new body alone.
  if (serial == serial_) body_.clear();
}

bool EditorStreams::Take(std::int64_t admin, std::int64_t limit) {
  // Nothing is counted here, so such a Take must not be followed by a Release, which could give up
  // a place another stream holds.
  if (limit <= 0) return true;
  std::lock_guard lock(mu_);
  // This creates a missing entry at 0. As limit is at least 1 here, a new entry is raised to 1 and
  // never left at 0 by a refusal.
  std::size_t& running = running_[admin];
  if (running >= static_cast<std::size_t>(limit)) return false;
  ++running;
  return true;
}

void EditorStreams::Release(std::int64_t admin) {
  std::lock_guard lock(mu_);
  auto it = running_.find(admin);
  if (it == running_.end()) return;
  // Dropping the entry at zero keeps the map to editors with running streams.
  if (--it->second == 0) running_.erase(it);
}

std::size_t EditorStreams::Running(std::int64_t admin) const {
  std::lock_guard lock(mu_);
  auto it = running_.find(admin);
  return it == running_.end() ? 0 : it->second;
}

}  // namespace controllers
