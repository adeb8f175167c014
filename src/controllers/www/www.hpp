#pragma once
#include "controllers/services.hpp"
#include "web/app.hpp"

namespace controllers::www {

void Home(Services& s, web::Context& ctx);  // never waits
void License(web::Context& ctx);            // never waits
// POST /install: opens the session with the form's settings and writes the configuration.
web::asio::awaitable<void> Install(Services& s, web::Context& ctx);
// GET or POST /api/testdb: tries database settings, leaving the service in installer mode.
web::asio::awaitable<void> TestDB(Services& s, web::Context& ctx);
// POST /api/setbody: hands an article body to the next "body_edit" task.
void SetBody(Services& s, web::Context& ctx);  // never waits
void Ping(Services& s, web::Context& ctx);     // never waits
// GET /ai: the provider's streaming answer relayed as server-sent events.
web::asio::awaitable<void> AI(Services& s, web::Context& ctx);
// GET /metrics on the metrics listener: every metric in Prometheus's text format.
void Metrics(Services& s, web::Context& ctx);  // never waits
// GET /healthz on the metrics listener: 200 "ok" when the database answers a ping within a
// second, 200 "installer" in installer mode, 503 with the reason otherwise.
web::asio::awaitable<void> Healthz(Services& s, web::Context& ctx);

}  // namespace controllers::www
