/*
 * Builds log entries as text and hands each one, complete, to the configured sink in a single
 * call. Trace and message first compare the entry's level with the configured one, so a dropped
 * entry costs no formatting. Both start the entry with head and colour its parts through paint;
 * Trace also uses WriteInValues to show the statement with its arguments. No lock is held around
 * the sink, so a sink reached from several threads must do its own locking.
 */
#include "orm/logger.hpp"

#include <cstdio>
#include <ctime>

namespace orm {
namespace {

constexpr std::string_view kReset = "\033[0m";
constexpr std::string_view kGreen = "\033[32m";
constexpr std::string_view kYellow = "\033[33m";
constexpr std::string_view kRedBold = "\033[31;1m";
constexpr std::string_view kMagentaBold = "\033[35;1m";
constexpr std::string_view kBlueBold = "\033[34;1m";

// Local time. localtime_r fills the caller's own struct, so threads logging at once do not share a
// buffer.
std::string now() {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
  return std::string(buf, n);
}

// Three decimals keep microseconds visible: 1500000 ns gives "1.500ms".
std::string millis(std::chrono::nanoseconds elapsed) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.3fms", static_cast<double>(elapsed.count()) / 1e6);
  return buf;
}

}  // namespace

Logger::Logger(LoggerConfig cfg) : cfg_(std::move(cfg)) {
  // Calling an empty std::function throws, so an empty sink is replaced by one that does nothing
  // and the calls below need no check.
  if (!cfg_.sink) {
    cfg_.sink = [](std::string_view) {};
  }
}

std::string Logger::paint(std::string_view colour, std::string_view text) const {
  if (!cfg_.colorful) {
    return std::string(text);
  }
  std::string out(colour);
  out += text;
  out += kReset;
  return out;
}

std::string Logger::head(const std::source_location& where) const {
  return now() + " " +
         paint(kGreen, std::string(where.file_name()) + ":" + std::to_string(where.line()));
}

void Logger::Trace(const std::source_location& where, std::chrono::nanoseconds elapsed,
                   std::string_view sql, const std::vector<Value>& args,
                   std::optional<std::uint64_t> rows, const common::Error& err) const {
  std::string tag;
  // The branches run from most to least serious, and the first match decides the tag. A slow
  // statement that failed shows only its error. A slow one that succeeded is marked at level Warn
  // and at Info, while at level Error it reaches the return.
  if (err && cfg_.level >= LogLevel::Error) {
    tag = paint(kRedBold, err.Text());
  } else if (!err && cfg_.slow_threshold.count() > 0 && elapsed > cfg_.slow_threshold &&
             cfg_.level >= LogLevel::Warn) {
    tag = paint(kRedBold, "SLOW SQL >= " + millis(cfg_.slow_threshold));
  } else if (!err && cfg_.level >= LogLevel::Info) {
    tag.clear();
  } else {
    return;
  }
  std::string entry = head(where);
  if (!tag.empty()) {
    entry += " " + tag;
  }
  entry += "\n";
  entry += paint(kYellow, "[" + millis(elapsed) + "]");
  entry += " ";
  entry += paint(kBlueBold, "[rows:" + (rows ? std::to_string(*rows) : std::string("-")) + "]");
  entry += " ";
  entry += WriteInValues(sql, args);
  entry += "\n";
  cfg_.sink(entry);
}

void Logger::message(LogLevel level, const std::source_location& where, std::string_view tag,
                     std::string_view msg) const {
  if (cfg_.level < level) {
    return;
  }
  std::string entry = head(where);
  entry += " ";
  entry += paint(level == LogLevel::Error ? kRedBold : kMagentaBold, tag);
  entry += " ";
  entry += msg;
  entry += "\n";
  cfg_.sink(entry);
}

void Logger::Info(const std::source_location& where, std::string_view msg) const {
  message(LogLevel::Info, where, "[info]", msg);
}
void Logger::Warn(const std::source_location& where, std::string_view msg) const {
  message(LogLevel::Warn, where, "[warn]", msg);
}
void Logger::Error(const std::source_location& where, std::string_view msg) const {
  message(LogLevel::Error, where, "[error]", msg);
}

std::string WriteInValues(std::string_view sql, const std::vector<Value>& args) {
  std::string out;
  out.reserve(sql.size() + 16 * args.size());
  std::size_t next = 0;
  // The quote character that is open now, or 0 outside quotes.
  char quote = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (quote != 0) {
      out += c;
      // A backslash escapes the next character in strings but not in backquoted names. Copying
      // both at once keeps the quote in 'it\'s' from ending the string.
      if (c == '\\' && quote != '`' && i + 1 < sql.size()) {
        out += sql[++i];
      } else if (c == quote) {
        // A doubled quote needs no case of its own: '' closes the string and opens it again at
        // once.
        quote = 0;
      }
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      // For "a='?' AND b=?" the first mark is copied inside the quotes and the second takes
      // args[0]. Marks left once the arguments run out stay as "?".
      out += c;
    } else if (c == '?' && next < args.size()) {
      out += LiteralForLog(args[next++]);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace orm
