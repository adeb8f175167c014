#pragma once
// The completion token for an awaited operation whose error is a value, not an exception:
// `auto [ec, n] = co_await op(..., common::kAsTuple);`.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace common {

inline constexpr auto kAsTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace common
