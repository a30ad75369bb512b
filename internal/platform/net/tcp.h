// An IPv4 TCP connect to an "a.b.c.d:port" text with a time-out, bound to a context.
//
//   auto s = co_await platform::DialTCP4(ctx, "192.168.1.50:5555", std::chrono::seconds(5));
//   if (!s) report(s.error().text);   // dial tcp4 192.168.1.50:5555: connect: connection refused
#pragma once

#include <chrono>
#include <string_view>

#include "internal/platform/async/context.h"
#include "internal/platform/base/asio.h"
#include "internal/platform/base/result.h"

namespace platform {

// The host must be an IPv4 address (names are not looked up here); the port decimal.
Task<Result<asio::ip::tcp::socket>> DialTCP4(Context ctx, std::string_view addr,
                                             std::chrono::steady_clock::duration timeout);

}  // namespace platform
