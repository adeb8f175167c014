#include "controllers/services.hpp"

#include <boost/asio/post.hpp>
#include <cstdlib>
#include <utility>

#include "common/integer.hpp"
#include "controllers/controllers.hpp"
#include "global/log.hpp"

namespace controllers {

void LogSession(const config::DatabaseConfig& db, const common::Error& err) {
  constexpr std::string_view kOpened = "数据库会话已打开";
  constexpr std::string_view kNotOpened = "数据库会话未能打开";
  if (err) {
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
  if (serial == serial_) body_.clear();
}

bool EditorStreams::Take(std::int64_t admin, std::int64_t limit) {
  if (limit <= 0) return true;
  std::lock_guard lock(mu_);
  std::size_t& running = running_[admin];
  if (running >= static_cast<std::size_t>(limit)) return false;
  ++running;
  return true;
}

void EditorStreams::Release(std::int64_t admin) {
  std::lock_guard lock(mu_);
  auto it = running_.find(admin);
  if (it == running_.end()) return;
  if (--it->second == 0) running_.erase(it);
}

std::size_t EditorStreams::Running(std::int64_t admin) const {
  std::lock_guard lock(mu_);
  auto it = running_.find(admin);
  return it == running_.end() ? 0 : it->second;
}

}  // namespace controllers
