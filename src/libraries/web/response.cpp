#include "web/response.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/container/small_vector.hpp>
#include <cerrno>
#include <exception>
#include <string_view>
#include <utility>

#include "web/report.hpp"

namespace web {

namespace http = beast::http;

namespace {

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

void appendHead(HeadText& head, const Response& res, bool keep_alive, unsigned version) {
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

// The head goes with MSG_MORE so that it leaves in the body's first packet; the body
// then goes from the file with sendfile on the non-blocking socket, waiting for room
// whenever the send buffer is full. Should the kernel refuse sendfile for this file,
// the rest is written from memory.
asio::awaitable<bool> writeFile(Conn& conn, std::string_view head, FileRange file,
                                std::string_view body) {
  tcp::socket& socket = conn.socket;
  while (!head.empty()) {
    conn.Expire(conn.settings.write_timeout);
    auto [ec, n] = co_await socket.async_send(asio::buffer(head), MSG_MORE, kAsTuple);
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
      auto [wait] = co_await socket.async_wait(tcp::socket::wait_write, kAsTuple);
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
  const auto failed = co_await WriteAll(conn, asio::buffer(body.substr(sent)));
  co_return !failed;
}

}  // namespace

asio::awaitable<bool> WriteResponse(Conn& conn, Response& res, bool head_only, bool keep_alive,
                                    unsigned version, std::atomic<std::size_t>& streams_running) {
  // An HTTP/1.0 client knows no chunks: a streamed body ends with the connection.
  bool streamed = res.stream && !head_only;
  if (streamed && version < 11) keep_alive = false;
  HeadText head;
  appendHead(head, res, keep_alive, version);
  if (streamed) {
    bool chunked = version >= 11;
    if (chunked) head += "Transfer-Encoding: chunked\r\n";
    head += "\r\n";
    const auto head_failed = co_await WriteAll(conn, asio::buffer(head.View()));
    if (head_failed) co_return false;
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
      LogError(conn.settings, "streamed body failed: " + ExceptionText(thrown));
      co_return false;
    }
    if (!chunked) co_return false;
    // A body that WriteLast ended has had its last chunk.
    if (writer.Ended()) co_return !conn.write_failed;
    const auto end_failed = co_await WriteAll(conn, asio::buffer("0\r\n\r\n", 5));
    co_return !end_failed;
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
    co_return co_await writeFile(conn, head.View(), res.static_file, body);
  }
  std::array<asio::const_buffer, 2> buffers = {
      asio::buffer(head.View()), head_only || bodiless ? asio::const_buffer() : asio::buffer(body)};
  const auto failed = co_await WriteAll(conn, buffers);
  co_return !failed;
}

asio::awaitable<void> WriteError(Conn& conn, int status, std::string text) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonOf(status) +
                     "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                     "Content-Length: " +
                     std::to_string(text.size()) + "\r\n\r\n" + text;
  co_await WriteAll(conn, asio::buffer(head));
}

}  // namespace web
