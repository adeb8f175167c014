#pragma once
// One connection's requests, read and answered one after another. Private to the library.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>

#include "web/app.hpp"
#include "web/connection.hpp"
#include "web/router.hpp"

namespace web {

// What every connection of a server is served with. The server owns it and outlives its
// connections.
struct Site {
  Router router;
  std::shared_ptr<const Views> views;
  // Streamed bodies under way on every loop: a second signal tells how many it cuts short.
  std::atomic<std::size_t> streams_running{0};
};

// Serves requests until the client closes the connection, a deadline passes, a reply asks
// for the close or the server stops.
asio::awaitable<void> Serve(std::shared_ptr<Conn> conn, Site& site);

}  // namespace web
