#pragma once
// Test-side helpers: a raw HTTP/1.1 client over a blocking socket, and the real
// executable started as a child process.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

struct HttpReply {
  int status = 0;
  std::string head;                                 // status line and headers as received
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;                                 // de-chunked
  // A chunked body: when each chunk had arrived whole, the last (empty) one included.
  std::vector<std::chrono::steady_clock::time_point> chunk_times;
  bool closed = false;  // the server closed the connection
  [[nodiscard]] std::string Header(const std::string& lower_name) const;
};

// One connection to 127.0.0.1:port that can carry several requests.
class HttpConnection {
 public:
  // rcvbuf > 0: the socket's receive buffer, set before connecting (a client that reads
  // slowly fills up sooner).
  explicit HttpConnection(std::uint16_t port, int rcvbuf = 0);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;
  [[nodiscard]] bool Ok() const { return fd_ >= 0; }
  void SendRaw(const std::string& bytes);
  // Closes the connection with a reset instead of an orderly close.
  void Reset();
  // Reads one reply; HEAD replies have no body whatever their Content-Length says, nor do
  // interim (1xx) replies.
  HttpReply Read(bool head_request = false);
  // Waits until the server closes the connection (what it sends meanwhile is kept for Read);
  // false when it is still open after limit.
  bool WaitClosed(std::chrono::milliseconds limit);
  // Reads until what came holds mark (kept for Read); false when the connection ends first or
  // limit passes.
  bool WaitFor(std::string_view mark, std::chrono::milliseconds limit);
  HttpReply Request(const std::string& method, const std::string& target,
                    const std::vector<std::string>& headers = {}, const std::string& body = "");

 private:
  bool fill();
  int fd_ = -1;
  std::string buffer_;
  std::chrono::steady_clock::time_point last_fill_;  // when the latest bytes came
};

// A single request on its own connection.
HttpReply HttpGet(std::uint16_t port, const std::string& target,
                  const std::vector<std::string>& headers = {});

// A loopback socket that listens and never accepts: connections wait in its backlog and
// hear nothing (a server that never greets). Closing it resets them. Close-on-exec, so a
// child started meanwhile does not hold it open.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener() { Close(); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  [[nodiscard]] std::uint16_t Port() const { return port_; }  // 0 when it could not listen
  void Close();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A free loopback TCP port (bound and released).
std::uint16_t FreePort();
// Waits until something accepts on 127.0.0.1:port.
bool WaitForPort(std::uint16_t port, std::chrono::milliseconds limit);

// The real executable, run in a working directory of the test's choosing.
struct Process {
  pid_t pid = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};
Process Spawn(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd,
              const std::vector<std::string>& env_extra = {});
// Waits for the exit (status, or -1 on time-out after which the child is killed) and
// collects what it printed.
int Wait(Process& p, std::string* out, std::string* err,
         std::chrono::milliseconds limit = std::chrono::seconds(30));
// Reads what the child printed so far on standard output (non-blocking), until a line
// containing `needle` arrives or the limit passes.
bool ReadUntil(Process& p, const std::string& needle, std::string& out,
               std::chrono::milliseconds limit);
void Kill(Process& p);
// Sends sig to the process of that pid; nothing when the pid is none (0 or below: kill(2) would
// signal a whole process group, or every process there is, say when a set-up failed before the
// process was started). False when nothing was sent.
bool Signal(pid_t pid, int sig);

// The test forward proxy (support/proxy/proxy.py) on loopback; stopped when destroyed.
class TestProxy {
 public:
  // auth: the "user:password" that requests must carry as Basic authorisation, or empty.
  static std::unique_ptr<TestProxy> Start(const std::string& auth = "");
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  [[nodiscard]] std::uint16_t Port() const { return port_; }
  // "http://" + userinfo + "@127.0.0.1:PORT" (no "@" without userinfo).
  [[nodiscard]] std::string URL(const std::string& userinfo = "") const;
  // One JSON line per request received: its first line and its Proxy-Authorization.
  [[nodiscard]] std::string Log() const;

 private:
  TestProxy() = default;
  Process proc_;
  std::uint16_t port_ = 0;
  std::string log_;
};

std::string HalvaneExe();  // the built executable
// The installer's token from what the service printed ("…/?token=" and 32 hex digits), or "".
std::string InstallerToken(const std::string& printed);
std::string MakeTempDir();  // a fresh directory under the build tree
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

}  // namespace testsupport
