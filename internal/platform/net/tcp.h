// An IPv4 TCP connect to an "a.b.c.d:port" text with a time-out, bound to a context; the
// copies' reads and writes, which wait only when the socket is not ready; a turn for the loop.
//
//   auto s = co_await platform::DialTCP4(ctx, "192.168.1.50:5555", std::chrono::seconds(5));
//   if (!s) report(s.error().text);   // dial tcp4 192.168.1.50:5555: connect: connection refused
//   auto ec = co_await platform::WriteNow(*s, asio::buffer(bytes));
#pragma once

#include <chrono>
#include <string_view>
#include <utility>

#include "internal/platform/async/context.h"
#include "internal/platform/base/asio.h"
#include "internal/platform/base/result.h"

namespace platform {

// The host must be an IPv4 address (names are not looked up here); the port decimal. When the
// connect itself fails, *connect_error (if given) gets the system's error, which the text
// carries in words.
Task<Result<asio::ip::tcp::socket>> DialTCP4(Context ctx, std::string_view addr,
                                             std::chrono::steady_clock::duration timeout,
                                             boost::system::error_code* connect_error = nullptr);

// Writes all of b: at once while the socket takes it, waiting only for room it lacks. Unlike
// asio::async_write, a write that needed no wait completes without a trip through the loop, so
// a copy that never waits must give the loop its turn itself (YieldTurn). Puts the socket in
// non-blocking mode. Closing the socket ends a wait with an error.
Task<boost::system::error_code> WriteNow(asio::ip::tcp::socket& s, asio::const_buffer b);

// Reads what is there into into, then spare: at once when bytes are waiting, else after
// waiting for them; like WriteNow, it passes through the loop only when it waited.
Task<std::pair<boost::system::error_code, std::size_t>> ReadNow(asio::ip::tcp::socket& s,
                                                                asio::mutable_buffer into,
                                                                asio::mutable_buffer spare = {});

// Lets every other ready task run once before this one goes on.
Task<void> YieldTurn();

}  // namespace platform
