#pragma once
#include <cstdint>
#include <string>

#include "web/app.hpp"

namespace controllers::www {

web::asio::awaitable<void> Home(web::Context& ctx);
web::asio::awaitable<void> License(web::Context& ctx);
// POST /install: opens the session with the form's settings and writes the configuration.
web::asio::awaitable<void> Install(web::Context& ctx);
// GET /api/testdb: tries database settings, leaving the service in installer mode.
web::asio::awaitable<void> TestDB(web::Context& ctx);
web::asio::awaitable<void> SetBody(web::Context& ctx);
void Ping(web::Context& ctx);  // never waits: registered with web::Handler::Now
// GET /ai: the provider's streaming answer relayed as server-sent events.
web::asio::awaitable<void> AI(web::Context& ctx);

// The body slot: one waiting article body for the next "body_edit" task; empty is free.
// StoreBody is a test-and-store: it fails while a body waits.
bool StoreBody(std::string body);
struct WaitingBody {
  std::string text;
  std::uint64_t serial = 0;  // which hand-over filled the slot
};
WaitingBody ReadBody();
// Empties the slot if it still holds the body of that hand-over; a body handed over since
// stays for its own task.
void ClearBody(std::uint64_t serial);

}  // namespace controllers::www
