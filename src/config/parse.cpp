#include "config/parse.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "common/ascii.hpp"
#include "common/utf8.hpp"

namespace config {
namespace {

// toml++ 3.3 asks a generated table whether a non-ASCII character is a blank, and for these
// characters the table reaches __builtin_unreachable: undefined behaviour on a real file (a
// line-ending backslash in a multi-line string followed by "é" or "。" is enough). The
// blanks among them (U+3000, and U+00A0, U+FEFF at the edges) are answered.
bool tomlCannotClassify(char32_t c) {
  return (c >= 0xA1 && c <= 0x499) || (c >= 0x2C5E && c <= 0x3057 && c != 0x3000) ||
         (c >= 0xFB26 && c <= 0xFEFE);
}

// So the parser is handed such characters moved up by whole planes, where the table answers
// "not a blank" as it does for every other character that is not one, and what it hands
// back is moved down again. The plane must hold no character of the text, written or named
// in a \U escape, that moving down would take for a moved one.
constexpr char32_t kPlaneSize = 0x10000;
constexpr char32_t kLastPlane = 16;

bool takenForMoved(char32_t c) { return c >= kPlaneSize && tomlCannotClassify(c % kPlaneSize); }

// The offset that moves the text's unclassifiable characters: 0 when it has none, nullopt
// when every plane is taken.
std::optional<char32_t> planeOffsetFor(std::string_view text) {
  bool needed = false;
  std::array<bool, kLastPlane + 1> taken{};
  for (std::size_t i = 0; i < text.size();) {
    common::UTF8Char ch = common::DecodeUTF8(text, i);
    if (ch.len == 0) {
      ++i;
      continue;
    }
    needed = needed || tomlCannotClassify(ch.cp);
    if (takenForMoved(ch.cp)) taken[ch.cp / kPlaneSize] = true;
    i += ch.len;
  }
  if (!needed) return 0;
  // Any \U and eight hex digits counts, even in a comment or a literal string.
  for (std::size_t i = text.find("\\U"); i != std::string_view::npos; i = text.find("\\U", i + 1)) {
    if (i + 10 > text.size()) break;
    char32_t named = 0;
    std::size_t k = 2;
    for (; k < 10 && common::HexValue(text[i + k]) >= 0; ++k) {
      named = named * 16 + static_cast<char32_t>(common::HexValue(text[i + k]));
    }
    if (k == 10 && named <= 0x10FFFF && takenForMoved(named)) taken[named / kPlaneSize] = true;
  }
  for (char32_t plane = kLastPlane; plane >= 1; --plane) {
    if (!taken[plane]) return plane * kPlaneSize;
  }
  return std::nullopt;
}

std::string moveUp(std::string_view text, char32_t offset) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (std::size_t i = 0; i < text.size();) {
    common::UTF8Char ch = common::DecodeUTF8(text, i);
    if (ch.len == 0) {
      out += text[i++];
      continue;
    }
    if (tomlCannotClassify(ch.cp)) {
      common::AppendUTF8(out, ch.cp + offset);
    } else {
      out.append(text.substr(i, ch.len));
    }
    i += ch.len;
  }
  return out;
}

std::string moveDown(std::string_view s, char32_t offset) {
  if (offset == 0) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    common::UTF8Char ch = common::DecodeUTF8(s, i);
    if (ch.len == 0) {
      out += s[i++];
      continue;
    }
    if (ch.cp >= offset && ch.cp - offset < kPlaneSize && tomlCannotClassify(ch.cp - offset)) {
      common::AppendUTF8(out, ch.cp - offset);
    } else {
      out.append(s.substr(i, ch.len));
    }
    i += ch.len;
  }
  return out;
}

// The nodes the readers take during one decode. What is left over is what no setting reads,
// named without a list of the known keys to keep in step with the readers.
using Taken = std::unordered_set<const toml::node*>;
thread_local Taken* g_taken = nullptr;

class Taking {
 public:
  explicit Taking(Taken& taken) : before_(g_taken) { g_taken = &taken; }
  ~Taking() { g_taken = before_; }
  Taking(const Taking&) = delete;
  Taking& operator=(const Taking&) = delete;

 private:
  Taken* before_;
};

const toml::node* taken(const toml::node* node) {
  if (node != nullptr && g_taken != nullptr) g_taken->insert(node);
  return node;
}

// An exact key first, then one that differs only in case.
const toml::node* findKey(const toml::table& table, std::string_view key) {
  if (const toml::node* exact = table.get(key)) return taken(exact);
  for (const auto& [k, v] : table) {
    if (common::EqualsIgnoreCase(k.str(), key)) return taken(&v);
  }
  return nullptr;
}

std::string typeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "bool";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "datetime";
    default: return "none";
  }
}

common::Error typeError(const toml::node& node, const std::string& path, std::string_view want) {
  return common::Error(common::Errc::kParse,
                       "toml: line " + std::to_string(node.source().begin.line) + " (last key \"" +
                           path + "\"): incompatible types: TOML value has type " +
                           typeName(node.type()) + "; destination has type " + std::string(want));
}

common::Error readString(const toml::table& t, std::string_view section, std::string_view key,
                         char32_t offset, std::string& out) {
  const toml::node* n = findKey(t, key);
  if (!n) return {};
  if (!n->is_string())
    return typeError(*n, std::string(section) + "." + std::string(key), "string");
  out = moveDown(n->as_string()->get(), offset);
  return {};
}

common::Error readInt(const toml::table& t, std::string_view section, std::string_view key,
                      std::int64_t& out) {
  const toml::node* n = findKey(t, key);
  if (!n) return {};
  if (!n->is_integer())
    return typeError(*n, std::string(section) + "." + std::string(key), "int64");
  out = n->as_integer()->get();
  return {};
}

common::Error readBool(const toml::table& t, std::string_view section, std::string_view key,
                       bool& out) {
  const toml::node* n = findKey(t, key);
  if (!n) return {};
  if (!n->is_boolean()) return typeError(*n, std::string(section) + "." + std::string(key), "bool");
  out = n->as_boolean()->get();
  return {};
}

// A whole number of the section that must be at least `least`.
common::Error readAtLeast(const toml::table& t, std::string_view section, std::string_view key,
                          std::int64_t least, std::int64_t& out) {
  if (auto e = readInt(t, section, key, out)) return e;
  if (out >= least) return {};
  return common::Error(common::Errc::kParse,
                       "toml: line " + std::to_string(findKey(t, key)->source().begin.line) +
                           " (last key \"" + std::string(section) + "." + std::string(key) +
                           "\"): must be at least " + std::to_string(least));
}

// An http:// or https:// address, or empty.
common::Error readBaseURL(const toml::table& t, std::string_view section, std::string_view key,
                          char32_t offset, std::string& out) {
  if (auto e = readString(t, section, key, offset, out)) return e;
  if (out.empty() || out.starts_with("http://") || out.starts_with("https://")) return {};
  return common::Error(common::Errc::kParse,
                       "toml: line " + std::to_string(findKey(t, key)->source().begin.line) +
                           " (last key \"" + std::string(section) + "." + std::string(key) +
                           "\"): must be an http:// or https:// address");
}

// The table of an optional section, null when the file has none.
common::Result<const toml::table*> section(const toml::table& root, std::string_view name) {
  const toml::node* n = findKey(root, name);
  if (!n) return static_cast<const toml::table*>(nullptr);
  if (!n->is_table()) return typeError(*n, std::string(name), "struct");
  return n->as_table();
}

// The sections beyond the installer's, each optional and each key with its default.
common::Error decodeTuning(const toml::table& root, char32_t offset, Config& cfg) {
  common::Result<const toml::table*> p = section(root, "provider");
  if (!p) return p.Err();
  if (*p != nullptr) {
    const toml::table& t = **p;
    ProviderConfig& c = cfg.Provider;
    if (auto e = readAtLeast(t, "provider", "connect_timeout", 1, c.ConnectTimeout)) return e;
    if (auto e = readAtLeast(t, "provider", "head_timeout", 1, c.HeadTimeout)) return e;
    if (auto e = readAtLeast(t, "provider", "idle_timeout", 1, c.IdleTimeout)) return e;
    if (auto e = readAtLeast(t, "provider", "attempts", 1, c.Attempts)) return e;
    if (auto e = readAtLeast(t, "provider", "retry_after_max", 0, c.RetryAfterMax)) return e;
    if (auto e = readBaseURL(t, "provider", "default_base_url", offset, c.DefaultBaseURL)) return e;
    if (auto e = readString(t, "provider", "tls_groups", offset, c.TLSGroups)) return e;
  }
  common::Result<const toml::table*> s = section(root, "stream");
  if (!s) return s.Err();
  if (*s != nullptr) {
    if (auto e = readAtLeast(**s, "stream", "keepalive", 0, cfg.Stream.Keepalive)) return e;
    if (auto e = readBool(**s, "stream", "coalesce", cfg.Stream.Coalesce)) return e;
    if (auto e = readBool(**s, "stream", "access_log", cfg.Stream.AccessLog)) return e;
  }
  common::Result<const toml::table*> l = section(root, "limits");
  if (!l) return l.Err();
  if (*l != nullptr) {
    if (auto e = readAtLeast(**l, "limits", "streams_per_admin", 0, cfg.Limits.StreamsPerAdmin))
      return e;
  }
  common::Result<const toml::table*> r = section(root, "reads");
  if (!r) return r.Err();
  if (*r != nullptr) {
    if (auto e = readAtLeast(**r, "reads", "prompt_cache_seconds", 0, cfg.Reads.PromptCacheSeconds))
      return e;
  }
  common::Result<const toml::table*> d = section(root, "database_pool");
  if (!d) return d.Err();
  if (*d != nullptr) {
    DatabasePoolConfig& c = cfg.DatabasePool;
    // 0 is the default; a budget of one would leave the reads nothing beside the writes' own.
    if (auto e = readAtLeast(**d, "database_pool", "connections", 0, c.Connections)) return e;
    if (c.Connections == 1) {
      return common::Error(
          common::Errc::kParse,
          "toml: line " + std::to_string(findKey(**d, "connections")->source().begin.line) +
              " (last key \"database_pool.connections\"): must be 0 or at least 2");
    }
    if (auto e = readAtLeast(**d, "database_pool", "idle_timeout", 1, c.IdleTimeout)) return e;
  }
  return {};
}

// "host:port" as the listeners take it: before the last colon an IPv4 address, a host name
// or nothing (every interface); after it a decimal port up to 65535.
bool isListenAddress(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  const bool name_chars = std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-';
  });
  if (!name_chars) return false;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return !port.empty() && ec == std::errc() && end == port.data() + port.size() && value <= 65535;
}

common::Result<Config> decode(const toml::table& root, char32_t offset) {
  Config cfg;
  common::Result<const toml::table*> server = section(root, "server");
  if (!server) return server.Err();
  if (*server != nullptr) {
    const toml::table& s = **server;
    if (auto e = readString(s, "server", "host", offset, cfg.Server.Host)) return e;
    if (auto e = readInt(s, "server", "port", cfg.Server.Port)) return e;
  }
  common::Result<const toml::table*> database = section(root, "database");
  if (!database) return database.Err();
  if (*database != nullptr) {
    const toml::table& d = **database;
    const std::pair<std::string_view, std::string*> fields[] = {
        {"host", &cfg.Database.Host},     {"name", &cfg.Database.Name},
        {"user", &cfg.Database.User},     {"pwd", &cfg.Database.Pwd},
        {"prefix", &cfg.Database.Prefix}, {"language", &cfg.Database.Language}};
    for (const auto& [key, field] : fields) {
      if (auto e = readString(d, "database", key, offset, *field)) return e;
    }
  }
  common::Result<const toml::table*> metrics = section(root, "metrics");
  if (!metrics) return metrics.Err();
  if (*metrics != nullptr) {
    const toml::table& m = **metrics;
    if (auto e = readString(m, "metrics", "listen", offset, cfg.Metrics.Listen)) return e;
    if (!cfg.Metrics.Listen.empty() && !isListenAddress(cfg.Metrics.Listen)) {
      return common::Error(
          common::Errc::kParse,
          "toml: line " + std::to_string(findKey(m, "listen")->source().begin.line) +
              " (last key \"metrics.listen\"): not an address host:port: " + cfg.Metrics.Listen);
    }
  }
  if (auto e = decodeTuning(root, offset, cfg)) return e;
  return cfg;
}

void appendBasicString(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// The top-level entries and the keys of the sections read that no reader took, in file order.
std::vector<UnknownKey> leftOver(const toml::table& root, const Taken& took, char32_t offset) {
  std::vector<UnknownKey> out;
  const auto line = [](const toml::node& n) { return n.source().begin.line; };
  for (const auto& [name, node] : root) {
    const std::string section = moveDown(name.str(), offset);
    if (!took.contains(&node)) {
      out.push_back({section, line(node), node.is_table()});
      continue;
    }
    if (!node.is_table()) continue;
    for (const auto& [key, value] : *node.as_table()) {
      if (!took.contains(&value)) {
        out.push_back({section + "." + moveDown(key.str(), offset), line(value), false});
      }
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const UnknownKey& a, const UnknownKey& b) { return a.line < b.line; });
  return out;
}

}  // namespace

common::Result<Config> parseConfigText(std::string_view text, std::string_view source,
                                       std::vector<UnknownKey>* unknown) {
  std::optional<char32_t> offset = planeOffsetFor(text);
  if (!offset)
    return common::Error(common::Errc::kParse, "toml: characters from every Unicode plane");
  std::string moved = *offset != 0 ? moveUp(text, *offset) : std::string();
  try {
    toml::table root = toml::parse(*offset != 0 ? std::string_view(moved) : text, source);
    Taken took;
    const Taking taking(took);
    common::Result<Config> cfg = decode(root, *offset);
    if (cfg && unknown != nullptr) *unknown = leftOver(root, took, *offset);
    return cfg;
  } catch (const toml::parse_error& err) {
    return common::Error(common::Errc::kParse, "toml: line " +
                                                   std::to_string(err.source().begin.line) + ": " +
                                                   moveDown(err.description(), *offset));
  }
}

common::Result<Config> parseConfigString(std::string_view text) {
  return parseConfigText(text, "");
}

std::string encodeConfig(const Config& cfg) {
  std::string out = "[server]\n  host = ";
  appendBasicString(out, cfg.Server.Host);
  out += "\n  port = " + std::to_string(cfg.Server.Port) + "\n\n[database]\n";
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"host", &cfg.Database.Host},     {"name", &cfg.Database.Name},
      {"user", &cfg.Database.User},     {"pwd", &cfg.Database.Pwd},
      {"prefix", &cfg.Database.Prefix}, {"language", &cfg.Database.Language}};
  for (const auto& [key, value] : fields) {
    out += "  ";
    out += key;
    out += " = ";
    appendBasicString(out, *value);
    out += '\n';
  }
  return out;
}

}  // namespace config
