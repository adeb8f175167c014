#pragma once
// One request and its answer, whichever protocol carries them: what a chat stream sends its
// request on and reads its events from. H1Exchange (exchange_h1.hpp) has a connection of its
// own; H2Exchange (exchange_h2.hpp) is a stream on a connection shared with others.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"

namespace openai {

struct Request;

using Clock = std::chrono::steady_clock;

// The response head, and a proxy's answer to CONNECT.
inline constexpr std::size_t kMaxHeadBytes = std::size_t{16} * 1024;
inline constexpr std::string_view kStreamClosed = "stream is closed";

// "300ms", "10s": a limit as messages name it.
std::string FormatDuration(Clock::duration d);

// What a stream's one timer watches. The stream keeps it; its exchange marks each wait for the
// provider, and reads the stream's ending to word its failures.
struct Watch {
  // Which deadline applies: the connect's, the head's (both fixed from their start), or the
  // idle limit of an answer that is being read.
  enum class Phase { kConnect, kHead, kIdle };

  Watch(Clock::duration head, Clock::duration idle) : head_timeout(head), idle_timeout(idle) {}

  // Around each wait for the provider: the idle limit counts only time spent waiting, since
  // the last complete line.
  void Begin() {
    waiting = true;
    wait_began = Clock::now();
  }
  void End() {
    waiting = false;
    waited += Clock::now() - wait_began;
  }
  // A complete event-stream line has come (a comment or a blank one too): the provider is alive,
  // however little of it the reader shows.
  void Progress() {
    waited = {};
    wait_began = Clock::now();
  }
  // Waiting time since the last line.
  [[nodiscard]] Clock::duration Idle(Clock::time_point now) const {
    return waited + (waiting ? now - wait_began : Clock::duration{});
  }
  // What an operation on the provider that failed reports: the deadline or the stream's
  // closing when they made it fail, `error` otherwise.
  [[nodiscard]] common::Error Failure(common::Error error) const;

  Clock::duration head_timeout;
  Clock::duration idle_timeout;
  Phase phase = Phase::kConnect;
  Clock::time_point wait_began;
  Clock::duration waited{};  // waiting time before the current wait, since the last line
  bool waiting = false;      // an operation on the provider is pending
  bool timed_out = false;    // a deadline ended it, the one of `phase`
  bool closed = false;       // the stream is over for its reader
};

// What an exchange has of the answer's body at a moment.
struct Piece {
  enum class Kind { kBytes, kNone, kEnd, kFailure };
  static Piece Bytes(std::string_view bytes) { return {Kind::kBytes, bytes, {}}; }
  static Piece None() { return {Kind::kNone, {}, {}}; }
  static Piece End() { return {Kind::kEnd, {}, {}}; }
  static Piece Failed(common::Error error) { return {Kind::kFailure, {}, std::move(error)}; }

  Kind kind;
  std::string_view bytes;  // kBytes: valid until the next Take or Fill
  common::Error error;     // kFailure
};

class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  virtual ~Exchange() = default;  // lets the connection go, unless Keep has kept it

  // Sends the request and reads the answer's head.
  virtual boost::asio::awaitable<common::Error> Open(const Request& request) = 0;
  // The answer's status, once Open has succeeded.
  [[nodiscard]] int Status() const { return status_; }
  // The answer's Retry-After header, as sent ("" without one).
  [[nodiscard]] const std::string& RetryAfter() const { return retry_after_; }
  // After a failed Open: no byte of an answer came, so a connection that was open already may
  // have been closed by the provider before the request reached it.
  [[nodiscard]] bool Unanswered() const { return unanswered_; }

  // Body bytes that have arrived and not been taken, the end of the body or its failure, or
  // kNone: nothing new until Fill. Never waits.
  virtual Piece Take() = 0;
  // Waits until Take may have something new. A stream that waits holds no buffer.
  virtual boost::asio::awaitable<void> Fill() = 0;

  // Once the event stream has ended, the connection may serve another request.
  [[nodiscard]] bool Reusable() const { return reusable_; }
  // For a Reusable answer: reads what is left of it apart and keeps the connection for the next
  // request to the same place.
  virtual void Keep() {}

  // Stops what is under way: a pending Open or Fill ends with an error.
  virtual void Abort() = 0;

 protected:
  explicit Exchange(Watch& watch) : watch_(&watch) {}

  Watch* watch_;
  int status_ = 0;
  std::string retry_after_;
  bool unanswered_ = false;
  bool reusable_ = false;
};

}  // namespace openai
