// The metrics listener's two routes: the Prometheus metrics and the health check.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>

#include "common/awaitable.hpp"
#include "controllers/www/www.hpp"

namespace controllers::www {
namespace {

namespace asio = web::asio;

constexpr std::string_view kPrometheusText = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::chrono::seconds kPingWithin{1};

// A ping under way: its answer, and the timer its waiter sleeps on until then.
struct PingWait {
  explicit PingWait(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  bool answered = false;
  common::Error err;
};

asio::awaitable<void> ping(HealthParts& s, std::shared_ptr<PingWait> wait) {
  common::Error err = co_await s.session.Ping();
  s.ping_waiting = false;
  wait->answered = true;
  wait->err = std::move(err);
  wait->timer.cancel();
}

}  // namespace

void Metrics(controllers::Metrics& metrics, web::Context& ctx) {
  ctx.String(200, metrics.Render());
  ctx.SetHeader("Content-Type", std::string(kPrometheusText));
}

web::asio::awaitable<void> Healthz(HealthParts& s, web::Context& ctx) {
  if (!s.session.HasDB()) {
    if (s.config.Get()->Database.Name.empty()) {
      ctx.String(200, "installer");
    } else {
      ctx.String(503, "database: no session");
    }
    co_return;
  }
  // One ping at a time: a database that does not answer holds one connection, however often
  // the check is asked. The ping goes on after the check has answered, and its connection
  // comes back or is dropped then.
  if (s.ping_waiting.exchange(true)) {
    ctx.String(503, "database: an earlier ping is still waiting for its answer");
    co_return;
  }
  const asio::any_io_executor home = co_await asio::this_coro::executor;
  auto wait = std::make_shared<PingWait>(home);
  wait->timer.expires_after(kPingWithin);
  asio::co_spawn(home, ping(s, wait), asio::detached);
  (void)co_await wait->timer.async_wait(common::kAsTuple);
  if (!wait->answered) {
    ctx.String(503, "database: no answer to a ping within 1 s");
  } else if (wait->err) {
    ctx.String(503, "database: " + wait->err.Text());
  } else {
    ctx.String(200, "ok");
  }
}

}  // namespace controllers::www
