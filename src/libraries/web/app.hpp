#pragma once
// A small HTTP/1.1 application over Asio/Beast: routes, middleware chains, JSON and
// text replies, views, and streamed bodies written by a coroutine of their own.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "web/embedfs.hpp"
#include "web/form.hpp"
#include "web/views.hpp"

namespace web {

namespace asio = boost::asio;

class Context;
// A request's or a reply's header fields in order; a request carries about a dozen, a reply a
// few, and they stay inside the request and the reply.
using HeaderList = boost::container::small_vector<std::pair<std::string, std::string>, 12>;
// A step of a request's chain. Most steps are coroutines; a step that never waits (a check of
// the head, a header to add) can be a plain function, made with Handler::Now, which runs
// without a coroutine frame of its own.
class Handler {
 public:
  using Coroutine = std::function<asio::awaitable<void>(Context&)>;
  using Plain = std::function<void(Context&)>;

  Handler() = default;
  // The constraint leaves a Handler itself to the copy and move constructors.
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Handler> &&
             std::is_invocable_r_v<asio::awaitable<void>, F&, Context&>)
  Handler(F&& fn)  // NOLINT(google-explicit-constructor,bugprone-forwarding-reference-overload)
      : coroutine_(std::forward<F>(fn)) {}
  static Handler Now(Plain fn) {
    Handler step;
    step.plain_ = std::move(fn);
    return step;
  }

  // A coroutine step, to be awaited through Run; otherwise RunNow.
  [[nodiscard]] bool Waits() const { return static_cast<bool>(coroutine_); }
  asio::awaitable<void> Run(Context& ctx) const { return coroutine_(ctx); }
  void RunNow(Context& ctx) const { plain_(ctx); }

 private:
  Coroutine coroutine_;
  Plain plain_;
};

enum class StreamEnding : std::uint8_t { kClientGone, kShutdown };

// A streamed body: each Write sends one chunk to the client at once. A failed write
// means the client has gone; the error carries its text.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  virtual asio::awaitable<common::Error> Write(std::string_view data) = 0;
  // Writes data as the end of the body, in the same send as the body's end: the client has the
  // whole reply at once, while the stream may still go on with work of its own (the connection
  // takes its next request once the stream is over). Nothing more is written after it; a Write
  // then fails.
  virtual asio::awaitable<common::Error> WriteLast(std::string_view data) = 0;
  virtual asio::any_io_executor Executor() = 0;
  // end is called once, on the stream's executor, with why the stream should end now:
  //  - kClientGone as soon as the client closes or resets its connection (at once if it has
  //    already); the stream's writes fail from then on. A client that only stops reading is
  //    left to the write deadline;
  //  - kShutdown when the server stops and the stream still runs after the drain time: it
  //    should finish soon; the writer still works then.
  // A later call replaces it; nullptr withdraws it.
  virtual void OnEnd(std::function<void(StreamEnding)> end) = 0;
};
using StreamFn = std::function<asio::awaitable<void>(StreamWriter&)>;

// JSON replies hold flat objects of integers and texts; keys are written sorted.
using JsonValue = std::variant<std::int64_t, std::string>;
using JsonObject = std::map<std::string, JsonValue>;
// Keys in byte order, no blanks, <, > and & as \u003c, \u003e, \u0026.
std::string EncodeJSON(const JsonObject& object);

struct Request {
  std::string method;      // as sent, upper case for the standard methods
  unsigned version = 11;   // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::string target;      // path and query as sent
  std::string_view path;   // view into target
  std::string_view query;  // view into target, without '?'
  HeaderList headers;
  std::string body;  // read once the route's checks have passed (see ReadBody)
  std::string remote_ip;
  bool keep_alive = true;
};

// Where a request's body comes from: it is read only once something asks for it.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the rest of the body into req.body. 0 when it is all there; an HTTP status to
  // answer with (413, 400); or -1 when the connection is gone or took too long.
  virtual asio::awaitable<int> Read(Request& req) = 0;
};

// Where a static body's bytes also lie in an open file: the reply then goes out with
// sendfile(2), straight from the kernel's pages, instead of being copied into the socket.
struct FileRange {
  int fd = -1;  // -1: the bytes are only in memory
  std::uint64_t offset = 0;
};

struct Response {
  int status = 200;
  // Set by the replies with a body of their own (String, JSON, HTML, Static), always to a
  // constant of the program; written first, unless a Content-Type field has been set since.
  std::string_view content_type;
  HeaderList headers;
  std::string body;
  std::string_view static_body;  // used instead of body when set (embedded files)
  bool use_static = false;
  FileRange static_file;  // the static body's copy in a file, when there is one
  StreamFn stream;
};

class Context {
 public:
  Context(Request& req, const std::vector<Handler>* chain, const Views* views,
          BodySource* body = nullptr);

  [[nodiscard]] const Request& Req() const { return req_; }
  [[nodiscard]] std::string_view Method() const { return req_.method; }
  [[nodiscard]] std::string_view Path() const { return req_.path; }
  [[nodiscard]] std::string_view Header(std::string_view name) const;
  // Decoded query pairs, in order (parsed once).
  const Pairs& QueryPairs();
  // First occurrence of a query parameter, or "" when absent.
  std::string Query(std::string_view name);
  // Last occurrence of a query parameter, or "" when absent.
  std::string QueryLast(std::string_view name);
  // The first non-empty value among the query string, a URL-encoded body and a
  // multipart body.
  std::string FormValue(std::string_view name);

  Response& Res() { return res_; }
  void Status(int status) { res_.status = status; }
  [[nodiscard]] int GetStatus() const { return res_.status; }
  void SetHeader(std::string_view name, std::string value);
  void String(int status, std::string text);
  void JSON(int status, const JsonObject& object);
  // A JSON reply whose text is a constant of the program, sent as it is.
  void JSONConstant(int status, std::string_view json);
  void HTML(int status, std::string html);
  void Redirect(int status, std::string location);
  // content_type and bytes outlive the reply (constants and the embedded files).
  void Static(std::string_view content_type, std::string_view bytes, FileRange file = {});
  // Renders an embedded page; a missing template or a render failure becomes a 500.
  void Render(std::string_view name, const ViewData& data);
  // Hands the body over to a writer that runs after the chain; it owns what it needs.
  void Stream(StreamFn fn) { res_.stream = std::move(fn); }
  // The error reply: the status and the text as a plain body.
  void Fail(int status, std::string text) { String(status, std::move(text)); }

  asio::awaitable<void> Next();
  void Abort() { aborted_ = true; }
  // Reads the request body if it has not been read yet. On failure the reply is set (or the
  // connection marked to be dropped) and the chain aborted; false then.
  asio::awaitable<bool> ReadBody();
  // The connection is to be closed without a reply (a body that never came, say).
  [[nodiscard]] bool Dropped() const { return dropped_; }

 private:
  void setContentType(std::string_view constant);

  Request& req_;
  Response res_;
  const std::vector<Handler>* chain_;
  const Views* views_;
  BodySource* body_;
  std::size_t index_ = 0;
  bool aborted_ = false;
  bool dropped_ = false;
  std::optional<Pairs> query_;
};

struct AppSettings {
  std::size_t header_limit = 4096;    // request line and headers together; more is a 431
  std::size_t body_limit = 4u << 20;  // 4 MiB; more is a 413
  unsigned threads = 0;               // 0: one event loop thread per core
  // Deadlines, so that no client can hold a connection by saying nothing. Streamed bodies
  // have no total limit: only a write that makes no progress ends them.
  std::chrono::milliseconds head_timeout{30'000};   // the request head, from the connection or
                                                    // from the first byte of a kept-alive one
  std::chrono::milliseconds body_timeout{30'000};   // between two pieces of a body
  std::chrono::milliseconds idle_timeout{75'000};   // a kept-alive connection between requests
  std::chrono::milliseconds write_timeout{60'000};  // a write that takes no byte
  // Told what escaped a handler or a connection (an exception's text).
  std::function<void(std::string_view)> error_log = nullptr;
  // Told each request's path and the status its handlers answered, before the reply goes out.
  std::function<void(std::string_view path, int status)> on_request = nullptr;
  // Signals that stop a server run by Listen gracefully; a second one ends the process at
  // once with status 1, after on_abort has been told how many streams it cuts short.
  std::vector<int> stop_signals{};
  std::function<void(std::size_t streams)> on_abort = nullptr;
  // Told, as a graceful stop begins, how many streams are running.
  std::function<void(std::size_t streams)> on_stop = nullptr;
  // How long running requests and streams may take to finish once stopping has begun.
  std::chrono::milliseconds drain_timeout{30'000};
};

// What a server has done so far, counted as it goes; read at any time, from any thread.
struct ServerStats {
  std::atomic<std::uint64_t> connections_open{0};
  // Connections that waited for a request, closed to free descriptors.
  std::atomic<std::uint64_t> connections_shed{0};
  // Connections ended by a deadline: the request head, the body, keep-alive idleness, and a
  // write that took no byte.
  std::atomic<std::uint64_t> deadline_head{0};
  std::atomic<std::uint64_t> deadline_body{0};
  std::atomic<std::uint64_t> deadline_idle{0};
  std::atomic<std::uint64_t> deadline_write{0};
};

class App {
 public:
  explicit App(AppSettings settings = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The event loops an App with these settings runs (for what is sized by them).
  static unsigned Loops(const AppSettings& settings);

  // Runs for every request, in the order added, before the route's chain.
  void Use(Handler middleware);
  // A route's handlers run after its body has been read. Its checks run before: they look at
  // the head only (path, query, headers), so that a request they refuse never costs its body.
  void Get(const std::string& path, std::vector<Handler> handlers);
  void Get(const std::string& path, std::vector<Handler> checks, std::vector<Handler> handlers);
  void Post(const std::string& path, std::vector<Handler> handlers);
  void Post(const std::string& path, std::vector<Handler> checks, std::vector<Handler> handlers);
  void SetViews(std::shared_ptr<const Views> views);

  // Listens on "host:port" (IPv4; an empty host means every interface; the port decimal,
  // 0 to 65535) and serves until the listener fails, returning that failure, or until a
  // graceful stop has finished, returning no error. A port that anyone holds already fails.
  common::Error Listen(const std::string& address);
  // Binds and starts serving in the background; returns the bound port (tests, benches).
  common::Result<std::uint16_t> Start(const std::string& address);
  // Stops gracefully, from any thread: no new connection is accepted, connections that wait
  // for a request are closed, running requests and streams get drain_timeout to finish (their
  // connections close after the reply), then streams are asked to end (OnShutdown) and, a
  // little later, whatever still runs is cut off. Serving ends when the last one is done.
  void Shutdown();
  // True once a graceful stop has finished.
  [[nodiscard]] bool Drained() const;
  // Streams that were still running when the drain time ran out and were asked to end.
  [[nodiscard]] std::size_t StreamsCut() const;
  [[nodiscard]] const ServerStats& Stats() const;
  // Ends serving at once.
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Built-in middleware.
// Cross-origin requests: "*" origins, the six methods, headers echoed back.
Handler CORS();
// One line per request to the sink, ending with a line feed:
// time | status | latency | ip | method | path | error.
Handler RequestLogger(std::function<void(std::string_view line)> sink);
// GET/HEAD below prefix from the file set: 200 for a file, 403 for a folder, and 404
// passed on to the routes for nothing.
Handler StaticFiles(std::string prefix, std::shared_ptr<const EmbeddedFS> fs);

// The content type for a file name's extension.
std::string_view ContentTypeOf(std::string_view path);
// Case-insensitive ASCII comparison, used for header names.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace web
