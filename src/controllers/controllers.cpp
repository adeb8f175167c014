#include "controllers/controllers.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "config/config.hpp"
#include "controllers/assets.hpp"
#include "controllers/middlewares/middlewares.hpp"
#include "controllers/www/www.hpp"
#include "global/log.hpp"
#include "web/app.hpp"
#include "web/offload.hpp"

namespace controllers {
namespace {

constexpr std::string_view kAbortText = "再次收到停止信号，立即退出";

// Tells what a process ended at once loses: the streams cut and their rows, and the rows
// handed over but not yet written.
void logAbort(Services& s, std::size_t streams) {
  const std::size_t rows = s.rows_to_come.load() + s.store.AIUnwrittenLogs();
  global::ErrorLog(kAbortText, "streams_cut=" + std::to_string(streams),
                   "rows_lost=" + std::to_string(rows));
}

// Serving has ended: the database work handed off by the last requests (the default-model
// marks, say) finishes before the session is closed, a database known to be away is not
// asked again, and rows that still cannot be written are logged. A further signal still
// ends the process at once.
void finishWrites(Services& s, const std::vector<int>& stop_signals) {
  web::asio::io_context io;
  web::asio::signal_set signals(io);
  for (int sig : stop_signals) signals.add(sig);
  signals.async_wait([&s](const boost::system::error_code& ec, int) {
    if (ec) return;
    logAbort(s, 0);
    std::_Exit(1);
  });
  std::thread writes([&s, &io, &signals] {
    s.store.BeginStop();
    s.reads.join();
    s.store.AIFinishLogs();
    web::asio::post(io, [&signals] { signals.cancel(); });
  });
  io.run();
  writes.join();
}

}  // namespace

void InitControllers(Services& s) {
  const char* env = std::getenv("RVENV");
  const bool dev = env && std::strcmp(env, "dev") == 0;

  web::AppSettings settings;
  settings.error_log = [](std::string_view text) { global::ErrorLog(text); };
  // A restart or an upgrade lets the streams under way finish and write their usage rows.
  settings.stop_signals = {SIGTERM, SIGINT};
  settings.drain_timeout = s.limits.drain;
  settings.write_timeout = s.limits.write;
  // A second signal ends the process at once: what that loses is said first.
  settings.on_abort = [&s](std::size_t streams) { logAbort(s, streams); };
  const std::vector<int> stop_signals = settings.stop_signals;
  web::App app(std::move(settings));
  app.SetViews(std::make_shared<const web::Views>(
      std::make_shared<const web::EmbeddedFS>(EmbeddedTemplates()), ".htm", dev));
  app.Use(middlewares::Server());
  app.Use(web::CORS());
  if (dev) app.Use(web::RequestLogger(global::SinkOf(global::Sink::kRequests)));
  app.Use(web::StaticFiles("/halvane", std::make_shared<const web::EmbeddedFS>(EmbeddedStatic())));

  app.Get("/", {web::Handler::Now([&s](web::Context& ctx) { www::Home(s, ctx); })});
  app.Get("/license", {web::Handler::Now(www::License)});
  app.Post("/install", {[&s](web::Context& ctx) { return www::Install(s, ctx); }});
  app.Get("/api/testdb", {[&s](web::Context& ctx) { return www::TestDB(s, ctx); }});
  app.Post("/api/testdb", {[&s](web::Context& ctx) { return www::TestDB(s, ctx); }});
  // The signature check looks at the query only, so it runs before any body is read.
  const web::Handler signed_only = middlewares::AISignCheck(s.store);
  app.Get("/api/ping", {signed_only},
          {web::Handler::Now([&s](web::Context& ctx) { www::Ping(s, ctx); })});
  app.Post("/api/setbody", {signed_only},
           {web::Handler::Now([&s](web::Context& ctx) { www::SetBody(s, ctx); })});
  app.Get("/ai", {signed_only}, {[&s](web::Context& ctx) { return www::AI(s, ctx); }});

  std::shared_ptr<const config::Config> cfg = s.config.Get();
  std::string address = cfg->Server.Host + ":" + std::to_string(cfg->Server.Port);
  global::InfoLog("WWW服务：" + address);
  global::ConsoleLine("[" + std::string(global::kAppName) + "]" + std::string(global::kAppVersion) +
                      " server listen on " + address);

  common::Error err = app.Listen(address);
  finishWrites(s, stop_signals);
  if (!err) return;  // stopped by a signal, every request finished
  global::ErrorLog(err);
  global::ConsoleLine("[" + std::string(global::kAppName) + "]" + std::string(global::kAppVersion) +
                      " " + err.Text());
}

}  // namespace controllers
