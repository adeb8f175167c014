#include "web/app.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <thread>
#include <unordered_map>

namespace web {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Routes match case-insensitively and ignore trailing slashes.
std::string routeKey(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return lower(path);
}

void appendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    // Multi-byte UTF-8: copy valid sequences, replace invalid bytes with U+FFFD, and
    // escape the line and paragraph separators that break JavaScript.
    int len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool valid = len > 0 && i + len <= s.size();
    char32_t cp = valid ? (c & (0xFF >> (len + 1))) : 0;
    for (int k = 1; valid && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      valid = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (valid) {
      static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!valid) {
      out += "\\ufffd";
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += len - 1;
    } else {
      out.append(s.substr(i, len));
      i += len - 1;
    }
  }
  out += '"';
}

}  // namespace

std::string_view ContentTypeOf(std::string_view path) {
  static const std::unordered_map<std::string_view, std::string_view> kTypes = {
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"map", "application/json"},
      {"json", "application/json"},
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"gif", "image/gif"},
      {"svg", "image/svg+xml"},
      {"ico", "image/vnd.microsoft.icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"eot", "application/vnd.ms-fontobject"},
  };
  std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  auto it = kTypes.find(lower(path.substr(dot + 1)));
  return it == kTypes.end() ? std::string_view("application/octet-stream") : it->second;
}

std::string EncodeJSON(const JsonObject& object) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : object) {  // std::map: keys in byte order
    if (!first) out += ',';
    first = false;
    appendJSONString(out, key);
    out += ':';
    if (const auto* n = std::get_if<std::int64_t>(&value)) {
      out += std::to_string(*n);
    } else {
      appendJSONString(out, std::get<std::string>(value));
    }
  }
  out += '}';
  return out;
}

// ---------------------------------------------------------------------------------------
// Context

Context::Context(Request& req, const std::vector<Handler>* chain, const Views* views)
    : req_(req), chain_(chain), views_(views) {}

std::string_view Context::Header(std::string_view name) const {
  for (const auto& [k, v] : req_.headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

const Pairs& Context::QueryPairs() {
  if (!query_) query_ = ParseQuery(req_.query);
  return *query_;
}

std::string Context::Query(std::string_view name) {
  const std::string* v = FirstValue(QueryPairs(), name);
  return v ? *v : std::string();
}

std::string Context::FormValue(std::string_view name) {
  if (std::string q = Query(name); !q.empty()) return q;
  std::string_view type = Header("Content-Type");
  std::string_view media = type.substr(0, type.find(';'));
  while (!media.empty() && media.back() == ' ') media.remove_suffix(1);
  Pairs fields;
  if (EqualFold(media, "application/x-www-form-urlencoded")) {
    fields = ParseQuery(req_.body);
  } else if (EqualFold(media, "multipart/form-data")) {
    fields = ParseMultipart(type, req_.body);
  }
  const std::string* v = FirstValue(fields, name);
  return v ? *v : std::string();
}

void Context::SetHeader(std::string_view name, std::string value) {
  for (auto& [k, v] : res_.headers) {
    if (EqualFold(k, name)) {
      v = std::move(value);
      return;
    }
  }
  res_.headers.emplace_back(std::string(name), std::move(value));
}

void Context::String(int status, std::string text) {
  res_.status = status;
  SetHeader("Content-Type", "text/plain; charset=utf-8");
  res_.body = std::move(text);
  res_.use_static = false;
}

void Context::JSON(int status, const JsonObject& object) {
  res_.status = status;
  SetHeader("Content-Type", "application/json");
  res_.body = EncodeJSON(object);
  res_.use_static = false;
}

void Context::HTML(int status, std::string html) {
  res_.status = status;
  SetHeader("Content-Type", "text/html; charset=utf-8");
  res_.body = std::move(html);
  res_.use_static = false;
}

void Context::Redirect(int status, std::string location) {
  res_.status = status;
  SetHeader("Location", std::move(location));
  res_.body.clear();
  res_.use_static = false;
}

void Context::Static(std::string_view content_type, std::string_view bytes, FileRange file) {
  res_.status = 200;
  SetHeader("Content-Type", std::string(content_type));
  res_.static_body = bytes;
  res_.use_static = true;
  res_.static_file = file;
}

void Context::Render(std::string_view name, const ViewData& data) {
  if (!views_) {
    Fail(500, "render: no views");
    return;
  }
  common::Result<std::string> page = views_->Render(name, data);
  if (!page) {
    Fail(500, page.Err().Text());
    return;
  }
  HTML(200, std::move(*page));
}

asio::awaitable<void> Context::Next() {
  ++index_;
  while (index_ < chain_->size() && !aborted_) {
    co_await (*chain_)[index_](*this);
    ++index_;
  }
}

// ---------------------------------------------------------------------------------------
// Application

namespace {

struct Route {
  std::vector<Handler> get;   // empty: no GET route on this path
  std::vector<Handler> post;
};

class ChunkWriter final : public StreamWriter {
 public:
  explicit ChunkWriter(tcp::socket& socket) : socket_(socket) {}
  asio::awaitable<common::Error> Write(std::string_view data) override {
    if (data.empty()) co_return common::Error();
    char size[20];
    auto [end, ec0] = std::to_chars(size, size + sizeof size - 2, data.size(), 16);
    (void)ec0;
    *end++ = '\r';
    *end++ = '\n';
    std::array<asio::const_buffer, 3> buffers = {
        asio::buffer(size, static_cast<std::size_t>(end - size)), asio::buffer(data),
        asio::buffer("\r\n", 2)};
    auto [ec, n] = co_await asio::async_write(socket_, buffers, kTuple);
    (void)n;
    if (ec) co_return common::Error("write tcp: " + ec.message());
    co_return common::Error();
  }
  asio::any_io_executor Executor() override { return socket_.get_executor(); }

 private:
  tcp::socket& socket_;
};

std::string reasonOf(int status) {
  std::string_view r = http::obsolete_reason(static_cast<http::status>(status));
  return r.empty() || r == "<unknown-status>" ? std::string("status code ") + std::to_string(status)
                                              : std::string(r);
}

}  // namespace

struct App::Impl {
  explicit Impl(AppSettings s) : settings(s) {
    for (int i = 0; i < threadCount(s); ++i) loops.push_back(std::make_unique<asio::io_context>(1));
  }

  static int threadCount(const AppSettings& s) {
    unsigned n = s.threads ? s.threads : std::max(1u, std::thread::hardware_concurrency());
    return static_cast<int>(n);
  }

  AppSettings settings;
  // One event loop per thread, each with its own listening socket (SO_REUSEPORT lets the
  // kernel spread connections): a connection lives on one thread, so nothing is locked.
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<Handler> middleware;
  std::unordered_map<std::string, Route> routes;
  std::shared_ptr<const Views> views;
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  Handler not_found;
  Handler not_allowed;

  // The chain of one request: the middleware, then the route's handlers, or the reply
  // for an unknown path or method.
  const std::vector<Handler>& routeChain(const Request& req, std::vector<Handler>& scratch) const {
    std::string key = routeKey(req.path);
    auto it = routes.find(key);
    const std::vector<Handler>* route = nullptr;
    bool path_known = it != routes.end();
    if (path_known) {
      if (req.method == "GET" || req.method == "HEAD") {
        route = it->second.get.empty() ? nullptr : &it->second.get;
      } else if (req.method == "POST") {
        route = it->second.post.empty() ? nullptr : &it->second.post;
      }
    }
    scratch = middleware;
    if (route) {
      scratch.insert(scratch.end(), route->begin(), route->end());
    } else {
      scratch.push_back(path_known ? not_allowed : not_found);
    }
    return scratch;
  }

  asio::awaitable<void> session(tcp::socket socket) {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    tcp::endpoint remote = socket.remote_endpoint(ec);
    std::string remote_ip = ec ? std::string() : remote.address().to_string();
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(settings.header_limit));
      parser.body_limit(settings.body_limit);
      auto [rec, n] = co_await http::async_read(socket, buffer, parser, kTuple);
      (void)n;
      if (rec) {
        if (rec == http::error::header_limit) {
          co_await writeError(socket, 431, "Request Header Fields Too Large");
        } else if (rec == http::error::body_limit) {
          co_await writeError(socket, 413, "Request Entity Too Large");
        } else if (rec != http::error::end_of_stream && rec != asio::error::eof &&
                   rec != asio::error::connection_reset && rec != http::error::partial_message) {
          co_await writeError(socket, 400, "Bad Request");
        }
        break;
      }
      http::request<http::string_body> msg = parser.release();
      Request req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      std::size_t qmark = req.target.find('?');
      std::string_view target = req.target;
      req.path = target.substr(0, qmark);
      req.query = qmark == std::string_view::npos ? std::string_view() : target.substr(qmark + 1);
      for (const auto& field : msg) {
        req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      req.body = std::move(msg.body());
      req.remote_ip = remote_ip;
      req.keep_alive = msg.keep_alive();

      std::vector<Handler> scratch;
      const std::vector<Handler>& chain = routeChain(req, scratch);
      Context ctx(req, &chain, views.get());
      co_await runChain(ctx, chain);
      bool head = req.method == "HEAD";
      if (!co_await writeResponse(socket, ctx.Res(), head, req.keep_alive)) break;
      if (!req.keep_alive) break;
    }
    socket.shutdown(tcp::socket::shutdown_send, ec);
    socket.close(ec);
  }

  static asio::awaitable<void> runChain(Context& ctx, const std::vector<Handler>& chain) {
    if (chain.empty()) co_return;
    co_await chain[0](ctx);
    co_await ctx.Next();
  }

  static void appendHead(std::string& head, const Response& res) {
    head += "HTTP/1.1 ";
    head += std::to_string(res.status);
    head += ' ';
    head += reasonOf(res.status);
    head += "\r\n";
    for (const auto& [k, v] : res.headers) {
      if (EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding")) continue;
      head += k;
      head += ": ";
      head += v;
      head += "\r\n";
    }
  }

  static asio::awaitable<bool> writeResponse(tcp::socket& socket, Response& res, bool head_only,
                                             bool keep_alive) {
    std::string head;
    head.reserve(256);
    appendHead(head, res);
    if (!keep_alive) head += "Connection: close\r\n";
    if (res.stream && !head_only) {
      head += "Transfer-Encoding: chunked\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(head), kTuple);
      (void)n;
      if (ec) co_return false;
      ChunkWriter writer(socket);
      StreamFn fn = std::move(res.stream);
      co_await fn(writer);
      auto [ec2, n2] = co_await asio::async_write(socket, asio::buffer("0\r\n\r\n", 5), kTuple);
      (void)n2;
      co_return !ec2;
    }
    std::string_view body = res.use_static ? res.static_body : std::string_view(res.body);
    bool bodiless = res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
    if (!bodiless) {
      head += "Content-Length: ";
      head += std::to_string(res.stream ? 0 : body.size());
      head += "\r\n";
    }
    head += "\r\n";
    if (res.use_static && res.static_file.fd >= 0 && !head_only && !bodiless) {
      co_return co_await writeFile(socket, head, res.static_file, body);
    }
    std::array<asio::const_buffer, 2> buffers = {
        asio::buffer(head), head_only || bodiless ? asio::const_buffer() : asio::buffer(body)};
    auto [ec, n] = co_await asio::async_write(socket, buffers, kTuple);
    (void)n;
    co_return !ec;
  }

  // The head goes with MSG_MORE so that it leaves in the body's first packet; the body
  // then goes from the file with sendfile on the non-blocking socket, waiting for room
  // whenever the send buffer is full. Should the kernel refuse sendfile for this file,
  // the rest is written from memory.
  static asio::awaitable<bool> writeFile(tcp::socket& socket, std::string_view head,
                                         FileRange file, std::string_view body) {
    while (!head.empty()) {
      auto [ec, n] = co_await socket.async_send(asio::buffer(head), MSG_MORE, kTuple);
      if (ec) co_return false;
      head.remove_prefix(n);
    }
    boost::system::error_code ec;
    if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
    off_t offset = static_cast<off_t>(file.offset);
    std::size_t sent = 0;
    while (!ec && sent < body.size()) {
      ssize_t n = ::sendfile(socket.native_handle(), file.fd, &offset, body.size() - sent);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        auto [wait] = co_await socket.async_wait(tcp::socket::wait_write, kTuple);
        if (wait) co_return false;
        continue;
      }
      // A pair the kernel will not sendfile between, or a short file: the bytes in
      // memory are the same. Anything else means the peer has gone.
      if (n == 0 || errno == EINVAL || errno == ENOSYS) break;
      co_return false;
    }
    if (sent == body.size()) co_return true;
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(body.substr(sent)), kTuple);
    (void)wn;
    co_return !wec;
  }

  static asio::awaitable<void> writeError(tcp::socket& socket, int status, std::string text) {
    Response res;
    res.status = status;
    res.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    res.body = std::move(text);
    co_await writeResponse(socket, res, false, false);
  }

  asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        // Running out of descriptors must not end the service: wait and try again.
        asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(10));
        co_await pause.async_wait(kTuple);
        continue;
      }
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto ex = socket.get_executor();
      asio::co_spawn(ex, session(std::move(socket)), asio::detached);
    }
  }

  common::Result<std::uint16_t> bind(const std::string& address) {
    std::size_t colon = address.rfind(':');
    if (colon == std::string::npos) return common::Error("listen tcp4 " + address + ": missing port in address");
    std::string host = address.substr(0, colon);
    std::string port = address.substr(colon + 1);
    tcp::resolver resolver(*loops.front());
    boost::system::error_code ec;
    auto results = resolver.resolve(tcp::v4(), host.empty() ? "0.0.0.0" : host, port,
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
      return common::Error("listen tcp4 " + address + ": lookup " + host + ": " +
                           (ec ? ec.message() : std::string("no such host")));
    }
    tcp::endpoint ep = results.begin()->endpoint();
    // sendfile has no MSG_NOSIGNAL: a client gone in the middle of a file must come back
    // as EPIPE, not end the process.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, nullptr);
    auto fail = [&](std::string_view op) {
      std::string msg = ec.message();
      if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
      acceptors.clear();
      return common::Error("listen tcp4 " + address + ": " + std::string(op) + ": " + msg);
    };
    for (auto& loop : loops) {
      auto acc = std::make_unique<tcp::acceptor>(*loop);
      acc->open(ep.protocol(), ec);
      if (ec) return fail("socket");
      acc->set_option(tcp::acceptor::reuse_address(true), ec);
      if (loops.size() > 1) {
        int on = 1;
        ::setsockopt(acc->native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
      }
      acc->bind(ep, ec);
      if (ec) return fail("bind");
      acc->listen(asio::socket_base::max_listen_connections, ec);
      if (ec) return fail("listen");
      // The other sockets join the port the first one got (port 0 picks one).
      ep.port(acc->local_endpoint(ec).port());
      acceptors.push_back(std::move(acc));
    }
    for (auto& acc : acceptors) asio::co_spawn(acc->get_executor(), acceptLoop(*acc), asio::detached);
    return ep.port();
  }
};

App::App(AppSettings settings) : impl_(std::make_unique<Impl>(settings)) {
  impl_->not_found = [](Context& ctx) -> asio::awaitable<void> {
    ctx.Fail(404, "Cannot " + std::string(ctx.Method()) + " " + std::string(ctx.Path()));
    co_return;
  };
  impl_->not_allowed = [](Context& ctx) -> asio::awaitable<void> {
    ctx.Fail(405, "Method Not Allowed");
    co_return;
  };
}

App::~App() { Stop(); }

void App::Use(Handler middleware) { impl_->middleware.push_back(std::move(middleware)); }
void App::Get(std::string path, std::vector<Handler> chain) {
  impl_->routes[routeKey(path)].get = std::move(chain);
}
void App::Post(std::string path, std::vector<Handler> chain) {
  impl_->routes[routeKey(path)].post = std::move(chain);
}
void App::SetViews(std::shared_ptr<const Views> views) { impl_->views = std::move(views); }

common::Result<std::uint16_t> App::Start(const std::string& address) {
  common::Result<std::uint16_t> port = impl_->bind(address);
  if (!port) return port;
  for (auto& loop : impl_->loops) impl_->threads.emplace_back([l = loop.get()] { l->run(); });
  return port;
}

common::Error App::Listen(const std::string& address) {
  common::Result<std::uint16_t> port = impl_->bind(address);
  if (!port) return port.Err();
  for (std::size_t i = 1; i < impl_->loops.size(); ++i) {
    impl_->threads.emplace_back([l = impl_->loops[i].get()] { l->run(); });
  }
  impl_->loops.front()->run();
  return common::Error("listen tcp4 " + address + ": the listener stopped");
}

void App::Stop() {
  for (auto& loop : impl_->loops) loop->stop();
  for (auto& t : impl_->threads) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  impl_->threads.clear();
}

}  // namespace web
