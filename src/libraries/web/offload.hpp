#pragma once
// Runs blocking work (the installer's database calls) on a small dedicated thread pool and
// resumes the awaiting coroutine on its own executor, so that no event-loop thread blocks.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "common/result.hpp"

namespace web {

// Runs fn, turning an exception into an error: one that escaped a pool thread would end
// the process.
template <class F, class R = std::invoke_result_t<F&>>
R CallCaught(F& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return R(common::Error(std::string("blocking work failed: ") + e.what()));
  } catch (...) {
    return R(common::Error("blocking work failed: unknown exception"));
  }
}

// Runs fn on the pool and resumes the caller with its result (an error, if it threw).
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> Offload(boost::asio::thread_pool& pool, F fn) {
  static_assert(std::is_constructible_v<R, common::Error>,
                "offloaded work answers with a result or an error");
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [](auto handler, asio::thread_pool* pool, F work) {
        auto home = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        asio::post(*pool, [handler = std::move(handler), work = std::move(work),
                           home = std::move(home)]() mutable {
          R result = CallCaught(work);
          asio::post(home, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable, &pool, std::move(fn));
}

}  // namespace web
