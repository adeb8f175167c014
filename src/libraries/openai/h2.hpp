#pragma once
// HTTP/2 to providers that choose it by ALPN: one TLS connection carries many streams. Each
// execution context keeps its connections per provider (scheme, host, port and proxy); a new
// stream goes on one that has room under the provider's limit of concurrent streams, and
// otherwise on a fresh connection. Every stream has its own flow-control window, given back
// as its reader takes the bytes, so a slow reader holds back only its own stream. A
// connection that fails ends the streams it carries and no other; so does one whose provider
// floods it with frames that carry no answer, which we then close.
//
// A connection serves the streams of one executor: a context that runs on one thread, or one
// strand of a context that runs on several.
#include <nghttp2/nghttp2.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "openai/transport.hpp"

namespace openai::h2 {

class Connection;

// One request and its answer on a shared connection.
class Stream {
 public:
  Stream(std::shared_ptr<Connection> conn, std::string body);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();  // cancels the stream if it still runs

  [[nodiscard]] int Status() const { return status_; }  // 0 until the final head
  // The final head's Retry-After, as sent.
  [[nodiscard]] const std::string& RetryAfter() const { return retry_after_; }
  [[nodiscard]] bool HeadDone() const { return status_ >= 200; }
  [[nodiscard]] bool Ended() const { return ended_; }  // the provider ended its answer
  // Why the stream stopped short, once it has.
  [[nodiscard]] const std::optional<common::Error>& Failure() const { return failure_; }
  // No byte of an answer came: the provider refused the stream, or its connection went away
  // first. The request may go again on another connection.
  [[nodiscard]] bool Refused() const { return refused_; }

  // Body bytes received and not taken yet. TakeData hands them over; Consumed gives the
  // window back for bytes the reader is done with.
  void TakeData(std::string& into);
  void Consumed(std::size_t n);

  // Until something changes: bytes, the head, the end or a failure.
  boost::asio::awaitable<void> Wait();
  // Stops the stream (the provider is told) and wakes a waiting reader.
  void Cancel();

 private:
  friend class Connection;
  void wake() { signal_.cancel(); }
  void fail(common::Error error);

  std::shared_ptr<Connection> conn_;
  std::int32_t id_ = -1;
  std::string request_body_;
  std::size_t body_sent_ = 0;
  std::string data_;
  int status_ = 0;
  int pending_status_ = 0;  // from the head being received
  std::string retry_after_;
  bool ended_ = false;
  bool closed_ = false;  // nghttp2 is done with it
  bool refused_ = false;
  std::optional<common::Error> failure_;
  boost::asio::steady_timer signal_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Takes over a TLS connection whose provider chose h2, and sends the connection preface.
  static common::Result<std::shared_ptr<Connection>> Start(
      Transport conn, std::string key, std::chrono::steady_clock::duration keep_idle);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Open, not told to go away, its provider's settings in, and below its limit of concurrent
  // streams.
  [[nodiscard]] bool HasRoom() const;
  // Until the provider's settings (its limit of streams) have come, the connection has failed,
  // or a second has passed.
  boost::asio::awaitable<void> AwaitSettings();
  // Holds a place for the stream of whoever opened the connection, which goes on it after
  // the provider's settings: nobody else takes that place meanwhile.
  void Reserve() { ++reserved_; }
  void Unreserve() {
    if (reserved_ > 0) --reserved_;
  }
  // Sends a request (`reserved`: in the place Reserve held). `headers` are the pseudo-headers
  // first, then the others, in lower case.
  [[nodiscard]] common::Result<std::shared_ptr<Stream>> Submit(const Headers& headers,
                                                               std::string body,
                                                               bool reserved = false);
  // Ends the connection and every stream on it.
  void Close();

 private:
  friend class Stream;
  friend class Pool;
  struct Private {};

 public:
  Connection(Private, Transport conn, std::string key, std::chrono::steady_clock::duration idle);

 private:
  common::Error setUp();
  void flush();
  boost::asio::awaitable<void> writeLoop(std::shared_ptr<Connection> self);
  boost::asio::awaitable<void> readLoop(std::shared_ptr<Connection> self);
  void fail(const common::Error& before_head, const common::Error& in_body);
  void lost(const boost::system::error_code& ec);
  void shed();
  bool allowControlFrame();
  void forget(Stream* stream);
  void cancel(Stream* stream);
  void consumed(Stream* stream, std::size_t n);
  void idleCheck();

  static Stream* streamOf(nghttp2_session* session, std::int32_t id);
  static int onBeginFrame(nghttp2_session* session, const nghttp2_frame_hd* hd, void* user);
  static int onHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t flags,
                      void* user);
  static int onFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user);
  static int onData(nghttp2_session* session, uint8_t flags, int32_t id, const uint8_t* data,
                    size_t len, void* user);
  static int onClose(nghttp2_session* session, int32_t id, uint32_t code, void* user);
  static ssize_t readBody(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source* source, void* user);

  Transport conn_;
  const boost::asio::any_io_executor ex_;  // where it runs
  std::string key_;
  std::chrono::steady_clock::duration keep_idle_;
  nghttp2_session* session_ = nullptr;
  std::size_t streams_ = 0;                    // open on this connection
  std::size_t reserved_ = 0;                   // places held for streams to come (Reserve)
  std::unordered_set<Stream*> live_;           // the streams that a failure must end
  bool settings_seen_ = false;                 // the provider's limits have arrived
  boost::asio::steady_timer settings_signal_;  // cancelled when they arrive or the end comes
  bool writing_ = false;
  bool mid_write_ = false;  // part of what nghttp2 handed the writer is sent, not all
  bool dead_ = false;
  // Frames without an answer in them that the provider may still send: see allowControlFrame.
  std::int64_t control_allowance_;
  std::chrono::steady_clock::time_point control_refilled_;
  bool flooded_ = false;  // it sent more than that
  boost::asio::steady_timer idle_;
};

// The connection to `key` on the context of `ex` that can take another stream, if any.
std::shared_ptr<Connection> Find(const boost::asio::any_io_executor& ex, const std::string& key);
// Keeps a connection for the streams that follow.
void Add(const boost::asio::any_io_executor& ex, const std::string& key,
         std::shared_ptr<Connection> conn);

// A connection to a provider being opened from an executor: streams for the same provider
// that find no connection with room wait for it instead of opening more (before its handshake
// nobody knows whether the provider speaks HTTP/2). Held by the stream that opens it; when
// that one lets go (its connection added, or it failed or spoke HTTP/1.1), the waiters go on.
class Opening {
 public:
  Opening(const boost::asio::any_io_executor& ex, std::string key);
  ~Opening();
  Opening(const Opening&) = delete;
  Opening& operator=(const Opening&) = delete;

  // Marks a connection to `key` being opened from `ex` by the caller: null, and nothing
  // marked, when one is being opened already, or when the provider chose HTTP/1.1 the last
  // time (nobody waits for such a connection).
  static std::unique_ptr<Opening> Begin(const boost::asio::any_io_executor& ex,
                                        const std::string& key);
  // Waits for the connection to `key` being opened from `ex`, if any; true when it waited.
  static boost::asio::awaitable<bool> Await(const boost::asio::any_io_executor& ex,
                                            const std::string& key);
  // What the provider answered ALPN with. After HTTP/1.1, streams to it no longer wait for a
  // connection being opened; after HTTP/2 they do again.
  void Chose(bool http2) { http2_ = http2; }

 private:
  friend class Pool;
  boost::asio::any_io_executor ex_;
  std::string key_;
  bool http2_ = true;
  boost::asio::steady_timer done_;  // never expires: cancelled when the opening is over
};

// The protocols offered by ALPN, in their wire form.
inline constexpr std::string_view kALPN = "\x02h2\x08http/1.1";

}  // namespace openai::h2
