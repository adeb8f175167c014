#pragma once
// Starts the scripted provider (provider.py, or h2provider.mjs for HTTP/2) on loopback for a
// test, tells where it listens, adds scripts and reads back the requests it received. See
// README.md for the script format.
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace provider {

struct Options {
  bool tls = true;  // also listen with TLS, with a certificate made now for these names
  std::vector<std::string> cert_names = {"localhost", "127.0.0.1"};
  // TLS accepts this key-exchange group alone ("P-384"; "X25519" over HTTP/2 only, as Debian's
  // Python cannot take it); empty: the defaults.
  std::string tls_group{};
  bool mute = false;   // also listen on a port that accepts and never answers
  bool record = true;  // keep every request for Requests()
  // HTTP/2 over TLS (ALPN "h2") instead: h2provider.mjs under node. TLS only (TLSPort(); Port()
  // is 0), no mute port; tls and mute are ignored.
  bool http2 = false;
  int max_streams = 100;     // HTTP/2: the SETTINGS_MAX_CONCURRENT_STREAMS it announces
  bool allow_http1 = false;  // HTTP/2: also accept ALPN "http/1.1"
};

// One request as the provider received it.
struct Request {
  std::string raw;  // the bytes: head and body
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string script;    // the script that answered; empty when none was found
  int connection = 0;    // the number of the connection it came on, from 1
  bool resumed = false;  // that connection resumed an earlier TLS session
  int stream = 0;        // HTTP/2: the stream id it came on
  bool h2 = false;       // it came over HTTP/2 (raw is then an HTTP/1.1-shaped rendering)

  // The value of the first header of that name (case-insensitive).
  [[nodiscard]] std::optional<std::string> Header(std::string_view name) const;
};

class Provider {
 public:
  static common::Result<std::unique_ptr<Provider>> Start(const Options& options = {});
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;
  ~Provider();  // stops it

  // Ends the process and removes its folder; safe to call again.
  void Stop();

  [[nodiscard]] pid_t Pid() const { return pid_; }
  [[nodiscard]] int Port() const { return port_; }
  [[nodiscard]] int TLSPort() const { return tls_port_; }
  [[nodiscard]] int MutePort() const { return mute_port_; }
  [[nodiscard]] const std::string& CAFile() const { return ca_file_; }

  // "http://127.0.0.1:PORT" + path; a first path segment that names a script selects it.
  [[nodiscard]] std::string URL(std::string_view path = "") const;
  // "https://HOST:TLSPORT" + path.
  [[nodiscard]] std::string TLSURL(std::string_view path = "",
                                   std::string_view host = "127.0.0.1") const;

  // Adds (or replaces) the script NAME, a JSON text; it takes precedence over the stock ones.
  common::Error AddScript(std::string_view name, std::string_view json) const;
  // Every request received so far, oldest first.
  [[nodiscard]] std::vector<Request> Requests() const;

 private:
  Provider() = default;

  pid_t pid_ = -1;
  std::string workdir_;
  int port_ = 0, tls_port_ = 0, mute_port_ = 0;
  std::string ca_file_;
};

// Splits the raw bytes of a request into its parts.
Request ParseRequest(std::string raw);

}  // namespace provider
