#pragma once
// A fresh connection to a provider: resolved, connected (through the proxy's tunnel where there
// is one) and, for https, TLS shaken hands on, offering HTTP/2 and HTTP/1.1 and resuming the
// provider's last session where the TLS context has one.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "common/result.hpp"
#include "openai/exchange.hpp"
#include "openai/transport.hpp"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace openai {

// Within the connect deadline that the caller watches: once it has passed (watch.timed_out),
// the failure says so. `resolver` is set while a name is looked up, for the caller to cancel.
boost::asio::awaitable<common::Error> Dial(
    Transport& conn, std::unique_ptr<boost::asio::ip::tcp::resolver>& resolver, const Watch& watch,
    boost::asio::ssl::context& tls, const Request& request);

}  // namespace openai
