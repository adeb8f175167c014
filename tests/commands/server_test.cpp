// The command line and start-up, through the real executable.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <thread>

#include "support/http.hpp"

namespace {

namespace ts = testsupport;

// Trailing newlines are stripped first, so "a\nb\n" gives "b" and not an empty string. Text
// without a newline comes back whole, and empty text stays empty.
std::string lastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t.substr(t.rfind('\n') == std::string::npos ? 0 : t.rfind('\n') + 1);
}

// The one line a fatal error leaves on standard error while the log writes to its file: the
// entry's message and where the log is.
std::string fatalLine(const std::string& log, const std::string& dir) {
  // The fatal entry has to be the last one in the log: an entry written after it would be taken in
  // its place.
  const std::string entry = lastLine(log);
  const std::size_t msg = entry.find("msg=\"");
  // No real output equals this text, so the caller's comparison fails and prints the whole log
  // instead of throwing on a bad offset.
  if (msg == std::string::npos) return "no fatal entry in " + log;
  // Skips the five characters of msg=" and drops the closing quote, so msg must be the entry's
  // last field. For level=fatal msg="[x]" the field starts at 12 and the entry is 21 long:
  // substr(17, 3) gives [x].
  const std::string quoted = entry.substr(msg + 5, entry.size() - msg - 6);
  std::string text;
  // A backslash is skipped and the character after it copied as it stands, so an escaped backslash
  // is not read as the start of another escape. A lone backslash at the very end is kept.
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] == '\\' && i + 1 < quoted.size()) ++i;  // \" and \\ as the log writes them
    text += quoted[i];
  }
  return "致命错误，服务已退出 " + text + " 详见日志文件 " + dir + "/halvane.log\n";
}

struct RunResult {
  int status;
  std::string out, err, log;
};

// For runs that end by themselves; a service that starts up properly would keep this waiting. The
// log is read only after the process has ended, so its last entry is already there.
RunResult runToEnd(const std::vector<std::string>& args, const std::string& dir,
                   const std::vector<std::string>& env = {}) {
  ts::Process p = ts::Spawn(ts::HalvaneExe(), args, dir, env);
  RunResult r;
  r.status = ts::Wait(p, &r.out, &r.err);
  r.log = ts::ReadFile(dir + "/halvane.log");
  return r;
}

std::string configText(long port) {
  return "[server]\nhost = \"127.0.0.1\"\nport = " + std::to_string(port) + "\n";
}

// Starts the service and waits for its listen line; the caller kills it.
struct Service {
  ts::Process proc;
  std::string out;
  // Both checks are needed: the listen line is printed before the bind is known to have worked (a
  // failed bind prints it as well), so only a connection to the port shows that the service is up.
  // Each has its own 20 s, and what was printed stays in out for the test to examine.
  bool Started(std::uint16_t port) {
    return ts::ReadUntil(proc, "server listen on", out, std::chrono::seconds(20)) &&
           ts::WaitForPort(port, std::chrono::seconds(20));
  }
  // Runs also when an ASSERT leaves the test early, so no service outlives its test and keeps its
  // port.
  ~Service() { ts::Kill(proc); }
};

TEST(Cli, VersionFlagPrintsOneLineAfterTheLogIsOpened) {
  // A new directory for each flag, so that the log file found afterwards was created by this very
  // run.
  for (const char* flag : {"--version", "-v", "-version"}) {
    std::string dir = ts::MakeTempDir();
    RunResult r = runToEnd({flag}, dir);
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.out, "Halvane AI Assistant version v1.0.3\n") << flag;
    EXPECT_TRUE(std::filesystem::exists(dir + "/halvane.log")) << flag;
  }
}

TEST(Cli, HelpListsTheServerCommandAndItsFlags) {
  std::string dir = ts::MakeTempDir();
  RunResult r = runToEnd({"help", "server"}, dir);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Load configuration from FILE"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("FILE"), std::string::npos);
  EXPECT_NE(r.out.find("PORT"), std::string::npos);
  EXPECT_NE(r.out.find("halvane.toml"), std::string::npos);
  // The first element names its type because the loop deduces the list's type from it; the bare
  // braces after it are then converted to the same type.
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"help"}, {"h"}}) {
    r = runToEnd(args, dir);
    EXPECT_EQ(r.status, 0) << args[0];
    // The application's help, not the help command's own.
    EXPECT_NE(r.out.find("server, s"), std::string::npos) << args[0] << ": " << r.out;
    EXPECT_NE(r.out.find("Run Halvane Smart Assistant Server"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("the command to describe"), std::string::npos) << r.out;
  }
}

TEST(Cli, RejectedCommandLinesEndInAFatalEntry) {
  // The first case has -c ahead of any command, where it is refused, though the server command
  // takes a configuration file. The others are an unknown flag, with and without the command, and
  // ports that are not numbers: "0x" has a prefix but no digits.
  const std::vector<std::vector<std::string>> cases = {
      {"-c", "other.toml"}, {"server", "--bogus"}, {"server", "-p", "abc"}, {"s", "--port=0x"},
      {"--nope"},
  };
  for (const auto& args : cases) {
    std::string dir = ts::MakeTempDir();
    RunResult r = runToEnd(args, dir);
    EXPECT_EQ(r.status, 1) << args[0];
    // rfind with position 0 can match only at the very start, so this checks that the output
    // begins with the words.
    EXPECT_EQ(r.out.rfind("Incorrect Usage", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("server"), std::string::npos);  // the help follows
    EXPECT_NE(lastLine(r.log).find("level=fatal"), std::string::npos) << r.log;
    // Compared whole: anything else on standard error, before or after the one line, fails the
    // test.
    EXPECT_EQ(r.err, fatalLine(r.log, dir)) << r.err;
  }
}

TEST(Cli, BadConfigurationIsFatalWithTheReadersMessageLogged) {
  std::string dir = ts::MakeTempDir();
  // The port is quoted, which makes it a string where an integer is expected: the file is valid
  // TOML and fails on the type alone.
  ts::WriteFile(dir + "/halvane.toml", "[server]\nport = \"8087\"\n");
  RunResult r = runToEnd({}, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.empty()) << r.out;
  // journalctl -u halvane shows standard error: it points at the log.
  EXPECT_EQ(r.err,
            "致命错误，服务已退出 [配置文件解析错误] 详见日志文件 " + dir + "/halvane.log\n");
  // The reader's own message goes into an error entry of its own; the fatal entry after it carries
  // only the general text.
  EXPECT_NE(r.log.find("level=error"), std::string::npos);
  EXPECT_NE(r.log.find("incompatible types"), std::string::npos) << r.log;
  EXPECT_NE(lastLine(r.log).find("level=fatal msg=\"[配置文件解析错误]\""), std::string::npos)
      << r.log;

  // A directory as the configuration file fails the same way.
  std::filesystem::create_directory(dir + "/conf.d");
  r = runToEnd({"server", "--config", "conf.d"}, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(lastLine(r.log).find("[配置文件解析错误]"), std::string::npos);
}

TEST(Cli, ALimitFromTheEnvironmentThatIsNoDurationIsFatal) {
  // One value that is not a number, one zero and one negative: each must be refused, not replaced
  // by a default or taken as "no limit".
  for (const char* setting : {"HALVANE_WRITE_TIMEOUT_MS=soon", "HALVANE_DB_CONNECT_TIMEOUT_MS=0",
                              "HALVANE_DRAIN_TIMEOUT_MS=-5"}) {
    std::string dir = ts::MakeTempDir();
    // The configuration is valid and its port free, which leaves the environment setting as the
    // only reason to fail.
    ts::WriteFile(dir + "/halvane.toml", configText(ts::FreePort()));
    RunResult r = runToEnd({}, dir, {setting});
    EXPECT_EQ(r.status, 1) << setting;
    // Takes the characters before the equals sign, so "HALVANE_DRAIN_TIMEOUT_MS=-5" gives
    // HALVANE_DRAIN_TIMEOUT_MS, the name the fatal entry must begin with.
    const std::string name(setting, std::string_view(setting).find('='));
    EXPECT_NE(lastLine(r.log).find("level=fatal msg=\"[" + name), std::string::npos) << r.log;
  }
}

// Key-exchange groups OpenSSL does not know stop the start, and the log names the setting.
TEST(Cli, UnknownTLSGroupsAreFatal) {
  std::string dir = ts::MakeTempDir();
  // X25519 is a group OpenSSL knows and P-999 is not: one unknown name is enough to refuse the
  // whole list.
  ts::WriteFile(dir + "/halvane.toml",
                configText(ts::FreePort()) + "[provider]\ntls_groups = \"X25519:P-999\"\n");
  RunResult r = runToEnd({}, dir);
  EXPECT_EQ(r.status, 1);
  // The outer bracket is the log's, the inner one belongs to the section name. The quotes around
  // the groups are escaped because the message itself stands in quotes.
  EXPECT_NE(lastLine(r.log).find("level=fatal msg=\"[[provider] tls_groups: TLS key-exchange "
                                 "groups \\\"X25519:P-999\\\""),
            std::string::npos)
      << r.log;
}

TEST(Cli, LogFallsBackToStandardError) {
  std::string dir = ts::MakeTempDir();
  std::filesystem::create_directory(dir + "/halvane.log");  // cannot be opened as a file
  // A boolean port brings about the fatal entry whose destination is tested here.
  ts::WriteFile(dir + "/halvane.toml", "[server]\nport = true\n");
  RunResult r = runToEnd({}, dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.find("详见日志文件"), std::string::npos) << "the entry itself is on stderr";
  std::regex line(
      R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=fatal msg="\[配置文件解析错误\]")re");
  EXPECT_TRUE(std::regex_search(r.err, line)) << r.err;
}

TEST(Cli, StartsWithDefaultsAndAPortOverride) {
  std::string dir = ts::MakeTempDir();
  std::uint16_t port = ts::FreePort();
  Service svc{ts::Spawn(ts::HalvaneExe(), {"server", "-p", std::to_string(port)}, dir), {}};
  ASSERT_TRUE(svc.Started(port)) << svc.out;
  EXPECT_TRUE(std::regex_match(
      svc.out,
      std::regex("\\[Halvane AI Assistant\\]v1\\.0\\.3 installer at http://127\\.0\\.0\\.1:" +
                 std::to_string(port) +
                 "/\\?token=[0-9a-f]{32}\n"
                 "\\[Halvane AI Assistant\\]v1\\.0\\.3 server listen on 0\\.0\\.0\\.0:" +
                 std::to_string(port) + "\n")))
      << svc.out;
  ts::HttpReply r = ts::HttpGet(port, "/?token=" + ts::InstallerToken(svc.out));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<form name=\"form1\""), std::string::npos);
  // Starting on defaults must not leave a configuration file behind.
  EXPECT_FALSE(std::filesystem::exists(dir + "/halvane.toml"));
  EXPECT_NE(ts::ReadFile(dir + "/halvane.log")
                .find("level=info msg=\"[WWW服务：0.0.0.0:" + std::to_string(port) + "]\""),
            std::string::npos);
}

TEST(Cli, ConfiguredPortAndWhichArgumentsRunTheDefaultAction) {
  std::uint16_t configured = ts::FreePort();
  struct Case {
    std::vector<std::string> args;
    // False when the service must listen on the configured port. An unknown word runs the default
    // action even with a flag after it, and a port of 0 or below does not override the file.
    bool override_port;
  } cases[] = {
      {{}, false},
      {{"unknown-command", "-x"}, false},
      {{"s", "-p", "0"}, false},
      {{"server", "--port", "-5"}, false},
      {{"server", "--port"}, true},  // filled below with a hexadecimal port
  };
  // By reference, since the last case gets its port appended here. Each service is killed at the
  // end of its round, which frees the configured port for the next.
  for (Case& c : cases) {
    std::string dir = ts::MakeTempDir();
    ts::WriteFile(dir + "/halvane.toml", configText(configured));
    std::uint16_t want = configured;
    if (c.override_port) {
      want = ts::FreePort();
      // Room to spare: the longest text is "0xffff" and its terminator, seven bytes. Port 8087,
      // for example, is passed as 0x1f97.
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%x", want);
      c.args.push_back(hex);
    }
    Service svc{ts::Spawn(ts::HalvaneExe(), c.args, dir), {}};
    ASSERT_TRUE(svc.Started(want)) << svc.out;
    EXPECT_NE(svc.out.find("127.0.0.1:" + std::to_string(want)), std::string::npos) << svc.out;
    // The override holds for this run only; the file must be left byte for byte as it was.
    EXPECT_EQ(ts::ReadFile(dir + "/halvane.toml"), configText(configured));
  }
}

// A listen that fails is a failed start: a supervisor (systemd's Restart=on-failure) must see it.
TEST(Cli, ListenFailureEndsWithStatusOne) {
  // Holds the port for the whole test, so the service's bind is certain to fail.
  ts::SilentListener holder;
  ASSERT_NE(holder.Port(), 0);
  std::uint16_t port = holder.Port();

  std::string dir = ts::MakeTempDir();
  ts::WriteFile(dir + "/halvane.toml", configText(port));
  RunResult r = runToEnd({}, dir);
  EXPECT_EQ(r.status, 1);
  std::string where = "127.0.0.1:" + std::to_string(port);
  // Only the end is compared, as other lines may come before it. The listen line is expected even
  // here, followed by the failure.
  EXPECT_TRUE(r.out.ends_with("[Halvane AI Assistant]v1.0.3 server listen on " + where +
                              "\n[Halvane AI Assistant]v1.0.3 listen tcp4 " + where +
                              ": bind: address already in use\n"))
      << r.out;
  EXPECT_NE(lastLine(r.log).find("level=error msg=\"[listen tcp4 " + where), std::string::npos)
      << r.log;
}

TEST(Cli, ASecondInstanceAndAnOutOfRangePortFailToListen) {
  std::string dir = ts::MakeTempDir();
  std::uint16_t port = ts::FreePort();
  ts::WriteFile(dir + "/halvane.toml", configText(port));
  Service first{ts::Spawn(ts::HalvaneExe(), {}, dir), {}};
  ASSERT_TRUE(first.Started(port)) << first.out;

  // The last case has a usable port in its file and a bad one on the command line: the range check
  // must cover the override too.
  struct Case {
    std::vector<std::string> args;
    std::string config;
    std::string failure;
  } cases[] = {
      {{},
       configText(port),
       "127.0.0.1:" + std::to_string(port) + ": bind: address already in use"},
      {{}, configText(70000), "127.0.0.1:70000: address 70000: invalid port"},
      {{"server", "-p", "70000"}, configText(port), "127.0.0.1:70000: address 70000: invalid port"},
  };
  for (const Case& c : cases) {
    // A directory of its own, so that the second instance collides with the first over the port
    // and not over its files.
    std::string other = ts::MakeTempDir();
    ts::WriteFile(other + "/halvane.toml", c.config);
    RunResult r = runToEnd(c.args, other);
    EXPECT_EQ(r.status, 1) << c.failure;
    EXPECT_NE(r.out.find("v1.0.3 listen tcp4 " + c.failure + "\n"), std::string::npos) << r.out;
  }
  EXPECT_EQ(ts::HttpGet(port, "/license").status, 200);  // the first one still serves alone
}

TEST(Cli, UnknownKeysAndSectionsAreLoggedWithTheirLines) {
  std::string dir = ts::MakeTempDir();
  std::uint16_t port = ts::FreePort();
  ts::WriteFile(dir + "/halvane.toml", configText(port) +
                                           "connect_timout = 5\n[nosuchsection]\nx = 1\n"
                                           "[stream]\ncoalesce = true\nkeepalve = 20\n");
  Service svc{ts::Spawn(ts::HalvaneExe(), {}, dir), {}};
  ASSERT_TRUE(svc.Started(port)) << svc.out;
  const std::string log = ts::ReadFile(dir + "/halvane.log");
  // The line numbers count from the top of the file: three lines from configText, the misspelt key
  // on 4, the unknown section on 5, and the second misspelt key on 9.
  for (const char* line :
       {"level=warning msg=\"[配置文件中的未知设置项，已忽略 server.connect_timout "
        "file=halvane.toml "
        "line=4]\"",
        "level=warning msg=\"[配置文件中的未知配置节，已忽略 nosuchsection file=halvane.toml "
        "line=5]\"",
        "level=warning msg=\"[配置文件中的未知设置项，已忽略 stream.keepalve file=halvane.toml "
        "line=9]\""}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // A known key between the unknown ones must not be reported.
  EXPECT_EQ(log.find("coalesce"), std::string::npos) << log;
}

TEST(Cli, ADatabaseThatNeverGreetsFailsStartUpWithinTheLimit) {
  // Connections to it open, but no greeting ever comes, so only a time limit can end the wait.
  ts::SilentListener database;
  ASSERT_NE(database.Port(), 0);
  std::string dir = ts::MakeTempDir();
  ts::WriteFile(dir + "/halvane.toml",
                configText(ts::FreePort()) + "[database]\nhost = \"127.0.0.1:" +
                    std::to_string(database.Port()) + "\"\nname = \"site\"\n");
  auto start = std::chrono::steady_clock::now();
  // The connect limit shortened from 10 s: without one, the start would wait for good.
  ts::Process p = ts::Spawn(ts::HalvaneExe(), {}, dir, {"HALVANE_DB_CONNECT_TIMEOUT_MS=1000"});
  std::string out, err;
  int status = ts::Wait(p, &out, &err, std::chrono::seconds(60));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(status, 1);
  // Below the usual 10 s, so a pass also shows that the shortened limit was applied; the rest
  // above 1 s is slack for a slow machine.
  EXPECT_LT(took, std::chrono::seconds(8));
  EXPECT_NE(lastLine(ts::ReadFile(dir + "/halvane.log")).find("level=fatal"), std::string::npos);
}

TEST(Cli, ShortOfDescriptorsIdleConnectionsGiveWayToNewRequests) {
  std::string dir = ts::MakeTempDir();
  std::uint16_t port = ts::FreePort();
  ts::WriteFile(dir + "/halvane.toml", configText(port));
  // prlimit sets both the soft and the hard limit to 64 and then becomes the service by exec, so
  // killing this process kills the service itself.
  Service svc{ts::Spawn("/usr/bin/prlimit", {"--nofile=64:64", ts::HalvaneExe()}, dir), {}};
  ASSERT_TRUE(svc.Started(port)) << svc.out;
  // Far more kept-alive browsers than descriptors: the oldest idle ones make room.
  std::vector<std::unique_ptr<ts::HttpConnection>> browsers;
  // The connections are kept in the vector and stay open on this side. With 100 of them against 64
  // descriptors, the later requests succeed only if the service closes idle ones.
  for (int i = 0; i < 100; ++i) {
    browsers.push_back(std::make_unique<ts::HttpConnection>(port));
    EXPECT_EQ(browsers.back()->Request("GET", "/license").status, 200) << i;
  }
  // The first connection has been idle longest, so it must be among those closed.
  EXPECT_TRUE(browsers.front()->WaitClosed(std::chrono::seconds(1)));
}

TEST(Cli, RequestLoggingOnlyWhenRVENVIsExactlyDev) {
  // Upper case and a trailing space must both leave request logging off: the value is neither
  // folded nor trimmed.
  for (const char* value : {"dev", "DEV", "dev "}) {
    std::string dir = ts::MakeTempDir();
    std::uint16_t port = ts::FreePort();
    ts::WriteFile(dir + "/halvane.toml", configText(port));
    Service svc{ts::Spawn(ts::HalvaneExe(), {}, dir, {std::string("RVENV=") + value}), {}};
    ASSERT_TRUE(svc.Started(port));
    ts::HttpGet(port, "/license");
    // That nothing is logged can only be shown by waiting, so the two values that must stay quiet
    // are given 1.5 s for a line to appear.
    bool logged = ts::ReadUntil(svc.proc, "/license", svc.out, std::chrono::milliseconds(1500));
    EXPECT_EQ(logged, std::string(value) == "dev") << value << ": " << svc.out;
  }
}

}  // namespace
