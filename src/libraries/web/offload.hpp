#pragma once
// Runs blocking work (database calls) on a small dedicated thread pool and resumes the
// awaiting coroutine on its own executor, so that no event-loop thread ever blocks.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace web {

boost::asio::thread_pool& BlockingPool();

template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> Offload(F fn) {
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [](auto handler, F work) {
        auto home = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        asio::post(BlockingPool(), [handler = std::move(handler), work = std::move(work),
                                    home = std::move(home)]() mutable {
          R result = work();
          asio::post(home, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable, std::move(fn));
}

}  // namespace web
