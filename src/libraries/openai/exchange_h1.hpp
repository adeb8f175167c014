#pragma once
// An exchange over HTTP/1.1 on a connection of its own: the request written whole, the answer's
// head read by Beast and its body taken off its framing (chunked, Content-Length or up to the end
// of the connection) as the bytes arrive. A connection whose answer ended whole is kept on the
// executor's context for the next request to the same place (at most 16 per place, each for
// keep_idle).
#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "openai/body_decoder.hpp"
#include "openai/exchange.hpp"
#include "openai/transport.hpp"

namespace openai {

class H1Exchange final : public Exchange {
 public:
  // On a connection kept from an earlier answer to the same place, if there is one.
  static std::shared_ptr<H1Exchange> TakeKept(const boost::asio::any_io_executor& ex,
                                              const Request& request, Watch& watch);

  // On `conn`, which a fresh exchange has Dial connect before Open.
  H1Exchange(Transport conn, const Request& request, Watch& watch);

  Transport& Connection() { return conn_; }
  // Hands the connection over, to a provider that chose HTTP/2 on it.
  Transport TakeConnection();

  boost::asio::awaitable<common::Error> Open(const Request& request) override;
  Piece Take() override;
  boost::asio::awaitable<void> Fill() override;
  void Keep() override;
  void Abort() override { conn_.Close(); }

 private:
  using error_code = boost::system::error_code;

  template <class Op>
  boost::asio::awaitable<typename Op::value_type> waitFor(Op op);
  boost::asio::awaitable<error_code> readHead();
  static boost::asio::awaitable<void> keepAfterBody(std::shared_ptr<H1Exchange> self);
  boost::asio::awaitable<bool> readRest();
  // Whether the body's end is all here and nothing after it (true), something else is (false),
  // or more is still to come (nullopt).
  std::optional<bool> restInHand();
  // Keeps the connection for the next request, unless the provider has sent more than the
  // answer.
  void keepNow();
  [[nodiscard]] std::string_view received() const;
  [[nodiscard]] common::Error failure(std::string_view what, const error_code& ec) const;

  Transport conn_;
  std::string key_;            // where the connection goes: see Request::key
  Clock::duration keep_idle_;  // how long it may wait there for the next request
  boost::beast::flat_buffer buffer_;
  std::string_view raw_;  // received bytes that the body decoder has not taken yet
  BodyDecoder decoder_ = BodyDecoder::UntilClose();
  bool body_ended_ = false;     // the connection ended where the body may end
  bool read_was_full_ = false;  // the last read of the body took all the room it had
  common::Error failure_;       // of the last read
};

}  // namespace openai
