// A connection of the HTTP and WebSocket clients notices a dead peer within 30 s: keep-alive on,
// with the idle time, the interval and the count of probes set, and unacknowledged data bounded.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <optional>
#include <string>

#include "internal/platform/http/transport.h"
#include "tests/support/run_loop.h"

namespace {

using testsupport::ScopedEnv;

// The idle time's option: TCP_KEEPIDLE on Linux, TCP_KEEPALIVE on macOS.
#if defined(TCP_KEEPIDLE)
constexpr int kKeepIdle = TCP_KEEPIDLE;
#else
constexpr int kKeepIdle = TCP_KEEPALIVE;
#endif

int IntOption(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, level, name, &value, &len) != 0) return -1;
  return value;
}

TEST(Transport, ConnectionsProbeAnIdlePeerABoundedNumberOfTimes) {
  ScopedEnv no_proxy{"HTTP_PROXY", std::nullopt};
  ScopedEnv no_proxy_lower{"http_proxy", std::nullopt};
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const std::string url =
      "http://127.0.0.1:" + std::to_string(listener.local_endpoint().port()) + "/";
  testsupport::RunLoop(io, [&]() -> platform::Task<void> {
    auto target = platform::net::ParseTarget(url);
    CO_ASSERT_TRUE(target.has_value());
    auto conn = co_await platform::net::Connect(platform::Context(), *target);
    CO_ASSERT_TRUE(conn.has_value(), conn.error().text);
    const int fd = conn->stream.Socket().native_handle();
    EXPECT_EQ(IntOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, kKeepIdle), 15);
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 5);
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
#if defined(TCP_USER_TIMEOUT)
    EXPECT_EQ(IntOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 30000);
#endif
  });
}

}  // namespace
