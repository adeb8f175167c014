#pragma once
// The completion token for an awaited operation whose error is a value, not an exception:
// `auto [ec, n] = co_await op(..., common::kAsTuple);`.
//
// Await in a statement of its own, then test the value:
//     const common::Error err = co_await op();
//     if (err) ...
// never `if (co_await op())`, `if (!co_await op())`, `while (!co_await op())`, nor a co_await as
// an operand of &&, || or ?:. GCC 12, the shipped build's compiler, builds the frame of such a
// coroutine wrongly (its first parameter, `this` for a member, is garbage before the body runs),
// while clang compiles it right. Awaitables joined with && or || are built one statement each
// and then joined: `co_await (std::move(a) && std::move(b));`. A lambda handed to an awaited
// call is built in a statement of its own too: GCC 12 also miscompiles a co_await in the
// expression that builds a capturing lambda. scripts/check-awaits keeps these shapes out of the
// tree.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace common {

inline constexpr auto kAsTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace common
