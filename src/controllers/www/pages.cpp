#include "controllers/www/www.hpp"
#include "global/log.hpp"

namespace controllers::www {

void Home(const models::Session& session, const InstallerToken& token, web::Context& ctx) {
  if (session.HasDB()) {
    std::string install = ctx.Query("install");
    if (install.empty()) install = "0";
    ctx.Render("templates/home", {{"Version", std::string(global::kAppVersion)},
                                  {"Install", install},
                                  {"Installed", install == "1"}});
  } else if (const std::string given = ctx.FormValue("token"); token.Granted(given)) {
    // The form hands the token on to the installation and to the database check.
    ctx.Render("templates/install",
               {{"Version", std::string(global::kAppVersion)}, {"Token", given}});
  } else {
    TokenRequired(ctx);
  }
}

void TokenRequired(web::Context& ctx) {
  const std::string log_file = global::LogFilePath();
  ctx.Render("templates/token",
             {{"Version", std::string(global::kAppVersion)},
              {"LogFile", log_file.empty() ? std::string("halvane.log") : log_file}});
  if (ctx.GetStatus() == 200) ctx.Status(403);
}

void License(web::Context& ctx) {
  ctx.Render("templates/license", {{"Version", std::string(global::kAppVersion)}});
}

}  // namespace controllers::www
