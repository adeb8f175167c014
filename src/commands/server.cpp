#include "commands/server.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "commands/signals.hpp"
#include "common/integer.hpp"
#include "config/config.hpp"
#include "controllers/controllers.hpp"
#include "global/log.hpp"
#include "helpers/files.hpp"
#include "openai/client.hpp"
#include "web/app.hpp"

namespace commands {
namespace {

constexpr std::string_view kDescription =
    "An API client for seamless integration of AI writing help into Halvane sites";
constexpr std::string_view kServerUsage = "Run Halvane Smart Assistant Server";
constexpr std::string_view kConfigUsage = "Load configuration from `FILE`";
constexpr std::string_view kPortUsage = "Listen on port `PORT`";
constexpr std::string_view kDefaultConfigFile = "halvane.toml";

// A backquoted word of a usage text names the flag's value: "FILE" for "`FILE`".
std::string placeholder(std::string_view usage) {
  std::size_t a = usage.find('`');
  std::size_t b = usage.find('`', a + 1);
  if (a == std::string_view::npos || b == std::string_view::npos) return "value";
  return std::string(usage.substr(a + 1, b - a - 1));
}
std::string unquoted(std::string_view usage) {
  std::string out;
  for (char c : usage) {
    if (c != '`') out += c;
  }
  return out;
}

// Integers as the command line takes them: decimal, 0x, 0b, 0o or a leading 0 (octal).
bool parseInteger(std::string_view text, long long& out) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  unsigned long long magnitude = 0;
  if (!common::ParseWhole(s, magnitude, base)) return false;
  unsigned long long limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
  if (magnitude > limit) return false;
  out = negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude);
  return true;
}

// Go-style single-dash long flags (-config, -port=…) are read like their double-dash forms.
std::string normaliseFlag(const std::string& arg) {
  static const char* kLong[] = {"config", "port", "help", "version"};
  if (arg.size() < 3 || arg[0] != '-' || arg[1] == '-') return arg;
  std::string name =
      arg.substr(1, arg.find('=') == std::string::npos ? std::string::npos : arg.find('=') - 1);
  for (const char* l : kLong) {
    if (name == l) return "-" + arg;
  }
  return arg;
}

void raiseOpenFileLimit() {
  // Each relayed stream holds two sockets; take every descriptor the system allows.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

int Server(const std::string& exec_dir, const std::string& config_path, long long port) {
  std::string path = config_path.empty() ? std::string(kDefaultConfigFile) : config_path;
  common::Result<config::Config> loaded = config::LoadConfig(path);
  if (!loaded) global::FatalLog(loaded.Err());
  config::Config cfg = std::move(*loaded);
  const config::ServerConfig configured_listen = cfg.Server;
  if (port > 0) cfg.Server.Port = port;

  // Provider certificates are checked against the system's CA store (which honours
  // SSL_CERT_FILE); one context serves every stream.
  auto tls = openai::MakeTLSContext("", cfg.Provider.TLSGroups.empty()
                                            ? openai::kDefaultTLSGroups
                                            : std::string_view(cfg.Provider.TLSGroups));
  // A trust store that cannot be read fails the streams to https providers; groups the
  // configuration names wrongly are its own error.
  if (!tls && tls.Err().Is(common::Errc::kParse)) {
    global::FatalLog(common::Error("[provider] tls_groups: " + tls.Err().Text()));
  }
  // Providers are reached through the proxy the environment names, as other clients on the
  // machine do; the environment does not change while the service runs.
  common::Result<controllers::Limits> limits = controllers::Limits::FromEnvironment();
  if (!limits) global::FatalLog(limits.Err());
  controllers::Services services(exec_dir, cfg, tls ? *tls : nullptr,
                                 openai::ProxySettings::FromEnvironment());
  services.limits = *limits;
  services.configured_listen = configured_listen;
  services.store.session.SetDefaultLimits(limits->db_connect, limits->db_statement);
  // The database is the site's too: the process holds a few connections a loop at the most.
  const std::size_t loops = web::App::Loops(web::AppSettings{});
  services.store.session.SetConnections(cfg.DatabasePool.Connections > 0
                                            ? static_cast<std::size_t>(cfg.DatabasePool.Connections)
                                            : models::Session::DefaultConnections(loops),
                                        std::chrono::seconds(cfg.DatabasePool.IdleTimeout));
  services.store.session.SetReadObserver([&services](std::chrono::steady_clock::duration took) {
    services.metrics.DatabaseRead(took);
  });
  if (!cfg.Database.Host.empty() && !cfg.Database.Name.empty()) {
    const config::DatabaseConfig& db = cfg.Database;
    std::string dsn = db.User + ":" + db.Pwd + "@tcp(" + db.Host + ")/" + db.Name +
                      "?parseTime=true&loc=Local&charset=utf8";
    common::Error cause;
    common::Error err = services.store.session.Open(dsn, db.Prefix, &cause);
    controllers::LogSession(db, err, cause);
    if (err) global::FatalLog(err);
  } else {
    // Installer mode: whoever reaches the port first must not be the one who installs.
    services.installer_token = controllers::InstallerToken::Make();
  }
  common::Error served = controllers::InitControllers(services);
  if (common::Error err = services.store.session.Close()) global::FatalLog(err);
  // A service that could not listen has failed, and a supervisor must see it fail.
  return served ? 1 : 0;
}

int Run(const std::string& exec_dir, std::vector<std::string> args) {
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  for (std::string& a : rest) a = normaliseFlag(a);

  // A first argument that is no flag and names no command runs the default action.
  static const char* kCommands[] = {"server", "s", "help", "h"};
  if (!rest.empty() && !rest[0].empty() && rest[0][0] != '-' &&
      std::find(std::begin(kCommands), std::end(kCommands), rest[0]) == std::end(kCommands)) {
    return Server(exec_dir, "", 0);
  }

  CLI::App app{std::string(kDescription), std::string(global::kAppName)};
  app.set_help_flag("-h,--help", "show help");
  bool show_version = false;
  app.add_flag("-v,--version", show_version, "print the version");
  app.require_subcommand(0, 1);

  CLI::App* server = app.add_subcommand("server", std::string(kServerUsage));
  server->alias("s");
  std::string config_path;
  std::string port_text;
  server->add_option("-c,--config", config_path, unquoted(kConfigUsage))
      ->type_name(placeholder(kConfigUsage))
      ->default_str(std::string(kDefaultConfigFile));
  long long port = 0;
  server->add_option("-p,--port", port_text, unquoted(kPortUsage))
      ->type_name(placeholder(kPortUsage))
      ->default_str("0")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            long long v = 0;
            if (parseInteger(value, v)) return {};
            return "invalid value \"" + value + "\" for flag -port: parse error";
          },
          "", "integer"));

  CLI::App* help = app.add_subcommand("help", "Shows a list of commands or help for one command");
  help->alias("h");
  std::string help_topic;
  help->add_option("command", help_topic, "the command to describe");

  std::vector<std::string> reversed(rest.rbegin(), rest.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    global::Emit(global::Sink::kConsole, app.help());
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    global::Emit(global::Sink::kConsole, app.help("", CLI::AppFormatMode::All));
    return 0;
  } catch (const CLI::ParseError& e) {
    global::Emit(global::Sink::kConsole,
                 "Incorrect Usage: " + std::string(e.what()) + "\n\n" + app.help());
    global::FatalLog(std::string(e.what()));
  }
  if (show_version) {
    global::ConsoleLine(std::string(global::kAppName) + " version " +
                        std::string(global::kAppVersion));
    return 0;
  }
  if (help->parsed()) {
    CLI::App* topic = nullptr;
    for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
      if (!help_topic.empty() && sub->check_name(help_topic)) topic = sub;
    }
    // app.help() would describe the command that was chosen, that is, help itself.
    global::Emit(
        global::Sink::kConsole,
        topic ? topic->help()
              : app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal));
    return 0;
  }
  if (server->parsed()) parseInteger(port_text.empty() ? "0" : port_text, port);
  return Server(exec_dir, config_path, port);
}

// Blocks of this size and more are mapped for themselves and unmapped when freed. glibc would
// otherwise raise the limit to the largest block freed so far, and a large page's content,
// read and converted once, would stay resident in the heap after its stream has ended.
constexpr int kMapBlocksFrom = 256 * 1024;
// A thread's heap grows by at least this much at a time, and keeps as much free when it shrinks:
// each growth is an mprotect, which takes the memory map of the whole process from every thread,
// and glibc grows a thread's heap by what the allocation needs (0.2 calls a relayed event at
// 2,000 streams of 5 pieces, measured, and as many with a step of 1 MiB; 0.04 with this one, with
// no more memory per stream).
constexpr int kHeapStep = 4 * 1024 * 1024;

int Main(int argc, char** argv) {
  (void)mallopt(M_MMAP_THRESHOLD, kMapBlocksFrom);
  (void)mallopt(M_TOP_PAD, kHeapStep);
  // Before any thread starts: every thread inherits the signals it must not take.
  HandleOperatorSignals();
  global::InitLog();
  global::OpenLogFile(std::string(global::kLogFileName));
  common::Result<std::string> dir = helpers::ExecPath();
  if (!dir) global::FatalLog(dir.Err());
  raiseOpenFileLimit();
  return Run(*dir, std::vector<std::string>(argv, argv + argc));
}

}  // namespace commands
