#pragma once
// Outbound proxies as command-line HTTP clients take them from the environment:
// https_proxy / HTTPS_PROXY for https addresses, http_proxy / HTTP_PROXY for http ones (the
// lower-case form first), and no_proxy / NO_PROXY for the hosts reached directly.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace openai {

struct ProxySettings {
  std::string http;      // the proxy for http:// addresses; empty: none
  std::string https;     // the proxy for https:// addresses; empty: none
  std::string no_proxy;  // comma-separated hosts and domains, or "*"

  static ProxySettings FromEnvironment();
};

struct Proxy {
  std::string host;
  std::uint16_t port = 0;
  // "Basic …" when the proxy address carries user:password@; never logged.
  std::string authorization;
  // The proxy's address without its password, for messages.
  std::string display;
};

// The proxy to reach host:port through (tls: an https address), none for a direct
// connection, or an error for a proxy address that cannot be used.
common::Result<std::optional<Proxy>> ProxyFor(const ProxySettings& settings, bool tls,
                                              std::string_view host);

// Whether no_proxy sends host directly: "*", the host itself, or a domain it lies in
// ("example.com" and ".example.com" both cover "api.example.com"). Letter case is ignored.
bool BypassesProxy(std::string_view no_proxy, std::string_view host);

}  // namespace openai
