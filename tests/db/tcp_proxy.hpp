#pragma once
// A loopback TCP relay in front of the test server. Stopping it looks to a client like a
// server that went away (open connections cut, new ones refused) without disturbing the
// tests that share the real server; starting it again brings the "server" back on the
// same port.
#include <memory>
#include <string>

namespace testdb {

class TcpProxy {
 public:
  explicit TcpProxy(int target_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  // 0 when the proxy could not listen.
  [[nodiscard]] int Port() const;
  [[nodiscard]] std::string HostPort() const;
  void Stop();
  // Like a server stopped in its tracks: connections stay open, new ones are taken, and no
  // byte passes any more, until Stop.
  void Freeze();
  bool Start();
  // Once: the client's next bytes that hold marker reach the server, and the server's answer
  // to them does not reach the client: that connection is cut the moment the answer comes,
  // as a network would cut it after a statement has run and before its reply. True once done.
  void CutBeforeReply(std::string marker);
  [[nodiscard]] bool Cut() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace testdb
