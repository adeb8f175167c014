#include "controllers/controllers.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/config.hpp"
#include "controllers/assets.hpp"
#include "controllers/middlewares/middlewares.hpp"
#include "controllers/www/www.hpp"
#include "global/log.hpp"
#include "models/writes.hpp"
#include "web/app.hpp"
#include "web/offload.hpp"

namespace controllers {

std::shared_ptr<const web::EmbeddedFS> TemplateFS() {
  static auto fs = std::make_shared<const web::EmbeddedFS>(EmbeddedTemplates());
  return fs;
}

std::shared_ptr<const web::EmbeddedFS> StaticFS() {
  static auto fs = std::make_shared<const web::EmbeddedFS>(EmbeddedStatic());
  return fs;
}

common::Error InitControllers() {
  const char* env = std::getenv("RVENV");
  const bool dev = env && std::strcmp(env, "dev") == 0;

  web::AppSettings settings;
  settings.error_log = [](std::string_view text) { global::ErrorLog(text); };
  // A restart or an upgrade lets the streams under way finish and write their usage rows.
  settings.stop_signals = {SIGTERM, SIGINT};
  settings.drain_timeout = std::chrono::seconds(30);
  web::App app(std::move(settings));
  app.SetViews(std::make_shared<const web::Views>(TemplateFS(), ".htm", dev));
  app.Use(middlewares::Server());
  app.Use(web::CORS());
  if (dev) app.Use(web::RequestLogger());
  app.Use(web::StaticFiles("/halvane", StaticFS()));

  app.Get("/", {www::Home});
  app.Get("/license", {www::License});
  app.Post("/install", {www::Install});
  app.Get("/api/testdb", {www::TestDB});
  // The signature check looks at the query only, so it runs before any body is read.
  app.Get("/api/ping", {middlewares::AISignCheck()}, {web::Handler::Now(www::Ping)});
  app.Post("/api/setbody", {middlewares::AISignCheck()}, {www::SetBody});
  app.Get("/ai", {middlewares::AISignCheck()}, {www::AI});

  std::shared_ptr<const config::Config> cfg = config::Current();
  std::string address = cfg->Server.Host + ":" + std::to_string(cfg->Server.Port);
  global::InfoLog("WWW服务：" + address);
  std::printf("[%s]%s server listen on %s\n", global::kAppName.data(), global::kAppVersion.data(),
              address.c_str());
  std::fflush(stdout);

  common::Error err = app.Listen(address);
  // The database work handed off by the last requests (the default-model marks, say)
  // finishes before the loops it reports to go and before the session is closed.
  web::BlockingPool().join();
  models::WaitForWrites();
  if (!err) return {};  // stopped by a signal, every request finished
  global::ErrorLog(err);
  std::printf("[%s]%s %s\n", global::kAppName.data(), global::kAppVersion.data(),
              err.Text().c_str());
  std::fflush(stdout);
  return {};
}

}  // namespace controllers
