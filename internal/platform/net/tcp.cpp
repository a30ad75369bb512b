#include "internal/platform/net/tcp.h"

#include <array>

#include "internal/platform/net/hostport.h"
#include "internal/platform/net/ip.h"

namespace platform {

using asio::ip::tcp;

Task<Result<tcp::socket>> DialTCP4(Context ctx, std::string_view addr,
                                   std::chrono::steady_clock::duration timeout,
                                   boost::system::error_code* connect_error) {
  const std::string prefix = "dial tcp4 " + std::string(addr) + ": ";
  auto ex = co_await asio::this_coro::executor;
  auto hp = SplitHostPort(addr);
  if (!hp) co_return Fail(prefix + "missing port in address");
  auto v4 = ParseIPv4Host(hp->host);
  if (!v4) co_return Fail(prefix + "not an IPv4 address");
  const asio::ip::address_v4 ip(*v4);
  // An empty port is port 0, which no connect reaches.
  std::uint16_t port = 0;
  if (!hp->port.empty()) {
    auto parsed = ParsePort(hp->port);
    if (!parsed) co_return Fail(prefix + "unknown port");
    port = *parsed;
  }

  boost::system::error_code ec;

  if (ctx.Done()) co_return Fail(prefix + ctx.Err());
  tcp::socket sock(ex);
  sock.open(tcp::v4(), ec);
  if (ec) co_return Fail(prefix + "socket: " + ec.message());
  // The dial's end, by the caller or by the time-out, closes the socket, which ends the connect.
  auto dial = WithTimeout(ctx, ex, timeout).first;
  auto watch = dial.OnDone([&] { sock.close(ec); });
  auto [cec] = co_await sock.async_connect(tcp::endpoint(ip, port), use_tuple);
  watch.Release();
  if (ctx.Done()) co_return Fail(prefix + ctx.Err());
  if (dial.Done()) co_return Fail(prefix + "i/o timeout");
  if (cec) {
    if (connect_error) *connect_error = cec;
    co_return Fail(prefix + "connect: " + cec.message());
  }
  co_return std::move(sock);
}

namespace {

// Asio keeps the mode, so only the first call costs a system call.
boost::system::error_code NonBlocking(tcp::socket& s) {
  boost::system::error_code ec;
  if (!s.non_blocking()) s.non_blocking(true, ec);
  return ec;
}

}  // namespace

Task<boost::system::error_code> WriteNow(tcp::socket& s, asio::const_buffer b) {
  boost::system::error_code ec = NonBlocking(s);
  if (ec) co_return ec;
  while (b.size() > 0) {
    const std::size_t n = s.write_some(b, ec);
    b += n;
    if (ec == asio::error::would_block) {
      auto [wec] = co_await s.async_wait(tcp::socket::wait_write, use_tuple);
      if (wec) co_return wec;
    } else if (ec) {
      co_return ec;
    }
  }
  co_return boost::system::error_code{};
}

Task<std::pair<boost::system::error_code, std::size_t>> ReadNow(tcp::socket& s,
                                                                asio::mutable_buffer into,
                                                                asio::mutable_buffer spare) {
  boost::system::error_code ec = NonBlocking(s);
  if (ec) co_return std::pair{ec, std::size_t{0}};
  const std::array<asio::mutable_buffer, 2> bufs{into, spare};
  for (;;) {
    const std::size_t n = s.read_some(bufs, ec);
    if (ec != asio::error::would_block) co_return std::pair{ec, n};
    auto [wec] = co_await s.async_wait(tcp::socket::wait_read, use_tuple);
    if (wec) co_return std::pair{wec, std::size_t{0}};
  }
}

Task<void> YieldTurn() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace platform
