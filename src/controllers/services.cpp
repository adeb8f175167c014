#include "controllers/services.hpp"

namespace controllers {

Services::Services(std::string exec_dir, config::Config cfg,
                   std::shared_ptr<boost::asio::ssl::context> tls, openai::ProxySettings proxy)
    : exec_dir(std::move(exec_dir)),
      config(std::make_shared<const config::Config>(std::move(cfg))),
      tls(std::move(tls)),
      proxy(std::move(proxy)) {}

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

}  // namespace controllers
