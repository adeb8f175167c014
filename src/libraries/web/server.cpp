// The server's life: the event loops and their listening sockets, the graceful stop and the
// signals that ask for it, and App's own methods.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/integer.hpp"
#include "web/app.hpp"
#include "web/connection.hpp"
#include "web/report.hpp"
#include "web/session.hpp"

namespace web {

namespace {

// Idle connections closed at once when the process runs out of descriptors.
constexpr std::size_t kShedBatch = 16;
// The descriptor table is made this large at start at most (8 bytes an entry in the kernel).
constexpr rlim_t kReservedDescriptors = 65536;

// Makes the process's descriptor table as large as its limit allows (up to
// kReservedDescriptors) before the loops run. The kernel doubles the table whenever a new
// descriptor does not fit, and in a process of several threads each doubling waits for an RCU
// grace period, tens of milliseconds on these machines, while every thread that opens a
// descriptor meanwhile waits too: a burst of connections stalled every loop at 256, 512, 1024…
// open descriptors. Once at start, the wait is paid once.
// `open`: any descriptor the process has open.
void reserveDescriptorTable(int open) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < 2) return;
  const rlim_t size = std::min(limit.rlim_cur, kReservedDescriptors);
  const int high = ::fcntl(open, F_DUPFD_CLOEXEC, static_cast<int>(size - 1));
  if (high >= 0) ::close(high);
}
// A stop after the drain time: streams are asked to end, then cut off, then left behind.
constexpr std::chrono::seconds kCutOffAfter{2};
constexpr std::chrono::seconds kGiveUpAfter{3};

}  // namespace

struct App::Impl {
  explicit Impl(AppSettings s) : settings(std::move(s)) {
    for (int i = 0; i < threadCount(settings); ++i) {
      loops.push_back(std::make_unique<Loop>());
      loops.back()->stats = &stats;
    }
  }

  // One loop per core, but no more than the descriptor limit leaves room for: each loop holds
  // a few of its own (its poller, wake-up, timer and listening copy) and needs room for its
  // connections, and a process started with a small limit on a machine of many cores must
  // still listen.
  static int threadCount(const AppSettings& s) {
    if (s.threads != 0) return static_cast<int>(s.threads);
    constexpr rlim_t kDescriptorsPerLoop = 32;
    // The cores this process may run on (a CPU affinity or a container's set), not all the
    // machine has.
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
      n = std::max(1, CPU_COUNT(&allowed));
    }
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      n = std::min<unsigned>(n, std::max<rlim_t>(1, limit.rlim_cur / kDescriptorsPerLoop));
    }
    return static_cast<int>(n);
  }

  AppSettings settings;
  ServerStats stats;
  // One event loop per thread, each accepting on a listening socket of its own: a connection
  // lives on the thread that accepted it, so nothing is locked.
  std::vector<std::unique_ptr<Loop>> loops;
  Site site;
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;  // acceptors[i] is loops[i]'s
  // A graceful stop: begun once, on the first loop; over when no loop has a connection left.
  bool stopping = false;
  std::atomic<bool> drained{false};
  // Streams still running when the drain time ran out, asked to end early.
  std::atomic<std::size_t> streams_cut{0};
  std::atomic<std::size_t> busy_loops{0};
  std::unique_ptr<asio::signal_set> signals;

  void logError(std::string_view text) const { LogError(settings, text); }
  void runLoops();

  asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, Loop& loop) {
    for (;;) {
      // The peer's address comes with the accept: no call of its own to ask for it.
      tcp::endpoint peer;
      auto [ec, socket] = co_await acceptor.async_accept(peer, kAsTuple);
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        // Out of descriptors: connections that only wait for a request give theirs up
        // first, so that requests keep being answered; failing that, wait and try again.
        // The descriptors are the process's, so every loop gives up its oldest, not only
        // the one whose accept failed.
        bool short_of_fds = ec == asio::error::no_descriptors || ec.value() == ENFILE;
        if (short_of_fds && shedEverywhere(loop) > 0) continue;
        asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(10));
        co_await pause.async_wait(kAsTuple);
        continue;
      }
      boost::system::error_code ignored;
      if (loop.draining) {
        socket.close(ignored);
        continue;
      }
      socket.set_option(tcp::no_delay(true), ignored);
      // Writes try the socket at once before they wait (WriteAll).
      socket.non_blocking(true, ignored);
      auto conn = std::make_shared<Conn>(std::move(socket), settings, loop);
      conn->remote = peer.address();
      asio::co_spawn(loop.context, Serve(std::move(conn), site),
                     [this](const std::exception_ptr& e) {
                       if (e) logError("connection ended by an exception: " + ExceptionText(e));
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
    if (settings.on_stop) settings.on_stop(site.streams_running.load());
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
    co_await timer.async_wait(kAsTuple);
    streams_cut = site.streams_running.load();
    for (auto& loop : loops) asio::post(loop->context, [l = loop.get()] { endStreams(*l); });
    timer.expires_after(kCutOffAfter);
    co_await timer.async_wait(kAsTuple);
    for (auto& loop : loops) asio::post(loop->context, [l = loop.get()] { cutOff(*l); });
    timer.expires_after(kGiveUpAfter);
    co_await timer.async_wait(kAsTuple);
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
      if (loop.live.contains(conn)) conn->EndStream(StreamEnding::kShutdown);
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
        if (settings.on_abort) settings.on_abort(site.streams_running.load());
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
    // A plain bind first, without SO_REUSEPORT: a port someone holds (another instance of this
    // service too, whose listeners this bind does not join) fails here, as a single listener
    // would. The port is then free, and every loop gets a listening socket of its own on it,
    // so the kernel hands each loop its share of the connections; on copies of one socket every
    // connection woke every loop and the quickest took nearly all of them.
    if (ep.port() != 0) {
      tcp::acceptor probe(loops.front()->context);
      probe.open(ep.protocol(), ec);
      if (ec) return fail("socket");
      probe.set_option(tcp::acceptor::reuse_address(true), ec);
      probe.bind(ep, ec);
      if (ec) return fail("bind");
    }
    for (std::size_t i = 0; i < loops.size(); ++i) {
      auto acc = std::make_unique<tcp::acceptor>(loops[i]->context);
      acc->open(ep.protocol(), ec);
      if (ec) return fail("socket");
      acc->set_option(tcp::acceptor::reuse_address(true), ec);
      const int on = 1;
      if (::setsockopt(acc->native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
        ec.assign(errno, boost::system::system_category());
        return fail("setsockopt");
      }
      acc->bind(ep, ec);
      if (ec) return fail("bind");
      acc->listen(asio::socket_base::max_listen_connections, ec);
      if (ec) return fail("listen");
      // Port 0: the first listener's port, which the kernel chose, is every listener's.
      if (i == 0) ep.port(acc->local_endpoint(ec).port());
      acceptors.push_back(std::move(acc));
    }
    const std::uint16_t bound = ep.port();
    reserveDescriptorTable(acceptors.front()->native_handle());
    site.router.Build();
    for (std::size_t i = 0; i < acceptors.size(); ++i) {
      asio::co_spawn(loops[i]->context, acceptLoop(*acceptors[i], *loops[i]), asio::detached);
    }
    return bound;
  }
};

App::App(AppSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}

unsigned App::Loops(const AppSettings& settings) {
  return static_cast<unsigned>(Impl::threadCount(settings));
}

App::~App() { Stop(); }

void App::Use(Handler middleware) { impl_->site.router.Use(std::move(middleware)); }
void App::Get(const std::string& path, std::vector<Handler> handlers) {
  Get(path, {}, std::move(handlers));
}
void App::Get(const std::string& path, std::vector<Handler> checks, std::vector<Handler> handlers) {
  impl_->site.router.Get(path, std::move(checks), std::move(handlers));
}
void App::Post(const std::string& path, std::vector<Handler> handlers) {
  Post(path, {}, std::move(handlers));
}
void App::Post(const std::string& path, std::vector<Handler> checks,
               std::vector<Handler> handlers) {
  impl_->site.router.Post(path, std::move(checks), std::move(handlers));
}
void App::SetViews(std::shared_ptr<const Views> views) { impl_->site.views = std::move(views); }

void App::Impl::runLoops() {
  for (std::size_t i = 0; i < loops.size(); ++i) {
    threads.emplace_back([l = loops[i].get(), i] {
      // Named, so that each loop's share of the work shows in top -H and /proc.
      const std::string name = "hvn-loop-" + std::to_string(i);
      ::pthread_setname_np(::pthread_self(), name.c_str());
      l->context.run();
    });
  }
}

common::Result<std::uint16_t> App::Start(const std::string& address) {
  common::Result<std::uint16_t> port = impl_->bind(address);
  if (!port) return port;
  impl_->runLoops();
  return port;
}

common::Error App::Listen(const std::string& address) {
  // The stop signals are watched before the port opens: a signal sent as soon as the port
  // answers (a service manager's stop right after its start) stops the service gracefully
  // instead of ending it with the signal's default action.
  impl_->watchSignals();
  common::Result<std::uint16_t> port = impl_->bind(address);
  if (!port) return port.Err();
  // Every loop on a thread of its own; this one, the process's first, keeps its name.
  impl_->runLoops();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  if (!impl_->drained) return common::Error("listen tcp4 " + address + ": the listener stopped");
  return {};
}

void App::Shutdown() {
  asio::post(impl_->loops.front()->context, [impl = impl_.get()] { impl->beginStop(); });
}

bool App::Drained() const { return impl_->drained; }

std::size_t App::StreamsCut() const { return impl_->streams_cut; }

const ServerStats& App::Stats() const { return impl_->stats; }

void App::Stop() {
  for (auto& loop : impl_->loops) loop->context.stop();
  for (auto& t : impl_->threads) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  impl_->threads.clear();
}

}  // namespace web
