#include "controllers/www/www.hpp"
#include "global/log.hpp"

namespace controllers::www {

void Home(const models::Session& session, web::Context& ctx) {
  if (session.HasDB()) {
    std::string install = ctx.Query("install");
    if (install.empty()) install = "0";
    ctx.Render("templates/home", {{"Version", std::string(global::kAppVersion)},
                                  {"Install", install},
                                  {"Installed", install == "1"}});
  } else {
    ctx.Render("templates/install", {{"Version", std::string(global::kAppVersion)}});
  }
}

void License(web::Context& ctx) {
  ctx.Render("templates/license", {{"Version", std::string(global::kAppVersion)}});
}

}  // namespace controllers::www
