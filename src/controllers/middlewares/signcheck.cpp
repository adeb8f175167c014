/*
 * Runs the signature check ahead of the handlers it guards: a request that passes goes on
 * untouched, and one that fails gets a JSON refusal and is aborted. The clock and the site's key
 * are read anew for each request.
 */
#include <chrono>

#include "controllers/middlewares/middlewares.hpp"

namespace controllers::middlewares {
namespace {

struct Refusal {
  std::int64_t code;
  std::string_view message;
};

// The refusal for each failed check.
Refusal refusalFor(SignCheck check) {
  switch (check) {
    case SignCheck::kNoSign: return {401, "缺少签名参数"};
    case SignCheck::kNoTimestamp: return {401, "缺少时间戳参数"};
    case SignCheck::kBadTimestamp: return {400, "时间戳格式错误"};
    case SignCheck::kExpired: return {401, "请求已过期"};
    // A pass returns in the handler before this lookup, so only a bad signature gets here.
    case SignCheck::kPassed:
    case SignCheck::kBadSign: break;
  }
  return {401, "签名无效"};
}

}  // namespace

// The handler holds the session by reference, so the session must outlive it.
web::Handler AISignCheck(const models::Session& session) {
  return web::Handler::Now([&session](web::Context& ctx) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    const SignCheck check = CheckSignedQuery(ctx.Req().query, session.SiteAIKey(), now);
    if (check == SignCheck::kPassed) return;
    const Refusal r = refusalFor(check);
    ctx.JSON(static_cast<int>(r.code), {{"code", r.code}, {"message", std::string(r.message)}});
    ctx.Abort();
  });
}

}  // namespace controllers::middlewares
