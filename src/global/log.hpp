#pragma once
// The process log: one key=value line per entry (time, level, msg), written whole.
#include <concepts>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/result.hpp"

namespace global {

inline constexpr std::string_view kAppName = "Halvane AI Assistant";
inline constexpr std::string_view kAppVersion = "v1.0.3";
inline constexpr std::string_view kLogFileName = "halvane.log";

// Creates the process log on standard error (threshold info) and points the named sinks
// below at their destinations.
void InitLog();
// Switches the log to the file (append, created 0666, unbuffered); false leaves stderr.
bool OpenLogFile(const std::string& path);
// The absolute path of the log file in use, or "" while the log writes to standard error.
std::string LogFilePath();
// Opens the log file again at the path OpenLogFile was given, for a log that has been renamed
// (rotated): entries go to the new file from here on, and the first says it was reopened.
// A file that cannot be opened leaves the log where it was and says so on standard error.
bool ReopenLogFile();

// Everything the process writes leaves through here: the process log (Write and the
// helpers below) and the named sinks. A sink receives whole entries, each written at once
// and flushed, so that concurrent writers never interleave and a pipe sees every entry.
//   kConsole     standard output: what the server says when it starts, stops or is asked
//   kStatements  standard output: the database statement log (developer log)
//   kRequests    standard output: one line per request in development (developer log)
//   kDiagnostics standard error: a failure to reach the database, with the time in front
enum class Sink { kConsole, kStatements, kRequests, kDiagnostics };
using SinkFn = std::function<void(std::string_view entry)>;
// The sink's writer, for the libraries that take one (the statement and request logs).
SinkFn SinkOf(Sink sink);
// Writes the entry to the sink exactly as given.
void Emit(Sink sink, std::string_view entry);
// A console line: the text and a line feed.
void ConsoleLine(std::string_view text);
// A diagnostics line: "2006/01/02 15:04:05 " + text + line feed.
void DiagnosticLine(std::string_view text);

enum class Level { Trace, Debug, Info, Warning, Error, Fatal, Panic };
void Write(Level level, std::string_view msg);
// The whole line as the log writes it, without the line feed (exposed for tests).
std::string FormatEntry(std::string_view time, Level level, std::string_view msg);
// A value written bare or quoted with escapes, as the log's key=value form needs.
std::string QuoteValue(std::string_view value);

// The text form of one value in a log message.
inline std::string Text(std::string_view s) { return std::string(s); }
inline std::string Text(const char* s) { return std::string(s); }
inline std::string Text(const std::string& s) { return s; }
inline std::string Text(const common::Error& e) { return e.Text(); }
inline std::string Text(bool b) { return b ? "true" : "false"; }
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
std::string Text(T v) {
  return std::to_string(v);
}

// "[" + the values' texts separated by single spaces + "]".
template <class... A>
std::string Bracket(const A&... values) {
  std::string out = "[";
  bool first = true;
  ((out += (first ? "" : " "), out += Text(values), first = false), ...);
  out += "]";
  return out;
}

template <class... A>
void InfoLog(const A&... values) {
  Write(Level::Info, Bracket(values...));
}
template <class... A>
void WarningLog(const A&... values) {
  Write(Level::Warning, Bracket(values...));
}
template <class... A>
void ErrorLog(const A&... values) {
  Write(Level::Error, Bracket(values...));
}
// The format's first %v takes the whole bracketed list of values.
std::string FormatV(std::string_view format, const std::string& bracketed);
template <class... A>
void ErrorfLog(std::string_view format, const A&... values) {
  Write(Level::Error, FormatV(format, Bracket(values...)));
}
// Writes the fatal entry and ends the process with status 1. While the log writes to its file,
// a line on standard error also names the file.
[[noreturn]] void FatalExit(const std::string& msg);
template <class... A>
[[noreturn]] void FatalLog(const A&... values) {
  FatalExit(Bracket(values...));
}

}  // namespace global
