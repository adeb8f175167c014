#include "web/events.hpp"

#include <algorithm>

namespace web {
namespace {

constexpr std::string_view kLineBreaks = "\r\n";

// Appends text without its CR and LF, a run at a time.
void appendOneLine(std::string& out, std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t stop = std::min(text.find_first_of(kLineBreaks, at), text.size());
    out.append(text.substr(at, stop - at));
    at = stop + 1;
  }
}

}  // namespace

void RemoveLineBreaks(std::string& text) {
  std::erase_if(text, [](char c) { return c == '\n' || c == '\r'; });
}

void AppendEvent(std::string& out, std::string_view name, std::string_view text) {
  if (!name.empty()) {
    out.append("event: ");
    appendOneLine(out, name);
    out.push_back('\n');
  }
  out.append("data: ");
  appendOneLine(out, text);
  out.append("\n\n");
}

// Plain functions, not coroutines: the event is formatted at once and the writer's own write is
// what the caller awaits, so an event costs no coroutine frame of its own.
asio::awaitable<common::Error> EventWriter::Event(std::string_view name, std::string_view text) {
  event_.clear();
  AppendEvent(event_, name, text);
  return w_.Write(event_);
}

asio::awaitable<common::Error> EventWriter::Last(std::string_view name, std::string_view text) {
  event_.clear();
  AppendEvent(event_, name, text);
  return w_.WriteLast(event_);
}

}  // namespace web
