#pragma once
// Writing a reply on a connection: its head, then its body from memory, from a file or from
// the stream that makes it. Private to the library.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>

#include "web/app.hpp"
#include "web/connection.hpp"

namespace web {

// Writes res; a streamed body is written by its coroutine, counted in streams_running while it
// runs. False when the connection can carry no further request.
asio::awaitable<bool> WriteResponse(Conn& conn, Response& res, bool head_only, bool keep_alive,
                                    unsigned version, std::atomic<std::size_t>& streams_running);
// The reply to a request that could not be read; the connection closes after it.
asio::awaitable<void> WriteError(Conn& conn, int status, std::string text);

}  // namespace web
