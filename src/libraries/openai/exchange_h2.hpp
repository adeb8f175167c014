#pragma once
// An exchange over HTTP/2: one stream on a connection shared with other streams to the same
// provider (see h2.hpp), its body bytes taken as they arrive and its window given back as they
// are read.
#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>

#include "openai/exchange.hpp"
#include "openai/h2.hpp"
#include "openai/transport.hpp"

namespace openai {

class H2Exchange final : public Exchange {
 public:
  // On a connection to the same place that is open already and has room, if there is one.
  static std::shared_ptr<H2Exchange> Shared(const boost::asio::any_io_executor& ex,
                                            const Request& request, Watch& watch);
  // Starts a connection on `conn`, whose provider chose HTTP/2, and shares it with the streams
  // that follow.
  static common::Result<std::shared_ptr<H2Exchange>> Start(const boost::asio::any_io_executor& ex,
                                                           Transport conn, const Request& request,
                                                           Watch& watch);

  H2Exchange(std::shared_ptr<h2::Connection> conn, Watch& watch);
  ~H2Exchange() override;

  boost::asio::awaitable<common::Error> Open(const Request& request) override;
  // For a connection just started: until its provider has said how many streams it takes.
  boost::asio::awaitable<void> AwaitSettings();
  Piece Take() override;
  boost::asio::awaitable<void> Fill() override;
  void Abort() override;

 private:
  bool takeData();
  [[nodiscard]] common::Error failure() const;

  std::shared_ptr<h2::Connection> conn_;  // until the request has gone on it
  bool reserved_ = false;                 // a place on conn_ is held for the request
  std::shared_ptr<h2::Stream> stream_;
  std::string taken_;  // body bytes that the event reader is reading
};

}  // namespace openai
