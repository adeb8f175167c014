#pragma once
// The one way a stream's server-sent events are written. A CR or an LF ends an event-stream
// line (a lone CR too, for a browser's parser), so every text goes out with them removed: a
// provider's error message, a status text or an answer piece can neither end its event early
// nor add a line, an event or a piece of its own.
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "web/app.hpp"

namespace web {

// Removes every CR and LF from text.
void RemoveLineBreaks(std::string& text);

// Appends "event: NAME\n" (unless name is empty) and "data: TEXT\n\n" to out.
void AppendEvent(std::string& out, std::string_view name, std::string_view text);

// Each event is formatted when asked for and written when awaited: await it at once, one event
// at a time.
class EventWriter {
 public:
  explicit EventWriter(StreamWriter& w) : w_(w) {}
  EventWriter(const EventWriter&) = delete;
  EventWriter& operator=(const EventWriter&) = delete;

  // "data: TEXT", one write.
  asio::awaitable<common::Error> Data(std::string_view text) { return Event({}, text); }
  // "event: NAME" and "data: TEXT", one write.
  asio::awaitable<common::Error> Event(std::string_view name, std::string_view text);
  // The same as the stream's last event: the body ends in the same write (StreamWriter::WriteLast).
  asio::awaitable<common::Error> Last(std::string_view name, std::string_view text);
  // The bytes of the last event written, for the figures.
  [[nodiscard]] std::size_t LastSize() const { return event_.size(); }

 private:
  StreamWriter& w_;
  std::string event_;  // one event's text, its room reused by the next
};

}  // namespace web
