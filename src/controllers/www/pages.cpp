#include "controllers/www/www.hpp"
#include "global/log.hpp"

namespace controllers::www {

web::asio::awaitable<void> Home(Services& s, web::Context& ctx) {
  if (s.store.HasDB()) {
    std::string install = ctx.Query("install");
    if (install.empty()) install = "0";
    ctx.Render("templates/home", {{"Version", std::string(global::kAppVersion)},
                                  {"Install", install},
                                  {"Installed", install == "1"}});
  } else {
    ctx.Render("templates/install", {{"Version", std::string(global::kAppVersion)}});
  }
  co_return;
}

web::asio::awaitable<void> License(web::Context& ctx) {
  ctx.Render("templates/license", {{"Version", std::string(global::kAppVersion)}});
  co_return;
}

}  // namespace controllers::www
