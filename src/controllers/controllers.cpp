#include "controllers/controllers.hpp"

#include <prometheus/metric_family.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "config/config.hpp"
#include "controllers/assets.hpp"
#include "controllers/middlewares/middlewares.hpp"
#include "controllers/www/www.hpp"
#include "global/log.hpp"
#include "openai/stats.hpp"
#include "web/app.hpp"

namespace controllers {
namespace {

constexpr std::string_view kAbortText = "再次收到停止信号，立即退出";
constexpr std::string_view kMetricsText = "指标服务：";
constexpr std::string_view kStopBeginText = "开始停止服务";
constexpr std::string_view kStopEndText = "服务已停止";
constexpr std::string_view kMetricsFailedText = "指标服务无法监听";
constexpr std::string_view kInstallerText = "安装地址：";

// Tells what a process ended at once loses: the streams cut and their rows, and the rows
// handed over but not yet written.
void logAbort(Services& s, std::size_t streams) {
  const std::size_t rows = s.rows_to_come.load() + s.store.usage.AIUnwrittenLogs();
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
    s.store.session.BeginStop();
    s.store.usage.AIFinishLogs();
    web::asio::post(io, [&signals] { signals.cancel(); });
  });
  io.run();
  writes.join();
}

template <class T>
double value(const std::atomic<T>& figure) {
  return static_cast<double>(figure.load(std::memory_order_relaxed));
}

// The store's figures on every scrape: the database connections, the writes waiting and the
// usage rows.
void addStoreFigures(Services& s) {
  s.metrics.AddSource([&s](std::vector<prometheus::MetricFamily>& out) {
    const auto db = s.store.session.Current();
    AddGauge(out, "halvane_database_connections",
             "Database connections open, within the budget of [database_pool].",
             {{{}, static_cast<double>(db ? db->OpenConnections() : 0)}});
    AddGauge(out, "halvane_database_write_queue",
             "Usage rows and default-model marks not yet written.",
             {{{}, static_cast<double>(s.store.usage.WriteQueueDepth())}});
    AddCounter(out, "halvane_usage_rows_written_total", "Usage rows written to the database.",
               {{{}, static_cast<double>(models::SiteUsageLog::AIWrittenLogs())}});
    AddGauge(out, "halvane_usage_rows_waiting", "Usage rows in memory, not yet written.",
             {{{}, static_cast<double>(s.rows_to_come.load() + s.store.usage.AIUnwrittenLogs())}});
    AddCounter(out, "halvane_usage_rows_lost_total", "Usage rows lost for good (each is logged).",
               {{{}, static_cast<double>(models::SiteUsageLog::AILostLogs())}});
  });
}

// The provider connections on every scrape.
void addProviderFigures(Services& s) {
  s.metrics.AddSource([](std::vector<prometheus::MetricFamily>& out) {
    const openai::ProviderStats& st = openai::Stats();
    AddGauge(out, "halvane_provider_connections_open", "Connections to providers open.",
             {{{}, value(st.connections_open)}});
    AddGauge(out, "halvane_provider_connections_idle",
             "HTTP/1.1 connections to providers kept for the next stream.",
             {{{}, value(st.kept_idle)}});
    AddCounter(out, "halvane_provider_connections_reused_total",
               "Streams that went on a provider connection open already.",
               {{{}, value(st.reused)}});
    AddCounter(out, "halvane_provider_tls_resumed_total",
               "TLS handshakes with providers that resumed an earlier session.",
               {{{}, value(st.tls_resumed)}});
  });
}

// The main listener's connections on every scrape.
void addServerFigures(Services& s, const web::App& app) {
  s.metrics.AddSource([&app](std::vector<prometheus::MetricFamily>& out) {
    const web::ServerStats& st = app.Stats();
    AddGauge(out, "halvane_connections_open", "Client connections open.",
             {{{}, value(st.connections_open)}});
    AddCounter(out, "halvane_connections_shed_total",
               "Waiting client connections closed to free descriptors.",
               {{{}, value(st.connections_shed)}});
    AddCounter(out, "halvane_deadlines_total", "Client connections ended by a deadline, by kind.",
               {{{{"kind", "head"}}, value(st.deadline_head)},
                {{{"kind", "body"}}, value(st.deadline_body)},
                {{{"kind", "idle"}}, value(st.deadline_idle)},
                {{{"kind", "write"}}, value(st.deadline_write)}});
  });
}

// The metrics and the health check, on a listener of their own, off unless configured. One
// that cannot bind is logged and the service serves without it.
std::unique_ptr<web::App> startMetrics(Services& s, www::HealthParts& health,
                                       const Limits& limits) {
  const std::string listen = s.config.Get()->Metrics.Listen;
  if (listen.empty()) return nullptr;
  web::AppSettings settings;
  settings.threads = 1;
  settings.error_log = [](std::string_view text) { global::ErrorLog(text); };
  settings.write_timeout = limits.write;
  auto app = std::make_unique<web::App>(std::move(settings));
  app->Get("/metrics",
           {web::Handler::Now([&s](web::Context& ctx) { www::Metrics(s.metrics, ctx); })});
  app->Get("/healthz", {[&health](web::Context& ctx) { return www::Healthz(health, ctx); }});
  common::Result<std::uint16_t> port = app->Start(listen);
  if (!port) {
    global::ErrorLog(kMetricsFailedText, listen, port.Err());
    return nullptr;
  }
  global::InfoLog(std::string(kMetricsText) + listen);
  return app;
}

}  // namespace

std::vector<std::string> RouteNames() {
  return {"/",         "/license",     "/install", "/api/testdb",
          "/api/ping", "/api/setbody", "/ai",      "/halvane/*"};
}

common::Error InitControllers(Services& s) {
  const char* env = std::getenv("RVENV");
  const bool dev = env && std::strcmp(env, "dev") == 0;

  web::AppSettings settings;
  settings.error_log = [](std::string_view text) { global::ErrorLog(text); };
  settings.on_request = [&s](std::string_view path, int status) {
    s.metrics.RequestDone(path, status);
  };
  // A restart or an upgrade lets the streams under way finish and write their usage rows.
  // SIGQUIT too: it would otherwise end the process with a core dump and cut them.
  settings.stop_signals = {SIGTERM, SIGINT, SIGQUIT};
  settings.drain_timeout = s.limits.drain;
  settings.write_timeout = s.limits.write;
  // A second signal ends the process at once: what that loses is said first.
  settings.on_abort = [&s](std::size_t streams) { logAbort(s, streams); };
  // What a stop began with, and so what it did.
  bool stopped = false;
  std::uint64_t written_before = 0;
  std::uint64_t lost_before = 0;
  settings.on_stop = [&](std::size_t streams) {
    stopped = true;
    written_before = models::SiteUsageLog::AIWrittenLogs();
    lost_before = models::SiteUsageLog::AILostLogs();
    global::InfoLog(
        kStopBeginText, "streams_running=" + std::to_string(streams),
        "rows_waiting=" + std::to_string(s.rows_to_come.load() + s.store.usage.AIUnwrittenLogs()));
  };
  const std::vector<int> stop_signals = settings.stop_signals;
  // A stream takes the site's reads and usage log, not the whole of the services.
  www::StreamParts stream{s.config,  s.store.reads,  s.store.usage, s.body,  s.editor_streams,
                          s.metrics, s.rows_to_come, s.tls,         s.proxy, &s.conversions};
  web::App app(std::move(settings));
  app.SetViews(std::make_shared<const web::Views>(
      std::make_shared<const web::EmbeddedFS>(EmbeddedTemplates()), ".htm", dev));
  app.Use(middlewares::Server());
  app.Use(web::CORS());
  if (dev) app.Use(web::RequestLogger(global::SinkOf(global::Sink::kRequests)));
  app.Use(web::StaticFiles("/halvane", std::make_shared<const web::EmbeddedFS>(EmbeddedStatic())));

  app.Get("/", {web::Handler::Now([&s](web::Context& ctx) {
            www::Home(s.store.session, s.installer_token, ctx);
          })});
  app.Get("/license", {web::Handler::Now(www::License)});
  app.Post("/install", {[&s](web::Context& ctx) { return www::Install(s, ctx); }});
  app.Get("/api/testdb", {[&s](web::Context& ctx) { return www::TestDB(s, ctx); }});
  app.Post("/api/testdb", {[&s](web::Context& ctx) { return www::TestDB(s, ctx); }});
  // The signature check looks at the query only, so it runs before any body is read.
  const web::Handler signed_only = middlewares::AISignCheck(s.store.session);
  app.Get("/api/ping", {signed_only},
          {web::Handler::Now([&s](web::Context& ctx) { www::Ping(s.store.session, ctx); })});
  app.Post("/api/setbody", {signed_only},
           {web::Handler::Now([&s](web::Context& ctx) { www::SetBody(s.body, ctx); })});
  app.Get("/ai", {signed_only}, {[&stream](web::Context& ctx) { return www::AI(stream, ctx); }});

  std::shared_ptr<const config::Config> cfg = s.config.Get();
  std::string address = cfg->Server.Host + ":" + std::to_string(cfg->Server.Port);
  if (!s.installer_token.Empty()) {
    // Before the listen line, so that whoever waits for that line has the address too.
    const std::string installer = InstallerAddress(cfg->Server, s.installer_token);
    global::InfoLog(std::string(kInstallerText) + installer);
    global::ConsoleLine("[" + std::string(global::kAppName) + "]" +
                        std::string(global::kAppVersion) + " installer at " + installer);
  }
  global::InfoLog("WWW服务：" + address);
  global::ConsoleLine("[" + std::string(global::kAppName) + "]" + std::string(global::kAppVersion) +
                      " server listen on " + address);

  addStoreFigures(s);
  addServerFigures(s, app);
  addProviderFigures(s);
  www::HealthParts health{s.config, s.store.session, s.health_ping_waiting};
  std::unique_ptr<web::App> metrics = startMetrics(s, health, s.limits);
  common::Error err = app.Listen(address);
  // A conversion still under way hands its text back to a loop: it must find the loop there.
  s.conversions.join();
  finishWrites(s, stop_signals);
  if (stopped) {
    global::InfoLog(
        kStopEndText, "streams_cut=" + std::to_string(app.StreamsCut()),
        "rows_written=" + std::to_string(models::SiteUsageLog::AIWrittenLogs() - written_before),
        "rows_lost=" + std::to_string(models::SiteUsageLog::AILostLogs() - lost_before));
  }
  // Watched until the last row has been written or logged.
  if (metrics) metrics->Stop();
  if (!err) return {};  // stopped by a signal, every request finished
  global::ErrorLog(err);
  global::ConsoleLine("[" + std::string(global::kAppName) + "]" + std::string(global::kAppVersion) +
                      " " + err.Text());
  return err;
}

}  // namespace controllers
