/*
 * Turns client settings and a chat request into a finished Request, without any I/O. MakeRequest
 * parses the address, checks the API key and picks the proxy, and the first of these that fails
 * returns its error. Only then does it fill in the pool key, the JSON body and the HTTP/1.1 text,
 * which repeats that body after its head.
 */
#include "openai/request.hpp"

#include <boost/url/parse.hpp>
#include <string_view>
#include <utility>

namespace openai {
namespace {

common::Result<Endpoint> parseEndpoint(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed)
    return common::Error("invalid provider address " + url + ": " + parsed.error().message());
  const auto& u = *parsed;
  Endpoint ep;
  if (u.scheme_id() == boost::urls::scheme::https) {
    ep.tls = true;
  } else if (u.scheme_id() != boost::urls::scheme::http) {
    return common::Error("unsupported protocol scheme \"" + std::string(u.scheme()) + "\"");
  }
  // An IPv6 address comes without its brackets here; AuthorityOf puts them back.
  ep.host = u.host_address();
  if (ep.host.empty()) return common::Error("provider address " + url + " has no host");
  ep.host_is_name = u.host_type() == boost::urls::host_type::name;
  const std::string_view port = u.port();
  if (port.empty()) {
    ep.port = ep.tls ? 443 : 80;
  } else {
    unsigned long value = 0;
    // Stopping once the value passes 65535 keeps a long run of digits from overflowing: "700000"
    // stops at 70000 and is refused below, as is "0".
    for (const char c : port) {
      value = value * 10 + static_cast<unsigned long>(c - '0');  // the parser let only digits in
      if (value > 65535) break;
    }
    if (value == 0 || value > 65535)
      return common::Error("invalid port in provider address " + url);
    ep.port = static_cast<std::uint16_t>(value);
  }
  // Keeps the port only if the address wrote one, while ep.port holds the default otherwise.
  ep.host_header = u.encoded_host_and_port();
  ep.target = u.encoded_path();
  if (ep.target.empty()) ep.target = "/";
  if (u.has_query()) {
    ep.target += '?';
    ep.target += u.encoded_query();
  }
  return ep;
}

// A header value must not be able to end its line or start another header.
bool fitsInHeader(std::string_view value) {
  for (const char c : value) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters
    // without this cast.
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

// via: a proxy that forwards plain HTTP, which takes the whole address in the request line.
std::string buildRequest(const Endpoint& ep, const ClientConfig& config, const std::string& body,
                         const Proxy* via) {
  std::string req;
  req.reserve(256 + config.api_key.size() + body.size());
  req += "POST ";
  if (via != nullptr) req += "http://" + ep.host_header;
  req += ep.target + " HTTP/1.1\r\n";
  req += "Host: " + ep.host_header + "\r\n";
  if (via != nullptr && !via->authorization.empty()) {
    req += "Proxy-Authorization: " + via->authorization + "\r\n";
  }
  if (!config.api_key.empty()) req += "Authorization: Bearer " + config.api_key + "\r\n";
  req +=
      "Content-Type: application/json\r\n"
      "Accept: text/event-stream\r\n"
      "Cache-Control: no-cache\r\n"
      "Connection: keep-alive\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  req += body;
  return req;
}

}  // namespace

std::string AuthorityOf(const Endpoint& ep) {
  // Only an IPv6 address has a colon in the host: "::1" with port 443 gives "[::1]:443".
  const bool ipv6 = ep.host.find(':') != std::string::npos;
  return (ipv6 ? "[" + ep.host + "]" : ep.host) + ":" + std::to_string(ep.port);
}

common::Result<Request> MakeRequest(ClientConfig config, const ChatRequest& chat) {
  if (config.base_url.empty()) return common::Error("no provider address to send the request to");
  auto endpoint = parseEndpoint(BuildChatURL(config.base_url, config.api_version));
  if (!endpoint) return endpoint.Err();
  const Endpoint& ep = *endpoint;
  if (!fitsInHeader(config.api_key)) {
    return common::Error("the API key holds characters that a request header cannot carry");
  }
  common::Result<std::optional<Proxy>> proxy = ProxyFor(config.proxy, ep.tls, ep.host);
  if (!proxy) return proxy.Err();

  Request r;
  r.proxy = std::move(*proxy);
  const Proxy* via = r.Via();
  r.key = (ep.tls ? "https://" : "http://") + AuthorityOf(ep);
  // The credentials are part of the key, so requests that differ only in them do not share a
  // connection.
  if (via != nullptr) r.key += " via " + via->display + " " + via->authorization;
  r.where = via ? "proxy " + via->display : ep.host + ":" + std::to_string(ep.port);
  r.body = BuildChatBody(chat);
  // Over TLS no proxy is passed, which keeps Proxy-Authorization out of what the provider
  // receives.
  r.wire = buildRequest(ep, config, r.body, ep.tls ? nullptr : via);
  // The moves come last because ep refers to endpoint, and buildRequest still reads config.
  r.endpoint = std::move(*endpoint);
  r.config = std::move(config);
  return r;
}

}  // namespace openai
