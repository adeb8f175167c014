/*
 * Supplies the handlers that wrap or precede the routes: cross-origin headers, a request log and
 * static files. CORS and StaticFiles run without waiting and call Abort when they have settled the
 * reply themselves; otherwise the chain goes on. RequestLogger instead runs the rest of the chain
 * from inside itself, so it measures and logs only the handlers after it. StaticFiles copies its
 * file set into a FileImage once, when the handler is made, and requests then only look up
 * offsets.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <unordered_map>

#include "web/app.hpp"
#include "web/text.hpp"

namespace web {

namespace {

// The file set copied once into an anonymous in-memory file, so that replies can go out
// with sendfile: the kernel sends from this file's pages and never copies the bytes
// through the socket. Where that file cannot be made, replies are written from memory.
class FileImage {
 public:
  explicit FileImage(const EmbeddedFS& fs) {
    // Without MFD_ALLOW_SEALING the F_ADD_SEALS call below would be refused.
    fd_ = ::memfd_create("halvane-static", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd_ < 0) return;
    std::uint64_t offset = 0;
    for (const std::string& path : fs.Paths()) {
      const EmbeddedFile* file = fs.Find(path);
      if (!writeAll(file->data)) {
        // A partial image is not used at all: with no offsets, Of returns an empty range for every
        // file. The destructor still closes fd_.
        offsets_.clear();
        return;
      }
      // Files lie back to back: sizes 100 and 50 give offsets 0 and 100, and the next file starts
      // at 150.
      offsets_.emplace(file, offset);
      offset += file->data.size();
    }
    // Sealed, the bytes can no longer change under a reply.
    ::fcntl(fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  }
  ~FileImage() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileImage(const FileImage&) = delete;
  FileImage& operator=(const FileImage&) = delete;

  FileRange Of(const EmbeddedFile* file) const {
    auto it = offsets_.find(file);
    return it == offsets_.end() ? FileRange{} : FileRange{fd_, it->second};
  }

 private:
  bool writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
      // write may take only part of the bytes, so the loop carries on with the remainder; an
      // interrupted call is simply repeated.
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  int fd_ = -1;
  // Keyed by address, so Of must be given the pointer that Find returns, not a copy of the entry.
  std::unordered_map<const EmbeddedFile*, std::uint64_t> offsets_;
};

}  // namespace

Handler CORS() {
  return Handler::Now([](Context& ctx) {
    if (ctx.Header("Origin").empty()) return;
    std::string request_headers(ctx.Header("Access-Control-Request-Headers"));
    if (ctx.Method() == "OPTIONS") {
      // OPTIONS without this header is no preflight, so it gets only Vary and continues down the
      // chain.
      if (ctx.Header("Access-Control-Request-Method").empty()) {
        ctx.SetHeader("Vary", "Origin");
        return;
      }
      // A preflight is answered here and never reaches a route.
      ctx.SetHeader("Vary",
                    "Access-Control-Request-Method, Access-Control-Request-Headers, Origin");
      ctx.SetHeader("Access-Control-Allow-Origin", "*");
      ctx.SetHeader("Access-Control-Allow-Methods", "GET,POST,HEAD,PUT,DELETE,PATCH");
      if (!request_headers.empty()) {
        ctx.SetHeader("Access-Control-Allow-Headers", std::move(request_headers));
      }
      ctx.Status(204);
      ctx.Res().body.clear();
      // Abort keeps later handlers from replacing the 204.
      ctx.Abort();
      return;
    }
    ctx.SetHeader("Access-Control-Allow-Origin", "*");
    if (!request_headers.empty()) {
      ctx.SetHeader("Access-Control-Allow-Headers", std::move(request_headers));
    }
  });
}

Handler RequestLogger(std::function<void(std::string_view line)> sink) {
  // sink lives in the handler object, not in the coroutine's frame, so the handler must outlive
  // every run that is still waiting in Next.
  return [sink = std::move(sink)](Context& ctx) -> asio::awaitable<void> {
    auto start = std::chrono::steady_clock::now();
    co_await ctx.Next();
    auto latency = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    // localtime_r fills the local tm; localtime would use a buffer shared between threads.
    localtime_r(&now, &tm);
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &tm);
    std::string error;
    // For a server error the body is logged as the error text; otherwise the last column stays
    // empty.
    if (ctx.GetStatus() >= 500) error = ctx.Res().body;
    const std::string method(ctx.Method());
    const std::string path(ctx.Path());
    const char* format = "%s | %3d | %10.3fms | %15s | %-7s | %s | %s\n";
    const double millis = static_cast<double>(latency.count()) / 1000.0;
    // The first snprintf only measures, so a long path is never cut. Both calls need the same
    // arguments, or the size would not fit the text.
    const int size =
        std::snprintf(nullptr, 0, format, clock, ctx.GetStatus(), millis,
                      ctx.Req().remote_ip.c_str(), method.c_str(), path.c_str(), error.c_str());
    if (size <= 0) co_return;
    std::string line(static_cast<std::size_t>(size) + 1, '\0');
    std::snprintf(line.data(), line.size(), format, clock, ctx.GetStatus(), millis,
                  ctx.Req().remote_ip.c_str(), method.c_str(), path.c_str(), error.c_str());
    line.pop_back();  // the terminating zero
    sink(line);
  };
}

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
  // A dot before the last slash belongs to a folder: "v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  auto it = kTypes.find(LowerASCII(path.substr(dot + 1)));
  return it == kTypes.end() ? std::string_view("application/octet-stream") : it->second;
}

Handler StaticFiles(std::string prefix, std::shared_ptr<const EmbeddedFS> fs) {
  // Made before fs is moved into the handler. The handler holds the image, and with it the open
  // descriptor that its replies send from, so it must outlive them.
  auto image = std::make_shared<const FileImage>(*fs);
  return Handler::Now(
      [prefix = std::move(prefix), fs = std::move(fs), image = std::move(image)](Context& ctx) {
        if (ctx.Method() != "GET" && ctx.Method() != "HEAD") return;
        std::string_view path = ctx.Path();
        // The prefix matches in any letter case, but the rest of the path must match a file name
        // exactly.
        if (path.size() < prefix.size() || !EqualFold(path.substr(0, prefix.size()), prefix)) {
          return;
        }
        std::string_view rest = path.substr(prefix.size());
        if (!rest.empty() && rest.front() != '/') return;  // "/halvanex" is another path
        while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
        while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
        // With prefix "/static", the path "/static/css/a.css" is looked up as "css/a.css".
        if (const EmbeddedFile* file = fs->Find(rest)) {
          ctx.Static(ContentTypeOf(file->path), file->data, image->Of(file));
          ctx.Abort();
        } else if (fs->IsDir(rest)) {
          // The bare prefix leaves rest empty, which is the root folder, so it gets 403 too.
          ctx.Fail(403, "Forbidden");
          ctx.Abort();
        } else {
          ctx.Status(404);  // the routes decide; no route serves these paths
        }
      });
}

}  // namespace web
