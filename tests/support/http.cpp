/*
 * Gives tests a blocking HTTP/1.1 client on loopback, child processes with captured output, and
 * temporary files. HttpConnection collects received bytes in buffer_, and Read cuts one reply off
 * its front, leaving the rest for the next call. Spawn hands out a Process that Wait or Kill later
 * reaps and clears; TestProxy is built on these. Socket and process failures come back as values
 * such as false, -1 or a reply marked closed.
 */
#include "support/http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {
namespace {

// The decimal number at the start of `text` (after any spaces), or 0.
int leadingNumber(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  // from_chars stops at the first character that isn't a digit and leaves value at 0 if there is
  // no number or it doesn't fit: "200 OK" gives 200.
  const char* const first = text.data();
  int value = 0;
  std::from_chars(first, first + text.size(), value);
  return value;
}

std::string lowerCase(std::string s) {
  // tolower is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Returns a descriptor the caller must close, or -1.
int connectTo(std::uint16_t port, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connect, because the TCP window scale is settled in the handshake.
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // A peer silent for 10 seconds makes a read fail, so a hung server ends the test's wait.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::string drain(int fd) {
  std::string out;
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

// Read stores names in lower case, so the lookup must use lower case too. A missing header and an
// empty one both give "".
std::string HttpReply::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

// A refused connection leaves fd_ at -1: SendRaw then sends nothing and Read returns a reply
// marked closed.
HttpConnection::HttpConnection(std::uint16_t port, int rcvbuf) : fd_(connectTo(port, rcvbuf)) {}

// Bytes that arrive before the close are kept in buffer_, so a later Read can still parse them.
bool HttpConnection::WaitClosed(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (fd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which alone decides when
    // to give up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;  // the end, or a reset
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}
// Looks at raw bytes not yet taken by Read, chunk framing included, and consumes none. Searching
// the whole buffer finds a mark split over two reads.
bool HttpConnection::WaitFor(std::string_view mark, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (fd_ >= 0 && buffer_.find(mark) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    if (!fill()) return false;
  }
  return fd_ >= 0;
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void HttpConnection::Reset() {
  if (fd_ < 0) return;
  linger abort{1, 0};  // a close with nothing to linger for sends a reset
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd_);
  // Keeps the destructor from closing a descriptor number that may by then belong to something
  // else.
  fd_ = -1;
}

void HttpConnection::SendRaw(const std::string& bytes) {
  std::size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process. send may take only part, so the loop goes on from done.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// False means the end, an error or the receive timeout; callers can't tell which.
bool HttpConnection::fill() {
  char buf[16384];
  ssize_t n = ::read(fd_, buf, sizeof buf);
  if (n <= 0) return false;
  last_fill_ = std::chrono::steady_clock::now();
  buffer_.append(buf, static_cast<std::size_t>(n));
  return true;
}

// The body's extent is decided in this order: none for replies that can't have one, then chunked,
// then Content-Length, then everything up to the close. An end that comes too early sets closed
// and keeps what was parsed so far.
HttpReply HttpConnection::Read(bool head_request) {
  HttpReply reply;
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) {
      reply.closed = true;
      return reply;
    }
  }
  // The head keeps the line break of its last header; the blank line after it is dropped.
  reply.head = buffer_.substr(0, end + 2);
  buffer_.erase(0, end + 4);
  std::istringstream lines(reply.head);
  std::string line;
  std::getline(lines, line);
  // In "HTTP/1.1 200" the code starts at offset 9, and 12 characters are the least that hold three
  // digits.
  if (line.size() >= 12) reply.status = leadingNumber(std::string_view(line).substr(9));
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply.headers.emplace(lowerCase(line.substr(0, colon)), value);
  }
  // These replies may announce a length yet send no body, so waiting for one would stall until the
  // timeout.
  if (head_request || reply.status == 204 || reply.status == 304 || reply.status / 100 == 1) {
    return reply;
  }
  if (lowerCase(reply.Header("transfer-encoding")) == "chunked") {
    for (;;) {
      std::size_t eol;
      while ((eol = buffer_.find("\r\n")) == std::string::npos) {
        if (!fill()) {
          reply.closed = true;
          return reply;
        }
      }
      // strtoul stops at the first character that isn't hexadecimal, so a chunk extension is
      // ignored: "1a;x" gives 26.
      std::size_t size = std::strtoul(buffer_.substr(0, eol).c_str(), nullptr, 16);
      // Size line, its break, the data and the closing break: for "5\r\nhello\r\n" eol is 1, 10
      // bytes are needed and the data starts at 3.
      while (buffer_.size() < eol + 2 + size + 2) {
        if (!fill()) {
          reply.closed = true;
          return reply;
        }
      }
      reply.body += buffer_.substr(eol + 2, size);
      // Chunks that came in one read share a time, and the final empty chunk adds an entry too.
      reply.chunk_times.push_back(last_fill_);
      buffer_.erase(0, eol + 2 + size + 2);
      if (size == 0) return reply;
    }
  }
  std::string length = reply.Header("content-length");
  if (!length.empty()) {
    std::size_t n = std::strtoul(length.c_str(), nullptr, 10);
    while (buffer_.size() < n) {
      if (!fill()) {
        reply.closed = true;
        break;
      }
    }
    reply.body = buffer_.substr(0, n);
    buffer_.erase(0, std::min(n, buffer_.size()));
    return reply;
  }
  // Without a length only the close marks the end, so the connection is used up afterwards.
  while (fill()) {
  }
  reply.closed = true;
  reply.body = std::move(buffer_);
  buffer_.clear();
  return reply;
}

HttpReply HttpConnection::Request(const std::string& method, const std::string& target,
                                  const std::vector<std::string>& headers,
                                  const std::string& body) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const std::string& h : headers) req += h + "\r\n";
  // A POST with an empty body still says Content-Length: 0, which tells the server not to expect
  // one.
  if (!body.empty() || method == "POST")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  SendRaw(req);
  return Read(method == "HEAD");
}

HttpReply HttpGet(std::uint16_t port, const std::string& target,
                  const std::vector<std::string>& headers) {
  HttpConnection conn(port);
  return conn.Request("GET", target, headers);
}

// Nothing here accepts: the kernel completes handshakes from the backlog, so clients connect but
// get no answer. Port 0 in addr lets the kernel choose, and port_ is set only if all three calls
// succeed.
SilentListener::SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port_ = ntohs(addr.sin_port);
  }
}

void SilentListener::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The socket is closed again before returning, so the port is free at that moment but not
// reserved. 0 means none was found.
std::uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  return bound ? ntohs(addr.sin_port) : 0;
}

// The probe is a real connection, so the server sees one that closes without a request.
bool WaitForPort(std::uint16_t port, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int fd = connectTo(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

Process Spawn(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd,
              const std::vector<std::string>& env_extra) {
  int out[2], err[2];
  // The dup2 copies in the child lose the close-on-exec flag while the originals keep it.
  // Otherwise other children would hold the write ends open and the readers would never see the
  // end.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (::chdir(cwd.c_str()) != 0) _exit(127);
    for (const std::string& e : env_extra) {
      // "NAME=value" sets and a bare "NAME" unsets. The split is at the first '=', so values may
      // contain more.
      std::size_t eq = e.find('=');
      if (eq == std::string::npos) {
        ::unsetenv(e.c_str());
      } else {
        ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
      }
    }
    // The pointers refer to exe and args, which stay alive until execv replaces the process. execv
    // doesn't search PATH, and a relative exe is resolved after the chdir, against cwd.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent by fork.
    _exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  return Process{pid, out[0], err[0]};
}

// Returns the exit code, 128 plus the signal number for a killed child (SIGKILL gives 137), or -1
// on timeout or without a process.
int Wait(Process& p, std::string* out, std::string* err, std::chrono::milliseconds limit) {
  // Collect the output while waiting, so that a chatty child never blocks on a full pipe.
  std::string o, e;
  std::thread reader_out([&] { o = drain(p.stdout_fd); });
  std::thread reader_err([&] { e = drain(p.stderr_fd); });
  auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  int result = -1;
  // No process (a spawn that failed): nothing to wait for, and waitpid(-1) would reap another.
  while (p.pid > 0 && std::chrono::steady_clock::now() < until) {
    pid_t r = ::waitpid(p.pid, &status, WNOHANG);
    if (r == p.pid) {
      result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Must come before the joins: killing the child closes its pipe ends, which lets the readers
  // finish, and the second waitpid leaves no zombie.
  if (result < 0 && Signal(p.pid, SIGKILL)) ::waitpid(p.pid, &status, 0);
  reader_out.join();
  reader_err.join();
  ::close(p.stdout_fd);
  ::close(p.stderr_fd);
  // Cleared so that a later Wait or Kill can't reach a reused pid or descriptor.
  p = Process{};
  // Appended, so passing the string ReadUntil filled gives the whole output; what it read is no
  // longer in the pipe.
  if (out) *out += o;
  if (err) *err += e;
  return result;
}

// Text already in out counts, and whatever arrives after the needle stays there for the caller.
bool ReadUntil(Process& p, const std::string& needle, std::string& out,
               std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (out.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{p.stdout_fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(p.stdout_fd, buf, sizeof buf);
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// kill treats 0 and negative numbers as process groups or every reachable process, so those are
// refused.
bool Signal(pid_t pid, int sig) { return pid > 0 && ::kill(pid, sig) == 0; }

// Does nothing for a Process that Wait has cleared, so it can follow one.
void Kill(Process& p) {
  if (!Signal(p.pid, SIGKILL)) return;
  Wait(p, nullptr, nullptr);
}

std::unique_ptr<TestProxy> TestProxy::Start(const std::string& auth) {
  const char* src = std::getenv("HVN_SOURCE_DIR");
  std::unique_ptr<TestProxy> proxy(new TestProxy());
  const std::string dir = MakeTempDir();
  proxy->log_ = dir + "/proxy.log";
  proxy->proc_ = Spawn("/usr/bin/python3",
                       {std::string(src ? src : ".") + "/tests/support/proxy/proxy.py", "--log",
                        proxy->log_, "--auth", auth},
                       dir);
  std::string out;
  if (!ReadUntil(proxy->proc_, "\"port\"", out, std::chrono::seconds(20))) return nullptr;
  // Searches from the key on, so earlier colons don't matter: for "port": 8123 leadingNumber skips
  // the space and reads 8123.
  std::size_t colon = out.find(':', out.find("\"port\""));
  proxy->port_ = static_cast<std::uint16_t>(leadingNumber(std::string_view(out).substr(colon + 1)));
  return proxy;
}

TestProxy::~TestProxy() { Kill(proc_); }

std::string TestProxy::URL(const std::string& userinfo) const {
  return "http://" + (userinfo.empty() ? "" : userinfo + "@") +
         "127.0.0.1:" + std::to_string(port_);
}

std::string TestProxy::Log() const { return ReadFile(log_); }

// An empty HALVANE_EXE counts as unset.
std::string HalvaneExe() {
  // make test points the tests that drive the executable at the shipped build as well.
  if (const char* exe = std::getenv("HALVANE_EXE"); exe != nullptr && *exe != '\0') return exe;
  const char* dir = std::getenv("HVN_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/halvane";
}

std::string InstallerToken(const std::string& printed) {
  const std::string mark = "/?token=";
  const std::size_t at = printed.find(mark);
  if (at == std::string::npos) return "";
  // substr stops at the end of the text, so a token cut short is caught by the size check below;
  // upper-case digits are refused as well.
  const std::string token = printed.substr(at + mark.size(), 32);
  const bool hex = token.size() == 32 && std::all_of(token.begin(), token.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
  return hex ? token : "";
}

std::string MakeTempDir() {
  static std::atomic<int> counter{0};
  const char* dir = std::getenv("HVN_BINARY_DIR");
  // The pid keeps parallel test processes apart and the counter keeps calls within one apart:
  // "4711-0", then "4711-1".
  std::filesystem::path p = std::filesystem::path(dir ? dir : "/tmp") / "tmp" /
                            (std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // An earlier process with the same pid may have left files here.
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p.string();
}

// A file that can't be opened reads as "", the same as an empty one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  // The temporary stream closes at the end of the statement, so the text is written out before the
  // caller goes on.
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace testsupport
