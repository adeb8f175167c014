#include <mutex>

#include "controllers/www/www.hpp"
#include "models/models.hpp"

namespace controllers::www {
namespace {

std::mutex g_body_mu;
std::string g_body;  // empty: free
// Counts the bodies handed over, so that a task empties the slot only of its own body.
std::uint64_t g_body_serial = 0;

// {"code": 0, "msg": "success"} or {"code": -1, "msg": "fail"}, written once.
void reply(web::Context& ctx, bool ok) {
  static constexpr std::string_view kSuccess = R"({"code":0,"msg":"success"})";
  static constexpr std::string_view kFail = R"({"code":-1,"msg":"fail"})";
  ctx.JSONConstant(200, ok ? kSuccess : kFail);
}

}  // namespace

bool StoreBody(std::string body) {
  std::lock_guard lock(g_body_mu);
  if (!g_body.empty()) return false;
  g_body = std::move(body);
  ++g_body_serial;
  return true;
}

WaitingBody ReadBody() {
  std::lock_guard lock(g_body_mu);
  return WaitingBody{g_body, g_body_serial};
}

void ClearBody(std::uint64_t serial) {
  std::lock_guard lock(g_body_mu);
  if (serial == g_body_serial) g_body.clear();
}

web::asio::awaitable<void> SetBody(web::Context& ctx) {
  reply(ctx, StoreBody(ctx.FormValue("body")));
  co_return;
}

void Ping(web::Context& ctx) { reply(ctx, models::HasDB()); }

}  // namespace controllers::www
