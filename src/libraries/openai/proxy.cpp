/*
 * Works out which proxy, if any, leads to a given host. The settings stay the plain strings found
 * in the environment and are parsed anew on each ProxyFor call, so a bad address shows up there as
 * an error and not when the environment is read. ProxyFor picks the string by scheme, then asks
 * BypassesProxy about the host, and parses the address last: an unusable address does not hinder a
 * host that no_proxy exempts.
 */
#include "openai/proxy.hpp"

#include <openssl/evp.h>

#include <boost/url/parse.hpp>
#include <cctype>
#include <cstdlib>

#include "common/ascii.hpp"

namespace openai {
namespace {

// Command-line clients' default when a proxy address names no port.
constexpr std::uint16_t kDefaultProxyPort = 1080;

std::string env(const char* lower, const char* upper) {
  const char* v = std::getenv(lower);
  // A lower-case variable that is set but empty counts as unset, so the upper-case one still
  // applies.
  if (v == nullptr || *v == '\0') v = std::getenv(upper);
  return v == nullptr ? std::string() : std::string(v);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string base64(std::string_view bytes) {
  // Four characters for each three bytes begun, and one for the NUL that EVP_EncodeBlock adds: 5
  // bytes need 4 * 2 + 1 = 9, and the resize below cuts that to 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

ProxySettings ProxySettings::FromEnvironment() {
  return ProxySettings{env("http_proxy", "HTTP_PROXY"), env("https_proxy", "HTTPS_PROXY"),
                       env("no_proxy", "NO_PROXY")};
}

bool BypassesProxy(std::string_view no_proxy, std::string_view host) {
  // An IPv6 host may come in brackets: [::1] is compared as ::1.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  while (!no_proxy.empty()) {
    const std::size_t comma = no_proxy.find(',');
    std::string_view entry = trim(no_proxy.substr(0, comma));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry == "*") return true;
    if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    if (entry.empty()) continue;
    if (common::EqualsIgnoreCase(host, entry)) return true;
    // The dot keeps the match to whole labels: example.com does not cover badexample.com.
    if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        common::EqualsIgnoreCase(host.substr(host.size() - entry.size()), entry)) {
      return true;
    }
  }
  return false;
}

common::Result<std::optional<Proxy>> ProxyFor(const ProxySettings& settings, bool tls,
                                              std::string_view host) {
  std::string address(trim(tls ? settings.https : settings.http));
  if (address.empty() || BypassesProxy(settings.no_proxy, host)) return std::optional<Proxy>();
  // An address without a scheme is an HTTP proxy, as command-line clients read it.
  if (address.find("://") == std::string::npos) address = "http://" + address;
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed || parsed->scheme_id() != boost::urls::scheme::http || parsed->host().empty()) {
    // The address may hold a password: it is not repeated.
    return common::Error(common::Errc::kParse,
                         "unusable proxy address in the environment (an http:// proxy is needed)");
  }
  const auto& u = *parsed;
  Proxy proxy;
  proxy.host = u.host_address();
  proxy.port = kDefaultProxyPort;
  if (!u.port().empty()) {
    const auto number = u.port_number();
    // port_number gives 0 for a port beyond 65535 as well as for a written 0, so this refuses
    // both.
    if (number == 0)
      return common::Error(common::Errc::kParse, "invalid port in the proxy address");
    proxy.port = number;
  }
  if (u.has_userinfo()) {
    // user() and password() undo percent-escapes: p%40ss is encoded as p@ss.
    proxy.authorization = "Basic " + base64(u.user() + ":" + u.password());
  }
  proxy.display = "http://" + std::string(u.encoded_host_and_port());
  if (u.port().empty()) proxy.display += ":" + std::to_string(kDefaultProxyPort);
  return std::optional<Proxy>(std::move(proxy));
}

}  // namespace openai
