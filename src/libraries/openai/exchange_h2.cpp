#include "openai/exchange_h2.hpp"

#include <utility>

#include "openai/request.hpp"
#include "openai/stats.hpp"

namespace openai {
namespace asio = boost::asio;

namespace {

// The request as HTTP/2 sends it: what the HTTP/1.1 request says, less what belongs to a
// connection.
h2::Headers headersOf(const Request& request) {
  const Endpoint& ep = request.endpoint;
  h2::Headers headers = {{":method", "POST"},
                         {":scheme", "https"},
                         {":authority", ep.host_header},
                         {":path", ep.target}};
  if (!request.config.api_key.empty()) {
    headers.emplace_back("authorization", "Bearer " + request.config.api_key);
  }
  headers.emplace_back("content-type", "application/json");
  headers.emplace_back("accept", "text/event-stream");
  headers.emplace_back("cache-control", "no-cache");
  headers.emplace_back("content-length", std::to_string(request.body.size()));
  return headers;
}

}  // namespace

std::shared_ptr<H2Exchange> H2Exchange::Shared(const asio::any_io_executor& ex,
                                               const Request& request, Watch& watch) {
  std::shared_ptr<h2::Connection> conn = h2::Find(ex, request.key);
  if (conn == nullptr) return nullptr;
  Stats().reused.fetch_add(1, std::memory_order_relaxed);
  return std::make_shared<H2Exchange>(std::move(conn), watch);
}

common::Result<std::shared_ptr<H2Exchange>> H2Exchange::Start(const asio::any_io_executor& ex,
                                                              Transport conn,
                                                              const Request& request,
                                                              Watch& watch) {
  auto started = h2::Connection::Start(std::move(conn), request.key, request.config.keep_idle);
  if (!started) return started.Err();
  // The opener's stream keeps its place while the provider's settings are awaited.
  (*started)->Reserve();
  h2::Add(ex, request.key, *started);
  auto exchange = std::make_shared<H2Exchange>(std::move(*started), watch);
  exchange->reserved_ = true;
  return exchange;
}

H2Exchange::H2Exchange(std::shared_ptr<h2::Connection> conn, Watch& watch)
    : Exchange(watch), conn_(std::move(conn)) {}

H2Exchange::~H2Exchange() {
  if (reserved_ && conn_) conn_->Unreserve();
}

asio::awaitable<void> H2Exchange::AwaitSettings() {
  if (conn_) co_await conn_->AwaitSettings();
}

// A stream that got no byte of an answer because the provider refused it or its connection went
// away is Unanswered.
asio::awaitable<common::Error> H2Exchange::Open(const Request& request) {
  auto stream = conn_->Submit(headersOf(request), request.body, std::exchange(reserved_, false));
  if (!stream) co_return stream.Err();
  stream_ = std::move(*stream);
  conn_.reset();
  while (!stream_->HeadDone() && !stream_->Failure() && !watch_->closed) co_await Fill();
  if (stream_->HeadDone() && !watch_->closed) {
    status_ = stream_->Status();
    retry_after_ = stream_->RetryAfter();
    co_return common::Error();
  }
  unanswered_ = stream_->Refused();
  co_return failure();
}

Piece H2Exchange::Take() {
  if (watch_->closed) return Piece::Failed(failure());
  if (takeData()) return Piece::Bytes(taken_);
  if (stream_->Ended()) return Piece::End();
  if (stream_->Failure()) return Piece::Failed(failure());
  return Piece::None();
}

asio::awaitable<void> H2Exchange::Fill() {
  taken_.shrink_to_fit();  // a waiting stream holds no buffer
  watch_->Begin();
  co_await stream_->Wait();
  watch_->End();
}

void H2Exchange::Abort() {
  if (stream_) stream_->Cancel();  // the connection carries other streams too
}

// The bytes received and not taken yet, in taken_; the window for those taken before is given
// back first. False when nothing has come.
bool H2Exchange::takeData() {
  if (!taken_.empty()) stream_->Consumed(taken_.size());
  taken_.clear();
  stream_->TakeData(taken_);
  return !taken_.empty();
}

common::Error H2Exchange::failure() const {
  const auto& failure = stream_->Failure();
  return watch_->Failure(failure ? *failure : common::Error(std::string(kStreamClosed)));
}

}  // namespace openai
