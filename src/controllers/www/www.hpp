#pragma once
#include "controllers/services.hpp"
#include "web/app.hpp"

namespace controllers::www {

// What a stream works with: the site's reads and usage log, and the parts of the process it
// touches. Built once, with the routes.
struct StreamParts {
  const common::Published<const config::Config>& config;
  models::Reads& reads;
  models::UsageLog& usage;
  BodySlot& body;
  EditorStreams& editor_streams;
  controllers::Metrics& metrics;
  // Streams relaying whose usage row is not yet in the usage log's hands.
  std::atomic<std::size_t>& rows_to_come;
  // The context for provider calls (null when the trust store could not be read: streams
  // then fail to open), and the proxy as the environment names it at start.
  std::shared_ptr<boost::asio::ssl::context> tls;
  openai::ProxySettings proxy;
  // The threads that turn large pages into text; null: pages are converted on the stream's loop.
  boost::asio::thread_pool* conversions = nullptr;
};

// What the health check asks.
struct HealthParts {
  const common::Published<const config::Config>& config;
  const models::Session& session;
  // A ping is under way.
  std::atomic<bool>& ping_waiting;
};

// GET /: the welcome page once installed; in installer mode the installation form for the
// holder of the token, and the page that says where to find it for everyone else.
void Home(const models::Session& session, const InstallerToken& token,
          web::Context& ctx);  // never waits
// The installer's answer (403) to a request without its token: where the address is printed.
void TokenRequired(web::Context& ctx);  // never waits
void License(web::Context& ctx);        // never waits
// POST /install: opens the session with the form's settings and writes the configuration.
// Install and TestDB, in installer mode, serve only the holder of the token.
web::asio::awaitable<void> Install(Services& s, web::Context& ctx);
// GET or POST /api/testdb: tries database settings, leaving the service in installer mode.
web::asio::awaitable<void> TestDB(Services& s, web::Context& ctx);
// POST /api/setbody: hands an article body to the next "body_edit" task.
void SetBody(BodySlot& body, web::Context& ctx);               // never waits
void Ping(const models::Session& session, web::Context& ctx);  // never waits
// GET /ai: the provider's streaming answer relayed as server-sent events.
web::asio::awaitable<void> AI(StreamParts& s, web::Context& ctx);
// GET /metrics on the metrics listener: every metric in Prometheus's text format.
void Metrics(controllers::Metrics& metrics, web::Context& ctx);  // never waits
// GET /healthz on the metrics listener: 200 "ok" when the database answers a ping within a
// second, 200 "installer" in installer mode, 503 with the reason otherwise.
web::asio::awaitable<void> Healthz(HealthParts& s, web::Context& ctx);

}  // namespace controllers::www
