#include "controllers/www/www.hpp"

namespace controllers::www {
namespace {

// {"code": 0, "msg": "success"} or {"code": -1, "msg": "fail"}, written once.
void reply(web::Context& ctx, bool ok) {
  static constexpr std::string_view kSuccess = R"({"code":0,"msg":"success"})";
  static constexpr std::string_view kFail = R"({"code":-1,"msg":"fail"})";
  ctx.JSONConstant(200, ok ? kSuccess : kFail);
}

}  // namespace

void SetBody(BodySlot& body, web::Context& ctx) { reply(ctx, body.Store(ctx.FormValue("body"))); }

void Ping(const models::Session& session, web::Context& ctx) { reply(ctx, session.HasDB()); }

}  // namespace controllers::www
