#include "global/log.hpp"

#include <fcntl.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>

#include "common/ascii.hpp"

namespace global {
namespace {

std::string_view levelName(Level level) {
  switch (level) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warning: return "warning";
    case Level::Error: return "error";
    case Level::Fatal: return "fatal";
    case Level::Panic: return "panic";
  }
  return "info";
}

spdlog::level::level_enum toSpd(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warning: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Fatal:
    case Level::Panic: return spdlog::level::critical;
  }
  return spdlog::level::info;
}

// Undoes toSpd as far as possible: Fatal and Panic both became critical there, so a Panic entry
// comes back as Fatal and is logged as level=fatal.
Level fromSpd(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return Level::Trace;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warning;
    case spdlog::level::err: return Level::Error;
    default: return Level::Fatal;
  }
}

// Local time, second precision, RFC 3339 with the zone offset ("Z" for UTC).
std::string rfc3339(std::chrono::system_clock::time_point tp) {
  std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  // localtime_r fills the caller's own struct, so threads logging at the same time do not share
  // localtime's static buffer.
  localtime_r(&t, &tm);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    return std::string(buf, n) + "Z";
  }
  char sign = off < 0 ? '-' : '+';
  // The sign is split off so that division and remainder see a positive offset: -12600 s gives
  // '-', 12600 / 3600 = 3 and 1800 / 60 = 30, hence "-03:30".
  off = off < 0 ? -off : off;
  std::snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return buf;
}

// key=value with our quoting rules; spdlog hands us the message and the level.
class KeyValueFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string line = FormatEntry(rfc3339(msg.time), fromSpd(msg.level),
                                   std::string_view(msg.payload.data(), msg.payload.size()));
    line += '\n';
    dest.append(line.data(), line.data() + line.size());
  }
  [[nodiscard]] std::unique_ptr<spdlog::formatter> clone() const override {
    // The formatter holds no state, so a new one is as good as a copy.
    return std::make_unique<KeyValueFormatter>();
  }
};

std::atomic<std::shared_ptr<spdlog::logger>> g_logger;
// Where the log file was opened, to open it again there after a rotation.
std::atomic<std::shared_ptr<const std::string>> g_log_path;
// The file the log writes to, absolute; null while it writes to standard error.
std::atomic<std::shared_ptr<const std::string>> g_log_file;

constexpr std::string_view kFatalConsoleText = "致命错误，服务已退出";
constexpr std::string_view kSeeLogText = "详见日志文件";

std::string absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

constexpr std::string_view kLogReopenedText = "日志文件已重新打开";
constexpr std::string_view kLogNotReopenedText = "日志文件无法重新打开，继续写入原文件: ";

std::shared_ptr<spdlog::logger> makeLogger(spdlog::sink_ptr sink) {
  sink->set_formatter(std::make_unique<KeyValueFormatter>());
  auto logger = std::make_shared<spdlog::logger>("halvane", std::move(sink));
  // Trace and Debug entries are dropped here, before any formatting.
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::trace);  // every entry reaches the file at once
  return logger;
}

// Of the separators only the plain space counts as printable; a no-break space, for one, is
// escaped by QuoteValue.
bool isPrintable(char32_t cp) {
  if (cp == U' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN: return false;
    default: return true;
  }
}

bool isBare(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

}  // namespace

// An empty value counts as bare and comes back empty, without quotes. A ':' is not a bare byte, so
// the entry's time is quoted.
std::string QuoteValue(std::string_view value) {
  bool bare = true;
  for (unsigned char c : value) bare = bare && isBare(c);
  if (bare) return std::string(value);
  std::string out = "\"";
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(value.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(value.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // a byte that is no UTF-8
      out += "\\x";
      out += common::HexDigit(*p >> 4);
      out += common::HexDigit(*p);
      // Only one byte is consumed, so decoding resumes at the very next byte and valid text after
      // a bad byte is kept.
      ++p;
      --left;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintable(static_cast<char32_t>(cp))) {
          out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
        } else if (cp < 0x80) {
          out += "\\x";
          out += common::HexDigit(cp >> 4);
          out += common::HexDigit(cp);
        } else {
          char buf[12];
          std::snprintf(buf, sizeof buf, cp < 0x10000 ? "\\u%04x" : "\\U%08x",
                        static_cast<unsigned>(cp));
          out += buf;
        }
    }
    p += n;
    left -= n;
  }
  out += '"';
  return out;
}

std::string FormatEntry(std::string_view time, Level level, std::string_view msg) {
  std::string line = "time=" + QuoteValue(time) + " level=" + std::string(levelName(level));
  if (!msg.empty()) line += " msg=" + QuoteValue(msg);
  return line;
}

// Interprets "%%" and the first "%v" only; a later "%v", another verb or a trailing '%' is copied
// as it stands. "100%% %v %v" with "[a b]" gives "100% [a b] %v".
std::string FormatV(std::string_view format, const std::string& bracketed) {
  std::string out;
  bool used = false;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (format[i + 1] == 'v' && !used) {
        out += bracketed;
        used = true;
        ++i;
        continue;
      }
    }
    out += format[i];
  }
  return out;
}

void InitLog() { g_logger.store(makeLogger(std::make_shared<spdlog::sinks::stderr_sink_mt>())); }

void Emit(Sink sink, std::string_view entry) {
  // One fwrite per entry keeps concurrent entries from interleaving inside stdio.
  std::FILE* out = sink == Sink::kDiagnostics ? stderr : stdout;
  std::fwrite(entry.data(), 1, entry.size(), out);
  std::fflush(out);
}

SinkFn SinkOf(Sink sink) {
  return [sink](std::string_view entry) { Emit(sink, entry); };
}

void ConsoleLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  Emit(Sink::kConsole, line);
}

void DiagnosticLine(std::string_view text) {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line += text;
  line += '\n';
  Emit(Sink::kDiagnostics, line);
}

namespace {
// A log the service creates is for its user and group only: in installer mode it holds the
// installer's one-time address. An existing file keeps the mode it has.
std::shared_ptr<spdlog::sinks::basic_file_sink_mt> fileSink(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd >= 0) ::close(fd);
  return std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false);
}
}  // namespace

bool OpenLogFile(const std::string& path) {
  g_log_path.store(std::make_shared<const std::string>(path));
  try {
    g_logger.store(makeLogger(fileSink(path)));
    g_log_file.store(std::make_shared<const std::string>(absolute(path)));
    return true;
  } catch (const spdlog::spdlog_ex&) {
    return false;
  }
}

bool ReopenLogFile() {
  std::shared_ptr<const std::string> path = g_log_path.load();
  if (!path) return false;
  try {
    // Entries being written to the old file finish there; it is closed after the last one.
    g_logger.store(makeLogger(fileSink(*path)));
  } catch (const spdlog::spdlog_ex& e) {
    // Said where the operator looks for it either way: the file still in use, and stderr.
    const std::string why = std::string(kLogNotReopenedText) + *path + ": " + e.what();
    ErrorLog(why);
    DiagnosticLine(why);
    return false;
  }
  InfoLog(kLogReopenedText, *path);
  return true;
}

void Write(Level level, std::string_view msg) {
  auto logger = g_logger.load();
  if (!logger) {
    InitLog();
    logger = g_logger.load();
  }
  // The message is passed as an argument, not as the format, so braces in it are written
  // literally.
  logger->log(toSpd(level), "{}", msg);
}

std::string LogFilePath() {
  std::shared_ptr<const std::string> file = g_log_file.load();
  return file ? *file : std::string();
}

void FatalExit(const std::string& msg) {
  Write(Level::Fatal, msg);
  std::fflush(stdout);
  // Where an operator looks first (the terminal, the journal of a unit): one line that says
  // the process ended and where its entry went. On standard error the entry itself is there.
  if (const std::string file = LogFilePath(); !file.empty()) {
    std::string line = std::string(kFatalConsoleText) + " " + msg + " " + std::string(kSeeLogText) +
                       " " + file + "\n";
    std::replace_if(
        line.begin(), line.end() - 1, [](char c) { return c == '\n' || c == '\r'; }, ' ');
    Emit(Sink::kDiagnostics, line);
  }
  _exit(1);
}

}  // namespace global
