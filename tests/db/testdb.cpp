/*
 * Gives tests a database of their own on a shared MariaDB server, or a whole server of their own.
 * Every statement goes through run, which opens a fresh connection, sends the text and collects
 * the first result set. A Database creates itself under a unique name, loads the fixture files and
 * drops itself at the end. A Server installs a data folder, starts mariadbd as a child process and
 * polls it until a connection succeeds. Failures in the constructors are kept in err_ and not
 * thrown, so a test has to check Err first.
 */
#include "db/testdb.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mysql.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace testdb {
namespace {

// A variable that is set but empty counts as not set.
std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// A file that cannot be read gives an empty text, not an error; the Database constructor checks
// for that itself.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Closer {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
using Handle = std::unique_ptr<MYSQL, Closer>;

// Reads the message out of the handle, so it must be called before the handle is closed.
common::Error clientError(MYSQL* m) {
  return common::Error("Error " + std::to_string(mysql_errno(m)) + ": " + mysql_error(m));
}

// port: 0 for the test server.
common::Result<Handle> connect(const std::string& database, int port) {
  static std::once_flag once;
  // The library's global setup is not thread-safe, so it runs once, before the first mysql_init.
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
  if (port == 0) port = Port();
  if (port == 0) {
    return common::Error("the test database is not running (fixture mariadb)");
  }
  Handle m(mysql_init(nullptr));
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  unsigned int limit = 10;
  mysql_optionsv(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &limit);
  // CLIENT_MULTI_STATEMENTS lets one text carry many statements, which loading the fixture files
  // relies on.
  if (mysql_real_connect(
          m.get(), "127.0.0.1", "root", "", database.empty() ? nullptr : database.c_str(),
          static_cast<unsigned int>(port), nullptr, CLIENT_MULTI_STATEMENTS) == nullptr) {
    return clientError(m.get());
  }
  return m;
}

// Sends sql and drains every result, so that a multi-statement text runs whole.
common::Result<std::vector<Database::Row>> run(const std::string& database, std::string_view sql,
                                               int port = 0) {
  // Each call has its own connection, so session settings and temporary tables do not last from
  // one call to the next.
  auto m = connect(database, port);
  if (!m) {
    return m.Err();
  }
  MYSQL* h = m->get();
  if (mysql_real_query(h, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
    return clientError(h);
  }
  std::vector<Database::Row> rows;
  bool first = true;
  while (true) {
    MYSQL_RES* res = mysql_store_result(h);
    if (res != nullptr) {
      unsigned int n = mysql_num_fields(res);
      while (MYSQL_ROW r = mysql_fetch_row(res)) {
        unsigned long* lengths = mysql_fetch_lengths(res);
        // Later result sets are still fetched to the end but not kept. For "SELECT 1; SELECT 2"
        // the caller gets the single row 1.
        if (!first) continue;
        Database::Row row;
        for (unsigned int i = 0; i < n; ++i) {
          if (r[i] == nullptr) {
            row.emplace_back();
          } else {
            // The length is passed on because a value may hold zero bytes.
            row.emplace_back(std::string(r[i], lengths[i]));
          }
        }
        rows.push_back(std::move(row));
      }
      mysql_free_result(res);
      // Cleared only after a real result set, so statements without rows may come before the
      // SELECT whose rows are wanted.
      first = false;
    } else if (mysql_field_count(h) != 0) {
      return clientError(h);
    }
    // 0 means another result follows, -1 that there is none, and above 0 that a later statement
    // failed. The statements before that one have already run.
    int next = mysql_next_result(h);
    if (next > 0) {
      return clientError(h);
    }
    if (next < 0) {
      break;
    }
  }
  return rows;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Steps over the inserted text, so a replacement that contains the searched text is not
    // replaced again. The searched text must not be empty, or the loop would not end.
    pos += to.size();
  }
  return text;
}

// The process id keeps parallel test programs apart, the counter the databases within one. In
// process 812 the first call with "My-Tag" gives "t_my_tag_812_1". Cutting the tag at 30
// characters keeps the name below the server's limit of 64.
std::string uniqueName(std::string_view tag) {
  static std::atomic<int> counter{0};
  std::string clean;
  for (char c : tag) {
    if (clean.size() >= 30) break;
    clean += std::isalnum(static_cast<unsigned char>(c)) != 0
                 ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                 : '_';
  }
  return "t_" + clean + "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

}  // namespace

int Port() {
  // Read once per process; a missing or unreadable port file gives 0 for the rest of the run.
  static const int port = [] {
    std::ifstream in(envOr("HVN_BINARY_DIR", ".") + "/testdb/port");
    int p = 0;
    in >> p;
    return in ? p : 0;
  }();
  return port;
}

std::string HostPort() { return "127.0.0.1:" + std::to_string(Port()); }

common::Error ExecOnServer(std::string_view sql, int port) {
  auto r = run("", sql, port);
  return r ? common::Error() : r.Err();
}

// Stops at the first failure and leaves it in err_. The destructor runs even then, which is why it
// drops with IF EXISTS.
Database::Database(std::string_view tag, const Options& options)
    : name_(uniqueName(tag)), port_(options.port != 0 ? options.port : Port()) {
  err_ = ExecOnServer(
      "CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci", port_);
  if (err_) return;
  std::string fixtures = envOr("HVN_SOURCE_DIR", ".") + "/tests/fixtures/";
  std::string sql = readFile(fixtures + "site_schema.sql");
  if (options.rows) {
    sql += "\n" + readFile(fixtures + "site_rows.sql");
  }
  if (sql.find("CREATE TABLE") == std::string::npos) {
    err_ = common::Error("the fixture files under " + fixtures + " are missing");
    return;
  }
  // The opening quote is part of the search, so only names that begin with the prefix change: with
  // "x_", `hvn_a` becomes `x_a`, while hvn_ in the middle of a text stays.
  if (options.prefix != "hvn_") {
    sql = replaceAll(std::move(sql), "`hvn_", "`" + options.prefix);
    sql = replaceAll(std::move(sql), "'hvn_", "'" + options.prefix);
  }
  err_ = Exec(sql);
}

Database::~Database() { (void)ExecOnServer("DROP DATABASE IF EXISTS `" + name_ + "`", port_); }

// HostPort is the member here, not the free function, so the name points at port_ even when that
// is a test's own server.
std::string Database::Dsn(std::string_view options) const {
  return "root:@tcp(" + HostPort() + ")/" + name_ + std::string(options);
}

common::Error Database::Exec(std::string_view sql) const {
  auto r = run(name_, sql, port_);
  return r ? common::Error() : r.Err();
}

common::Result<std::vector<Database::Row>> Database::Select(std::string_view sql) const {
  return run(name_, sql, port_);
}

std::string Database::Scalar(std::string_view sql) const {
  auto rows = Select(sql);
  // An error, no row, no column and NULL all end up as "". A test that must tell them apart uses
  // Select.
  if (!rows || rows->empty() || rows->front().empty() || !rows->front().front()) {
    return "";
  }
  return *rows->front().front();
}

// ---- Server ----

namespace {

// Runs a program found on PATH with its output in `log`; returns its pid, or -1.
pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Opened for appending, so the output of a restart follows that of the run before.
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Must come after stdout is opened, since stderr becomes a copy of it.
  posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // Only pointers are stored, so args has to stay unchanged until the spawn call returns.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &files, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&files);
  return pid;
}

// Waits up to `limit` for the process to end; false when it still runs.
bool reap(pid_t pid, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // A negative result means there is no such child to wait for, which counts as ended.
    if (r == pid || r < 0) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Binding to port 0 makes the system pick a free port, which is given up again on return so that
// mariadbd can bind it. 0 means that none was found.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// mariadbd refuses to run as root unless told so by this option.
std::vector<std::string> asRoot() {
  return ::geteuid() == 0 ? std::vector<std::string>{"--user=root"} : std::vector<std::string>{};
}

}  // namespace

Server::Server(std::vector<std::string> options) : options_(std::move(options)) {
  static std::atomic<int> counter{0};
  dir_ = envOr("HVN_BINARY_DIR", "/tmp") + "/tmp/db-" + std::to_string(::getpid()) + "-" +
         std::to_string(++counter);
  std::error_code ec;
  // A leftover folder from an earlier process with the same id would spoil the install, so it goes
  // first.
  std::filesystem::remove_all(dir_, ec);
  std::filesystem::create_directories(dir_, ec);
  // --no-defaults has to be the first option; it keeps the machine's own configuration files out.
  std::vector<std::string> install = {"mariadb-install-db", "--no-defaults"};
  for (const std::string& a : asRoot()) install.push_back(a);
  // Normal authentication lets root log in over TCP with an empty password, as connect does.
  install.insert(install.end(), {"--auth-root-authentication-method=normal", "--skip-test-db",
                                 "--datadir=" + dir_ + "/data"});
  pid_t pid = spawn(install, dir_ + "/install.log");
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    err_ = common::Error("mariadb-install-db failed: " + readFile(dir_ + "/install.log"));
    return;
  }
  // Chosen once here and not in Start, so a restart comes back on the same port.
  port_ = freePort();
  err_ = Start();
}

Server::~Server() {
  (void)Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

common::Error Server::Start() {
  if (pid_ > 0) return {};
  // A Unix socket path may hold at most 107 bytes.
  std::string socket = dir_ + "/sock";
  // Long build paths switch to a short name under /tmp, kept unique by process id and port.
  if (socket.size() > 100)
    socket = "/tmp/hvn-own-" + std::to_string(::getpid()) + "-" + std::to_string(port_) + ".sock";
  std::vector<std::string> args = {"mariadbd", "--no-defaults"};
  for (const std::string& a : asRoot()) args.push_back(a);
  args.insert(args.end(),
              {"--datadir=" + dir_ + "/data", "--socket=" + socket,
               "--port=" + std::to_string(port_), "--bind-address=127.0.0.1",
               "--pid-file=" + dir_ + "/mariadbd.pid", "--log-error=" + dir_ + "/server.log",
               "--skip-name-resolve", "--character-set-server=utf8mb4",
               "--collation-server=utf8mb4_general_ci", "--innodb-buffer-pool-size=32M",
               "--innodb-flush-log-at-trx-commit=0", "--innodb-doublewrite=0"});
  // Placed last, so a test's option wins over the same one above.
  args.insert(args.end(), options_.begin(), options_.end());
  pid_ = spawn(args, dir_ + "/stdout.log");
  if (pid_ < 0) return common::Error("mariadbd could not be started");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    // Checked before each attempt, so a server that dies at once is reported with its log and not
    // after a full minute.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped, so its id may be reused; clearing it keeps Stop from signalling
      // a stranger.
      pid_ = -1;
      return common::Error("mariadbd ended at start: " + readFile(dir_ + "/server.log"));
    }
    if (connect("", port_)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // pid_ stays set here, so Stop can still end the slow server.
  return common::Error("mariadbd did not answer within a minute");
}

common::Error Server::Stop() {
  if (pid_ <= 0) return {};
  ::kill(pid_, SIGTERM);
  // A clean shutdown gets 60 seconds; after that the process is killed and given 10 more to be
  // reaped.
  if (!reap(pid_, std::chrono::seconds(60))) {
    ::kill(pid_, SIGKILL);
    (void)reap(pid_, std::chrono::seconds(10));
  }
  pid_ = -1;
  return {};
}

}  // namespace testdb
