#include "config/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <toml++/toml.h>

#include "cache/cache.hpp"
#include "global/log.hpp"
#include "helpers/files.hpp"
#include "global/random.hpp"

namespace config {
namespace {

// Used whole when the configuration file does not exist.
constexpr std::string_view kDefaults = R"(# Where the HTTP application listens; an empty host means all interfaces.
[server]
host = "0.0.0.0"
port = 8087

# The site's MySQL database. With no name the service starts in installer mode.
[database]
host = "localhost"
name = ""
user = ""
pwd = ""
prefix = "hvn_"   # prefix of every table name
language = "utf8" # kept for the site; the connection character set is fixed
)";

std::atomic<std::shared_ptr<const Config>> g_current{std::make_shared<const Config>()};
std::atomic<std::shared_ptr<cache::Cache>> g_record_cache;

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// An exact key first, then one that differs only in case.
const toml::node* findKey(const toml::table& table, std::string_view key) {
  if (const toml::node* exact = table.get(key)) return exact;
  for (const auto& [k, v] : table) {
    if (asciiEqualFold(k.str(), key)) return &v;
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
  return common::Error("toml: line " + std::to_string(node.source().begin.line) + " (last key \"" +
                       path + "\"): incompatible types: TOML value has type " +
                       typeName(node.type()) + "; destination has type " + std::string(want));
}

common::Error readString(const toml::table& t, std::string_view section, std::string_view key,
                         std::string& out) {
  const toml::node* n = findKey(t, key);
  if (!n) return {};
  if (!n->is_string()) return typeError(*n, std::string(section) + "." + std::string(key), "string");
  out = n->as_string()->get();
  return {};
}

common::Error readInt(const toml::table& t, std::string_view section, std::string_view key,
                      std::int64_t& out) {
  const toml::node* n = findKey(t, key);
  if (!n) return {};
  if (!n->is_integer()) return typeError(*n, std::string(section) + "." + std::string(key), "int64");
  out = n->as_integer()->get();
  return {};
}

common::Result<Config> decode(const toml::table& root) {
  Config cfg;
  if (const toml::node* n = findKey(root, "server")) {
    if (!n->is_table()) return typeError(*n, "server", "struct");
    const toml::table& s = *n->as_table();
    if (auto e = readString(s, "server", "host", cfg.Server.Host)) return e;
    if (auto e = readInt(s, "server", "port", cfg.Server.Port)) return e;
  }
  if (const toml::node* n = findKey(root, "database")) {
    if (!n->is_table()) return typeError(*n, "database", "struct");
    const toml::table& d = *n->as_table();
    const std::pair<std::string_view, std::string*> fields[] = {
        {"host", &cfg.Database.Host},     {"name", &cfg.Database.Name},
        {"user", &cfg.Database.User},     {"pwd", &cfg.Database.Pwd},
        {"prefix", &cfg.Database.Prefix}, {"language", &cfg.Database.Language}};
    for (const auto& [key, field] : fields) {
      if (auto e = readString(d, "database", key, *field)) return e;
    }
  }
  return cfg;
}

common::Result<Config> parseTOML(std::string_view text, std::string_view source) {
  try {
    toml::table root = toml::parse(text, source);
    return decode(root);
  } catch (const toml::parse_error& err) {
    return common::Error("toml: line " + std::to_string(err.source().begin.line) + ": " +
                         std::string(err.description()));
  }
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

}  // namespace

std::shared_ptr<const Config> Current() { return g_current.load(); }

std::shared_ptr<cache::Cache> RecordCache() { return g_record_cache.load(); }

void SetCurrent(Config cfg) { g_current.store(std::make_shared<const Config>(std::move(cfg))); }

common::Result<Config> parseConfigString(std::string_view text) { return parseTOML(text, ""); }

common::Result<Config> parseConfigFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::Error("open " + path + ": " + std::strerror(errno));
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string err = "read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return common::Error(err);
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parseTOML(text, path);
}

common::Error InitConfig(const std::string& path) {
  common::Result<Config> cfg =
      helpers::Exists(path) ? parseConfigFile(path) : parseConfigString(kDefaults);
  if (!cfg) {
    SetCurrent(Config{});
    global::ErrorLog(cfg.Err());
    return common::Error(std::string(kParseErrorText));
  }
  SetCurrent(std::move(*cfg));
  std::uniform_int_distribution<int> lifetime(0, 19);
  std::uniform_int_distribution<int> sweep(0, 4);
  int d = lifetime(global::RandomSource());
  int s = sweep(global::RandomSource());
  g_record_cache.store(
      std::make_shared<cache::Cache>(std::chrono::minutes(d), std::chrono::minutes(s)));
  return {};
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

common::Error ConfigToFile(const Config& cfg, const std::string& path) {
  std::string bytes = encodeConfig(cfg);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return common::Error("open " + path + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string err = "write " + path + ": " + std::strerror(errno);
      ::close(fd);
      return common::Error(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return common::Error("close " + path + ": " + std::strerror(errno));
  return {};
}

}  // namespace config
