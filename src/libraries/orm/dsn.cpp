/*
 * Turns a data-source name into a Dsn by cutting views of the text at its separators, outermost
 * first: the last slash, then credentials, network and address on its left, database and
 * parameters on its right. Fields start at their defaults and are overwritten only by parts that
 * are present. The first malformed part ends the parse with a kParse error, so a caller of
 * ParseDsn never receives a half-filled Dsn. Time limits left at zero stay so until
 * WithDefaultLimits is called separately.
 */
#include "orm/dsn.hpp"

#include <cctype>
#include <charconv>
#include <cmath>

#include "common/ascii.hpp"
#include "common/integer.hpp"

namespace orm {
namespace {

// Query-string decoding: "+" is a blank and "%XX" a byte; a broken escape is an error.
common::Result<std::string> queryUnescape(std::string_view in) {
  std::string out(in.size(), '\0');
  bool malformed = false;
  // Decoding never lengthens the text, so a buffer of the input's size is enough; the count
  // written then trims it. The argument is evaluated before resize runs, so the pointer is still
  // valid during the decoding.
  out.resize(common::PercentDecodeTo(in, out.data(), &malformed));
  if (malformed) {
    return common::Error(common::Errc::kParse, "invalid URL escape in \"" + std::string(in) + "\"");
  }
  return out;
}

// Only these spellings count: a mixed form such as "tRUE" is an error, not false.
common::Result<bool> parseBool(std::string_view key, std::string_view v) {
  if (v == "1" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "false" || v == "FALSE" || v == "False") return false;
  return common::Error(common::Errc::kParse,
                       "invalid bool value for " + std::string(key) + ": " + std::string(v));
}

// Durations as "30s", "500ms", "1m30s", "1.5h".
common::Result<std::chrono::milliseconds> parseDuration(std::string_view key, std::string_view v) {
  auto bad = [&] {
    return common::Error(common::Errc::kParse,
                         "invalid duration for " + std::string(key) + ": " + std::string(v));
  };
  if (v.empty()) {
    return bad();
  }
  // Zero is the one number accepted without a unit; "30" alone fails below on its empty unit.
  if (v == "0") {
    return std::chrono::milliseconds(0);
  }
  double total_ms = 0;
  std::size_t i = 0;
  // Each pass takes one number and its unit and adds them up: "1m30s" gives 60000 + 30000 = 90000
  // ms. A sign is neither digit nor dot, so negative durations fail at the first check.
  while (i < v.size()) {
    std::size_t start = i;
    while (i < v.size() && (std::isdigit(static_cast<unsigned char>(v[i])) || v[i] == '.')) {
      ++i;
    }
    if (i == start) {
      return bad();
    }
    double number = 0;
    if (!common::ParseWhole(v.substr(start, i - start), number)) {
      return bad();
    }
    std::size_t unit_start = i;
    while (i < v.size() && !std::isdigit(static_cast<unsigned char>(v[i])) && v[i] != '.') {
      ++i;
    }
    std::string_view unit = v.substr(unit_start, i - unit_start);
    // The escaped bytes below are the UTF-8 micro sign, so both ways of writing microseconds work.
    double scale = 0;
    if (unit == "ns")
      scale = 1e-6;
    else if (unit == "us" || unit == "\xc2\xb5s")
      scale = 1e-3;
    else if (unit == "ms")
      scale = 1;
    else if (unit == "s")
      scale = 1e3;
    else if (unit == "m")
      scale = 60e3;
    else if (unit == "h")
      scale = 3600e3;
    else
      return bad();
    total_ms += number * scale;
  }
  // Written as a negation so that NaN fails too. The bound also keeps the conversion to a 64-bit
  // integer defined.
  if (!(total_ms < 1e12)) {
    return bad();
  }
  // Rounds up, so "500us" becomes 1 ms; rounding down would give 0, which means that no limit was
  // set.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(total_ms)));
}

common::Error parseParams(Dsn& dsn, std::string_view params) {
  while (!params.empty()) {
    std::size_t amp = params.find('&');
    std::string_view pair = params.substr(0, amp);
    params = amp == std::string_view::npos ? std::string_view() : params.substr(amp + 1);
    std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      continue;  // a bare key carries nothing
    }
    // The first "=" splits the pair, so a value may hold more of them. The key is compared as
    // written, without decoding.
    std::string_view key = pair.substr(0, eq);
    std::string_view value = pair.substr(eq + 1);
    if (key == "charset") {
      // A repeated charset parameter replaces the earlier list. "utf8,latin1" becomes utf8mb4,
      // then latin1, in the order they will be tried.
      dsn.charsets.clear();
      while (true) {
        std::size_t comma = value.find(',');
        dsn.charsets.push_back(ConnectionCharset(value.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
      }
    } else if (key == "parseTime") {
      auto b = parseBool(key, value);
      if (!b) return b.Err();
      dsn.parse_time = *b;
    } else if (key == "loc") {
      auto loc = queryUnescape(value);
      if (!loc) return loc.Err();
      dsn.loc = *loc;
    } else if (key == "timeout" || key == "readTimeout" || key == "writeTimeout") {
      auto d = parseDuration(key, value);
      if (!d) return d.Err();
      (key == "timeout"       ? dsn.timeout
       : key == "readTimeout" ? dsn.read_timeout
                              : dsn.write_timeout) = *d;
    } else {
      auto decoded = queryUnescape(value);
      if (!decoded) return decoded.Err();
      dsn.ignored[std::string(key)] = *decoded;
    }
  }
  return {};
}

common::Result<std::uint16_t> parsePort(std::string_view text) {
  if (std::optional<std::uint16_t> port = common::ParsePort(text)) return *port;
  return common::Error(common::Errc::kParse,
                       "invalid port in data source name: \"" + std::string(text) + "\"");
}

// "host", "host:port", "[v6]", "[v6]:port".
common::Error splitAddress(Dsn& dsn, std::string_view addr) {
  // Without an address, the default host and port stand.
  if (addr.empty()) {
    return {};
  }
  if (addr.front() == '[') {
    std::size_t close = addr.find(']');
    if (close == std::string_view::npos) {
      return common::Error(common::Errc::kParse,
                           "missing \"]\" in address \"" + std::string(addr) + "\"");
    }
    // For "[::1]:3307" the bracket closes at 4, so three characters from 1 give "::1", and the
    // rest is ":3307".
    dsn.host = std::string(addr.substr(1, close - 1));
    std::string_view rest = addr.substr(close + 1);
    if (rest.empty()) {
      return {};
    }
    if (rest.front() != ':') {
      return common::Error(common::Errc::kParse, "invalid address \"" + std::string(addr) + "\"");
    }
    auto port = parsePort(rest.substr(1));
    if (!port) return port.Err();
    dsn.port = *port;
    return {};
  }
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    dsn.host = std::string(addr);
    return {};
  }
  // An IPv6 address without brackets is refused, because its last group could not be told from a
  // port.
  if (addr.find(':') != colon) {
    return common::Error(common::Errc::kParse,
                         "too many colons in address \"" + std::string(addr) + "\"");
  }
  dsn.host = std::string(addr.substr(0, colon));
  auto port = parsePort(addr.substr(colon + 1));
  if (!port) return port.Err();
  dsn.port = *port;
  return {};
}

}  // namespace

std::string ConnectionCharset(std::string_view requested) {
  if (common::EqualsIgnoreCase(requested, "utf8") ||
      common::EqualsIgnoreCase(requested, "utf8mb3")) {
    return "utf8mb4";
  }
  return std::string(requested);
}

common::Result<Dsn> ParseDsn(std::string_view text) {
  Dsn dsn;
  // Slashes in a password or socket path are harmless, but one in a parameter value must be
  // escaped, as in "loc=Asia%2FTokyo", or the split would land there.
  std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) {
    return common::Error(common::Errc::kParse,
                         "invalid data source name: missing the slash before the database name");
  }
  std::string_view left = text.substr(0, slash);
  std::string_view right = text.substr(slash + 1);

  std::string_view endpoint = left;
  std::size_t at = left.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view credentials = left.substr(0, at);
    std::size_t colon = credentials.find(':');
    // Without a colon the count is npos, so the whole text is the user and the password stays
    // empty.
    dsn.user = std::string(credentials.substr(0, colon));
    if (colon != std::string_view::npos) {
      dsn.password = std::string(credentials.substr(colon + 1));
    }
    endpoint = left.substr(at + 1);
  }

  std::string_view address;
  std::size_t open = endpoint.find('(');
  if (open != std::string_view::npos) {
    if (endpoint.back() != ')') {
      return common::Error(common::Errc::kParse,
                           "invalid data source name: the address must be closed by \")\"");
    }
    // Leaves out both parentheses: "tcp(db:3307)" has 12 characters and opens at 3, so 12 - 3 - 2
    // = 7 remain, "db:3307".
    address = endpoint.substr(open + 1, endpoint.size() - open - 2);
    endpoint = endpoint.substr(0, open);
  }
  if (!endpoint.empty()) {
    dsn.net = std::string(endpoint);
  }

  std::size_t question = right.find('?');
  dsn.database = std::string(right.substr(0, question));
  if (question != std::string_view::npos) {
    if (auto err = parseParams(dsn, right.substr(question + 1))) {
      return err;
    }
  }
  // Checked after the parameters, so the default applies only when none named a character set.
  if (dsn.charsets.empty()) {
    dsn.charsets.push_back("utf8mb4");
  }

  if (dsn.net == "tcp") {
    if (auto err = splitAddress(dsn, address)) {
      return err;
    }
  } else if (dsn.net == "unix") {
    dsn.socket = address.empty() ? std::string("/tmp/mysql.sock") : std::string(address);
    dsn.host = "localhost";
  } else {
    return common::Error(common::Errc::kParse,
                         "unknown network \"" + dsn.net + "\" in data source name");
  }
  return dsn;
}

void WithDefaultLimits(Dsn& dsn, std::chrono::milliseconds connect,
                       std::chrono::milliseconds read_write) {
  // Zero stands for "not set", so an explicit "timeout=0" gets the default as well.
  if (dsn.timeout.count() == 0) dsn.timeout = connect;
  if (dsn.read_timeout.count() == 0) dsn.read_timeout = read_write;
  if (dsn.write_timeout.count() == 0) dsn.write_timeout = read_write;
}

}  // namespace orm
