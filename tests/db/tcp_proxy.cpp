/*
 * Relays loopback TCP connections to a target port, and can stall them or cut one on request. An
 * acceptor thread connects each client to the target and hands the pair to a relay thread, which
 * copies bytes both ways until either side ends. The threads share one State, whose mutex guards
 * the socket and thread lists and the cut marker. Stop must end the acceptor first, then the
 * relays, and close their sockets last; the port is kept so that a later Start listens on it
 * again.
 */
#include "db/tcp_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testdb {

struct TcpProxy::State {
  int target_port = 0;
  // 0 until the first successful Start, then kept across Stop.
  int port = 0;
  std::mutex mu;
  // -1 means stopped; Start and Stop both go by this.
  int listener = -1;
  // A pipe: one byte written by Stop wakes the acceptor out of its endless poll.
  int wake[2] = {-1, -1};
  std::thread acceptor;
  std::vector<int> sockets;  // both ends of every relayed connection
  std::vector<std::thread> relays;
  std::atomic<bool> frozen{false};
  std::string cut_marker;  // under mu; empty when no cut is asked for
  std::atomic<bool> cut{false};

  // Takes the marker if these bytes hold it: this connection is the one to cut.
  bool takeMarker(const char* data, std::size_t n) {
    std::lock_guard lock(mu);
    if (cut_marker.empty() ||
        std::string_view(data, n).find(cut_marker) == std::string_view::npos) {
      return false;
    }
    // Cleared on the first match, so a second connection sending the same text is relayed as
    // usual.
    cut_marker.clear();
    return true;
  }

  // Either side closing ends both, as a real connection would.
  static void relay(State* s, int a, int b) {
    s->pump(a, b);
    ::shutdown(a, SHUT_RDWR);
    ::shutdown(b, SHUT_RDWR);
  }

  // a is the client's side, b the server's.
  void pump(int a, int b) {
    char buf[16384];
    bool cut_at_answer = false;
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
      // Looked at on every round; the 50 ms poll limit below makes a quiet connection notice a
      // freeze too.
      if (frozen) {
        // Nothing passes; only a shutdown from Stop ends the wait.
        pollfd hangup[2] = {{a, 0, 0}, {b, 0, 0}};
        // No events are asked for, but poll reports hangups and errors regardless, so waiting data
        // does not end the wait.
        if (poll(hangup, 2, 50) > 0) return;
        continue;
      }
      if (poll(fds, 2, 50) < 0) return;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) return;
        // Index 1 is the server's side. The marked bytes were already forwarded, so the server has
        // acted on them by the time it answers.
        if (i == 1 && cut_at_answer) {
          cut = true;
          return;  // the answer goes nowhere, and both sides are closed
        }
        if (i == 0 && takeMarker(buf, static_cast<std::size_t>(n))) cut_at_answer = true;
        // A write may take only part of the bytes, so it repeats from where the last one stopped.
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::write(fds[1 - i].fd, buf + off, static_cast<std::size_t>(n - off));
          if (w <= 0) return;
          off += w;
        }
      }
    }
  }

  void acceptLoop(int listen_fd, int wake_fd) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    while (poll(fds, 2, -1) > 0) {
      if (fds[1].revents != 0) return;
      int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      if (frozen) {
        // Taken, and never answered.
        std::lock_guard lock(mu);
        // Listed without a relay thread, so that Stop still closes it.
        sockets.push_back(client);
        continue;
      }
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<std::uint16_t>(target_port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(server);
        ::close(client);
        continue;
      }
      std::lock_guard lock(mu);
      sockets.push_back(client);
      sockets.push_back(server);
      relays.emplace_back(relay, this, client, server);
    }
  }
};

TcpProxy::TcpProxy(int target_port) : state_(std::make_unique<State>()) {
  state_->target_port = target_port;
  Start();
}

TcpProxy::~TcpProxy() { Stop(); }

int TcpProxy::Port() const { return state_->port; }

std::string TcpProxy::HostPort() const { return "127.0.0.1:" + std::to_string(Port()); }

bool TcpProxy::Start() {
  State& s = *state_;
  if (s.listener >= 0) return true;
  // Close-on-exec: a service the test starts must not hold the port open after Stop.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 on the first start lets the system choose; getsockname below then reads the choice back
  // for later starts.
  addr.sin_port = htons(static_cast<std::uint16_t>(s.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::pipe2(s.wake, O_CLOEXEC) != 0) {
    ::close(fd);
    return false;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  s.port = ntohs(addr.sin_port);
  s.listener = fd;
  // The descriptors are passed by value, so the thread does not depend on fields that Stop resets.
  s.acceptor = std::thread([&s, fd, w = s.wake[0]] { s.acceptLoop(fd, w); });
  return true;
}

void TcpProxy::Freeze() { state_->frozen = true; }

void TcpProxy::CutBeforeReply(std::string marker) {
  std::lock_guard lock(state_->mu);
  state_->cut_marker = std::move(marker);
  // Asking for a new cut also forgets the previous one, so Cut speaks of the latest request.
  state_->cut = false;
}

bool TcpProxy::Cut() const { return state_->cut; }

void TcpProxy::Stop() {
  State& s = *state_;
  if (s.listener < 0) return;
  (void)!::write(s.wake[1], "x", 1);
  // Once the acceptor is joined, no socket or relay can be added to the lists taken below.
  s.acceptor.join();
  ::close(s.listener);
  ::close(s.wake[0]);
  ::close(s.wake[1]);
  s.listener = -1;
  std::vector<int> sockets;
  std::vector<std::thread> relays;
  {
    // Held only for the swap: a relay may need this mutex in takeMarker, and joining it with the
    // lock held could wait forever.
    std::lock_guard lock(s.mu);
    sockets.swap(s.sockets);
    relays.swap(s.relays);
  }
  for (int fd : sockets) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : relays) t.join();
  // Closed only after the joins, so no relay can touch a descriptor number that has been given out
  // again.
  for (int fd : sockets) ::close(fd);
  s.frozen = false;
}

}  // namespace testdb
