#include "web/app.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <exception>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/ascii.hpp"
#include "common/integer.hpp"
#include "common/utf8.hpp"

namespace web {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool EqualFold(std::string_view a, std::string_view b) { return common::EqualsIgnoreCase(a, b); }

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(common::ToLowerASCII(static_cast<unsigned char>(c)));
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
    const common::UTF8Char ch = common::DecodeUTF8(s, i);
    if (ch.len == 0) {
      out += "\\ufffd";
    } else if (ch.cp == 0x2028 || ch.cp == 0x2029) {
      out += ch.cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += ch.len - 1;
    } else {
      out.append(s.substr(i, ch.len));
      i += ch.len - 1;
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

Context::Context(Request& req, const std::vector<Handler>* chain, const Views* views,
                 BodySource* body)
    : req_(req), chain_(chain), views_(views), body_(body) {}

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

std::string Context::QueryLast(std::string_view name) {
  const Pairs& pairs = QueryPairs();
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return {};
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

void Context::setContentType(std::string_view constant) {
  auto& fields = res_.headers;
  fields.erase(
      std::remove_if(fields.begin(), fields.end(),
                     [](const auto& field) { return EqualFold(field.first, "Content-Type"); }),
      fields.end());
  res_.content_type = constant;
}

void Context::SetHeader(std::string_view name, std::string value) {
  if (EqualFold(name, "Content-Type")) res_.content_type = {};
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
  setContentType("text/plain; charset=utf-8");
  res_.body = std::move(text);
  res_.use_static = false;
}

void Context::JSON(int status, const JsonObject& object) {
  res_.status = status;
  setContentType("application/json");
  res_.body = EncodeJSON(object);
  res_.use_static = false;
}

void Context::JSONConstant(int status, std::string_view json) {
  res_.status = status;
  setContentType("application/json");
  res_.body.clear();
  res_.static_body = json;
  res_.use_static = true;
  res_.static_file = {};
}

void Context::HTML(int status, std::string html) {
  res_.status = status;
  setContentType("text/html; charset=utf-8");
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
  setContentType(content_type);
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

asio::awaitable<bool> Context::ReadBody() {
  if (!body_) co_return true;
  BodySource* source = std::exchange(body_, nullptr);
  int status = co_await source->Read(req_);
  if (status == 0) co_return true;
  if (status == 413) {
    Fail(413, "Request Entity Too Large");
  } else if (status > 0) {
    Fail(status, "Bad Request");
  } else {
    dropped_ = true;
  }
  Abort();
  co_return false;
}

asio::awaitable<void> Context::Next() {
  ++index_;
  while (index_ < chain_->size() && !aborted_) {
    const Handler& step = (*chain_)[index_];
    if (step.Waits()) {
      co_await step.Run(*this);
    } else {
      step.RunNow(*this);
    }
    ++index_;
  }
}

// ---------------------------------------------------------------------------------------
// Application

namespace {

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNever = Clock::time_point::max();
// A body up to this size, announced by its length, is read with the head: refusing it
// unread would cost the connection and save next to nothing.
constexpr std::uint64_t kEagerBodyLimit = std::uint64_t{64} * 1024;
// Idle connections closed at once when the process runs out of descriptors.
constexpr std::size_t kShedBatch = 16;
constexpr std::chrono::seconds kFreshGrace{1};
// A stop after the drain time: streams are asked to end, then cut off, then left behind.
constexpr std::chrono::seconds kCutOffAfter{2};
constexpr std::chrono::seconds kGiveUpAfter{3};

struct Loop;

// One client connection: its socket and the watch over its current deadline. The watch is
// one timer per connection that is moved only when a deadline comes nearer; a later deadline
// (the next write of a stream, say) is just noted, and taken up when the timer wakes.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(tcp::socket s, const AppSettings& settings, Loop& loop);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void Expire(Clock::duration d) { SetDeadline(Clock::now() + d); }
  void SetDeadline(Clock::time_point t) {
    deadline = t;
    if (t < armed) arm(t);
  }
  void NoDeadline() { deadline = kNever; }
  // Closes the socket: whatever waits on it ends with an error.
  void Drop();

  tcp::socket socket;
  asio::steady_timer timer;
  const AppSettings& settings;
  Loop& loop;
  Clock::time_point deadline = kNever;
  Clock::time_point armed = kNever;  // when the timer wakes; kNever: not waiting
  bool timed_out = false;
  boost::system::error_code write_failed;  // the first write failure; no write follows it
  // Links of the loop's list of connections that wait for a request.
  Conn* idle_prev = nullptr;
  Conn* idle_next = nullptr;
  class IdleList* idle_list = nullptr;
  Clock::time_point idle_since;
  // Set by a streamed body: asks it to end when the server stops.
  std::function<void()> on_shutdown;
  // Set by a streamed body: asks it to end when the client has left.
  std::function<void()> on_gone;
  bool client_gone = false;
  std::uint64_t streams = 0;   // streams this connection has carried
  std::uint64_t watching = 0;  // the one whose client is watched; 0: none

  // While a stream runs, a client that closes or resets its connection is noticed at once,
  // not at the stream's next write, which may be minutes away when the provider is silent.
  // The wait costs no system call of its own: the socket is in the loop's poll set already.
  void WatchForLeaving() {
    watching = ++streams;
    client_gone = false;
    waitReadable(watching);
  }
  void StopWatching() {
    watching = 0;
    on_gone = nullptr;
  }

 private:
  void waitReadable(std::uint64_t stream) {
    socket.async_wait(tcp::socket::wait_read,
                      [weak = weak_from_this(), stream](const boost::system::error_code& ec) {
                        if (ec) return;
                        if (auto self = weak.lock()) self->onReadable(stream);
                      });
  }
  void onReadable(std::uint64_t stream) {
    if (stream != watching) return;  // that stream has ended
    char byte = 0;
    ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // Bytes of a next request: the client is there, and only a write can tell from here on.
    if (n > 0) return;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      return waitReadable(stream);
    }
    // An orderly close (0) or a reset.
    client_gone = true;
    if (on_gone) std::exchange(on_gone, nullptr)();
  }

  void arm(Clock::time_point t) {
    armed = t;
    timer.expires_at(t);
    timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;  // moved or cancelled; the connection may be gone
      if (auto self = weak.lock()) self->onTimer();
    });
  }
  void onTimer() {
    armed = kNever;
    if (deadline == kNever) return;
    if (Clock::now() < deadline) return arm(deadline);
    timed_out = true;
    Drop();
  }
};

// Connections of one loop that wait for a request, oldest first. Touched only by the
// loop's own thread.
class IdleList {
 public:
  void Add(Conn* c) {
    if (c->idle_list) return;
    c->idle_list = this;
    c->idle_since = Clock::now();
    c->idle_prev = tail_;
    c->idle_next = nullptr;
    (tail_ ? tail_->idle_next : head_) = c;
    tail_ = c;
  }
  // Takes c off whichever list holds it.
  static void Remove(Conn* c) {
    IdleList* list = c->idle_list;
    if (!list) return;
    c->idle_list = nullptr;
    (c->idle_prev ? c->idle_prev->idle_next : list->head_) = c->idle_next;
    (c->idle_next ? c->idle_next->idle_prev : list->tail_) = c->idle_prev;
    c->idle_prev = c->idle_next = nullptr;
  }
  // Closes up to n of the oldest that have waited since before `waiting_since`; returns how
  // many.
  std::size_t Shed(std::size_t n, Clock::time_point waiting_since = kNever) {
    std::size_t done = 0;
    while (head_ && done < n && head_->idle_since < waiting_since) {
      head_->Drop();  // removes it from the list
      ++done;
    }
    return done;
  }

 private:
  Conn* head_ = nullptr;
  Conn* tail_ = nullptr;
};

struct Loop {
  ~Loop() {
    // The context goes first (it is the last member) and with it the connections it still
    // holds; they must not report a drain that nobody waits for any more.
    drained = nullptr;
    draining = false;
  }

  IdleList kept_alive;  // served a request, wait for the next
  IdleList fresh;       // accepted, nothing received yet
  // Every connection of the loop, for a graceful stop.
  std::unordered_set<Conn*> live;
  bool draining = false;          // stopping: no new request after the current ones
  bool streams_ending = false;    // stopping, and the drain time is over
  std::function<void()> drained;  // called once no connection is left while draining
  // Closes up to n waiting connections, kept-alive ones first; returns how many. A fresh
  // one must have been silent for a while: accept reports a shortage of descriptors even
  // when no connection waits, and the one just accepted has not been read yet.
  std::size_t Shed(std::size_t n) {
    std::size_t done = kept_alive.Shed(n);
    return done + fresh.Shed(n - done, Clock::now() - kFreshGrace);
  }

  asio::io_context context{1};
};

Conn::Conn(tcp::socket s, const AppSettings& settings, Loop& loop)
    : socket(std::move(s)), timer(socket.get_executor()), settings(settings), loop(loop) {
  loop.live.insert(this);
}

Conn::~Conn() {
  IdleList::Remove(this);
  loop.live.erase(this);
  if (loop.draining && loop.live.empty() && loop.drained) std::exchange(loop.drained, nullptr)();
}

void Conn::Drop() {
  IdleList::Remove(this);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// Writes all of buffers; every write that takes some bytes gives the next one its full
// time again, so a slow reader is fine and a stalled one is cut off.
//
// After one failed write the connection is done with: Asio stops trying writes at once
// after a failure and waits for the socket's next edge, which a reset connection never
// gives, so a second write would wait forever.
template <class Buffers>
asio::awaitable<boost::system::error_code> writeAll(Conn& conn, const Buffers& buffers) {
  if (conn.write_failed) co_return conn.write_failed;
  beast::buffers_suffix<Buffers> rest(buffers);
  while (beast::buffer_bytes(rest) > 0) {
    conn.Expire(conn.settings.write_timeout);
    auto [ec, n] = co_await conn.socket.async_write_some(rest, kTuple);
    if (ec) {
      conn.write_failed = ec;
      break;
    }
    rest.consume(n);
  }
  conn.NoDeadline();
  co_return conn.write_failed;
}

common::Error writeFailure(const Conn& conn, const boost::system::error_code& ec) {
  if (conn.timed_out) {
    return {common::Errc::kTimeout, "write tcp: the client took nothing for a long time"};
  }
  return {common::Errc::kGone, "write tcp: " + ec.message()};
}

// A streamed body: chunked on HTTP/1.1, the bare bytes up to the connection's close on
// HTTP/1.0.
class BodyWriter final : public StreamWriter {
 public:
  BodyWriter(Conn& conn, bool chunked) : conn_(conn), chunked_(chunked) {}
  asio::awaitable<common::Error> Write(std::string_view data) override {
    if (data.empty()) co_return common::Error();
    boost::system::error_code ec;
    if (chunked_) {
      char size[20];
      auto [end, ec0] = std::to_chars(size, size + sizeof size - 2, data.size(), 16);
      (void)ec0;
      *end++ = '\r';
      *end++ = '\n';
      std::array<asio::const_buffer, 3> buffers = {
          asio::buffer(size, static_cast<std::size_t>(end - size)), asio::buffer(data),
          asio::buffer("\r\n", 2)};
      ec = co_await writeAll(conn_, buffers);
    } else {
      ec = co_await writeAll(conn_, asio::buffer(data));
    }
    if (ec) co_return writeFailure(conn_, ec);
    co_return common::Error();
  }
  asio::any_io_executor Executor() override { return conn_.socket.get_executor(); }
  void OnShutdown(std::function<void()> end) override {
    // Asked after the drain time: the stream is to end now.
    if (end && conn_.loop.streams_ending) {
      conn_.on_shutdown = nullptr;
      return end();
    }
    conn_.on_shutdown = std::move(end);
  }
  void OnClientGone(std::function<void()> end) override {
    if (end && conn_.client_gone) {
      conn_.on_gone = nullptr;
      return end();
    }
    conn_.on_gone = std::move(end);
  }
  ~BodyWriter() override {
    conn_.on_shutdown = nullptr;
    conn_.on_gone = nullptr;
  }

 private:
  Conn& conn_;
  bool chunked_;
};

// A reply's head, built in place: an ordinary head fits in the inline bytes, so that building
// it allocates nothing.
class HeadText {
 public:
  HeadText& operator+=(std::string_view text) {
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return *this;
  }
  HeadText& operator+=(char c) {
    bytes_.push_back(c);
    return *this;
  }
  [[nodiscard]] std::string_view View() const { return {bytes_.data(), bytes_.size()}; }

 private:
  boost::container::small_vector<char, 512> bytes_;
};

std::string reasonOf(int status) {
  std::string_view r = http::obsolete_reason(static_cast<http::status>(status));
  return r.empty() || r == "<unknown-status>" ? std::string("status code ") + std::to_string(status)
                                              : std::string(r);
}

bool isQuietEnd(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == http::error::partial_message ||
         ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

std::string exceptionText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

struct App::Impl {
  struct Route {
    std::vector<Handler> get_checks, get;  // get empty: no GET route on this path
    std::vector<Handler> post_checks, post;
    // The whole chains, built once when serving starts.
    std::vector<Handler> get_chain, post_chain;
  };

  explicit Impl(AppSettings s) : settings(std::move(s)) {
    for (int i = 0; i < threadCount(settings); ++i) loops.push_back(std::make_unique<Loop>());
  }

  static int threadCount(const AppSettings& s) {
    unsigned n = s.threads ? s.threads : std::max(1u, std::thread::hardware_concurrency());
    return static_cast<int>(n);
  }

  AppSettings settings;
  // One event loop per thread, each accepting on the one listening socket: a connection
  // lives on the thread that accepted it, so nothing is locked.
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<Handler> middleware;
  // Keyed by routeKey; looked up by a folded view of the path, without a string of its own.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const {
      return std::hash<std::string_view>{}(key);
    }
  };
  std::unordered_map<std::string, Route, KeyHash, std::equal_to<>> routes;
  std::shared_ptr<const Views> views;
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  Handler not_found;
  Handler not_allowed;
  std::vector<Handler> not_found_chain, not_allowed_chain;
  // A graceful stop: begun once, on the first loop; over when no loop has a connection left.
  bool stopping = false;
  std::atomic<bool> drained{false};
  std::atomic<std::size_t> busy_loops{0};
  std::atomic<std::size_t> streams_running{0};
  std::unique_ptr<asio::signal_set> signals;

  void logError(std::string_view text) const {
    if (settings.error_log) settings.error_log(text);
  }

  // The middleware, the route's checks, the reading of the body, the route's handlers.
  std::vector<Handler> fullChain(const std::vector<Handler>& checks,
                                 const std::vector<Handler>& handlers) const {
    std::vector<Handler> chain = middleware;
    chain.insert(chain.end(), checks.begin(), checks.end());
    chain.push_back([](Context& ctx) -> asio::awaitable<void> { co_await ctx.ReadBody(); });
    chain.insert(chain.end(), handlers.begin(), handlers.end());
    return chain;
  }
  void buildChains() {
    for (auto& [key, route] : routes) {
      if (!route.get.empty()) route.get_chain = fullChain(route.get_checks, route.get);
      if (!route.post.empty()) route.post_chain = fullChain(route.post_checks, route.post);
    }
    not_found_chain = middleware;
    not_found_chain.push_back(not_found);
    not_allowed_chain = middleware;
    not_allowed_chain.push_back(not_allowed);
  }

  const std::vector<Handler>& routeChain(const Request& req) const {
    // Most paths are short and are folded on the stack; a longer one gets a string.
    std::string_view path = req.path;
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    std::array<char, 128> folded;
    if (path.size() > folded.size()) {
      auto it = routes.find(routeKey(path));
      return it == routes.end() ? not_found_chain : chainFor(it->second, req);
    }
    for (std::size_t i = 0; i < path.size(); ++i) {
      folded[i] = static_cast<char>(common::ToLowerASCII(static_cast<unsigned char>(path[i])));
    }
    auto it = routes.find(std::string_view(folded.data(), path.size()));
    return it == routes.end() ? not_found_chain : chainFor(it->second, req);
  }
  const std::vector<Handler>& chainFor(const Route& route, const Request& req) const {
    if ((req.method == "GET" || req.method == "HEAD") && !route.get_chain.empty()) {
      return route.get_chain;
    }
    if (req.method == "POST" && !route.post_chain.empty()) return route.post_chain;
    return not_allowed_chain;
  }

  // Reads the body behind a parsed head, each piece within the body deadline.
  class ParserBody final : public BodySource {
   public:
    ParserBody(Conn& conn, beast::flat_buffer& buffer, http::request_parser<http::string_body>& p,
               bool expect_continue)
        : conn_(conn), buffer_(buffer), parser_(p), expect_continue_(expect_continue) {}
    asio::awaitable<int> Read(Request& req) override {
      if (!parser_.is_done() && expect_continue_) {
        expect_continue_ = false;
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (co_await writeAll(conn_, asio::buffer(kContinue))) co_return -1;
      }
      while (!parser_.is_done()) {
        conn_.Expire(conn_.settings.body_timeout);
        auto [ec, n] = co_await http::async_read_some(conn_.socket, buffer_, parser_, kTuple);
        (void)n;
        if (ec) {
          conn_.NoDeadline();
          if (ec == http::error::body_limit) co_return 413;
          if (isQuietEnd(ec)) co_return -1;
          co_return 400;
        }
      }
      conn_.NoDeadline();
      req.body = std::move(parser_.get().body());
      co_return 0;
    }

   private:
    Conn& conn_;
    beast::flat_buffer& buffer_;
    http::request_parser<http::string_body>& parser_;
    bool expect_continue_;
  };

  // Waits for the first byte of a request and drops the empty lines that may come before a
  // request line. False when the connection ends or its deadline passes first.
  static asio::awaitable<bool> awaitRequest(Conn& conn, beast::flat_buffer& buffer, bool first) {
    if (buffer.size() == 0) {
      // Between requests the connection holds no read buffer.
      buffer.shrink_to_fit();
      if (!first) conn.Expire(conn.settings.idle_timeout);
      (first ? conn.loop.fresh : conn.loop.kept_alive).Add(&conn);
      auto [ec] = co_await conn.socket.async_wait(tcp::socket::wait_read, kTuple);
      IdleList::Remove(&conn);
      if (ec) co_return false;
    }
    // A fresh connection has had its head deadline since it was accepted.
    if (!first) conn.Expire(conn.settings.head_timeout);
    for (;;) {
      auto bytes = static_cast<const char*>(buffer.data().data());
      std::size_t skip = 0;
      while (skip < buffer.size()) {
        if (bytes[skip] == '\n') {
          ++skip;
        } else if (bytes[skip] == '\r' && skip + 1 < buffer.size() && bytes[skip + 1] == '\n') {
          skip += 2;
        } else {
          break;
        }
      }
      buffer.consume(skip);
      if (buffer.size() > 0 && !(buffer.size() == 1 && bytes[skip] == '\r')) co_return true;
      auto [ec, n] = co_await conn.socket.async_read_some(buffer.prepare(512), kTuple);
      if (ec) co_return false;
      buffer.commit(n);
    }
  }

  asio::awaitable<void> session(std::shared_ptr<Conn> conn) {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    tcp::endpoint remote = conn->socket.remote_endpoint(ec);
    std::string remote_ip = ec ? std::string() : remote.address().to_string();
    conn->Expire(settings.head_timeout);
    for (bool first = true;; first = false) {
      if (!co_await awaitRequest(*conn, buffer, first)) break;
      http::request_parser<http::string_body> parser;
      // Beast's own count lets a little more through; the exact limit is checked below.
      parser.header_limit(static_cast<std::uint32_t>(settings.header_limit + 64));
      parser.body_limit(settings.body_limit);
      auto [rec, head_bytes] =
          co_await http::async_read_header(conn->socket, buffer, parser, kTuple);
      conn->NoDeadline();
      if (!rec && head_bytes > settings.header_limit) rec = http::error::header_limit;
      if (rec) {
        if (rec == http::error::header_limit) {
          co_await writeError(*conn, 431, "Request Header Fields Too Large");
        } else if (rec == http::error::body_limit) {
          co_await writeError(*conn, 413, "Request Entity Too Large");
        } else if (!isQuietEnd(rec)) {
          co_await writeError(*conn, 400, "Bad Request");
        }
        break;
      }
      const auto& msg = parser.get();
      Request req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      req.version = msg.version();
      std::size_t qmark = req.target.find('?');
      std::string_view target = req.target;
      req.path = target.substr(0, qmark);
      req.query = qmark == std::string_view::npos ? std::string_view() : target.substr(qmark + 1);
      bool expect_continue = false;
      for (const auto& field : msg) {
        req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        if (field.name() == http::field::expect && EqualFold(field.value(), "100-continue")) {
          expect_continue = true;
        }
      }
      req.remote_ip = remote_ip;
      req.keep_alive = msg.keep_alive();

      ParserBody body(*conn, buffer, parser, expect_continue);
      auto length = parser.content_length();
      if (!parser.is_done() && !expect_continue && length && *length <= kEagerBodyLimit) {
        int status = co_await body.Read(req);
        if (status < 0) break;
        if (status > 0) {
          co_await writeError(*conn, status,
                              status == 413 ? "Request Entity Too Large" : "Bad Request");
          break;
        }
      }

      const std::vector<Handler>& chain = routeChain(req);
      Context ctx(req, &chain, views.get(), parser.is_done() ? nullptr : &body);
      co_await runChain(ctx, chain);
      if (ctx.Dropped()) break;
      // A body left unread (the request was refused before it) cannot be skipped cheaply.
      // A stopping server closes each connection after its reply.
      bool keep_alive = req.keep_alive && parser.is_done() && !conn->loop.draining;
      bool head = req.method == "HEAD";
      if (!co_await writeResponse(*conn, ctx.Res(), head, keep_alive, req.version)) break;
      // A stop that began while the reply was under way closes the connection too.
      if (!keep_alive || conn->loop.draining) break;
    }
    conn->NoDeadline();
    conn->Drop();
  }

  asio::awaitable<void> runChain(Context& ctx, const std::vector<Handler>& chain) {
    if (chain.empty()) co_return;
    std::exception_ptr thrown;
    try {
      if (chain[0].Waits()) {
        co_await chain[0].Run(ctx);
      } else {
        chain[0].RunNow(ctx);
      }
      co_await ctx.Next();
    } catch (...) {
      thrown = std::current_exception();
    }
    if (thrown) {
      std::string text = exceptionText(thrown);
      logError(std::string("handler for ") + std::string(ctx.Method()) + " " +
               std::string(ctx.Path()) + " failed: " + text);
      ctx.Res().stream = nullptr;
      ctx.Fail(500, std::move(text));
    }
  }

  static void appendHead(HeadText& head, const Response& res, bool keep_alive, unsigned version) {
    head += "HTTP/1.1 ";
    head += std::to_string(res.status);
    head += ' ';
    head += reasonOf(res.status);
    head += "\r\n";
    if (!res.content_type.empty()) {
      head += "Content-Type: ";
      head += res.content_type;
      head += "\r\n";
    }
    bool has_connection = false;
    for (const auto& [k, v] : res.headers) {
      if (EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding")) continue;
      if (EqualFold(k, "Connection")) {
        if (!keep_alive) continue;  // one Connection header: ours, below
        has_connection = true;
      }
      head += k;
      head += ": ";
      head += v;
      head += "\r\n";
    }
    if (!keep_alive) {
      head += "Connection: close\r\n";
    } else if (version < 11 && !has_connection) {
      head += "Connection: keep-alive\r\n";
    }
  }

  asio::awaitable<bool> writeResponse(Conn& conn, Response& res, bool head_only, bool keep_alive,
                                      unsigned version) {
    // An HTTP/1.0 client knows no chunks: a streamed body ends with the connection.
    bool streamed = res.stream && !head_only;
    if (streamed && version < 11) keep_alive = false;
    HeadText head;
    appendHead(head, res, keep_alive, version);
    if (streamed) {
      bool chunked = version >= 11;
      if (chunked) head += "Transfer-Encoding: chunked\r\n";
      head += "\r\n";
      if (co_await writeAll(conn, asio::buffer(head.View()))) co_return false;
      BodyWriter writer(conn, chunked);
      StreamFn fn = std::move(res.stream);
      std::exception_ptr thrown;
      streams_running.fetch_add(1, std::memory_order_relaxed);
      conn.WatchForLeaving();
      try {
        co_await fn(writer);
      } catch (...) {
        thrown = std::current_exception();
      }
      conn.StopWatching();
      streams_running.fetch_sub(1, std::memory_order_relaxed);
      if (thrown) {
        logError("streamed body failed: " + exceptionText(thrown));
        co_return false;
      }
      if (!chunked) co_return false;
      co_return !co_await writeAll(conn, asio::buffer("0\r\n\r\n", 5));
    }
    std::string_view body = res.use_static ? res.static_body : std::string_view(res.body);
    bool bodiless =
        res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
    if (!bodiless) {
      head += "Content-Length: ";
      head += std::to_string(res.stream ? 0 : body.size());
      head += "\r\n";
    }
    head += "\r\n";
    if (res.use_static && res.static_file.fd >= 0 && !head_only && !bodiless) {
      co_return co_await writeFile(conn, head.View(), res.static_file, body);
    }
    std::array<asio::const_buffer, 2> buffers = {
        asio::buffer(head.View()),
        head_only || bodiless ? asio::const_buffer() : asio::buffer(body)};
    co_return !co_await writeAll(conn, buffers);
  }

  // The head goes with MSG_MORE so that it leaves in the body's first packet; the body
  // then goes from the file with sendfile on the non-blocking socket, waiting for room
  // whenever the send buffer is full. Should the kernel refuse sendfile for this file,
  // the rest is written from memory.
  static asio::awaitable<bool> writeFile(Conn& conn, std::string_view head, FileRange file,
                                         std::string_view body) {
    tcp::socket& socket = conn.socket;
    while (!head.empty()) {
      conn.Expire(conn.settings.write_timeout);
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
        conn.Expire(conn.settings.write_timeout);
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
    conn.NoDeadline();
    if (sent == body.size()) co_return true;
    co_return !co_await writeAll(conn, asio::buffer(body.substr(sent)));
  }

  static asio::awaitable<void> writeError(Conn& conn, int status, std::string text) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status) +
                       "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                       "Content-Length: " +
                       std::to_string(text.size()) + "\r\n\r\n" + text;
    co_await writeAll(conn, asio::buffer(head));
  }

  asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, Loop& loop) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        // Out of descriptors: connections that only wait for a request give theirs up
        // first, so that requests keep being answered; failing that, wait and try again.
        // The descriptors are the process's, so every loop gives up its oldest, not only
        // the one whose accept failed.
        bool short_of_fds = ec == asio::error::no_descriptors || ec.value() == ENFILE;
        if (short_of_fds && shedEverywhere(loop) > 0) continue;
        asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(10));
        co_await pause.async_wait(kTuple);
        continue;
      }
      boost::system::error_code ignored;
      if (loop.draining) {
        socket.close(ignored);
        continue;
      }
      socket.set_option(tcp::no_delay(true), ignored);
      auto conn = std::make_shared<Conn>(std::move(socket), settings, loop);
      asio::co_spawn(loop.context, session(std::move(conn)), [this](const std::exception_ptr& e) {
        if (e) logError("connection ended by an exception: " + exceptionText(e));
      });
    }
  }

  // Sheds a share of the batch on every loop, at once on this one; returns how many this
  // one closed.
  std::size_t shedEverywhere(Loop& here) {
    std::size_t share = std::max<std::size_t>(1, kShedBatch / loops.size());
    for (auto& other : loops) {
      if (other.get() != &here) {
        asio::post(other->context, [l = other.get(), share] { l->Shed(share); });
      }
    }
    return here.Shed(share);
  }

  // On the first loop.
  void beginStop() {
    if (stopping) return;
    stopping = true;
    busy_loops = loops.size();
    for (auto& loop : loops) asio::post(loop->context, [this, l = loop.get()] { drainLoop(*l); });
    asio::co_spawn(loops.front()->context, stopClock(), asio::detached);
  }

  void drainLoop(Loop& loop) {
    loop.draining = true;
    boost::system::error_code ignored;
    for (auto& acceptor : acceptors) {
      if (&acceptor->get_executor().context() == &loop.context) acceptor->close(ignored);
    }
    loop.kept_alive.Shed(loop.live.size());
    loop.fresh.Shed(loop.live.size());
    loop.drained = [this] {
      if (--busy_loops == 0) finishStop();
    };
    if (loop.live.empty()) std::exchange(loop.drained, nullptr)();
  }

  void finishStop() {
    drained = true;
    for (auto& loop : loops) loop->context.stop();
  }

  // What still runs after the drain time is asked to end; a little later it is cut off, and
  // a little after that serving ends whatever is left.
  asio::awaitable<void> stopClock() {
    asio::steady_timer timer(loops.front()->context);
    timer.expires_after(settings.drain_timeout);
    co_await timer.async_wait(kTuple);
    for (auto& loop : loops) asio::post(loop->context, [l = loop.get()] { endStreams(*l); });
    timer.expires_after(kCutOffAfter);
    co_await timer.async_wait(kTuple);
    for (auto& loop : loops) asio::post(loop->context, [l = loop.get()] { cutOff(*l); });
    timer.expires_after(kGiveUpAfter);
    co_await timer.async_wait(kTuple);
    logError("stopped with connections still open");
    finishStop();
  }

  static std::vector<Conn*> snapshot(const Loop& loop) {
    return std::vector<Conn*>(loop.live.begin(), loop.live.end());
  }
  static void endStreams(Loop& loop) {
    loop.streams_ending = true;
    for (Conn* conn : snapshot(loop)) {
      // An ending stream may take others with it; only those still there are asked.
      if (loop.live.contains(conn) && conn->on_shutdown)
        std::exchange(conn->on_shutdown, nullptr)();
    }
  }
  static void cutOff(Loop& loop) {
    for (Conn* conn : snapshot(loop)) {
      if (loop.live.contains(conn)) conn->Drop();
    }
  }

  void watchSignals() {
    if (settings.stop_signals.empty()) return;
    signals = std::make_unique<asio::signal_set>(loops.front()->context);
    for (int sig : settings.stop_signals) signals->add(sig);
    signals->async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;
      beginStop();
      signals->async_wait([this](const boost::system::error_code& again, int) {
        if (again) return;
        // The second signal ends the process at once; what it cuts short is told first.
        if (settings.on_abort) settings.on_abort(streams_running.load());
        std::_Exit(1);
      });
    });
  }

  common::Result<std::uint16_t> bind(const std::string& address) {
    std::size_t colon = address.rfind(':');
    if (colon == std::string::npos)
      return common::Error("listen tcp4 " + address + ": missing port in address");
    std::string host = address.substr(0, colon);
    std::string port_text = address.substr(colon + 1);
    if (!common::ParsePort(port_text)) {
      return common::Error("listen tcp4 " + address + ": address " + port_text + ": invalid port");
    }
    tcp::resolver resolver(loops.front()->context);
    boost::system::error_code ec;
    auto results = resolver.resolve(tcp::v4(), host.empty() ? "0.0.0.0" : host, port_text,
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
      if (!msg.empty())
        msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
      acceptors.clear();
      return common::Error("listen tcp4 " + address + ": " + std::string(op) + ": " + msg);
    };
    // One listening socket, without SO_REUSEPORT, so that a port someone holds (another
    // instance of this service too) fails here. Every loop accepts on its own copy of it.
    auto first = std::make_unique<tcp::acceptor>(loops.front()->context);
    first->open(ep.protocol(), ec);
    if (ec) return fail("socket");
    first->set_option(tcp::acceptor::reuse_address(true), ec);
    first->bind(ep, ec);
    if (ec) return fail("bind");
    first->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen");
    std::uint16_t bound = first->local_endpoint(ec).port();
    int fd = first->native_handle();
    acceptors.push_back(std::move(first));
    for (std::size_t i = 1; i < loops.size(); ++i) {
      int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) {
        ec.assign(errno, boost::system::system_category());
        return fail("dup");
      }
      auto acc = std::make_unique<tcp::acceptor>(loops[i]->context);
      acc->assign(ep.protocol(), copy, ec);
      if (ec) {
        ::close(copy);
        return fail("socket");
      }
      acceptors.push_back(std::move(acc));
    }
    buildChains();
    for (std::size_t i = 0; i < acceptors.size(); ++i) {
      asio::co_spawn(loops[i]->context, acceptLoop(*acceptors[i], *loops[i]), asio::detached);
    }
    return bound;
  }
};

App::App(AppSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {
  impl_->not_found = Handler::Now([](Context& ctx) {
    ctx.Fail(404, "Cannot " + std::string(ctx.Method()) + " " + std::string(ctx.Path()));
  });
  impl_->not_allowed = Handler::Now([](Context& ctx) { ctx.Fail(405, "Method Not Allowed"); });
}

App::~App() { Stop(); }

void App::Use(Handler middleware) { impl_->middleware.push_back(std::move(middleware)); }
void App::Get(const std::string& path, std::vector<Handler> handlers) {
  Get(path, {}, std::move(handlers));
}
void App::Get(const std::string& path, std::vector<Handler> checks, std::vector<Handler> handlers) {
  auto& route = impl_->routes[routeKey(path)];
  route.get_checks = std::move(checks);
  route.get = std::move(handlers);
}
void App::Post(const std::string& path, std::vector<Handler> handlers) {
  Post(path, {}, std::move(handlers));
}
void App::Post(const std::string& path, std::vector<Handler> checks,
               std::vector<Handler> handlers) {
  auto& route = impl_->routes[routeKey(path)];
  route.post_checks = std::move(checks);
  route.post = std::move(handlers);
}
void App::SetViews(std::shared_ptr<const Views> views) { impl_->views = std::move(views); }

common::Result<std::uint16_t> App::Start(const std::string& address) {
  common::Result<std::uint16_t> port = impl_->bind(address);
  if (!port) return port;
  for (auto& loop : impl_->loops) {
    impl_->threads.emplace_back([l = loop.get()] { l->context.run(); });
  }
  return port;
}

common::Error App::Listen(const std::string& address) {
  common::Result<std::uint16_t> port = impl_->bind(address);
  if (!port) return port.Err();
  impl_->watchSignals();
  for (std::size_t i = 1; i < impl_->loops.size(); ++i) {
    impl_->threads.emplace_back([l = impl_->loops[i].get()] { l->context.run(); });
  }
  impl_->loops.front()->context.run();
  if (!impl_->drained) return common::Error("listen tcp4 " + address + ": the listener stopped");
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  return {};
}

void App::Shutdown() {
  asio::post(impl_->loops.front()->context, [impl = impl_.get()] { impl->beginStop(); });
}

bool App::Drained() const { return impl_->drained; }

void App::Stop() {
  for (auto& loop : impl_->loops) loop->context.stop();
  for (auto& t : impl_->threads) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  impl_->threads.clear();
}

}  // namespace web
