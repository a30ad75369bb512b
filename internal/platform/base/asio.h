// Short names for the async toolkit used everywhere: one io_context, C++20 coroutines.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace asio = boost::asio;

namespace platform {
template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;
// Completion token for operations whose failure is normal: the error comes back as a value.
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}  // namespace platform
