#pragma once
// The statement log: every entry starts on a new line with the date and time, then the
// caller's source location; a statement entry adds the elapsed time, the rows affected
// and the statement with its parameters written in.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "orm/value.hpp"

namespace orm {

enum class LogLevel { Silent = 1, Error = 2, Warn = 3, Info = 4 };

// Receives whole entries, each ending with a line feed.
using LogSink = std::function<void(std::string_view entry)>;

struct LoggerConfig {
  LogLevel level = LogLevel::Warn;
  // Statements taking longer are logged at warn level; zero turns the mark off.
  std::chrono::nanoseconds slow_threshold = std::chrono::milliseconds(200);
  bool colorful = true;
  // Where entries go: the program sets it up; none drops them.
  LogSink sink;
};

class Logger {
 public:
  explicit Logger(LoggerConfig cfg);

  [[nodiscard]] LogLevel Level() const { return cfg_.level; }

  // One statement: failed ones at error level, slow ones at warn level, the rest at info.
  // rows is empty when the count is unknown.
  void Trace(const std::source_location& where, std::chrono::nanoseconds elapsed,
             std::string_view sql, const std::vector<Value>& args,
             std::optional<std::uint64_t> rows, const common::Error& err) const;
  void Info(const std::source_location& where, std::string_view msg) const;
  void Warn(const std::source_location& where, std::string_view msg) const;
  void Error(const std::source_location& where, std::string_view msg) const;

 private:
  void message(LogLevel level, const std::source_location& where, std::string_view tag,
               std::string_view msg) const;
  [[nodiscard]] std::string head(const std::source_location& where) const;
  [[nodiscard]] std::string paint(std::string_view colour, std::string_view text) const;

  LoggerConfig cfg_;
};

// The statement with each "?" placeholder replaced by its argument, for the log only.
// Placeholders inside quotes or backquotes are not placeholders and stay.
std::string WriteInValues(std::string_view sql, const std::vector<Value>& args);

}  // namespace orm
